#include "application/stand_ins.h"

#include <cmath>

tvx::script::MemberTable* StandInScriptObject::member_set()
{
    // One empty table shared by every stand-in; never freed.
    static tvx::script::MemberTable* const table = new tvx::script::MemberTable(0);
    return table;
}

DeflectionManager* DeflectionManager::instance()
{
    static DeflectionManager* const manager = new DeflectionManager();
    return manager;
}

RenderSetup::~RenderSetup()
{
    for (auto& entry : post_processors)
        delete entry.second.instance;
}

tvx::script::LibraryHelper* RenderSetup::start_effect(PostProcessor& processor, tvx::script::idstring effect)
{
    delete processor.instance;
    processor.effect = effect;
    processor.instance = new StandInScriptObject("<TextureEffectInstanceInterface>");
    return processor.instance;
}

namespace tvx {

namespace {

// Two unit vectors perpendicular to n and to each other.
void basis_of(const Vector3& n, Vector3& u, Vector3& v)
{
    float length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    Vector3 a = length > 0.0f ? Vector3{n.x / length, n.y / length, n.z / length} : Vector3{0.0f, 0.0f, 1.0f};
    Vector3 helper = std::fabs(a.x) < 0.9f ? Vector3{1.0f, 0.0f, 0.0f} : Vector3{0.0f, 1.0f, 0.0f};
    u = {a.y * helper.z - a.z * helper.y, a.z * helper.x - a.x * helper.z, a.x * helper.y - a.y * helper.x};
    float ul = std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z);
    u = {u.x / ul, u.y / ul, u.z / ul};
    v = {a.y * u.z - a.z * u.y, a.z * u.x - a.x * u.z, a.x * u.y - a.y * u.x};
}

Vector3 on_circle(const Vector3& centre, const Vector3& u, const Vector3& v, float radius, float angle)
{
    float c = std::cos(angle) * radius;
    float s = std::sin(angle) * radius;
    return {centre.x + u.x * c + v.x * s, centre.y + u.y * c + v.y * s, centre.z + u.z * c + v.z * s};
}

constexpr float two_pi = 6.28318531f;

} // namespace

void LineObject3D::add_circle(const Vector3& centre, float radius, const Vector3& normal,
                              std::uint32_t colour, int segment_count)
{
    Vector3 u, v;
    basis_of(normal, u, v);
    for (int i = 0; i < segment_count; ++i) {
        float a0 = two_pi * float(i) / float(segment_count);
        float a1 = two_pi * float(i + 1) / float(segment_count);
        add_line(on_circle(centre, u, v, radius, a0), on_circle(centre, u, v, radius, a1), colour);
    }
}

void LineObject3D::add_sphere(const Vector3& centre, float radius, std::uint32_t colour, int segment_count,
                              int ring_count)
{
    const Vector3 axes[3] = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
    for (const Vector3& axis : axes) {
        for (int ring = 0; ring < ring_count; ++ring) {
            // Rings at heights spread over the sphere along the axis.
            float h = radius * (float(ring + 1) / float(ring_count + 1) * 2.0f - 1.0f);
            float r = std::sqrt(std::fmax(0.0f, radius * radius - h * h));
            if (ring_count == 1)
                r = radius, h = 0.0f;
            add_circle({centre.x + axis.x * h, centre.y + axis.y * h, centre.z + axis.z * h}, r, axis, colour,
                       segment_count);
        }
    }
}

void LineObject3D::add_cylinder(const Vector3& from, const Vector3& to, float radius, std::uint32_t colour,
                                int segment_count, int ring_count, int side_count)
{
    Vector3 axis{to.x - from.x, to.y - from.y, to.z - from.z};
    Vector3 u, v;
    basis_of(axis, u, v);
    for (int ring = 0; ring < ring_count; ++ring) {
        float t = ring_count > 1 ? float(ring) / float(ring_count - 1) : 0.0f;
        add_circle({from.x + axis.x * t, from.y + axis.y * t, from.z + axis.z * t}, radius, axis, colour,
                   segment_count);
    }
    for (int side = 0; side < side_count; ++side) {
        float a = two_pi * float(side) / float(side_count);
        add_line(on_circle(from, u, v, radius, a), on_circle(to, u, v, radius, a), colour);
    }
}

void LineObject3D::add_cone(const Vector3& from, const Vector3& to, float radius, std::uint32_t colour,
                            int segment_count, int side_count)
{
    Vector3 axis{to.x - from.x, to.y - from.y, to.z - from.z};
    Vector3 u, v;
    basis_of(axis, u, v);
    add_circle(to, radius, axis, colour, segment_count);
    for (int side = 0; side < side_count; ++side)
        add_line(from, on_circle(to, u, v, radius, two_pi * float(side) / float(side_count)), colour);
}

} // namespace tvx
