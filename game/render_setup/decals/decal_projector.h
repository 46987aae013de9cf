#pragma once
// Projection of one decal onto surface triangles: the projector tests each
// candidate triangle against the decal type's orientation limits, gives its
// corners texture coordinates in the decal's square, records how much of the
// square is covered and how close the surface comes to the hit point, lifts
// the triangle towards the viewer and clips it to the square with four
// cutters before handing the pieces on.
#include "render/occluder_outline.h"
#include "utility/math/vector3.h"

#include <cfloat>
#include <cstdint>

namespace tvx {

class Object3D;
class XMLNode;

namespace decal_producer {
struct Triangle
{
    Vector3 points[3];
};
} // namespace decal_producer

// Three positions, each with its texture coordinate (u, v, w).
struct TexturedTriangle
{
    Vector3 points[3];
    float u[3] = {0, 0, 0};
    float v[3] = {0, 0, 0};
    float w[3] = {0, 0, 0};
};

namespace decal_projection {
constexpr std::int32_t linear = 0;
constexpr std::int32_t scaled = 1;
constexpr std::int32_t planar = 2;
} // namespace decal_projection

class DecalProjector : public Collector<decal_producer::Triangle>
{
  public:
    // The bit of covered_corners for each corner of the texture square.
    static constexpr std::uint32_t all_corners = 15;

    // Reads the projection settings of a decal type or variation element;
    // attributes the element lacks leave their fields as they are.
    void load_settings(const XMLNode& element);

    // Prepares one projection: the frame from the hit point, the projection
    // direction and the up vector, the size drawn between size_min and
    // size_max by random (0 to 32767). Triangles then come in the object's
    // local space (world space without an object).
    void setup(const Object3D* on, const Vector3& hit, const Vector3& direction, const Vector3& up_vector,
               int random);
    // The axis-aligned box that holds every point within a full size of the
    // centre along each decal axis.
    void query_bounds(Vector3& maximum, Vector3& minimum) const;
    // Tests, maps, offsets and clips one candidate triangle.
    void take(const decal_producer::Triangle& triangle) override;
    // The texture coordinate of a world point on a triangle of unit normal
    // `normal` under the current projection mode.
    Vector3 texture_coordinate(const Vector3& point, const Vector3& normal) const;

    Collector<TexturedTriangle>* output = nullptr;
    const Object3D* object = nullptr;
    // Settings.
    std::int32_t projection = decal_projection::scaled;
    float normal_min_z = -10.0f;
    float normal_max_z = 10.0f;
    float min_angle_sine = 0.01f;
    float max_angle_sine = 10.0f;
    bool backface_culling = true;
    Vector3 size_min{1, 1, 1};
    Vector3 size_max{1, 1, 1};
    Vector3 pivot{0.5f, 0.5f, 0.5f};
    // The current decal.
    Vector3 size{1, 1, 1};
    Vector3 centre{0, 0, 0};
    Vector3 axis_u{0, 0, 0};
    Vector3 axis_v{0, 0, 0};
    Vector3 axis_w{0, 0, 0};
    Vector3 bias_direction{0, 0, 0};
    float zbias = 3.0f;
    bool must_fit = false;
    std::uint32_t covered_corners = 0;
    float closest_distance = FLT_MAX;
};

// The clipping of textured triangles to the decal's square (the occluder
// code has a cutter of its own in this namespace).
namespace decal_producer {

// Keeps the part of each triangle whose texture coordinate `Coordinate`
// (0 u, 1 v) compares true against `Value` with `Compare`; a vertex on the
// line is outside. The pieces (none, one or two) go to the next collector
// from one reused buffer, so the next collector copies what it keeps.
template <int Coordinate, int Value, class Compare> struct PointCutter
{
    static constexpr int value = Value;
    static float coordinate_of(float u, float v) { return Coordinate == 0 ? u : v; }
    static void set_coordinate(float& u, float& v, float value) { (Coordinate == 0 ? u : v) = value; }
    static bool inside(const TexturedTriangle& t, int k)
    {
        return Compare()(coordinate_of(t.u[k], t.v[k]), static_cast<float>(Value));
    }
};

template <class Element, class Policy> class Cutter : public Collector<Element>
{
  public:
    explicit Cutter(Collector<Element>* next) : next_(next) {}
    void take(const Element& triangle) override;

  private:
    struct Vertex
    {
        Vector3 position;
        float u, v, w;
    };
    static Vertex vertex(const Element& t, int k) { return {t.points[k], t.u[k], t.v[k], t.w[k]}; }
    static void set(Element& t, int k, const Vertex& x)
    {
        t.points[k] = x.position;
        t.u[k] = x.u;
        t.v[k] = x.v;
        t.w[k] = x.w;
    }
    static float tested(const Vertex& x) { return Policy::coordinate_of(x.u, x.v); }
    // Where the edge from a to b crosses the line.
    static Vertex crossing(const Vertex& a, const Vertex& b)
    {
        const float k = static_cast<float>(Policy::value);
        const float t = (tested(a) - k) / (tested(a) - tested(b));
        const float s = 1.0f - t;
        Vertex x{a.position * s + b.position * t, s * a.u + t * b.u, s * a.v + t * b.v, s * a.w + t * b.w};
        // On the line exactly, whatever the rounding of the blend.
        Policy::set_coordinate(x.u, x.v, k);
        return x;
    }
    void emit(const Vertex& first, const Vertex& second, const Vertex& third, int i, int j, int l)
    {
        set(piece_, i, first);
        set(piece_, j, second);
        set(piece_, l, third);
        next_->take(piece_);
    }

    Collector<Element>* next_;
    Element piece_;
};

template <class Element, class Policy> void Cutter<Element, Policy>::take(const Element& triangle)
{
    int i = 0;
    while (i < 3 && !Policy::inside(triangle, i))
        ++i;
    if (i == 3)
        return;
    const int j = (i + 1) % 3;
    const int l = (i + 2) % 3;
    const bool j_inside = Policy::inside(triangle, j);
    const bool l_inside = Policy::inside(triangle, l);
    if (j_inside && l_inside) {
        next_->take(triangle);
        return;
    }
    const Vertex vi = vertex(triangle, i), vj = vertex(triangle, j), vl = vertex(triangle, l);
    if (j_inside) {
        const Vertex il = crossing(vi, vl);
        const Vertex jl = crossing(vj, vl);
        emit(vi, vj, il, i, j, l);
        emit(jl, il, vj, i, j, l);
    } else if (l_inside) {
        const Vertex ij = crossing(vi, vj);
        const Vertex jl = crossing(vj, vl);
        emit(vi, ij, vl, i, j, l);
        emit(jl, vl, ij, i, j, l);
    } else {
        emit(vi, crossing(vi, vj), crossing(vi, vl), i, j, l);
    }
}

} // namespace decal_producer

} // namespace tvx
