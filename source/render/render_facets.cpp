/*
 * Answers questions about the current camera and the render templates by looking up the global
 * render settings or render system anew on each call. Nothing about the camera is cached, so a
 * camera change shows at the next call. Where the global object or camera is absent, the functions
 * fall back to null, zero or identity, which lets callers run before either exists.
 */
#include "render/render_facets.h"

#include "render/render_system.h"
#include "scene/camera.h"

namespace tvx {

Camera* current_camera()
{
    const RenderSettings* settings = RenderSettings::global();
    return settings != nullptr ? settings->camera : nullptr;
}

const Matrix4& current_view_matrix()
{
    const Camera* camera = current_camera();
    return camera != nullptr ? camera->view : Matrix4::identity();
}

const Matrix4& current_projection_matrix()
{
    const Camera* camera = current_camera();
    return camera != nullptr ? camera->projection : Matrix4::identity();
}

float view_depth_of(const Vector3& p)
{
    const Camera* camera = current_camera();
    if (camera == nullptr)
        return 0.0f;
    const Matrix4& v = camera->view;
    // This is the z component of the point times the matrix, with the point as a row vector and
    // the translation in row 3. With an identity view whose v(3, 2) is 10, a point at z 5 has
    // depth 15.
    return p.x * v(0, 2) + p.y * v(1, 2) + p.z * v(2, 2) + v(3, 2);
}

const RenderTemplate* find_render_template(const char* name)
{
    RenderSystem* system = RenderSystem::instance_or_null();
    return system != nullptr ? system->find_template(script::idstring(name)) : nullptr;
}

std::uint32_t render_template_revision()
{
    RenderSystem* system = RenderSystem::instance_or_null();
    return system != nullptr ? system->database().revision() : 0;
}

const Matrix4& TransformSP3D::world_matrix() const
{
    return Matrix4::identity();
}

const Matrix4& TransformSP3D::view_matrix() const
{
    return current_view_matrix();
}

const Matrix4& TransformSP3D::projection_matrix() const
{
    return current_projection_matrix();
}

const Matrix4& ScreenAlignedBillboardTransform::world_matrix() const
{
    return Matrix4::identity();
}

const Matrix4& ScreenAlignedBillboardTransform::view_matrix() const
{
    // Positions are already in screen units, so the camera must not affect them; the projection
    // alone does the scaling.
    return Matrix4::identity();
}

const Matrix4& ScreenAlignedBillboardTransform::projection_matrix() const
{
    static Matrix4 screen;
    const RenderSettings* settings = RenderSettings::global();
    // Missing settings or a zero scale count as 1, which also keeps the division below defined.
    const float s = settings != nullptr && settings->horizontal_view_scale != 0.0f
                        ? settings->horizontal_view_scale
                        : 1.0f;
    for (float& f : screen.m)
        f = 0.0f;
    // With s at 1.25 the factor is 0.8, so x 1.25 lands on the right edge at 1. Negating y turns
    // the top's -1 into +1, and the zero left at (2, 2) flattens depth to 0.
    screen(0, 0) = 1.0f / s;
    screen(1, 1) = -1.0f;
    screen(3, 3) = 1.0f;
    return screen;
}

} // namespace tvx
