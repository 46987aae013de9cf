/*
 * Turns one decal projection into clipped, textured triangles. Settings are loaded first, then
 * each projection begins with a setup call that fixes the frame, draws a size and clears the
 * running results. Candidate triangles are then taken one by one: they are tested in world space,
 * mapped to texture coordinates, counted towards corner coverage and nearest distance, and lifted
 * by the bias. What survives runs through four chained cutters into the output collector. Coverage
 * and distance accumulate across triangles until the next setup.
 */
#include "render_setup/decals/decal_projector.h"

#include "utility/math/matrix4.h"
#include "scene/object3d.h"
#include "utility/xml_node.h"

#include <cmath>
#include <functional>
#include <string>

namespace tvx {

namespace {

constexpr float decal_projector_degrees_to_radians = 0.017453292f;

// A boolean attribute: true exactly for the text "true".
void decal_projector_read_flag(const XMLNode& element, const char* key, bool& out)
{
    std::string text;
    if (element.read_string_parameter(text, key))
        out = text == "true";
}

using DecalCutterU0 = decal_producer::Cutter<TexturedTriangle, decal_producer::PointCutter<0, 0, std::greater<float>>>;
using DecalCutterU1 = decal_producer::Cutter<TexturedTriangle, decal_producer::PointCutter<0, 1, std::less<float>>>;
using DecalCutterV0 = decal_producer::Cutter<TexturedTriangle, decal_producer::PointCutter<1, 0, std::greater<float>>>;
using DecalCutterV1 = decal_producer::Cutter<TexturedTriangle, decal_producer::PointCutter<1, 1, std::less<float>>>;

// Whether the corner q lies strictly inside the triangle of texture
// coordinates t (u and v only).
bool decal_projector_corner_inside(const TexturedTriangle& t, float qu, float qv)
{
    // Solves q - t0 = beta * e1 + alpha * e2 by cross products. For the triangle (-1,-1), (3,-1),
    // (-1,3) the corner (0,0) gives 0.25 and 0.25 and is inside, while (1,1) gives 0.5 and 0.5,
    // lies on the edge and is refused.
    const float e1u = t.u[1] - t.u[0], e1v = t.v[1] - t.v[0];
    const float e2u = t.u[2] - t.u[0], e2v = t.v[2] - t.v[0];
    const float det = e1u * e2v - e1v * e2u;
    if (det == 0.0f || !std::isfinite(det))
        return false;
    const float du = qu - t.u[0], dv = qv - t.v[0];
    const float alpha = (e1u * dv - e1v * du) / det;
    const float beta = (e2v * du - e2u * dv) / det;
    return alpha > 0.0f && beta > 0.0f && alpha + beta < 1.0f;
}

} // namespace

void DecalProjector::load_settings(const XMLNode& element)
{
    static const char* const projection_names[] = {"linear", "scaled", "planar"};
    static const std::int32_t projection_values[] = {decal_projection::linear, decal_projection::scaled,
                                                     decal_projection::planar};
    std::string text;
    if (element.read_string_parameter(text, "projection"))
        for (int k = 0; k < 3; ++k)
            if (text == projection_names[k])
                projection = projection_values[k];
    decal_projector_read_flag(element, "backface_culling", backface_culling);
    // The limits are stored as sines because take() compares them with the dot product of normal
    // and projection direction: 90 degrees is a head-on hit (1), 30 degrees gives 0.5.
    float degrees = 0.0f;
    if (element.read_float_parameter(degrees, "min_angle"))
        min_angle_sine = std::sin(degrees * decal_projector_degrees_to_radians);
    if (element.read_float_parameter(degrees, "max_angle"))
        max_angle_sine = std::sin(degrees * decal_projector_degrees_to_radians);
    // A preset moves only the bounds it needs. The explicit normal_min_z and normal_max_z are read
    // afterwards, so they override it.
    if (element.read_string_parameter(text, "only_on")) {
        if (text == "ceiling") {
            normal_max_z = -0.5f;
        } else if (text == "floor") {
            normal_min_z = 0.5f;
        } else if (text == "walls") {
            normal_min_z = -0.5f;
            normal_max_z = 0.5f;
        }
    }
    element.read_float_parameter(normal_min_z, "normal_min_z");
    element.read_float_parameter(normal_max_z, "normal_max_z");
    // "size" sets both ends of the range, then size_min and size_max can replace either one. The
    // mean stands as the size until setup() draws one.
    Vector3 both = size_min;
    if (element.read_vector3_parameter(both, "size")) {
        size_min = both;
        size_max = both;
    }
    element.read_vector3_parameter(size_min, "size_min");
    element.read_vector3_parameter(size_max, "size_max");
    size = (size_min + size_max) * 0.5f;
    element.read_vector3_parameter(pivot, "pivot");
    // The bias adds to the current value instead of replacing it: 2 on top of the default 3 gives
    // 5, and a further element loaded into the same projector adds again.
    float bias = 0.0f;
    if (element.read_float_parameter(bias, "zbias"))
        zbias += bias;
    decal_projector_read_flag(element, "must_fit", must_fit);
}

void DecalProjector::setup(const Object3D* on, const Vector3& hit, const Vector3& direction,
                           const Vector3& up_vector, int random)
{
    object = on;
    centre = hit;
    axis_w = direction;
    // The texture's v runs against the up vector. The axes are used at the length given, so
    // direction and up vector must be perpendicular unit vectors for sizes to hold.
    axis_v = -up_vector;
    axis_u = axis_v.cross(axis_w);
    covered_corners = 0;
    closest_distance = FLT_MAX;
    // One factor blends all three components, so the proportions move together from size_min
    // (random 0) to size_max (random 32767).
    const float f = static_cast<float>(random) / 32767.0f;
    size = size_min * (1.0f - f) + size_max * f;
    bias_direction = -direction;
    // take() adds the bias to points in the object's local space, so the direction is brought
    // there too. The translation is cleared first because only a direction is converted.
    if (on != nullptr) {
        Matrix4 inverse = on->world;
        inverse.set_translation({0, 0, 0});
        inverse.invert();
        bias_direction = inverse.transform_direction(bias_direction);
    }
}

void DecalProjector::query_bounds(Vector3& maximum, Vector3& minimum) const
{
    bool empty = true;
    for (int corner = 0; corner < 8; ++corner) {
        // Bits 0, 1 and 2 of the corner number choose the sign along u, v and w.
        const Vector3 p = centre + axis_u * ((corner & 1) ? size.x : -size.x) +
                          axis_v * ((corner & 2) ? size.y : -size.y) + axis_w * ((corner & 4) ? size.z : -size.z);
        if (empty) {
            minimum = maximum = p;
            empty = false;
            continue;
        }
        minimum = {std::fmin(minimum.x, p.x), std::fmin(minimum.y, p.y), std::fmin(minimum.z, p.z)};
        maximum = {std::fmax(maximum.x, p.x), std::fmax(maximum.y, p.y), std::fmax(maximum.z, p.z)};
    }
}

Vector3 DecalProjector::texture_coordinate(const Vector3& point, const Vector3& normal) const
{
    const Vector3 d = point - centre;
    float u = 0.0f, v = 0.0f;
    switch (projection) {
    case decal_projection::linear:
        u = d.dot(axis_u) / size.x;
        v = d.dot(axis_v) / size.y;
        break;
    case decal_projection::planar: {
        const float wn = axis_w.dot(normal);
        if (wn != 0.0f) {
            // Slides the point along the projection direction into the plane through the centre
            // with this normal, then measures it along axes lying in that plane.
            const float s = -d.dot(normal) / wn;
            const Vector3 q = d + axis_w * s;
            const Vector3 u_axis = (axis_u - normal * axis_u.dot(normal)).normalized();
            const Vector3 v_axis = normal.cross(u_axis);
            u = -q.dot(u_axis) / size.x;
            v = -q.dot(v_axis) / size.y;
        }
        break;
    }
    default: {
        const float a = d.dot(axis_u);
        const float b = d.dot(axis_v);
        const float in_plane = a * a + b * b;
        // A point on the projection axis keeps the hit point's coordinate.
        if (in_plane > 0.0f) {
            // Stretches the in-plane offset to the full distance from the centre, so texture is
            // not smeared over surfaces that fall away. With a = 3, b = 0 and a depth of 4, r is
            // 5/3 and u becomes 5 / size.x.
            const float r = std::sqrt(d.length_squared() / in_plane);
            u = a * (r / size.x);
            v = b * (r / size.y);
        }
        break;
    }
    }
    // The pivot is where the hit point lands in the texture. With pivot 0.5 and size 2, linear
    // mapping puts a point one unit along axis_u at u = 1, the edge of the square.
    return {u + pivot.x, v + pivot.y, pivot.z};
}

void DecalProjector::take(const decal_producer::Triangle& triangle)
{
    // Texture coordinates divide by the size: a decal without a usable
    // size (the decal file's reader reports those) gets no triangle.
    if (!(size.x > 0.0f && size.y > 0.0f && size.x <= FLT_MAX && size.y <= FLT_MAX))
        return;
    Vector3 a = triangle.points[0], b = triangle.points[1], c = triangle.points[2];
    if (object != nullptr) {
        Matrix4 frame = object->world;
        frame.orthonormalize();
        a = frame.transform_point(a);
        b = frame.transform_point(b);
        c = frame.transform_point(c);
    }
    const Vector3 n = (b - a).cross(c - a).normalized();
    // NaN normals fail these comparisons: such triangles are dropped too.
    if (!(n.z >= normal_min_z && n.z <= normal_max_z))
        return;
    // Positive when the surface faces the same way as the projection, which is a back face.
    const float d = n.dot(axis_w);
    if (backface_culling && d > 0.0f)
        return;
    const float facing = std::fabs(d);
    if (!(facing >= min_angle_sine && facing <= max_angle_sine))
        return;
    // Planar mapping divides by the facing; a triangle parallel to the
    // projection cannot be mapped.
    if (projection == decal_projection::planar && d == 0.0f)
        return;

    TexturedTriangle out;
    const Vector3 working[3] = {a, b, c};
    for (int k = 0; k < 3; ++k) {
        const Vector3 t = texture_coordinate(working[k], n);
        // The output keeps the incoming local-space points; only tests and mapping use the
        // world-space copies.
        out.points[k] = triangle.points[k];
        out.u[k] = t.x;
        out.v[k] = t.y;
        out.w[k] = t.z;
    }

    // Coverage is tested on the whole triangle, before clipping: the cut pieces never extend past
    // the square, so no corner could lie strictly inside them.
    if (must_fit && covered_corners != all_corners) {
        static const float corners[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
        for (int k = 0; k < 4; ++k) {
            const std::uint32_t bit = 1u << k;
            if ((covered_corners & bit) == 0 && decal_projector_corner_inside(out, corners[k][0], corners[k][1]))
                covered_corners |= bit;
        }
    }

    // Distance to the plane plus the largest overshoot past an edge, where m points out of the
    // triangle and overshoot is zero inside. This is a sum, not a straight line: 3 off the plane
    // and 4 beyond an edge count as 7.
    const float plane = std::fabs(n.dot(centre - a));
    float edge_max = 0.0f;
    for (int k = 0; k < 3; ++k) {
        const Vector3& start = working[k];
        const Vector3& end = working[(k + 1) % 3];
        const Vector3 m = (-n).cross(end - start).normalized();
        edge_max = std::fmax(edge_max, m.dot(centre - start));
    }
    if (plane + edge_max < closest_distance)
        closest_distance = plane + edge_max;

    // Lifting comes after mapping and measuring, so the bias shifts neither texture coordinates
    // nor closest_distance.
    const Vector3 offset = bias_direction * zbias;
    for (Vector3& p : out.points)
        p += offset;

    // Without an output the projector still updates coverage and distance, so it can be run just
    // to measure.
    if (output == nullptr)
        return;
    // Built last to first because each cutter needs the address of its successor. They live on the
    // stack, which suffices as pieces are passed on within the call.
    DecalCutterV1 fourth(output);
    DecalCutterV0 third(&fourth);
    DecalCutterU1 second(&third);
    DecalCutterU0 first(&second);
    first.take(out);
}

} // namespace tvx
