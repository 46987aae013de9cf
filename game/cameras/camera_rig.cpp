/*
 * Converts between poses and a camera object's placement, and moves poses by a shake sum. Reading
 * and placing both depend on the camera's second animation channel: with a look-at target, the
 * pose's point is that object's position; without one, it lies on the camera's negative z axis.
 * The camera is looked up again from the stored script value on each call, so no object pointer is
 * kept between calls. The shake step works on the pose alone and touches no scene object.
 */
#include "cameras/camera_rig.h"

#include "utility/math/gquat.h"
#include "utility/math/matrix4.h"
#include "scene/object3d.h"
#include "scene/rotation_controller.h"
#include "script/member_factory.h"

#include <algorithm>
#include <cmath>

namespace tvx {

namespace {

// d, u and r of a state: the look direction, the up vector made
// perpendicular to it, and the right axis; zero vectors below 0.0001.
struct RigAxes
{
    Vector3 d, u, r;
};

RigAxes rig_axes_of(const CameraState& state)
{
    RigAxes axes;
    axes.d = normalised(state.target_position - state.position);
    // Removes the part of up that lies along d and rescales the rest: d (0.6, 0, 0.8) with up (0,
    // 0, 1) gives u (-0.8, 0, 0.6). An up parallel to d leaves nothing, so u and then r become
    // zero vectors.
    axes.u = normalised(state.up - axes.d * state.up.dot(axes.d));
    axes.r = axes.d.cross(axes.u);
    return axes;
}

Vector3 rig_turn(const Vector3& v, const Vector3& axis, float angle)
{
    GQuat q;
    q.set_axis_angle(axis, angle);
    return q.to_matrix().transform_direction(v);
}

} // namespace

CameraState apply_shake(const CameraState& state, const std::array<float, 6>& shake)
{
    RigAxes axes = rig_axes_of(state);
    const float length = (state.target_position - state.position).length();
    const Vector3 position = state.position + axes.r * shake[0] + axes.d * shake[1] + axes.u * shake[2];
    // Each turn uses the axes left by the turn before, so changing the order of spin, tilt and
    // roll changes the result. The position above was moved along the unturned axes.
    if (shake[3] != 0.0f) {
        axes.d = rig_turn(axes.d, axes.u, shake[3]);
        axes.r = rig_turn(axes.r, axes.u, shake[3]);
    }
    if (shake[4] != 0.0f) {
        axes.d = rig_turn(axes.d, axes.r, shake[4]);
        axes.u = rig_turn(axes.u, axes.r, shake[4]);
    }
    if (shake[5] != 0.0f)
        axes.u = rig_turn(axes.u, axes.d, shake[5]);
    CameraState out;
    out.position = position;
    out.target_position = position + axes.d * length;
    out.up = axes.u;
    return out;
}

void CameraRig::bind(Object3D* camera)
{
    camera_ = camera != nullptr ? script::ScriptValue(static_cast<script::LibraryHelper*>(camera))
                                : script::ScriptValue();
}

Object3D* CameraRig::camera() const
{
    if (camera_.is_void())
        return nullptr;
    script::ScriptInterface* part =
        camera_.type()->cast_to_class_id(camera_.payload(), Object3D::script_class_id);
    return static_cast<Object3D*>(part);
}

Object3D* CameraRig::target_object() const
{
    Object3D* object = camera();
    if (object == nullptr || object->state.controllers.size() < 2 || object->state.controllers[1] == nullptr)
        return nullptr;
    auto* controller = object->state.controllers[1];
    if (controller->type_id() == type_ids::look_at_rotation_controller)
        return static_cast<LookAtRotationController*>(controller)->target;
    if (controller->type_id() == type_ids::look_at_constr_rotation_controller)
        return static_cast<LookAtConstrRotationController*>(controller)->target;
    return nullptr;
}

// Accepts the plain look-at controller only. Under a constrained one, read_state() therefore
// reports up as (0, 0, 1) and apply_state() does not pass the up vector on.
LookAtRotationController* CameraRig::look_at_controller() const
{
    Object3D* object = camera();
    if (object == nullptr || object->state.controllers.size() < 2 || object->state.controllers[1] == nullptr)
        return nullptr;
    auto* controller = object->state.controllers[1];
    if (controller->type_id() == type_ids::look_at_rotation_controller)
        return static_cast<LookAtRotationController*>(controller);
    return nullptr;
}

CameraState CameraRig::read_state() const
{
    Object3D* object = camera();
    if (object == nullptr)
        return {};
    CameraState state;
    state.position = object->local_position();
    if (Object3D* target = target_object())
        state.target_position = target->local_position();
    else
        state.target_position = object->world.translation() - object->world.row(2);
    if (LookAtRotationController* look_at = look_at_controller())
        state.up = look_at->up;
    else
        state.up = {0.0f, 0.0f, 1.0f};
    return state;
}

void CameraRig::apply_state(const CameraState& state)
{
    Object3D* object = camera();
    if (object == nullptr)
        return;
    object->set_local_position(state.position);
    if (Object3D* target = target_object()) {
        target->set_local_position(state.target_position);
        if (LookAtRotationController* look_at = look_at_controller())
            look_at->up = state.up;
        target->update();
    } else {
        const RigAxes axes = rig_axes_of(state);
        Matrix4 rows;
        // The rows are the camera's x, y and z axes, with z pointing backwards, which matches
        // read_state() subtracting row 2. Looking along (1, 0, 0) with z up gives (0, -1, 0), (0,
        // 0, 1) and (-1, 0, 0).
        rows.set_row(0, axes.r);
        rows.set_row(1, axes.u);
        rows.set_row(2, -axes.d);
        GQuat rotation;
        rotation.set_from_matrix(rows);
        object->local.set_rotation_translation(rotation, state.position);
        // The local matrix was written directly, so the flag is set by hand before update() runs.
        object->dirty = true;
    }
    object->update();
}

} // namespace tvx
