#pragma once
// Vehicle descriptions: the `vehicle` element of a scene-model description,
// every number it gives (or its default) in the engine's units, and the
// physics layer's set-up derived from it (lengths x 0.01, degrees to
// radians, the primary transmission ratio).
//
// Reading never fails: unknown elements and attributes are ignored, missing
// attributes keep their defaults and malformed numbers read as 0. Whether a
// vehicle can be built from a description is checked separately (check()),
// which names the file and line of the element and what is wrong.
#include "platform/physics/raycast_vehicle.h"
#include "script/strings/id_string.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tvx {

class XMLNode;

class VehicleInfoError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

class VehicleInfoInterface
{
  public:
    static constexpr std::uint32_t type_id_value = 0xDD26F9D4u;
    virtual ~VehicleInfoInterface() = default;
    virtual std::uint32_t type_id() const { return type_id_value; }
};

class VehicleInfo : public VehicleInfoInterface
{
  public:
    struct Chassis
    {
        script::idstring body;
        float mass = 1000.0f;
        float inertia_yaw = 1.0f;
        float inertia_roll = 0.4f;
        float inertia_pitch = 1.0f;
        Vector3 center_of_mass_offset{0, 0, 0};
    };
    struct Wheel
    {
        script::idstring object;
        std::int32_t axle = 0;
        float radius = 40.0f;
        float width = 20.0f;
        float mass = 10.0f;
        float friction = 1.25f;
        float viscosity_friction = 0.05f;
        float max_friction = 2.5f;
        float force_feedback_multiplier = 1.0f;
        bool is_steering = true;
        float transmission_ratio = 0.25f;
        float braking_torque = 1500.0f;
        float pedal_input_to_block = 0.9f;
        bool handbrake = true;
        Vector3 hardpoint{0, 0, 0};
        Vector3 suspension_direction{0, 0, -1};
        float suspension_length = 35.0f;
        float suspension_strength = 50.0f;
        float damping_compression = 3.0f;
        float damping_relaxation = 3.0f;
    };
    struct Input
    {
        float slope_change_point = 0.7f;
        float initial_slope = 0.5f;
        float dead_zone = 0.0f;
        bool auto_reverse = true;
    };
    struct Steering
    {
        float max_angle = 35.0f;
        float max_speed = 3100.0f;
        script::idstring type{std::string("normal")};
    };
    struct Engine
    {
        float torque = 500.0f;
        float min_rpm = 1000.0f;
        float opt_rpm = 5500.0f;
        float max_rpm = 7500.0f;
        float torque_at_min_rpm = 0.8f;
        float torque_at_max_rpm = 0.8f;
        float resistance_at_min_rpm = 0.05f;
        float resistance_at_opt_rpm = 0.1f;
        float resistance_at_max_rpm = 0.3f;
        float clutch_slip_rpm = 2000.0f;
    };
    struct Transmission
    {
        float downshift_rpm = 3500.0f;
        float upshift_rpm = 6500.0f;
        float top_speed = 3000.0f;
        float clutch_delay_time = 0.0f;
        float reverse_gear_ratio = 0.2f;
        std::vector<float> gear_ratios{2.0f, 1.5f, 1.0f, 0.75f};
    };
    struct Brake
    {
        float time_to_block = 1000.0f;
    };
    struct Aerodynamics
    {
        float air_density = 1.3f;
        float frontal_area = 1.0f;
        float drag_coefficient = 0.7f;
        float lift_coefficient = -0.3f;
        Vector3 extra_gravity{0, 0, -500.0f};
    };
    struct Base
    {
        float friction_equalizer = 0.5f;
        float torque_roll_factor = 0.25f;
        float torque_pitch_factor = 0.5f;
        float torque_yaw_factor = 0.35f;
        float extra_torque_factor = -0.5f;
        float max_velocity_for_positional_friction = 1000.0f;
    };
    struct AngularVelocityDamper
    {
        bool enabled = false;
        float spin_damping = 1.0f;
        float collision_spin_damping = 0.0f;
        float collision_threshold = 4.0f;
        float blend_time = 0.1f;
        // The flight element gave its own collision threshold.
        bool has_collision_threshold = false;
    };
    // "all": the wheel with the largest skid value; "each": one callback per
    // wheel.
    static constexpr std::int32_t skid_all_wheels = -1;
    static constexpr std::int32_t skid_each_wheel = -2;
    struct SkidCallback
    {
        float energy = 500.0f;
        std::int32_t average_over = 10;
        script::idstring class_name;
        script::idstring above;
        script::idstring below;
        script::idstring during;
        std::int32_t repeat = 30;
        std::int32_t wheel = skid_all_wheels;
        // Run-time state of a vehicle's copy.
        float average = 0.0f;
        bool active = false;
        std::int32_t counter = 0;
        std::int32_t last_wheel = 0;
    };

    script::idstring name;
    Chassis chassis;
    std::vector<Wheel> wheels;
    Input input;
    Steering steering;
    Engine engine;
    Transmission transmission;
    Brake brake;
    Aerodynamics aerodynamics;
    Base base;
    AngularVelocityDamper angular_velocity_damper;
    bool tilt_controller = false;
    AngularVelocityDamper flight_angular_velocity_damper;
    std::vector<SkidCallback> skid_callbacks;
    // Where the description came from (for messages).
    std::string file;
    std::uint32_t line = 0;

    // A description of every default, read from the element.
    static VehicleInfo create(const XMLNode& element, const std::string& file);
    void read(const XMLNode& element);

    // Throws VehicleInfoError ("<file>: line <n>: vehicle: <what>") for a
    // description the vehicle would divide by zero with or turn into
    // infinities and NaN: no wheels, no gears, a top speed or wheel radius
    // of 0, and what plat::physics::check_vehicle_setup refuses. Negative,
    // zero and large values are taken otherwise.
    void check() const;

    // The physics layer's set-up (lengths x 0.01, degrees to radians). The
    // flight damper's collision threshold is the flight element's own when
    // it gives one, else the normal damper's.
    plat::physics::VehicleSetup kit_setup() const;
    // max_rpm / (revolutions per minute of wheel 0 at top speed); 0 without
    // wheels.
    float primary_transmission_ratio() const;
};

} // namespace tvx
