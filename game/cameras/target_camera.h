#pragma once
// The target camera: a camera controller made from a target-camera
// definition. Scripts give it a camera value and a target value (a scene
// object, a unit or a point; anything else stands at the world origin). Every
// update runs the target chain, then the camera chain, then the up chain of
// its own copy of the definition, smoothing each controller's proposal
// (except in the first update after creation or `cut`).
//
// The values, the reference objects and the timer are held as script
// values: a deleted target, camera object or timer leaves the camera valid
// (the target then stands at the origin; the timer falls back to "game").

#include "cameras/camera_controller.h"
#include "cameras/camera_database.h"
#include "utility/math/matrix4.h"
#include "script/script_value.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tvx {

class TargetCamera : public script::ScriptBound<TargetCamera, CameraController>
{
  public:
    static constexpr std::uint32_t script_class_id = TARGET_CAMERA_TYPE_ID;
    static constexpr const char* script_class_name = "TargetCamera";
    static constexpr const char* script_signature_name = "TargetCamera";
    // Reference-object indices above this are refused.
    static constexpr std::int32_t max_reference_index = 1023;

    // `game_timer` is the timer while no script sets another.
    TargetCamera(const CameraController::Owner& owner, const TargetCameraInfo& info, Timer& game_timer);
    ~TargetCamera() override;

    static void register_members(script::MemberTable& table);

    std::string type() const override { return "target"; }
    void update() override;
    void cut() override { snap_ = true; }
    void input(float x, float y, bool flag) override;
    // The timer set by a script, else the game timer it was made with.
    Timer* timer() override;
    std::uint32_t class_id() const override { return script_class_id; }

    // The frame of a script value: an object's or a unit's world matrix, a
    // point's translation, the identity for anything else (a destroyed
    // object or unit too).
    static Matrix4 frame_of(const script::ScriptValue& value);

    void set_camera_value(const script::ScriptValue& value) { camera_value_ = value; }
    void set_target_value(const script::ScriptValue& value) { target_value_ = value; }
    // Grows the list with nil values as needed; an index below 0 or above
    // max_reference_index throws TSError.
    void set_ref_object(float index, const script::ScriptValue& value);
    // Every controller of that name (target chain first) and its smoothing
    // record take the parameter.
    void set_parameter(const std::string& controller, const std::string& parameter,
                       const script::ScriptValue& value);
    // The first non-nil answer of the controllers of that name; nil when none.
    script::ScriptValue get_parameter(const std::string& controller, const std::string& parameter);
    void set_timer(Timer* timer);

    TargetCameraInfo& definition() { return info_; }
    const std::vector<script::ScriptValue>& reference_objects() const { return reference_objects_; }
    bool snap_pending() const { return snap_; }

  private:
    Vector3 run_chain(ControllerChain& chain, const Vector3& current, const Matrix4& own,
                      const Matrix4* other, Vector3* reference_origin);
    Vector3 run_up_chain(ControllerChain& chain, const Matrix4& own);
    void set_frames(target_camera::Controller& controller, const Matrix4& own, const Matrix4& other);

    // Script members.
    void script_set_camera(const script::ScriptValueVector& args);
    void script_set_target(const script::ScriptValueVector& args);
    void script_set_both(const script::ScriptValueVector& args);
    script::ScriptValue script_get_camera() { return camera_value_; }
    script::ScriptValue script_get_target() { return target_value_; }
    void script_set_parameter(const script::ScriptValueVector& args);
    script::ScriptValue script_get_parameter(script::idstring controller, script::idstring parameter);
    void set_camera_local_offset(const Vector3& v) { info_.camera_chain.local_offset = v; }
    void set_target_local_offset(const Vector3& v) { info_.target_chain.local_offset = v; }
    void set_camera_world_offset(const Vector3& v) { info_.camera_chain.world_offset = v; }
    void set_target_world_offset(const Vector3& v) { info_.target_chain.world_offset = v; }
    Vector3 camera_local_offset() { return info_.camera_chain.local_offset; }
    Vector3 target_local_offset() { return info_.target_chain.local_offset; }
    Vector3 camera_world_offset() { return info_.camera_chain.world_offset; }
    Vector3 target_world_offset() { return info_.target_chain.world_offset; }

    TargetCameraInfo info_;
    script::ScriptValue camera_value_;
    script::ScriptValue target_value_;
    std::vector<script::ScriptValue> reference_objects_;
    std::vector<Matrix4> reference_frames_;
    Vector3 camera_reference_origin_;
    Vector3 target_reference_origin_;
    bool snap_ = true;
    script::ScriptValue timer_;
    Timer* game_timer_;
};

} // namespace tvx
