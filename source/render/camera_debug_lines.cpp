#include "render/camera_debug_lines.h"

#include "render/line_object.h"
#include "scene/camera.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tvx {

namespace {

std::uint32_t channel(float value)
{
    return static_cast<std::uint32_t>(std::clamp(value, 0.0f, 1.0f) * 255.0f);
}

// Half width and half height of the view volume per unit of depth: the
// same slopes the camera's side planes have, so that the drawn volume is the
// one the camera culls with.
void half_extents(const Camera& camera, float& ws, float& hs)
{
    const ViewScales scales = camera_view_scales();
    const float t = std::tan(camera.fov / 2.0f);
    ws = t * camera.width_multiplier * scales.x;
    hs = t / (scales.y * camera.aspect);
}

// A view-space point in world space, through the inverse of the view
// matrix (its rotation rows are orthonormal).
Vector3 view_to_world(const Matrix4& view, const Vector3& p)
{
    const Vector3 q = p - view.translation();
    return {q.dot(view.row(0)), q.dot(view.row(1)), q.dot(view.row(2))};
}

// The corners of the rectangle at depth d, in world space, going round.
void rectangle(const Camera& camera, float d, Vector3 (&corners)[4])
{
    float ws = 0.0f, hs = 0.0f;
    half_extents(camera, ws, hs);
    const float x = d * ws, y = d * hs;
    const Vector3 view_corners[4] = {{-x, -y, d}, {x, -y, d}, {x, y, d}, {-x, y, d}};
    for (int i = 0; i < 4; ++i)
        corners[i] = view_to_world(camera.view, view_corners[i]);
}

void add_rectangle(LineObject3D& lines, const Vector3 (&corners)[4], std::uint32_t colour)
{
    for (int i = 0; i < 4; ++i)
        lines.add_line(corners[i], corners[(i + 1) % 4], colour);
}

} // namespace

unsigned clamped_colour(float r, float g, float b)
{
    return (255u << 24) | (channel(r) << 16) | (channel(g) << 8) | channel(b);
}

void debug_draw_frustum(const Camera& camera, LineObject3D& lines, float r, float g, float b)
{
    const std::uint32_t colour = clamped_colour(r, g, b);
    Vector3 near_corners[4], far_corners[4];
    rectangle(camera, camera.near_range, near_corners);
    rectangle(camera, camera.far_range, far_corners);
    add_rectangle(lines, near_corners, colour);
    add_rectangle(lines, far_corners, colour);
    for (int i = 0; i < 4; ++i)
        lines.add_line(near_corners[i], far_corners[i], colour);
}

void debug_draw_custom_clip_plane(const Camera& camera, LineObject3D& lines, float depth, float r, float g,
                                  float b)
{
    Vector3 corners[4];
    rectangle(camera, depth, corners);
    add_rectangle(lines, corners, clamped_colour(r, g, b));
}

void debug_draw_frustum(const Camera& camera, float r, float g, float b)
{
    if (LineObject3D* lines = global_line_object(0))
        debug_draw_frustum(camera, *lines, r, g, b);
}

void debug_draw_custom_clip_plane(const Camera& camera, float depth, float r, float g, float b)
{
    if (LineObject3D* lines = global_line_object(0))
        debug_draw_custom_clip_plane(camera, *lines, depth, r, g, b);
}

void install_camera_debug_drawing()
{
    Camera::DebugDrawing& drawing = Camera::debug_drawing();
    drawing.frustum = [](const Camera& camera, float r, float g, float b) {
        debug_draw_frustum(camera, r, g, b);
    };
    drawing.custom_clip_plane = [](const Camera& camera, float d, float r, float g, float b) {
        debug_draw_custom_clip_plane(camera, d, r, g, b);
    };
}

} // namespace tvx
