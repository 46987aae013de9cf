/*
 * Collects coloured line segments in one vertex array and submits them in blocks. Each shape is
 * cut into straight pieces that pass through add_line(), which appends two vertices and raises the
 * count of the last block. Blocks cover consecutive ranges of the array, so a block's count must
 * be final before the next one is opened. The shape loops test full() to stop early, and render()
 * submits just the blocks that hold lines.
 */
#include "render/line_object.h"

#include "render/device/render_device.h"
#include "render/render_facets.h"
#include "render/render_system.h"

#include <cmath>
#include <cstring>

namespace tvx {

namespace {

constexpr float pi = 3.1415927f;
constexpr float two_pi = 6.2831855f;

const RenderTemplate* line_template()
{
    RenderSystem* system = RenderSystem::instance_or_null();
    return system ? system->find_template(script::idstring("LineObject")) : nullptr;
}

// Two unit vectors perpendicular to n and to each other.
void perpendicular_frame(const Vector3& n, Vector3& u, Vector3& w)
{
    // Changing one component of n gives a vector that is not parallel to it; taking out its part
    // along n leaves the direction of u. For n = (0, 0, 1), a becomes (1, 0, 1), u is (1, 0, 0)
    // and w is (0, 1, 0). The subtraction relies on n having length 1.
    Vector3 a = n;
    if (std::fabs(n.x) < 0.01f)
        a.x = 1.0f;
    else if (std::fabs(n.y) < 0.01f)
        a.y = 1.0f;
    else
        a.x = 0.0f;
    u = (a - n * a.dot(n)).normalized();
    w = n.cross(u);
}

// True for a radius a shape can be drawn with: finite and not zero (a zero
// radius would divide by zero when the rings are sized).
bool drawable_radius(float radius)
{
    return std::isfinite(radius) && radius != 0.0f;
}

std::int32_t ring_segments(std::int32_t segments, float ring_radius, float radius)
{
    // Scales the segment count with the ring's size and rounds to the nearest number, so small
    // rings get pieces about as long as large ones: 20 segments at radius 5 become 16 for a ring
    // of radius 4. With a result of 0, add_circle() and add_arc() draw nothing.
    return static_cast<std::int32_t>(static_cast<float>(segments) * ring_radius / radius + 0.5f);
}

LineObject3D* global_lines[5] = {};

} // namespace

const Matrix4& LineObject3D::LineSP::view_matrix() const
{
    // Screen-space lines are given in view space already.
    return owner_->screen_space ? Matrix4::identity() : current_view_matrix();
}

const Matrix4& LineObject3D::LineSP::projection_matrix() const
{
    static const Matrix4 flat = [] {
        Matrix4 m;
        m.m[10] = 0.0f;
        return m;
    }();
    return owner_->screen_space ? flat : current_projection_matrix();
}

void LineObject3D::LineProducer::description(ChannelList& channels, std::uint32_t& vertex_count) const
{
    channels = {{3, 1}, {5, 5}};
    vertex_count = static_cast<std::uint32_t>(owner_->vertices_.size() / 2 * 2);
}

void LineObject3D::LineProducer::produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count)
{
    const std::size_t stored = owner_->vertices_.size();
    // Leaving here also keeps the unsigned subtraction below from wrapping. Where fewer vertices
    // are stored than asked for, the rest of the destination is not written.
    if (first >= stored)
        return;
    const std::size_t copied = std::min<std::size_t>(count, stored - first);
    std::memcpy(destination, owner_->vertices_.data() + first, copied * sizeof(LineVertex));
}

static_assert(sizeof(LineObject3D::LineVertex) == 16);

LineObject3D::LineObject3D()
{
    make_block();
    update();
}

LineObject3D::~LineObject3D() = default;

void LineObject3D::make_block()
{
    auto block = std::make_unique<RenderAtomBase>();
    // The new block starts where the previous one ends, at two vertices per segment: a block
    // starting at 200 with 50 segments is followed by one at 300. Blocks hold addresses of this
    // object's members, so they are valid only while it stays in place.
    if (!blocks_.empty())
        block->first_vertex = blocks_.back()->first_vertex + 2 * blocks_.back()->primitive_count;
    block->layer = line_layer;
    block->primitive_kind = 1;
    block->render_template = line_template();
    block->parameters = &parameters_;
    block->geometry = {&producer_};
    block->name = script::idstring("LineObject3D");
    blocks_.push_back(std::move(block));
}

