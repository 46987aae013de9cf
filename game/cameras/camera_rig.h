#pragma once
// Camera poses and the rig that ties a pose to a camera object.
//
// A CameraState is what every camera controller produces: a position, a
// point to look at and an up vector. The director blends the states of its
// controllers in polar form (length, elevation, heading of the look
// direction and of the up vector), moves the result by the camera shakes and
// places the camera object through a CameraRig.
//
// The rig holds the camera as a script value, so a camera destroyed while a
// director still places it reads as "no camera": reads give the default
// state and placements do nothing. The camera looks along the negative z
// axis of its local frame, with y up and x to the right.

#include "utility/math/vector3.h"
#include "script/script_value.h"

#include <array>
#include <cstdint>

namespace tvx {

class Object3D;
class LookAtRotationController;

struct CameraState
{
    Vector3 position{0.0f, 0.0f, 0.0f};
    Vector3 target_position{1.0f, 0.0f, 0.0f};
    Vector3 up{0.0f, 0.0f, 1.0f};
};

// Moves and turns a state by a camera-shake sum: movement along the right,
// forward and up axes, then spin (about up), tilt (about right) and roll
// (about forward) in radians.
CameraState apply_shake(const CameraState& state, const std::array<float, 6>& shake);

class CameraRig
{
  public:
    // Binds the rig to a camera object (null empties it). The object's
    // second animation channel decides the look-at target: a look-at
    // controller gives its target and up vector, a constrained look-at
    // controller its target only.
    void bind(Object3D* camera);
    void clear() { camera_ = script::ScriptValue(); }
    // The camera object, null when none is bound or it was destroyed.
    Object3D* camera() const;
    Object3D* target_object() const;
    LookAtRotationController* look_at_controller() const;

    // The present pose; the default state without a camera.
    CameraState read_state() const;
    // Places the camera (and its look-at target) from a state; nothing
    // without a camera.
    void apply_state(const CameraState& state);

  private:
    script::ScriptValue camera_;
};

} // namespace tvx
