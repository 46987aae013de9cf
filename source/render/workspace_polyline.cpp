/*
 * Builds the triangles of a polyline and hands them to the render device. render sets the
 * primitive count from the current points and submits the atom, and the producer supplies the
 * vertices by running fill_strip and copying the requested range. The vectors at file scope are
 * scratch space that each fill overwrites, so nothing may rely on their contents between calls.
 * points, closed and width are plain fields: after changing one, call geometry_changed so that the
 * producer's version moves on.
 */
#include "render/workspace_polyline.h"

#include <cmath>

namespace tvx {

namespace {

float polyline_cross(const Vector2& u, const Vector2& v)
{
    return u.x * v.y - u.y * v.x;
}

Vector2 polyline_unit(const Vector2& v)
{
    const float length = std::sqrt(v.dot(v));
    // Written as a negation so that a length that is not a number fails too. Coincident points
    // give a zero direction instead of a division by zero.
    if (!(length > 0.0f) || !std::isfinite(length))
        return {0.0f, 0.0f};
    return v * (1.0f / length);
}

// The outline points shared by every polyline (main thread only).
std::vector<Vector2> polyline_left_points;
std::vector<Vector2> polyline_right_points;
std::vector<WorkspaceColouredVertex> polyline_vertices;

} // namespace

Vector2 line_intersection_2d(const Vector2& p1, const Vector2& d1, const Vector2& p2, const Vector2& d2)
{
    const float den = polyline_cross(d2, d1);
    // For a join that runs straight on, both offsets are equal, so the midpoint is that same
    // offset.
    if (den == 0.0f)
        return (p1 + p2) * 0.5f;
    const float t = (polyline_cross(d2, p2) - polyline_cross(d2, p1)) / den;
    return p1 + d1 * t;
}

void WorkspacePolyline::Producer::description(ChannelList& channels, std::uint32_t& vertex_count) const
{
    channels = workspace_coloured_channels();
    // Must match the size fill_strip gives its output: two triangles of three vertices for each
    // segment.
    vertex_count = 6 * owner->segment_count();
}

void WorkspacePolyline::Producer::produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count)
{
    owner->fill_strip(polyline_vertices);
    copy_workspace_vertices(destination, polyline_vertices.data(), std::uint32_t(polyline_vertices.size()),
                            sizeof(WorkspaceColouredVertex), first, count);
}

WorkspacePolyline::WorkspacePolyline(const Vector2& size_value, const Color& colour)
{
    prepare_atom(atom, producer, "WorkspacePolyline");
    set_color(colour);
    set_size(size_value);
    set_render_template(script::idstring("Gouraud"));
}

std::uint32_t WorkspacePolyline::segment_count() const
{
    const std::size_t n = points.size();
    if (n < 2)
        return 0;
    return std::uint32_t(closed ? n : n - 1);
}

void WorkspacePolyline::render(RenderDevice& device)
{
    if (cull())
        return;
    atom.primitive_count = 2 * segment_count();
    atom.sort_depth = sort_depth();
    if (atom.primitive_count == 0)
        return;
    refresh_render_template(atom);
    device.submit_atom(atom);
}

void WorkspacePolyline::set_render_template(script::idstring name)
{
    store_render_template(atom, name);
}

void WorkspacePolyline::fill_strip(std::vector<WorkspaceColouredVertex>& out) const
{
    const std::size_t n = points.size();
    const std::uint32_t segments = segment_count();
    out.resize(std::size_t(6) * segments);
    if (segments == 0)
        return;
    polyline_left_points.resize(n);
    polyline_right_points.resize(n);
    const float h = width * 0.5f;
    for (std::size_t i = 0; i < n; ++i) {
        const Vector2& previous = points[(i + n - 1) % n];
        const Vector2& here = points[i];
        const Vector2& next = points[(i + 1) % n];
        const Vector2 a = polyline_unit(here - previous);
        const Vector2 b = polyline_unit(next - here);
        // The offsets start at the origin and the point is added afterwards. For a = (1, 0), b =
        // (0, 1) and h = 1, la is (0, 1) and lb is (-1, 0); the lines meet at t = -1, so the
        // corner is here + (-1, 1).
        const Vector2 la = Vector2{-a.y, a.x} * h, lb = Vector2{-b.y, b.x} * h;
        const Vector2 ra = Vector2{a.y, -a.x} * h, rb = Vector2{b.y, -b.x} * h;
        polyline_left_points[i] = here + line_intersection_2d(la, a, lb, b);
        polyline_right_points[i] = here + line_intersection_2d(ra, a, rb, b);
    }
    const std::uint32_t c = color.to_argb();
    WorkspaceColouredVertex* cursor = out.data();
    const auto put = [&](const Vector2& p) { *cursor++ = {p.x, p.y, 0.0f, c}; };
    for (std::uint32_t k = 0; k < segments; ++k) {
        // Wraps only for the closing segment: with 4 closed points, segment 3 joins point 3 to
        // point 0.
        const std::size_t k1 = (k + 1) % n;
        put(polyline_left_points[k]);
        put(polyline_left_points[k1]);
        put(polyline_right_points[k]);
        put(polyline_right_points[k]);
        put(polyline_left_points[k1]);
        put(polyline_right_points[k1]);
    }
}

} // namespace tvx
