#include "render/workspace.h"

#include "render/render_facets.h"
#include "scene/camera.h"
#include "script/libraries/timer_manager.h"

#include <cmath>

namespace tvx {

namespace {

// One cached billboard matrix, keyed by the creation serials of the
// workspace and the camera (never their addresses: a node freed and another
// made in its place within a frame must not find the old matrix) and the
// frame number.
struct WorkspaceBillboardCache
{
    bool valid = false;
    std::uint64_t workspace_serial = 0;
    std::uint64_t camera_serial = 0;
    const Camera* camera = nullptr;
    std::uint32_t frame = 0;
    Matrix4 matrix;

    // True when the key is the stored one; otherwise stores it.
    bool hit(const Workspace& workspace, const Camera* camera_now, std::uint32_t frame_now)
    {
        const std::uint64_t camera_serial_now = camera_now ? camera_now->creation_serial() : 0;
        if (valid && workspace_serial == workspace.creation_serial() && camera == camera_now &&
            camera_serial == camera_serial_now && frame == frame_now)
            return true;
        valid = true;
        workspace_serial = workspace.creation_serial();
        camera = camera_now;
        camera_serial = camera_serial_now;
        frame = frame_now;
        return false;
    }
};

WorkspaceBillboardCache workspace_billboard_world_cache;
WorkspaceBillboardCache workspace_billboard_view_cache;

// B = T(-c) R(theta) T(c): the plane turned about the world z axis through
// its centre so that its back normal's horizontal part faces the camera.
Matrix4 workspace_billboard_turn(const Workspace& workspace, const Camera* camera)
{
    const Matrix4& w = workspace.world;
    const Vector3 c = w.translation() + w.row(0) * 0.5f + w.row(1) * 0.5f;
    const Vector3 r2 = w.row(2);
    const float fx = -r2.x, fy = -r2.y;
    Vector3 d = camera ? camera->world.translation() - c : Vector3{};
    const float length = d.length();
    if (!(length >= 0.0001f))
        d = Vector3{};
    else
        d = d * (1.0f / length);
    const float theta = std::atan2(d.y, d.x) - std::atan2(fy, fx);
    const float cs = std::cos(theta), sn = std::sin(theta);
    Matrix4 b = Matrix4::identity();
    b(0, 0) = cs;
    b(0, 1) = sn;
    b(1, 0) = -sn;
    b(1, 1) = cs;
    // Translation of T(-c) R T(c): c - c R (z is untouched by R).
    b(3, 0) = c.x - (c.x * cs - c.y * sn);
    b(3, 1) = c.y - (c.x * sn + c.y * cs);
    b(3, 2) = 0.0f;
    return b;
}

} // namespace

Workspace::Workspace(const Matrix4& transform)
{
    set_transform_override(transform);
}

void Workspace::set_screen_rect(float x, float y, float w, float h)
{
    screen = true;
    local = Matrix4::identity();
    local(0, 0) = 2.0f * w;
    local(1, 1) = -2.0f * h;
    local.set_translation({2.0f * x - 1.0f, 1.0f - 2.0f * y, 0.0f});
    dirty = true;
}

void Workspace::set_transform_override(const Matrix4& transform)
{
    local = transform;
    dirty = true;
    screen = false;
}

void Workspace::set_transform_from(Object3D* object, const Vector3& v)
{
    if (object == nullptr)
        return;
    // Linking first: a refused link (the object lies below this workspace)
    // leaves the workspace unchanged.
    link(object);
    screen = false;
    const BoundingVolume& box = object->bounding_volume();
    const float ex = std::fabs(box.max.x - box.min.x);
    const float ey = std::fabs(box.max.y - box.min.y);
    local = Matrix4::identity();
    local(0, 0) = ex;
    local(1, 1) = ey;
    local.set_translation({ex * (v.x - 0.5f), ey * (v.y - 0.5f), v.z});
    dirty = true;
}

const Matrix4& Workspace::billboard_world_matrix() const
{
    const Camera* camera = current_camera();
    const std::uint32_t frame = TimerManager::instance()->frame_counter();
    if (!workspace_billboard_world_cache.hit(*this, camera, frame))
        workspace_billboard_world_cache.matrix = workspace_billboard_turn(*this, camera);
    return workspace_billboard_world_cache.matrix;
}

const Matrix4& Workspace::billboard_view_matrix() const
{
    const Camera* camera = current_camera();
    const std::uint32_t frame = TimerManager::instance()->frame_counter();
    if (!workspace_billboard_view_cache.hit(*this, camera, frame)) {
        const Matrix4 turn = workspace_billboard_turn(*this, camera);
        workspace_billboard_view_cache.matrix = camera ? turn * camera->view : turn;
    }
    return workspace_billboard_view_cache.matrix;
}

} // namespace tvx
