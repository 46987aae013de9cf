// A wheeled vehicle of the physics layer: a chassis rigid body whose wheels
// ray-cast the ground, with suspension, steering, an engine with a torque
// curve, an automatic transmission, brakes, aerodynamics and angular
// velocity dampers.
//
// Contract:
// - Physics units throughout (metres, seconds, kilograms, newtons, radians).
// - The chassis frame: right along the body's local +x, forward along +y,
//   up along +z. Hard points are given in the chassis body's frame (the
//   frame of its pose, whatever its centre of mass).
// - While active, the vehicle steps at the start of every step of its
//   world, before the bodies move: drivetrain, then suspension and
//   friction, then aerodynamics and dampers, all as impulses of that step.
//   A sleeping chassis is not stepped.
// - Driver input is clamped into its range (steering and accelerator axis
//   to [-1, 1]); a non-finite value reads as 0. The accelerator axis is
//   negative for throttle and positive for the brake pedal.
// - Wheel rays hit only world objects the wheel filter accepts, never the
//   chassis and never phantoms.
// - The vehicle takes itself out of its world when destroyed; the chassis
//   and the world must outlive it.
#pragma once

#include "platform/physics/dynamics_world.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat::physics {

struct VehicleWheelSetup
{
    Vec3 hardpoint;                      // chassis frame
    Vec3 suspension_direction{0, 0, -1}; // chassis frame, normalised by the vehicle
    // Wheels of one axle share their grip by the friction equalizer.
    int axle = 0;
    float suspension_length = 0.35f;
    float radius = 0.4f;
    float width = 0.2f;
    // Spring strength and dampings per unit of chassis mass.
    float suspension_strength = 50.0f;
    float damping_compression = 3.0f;
    float damping_relaxation = 3.0f;
    float friction = 1.25f;
    float max_friction = 2.5f;
    // Rolling resistance: a torque of this times the wheel's spin (rad/s).
    float viscosity_friction = 0.05f;
    // Spun up with the vehicle, a wheel takes half its mass of the
    // drive's force as a body of its mass would (a disc's inertia).
    float mass = 10.0f;
    // Kept with the wheel for a force-feedback device; it moves nothing.
    float force_feedback_multiplier = 1.0f;
    bool is_steering = true;
    // The wheel's share of the engine's torque (0: not driven).
    float transmission_ratio = 0.25f;
    float braking_torque = 1500.0f;
    // Brake pedal from which the wheel locks.
    float pedal_input_to_block = 0.9f;
    bool handbrake = true;
};

struct VehicleDamperSetup
{
    bool enabled = false;
    float spin_damping = 1.0f;
    float collision_spin_damping = 0.0f;
    // Angular speed (radians per second) above which the collision
    // damping applies instead of the spin damping.
    float collision_threshold = 4.0f;
};

struct VehicleSetup
{
    std::vector<VehicleWheelSetup> wheels;
    float chassis_mass = 1000.0f;
    // Chassis inertia = mass x these factors about x (pitch), y (roll) and
    // z (yaw).
    float inertia_pitch = 1.0f;
    float inertia_roll = 0.4f;
    float inertia_yaw = 1.0f;
    // When set, the chassis's centre of mass is moved to this point of its
    // shape's frame before the wheels are placed.
    bool set_centre_of_mass = false;
    Vec3 centre_of_mass;
    // Driver input.
    float slope_change_point = 0.7f;
    float initial_slope = 0.5f;
    float dead_zone = 0.0f;
    bool auto_reverse = true;
    // Steering.
    float max_steering_angle = 0.61086524f;
    float full_steering_speed = 31.0f;
    bool tank_steering = false;
    // Engine.
    float min_rpm = 1000.0f;
    float opt_rpm = 5500.0f;
    float max_rpm = 7500.0f;
    float torque = 500.0f;
    float torque_at_min_rpm = 0.8f;
    float torque_at_max_rpm = 0.8f;
    float resistance_at_min_rpm = 0.05f;
    float resistance_at_opt_rpm = 0.1f;
    float resistance_at_max_rpm = 0.3f;
    float clutch_slip_rpm = 2000.0f;
    // Transmission.
    float downshift_rpm = 3500.0f;
    float upshift_rpm = 6500.0f;
    float primary_ratio = 1.0f;
    float clutch_delay_time = 0.0f;
    float reverse_gear_ratio = 0.2f;
    std::vector<float> gear_ratios{2.0f, 1.5f, 1.0f, 0.75f};
    // Brake: seconds a wheel's pedal stays at or above its "pedal input to
    // block" before the wheel locks (the handbrake locks at once).
    float time_to_block = 1000.0f;
    // Aerodynamics.
    float air_density = 1.3f;
    float frontal_area = 1.0f;
    float drag_coefficient = 0.7f;
    float lift_coefficient = -0.3f;
    Vec3 extra_gravity{0, 0, -5.0f};
    // Wheels of one axle see their loads moved toward the axle's mean by
    // this much (0: each its own, 1: all the mean) for their grip.
    float friction_equalizer = 0.5f;
    // How much of the wheel friction's torque turns the chassis about its
    // forward (roll), right (pitch) and up (yaw) axes (0: none, 1: full).
    float torque_roll_factor = 0.25f;
    float torque_pitch_factor = 0.5f;
    float torque_yaw_factor = 0.35f;
    // A turn about the up axis of this times the steering angle (right
    // positive) times the forward speed, in rad/s^2, while a wheel is on
    // the ground (negative: into the turn).
    float extra_torque_factor = -0.5f;
    // Below this speed the wheels hold against the drift gravity gives each
    // step: sideways, and along the wheel while it is braked.
    float max_velocity_for_positional_friction = 10.0f;
    VehicleDamperSetup damper;
    VehicleDamperSetup flight_damper;
};

