/*
 * Drives a physics ray-cast vehicle from a checked description and turns its state back into wheel
 * placements and script callbacks. Driver input goes down to the kit through drive; update then
 * reads wheel contact and skid back from it. The flight and ground times are advanced first in
 * update, because the flight damping and the tilt constraint that follow are computed from them.
 * Lengths in the description and in the results are 100 times the physics engine's, so values are
 * scaled by 0.01 on the way in and by 100 on the way out.
 */
#include "vehicles/vehicle.h"

#include "physics/physic_debug.h"
#include "scene/debug_lines.h"
#include "scene/debug_switches.h"
#include "utility/math/gquat.h"
#include "utility/problem_list.h"

#include <algorithm>
#include <cmath>

namespace tvx {

namespace {

// Brings an input into -1..1. The finite test comes first because fmax and fmin drop a NaN
// operand, which would turn NaN into full negative input instead of 0.
float vehicle_input(float v)
{
    return std::isfinite(v) ? std::fmin(1.0f, std::fmax(-1.0f, v)) : 0.0f;
}

} // namespace

// Keeps the address of the world, which must outlive the vehicle because the tilt constraint can
// be added to it again later. A description the kit refuses leaves as a VehicleInfoError naming
// file and line.
Vehicle::Vehicle(const VehicleInfo& info, plat::physics::DynamicsWorld& world,
                 plat::physics::RigidBody& chassis, int creation_step)
    : info_(info), world_(&world), creation_step_(creation_step)
{
    info_.check();
    plat::physics::VehicleSetup setup = info_.kit_setup();
    // The chassis's centre of mass moves by the description's offset.
    const plat::physics::Vec3 centre = chassis.principal_frame().translation;
    const Vector3& offset = info_.chassis.center_of_mass_offset;
    // The offset is added to the chassis's present centre of mass, not put in its place: an offset
    // of 10 along z raises the centre by 0.1 in physics units.
    setup.set_centre_of_mass = true;
    setup.centre_of_mass = {centre.x + offset.x * 0.01f, centre.y + offset.y * 0.01f,
                            centre.z + offset.z * 0.01f};
    try {
        kit_ = std::make_unique<plat::physics::RaycastVehicle>(world, chassis, setup);
    } catch (const std::invalid_argument& e) {
        throw VehicleInfoError(line_place(info_.file, info_.line) + ": vehicle: " + e.what());
    }
    if (info_.tilt_controller) {
        tilt_ = std::make_unique<plat::physics::TiltConstraint>(chassis);
        if (tilt_enabled_) {
            tilt_->add_to(*world_);
            tilt_blend_time_ = 0.0f;
        }
    }
    const int wheels = int(info_.wheels.size());
    for (const VehicleInfo::SkidCallback& c : info_.skid_callbacks) {
        // An entry for each wheel becomes one copy per wheel, since every copy needs its own
        // running average and active state. On four wheels, one such entry gives four callbacks
        // with wheel 0 to 3.
        if (c.wheel == VehicleInfo::skid_each_wheel) {
            for (int w = 0; w < wheels; ++w) {
                skid_callbacks_.push_back(c);
                skid_callbacks_.back().wheel = w;
            }
        } else {
            skid_callbacks_.push_back(c);
        }
    }
}

Vehicle::~Vehicle() = default;

// The strings are the names scripts call by, so a C++ method can be renamed freely as long as its
// string here stays the same.
void Vehicle::register_members(script::MemberTable& table)
{
    using script::add_member;
    add_member(table, "drive", &Vehicle::drive);
    add_member(table, "rpm", &Vehicle::rpm);
    add_member(table, "kmph", &Vehicle::kmph);
    add_member(table, "mph", &Vehicle::mph);
    add_member(table, "gear", &Vehicle::gear);
    add_member(table, "reversing", &Vehicle::reversing);
    add_member(table, "set_tilt", &Vehicle::set_tilt);
    add_member(table, "enable_tilt_controller", &Vehicle::enable_tilt_controller);
    add_member(table, "disable_tilt_controller", &Vehicle::disable_tilt_controller);
    add_member(table, "flight_time", &Vehicle::flight_time);
    add_member(table, "ground_time", &Vehicle::ground_time);
    add_member(table, "set_wheel_radius", &Vehicle::set_wheel_radius);
}

void Vehicle::drive(float steering, float throttle, bool handbrake, bool reverse)
{
    const float t = vehicle_input(throttle);
    // Only throttle beyond 0.01 wakes a sleeping chassis; steering or the handbrake alone is
    // passed on without waking it.
    if (std::fabs(t) > 0.01f)
        kit_->chassis().activate();
    plat::physics::VehicleDriverStatus status;
    status.steering = vehicle_input(steering);
    // The kit's accelerator has the opposite sign to the script's throttle.
    status.accelerator = -t;
    status.handbrake = handbrake;
    status.reverse = reverse;
    kit_->set_driver_status(status);
}

// Finds a wheel's centre and orientation in the world, in scene units. Returns false for an index
// out of range and leaves both outputs untouched.
bool Vehicle::wheel_frame(int wheel, Vector3& centre, Matrix4& rotation) const
{
    if (wheel < 0 || wheel >= kit_->wheel_count())
        return false;
    const VehicleInfo::Wheel& w = info_.wheels[std::size_t(wheel)];
    const plat::physics::Quat cq = kit_->chassis_rotation();
    const Matrix4 chassis = GQuat{cq.x, cq.y, cq.z, cq.w}.to_matrix();
    const plat::physics::Vec3 cp = kit_->chassis_position();
    // Row vectors: p' = p * M.
    auto rotate = [&chassis](const Vector3& v) {
        return Vector3{v.x * chassis.m[0] + v.y * chassis.m[4] + v.z * chassis.m[8],
                       v.x * chassis.m[1] + v.y * chassis.m[5] + v.z * chassis.m[9],
                       v.x * chassis.m[2] + v.y * chassis.m[6] + v.z * chassis.m[10]};
    };
    Vector3 hard = rotate(w.hardpoint);
    hard = {hard.x + cp.x * 100.0f, hard.y + cp.y * 100.0f, hard.z + cp.z * 100.0f};
    Vector3 d = rotate(w.suspension_direction);
    const float length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    // A zero direction stays zero, which makes the travel below 0 and puts the centre at the
    // hardpoint.
    if (length > 0.0f)
        d = {d.x / length, d.y / length, d.z / length};
    const plat::physics::VehicleWheelState state = kit_->wheel_state(wheel);
    const Vector3 p{state.position.x * 100.0f, state.position.y * 100.0f, state.position.z * 100.0f};
    // Projects the kit's wheel position onto the suspension line through the hardpoint, so the
    // centre moves only along that line and any sideways part is dropped.
    const float travel = (p.x - hard.x) * d.x + (p.y - hard.y) * d.y + (p.z - hard.z) * d.z;
    centre = {hard.x + d.x * travel, hard.y + d.y * travel, hard.z + d.z * travel};

    const Matrix4 r =
        GQuat{state.rotation.x, state.rotation.y, state.rotation.z, state.rotation.w}.to_matrix();
    Matrix4 m = Matrix4::identity();
    // The two sides need different axis orders, and in both the axle (row 0 of the kit's rotation)
    // ends up in row 1, negated on the side where x is not positive. Each order keeps the
    // determinant at +1, so neither mirrors the wheel.
    if (w.hardpoint.x > 0.0f) {
        m.set_row(0, r.row(2));
        m.set_row(1, r.row(0));
        m.set_row(2, r.row(1));
    } else {
        const Vector3 r0 = r.row(0);
        m.set_row(0, r.row(1));
        m.set_row(1, {-r0.x, -r0.y, -r0.z});
        m.set_row(2, r.row(2));
    }
    rotation = m;
    return true;
}

// Gives the wheel's matrix with its height eased from object_z, leaving out unchanged when the
// index is bad or a value is not finite.
bool Vehicle::wheel_matrix(int wheel, float object_z, Matrix4& out) const
{
    Vector3 c;
    Matrix4 m;
    if (!wheel_frame(wheel, c, m))
        return false;
    // The share of the gap closed grows with the gap, from 0.1 up to 1. With object_z 50 and the
    // centre at 30 the gap is 20, f is 0.2 and the height becomes 46; a gap of 100 or more is
    // closed at once.
    const float f = std::clamp(std::fabs(object_z - c.z) * 0.01f, 0.1f, 1.0f);
    m.set_translation({c.x, c.y, (1.0f - f) * object_z + f * c.z});
    for (float v : m.m)
        if (!std::isfinite(v))
            return false;
    out = m;
    return true;
}

void Vehicle::draw_wheels(DebugLines& lines) const
{
    for (int i = 0; i < kit_->wheel_count(); ++i) {
        Vector3 c;
        Matrix4 m;
        if (!wheel_frame(i, c, m))
            continue;
        // Row 1 is the axle as wheel_frame lays it out, so the cylinder extends half the width to
        // either side of the centre along it.
        const Vector3 a = m.row(1);
        const float radius = kit_->wheel_radius(i) / 0.01f;
        const float width = kit_->wheel_width(i) / 0.01f;
        lines.add_cylinder(c - a * (width * 0.5f), c + a * (width * 0.5f), radius, wheel_debug_colour, 20, 4,
                           10);
    }
}

void Vehicle::set_wheel_radius(int wheel, float radius)
{
    // The wheel's spin is its speed over its radius: 0 is ignored.
    if (std::isfinite(radius) && radius != 0.0f)
        kit_->set_wheel_radius(wheel, radius * 0.01f);
}

bool Vehicle::update(int physics_step, float dt)
{
    // Does nothing up to and including the step the vehicle was created in; false tells the caller
    // so, and the times stand still.
    if (physics_step <= creation_step_)
        return false;
    if (!std::isfinite(dt) || dt < 0.0f)
        dt = 0.0f;
    // The wheels as cylinders while the settings switch "show_vehicles" is on.
    static DebugSwitch show_vehicles("show_vehicles", DebugSwitch::Source::settings);
    const bool shown_all = show_vehicles.on();
    if (shown_all)
        if (DebugLines* lines = physics_debug_lines())
            draw_wheels(*lines);
    // The wheels that are placed each frame tell the ground.
    bool ground = false;
    for (int i = 0; i < kit_->wheel_count(); ++i) {
        const bool shown = std::size_t(i) < wheel_shown_.size() && wheel_shown_[std::size_t(i)];
        if (shown_all || shown)
            ground = ground || kit_->wheel_state(i).in_contact;
    }
    if (!ground) {
        flight_time_ += dt;
        ground_time_ = 0.0f;
    } else {
        flight_time_ = 0.0f;
        ground_time_ += dt;
    }
    const VehicleInfo::AngularVelocityDamper& flight = info_.flight_angular_velocity_damper;
    if (flight.enabled) {
        // Damping fades in with time off the ground: with a blend time of 2, half a second of
        // flight gives a quarter of it. On the ground the flight time is 0, so k is 0, unless the
        // blend time is 0 or less, which makes k 1 throughout.
        const float k = flight.blend_time > 0.0f ? std::fmin(flight_time_ / flight.blend_time, 1.0f) : 1.0f;
        kit_->set_flight_damping(k * flight.spin_damping, k * flight.collision_spin_damping);
    }
    if (tilt_ != nullptr)
        update_tilt(dt);
    if (!skid_callbacks_.empty())
        update_skid_callbacks();
    return true;
}

// Adds the constraint at once, without the ground time update_tilt waits for. The blend time
// restarts only on a real addition, so a repeated call does not restart the blend.
void Vehicle::enable_tilt_controller()
{
    tilt_enabled_ = true;
    if (tilt_ != nullptr && !tilt_->in_world()) {
        tilt_->add_to(*world_);
        tilt_blend_time_ = 0.0f;
    }
}

void Vehicle::disable_tilt_controller()
{
    tilt_enabled_ = false;
    if (tilt_ != nullptr)
        tilt_->remove_from_world();
}

// Aims the constraint at an upright basis along the chassis's heading, leaned by the tilt angle.
// Needs tilt_ to exist.
void Vehicle::update_tilt(float dt)
{
    const plat::physics::Quat q = kit_->chassis_rotation();
    const Matrix4 r = GQuat{q.x, q.y, q.z, q.w}.to_matrix();
    const Vector3 side = r.row(0);
    const Vector3 ahead = r.row(1);
    const Vector3 up = r.row(2);
    auto normalised = [](const Vector3& v) {
        const float l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        return l < 0.0001f ? Vector3{} : Vector3{v.x / l, v.y / l, v.z / l};
    };
    Vector3 s = side;
    Vector3 f = ahead;
    Vector3 u = up;
    if (up.z < 0.1f) {
        // On its side or roof: the chassis is let go.
        tilt_->remove_from_world();
    } else {
        // Once let go, the chassis must have had ground contact for more than half a second before
        // it is held again, so one brief touch while rolling does not catch it.
        if (ground_time_ > 0.5f && tilt_enabled_ && !tilt_->in_world()) {
            tilt_->add_to(*world_);
            tilt_blend_time_ = 0.0f;
        }
        if (tilt_->in_world())
            tilt_blend_time_ += dt;
        // The heading cannot vanish here: with up.z at least 0.1, the flattened forward axis still
        // has a length of at least 0.1.
        f = normalised({ahead.x, ahead.y, 0.0f});
        const float a = tilt_angle_ * 0.017453292f;
        const float b = tilt_blend_time_;
        float angle = a;
        u = {0.0f, 0.0f, 1.0f};
        // Over the first second the target moves from the chassis's own up axis to the vertical,
        // so the constraint does not jerk it upright. The lean grows along with it: 20 degrees
        // asked gives 5 at b = 0.25.
        if (b < 1.0f) {
            u = {(1.0f - b) * up.x, (1.0f - b) * up.y, (1.0f - b) * up.z + b};
            angle = a * b;
        }
        const float along = u.x * f.x + u.y * f.y + u.z * f.z;
        // Up is made perpendicular to the heading before the turn about it, so that the cross
        // product below gives a unit side axis.
        u = normalised({u.x - f.x * along, u.y - f.y * along, u.z - f.z * along});
        GQuat turn;
        turn.set_axis_angle(f, angle);
        u = turn.to_matrix().transform_direction(u);
        s = {f.y * u.z - f.z * u.y, f.z * u.x - f.x * u.z, f.x * u.y - f.y * u.x};
    }
    tilt_target_side_ = s;
    tilt_target_forward_ = f;
    tilt_target_up_ = u;
    tilt_->set_world_basis({s.x, s.y, s.z}, {f.x, f.y, f.z}, {u.x, u.y, u.z});
}

void Vehicle::update_skid_callbacks()
{
    const int wheels = kit_->wheel_count();
    std::vector<float> values(std::size_t(wheels), 0.0f);
    int largest = -1;
    float largest_value = 0.0f;
    for (int i = 0; i < wheels; ++i) {
        values[std::size_t(i)] = kit_->wheel_state(i).skid;
        // Only a skid above 0 counts, so largest stays -1 when no wheel skids.
        if (values[std::size_t(i)] > largest_value) {
            largest_value = values[std::size_t(i)];
            largest = i;
        }
    }
    for (VehicleInfo::SkidCallback& c : skid_callbacks_) {
        // A callback with a negative wheel follows whichever wheel skids most; an index past the
        // last wheel reads as 0.
        float v = largest_value;
        int w = largest;
        if (c.wheel >= 0) {
            w = c.wheel;
            v = w < wheels ? values[std::size_t(w)] : 0.0f;
        }
        const float n = float(c.average_over);
        // A running average in which the newest value weighs 1/n: with n = 4 and a steady skid of
        // 1 it goes 0, 0.25, 0.4375.
        c.average = v / n + (1.0f - 1.0f / n) * c.average;
        // With no wheel skidding, the last one that did is named, so the closing call still
        // carries a wheel index.
        const float wheel = float(w < 0 ? c.last_wheel : w);
        // A method left out of the description is no call; the callback's
        // state runs on all the same.
        const auto call = [this, &c](script::idstring method, const std::vector<float>& args) {
            if (skid_call_ && !method.empty())
                skid_call_(c.class_name, method, args);
        };
        if (c.average > c.energy) {
            if (!c.active) {
                call(c.above, {wheel, c.average});
                c.active = true;
                // The high count makes the repeated call fire in this same update for a repeat
                // below it. After that it comes every repeat + 1 updates: a repeat of 3 means
                // every fourth.
                c.counter = 1000000;
            }
            c.counter += 1;
            if (c.counter > c.repeat) {
                c.counter = 0;
                call(c.during, {wheel, c.average});
            }
        } else if (c.active) {
            call(c.below, {wheel});
            c.active = false;
        }
        if (largest >= 0)
            c.last_wheel = largest;
    }
}

} // namespace tvx
