// Vehicle descriptions: defaults, the reading rules of their elements, the
// derived physics set-up, and the descriptions no vehicle can be built
// from, refused with the file, line and what is wrong.
#include "vehicle_test_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using tvx::VehicleInfo;
using vehicle_rig::read_info;

TEST(VehicleInfo, AnEmptyElementGivesTheDefaults)
{
    const VehicleInfo info = read_info("<vehicle/>");
    EXPECT_TRUE(info.wheels.empty());
    EXPECT_TRUE(info.skid_callbacks.empty());
    EXPECT_FALSE(info.tilt_controller);
    EXPECT_EQ(info.chassis.mass, 1000.0f);
    EXPECT_EQ(info.chassis.inertia_roll, 0.4f);
    EXPECT_EQ(info.transmission.gear_ratios, (std::vector<float>{2.0f, 1.5f, 1.0f, 0.75f}));
    EXPECT_EQ(info.aerodynamics.extra_gravity.z, -500.0f);
    EXPECT_EQ(info.engine.max_rpm, 7500.0f);
    EXPECT_EQ(info.type_id(), 0xDD26F9D4u);
    EXPECT_FALSE(info.kit_setup().tank_steering);
}

TEST(VehicleInfo, CentreOfMassOffsetOfOneTwoOrThreeNumbers)
{
    struct Case
    {
        const char* text;
        float x, y, z;
    } cases[] = {{"12", 0, 0, -12}, {"3 4", 0, 0, -3}, {"1 2 3", 1, 2, 3}, {"abc", 0, 0, 0}};
    for (const Case& c : cases) {
        const VehicleInfo info =
            read_info(std::string("<vehicle><chassis center_of_mass_offset=\"") + c.text + "\"/></vehicle>");
        const tvx::Vector3 o = info.chassis.center_of_mass_offset;
        EXPECT_EQ(o.x, c.x) << c.text;
        EXPECT_EQ(o.y, c.y) << c.text;
        EXPECT_EQ(o.z, c.z) << c.text;
    }
}