void LineObject3D::add_line(const Vector3& from, const Vector3& to, std::uint32_t colour)
{
    if (!enabled)
        return;
    if (blocks_.back()->primitive_count > max_block_segments)
        make_block();
    if (full())
        return;
    vertices_.push_back({from.x, from.y, from.z, colour});
    vertices_.push_back({to.x, to.y, to.z, colour});
    RenderAtomBase& last = *blocks_.back();
    // Derived from the whole array: with 206 vertices and a block starting at 200, 103 - 100 gives
    // 3 segments.
    last.primitive_count = static_cast<std::uint32_t>(vertices_.size() / 2 - last.first_vertex / 2);
}

void LineObject3D::clear()
{
    vertices_.clear();
    vertices_.shrink_to_fit();
    // The first block is kept, since add_line() reads the last block without testing whether there
    // is one.
    blocks_.resize(1);
    blocks_.front()->primitive_count = 0;
}

void LineObject3D::render(RenderDevice& device)
{
    if (RenderSystem* system = RenderSystem::instance_or_null()) {
        const std::uint32_t revision = system->database().revision();
        // Template pointers are looked up again when the database's revision has changed or after
        // forget_templates(), before any block is submitted with an old pointer.
        if (!templates_known_ || revision != cached_revision_) {
            const RenderTemplate* line = line_template();
            for (auto& block : blocks_)
                block->render_template = line;
            cached_revision_ = revision;
            templates_known_ = true;
        }
    }
    for (auto& block : blocks_)
        if (block->primitive_count != 0)
            device.submit_atom(*block);
}

void LineObject3D::forget_templates()
{
    for (auto& block : blocks_)
        block->render_template = nullptr;
    templates_known_ = false;
}

void LineObject3D::add_circle(const Vector3& centre, float radius, std::int32_t segments,
                              std::uint32_t colour, const Vector3& normal)
{
    if (segments <= 0)
        return;
    Vector3 u, w;
    perpendicular_frame(normal, u, w);
    const Vector3 U = u * radius;
    const Vector3 W = w * radius;
    add_arc_lines(centre, U, W, two_pi / static_cast<float>(segments), segments, colour);
}

void LineObject3D::add_arc(const Vector3& centre, const Vector3& start, float angle, std::int32_t segments,
                           std::uint32_t colour, const Vector3& axis)
{
    if (segments <= 0)
        return;
    const Vector3 d = start - centre;
    const float r = d.length();
    const Vector3 u = r < 0.0001f ? Vector3{} : d / r;
    // Positive angles turn from the start towards the cross product of u and axis: a start at (1,
    // 0, 0) from the centre with axis (0, 0, 1) reaches (0, -1, 0) after a quarter turn. The arc
    // is circular only if axis has length 1 and is perpendicular to u.
    const Vector3 w = u.cross(axis);
    const Vector3 U = u * r;
    const Vector3 W = w * r;
    add_arc_lines(centre, U, W, angle / static_cast<float>(segments), segments, colour);
}

void LineObject3D::add_arc_lines(const Vector3& centre, const Vector3& U, const Vector3& W, float step,
                                 std::int32_t segments, std::uint32_t colour)
{
    Vector3 previous = centre + U;
    for (std::int32_t i = 1; i <= segments && !full(); ++i) {
        const float a = static_cast<float>(i) * step;
        const Vector3 point = centre + U * std::cos(a) + W * std::sin(a);
        add_line(previous, point, colour);
        previous = point;
    }
}

void LineObject3D::add_plane(const Vector3& point, const Vector3& normal, float size, std::uint32_t colour,
                             std::int32_t divisions)
{
    Vector3 u, w;
    perpendicular_frame(normal, u, w);
    const Vector3 U = u * size;
    const Vector3 W = w * size;
    // Without divisions there is no grid (t would divide by zero).
    if (divisions > 0) {
        for (std::int32_t i = 0; i <= divisions && !full(); ++i) {
            // t runs from -1 to 1, so 4 divisions give five lines at -1, -0.5, 0, 0.5 and 1, and
            // the grid reaches size to each side of the point.
            const float t = 2.0f * static_cast<float>(i) / static_cast<float>(divisions) - 1.0f;
            add_line(point + U * t - W, point + U * t + W, colour);
        }
        for (std::int32_t i = 0; i <= divisions && !full(); ++i) {
            const float t = 2.0f * static_cast<float>(i) / static_cast<float>(divisions) - 1.0f;
            add_line(point + W * t - U, point + W * t + U, colour);
        }
    }
    add_line(point, point + normal * size, colour);
}

