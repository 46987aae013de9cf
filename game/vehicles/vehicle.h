#pragma once
// A vehicle: the physics layer's ray-cast vehicle on a chassis body, built
// from a copy of its description, with what runs once a frame (flight and
// ground time, skid callbacks) and what scripts call on it (drive, speeds,
// gear, wheel radius).
//
// - Created inactive; set_active(true) (or activate()) lets it step with
//   the physics world, set_active(false) stops it. Destruction takes it out
//   of the world.
// - update() does nothing until the physics world has taken a step after
//   the one the vehicle was made in.
// - Only the wheels shown by an object (set_wheel_objects) take part in the
//   ground test, every wheel while "show_vehicles" is on: a vehicle without
//   wheel objects counts as flying.
// - With a tilt controller, a constraint holds the chassis's roll to a
//   target: upright, leaning by the tilt angle about the forward axis. It
//   leaves the world while the chassis lies on its side or roof (up axis z
//   below 0.1), comes back after more than 0.5 s on the ground, and blends
//   its target from the chassis's up axis to the world's over one second.
// - Script input is clamped into its range; a value that is not a number
//   reads as 0 and never reaches the physics layer.
#include "platform/physics/tilt_constraint.h"
#include "script/library.h"
#include "script/static_member_set.h"
#include "utility/math/matrix4.h"
#include "vehicles/vehicle_info.h"

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace tvx {

class DebugLines;

// Script class "<Vehicle>" (class id 0x07654EA0): drive, rpm, kmph, mph,
// gear, reversing, set_tilt, enable_tilt_controller,
// disable_tilt_controller, flight_time, ground_time, set_wheel_radius; no
// member has default arguments.
class Vehicle : public script::LibraryHelper, public script::StaticMemberSet<Vehicle>
{
  public:
    static constexpr std::uint32_t type_id_value = 0x07654EA0u;
    // A skid callback's call: the method of the object the unit's member
    // class_name yields, with the numbers as arguments. A callback that
    // leaves a method out (above, below or during) makes no call there.
    using SkidCall = std::function<void(script::idstring class_name, script::idstring method,
                                        const std::vector<float>& args)>;

    // Throws VehicleInfoError naming the description's file and line when
    // no vehicle can be built from it (VehicleInfo::check) or a wheel's hard
    // point lies outside the chassis.
    Vehicle(const VehicleInfo& info, plat::physics::DynamicsWorld& world, plat::physics::RigidBody& chassis,
            int creation_step);
    ~Vehicle();
    Vehicle(const Vehicle&) = delete;
    Vehicle& operator=(const Vehicle&) = delete;

    bool is_a(std::uint32_t class_id) override { return class_id == type_id_value; }
    script::ScriptInterface* cast(std::uint32_t class_id) override
    {
        return class_id == type_id_value ? this : LibraryHelper::cast(class_id);
    }
    std::string type_name() override { return "<Vehicle>"; }
    script::MemberTable* member_set() override { return member_table(); }
    static void register_members(script::MemberTable& table);

    void activate() { set_active(true); }
    void set_active(bool active) { kit_->set_active(active); }
    bool active() const { return kit_->active(); }

    // Once a frame: physics_step is the world's step count, dt the frame's
    // game time. False while it waits for the step after its creation (the
    // wheel objects are not placed then).
    bool update(int physics_step, float dt);
    // Which wheels an object shows, in wheel order (none until set).
    void set_wheel_objects(std::vector<bool> shown) { wheel_shown_ = std::move(shown); }
    void set_skid_call(SkidCall call) { skid_call_ = std::move(call); }

    // The matrix that places a wheel's object (engine units, world space):
    // the rows of the wheel's rotation arranged by the side of its hard
    // point ((R2, R0, R1) right of the centre, (R1, -R0, R2) otherwise), the
    // translation at the wheel's centre on its suspension (travel measured
    // along the suspension direction turned with the chassis), its height
    // eased from the object's current height object_z. False, with out
    // untouched, for a wheel that does not exist or a matrix that is not
    // finite.
    bool wheel_matrix(int wheel, float object_z, Matrix4& out) const;
    // Every wheel as a cylinder across its width at its centre on the
    // suspension (the debug view the settings switch "show_vehicles" turns
    // on in update()).
    static constexpr std::uint32_t wheel_debug_colour = 0xFFFF0000u;
    void draw_wheels(DebugLines& lines) const;

    // Script members.
    void drive(float steering, float throttle, bool handbrake, bool reverse);
    float rpm() const { return kit_->rpm(); }
    float kmph() const { return kit_->speed() * 3.6f; }
    float mph() const { return kit_->speed() * 2.2369974f; }
    int gear() const { return kit_->gear(); }
    bool reversing() const { return kit_->reversing(); }
    float flight_time() const { return flight_time_; }
    float ground_time() const { return ground_time_; }
    // Engine units; ignored for a wheel that does not exist or a radius
    // that is not a positive number.
    void set_wheel_radius(int wheel, float radius);
    // The tilt controller's lean (degrees about the forward axis), taken up
    // by the next update; a value that is not a number is ignored.
    void set_tilt(float degrees)
    {
        if (std::isfinite(degrees))
            tilt_angle_ = degrees;
    }
    float tilt() const { return tilt_angle_; }
    // Enabling puts the tilt constraint (when the description has one) back
    // into the world if it is out, restarting its blend; disabling takes it
    // out.
    void enable_tilt_controller();
    void disable_tilt_controller();
    bool tilt_enabled() const { return tilt_enabled_; }
    // The tilt constraint; null without a "tilt_controller" element.
    const plat::physics::TiltConstraint* tilt_constraint() const { return tilt_.get(); }
    bool tilt_in_world() const { return tilt_ != nullptr && tilt_->in_world(); }
    float tilt_blend_time() const { return tilt_blend_time_; }
    // The target the last update computed (side, forward, up; world space).
    // The constraint keeps its previous basis when these are degenerate.
    const Vector3& tilt_target_side() const { return tilt_target_side_; }
    const Vector3& tilt_target_forward() const { return tilt_target_forward_; }
    const Vector3& tilt_target_up() const { return tilt_target_up_; }

    const VehicleInfo& info() const { return info_; }
    const std::vector<VehicleInfo::SkidCallback>& skid_callbacks() const { return skid_callbacks_; }
    plat::physics::RaycastVehicle& kit() const { return *kit_; }

  private:
    // The wheel's centre on its suspension and the rows of its matrix
    // (translation zero); false for a wheel that does not exist.
    bool wheel_frame(int wheel, Vector3& centre, Matrix4& rotation) const;
    void update_skid_callbacks();
    void update_tilt(float dt);

    VehicleInfo info_;
    plat::physics::DynamicsWorld* world_ = nullptr;
    std::unique_ptr<plat::physics::RaycastVehicle> kit_;
    // After the kit: taken out of the world first.
    std::unique_ptr<plat::physics::TiltConstraint> tilt_;
    std::vector<VehicleInfo::SkidCallback> skid_callbacks_;
    std::vector<bool> wheel_shown_;
    SkidCall skid_call_;
    float tilt_angle_ = 0.0f;
    bool tilt_enabled_ = true;
    float tilt_blend_time_ = 0.0f;
    Vector3 tilt_target_side_{1.0f, 0.0f, 0.0f};
    Vector3 tilt_target_forward_{0.0f, 1.0f, 0.0f};
    Vector3 tilt_target_up_{0.0f, 0.0f, 1.0f};
    float flight_time_ = 0.0f;
    float ground_time_ = 100000.0f;
    int creation_step_ = 0;
};

} // namespace tvx