TEST(VehicleInfo, ListsAppendAndGearsReplace)
{
    const VehicleInfo info =
        read_info("<vehicle><wheels><wheel radius=\"1\"/><wheel radius=\"2\"/><other/></wheels>"
                  "<transmission top_speed=\"10\"><gear ratio=\"3\"/><gear/></transmission>"
                  "<wheels><wheel radius=\"3\"/><wheel radius=\"4\"/></wheels>"
                  "<transmission upshift_rpm=\"5000\"/>"
                  "<skid_callback wheel=\"each\" average_over=\"0\" repeat=\"-4\"/><skid_callback/>"
                  "<skid_callback wheel=\"all\"/><skid_callback wheel=\"3\"/><skid_callback wheel=\"x\"/>"
                  "<tilt_controller/><steering type=\"tank\"/></vehicle>");
    ASSERT_EQ(info.wheels.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(info.wheels[i].radius, float(i + 1));
    EXPECT_EQ(info.transmission.gear_ratios, (std::vector<float>{3.0f, 1.0f}));
    EXPECT_EQ(info.transmission.top_speed, 10.0f);
    EXPECT_EQ(info.transmission.upshift_rpm, 5000.0f);
    ASSERT_EQ(info.skid_callbacks.size(), 5u);
    const int wheels[] = {-2, -1, -1, 3, 0};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(info.skid_callbacks[i].wheel, wheels[i]) << i;
    // Averages over fewer than one frame and negative repeats are clamped.
    EXPECT_EQ(info.skid_callbacks[0].average_over, 1);
    EXPECT_EQ(info.skid_callbacks[0].repeat, 0);
    EXPECT_TRUE(info.tilt_controller);
    EXPECT_TRUE(info.kit_setup().tank_steering);
}

TEST(VehicleInfo, KitSetUpInPhysicsUnits)
{
    const VehicleInfo info = read_info(vehicle_rig::car_text(
        "",
        "<steering max_angle=\"90\" max_speed=\"1000\"/><angular_velocity_damper collision_threshold=\"7\"/>"
        "<flight_angular_velocity_damper spin_damping=\"3\"/>"));
    const plat::physics::VehicleSetup k = info.kit_setup();
    ASSERT_EQ(k.wheels.size(), 4u);
    EXPECT_FLOAT_EQ(k.wheels[0].hardpoint.x, 0.8f);
    EXPECT_FLOAT_EQ(k.wheels[0].radius, 0.4f);
    EXPECT_FLOAT_EQ(k.wheels[0].suspension_length, 0.35f);
    EXPECT_EQ(k.wheels[0].suspension_direction.z, -1.0f);
    EXPECT_FLOAT_EQ(k.max_steering_angle, 1.5707963f);
    EXPECT_FLOAT_EQ(k.full_steering_speed, 10.0f);
    EXPECT_FLOAT_EQ(k.extra_gravity.z, -5.0f);
    // 7500 rpm over the wheel's 30 / (0.4 * 2 pi) * 60 rpm at top speed.
    EXPECT_NEAR(k.primary_ratio, 7500.0f / (30.0f / 0.4f * 60.0f / 6.2831853f), 1e-3f);
    // The flight damper runs on the normal damper's threshold unless it
    // gives its own, and starts without damping.
    EXPECT_TRUE(k.flight_damper.enabled);
    EXPECT_EQ(k.flight_damper.collision_threshold, 7.0f);
    EXPECT_EQ(k.flight_damper.spin_damping, 0.0f);
    const VehicleInfo own =
        read_info("<vehicle><flight_angular_velocity_damper collision_threshold=\"2\"/></vehicle>");
    EXPECT_EQ(own.kit_setup().flight_damper.collision_threshold, 2.0f);
    EXPECT_NO_THROW(info.check());

    // Every wheel, brake and base value reaches the kit, speeds in physics
    // units.
    const VehicleInfo all = read_info(vehicle_rig::car_text(
        "axle=\"3\" mass=\"12\" viscosity_friction=\"0.2\" force_feedback_multiplier=\"1.5\"",
        "<brake time_to_block=\"0.3\"/><base friction_equalizer=\"0.25\" torque_pitch_factor=\"0.6\" "
        "torque_yaw_factor=\"0.7\" extra_torque_factor=\"-0.8\" "
        "max_velocity_for_positional_friction=\"250\"/>"));
    const plat::physics::VehicleSetup a = all.kit_setup();
    EXPECT_EQ(a.wheels[2].axle, 3);
    EXPECT_EQ(a.wheels[2].mass, 12.0f);
    EXPECT_EQ(a.wheels[2].viscosity_friction, 0.2f);
    EXPECT_EQ(a.wheels[2].force_feedback_multiplier, 1.5f);
    EXPECT_EQ(a.time_to_block, 0.3f);
    EXPECT_EQ(a.friction_equalizer, 0.25f);
    EXPECT_EQ(a.torque_pitch_factor, 0.6f);
    EXPECT_EQ(a.torque_yaw_factor, 0.7f);
    EXPECT_EQ(a.extra_torque_factor, -0.8f);
    EXPECT_FLOAT_EQ(a.max_velocity_for_positional_friction, 2.5f);
    EXPECT_NO_THROW(all.check());
}

// What is refused is what the vehicle would divide by zero with or turn
// into infinities and NaN; the comments name the fault.
TEST(VehicleInfo, DescriptionsNoVehicleCanBeBuiltFromAreRefusedNamingTheFile)
{
    struct Case
    {
        std::string text;
        const char* says;
    } cases[] = {
        // Wheel 0's radius sets the primary ratio; the wheels carry it all.
        {"<vehicle/>", "it has no wheels"},
        // The transmission starts in its first gear.
        {vehicle_rig::car_text("", "<transmission><gear ratio=\"1\"/></transmission>"), nullptr},
        // A number that is not finite spreads through every step.
        // (A number past the float range reads as an infinity.)
        {vehicle_rig::car_text("", "<chassis mass=\"1e39\"/>"), "the chassis mass must be finite"},
        {vehicle_rig::car_text("", "<steering max_angle=\"-1e39\"/>"),
         "the largest steering angle must be finite"},
        {vehicle_rig::car_text("", "<engine min_rpm=\"1e39\"/>"), "the rpm values must be finite"},
        {vehicle_rig::car_text("", "<chassis center_of_mass_offset=\"1e39 0 0\"/>"),
         "the chassis \"center_of_mass_offset\" must be finite"},
        {vehicle_rig::car_text("", "<aerodynamics extra_gravity=\"0 0 -1e39\"/>"),
         "the extra gravity must be finite"},
        {vehicle_rig::car_text("damping_compression=\"1e39\""),
         "wheel 0: springs and dampings must be finite"},
        {"<vehicle><wheels><wheel hardpoint=\"1e39 0 0\"/></wheels></vehicle>",
         "wheel 0: the hard point and suspension direction must be finite"},
        // The primary ratio divides by the top speed and wheel 0's radius,
        // the wheels' spin by their radius.
        {vehicle_rig::car_text("", "<transmission top_speed=\"0\"/>"),
         "the transmission's \"top_speed\" must not be 0"},
        {vehicle_rig::car_text("radius=\"0\""), "wheel 0: \"radius\" must not be 0"},
        {vehicle_rig::car_text("", "<engine max_rpm=\"3e38\"/><transmission top_speed=\"1e-3\"/>"),
         "the engine's \"max_rpm\" over the wheels' turns at the transmission's \"top_speed\" must be "
         "finite"},
        // The wheel friction squares impulses that grow with the mass.
        {vehicle_rig::car_text("", "<chassis mass=\"4.4e37\"/>"),
         "the chassis mass must be below 1.8e19 (the wheel friction squares impulses that grow with it)"},
        {vehicle_rig::car_text("", "<chassis mass=\"-2e19\"/>"),
         "the chassis mass must be below 1.8e19 (the wheel friction squares impulses that grow with it)"},
        // The chassis's share of the drive divides by these masses' sum.
        {vehicle_rig::car_text("mass=\"-500\""),
         "the chassis mass and half the wheels' masses must not add up to 0"},
        // The suspension direction is normalised.
        {vehicle_rig::car_text("suspension_direction=\"0 0 0\""),
         "wheel 0: the suspension direction must not be zero"},
        {vehicle_rig::car_text("suspension_direction=\"0 0 -1e-30\""),
         "wheel 0: the suspension direction must not be zero"},
        // A negative friction slip turns the friction around: the sliding
        // it should stop grows without end.
        {vehicle_rig::car_text("friction=\"-0.001\""), "wheel 0: frictions must not be negative"},
        {vehicle_rig::car_text("max_friction=\"-1\""), "wheel 0: frictions must not be negative"},
        // A negative drag pushes harder the faster the vehicle goes.
        {vehicle_rig::car_text("", "<aerodynamics drag_coefficient=\"-0.1\"/>"),
         "the drag (air density x frontal area x drag coefficient) must not be negative"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const VehicleInfo info = read_info("\n\n" + c.text, "data/cars/broken.xml");
        if (c.says == nullptr) {
            // (One gear read is a list of one: the list is never empty from
            // a description; the kit refuses an empty one.)
            EXPECT_NO_THROW(info.check());
            plat::physics::VehicleSetup setup = info.kit_setup();
            setup.gear_ratios.clear();
            EXPECT_EQ(plat::physics::check_vehicle_setup(setup), "a vehicle needs at least one gear");
            continue;
        }
        try {
            info.check();
            ADD_FAILURE() << "accepted";
        } catch (const tvx::VehicleInfoError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("data/cars/broken.xml: line 3: vehicle: ") + c.says);
        }
    }
}

// Values a vehicle is built from as written, however odd: negative, zero
// and very large values that divide by nothing and stay finite (the
// vehicle runs on them in Vehicle.OddValuesNeverMakeANumberThatIsNotOne).
TEST(VehicleInfo, OddValuesAVehicleCanBeBuiltFromAreAccepted)
{
    for (const char* e : vehicle_rig::odd_values) {
        const VehicleInfo info = read_info(vehicle_rig::car_text("", e), "data/cars/odd.xml");
        EXPECT_NO_THROW(info.check()) << e;
    }
    for (const char* w : vehicle_rig::odd_wheel_values) {
        const VehicleInfo info = read_info(vehicle_rig::car_text(w), "data/cars/odd.xml");
        EXPECT_NO_THROW(info.check()) << w;
    }
}

TEST(VehicleInfo, CopiesAreDeep)
{
    VehicleInfo a = read_info(vehicle_rig::car_text());
    VehicleInfo b = a;
    b.wheels[0].radius = 1.0f;
    b.transmission.gear_ratios.push_back(0.5f);
    EXPECT_EQ(a.wheels[0].radius, 40.0f);
    EXPECT_EQ(a.transmission.gear_ratios.size(), 4u);
}

} // namespace
