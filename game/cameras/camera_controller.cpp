/*
 * Holds what controllers of every kind share: a pose kept as plain data, and axes worked out from
 * that pose at each call. The camera goes in as a script value at construction, and camera() turns
 * it back into a pointer on each request.
 */
#include "cameras/camera_controller.h"

#include "scene/camera.h"
#include "script/script_vector3.h"
#include "utility/xml_node.h"

namespace tvx {

CameraController::CameraController(const Owner& owner)
    : director_(owner.first),
      camera_(owner.second != nullptr ? script::ScriptValue(static_cast<script::LibraryHelper*>(owner.second))
                                      : script::ScriptValue())
{}

CameraController::~CameraController() = default;

void CameraController::register_members(script::MemberTable& table)
{
    script::add_member(table, "type", &CameraController::script_type);
    script::add_member(table, "forward", &CameraController::script_forward);
    script::add_member(table, "right", &CameraController::script_right);
    script::add_member(table, "up", &CameraController::script_up);
    script::add_member(table, "position", &CameraController::script_position);
    script::add_member(table, "target_position", &CameraController::script_target_position);
}

void CameraController::parse(const XMLNode& element)
{
    name.clear();
    element.read_string_parameter(name, "name");
}

Vector3 CameraController::forward() const
{
    return normalised(target_position - position);
}

Vector3 CameraController::right() const
{
    // The default pose gives (1, 0, 0) x (0, 0, 1) = (0, -1, 0). The result shortens as the view
    // nears the up vector and is zero when they are parallel.
    return forward().cross(up);
}

Camera* CameraController::camera() const
{
    if (camera_.is_void())
        return nullptr;
    return static_cast<Camera*>(camera_.type()->cast_to_class_id(camera_.payload(), Camera::script_class_id));
}

} // namespace tvx