// Refuses a set-up the vehicle cannot run without dividing by zero or
// turning its state into infinities and NaN: no wheels, no gears, a value
// that is not finite, a chassis mass whose square is not finite (the wheel
// friction squares impulses that grow with it), a chassis mass and half
// the wheels' masses adding up to 0, a wheel radius of 0, a zero
// suspension direction, a negative wheel friction, a negative drag (air
// density x frontal area x drag coefficient). Every other value is
// taken as it is, however odd. Answers an empty text when it is sound,
// else what is wrong.
std::string check_vehicle_setup(const VehicleSetup& setup);

struct VehicleDriverStatus
{
    float steering = 0.0f;
    float accelerator = 0.0f; // negative: throttle; positive: brake
    bool handbrake = false;
    bool reverse = false;
};

struct VehicleWheelState
{
    Vec3 position; // world space, wheel centre
    Quat rotation; // chassis x steering about up x spin about the axle
    bool in_contact = false;
    float suspension_length = 0.0f;
    float steering_angle = 0.0f;
    // The load (newtons) the wheel's grip works from: its own, moved toward
    // its axle's mean by the friction equalizer.
    float grip_load = 0.0f;
    // Sliding speed at the contact times the wheel's load (watts): 0 while
    // rolling.
    float skid = 0.0f;
};

class RaycastVehicle
{
  public:
    // Throws std::invalid_argument for a set-up check_vehicle_setup refuses.
    // Any chassis serves: it gets the set-up's mass and its inertia about
    // the chassis frame's axes, which become its principal axes. Created
    // inactive.
    RaycastVehicle(DynamicsWorld& world, RigidBody& chassis, const VehicleSetup& setup);
    ~RaycastVehicle();
    RaycastVehicle(const RaycastVehicle&) = delete;
    RaycastVehicle& operator=(const RaycastVehicle&) = delete;

    // Active vehicles step with their world.
    void set_active(bool active);
    bool active() const { return active_; }
    // Which world objects the wheels may stand on (besides the built-in
    // exclusions); null accepts every one.
    void set_wheel_filter(std::function<bool(const WorldObject&)> filter);

    void set_driver_status(const VehicleDriverStatus& status);
    const VehicleDriverStatus& driver_status() const { return status_; }
    // The steering input after dead zone and slopes.
    float filtered_steering() const { return filtered_steering_; }

    float rpm() const { return rpm_; }
    // 0 for the first gear.
    int gear() const { return gear_; }
    bool reversing() const { return reversing_; }
    // Linear speed of the chassis.
    float speed() const;
    // Speed along the chassis's forward axis.
    float forward_speed() const;

    int wheel_count() const;
    VehicleWheelState wheel_state(int wheel) const;
    float wheel_radius(int wheel) const;
    float wheel_width(int wheel) const;
    // Ignored (false) for a wheel that does not exist or a radius of 0 or
    // one that is not finite (the wheel's spin is its speed over it).
    bool set_wheel_radius(int wheel, float radius);

    // The flight damper's spin values (the vehicle's run time changes them).
    void set_flight_damping(float spin_damping, float collision_spin_damping);

    // The chassis's frame (the frame hard points are given in), world space.
    Vec3 chassis_position() const;
    Quat chassis_rotation() const;

    const VehicleSetup& setup() const { return setup_; }
    RigidBody& chassis() const { return chassis_; }

    // One step of the vehicle alone (the world calls it while active).
    void step(float dt);

  private:
    struct Parts;
    void drive_train(float dt);
    void after_step(float dt);

    DynamicsWorld& world_;
    RigidBody& chassis_;
    VehicleSetup setup_;
    VehicleDriverStatus status_;
    float filtered_steering_ = 0.0f;
    float rpm_ = 0.0f;
    int gear_ = 0;
    bool reversing_ = false;
    float clutch_timer_ = 0.0f;
    bool active_ = false;
    std::vector<float> skids_;
    std::vector<bool> blocked_;
    // Seconds each wheel's pedal has been at or above its block input.
    std::vector<float> block_timers_;
    // What the wheels' loads give as grip after the axles share them.
    std::vector<float> equalized_loads() const;
    void friction_step(float dt);
    friend class VehicleBullet;
    std::unique_ptr<Parts> parts_;
};

} // namespace plat::physics
