/*
 * Turns a vehicle's XML element into a VehicleInfo and derives from it the set-up the physics
 * layer takes. create() starts from the defaults and calls read(), which hands child elements to
 * small readers that overwrite only what the attributes give, still in engine units. Nothing is
 * converted or judged at that stage: kit_setup() does the scaling and check() throws for a
 * description that cannot be built. check() goes through kit_setup() itself, so it tests the
 * converted numbers, and both depend on primary_transmission_ratio(). Call check() before relying
 * on a set-up, since kit_setup() does not guard its divisions.
 */
#include "vehicles/vehicle_info.h"

#include "utility/problem_list.h"
#include "utility/xml_node.h"

#include <cmath>
#include <limits>

namespace tvx {

namespace {

// Applied to lengths, speeds and accelerations alike, since each is linear in length: a radius of
// 40 becomes 0.4 and a speed of 3000 becomes 30.
constexpr float vehicle_info_scale = 0.01f;
// Pi / 180, the factor from degrees to radians.
constexpr float vehicle_info_degrees = 0.017453292f;

// The scale is a parameter because positions need the unit conversion while directions must keep
// their length and pass 1.
plat::physics::Vec3 vehicle_info_kit(const Vector3& v, float scale)
{
    return {v.x * scale, v.y * scale, v.z * scale};
}

// Shared by the normal and the flight damper elements; flight selects the two extras that only the
// flight element has, its blend time and the record that it gave its own threshold.
void vehicle_info_read_damper(const XMLNode& e, VehicleInfo::AngularVelocityDamper& d, bool flight)
{
    // The element's presence alone switches the damper on, even when it has no attributes.
    d.enabled = true;
    e.read_float_parameter(d.spin_damping, "spin_damping");
    e.read_float_parameter(d.collision_spin_damping, "collision_spin_damping");
    // The flag keeps a threshold that was given apart from the default 4, which look the same in
    // the value itself. kit_setup() needs the difference to decide whether the flight damper
    // borrows the normal damper's threshold.
    if (e.read_float_parameter(d.collision_threshold, "collision_threshold") && flight)
        d.has_collision_threshold = true;
    if (flight)
        e.read_float_parameter(d.blend_time, "blend_time");
}

// Fills a wheel that already holds its defaults, so an attribute left out keeps its default.
// Lengths stay in engine units here; scaling them here as well would apply the factor twice,
// because kit_setup() does it.
void vehicle_info_read_wheel(const XMLNode& e, VehicleInfo::Wheel& w)
{
    e.read_idstring_parameter(w.object, "object");
    e.read_int_parameter(w.axle, "axle");
    e.read_float_parameter(w.radius, "radius");
    e.read_float_parameter(w.width, "width");
    e.read_float_parameter(w.mass, "mass");
    e.read_float_parameter(w.friction, "friction");
    e.read_float_parameter(w.viscosity_friction, "viscosity_friction");
    e.read_float_parameter(w.max_friction, "max_friction");
    e.read_float_parameter(w.force_feedback_multiplier, "force_feedback_multiplier");
    e.read_bool_parameter(w.is_steering, "is_steering");
    e.read_float_parameter(w.transmission_ratio, "transmission_ratio");
    e.read_float_parameter(w.braking_torque, "braking_torque");
    e.read_float_parameter(w.pedal_input_to_block, "pedal_input_to_block");
    e.read_bool_parameter(w.handbrake, "handbrake");
    e.read_vector3_parameter(w.hardpoint, "hardpoint");
    e.read_vector3_parameter(w.suspension_direction, "suspension_direction");
    e.read_float_parameter(w.suspension_length, "suspension_length");
    e.read_float_parameter(w.suspension_strength, "suspension_strength");
    e.read_float_parameter(w.damping_compression, "damping_compression");
    e.read_float_parameter(w.damping_relaxation, "damping_relaxation");
}

void vehicle_info_read_chassis(const XMLNode& e, VehicleInfo::Chassis& c)
{
    e.read_idstring_parameter(c.body, "body");
    e.read_float_parameter(c.mass, "mass");
    e.read_float_parameter(c.inertia_yaw, "inertia_yaw");
    e.read_float_parameter(c.inertia_roll, "inertia_roll");
    e.read_float_parameter(c.inertia_pitch, "inertia_pitch");
    if (!e.has_parameter("center_of_mass_offset"))
        return;
    // Marks components the parser did not write. A component still holding this value afterwards
    // means the attribute had fewer than three numbers, which zero could not show because zero is
    // a valid offset.
    constexpr float unset = std::numeric_limits<float>::max();
    Vector3 offset{unset, unset, unset};
    e.read_vector3_parameter(offset, "center_of_mass_offset");
    if (offset.x != unset && offset.y != unset && offset.z != unset) {
        c.center_of_mass_offset = offset;
    } else {
        // Fewer than three numbers: the first is a drop along -z.
        float v = 0.0f;
        // The attribute is read again as a single number: "20" gives the offset (0, 0, -20), while
        // "0 0 -20" was already taken as a full vector above.
        e.read_float_parameter(v, "center_of_mass_offset");
        c.center_of_mass_offset = {0.0f, 0.0f, -v};
    }
}

// Reads the settings of one callback; its run-time fields (average, active, counter, last_wheel)
// are left at their initial values.
void vehicle_info_read_skid(const XMLNode& e, VehicleInfo::SkidCallback& s)
{
    e.read_float_parameter(s.energy, "energy");
    e.read_int_parameter(s.average_over, "average_over");
    e.read_idstring_parameter(s.class_name, "class_name");
    e.read_idstring_parameter(s.above, "above");
    e.read_idstring_parameter(s.below, "below");
    e.read_idstring_parameter(s.during, "during");
    e.read_int_parameter(s.repeat, "repeat");
    std::string wheel;
    // Read as text first because the attribute holds either a word or a wheel number. The words
    // map to negative markers, which keeps them apart from wheel indices: "all" gives -1, "each"
    // gives -2 and "2" gives 2. Without the attribute the default, all wheels, stays.
    if (e.read_string_parameter(wheel, "wheel")) {
        if (wheel == "all")
            s.wheel = VehicleInfo::skid_all_wheels;
        else if (wheel == "each")
            s.wheel = VehicleInfo::skid_each_wheel;
        else
            e.read_int_parameter(s.wheel, "wheel");
    }
    // A running average over n frames needs n >= 1; a negative repeat
    // means every frame.
    if (s.average_over < 1)
        s.average_over = 1;
    if (s.repeat < 0)
        s.repeat = 0;
}

} // namespace

// The file and line are stored only so that check() can name the place later; no check is made
// here, so the result may still be one that check() refuses.
VehicleInfo VehicleInfo::create(const XMLNode& element, const std::string& file)
{
    VehicleInfo info;
    info.file = file;
    info.line = element.line();
    info.read(element);
    return info;
}

// Sections may come in any order, and a repeated section overwrites only the attributes it gives.
// Wheels and skid callbacks are appended instead, so reading a second element into the same object
// adds to the lists already there; create() avoids that by starting with a fresh object.
void VehicleInfo::read(const XMLNode& element)
{
    // Cleared first so that an element without a name does not keep one from an earlier read.
    name = script::idstring();
    element.read_idstring_parameter(name, "name");
    for (const XMLNode* child : element.children_of(XMLNode::elements)) {
        const std::string& kind = child->name_text();
        const XMLNode& e = *child;
        if (kind == "chassis") {
            vehicle_info_read_chassis(e, chassis);
        } else if (kind == "wheels") {
            for (const XMLNode* w : e.children_of(XMLNode::elements)) {
                if (w->name_text() != "wheel")
                    continue;
                // The wheel is added first so that it starts with its defaults and is then filled
                // in place. Document order becomes the wheel index, and the first wheel matters
                // most: its radius sets the primary transmission ratio.
                wheels.emplace_back();
                vehicle_info_read_wheel(*w, wheels.back());
            }
        } else if (kind == "input") {
            e.read_float_parameter(input.slope_change_point, "slope_change_point");
            e.read_float_parameter(input.initial_slope, "initial_slope");
            e.read_float_parameter(input.dead_zone, "dead_zone");
            e.read_bool_parameter(input.auto_reverse, "auto_reverse");
        } else if (kind == "steering") {
            e.read_float_parameter(steering.max_angle, "max_angle");
            e.read_float_parameter(steering.max_speed, "max_speed");
            e.read_idstring_parameter(steering.type, "type");
        } else if (kind == "engine") {
            e.read_float_parameter(engine.torque, "torque");
            e.read_float_parameter(engine.min_rpm, "min_rpm");
            e.read_float_parameter(engine.opt_rpm, "opt_rpm");
            e.read_float_parameter(engine.max_rpm, "max_rpm");
            e.read_float_parameter(engine.torque_at_min_rpm, "torque_at_min_rpm");
            e.read_float_parameter(engine.torque_at_max_rpm, "torque_at_max_rpm");
            e.read_float_parameter(engine.resistance_at_min_rpm, "resistance_at_min_rpm");
            e.read_float_parameter(engine.resistance_at_opt_rpm, "resistance_at_opt_rpm");
            e.read_float_parameter(engine.resistance_at_max_rpm, "resistance_at_max_rpm");
            e.read_float_parameter(engine.clutch_slip_rpm, "clutch_slip_rpm");
        } else if (kind == "transmission") {
            e.read_float_parameter(transmission.downshift_rpm, "downshift_rpm");
            e.read_float_parameter(transmission.upshift_rpm, "upshift_rpm");
            e.read_float_parameter(transmission.top_speed, "top_speed");
            e.read_float_parameter(transmission.clutch_delay_time, "clutch_delay_time");
            e.read_float_parameter(transmission.reverse_gear_ratio, "reverse_gear_ratio");
            // The first gear element drops the list held so far, so described gears replace the
            // default four instead of following them. A transmission without gear elements keeps
            // 2, 1.5, 1 and 0.75; one with two gears ends up with exactly two.
            bool first_gear = true;
            for (const XMLNode* g : e.children_of(XMLNode::elements)) {
                if (g->name_text() != "gear")
                    continue;
                if (first_gear)
                    transmission.gear_ratios.clear();
                first_gear = false;
                // A gear without a ratio still counts as a gear, with ratio 1, so the gears after
                // it keep their position.
                float ratio = 1.0f;
                g->read_float_parameter(ratio, "ratio");
                transmission.gear_ratios.push_back(ratio);
            }
        } else if (kind == "brake") {
            e.read_float_parameter(brake.time_to_block, "time_to_block");
        } else if (kind == "aerodynamics") {
            e.read_float_parameter(aerodynamics.air_density, "air_density");
            e.read_float_parameter(aerodynamics.frontal_area, "frontal_area");
            e.read_float_parameter(aerodynamics.drag_coefficient, "drag_coefficient");
            e.read_float_parameter(aerodynamics.lift_coefficient, "lift_coefficient");
            e.read_vector3_parameter(aerodynamics.extra_gravity, "extra_gravity");
        } else if (kind == "base") {
            e.read_float_parameter(base.friction_equalizer, "friction_equalizer");
            e.read_float_parameter(base.torque_roll_factor, "torque_roll_factor");
            e.read_float_parameter(base.torque_pitch_factor, "torque_pitch_factor");
            e.read_float_parameter(base.torque_yaw_factor, "torque_yaw_factor");
            e.read_float_parameter(base.extra_torque_factor, "extra_torque_factor");
            e.read_float_parameter(base.max_velocity_for_positional_friction,
                                   "max_velocity_for_positional_friction");
        } else if (kind == "angular_velocity_damper") {
            vehicle_info_read_damper(e, angular_velocity_damper, false);
        } else if (kind == "tilt_controller") {
            // Only the element's presence counts; no attributes are read from it.
            tilt_controller = true;
        } else if (kind == "flight_angular_velocity_damper") {
            vehicle_info_read_damper(e, flight_angular_velocity_damper, true);
        } else if (kind == "skid_callback") {
            skid_callbacks.emplace_back();
            vehicle_info_read_skid(e, skid_callbacks.back());
        }
    }
}

// Divides the engine's top revolutions by those wheel 0 makes at top speed. Speed over radius
// gives radians per second, and 60 / (2 pi) turns that into revolutions per minute. With the
// defaults, 3000 / 40 = 75 rad/s, about 716.2 rpm, and 7500 / 716.2 gives about 10.47.
float VehicleInfo::primary_transmission_ratio() const
{
    // Without this, wheels[0] below would read past the end of an empty list.
    if (wheels.empty())
        return 0.0f;
    const float s = vehicle_info_scale;
    return engine.max_rpm / ((transmission.top_speed * s) / (s * wheels[0].radius) * 60.0f * 0.15915494f);
}

// The tests run from the simplest to those that depend on them: wheels must exist and the divisors
// must not be 0 before the ratio and the set-up are computed. The first failure throws, so a
// description with several faults reports one at a time.
void VehicleInfo::check() const
{
    const std::string where = line_place(file, line) + ": vehicle";
    auto fail = [&where](const std::string& what) { throw VehicleInfoError(where + ": " + what); };
    if (wheels.empty())
        fail("it has no wheels");
    // read() cannot empty the default list without adding a gear, so this catches descriptions
    // whose list was changed in another way.
    if (transmission.gear_ratios.empty())
        fail("its transmission has no gears");
    // Tested here because kit_setup() does not copy the offset, so check_vehicle_setup never sees
    // it.
    const Vector3& offset = chassis.center_of_mass_offset;
    if (!std::isfinite(offset.x) || !std::isfinite(offset.y) || !std::isfinite(offset.z))
        fail("the chassis \"center_of_mass_offset\" must be finite");
    // The primary ratio divides by the top speed and wheel 0's radius.
    if (transmission.top_speed == 0.0f)
        fail("the transmission's \"top_speed\" must not be 0");
    // Covers every wheel, although the ratio uses only wheel 0. The index in the message counts
    // from 0 in document order.
    for (std::size_t i = 0; i < wheels.size(); ++i)
        if (wheels[i].radius == 0.0f)
            fail("wheel " + std::to_string(i) + ": \"radius\" must not be 0");
    // A NaN passes the comparisons with 0 above. In max_rpm, the top speed or wheel 0's radius it
    // makes the ratio NaN and is stopped here, as is a quotient that overflows to infinity.
    if (!std::isfinite(primary_transmission_ratio()))
        fail("the engine's \"max_rpm\" over the wheels' turns at the transmission's \"top_speed\" must be "
             "finite");
    // The physics layer answers with a text, empty when it accepts the set-up; otherwise that text
    // becomes the message after the file and line.
    const std::string kit = plat::physics::check_vehicle_setup(kit_setup());
    if (!kit.empty())
        fail(kit);
}

// Builds a new set-up on each call and leaves the description unchanged. Only values measured in
// length are scaled; masses, ratios, torques, rpm and the suspension's strength and damping go
// over as written. A new field that holds a length or a speed needs the factor too.
plat::physics::VehicleSetup VehicleInfo::kit_setup() const
{
    const float s = vehicle_info_scale;
    plat::physics::VehicleSetup k;
    for (const Wheel& w : wheels) {
        plat::physics::VehicleWheelSetup kw;
        kw.hardpoint = vehicle_info_kit(w.hardpoint, s);
        // Scale 1 only changes the vector type: the default (0, 0, -1) must not shrink to (0, 0,
        // -0.01) like a position.
        kw.suspension_direction = vehicle_info_kit(w.suspension_direction, 1.0f);
        kw.axle = w.axle;
        kw.mass = w.mass;
        kw.viscosity_friction = w.viscosity_friction;
        kw.force_feedback_multiplier = w.force_feedback_multiplier;
        kw.suspension_length = w.suspension_length * s;
        kw.radius = w.radius * s;
        kw.width = w.width * s;
        kw.suspension_strength = w.suspension_strength;
        kw.damping_compression = w.damping_compression;
        kw.damping_relaxation = w.damping_relaxation;
        kw.friction = w.friction;
        kw.max_friction = w.max_friction;
        kw.is_steering = w.is_steering;
        kw.transmission_ratio = w.transmission_ratio;
        kw.braking_torque = w.braking_torque;
        kw.pedal_input_to_block = w.pedal_input_to_block;
        kw.handbrake = w.handbrake;
        k.wheels.push_back(kw);
    }
    k.chassis_mass = chassis.mass;
    k.inertia_pitch = chassis.inertia_pitch;
    k.inertia_roll = chassis.inertia_roll;
    k.inertia_yaw = chassis.inertia_yaw;
    k.slope_change_point = input.slope_change_point;
    k.initial_slope = input.initial_slope;
    k.dead_zone = input.dead_zone;
    k.auto_reverse = input.auto_reverse;
    // The default 35 degrees becomes about 0.611 radians.
    k.max_steering_angle = steering.max_angle * vehicle_info_degrees;
    k.full_steering_speed = steering.max_speed * s;
    // Only the type "tank" selects tank steering; another value, including the default "normal",
    // leaves it off without an error.
    k.tank_steering = steering.type == script::idstring(std::string("tank"));
    k.min_rpm = engine.min_rpm;
    k.opt_rpm = engine.opt_rpm;
    k.max_rpm = engine.max_rpm;
    k.torque = engine.torque;
    k.torque_at_min_rpm = engine.torque_at_min_rpm;
    k.torque_at_max_rpm = engine.torque_at_max_rpm;
    k.resistance_at_min_rpm = engine.resistance_at_min_rpm;
    k.resistance_at_opt_rpm = engine.resistance_at_opt_rpm;
    k.resistance_at_max_rpm = engine.resistance_at_max_rpm;
    k.clutch_slip_rpm = engine.clutch_slip_rpm;
    k.downshift_rpm = transmission.downshift_rpm;
    k.upshift_rpm = transmission.upshift_rpm;
    // The top speed has no field of its own in the set-up and reaches the physics layer only
    // through this ratio.
    k.primary_ratio = primary_transmission_ratio();
    k.clutch_delay_time = transmission.clutch_delay_time;
    k.reverse_gear_ratio = transmission.reverse_gear_ratio;
    k.gear_ratios = transmission.gear_ratios;
    k.time_to_block = brake.time_to_block;
    k.air_density = aerodynamics.air_density;
    k.frontal_area = aerodynamics.frontal_area;
    k.drag_coefficient = aerodynamics.drag_coefficient;
    k.lift_coefficient = aerodynamics.lift_coefficient;
    // An acceleration, so it scales like a length: the default -500 along z becomes -5.
    k.extra_gravity = vehicle_info_kit(aerodynamics.extra_gravity, s);
    k.friction_equalizer = base.friction_equalizer;
    k.torque_roll_factor = base.torque_roll_factor;
    k.torque_pitch_factor = base.torque_pitch_factor;
    k.torque_yaw_factor = base.torque_yaw_factor;
    k.extra_torque_factor = base.extra_torque_factor;
    k.max_velocity_for_positional_friction = base.max_velocity_for_positional_friction * s;
    k.damper.enabled = angular_velocity_damper.enabled;
    k.damper.spin_damping = angular_velocity_damper.spin_damping;
    k.damper.collision_spin_damping = angular_velocity_damper.collision_spin_damping;
    k.damper.collision_threshold = angular_velocity_damper.collision_threshold;
    k.flight_damper.enabled = flight_angular_velocity_damper.enabled;
    // The two damping values go over as 0 whatever the flight element gives; what was read for
    // them, and the blend time, stays in this description.
    k.flight_damper.spin_damping = 0.0f;
    k.flight_damper.collision_spin_damping = 0.0f;
    // With 6 on the normal damper, a flight element without a threshold gets 6, and one that gives
    // 2 gets 2. The fallback does not depend on the normal damper being enabled: without its
    // element, its default of 4 is used.
    k.flight_damper.collision_threshold = flight_angular_velocity_damper.has_collision_threshold
                                              ? flight_angular_velocity_damper.collision_threshold
                                              : angular_velocity_damper.collision_threshold;
    return k;
}

} // namespace tvx