void LineObject3D::add_sphere(const Vector3& centre, float radius, std::uint32_t colour,
                              std::int32_t segments, std::int32_t rings)
{
    if (rings <= 0 || !drawable_radius(radius))
        return;
    const Vector3 axes[3] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
    // Ring k lies h from the centre and gets its radius from Pythagoras: radius 5 with 5 rings
    // puts ring 3 at h = 3 with r = 4. As k stays below rings, h never reaches the radius. Ring 0
    // passes through the centre plane and is drawn once per axis, the others on both sides.
    for (std::int32_t k = 0; k < rings && !full(); ++k) {
        const float h = static_cast<float>(k) * radius / static_cast<float>(rings);
        const float r = std::sqrt(radius * radius - h * h);
        const std::int32_t n = ring_segments(segments, r, radius);
        for (const Vector3& axis : axes)
            add_circle(centre + axis * h, r, n, colour, axis);
        if (k > 0)
            for (const Vector3& axis : axes)
                add_circle(centre - axis * h, r, n, colour, axis);
    }
}

void LineObject3D::add_hemisphere(const Vector3& centre, float radius, const Vector3& axis,
                                  std::uint32_t colour, std::int32_t segments, std::int32_t rings)
{
    if (rings <= 0 || !drawable_radius(radius))
        return;
    Vector3 U, W;
    perpendicular_frame(axis, U, W);
    for (std::int32_t k = 0; k < rings && !full(); ++k) {
        const float h = static_cast<float>(k) * radius / static_cast<float>(rings);
        const float r = std::sqrt(radius * radius - h * h);
        const std::int32_t n = ring_segments(segments, r, radius);
        // The dome bulges away from axis: the rings move along -axis, and each half circle's own
        // axis is chosen so that its middle points along -axis too. Changing one sign alone would
        // bend that arc to the other side.
        add_circle(centre - axis * h, r, n, colour, -axis);
        add_arc(centre + U * h, centre + U * h + W * r, pi, n, colour, U);
        add_arc(centre + W * h, centre + W * h + U * r, pi, n, colour, -W);
        if (k > 0) {
            add_arc(centre - U * h, centre - U * h - W * r, pi, n, colour, -U);
            add_arc(centre - W * h, centre - W * h - U * r, pi, n, colour, W);
        }
    }
}

void LineObject3D::add_cylinder(const Vector3& from, const Vector3& to, float radius, std::uint32_t colour,
                                std::int32_t segments, std::int32_t rings, std::int32_t lines)
{
    const Vector3 v = to - from;
    const Vector3 n = v.normalized();
    for (std::int32_t j = 0; j < rings && !full(); ++j) {
        // A single ring sits halfway, which also avoids dividing by rings - 1 = 0; three rings sit
        // at 0, 0.5 and 1.
        const float t = rings == 1 ? 0.5f : static_cast<float>(j) / static_cast<float>(rings - 1);
        add_circle(from + v * t, radius, segments, colour, n);
    }
    Vector3 u, w;
    // add_circle() builds the same frame from the same n, so the first side line starts at the
    // rings' first point.
    perpendicular_frame(n, u, w);
    const Vector3 U = u * radius;
    const Vector3 W = w * radius;
    for (std::int32_t i = 0; i < lines && !full(); ++i) {
        const float theta = static_cast<float>(i) / static_cast<float>(lines) * two_pi;
        const Vector3 p = from + U * std::cos(theta) + W * std::sin(theta);
        add_line(p, p + v, colour);
    }
}

void LineObject3D::add_cone(const Vector3& apex, const Vector3& base, float radius, std::uint32_t colour,
                            std::int32_t segments, std::int32_t lines)
{
    const Vector3 n = (apex - base).normalized();
    add_circle(base, radius, segments, colour, n);
    Vector3 u, w;
    perpendicular_frame(n, u, w);
    const Vector3 U = u * radius;
    const Vector3 W = w * radius;
    for (std::int32_t i = 0; i < lines && !full(); ++i) {
        const float theta = static_cast<float>(i) / static_cast<float>(lines) * two_pi;
        add_line(apex, base + U * std::cos(theta) + W * std::sin(theta), colour);
    }
}

LineObject3D* global_line_object(std::uint32_t index)
{
    return index < 5 ? global_lines[index] : nullptr;
}

void set_up_as_global_line_object(LineObject3D& lines, std::uint32_t index)
{
    if (index == 1 || index == 3)
        lines.parameters().depth = 0;
    if (index == 3)
        lines.screen_space = true;
}

void make_global_line_objects()
{
    // The first entry stands for the whole set, so a second call changes nothing and pointers
    // already handed out stay in use.
    if (global_lines[0] != nullptr)
        return;
    for (std::uint32_t index = 0; index < 5; ++index) {
        global_lines[index] = new LineObject3D();
        set_up_as_global_line_object(*global_lines[index], index);
        set_debug_lines(index, global_lines[index]);
    }
}

} // namespace tvx
