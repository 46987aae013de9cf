#include "platform/physics/raycast_vehicle.h"
#include "platform/physics/world_queries.h"

#include <BulletDynamics/Vehicle/btRaycastVehicle.h>
#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace plat::physics {

namespace {

constexpr float vehicle_two_pi = 6.2831853f;

btVector3 vehicle_bt(const Vec3& v)
{
    return btVector3(v.x, v.y, v.z);
}

Vec3 vehicle_vec(const btVector3& v)
{
    return {v.x(), v.y(), v.z()};
}

bool vehicle_finite(const Vec3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

float vehicle_clamp_input(float v, float lo, float hi)
{
    return std::isfinite(v) ? std::clamp(v, lo, hi) : 0.0f;
}

// Linear interpolation through (min, a), (opt, b), (max, c).
float vehicle_curve(float rpm, float min_rpm, float opt_rpm, float max_rpm, float a, float b, float c)
{
    if (rpm <= opt_rpm) {
        const float span = opt_rpm - min_rpm;
        const float t = span > 0.0f ? std::clamp((rpm - min_rpm) / span, 0.0f, 1.0f) : 1.0f;
        return a + (b - a) * t;
    }
    const float span = max_rpm - opt_rpm;
    const float t = span > 0.0f ? std::clamp((rpm - opt_rpm) / span, 0.0f, 1.0f) : 1.0f;
    return b + (c - b) * t;
}

// Wheel rays: the closest hit of an object the filter accepts, never the
// chassis and never a phantom.
class VehicleWheelRays : public btVehicleRaycaster, public RayQuery
{
  public:
    VehicleWheelRays(DynamicsWorld& world, RigidBody& chassis) : world_(world), chassis_(chassis) {}

    void* castRay(const btVector3& from, const btVector3& to, btVehicleRaycasterResult& result) override
    {
        best_ = RayHitRecord();
        best_.fraction = 1.0f;
        hit_ = false;
        cast_ray(&world_, vehicle_vec(from), vehicle_vec(to), *this);
        if (!hit_)
            return nullptr;
        result.m_distFraction = best_.fraction;
        result.m_hitPointInWorld = from.lerp(to, best_.fraction);
        result.m_hitNormalInWorld = vehicle_bt(best_.normal);
        return best_.object;
    }

    bool accepts(const WorldObject& object) override
    {
        if (&object == &chassis_ || object.is_phantom())
            return false;
        return !filter || filter(object);
    }

    float add_hit(const RayHitRecord& hit) override
    {
        if (hit.fraction < best_.fraction || !hit_) {
            best_ = hit;
            hit_ = true;
        }
        return hit.fraction;
    }

    std::function<bool(const WorldObject&)> filter;

  private:
    DynamicsWorld& world_;
    RigidBody& chassis_;
    RayHitRecord best_;
    bool hit_ = false;
};

class VehicleStepAction : public StepHandler
{
  public:
    explicit VehicleStepAction(RaycastVehicle& vehicle) : vehicle_(vehicle) {}
    void before_step(float dt) override { vehicle_.step(dt); }

  private:
    RaycastVehicle& vehicle_;
};

} // namespace

std::string check_vehicle_setup(const VehicleSetup& s)
{
    if (s.wheels.empty())
        return "a vehicle needs at least one wheel";
    // The transmission starts in its first gear.
    if (s.gear_ratios.empty())
        return "a vehicle needs at least one gear";
    // A number that is not finite makes every step it enters one.
    const std::pair<const char*, float> values[] = {
        {"the chassis mass", s.chassis_mass},
        {"the inertia factors", s.inertia_pitch},
        {"the inertia factors", s.inertia_roll},
        {"the inertia factors", s.inertia_yaw},
        {"the slope change point", s.slope_change_point},
        {"the initial slope", s.initial_slope},
        {"the dead zone", s.dead_zone},
        {"the largest steering angle", s.max_steering_angle},
        {"the full steering speed", s.full_steering_speed},
        {"the rpm values", s.min_rpm},
        {"the rpm values", s.opt_rpm},
        {"the rpm values", s.max_rpm},
        {"the engine's torque", s.torque},
        {"the engine's torque factors", s.torque_at_min_rpm},
        {"the engine's torque factors", s.torque_at_max_rpm},
        {"the engine's resistances", s.resistance_at_min_rpm},
        {"the engine's resistances", s.resistance_at_opt_rpm},
        {"the engine's resistances", s.resistance_at_max_rpm},
        {"the clutch slip rpm", s.clutch_slip_rpm},
        {"the shift rpm values", s.downshift_rpm},
        {"the shift rpm values", s.upshift_rpm},
        {"the primary transmission ratio", s.primary_ratio},
        {"the clutch delay time", s.clutch_delay_time},
        {"the reverse gear ratio", s.reverse_gear_ratio},
        {"the time to block", s.time_to_block},
        {"the aerodynamic values", s.air_density},
        {"the aerodynamic values", s.frontal_area},
        {"the aerodynamic values", s.drag_coefficient},
        {"the aerodynamic values", s.lift_coefficient},
        {"the friction equalizer", s.friction_equalizer},
        {"the torque factors", s.torque_roll_factor},
        {"the torque factors", s.torque_pitch_factor},
        {"the torque factors", s.torque_yaw_factor},
        {"the extra torque factor", s.extra_torque_factor},
        {"the positional friction speed", s.max_velocity_for_positional_friction},
        {"damper values", s.damper.spin_damping},
        {"damper values", s.damper.collision_spin_damping},
        {"damper values", s.damper.collision_threshold},
        {"damper values", s.flight_damper.spin_damping},
        {"damper values", s.flight_damper.collision_spin_damping},
        {"damper values", s.flight_damper.collision_threshold},
    };
    for (const auto& [what, v] : values)
        if (!std::isfinite(v))
            return std::string(what) + " must be finite";
    for (float g : s.gear_ratios)
        if (!std::isfinite(g))
            return "gear ratios must be finite";
    if (!vehicle_finite(s.extra_gravity))
        return "the extra gravity must be finite";
    if (s.set_centre_of_mass && !vehicle_finite(s.centre_of_mass))
        return "the centre of mass must be finite";
    // A negative drag pushes the vehicle along its motion, harder the
    // faster it goes: its speed becomes infinite.
    if (s.air_density * s.frontal_area * s.drag_coefficient < 0.0f)
        return "the drag (air density x frontal area x drag coefficient) must not be negative";
    // The wheel friction squares impulses that grow with the chassis's
    // mass: a mass whose square is not finite makes them infinite.
    if (!std::isfinite(s.chassis_mass * s.chassis_mass))
        return "the chassis mass must be below 1.8e19 (the wheel friction squares impulses that grow with "
               "it)";
    // The chassis takes its mass's share of the drive, of the mass it and
    // half its wheels' masses make.
    float spun = s.chassis_mass;
    for (const VehicleWheelSetup& w : s.wheels)
        spun += 0.5f * w.mass;
    if (!(spun != 0.0f) || !std::isfinite(s.chassis_mass / spun))
        return "the chassis mass and half the wheels' masses must not add up to 0";
    for (std::size_t i = 0; i < s.wheels.size(); ++i) {
        const VehicleWheelSetup& w = s.wheels[i];
        const std::string which = "wheel " + std::to_string(i) + ": ";
        const std::pair<const char*, float> wheel_values[] = {
            {"the suspension length", w.suspension_length},
            {"the radius", w.radius},
            {"the width", w.width},
            {"springs and dampings", w.suspension_strength},
            {"springs and dampings", w.damping_compression},
            {"springs and dampings", w.damping_relaxation},
            {"frictions", w.friction},
            {"frictions", w.max_friction},
            {"frictions", w.viscosity_friction},
            {"the mass", w.mass},
            {"the force feedback multiplier", w.force_feedback_multiplier},
            {"the transmission ratio", w.transmission_ratio},
            {"the braking torque", w.braking_torque},
            {"the pedal input to block", w.pedal_input_to_block},
        };
        for (const auto& [what, v] : wheel_values)
            if (!std::isfinite(v))
                return which + what + " must be finite";
        if (!vehicle_finite(w.hardpoint) || !vehicle_finite(w.suspension_direction))
            return which + "the hard point and suspension direction must be finite";
        // The direction is normalised.
        const Vec3& d = w.suspension_direction;
        const float length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
        if (!(length > 0.0f) || !vehicle_finite({d.x / length, d.y / length, d.z / length}))
            return which + "the suspension direction must not be zero";
        // The wheel's spin is its speed over its radius.
        if (w.radius == 0.0f)
            return which + "the radius must not be 0";
        // A negative friction slip turns the wheel friction around: it
        // speeds up the sliding it should stop, without end.
        if (w.friction < 0.0f || w.max_friction < 0.0f)
            return which + "frictions must not be negative";
    }
    return {};
}

// Bullet's vehicle with the wheel friction shared along the axles and its
// torque on the chassis scaled.
class VehicleBullet : public btRaycastVehicle
{
  public:
    VehicleBullet(const btVehicleTuning& tuning, btRigidBody* chassis, btVehicleRaycaster* rays,
                  RaycastVehicle& owner)
        : btRaycastVehicle(tuning, chassis, rays), owner_(owner)
    {}
    void updateFriction(btScalar dt) override { owner_.friction_step(float(dt)); }
    void bullet_friction(btScalar dt) { btRaycastVehicle::updateFriction(dt); }

