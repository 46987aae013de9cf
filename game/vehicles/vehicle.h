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
// - Every wheel takes part in the ground test.
// - Script input is clamped into its range; a value that is not a number
//   reads as 0 and never reaches the physics layer.
#include "script/library.h"
#include "script/static_member_set.h"
#include "utility/math/matrix4.h"
#include "vehicles/vehicle_info.h"

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace tvx {

// Script class "<Vehicle>" (class id 0x07654EA0): drive, rpm, kmph, mph,
// gear, reversing, set_tilt, enable_tilt_controller,
// disable_tilt_controller, flight_time, ground_time, set_wheel_radius; no
// member has default arguments.
class Vehicle : public script::LibraryHelper, public script::StaticMemberSet<Vehicle>
{
  public:
    static constexpr std::uint32_t type_id_value = 0x07654EA0u;
    // A skid callback's call: the method of the object the unit's member
    // class_name yields, with the numbers as arguments.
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
    // game time.
    void update(int physics_step, float dt);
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
    // The tilt controller's settings (degrees). The controller's constraint
    // is not built yet: the settings are kept and read back only.
    void set_tilt(float degrees)
    {
        if (std::isfinite(degrees))
            tilt_angle_ = degrees;
    }
    float tilt() const { return tilt_angle_; }
    void enable_tilt_controller() { tilt_enabled_ = true; }
    void disable_tilt_controller() { tilt_enabled_ = false; }
    bool tilt_enabled() const { return tilt_enabled_; }

    const VehicleInfo& info() const { return info_; }
    const std::vector<VehicleInfo::SkidCallback>& skid_callbacks() const { return skid_callbacks_; }
    plat::physics::RaycastVehicle& kit() const { return *kit_; }

  private:
    void update_skid_callbacks();

    VehicleInfo info_;
    std::unique_ptr<plat::physics::RaycastVehicle> kit_;
    std::vector<VehicleInfo::SkidCallback> skid_callbacks_;
    SkidCall skid_call_;
    float tilt_angle_ = 0.0f;
    bool tilt_enabled_ = true;
    float flight_time_ = 0.0f;
    float ground_time_ = 100000.0f;
    int creation_step_ = 0;
};

} // namespace tvx
