/*
 * Draws a scene through a reference camera of its own that copies the rotation and height of the
 * camera currently drawing. load_scene picks that camera from the scene's updated objects, and
 * scripts can set another. The pointer is not owned, so clear and forget_object drop it when its
 * camera goes; without one, render draws nothing.
 */
#include "world/scene/underlay.h"

#include "render/device/render_device.h"
#include "render/render_settings.h"
#include "scene/camera.h"
#include "scene/object_database.h"

namespace tvx {

namespace {

// The scene's members, then set_reference_camera.
struct UnderlayMembers
{
    static void register_members(script::MemberTable& table)
    {
        SceneManager::register_members(table);
        script::add_member(table, "set_reference_camera", &Underlay::set_reference_camera);
    }
};

} // namespace

script::MemberTable* Underlay::underlay_members()
{
    return script::StaticMemberSet<UnderlayMembers>::member_table();
}

void Underlay::load_scene(const std::string& file)
{
    SceneManager::load_scene(file);
    // The last camera in the list wins; a scene without one leaves the earlier reference in place.
    for (Animatable* object : updated_objects)
        if (auto* found = dynamic_cast<Camera*>(object))
            reference_camera = found;
}

void Underlay::clear()
{
    // A reference camera of one of the scene's databases goes with them.
    for (const auto& database : object_databases)
        for (PersistentObject* object : database->objects)
            if (object == reference_camera)
                reference_camera = nullptr;
    SceneManager::clear();
}

void Underlay::forget_object(Object3D* object)
{
    SceneManager::forget_object(object);
    if (reference_camera == object)
        reference_camera = nullptr;
}

void Underlay::render(RenderDevice& device)
{
    if (reference_camera == nullptr)
        return;
    RenderSettings* drawn = device.render_settings();
    if (drawn != nullptr && drawn->camera != nullptr) {
        const Camera& current = *drawn->camera;
        GQuat rotation = current.world_rotation();
        const Vector3 own = reference_camera->world.translation();
        reference_camera->script_set_local_rot(rotation);
        // Only the height follows: a reference at (10, 20, 5) under a drawing camera at (300, 400,
        // 50) moves to (10, 20, 50).
        reference_camera->set_local_position(Vector3{own.x, own.y, current.world.translation().z});
        reference_camera->dirty = true;
    }
    // Must follow the changes above, so that the scene is drawn with the new placement.
    reference_camera->update();
    // Has to stay a named local, so that it lasts until the scene has been drawn.
    const RenderSettingsScope scope(drawn);
    if (scope.record != nullptr)
        scope.record->camera = reference_camera;
    SceneManager::render(device);
}

} // namespace tvx