  private:
    RaycastVehicle& owner_;
};

struct RaycastVehicle::Parts
{
    btRaycastVehicle::btVehicleTuning tuning;
    std::unique_ptr<VehicleWheelRays> rays;
    std::unique_ptr<VehicleBullet> vehicle;
    // Each wheel's own friction slip, before the axle shares it.
    std::vector<float> slips;
    std::unique_ptr<VehicleStepAction> action;
    // Chassis-frame points to the Bullet body's frame.
    Transform to_body;
    float forward_speed = 0.0f;
};

RaycastVehicle::RaycastVehicle(DynamicsWorld& world, RigidBody& chassis, const VehicleSetup& setup)
    : world_(world), chassis_(chassis), setup_(setup), parts_(std::make_unique<Parts>())
{
    const std::string problem = check_vehicle_setup(setup);
    if (!problem.empty())
        throw std::invalid_argument(problem);
    // The vehicle gives the chassis its inertia about the chassis frame's
    // axes (pitch, roll and yaw): those become the body's principal axes,
    // whatever the axes of its parts' inertia were, and the vehicle is built
    // in that principal frame: the chassis frame moved to the centre of mass.
    chassis.align_principal_axes();
    if (setup.set_centre_of_mass)
        chassis.set_centre_of_mass(setup.centre_of_mass);
    const Transform& principal = chassis.principal_frame();
    parts_->to_body.translation = {-principal.translation.x, -principal.translation.y,
                                   -principal.translation.z};

    btRigidBody* body = chassis.bullet_body();
    chassis.set_mass(setup.chassis_mass);
    if (chassis.motion_type() == MOTION_DYNAMIC) {
        const float m = setup.chassis_mass;
        body->setMassProps(m,
                           btVector3(m * setup.inertia_pitch, m * setup.inertia_roll, m * setup.inertia_yaw));
        body->updateInertiaTensor();
    }

    parts_->rays = std::make_unique<VehicleWheelRays>(world, chassis);
    parts_->vehicle = std::make_unique<VehicleBullet>(parts_->tuning, body, parts_->rays.get(), *this);
    parts_->vehicle->setCoordinateSystem(0, 2, 1);
    for (const VehicleWheelSetup& w : setup.wheels) {
        btRaycastVehicle::btVehicleTuning tuning;
        tuning.m_suspensionStiffness = w.suspension_strength;
        tuning.m_suspensionCompression = w.damping_compression;
        tuning.m_suspensionDamping = w.damping_relaxation;
        tuning.m_maxSuspensionTravelCm = w.suspension_length * 100.0f;
        tuning.m_frictionSlip = std::min(w.friction, w.max_friction);
        // The springs carry whatever the chassis weighs.
        tuning.m_maxSuspensionForce = std::numeric_limits<float>::max();
        const btVector3 direction = vehicle_bt(w.suspension_direction).normalized();
        btWheelInfo& info = parts_->vehicle->addWheel(vehicle_bt(parts_->to_body.apply(w.hardpoint)),
                                                      direction, btVector3(1, 0, 0), w.suspension_length,
                                                      w.radius, tuning, w.is_steering);
        info.m_rollInfluence = setup.torque_roll_factor;
        parts_->slips.push_back(float(tuning.m_frictionSlip));
    }
    // Bullet's wheels leave what a step finds out (suspension length and
    // force, ground contact, skid) unset until their first step, but the
    // drivetrain reads the last step's suspension force before each step
    // and a wheel's state may be asked for before the first one: a wheel
    // starts hanging free at its rest length, carrying no load.
    btRaycastVehicle& v = *parts_->vehicle;
    v.resetSuspension();
    for (int i = 0; i < v.getNumWheels(); ++i) {
        btWheelInfo& info = v.getWheelInfo(i);
        info.m_wheelsSuspensionForce = 0;
        info.m_skidInfo = 1;
        info.m_clientInfo = nullptr;
        // Places the hard point and the wheel's direction first: the contact
        // point below is measured from them.
        v.updateWheelTransform(i, false);
        btWheelInfo::RaycastInfo& ray = info.m_raycastInfo;
        const btScalar reach = info.getSuspensionRestLength() + info.m_wheelsRadius;
        ray.m_contactPointWS = ray.m_hardPointWS + ray.m_wheelDirectionWS * reach;
        ray.m_isInContact = false;
        ray.m_groundObject = nullptr;
    }
    skids_.assign(setup.wheels.size(), 0.0f);
    blocked_.assign(setup.wheels.size(), false);
    block_timers_.assign(setup.wheels.size(), 0.0f);
    parts_->action = std::make_unique<VehicleStepAction>(*this);
    rpm_ = setup.min_rpm;
}

RaycastVehicle::~RaycastVehicle()
{
    set_active(false);
}

void RaycastVehicle::set_active(bool active)
{
    if (active == active_)
        return;
    active_ = active;
    if (active)
        world_.add_step_handler(*parts_->action);
    else
        world_.remove_step_handler(*parts_->action);
}

void RaycastVehicle::set_wheel_filter(std::function<bool(const WorldObject&)> filter)
{
    parts_->rays->filter = std::move(filter);
}

void RaycastVehicle::set_driver_status(const VehicleDriverStatus& status)
{
    status_.steering = vehicle_clamp_input(status.steering, -1.0f, 1.0f);
    status_.accelerator = vehicle_clamp_input(status.accelerator, -1.0f, 1.0f);
    status_.handbrake = status.handbrake;
    status_.reverse = status.reverse;
}

float RaycastVehicle::speed() const
{
    const Vec3 v = chassis_.linear_velocity();
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

float RaycastVehicle::forward_speed() const
{
    const btRigidBody* body = chassis_.bullet_body();
    const btVector3 forward = body->getWorldTransform().getBasis().getColumn(1);
    return float(body->getLinearVelocity().dot(forward));
}

Vec3 RaycastVehicle::chassis_position() const
{
    const btTransform& t = chassis_.bullet_body()->getWorldTransform();
    return vehicle_vec(t(vehicle_bt(parts_->to_body.translation)));
}

Quat RaycastVehicle::chassis_rotation() const
{
    const btQuaternion q = chassis_.bullet_body()->getWorldTransform().getRotation();
    return {float(q.x()), float(q.y()), float(q.z()), float(q.w())};
}

int RaycastVehicle::wheel_count() const
{
    return parts_->vehicle->getNumWheels();
}

VehicleWheelState RaycastVehicle::wheel_state(int wheel) const
{
    VehicleWheelState state;
    if (wheel < 0 || wheel >= wheel_count())
        return state;
    btRaycastVehicle& v = *parts_->vehicle;
    // Bullet's transform update forgets the contact of the last step.
    const bool in_contact = v.getWheelInfo(wheel).m_raycastInfo.m_isInContact;
    v.updateWheelTransform(wheel, false);
    btWheelInfo& info = v.getWheelInfo(wheel);
    info.m_raycastInfo.m_isInContact = in_contact;
    state.position = vehicle_vec(info.m_worldTransform.getOrigin());
    const btQuaternion chassis = chassis_.bullet_body()->getWorldTransform().getRotation();
    const btQuaternion steer(btVector3(0, 0, 1), info.m_steering);
    const btQuaternion spin(btVector3(1, 0, 0), info.m_rotation);
    const btQuaternion q = chassis * steer * spin;
    state.rotation = {float(q.x()), float(q.y()), float(q.z()), float(q.w())};
    state.in_contact = info.m_raycastInfo.m_isInContact;
    state.suspension_length = info.m_raycastInfo.m_suspensionLength;
    state.steering_angle = -info.m_steering;
    state.skid = skids_[std::size_t(wheel)];
    state.grip_load = equalized_loads()[std::size_t(wheel)];
    return state;
}

float RaycastVehicle::wheel_radius(int wheel) const
{
    return wheel >= 0 && wheel < wheel_count() ? parts_->vehicle->getWheelInfo(wheel).m_wheelsRadius : 0.0f;
}

float RaycastVehicle::wheel_width(int wheel) const
{
    return wheel >= 0 && wheel < wheel_count() ? setup_.wheels[std::size_t(wheel)].width : 0.0f;
}

bool RaycastVehicle::set_wheel_radius(int wheel, float radius)
{
    // The wheel's spin is its speed over its radius.
    if (wheel < 0 || wheel >= wheel_count() || radius == 0.0f || !std::isfinite(radius))
        return false;
    parts_->vehicle->getWheelInfo(wheel).m_wheelsRadius = radius;
    return true;
}

void RaycastVehicle::set_flight_damping(float spin_damping, float collision_spin_damping)
{
    if (std::isfinite(spin_damping))
        setup_.flight_damper.spin_damping = spin_damping;
    if (std::isfinite(collision_spin_damping))
        setup_.flight_damper.collision_spin_damping = collision_spin_damping;
}

void RaycastVehicle::step(float dt)
{
    if (!(dt > 0.0f) || !std::isfinite(dt))
        return;
    if (!chassis_.bullet_body()->isActive())
        return;
    drive_train(dt);
    parts_->vehicle->updateVehicle(dt);
    after_step(dt);
}

void RaycastVehicle::drive_train(float dt)
{
    btRaycastVehicle& v = *parts_->vehicle;
    const VehicleSetup& s = setup_;
    const float forward = forward_speed();

    // Steering: dead zone, then two slopes meeting at the change point.
    float input = status_.steering;
    const float magnitude = std::fabs(input);
    float filtered = 0.0f;
    if (magnitude > s.dead_zone) {
        const float x = (magnitude - s.dead_zone) / (1.0f - s.dead_zone);
        const float knee = s.slope_change_point;
        const float knee_out = std::min(s.initial_slope * knee, 1.0f);
        if (x <= knee || knee >= 1.0f)
            filtered = std::min(s.initial_slope * x, 1.0f);
        else
            filtered = knee_out + (1.0f - knee_out) * (x - knee) / (1.0f - knee);
    }
    filtered_steering_ = std::copysign(filtered, input);
    float angle = filtered_steering_ * s.max_steering_angle;
    const float full = s.full_steering_speed;
    const float along = std::fabs(forward);
    // Tanks measure their speed along the chassis's forward axis: backing up
    // keeps their full steering.
    const float steering_speed = s.tank_steering ? forward : along;
    if (full > 0.0f && steering_speed >= full)
        angle *= (full / steering_speed) * (full / steering_speed);

    // Pedals: a negative axis is throttle, a positive one the brake.
    const float throttle = std::max(0.0f, -status_.accelerator);
    const float brake = std::max(0.0f, status_.accelerator);
    if (status_.reverse)
        reversing_ = true;
    else if (s.auto_reverse) {
        if (brake > 0.0f && forward < 0.5f)
            reversing_ = true;
        else if (throttle > 0.0f && forward > -0.5f)
            reversing_ = false;
    } else
        reversing_ = false;
    const float drive_pedal = reversing_ && !status_.reverse ? brake : throttle;
    const float brake_pedal = reversing_ && !status_.reverse ? throttle : brake;

    // Engine speed from the driven wheels' spin.
    float ratio_sum = 0.0f;
    float spin_sum = 0.0f;
    for (int i = 0; i < v.getNumWheels(); ++i) {
        const float r = s.wheels[std::size_t(i)].transmission_ratio;
        ratio_sum += r;
        spin_sum += r * along / v.getWheelInfo(i).m_wheelsRadius;
    }
    const float wheel_spin = ratio_sum > 0.0f ? spin_sum / ratio_sum : 0.0f;
    const float gear_ratio = reversing_ ? s.reverse_gear_ratio : s.gear_ratios[std::size_t(gear_)];
    float rpm = wheel_spin * gear_ratio * s.primary_ratio * 60.0f / vehicle_two_pi;
    if (drive_pedal > 0.0f)
        rpm = std::max(rpm, s.clutch_slip_rpm * drive_pedal);
    // Not std::clamp: the rpm values may come in any order.
    rpm_ = std::fmin(std::fmax(rpm, s.min_rpm), s.max_rpm);

    // Automatic transmission.
    clutch_timer_ = std::max(0.0f, clutch_timer_ - dt);
    if (!reversing_ && clutch_timer_ <= 0.0f) {
        if (rpm_ > s.upshift_rpm && gear_ + 1 < int(s.gear_ratios.size())) {
            ++gear_;
            clutch_timer_ = s.clutch_delay_time;
        } else if (rpm_ < s.downshift_rpm && gear_ > 0) {
            --gear_;
            clutch_timer_ = s.clutch_delay_time;
        }
    }
    if (reversing_)
        gear_ = 0;

    // Torque at the wheels: the curve under throttle, the resistance
    // against the motion without it.
    float engine = 0.0f;
    if (clutch_timer_ <= 0.0f) {
        const float factor = vehicle_curve(rpm_, s.min_rpm, s.opt_rpm, s.max_rpm, s.torque_at_min_rpm, 1.0f,
                                           s.torque_at_max_rpm);
        engine = s.torque * factor * drive_pedal;
        if (rpm_ >= s.max_rpm && drive_pedal > 0.0f)
            engine = 0.0f;
    }
    const float resistance =
        drive_pedal > 0.0f || along < 0.5f
            ? 0.0f
            : s.torque * vehicle_curve(rpm_, s.min_rpm, s.opt_rpm, s.max_rpm, s.resistance_at_min_rpm,
                                       s.resistance_at_opt_rpm, s.resistance_at_max_rpm);
    const float direction = reversing_ ? -1.0f : 1.0f;
    const float motion = forward >= 0.0f ? 1.0f : -1.0f;
    // The wheels spin up with the vehicle: of the drive's force the chassis
    // gets its mass's share.
    float spun = s.chassis_mass;
    for (const VehicleWheelSetup& w : s.wheels)
        spun += 0.5f * w.mass;
    const float spin_up = s.chassis_mass / spun;
    const std::vector<float> loads = equalized_loads();
    for (int i = 0; i < v.getNumWheels(); ++i) {
        const VehicleWheelSetup& w = s.wheels[std::size_t(i)];
        const float radius = v.getWheelInfo(i).m_wheelsRadius;
        const float share = w.transmission_ratio * gear_ratio * s.primary_ratio / radius;
        const bool handbrake = status_.handbrake && w.handbrake;
        const float pedal = handbrake ? 1.0f : brake_pedal;
        // The pedal locks the wheel once held at its block input for the
        // time to block; the handbrake locks it at once.
        float& held = block_timers_[std::size_t(i)];
        held = brake_pedal > 0.0f && brake_pedal >= w.pedal_input_to_block ? held + dt : 0.0f;
        const bool blocked = handbrake || (brake_pedal > 0.0f && brake_pedal >= w.pedal_input_to_block &&
                                           held >= s.time_to_block);
        // What the tyre can pass to the ground in this step (from the load
        // of the last one, shared along its axle): Bullet does not hold
        // straight-line wheel forces to it, and a locked wheel would stop
        // the car within a step.
        const float grip = loads[std::size_t(i)] * dt * parts_->slips[std::size_t(i)];
        float impulse = w.braking_torque * pedal / radius * dt;
        if (blocked)
            impulse = grip;
        impulse = std::min(impulse, grip);
        v.setBrake(impulse, i);
        blocked_[std::size_t(i)] = blocked;
        // Rolling resistance of the wheel's spin, as a force at the ground.
        const btWheelInfo& info = v.getWheelInfo(i);
        const float viscous =
            info.m_raycastInfo.m_isInContact ? w.viscosity_friction * (along / radius) / radius : 0.0f;
        // Bullet's wheel brakes only while no engine force drives it: a
        // braked wheel is declutched.
        const float limit = grip / dt;
        const float drive = std::clamp((direction * engine * share - motion * resistance * share) * spin_up -
                                           motion * viscous,
                                       -limit, limit);
        v.applyEngineForce(impulse > 0.0f ? 0.0f : drive, i);

        float wheel_angle = 0.0f;
        if (s.tank_steering)
            wheel_angle = w.is_steering ? angle : -angle;
        else if (w.is_steering)
            wheel_angle = angle;
        // Positive steering turns right: clockwise about up.
        v.setSteeringValue(-wheel_angle, i);
    }
}

std::vector<float> RaycastVehicle::equalized_loads() const
{
    const btRaycastVehicle& v = *parts_->vehicle;
    const int n = v.getNumWheels();
    std::vector<float> loads(std::size_t(n), 0.0f);
    const float f = setup_.friction_equalizer;
    for (int i = 0; i < n; ++i) {
        const int axle = setup_.wheels[std::size_t(i)].axle;
        float sum = 0.0f;
        int count = 0;
        for (int j = 0; j < n; ++j)
            if (setup_.wheels[std::size_t(j)].axle == axle && v.getWheelInfo(j).m_raycastInfo.m_isInContact) {
                sum += float(v.getWheelInfo(j).m_wheelsSuspensionForce);
                ++count;
            }
        const float own = float(v.getWheelInfo(i).m_wheelsSuspensionForce);
        // An equalizer outside 0 to 1 may ask a wheel for less than no
        // load: it carries none.
        loads[std::size_t(i)] = count > 0 && v.getWheelInfo(i).m_raycastInfo.m_isInContact
                                    ? std::fmax((1.0f - f) * own + f * sum / float(count), 0.0f)
                                    : own;
    }
    return loads;
}

void RaycastVehicle::friction_step(float dt)
{
    VehicleBullet& v = *parts_->vehicle;
    btRigidBody* body = chassis_.bullet_body();
    const VehicleSetup& s = setup_;
    // Bullet limits a wheel's friction by its load times its slip: the
    // slip carries the axle's sharing of the loads.
    const std::vector<float> loads = equalized_loads();
    for (int i = 0; i < v.getNumWheels(); ++i) {
        btWheelInfo& info = v.getWheelInfo(i);
        const float own = float(info.m_wheelsSuspensionForce);
        const float slip = parts_->slips[std::size_t(i)];
        info.m_frictionSlip = own > 1e-6f ? slip * loads[std::size_t(i)] / own : slip;
    }
    // The friction's turn of the chassis about its right and up axes is
    // scaled (about the forward axis Bullet's roll influence does it).
    const btMatrix3x3& basis = body->getWorldTransform().getBasis();
    const btVector3 before = body->getAngularVelocity();
    v.bullet_friction(dt);
    btVector3 turn = basis.transpose() * (body->getAngularVelocity() - before);
    turn.setX(turn.x() * s.torque_pitch_factor);
    turn.setZ(turn.z() * s.torque_yaw_factor);
    body->setAngularVelocity(before + basis * turn);

    bool ground = false;
    float total = 0.0f;
    for (int i = 0; i < v.getNumWheels(); ++i)
        if (v.getWheelInfo(i).m_raycastInfo.m_isInContact) {
            ground = true;
            total += loads[std::size_t(i)];
        }
    if (!ground)
        return;
    // Extra turn into (or against) the steering.
    const btVector3 up = basis.getColumn(2);
    const float forward = forward_speed();
    float steering = 0.0f;
    for (int i = 0; i < v.getNumWheels(); ++i)
        if (s.wheels[std::size_t(i)].is_steering) {
            steering = -float(v.getWheelInfo(i).m_steering);
            break;
        }
    body->setAngularVelocity(body->getAngularVelocity() +
                             up * (s.extra_torque_factor * steering * forward * dt));

    // Positional friction: below its speed the wheels take up what gravity
    // (the world's and the extra one) will add along them this step, so a
    // slow vehicle does not creep.
    if (!(speed() < s.max_velocity_for_positional_friction) || !(total > 0.0f))
        return;
    const btVector3 pull = (body->getGravity() + vehicle_bt(s.extra_gravity)) * btScalar(s.chassis_mass) * dt;
    for (int i = 0; i < v.getNumWheels(); ++i) {
        const btWheelInfo& info = v.getWheelInfo(i);
        if (!info.m_raycastInfo.m_isInContact)
            continue;
        const float share = loads[std::size_t(i)] / total;
        const float limit = loads[std::size_t(i)] * dt * parts_->slips[std::size_t(i)];
        const btVector3 normal = info.m_raycastInfo.m_contactNormalWS;
        btVector3 axle = info.m_raycastInfo.m_wheelAxleWS;
        axle -= normal * axle.dot(normal);
        if (axle.length2() < btScalar(1e-8))
            continue;
        axle.normalize();
        btVector3 hold = -axle * (pull.dot(axle) * share);
        if (blocked_[std::size_t(i)]) {
            const btVector3 along = normal.cross(axle).normalized();
            hold -= along * (pull.dot(along) * share);
        }
        if (hold.length() > limit)
            hold *= limit / hold.length();
        // Where gravity pulls: at the centre of mass.
        body->applyCentralImpulse(hold);
    }
}

void RaycastVehicle::after_step(float dt)
{
    btRigidBody* body = chassis_.bullet_body();
    const VehicleSetup& s = setup_;
    const btVector3 velocity = body->getLinearVelocity();
    const btVector3 up = body->getWorldTransform().getBasis().getColumn(2);
    const btScalar speed2 = velocity.length2();
    const btScalar mass = s.chassis_mass;

    // Aerodynamics, as impulses of this step.
    btVector3 force = vehicle_bt(s.extra_gravity) * mass;
    if (speed2 > 0) {
        const btScalar q = 0.5f * s.air_density * s.frontal_area;
        force -= velocity * (q * s.drag_coefficient * std::sqrt(speed2));
        force += up * (q * s.lift_coefficient * speed2);
    }
    body->applyCentralImpulse(force * dt);

    // Angular velocity dampers.
    btRaycastVehicle& v = *parts_->vehicle;
    for (const VehicleDamperSetup* d : {&s.damper, &s.flight_damper}) {
        if (!d->enabled)
            continue;
        const btVector3 w = body->getAngularVelocity();
        const float damping =
            w.length() > d->collision_threshold ? d->collision_spin_damping : d->spin_damping;
        body->setAngularVelocity(w * std::max(0.0f, 1.0f - damping * dt));
    }

    // Skid: sliding speed at the contact times the wheel's load.
    const btVector3 com = body->getCenterOfMassPosition();
    for (int i = 0; i < v.getNumWheels(); ++i) {
        const btWheelInfo& info = v.getWheelInfo(i);
        float skid = 0.0f;
        if (info.m_raycastInfo.m_isInContact) {
            const btVector3 normal = info.m_raycastInfo.m_contactNormalWS;
            btVector3 slide = body->getVelocityInLocalPoint(info.m_raycastInfo.m_contactPointWS - com);
            slide -= normal * slide.dot(normal);
            const btVector3 axle = info.m_raycastInfo.m_wheelAxleWS;
            const btVector3 along = normal.cross(axle).normalized();
            const float lateral = float(slide.dot(axle));
            const float rolling = float(slide.dot(along));
            const bool blocked = blocked_[std::size_t(i)];
            const float sliding = std::sqrt(lateral * lateral + (blocked ? rolling * rolling : 0.0f));
            skid = sliding * float(info.m_wheelsSuspensionForce);
        }
        skids_[std::size_t(i)] = skid;
    }
}

} // namespace plat::physics
