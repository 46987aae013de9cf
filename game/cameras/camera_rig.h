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

#include "utility/math/polar.h"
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

// The polar form of the camera code: (length, elevation, heading); a zero
// vector gives (0, 0, 0). The elevation is asin of z/r clamped to [-1, 1].
Polar camera_polar_of(const Vector3& v);
Vector3 camera_vector_of(const Polar& p);

// Blends two polar triples with fraction f (0 gives a). The headings are
// brought within half a turn of each other; for opposite headings the
// remembered turn direction (1: increasing) decides, and is written back.
Polar blend_polar(const Polar& a, const Polar& b, float f, std::uint8_t& turn);

// Blends two camera states with fraction f: the positions linearly, the look
// directions and the up vectors in polar form. turns holds the remembered
// turn directions (look, up) of the caller and is written back.
CameraState blend_camera_states(const CameraState& a, const CameraState& b, float f,
                                std::array<std::uint8_t, 2>& turns);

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
