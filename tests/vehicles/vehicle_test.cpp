// Vehicles at the fixed step: they settle on their springs at the height
// the springs give, accelerate, shift, brake, turn and follow a slope as
// their description says; scripts' input is clamped; a vehicle leaves its
// world when destroyed.
#include "vehicle_test_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using vehicle_rig::car_text;
using vehicle_rig::Rig;

float vehicle_test_heading_x(const Rig& rig)
{
    return rig.chassis->linear_velocity().x;
}

TEST(Vehicle, SettlesOnItsSpringsAtTheComputedHeight)
{
    // Each of the four springs carries a quarter of the weight with the
    // extra gravity: compression = (g + extra) / (4 k).
    struct Case
    {
        float strength;
        float extra_gravity; // engine units
    } cases[] = {{50.0f, -500.0f}, {80.0f, -500.0f}, {30.0f, 0.0f}};
    for (const Case& c : cases) {
        const std::string text =
            car_text("suspension_strength=\"" + std::to_string(c.strength) + "\"",
                     "<aerodynamics extra_gravity=\"0 0 " + std::to_string(c.extra_gravity) + "\"/>");
        Rig rig(text);
        rig.run(4.0f);
        const float compression = (9.82f - c.extra_gravity * 0.01f) / (4.0f * c.strength);
        const float expected = 0.2f + 0.35f - compression + 0.4f; // hard point, spring, radius
        EXPECT_NEAR(rig.chassis->position().z, expected, 0.005f) << c.strength;
        for (int i = 0; i < 4; ++i) {
            const plat::physics::VehicleWheelState w = rig.vehicle->kit().wheel_state(i);
            EXPECT_TRUE(w.in_contact);
            EXPECT_NEAR(w.position.z, 0.4f, 0.005f);
            EXPECT_NEAR(w.suspension_length, 0.35f - compression, 0.005f);
        }
        EXPECT_NEAR(rig.vehicle->kmph(), 0.0f, 0.05f);
        EXPECT_EQ(rig.vehicle->flight_time(), 0.0f);
        EXPECT_GT(rig.vehicle->ground_time(), 3.0f); // since it landed
    }
}

TEST(Vehicle, AcceleratesAndShiftsUpThenBrakesToAStop)
{
    struct Case
    {
        const char* engine;
        float min_speed_after_4s; // m/s
    } cases[] = {{"<engine torque=\"500\"/>", 12.0f}, {"<engine torque=\"150\"/>", 4.0f}};
    float speeds[2] = {};
    for (int k = 0; k < 2; ++k) {
        Rig rig(car_text("", cases[k].engine));
        rig.run(1.0f);
        rig.vehicle->drive(0.0f, 1.0f, false, false);
        rig.run(4.0f);
        const float v = rig.vehicle->kit().forward_speed();
        speeds[k] = v;
        EXPECT_GT(v, cases[k].min_speed_after_4s) << cases[k].engine;
        EXPECT_NEAR(rig.chassis->position().x, 0.0f, 0.05f);
        EXPECT_GT(rig.chassis->position().y, 5.0f);
        EXPECT_FALSE(rig.vehicle->reversing());
        EXPECT_GT(rig.vehicle->rpm(), 1000.0f);
        EXPECT_NEAR(rig.vehicle->kmph(), rig.vehicle->kit().speed() * 3.6f, 1e-3f);
        EXPECT_NEAR(rig.vehicle->kmph(), std::fabs(v) * 3.6f, 1.0f);
        EXPECT_NEAR(rig.vehicle->mph(), rig.vehicle->kmph() / 3.6f * 2.2369974f, 0.01f);
        if (k == 0) {
            EXPECT_GE(rig.vehicle->gear(), 1);
        }
        // Full brake: negative throttle is the brake pedal while moving;
        // the wheels lock and the car stops at more than 5 m/s^2.
        rig.vehicle->drive(0.0f, -1.0f, false, false);
        int steps = 0;
        while (rig.vehicle->kit().forward_speed() > 0.5f && steps < 600) {
            rig.run(vehicle_rig::step);
            ++steps;
        }
        EXPECT_LT(float(steps) * vehicle_rig::step, v / 5.0f) << cases[k].engine;
        EXPECT_FALSE(rig.vehicle->reversing());
        // Held at a standstill, the brake pedal backs the car up.
        rig.run(2.0f);
        EXPECT_TRUE(rig.vehicle->reversing());
        EXPECT_LT(rig.vehicle->kit().forward_speed(), -0.3f);
    }
    EXPECT_GT(speeds[0], speeds[1]);
}

TEST(Vehicle, ReverseByButtonOrByBrakingAtAStandstillAndTheHandbrakeHolds)
{
    struct Case
    {
        float throttle;
        bool reverse;
        bool auto_reverse;
        bool backs_up;
    } cases[] = {{-1.0f, false, true, true}, {1.0f, true, true, true}, {-1.0f, false, false, false}};
    for (const Case& c : cases) {
        Rig rig(car_text("", c.auto_reverse ? "" : "<input auto_reverse=\"false\"/>"));
        rig.run(1.0f);
        rig.vehicle->drive(0.0f, c.throttle, false, c.reverse);
        rig.run(2.0f);
        EXPECT_EQ(rig.vehicle->reversing(), c.backs_up) << c.throttle << c.reverse << c.auto_reverse;
        if (c.backs_up) {
            EXPECT_LT(rig.vehicle->kit().forward_speed(), -1.0f);
        } else {
            EXPECT_NEAR(rig.vehicle->kit().forward_speed(), 0.0f, 0.05f);
        }
    }

    // The handbrake holds the car against full throttle.
    Rig held;
    held.run(1.0f);
    held.vehicle->drive(0.0f, 1.0f, true, false);
    held.run(2.0f);
    EXPECT_LT(std::fabs(held.vehicle->kit().forward_speed()), 0.3f);
}

TEST(Vehicle, TurnsRightForPositiveSteeringAndTanksTurnOnTheSpot)
{
    struct Case
    {
        float steering;
        int side; // sign of the sideways drift
    } cases[] = {{1.0f, 1}, {-1.0f, -1}, {0.0f, 0}};
    for (const Case& c : cases) {
        Rig rig;
        rig.run(1.0f);
        rig.vehicle->drive(c.steering, 0.6f, false, false);
        rig.run(3.0f);
        const float x = rig.chassis->position().x;
        if (c.side == 0) {
            EXPECT_NEAR(x, 0.0f, 0.05f);
        } else {
            EXPECT_GT(x * float(c.side), 1.0f) << c.steering;
        }
        const plat::physics::VehicleWheelState front = rig.vehicle->kit().wheel_state(0);
        const plat::physics::VehicleWheelState back = rig.vehicle->kit().wheel_state(2);
        EXPECT_EQ(back.steering_angle, 0.0f);
        EXPECT_EQ(front.steering_angle > 0.0f, c.side > 0);
        (void)vehicle_test_heading_x(rig);
    }
    // Tank steering turns the non-steering wheels the other way.
    Rig tank(car_text("", "<steering type=\"tank\"/>"));
    tank.run(1.0f);
    tank.vehicle->drive(1.0f, 0.0f, false, false);
    tank.run(0.1f);
    EXPECT_GT(tank.vehicle->kit().wheel_state(0).steering_angle, 0.0f);
    EXPECT_FLOAT_EQ(tank.vehicle->kit().wheel_state(2).steering_angle,
                    -tank.vehicle->kit().wheel_state(0).steering_angle);
}

TEST(Vehicle, WheelsFollowASlope)
{
    for (float degrees : {5.0f, 12.0f}) {
        const float slope = degrees * 0.017453292f;
        // The handbrake holds it on the slope.
        Rig rig(car_text(), slope, 1.2f);
        rig.vehicle->drive(0.0f, 0.0f, true, false);
        rig.run(3.0f);
        for (int i = 0; i < 4; ++i) {
            const plat::physics::VehicleWheelState w = rig.vehicle->kit().wheel_state(i);
            EXPECT_TRUE(w.in_contact) << degrees << " " << i;
            // Distance of the wheel centre from the tilted plane = radius.
            const float distance = w.position.z * std::cos(slope) - w.position.y * std::sin(slope);
            EXPECT_NEAR(distance, 0.4f, 0.01f) << degrees << " " << i;
        }
        EXPECT_LT(std::fabs(rig.vehicle->kit().forward_speed()), 0.2f);
    }
}

TEST(Vehicle, ScriptInputIsClampedAndNeverNotANumber)
{
    Rig rig;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        float steering, throttle;
        float expect_steering, expect_axis;
    } cases[] = {{0.5f, 1.0f, 0.5f, -1.0f},
                 {5.0f, -7.0f, 1.0f, 1.0f},
                 {nan, nan, 0.0f, 0.0f},
                 {-std::numeric_limits<float>::infinity(), 0.25f, 0.0f, -0.25f}};
    for (const Case& c : cases) {
        rig.vehicle->drive(c.steering, c.throttle, false, true);
        const plat::physics::VehicleDriverStatus& s = rig.vehicle->kit().driver_status();
        EXPECT_EQ(s.steering, c.expect_steering);
        EXPECT_EQ(s.accelerator, c.expect_axis);
        EXPECT_TRUE(s.reverse);
        EXPECT_FALSE(s.handbrake);
    }
    rig.vehicle->drive(nan, nan, false, false);
    rig.run(0.5f);
    EXPECT_TRUE(std::isfinite(rig.chassis->position().z));
}

// A vehicle of odd values drives on, and nothing becomes not a number: a
// friction equalizer outside 0 to 1 (a wheel may be left less than no load),
// rpm values that fall or are all equal, negative engine factors and shift
// speeds, the largest dead zone and slope change point, and the negative,
// zero and large values nothing divides by (a chassis of 2e9 kg stands on
// its springs).
TEST(Vehicle, OddValuesNeverMakeANumberThatIsNotOne)
{
    std::vector<std::string> texts;
    for (const char* e : vehicle_rig::odd_values)
        texts.push_back(car_text("", e));
    for (const char* w : vehicle_rig::odd_wheel_values)
        texts.push_back(car_text(w));
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        Rig rig(text);
        rig.run(1.0f);
        rig.vehicle->drive(1.0f, 1.0f, false, false);
        rig.run(2.0f);
        rig.vehicle->drive(-1.0f, -1.0f, false, false);
        rig.run(1.0f);
        const plat::physics::Vec3 p = rig.chassis->position();
        EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
        EXPECT_TRUE(std::isfinite(rig.vehicle->rpm()));
        EXPECT_TRUE(std::isfinite(rig.vehicle->kmph()));
        for (int i = 0; i < rig.vehicle->kit().wheel_count(); ++i) {
            const plat::physics::VehicleWheelState w = rig.vehicle->kit().wheel_state(i);
            EXPECT_TRUE(std::isfinite(w.skid) && std::isfinite(w.grip_load) && std::isfinite(w.position.z));
        }
    }
}

TEST(Vehicle, SmallThrottleDoesNotWakeASleepingChassis)
{
    Rig rig;
    rig.run(2.0f);
    rig.chassis->set_deactivation_mode(2);
    rig.chassis->put_to_sleep();
    ASSERT_FALSE(rig.chassis->is_active());
    rig.vehicle->drive(0.0f, 0.005f, false, false);
    EXPECT_FALSE(rig.chassis->is_active());
    rig.vehicle->drive(0.0f, 0.02f, false, false);
    EXPECT_TRUE(rig.chassis->is_active());
}

TEST(Vehicle, WheelRadiusChangesOnlyForExistingWheelsAndSoundRadii)
{
    Rig rig;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    rig.vehicle->set_wheel_radius(1, 50.0f);
    EXPECT_FLOAT_EQ(rig.vehicle->kit().wheel_radius(1), 0.5f);
    for (int wheel : {-1, 4, 1000000})
        rig.vehicle->set_wheel_radius(wheel, 10.0f);
    // A radius of 0 would divide the wheel's spin by it.
    for (float radius : {0.0f, nan, std::numeric_limits<float>::infinity()})
        rig.vehicle->set_wheel_radius(0, radius);
    EXPECT_FLOAT_EQ(rig.vehicle->kit().wheel_radius(0), 0.4f);
    EXPECT_FLOAT_EQ(rig.vehicle->kit().wheel_radius(3), 0.4f);
    // Negative and large radii are taken.
    rig.vehicle->set_wheel_radius(2, -3.0f);
    EXPECT_FLOAT_EQ(rig.vehicle->kit().wheel_radius(2), -0.03f);
    rig.vehicle->set_wheel_radius(3, 2e11f);
    EXPECT_FLOAT_EQ(rig.vehicle->kit().wheel_radius(3), 2e9f);
}

// However heavy the chassis, its springs carry it: their force grows with
// its mass, and it stands as high as a light one.
TEST(Vehicle, AHeavyChassisStandsOnItsSprings)
{
    Rig light;
    light.run(2.0f);
    Rig heavy(car_text("", "<chassis mass=\"2e9\"/>"));
    heavy.run(2.0f);
    EXPECT_NEAR(heavy.chassis->position().z, light.chassis->position().z, 0.01f);
    EXPECT_GT(heavy.chassis->position().z, 0.5f);
}

TEST(Vehicle, UpdateWaitsForAStepAfterCreationAndCountsFlightTime)
{
    Rig rig(car_text(), 0.0f, 3.0f);
    rig.vehicle->update(0, 0.5f);
    EXPECT_EQ(rig.vehicle->flight_time(), 0.0f);
    EXPECT_EQ(rig.vehicle->ground_time(), 100000.0f);
    rig.run(0.25f); // falling from 3 m: no wheel reaches the ground yet
    EXPECT_NEAR(rig.vehicle->flight_time(), 0.25f, 1e-4f);
    EXPECT_EQ(rig.vehicle->ground_time(), 0.0f);
    rig.run(2.0f);
    EXPECT_EQ(rig.vehicle->flight_time(), 0.0f);
    EXPECT_GT(rig.vehicle->ground_time(), 0.5f);
}

TEST(Vehicle, BeforeItsFirstStepEveryWheelHangsFreeAtItsRestLength)
{
    // Hard points 0.2 m below the chassis's centre at 0.7 m, springs of
    // 0.35 m.
    Rig rig(car_text(), 0.0f, 0.7f);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const plat::physics::VehicleWheelState w = rig.vehicle->kit().wheel_state(i);
        EXPECT_FALSE(w.in_contact);
        EXPECT_FLOAT_EQ(w.suspension_length, 0.35f);
        EXPECT_NEAR(w.position.z, 0.15f, 1e-5f);
        EXPECT_EQ(w.skid, 0.0f);
    }
}

TEST(Vehicle, WheelMatricesPlaceTheWheelObjects)
{
    // Wheel 0 right of the centre, wheel 4 on it (hard point x exactly 0).
    std::string text = car_text();
    text.insert(text.find("</wheels>"), "<wheel hardpoint=\"0 0 -20\"/>");
    Rig rig(text);
    rig.run(3.0f);
    struct Case
    {
        int wheel;
        float object_z;
        float rows[3][3];
        float x, y, z;
    } cases[] = {
        {0, 40.0f, {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}, 80.0f, 150.0f, 40.0f},
        {4, 40.0f, {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}, 0.0f, 0.0f, 40.0f},
        {1, 60.0f, {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}, -80.0f, 150.0f, 0.8f * 60.0f + 0.2f * 40.0f},
        {2, 1040.0f, {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}, 80.0f, -150.0f, 40.0f},
    };
    for (const Case& c : cases) {
        tvx::Matrix4 m;
        ASSERT_TRUE(rig.vehicle->wheel_matrix(c.wheel, c.object_z, m)) << c.wheel;
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(m.m[4 * r + k], c.rows[r][k], 0.02f) << c.wheel << " row " << r;
        EXPECT_NEAR(m.m[12], c.x, 0.5f) << c.wheel;
        EXPECT_NEAR(m.m[13], c.y, 0.5f) << c.wheel;
        EXPECT_NEAR(m.m[14], c.z, 0.5f) << c.wheel;
    }
    tvx::Matrix4 untouched;
    untouched.m[0] = 7.0f;
    EXPECT_FALSE(rig.vehicle->wheel_matrix(5, 0.0f, untouched));
    EXPECT_FALSE(rig.vehicle->wheel_matrix(-1, 0.0f, untouched));
    EXPECT_FALSE(rig.vehicle->wheel_matrix(0, std::numeric_limits<float>::quiet_NaN(), untouched));
    EXPECT_EQ(untouched.m[0], 7.0f);
}

TEST(Vehicle, DestroyingAnActiveVehicleTakesItOutOfTheWorld)
{
    Rig rig;
    rig.run(0.5f);
    rig.vehicle.reset();
    rig.world.step(vehicle_rig::step); // would step a freed vehicle
    EXPECT_EQ(rig.world.rigid_body_count(), 2u);
}

// A hard point may lie anywhere: a wheel far beyond the chassis's box is
// built like the others and carries the car; a vehicle without wheels is
// still refused.
TEST(Vehicle, WheelsOutsideTheChassisAreBuilt)
{
    std::string text = vehicle_rig::car_text();
    text.replace(text.find("-80 150 -20"), 11, "-80 900 -20");
    std::unique_ptr<vehicle_rig::Rig> rig;
    ASSERT_NO_THROW(rig = std::make_unique<vehicle_rig::Rig>(text));
    ASSERT_EQ(rig->vehicle->kit().wheel_count(), 4);
    rig->run(2.0f);
    const plat::physics::Vec3 at = rig->chassis->position();
    EXPECT_TRUE(std::isfinite(at.x) && std::isfinite(at.y) && std::isfinite(at.z));
    // Resting on its wheels: above the ground, not fallen through it.
    EXPECT_GT(at.z, 0.0f);
    EXPECT_LT(at.z, 1.0f);
    for (int wheel = 0; wheel < 4; ++wheel) {
        tvx::Matrix4 m;
        ASSERT_TRUE(rig->vehicle->wheel_matrix(wheel, 0.0f, m)) << wheel;
        for (float v : m.m)
            EXPECT_TRUE(std::isfinite(v)) << wheel;
    }
    // The far wheel sits where its hard point puts it: 9 m along the chassis.
    tvx::Matrix4 far;
    ASSERT_TRUE(rig->vehicle->wheel_matrix(1, 0.0f, far));
    EXPECT_NEAR(far.m[13], at.y * 100.0f + 900.0f, 20.0f);

    plat::physics::DynamicsWorld world{plat::physics::WorldInfo{}};
    plat::physics::ShapeRef shape(plat::physics::make_box({0.88f, 1.98f, 0.28f}, 0.02f));
    plat::physics::RigidBody chassis(shape.get(), plat::physics::RigidBodyInfo{});
    EXPECT_THROW(tvx::Vehicle(vehicle_rig::read_info("<vehicle/>"), world, chassis, 0),
                 tvx::VehicleInfoError);
}

TEST(Vehicle, SkidCallbacksForEachWheelAndTheirCallOrder)
{
    // A locked car sliding sideways skids on every wheel. The last
    // callback leaves its methods out: it calls nothing.
    Rig rig(car_text("", "<skid_callback class_name=\"sounds\" above=\"up\" below=\"down\" during=\"on\" "
                         "repeat=\"2\" energy=\"500\" average_over=\"1\"/>"
                         "<skid_callback wheel=\"each\" energy=\"1e30\"/>"
                         "<skid_callback class_name=\"sounds\" energy=\"500\" average_over=\"1\"/>"));
    ASSERT_EQ(rig.vehicle->skid_callbacks().size(), 6u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(rig.vehicle->skid_callbacks()[std::size_t(i) + 1].wheel, i);
    std::vector<std::string> calls;
    rig.vehicle->set_skid_call(
        [&calls](tvx::script::idstring cls, tvx::script::idstring method, const std::vector<float>& args) {
            calls.push_back(cls.str() + "." + method.str() + "/" + std::to_string(args.size()));
        });
    rig.run(1.0f);
    EXPECT_TRUE(calls.empty());
    rig.vehicle->drive(0.0f, 0.0f, true, false);
    rig.chassis->set_linear_velocity({6.0f, 0.0f, 0.0f});
    rig.run(5.0f / 60.0f);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "sounds.up/2");
    EXPECT_EQ(calls[1], "sounds.on/2");
    EXPECT_EQ(calls[2], "sounds.on/2"); // three frames later
    rig.run(3.0f);
    EXPECT_EQ(calls.back(), "sounds.down/1");
    for (const std::string& call : calls)
        EXPECT_EQ(call.find("./"), std::string::npos) << "a call of no method: " << call;
}

} // namespace

namespace {

// The chassis's turn rate about the world's up axis, right turns positive.
float vehicle_test_right_turn_rate(const Rig& rig)
{
    return -rig.chassis->angular_velocity().z;
}

// How far the chassis's nose points down (sine of the pitch).
float vehicle_test_dive(const Rig& rig)
{
    const plat::physics::Quat q = rig.chassis->rotation();
    // z of the chassis's forward axis (+y) turned by q.
    return -(2.0f * (q.y * q.z + q.w * q.x));
}

// Full throttle for the seconds from rest, then the action.
void vehicle_test_speed_up(Rig& rig, float seconds)
{
    rig.run(1.0f);
    rig.vehicle->drive(0.0f, 1.0f, false, false);
    rig.run(seconds);
}

// Axle numbers for the four wheels: each its own, or one for the front pair
// and one for the back pair.
std::string vehicle_test_axles(std::string text, bool each_its_own)
{
    int i = 0;
    for (const char* point : {"\"80 150 -20\"", "\"-80 150 -20\"", "\"80 -150 -20\"", "\"-80 -150 -20\""}) {
        const std::size_t at = text.find(point) - std::string("hardpoint=").size();
        text.insert(at, "axle=\"" + std::to_string(each_its_own ? i : i / 2) + "\" ");
        ++i;
    }
    return text;
}

} // namespace

TEST(Vehicle, EveryValueOfTheDescriptionMovesTheVehicle)
{
    // Each case measures two cars that differ in one value; the first
    // measures more than the second.
    struct Case
    {
        const char* what;
        std::string more;
        std::string less;
        float (*measure)(const std::string& text);
        float margin;
    };
    const Case cases[] = {
        {"a brake pedal held for the time to block locks the wheels, which skid",
         car_text("", "<brake time_to_block=\"0.2\"/>"), car_text(),
         [](const std::string& text) {
             Rig rig(text);
             vehicle_test_speed_up(rig, 2.0f);
             rig.vehicle->drive(0.0f, -1.0f, false, false);
             rig.run(0.35f);
             return rig.vehicle->kit().wheel_state(0).skid;
         },
         1000.0f},
        {"light wheels speed up faster than heavy ones", car_text("mass=\"0\""), car_text("mass=\"300\""),
         [](const std::string& text) {
             Rig rig(text);
             vehicle_test_speed_up(rig, 1.5f);
             return rig.vehicle->kit().forward_speed();
         },
         0.5f},
        {"viscosity friction slows a coasting car", car_text("viscosity_friction=\"0\""),
         car_text("viscosity_friction=\"100\""),
         [](const std::string& text) {
             Rig rig(text);
             vehicle_test_speed_up(rig, 2.0f);
             rig.vehicle->drive(0.0f, 0.0f, false, false);
             rig.run(1.0f);
             return rig.vehicle->kit().forward_speed();
         },
         1.0f},
        {"the friction equalizer shares the grip of an axle's wheels, not of other axles'",
         vehicle_test_axles(car_text("", "<base friction_equalizer=\"1\"/>"), true),
         vehicle_test_axles(car_text("", "<base friction_equalizer=\"1\"/>"), false),
         [](const std::string& text) {
             // The centre of mass 0.5 m right of the middle.
             std::string offset = text;
             offset.replace(offset.find("mass=\"1000\""), 11,
                            "mass=\"1000\" center_of_mass_offset=\"50 0 0\"");
             Rig rig(offset);
             rig.run(1.0f);
             const plat::physics::RaycastVehicle& kit = rig.vehicle->kit();
             return kit.wheel_state(0).grip_load - kit.wheel_state(1).grip_load;
         },
         1000.0f},
        {"the pitch factor lets braking dip the nose", car_text("", "<base torque_pitch_factor=\"1\"/>"),
         car_text("", "<base torque_pitch_factor=\"0\"/>"),
         [](const std::string& text) {
             Rig rig(text);
             vehicle_test_speed_up(rig, 2.0f);
             rig.vehicle->drive(0.0f, -1.0f, false, false);
             float dive = 0.0f;
             for (int i = 0; i < 20; ++i) {
                 rig.run(vehicle_rig::step);
                 dive = std::fmax(dive, vehicle_test_dive(rig));
             }
             return dive;
         },
         0.003f},
        {"the yaw factor lets the wheels turn the car",
         car_text("", "<base torque_yaw_factor=\"1\" extra_torque_factor=\"0\"/>"),
         car_text("", "<base torque_yaw_factor=\"0.05\" extra_torque_factor=\"0\"/>"),
         [](const std::string& text) {
             Rig rig(text);
             vehicle_test_speed_up(rig, 2.0f);
             rig.vehicle->drive(1.0f, 0.0f, false, false);
             rig.run(0.2f);
             return vehicle_test_right_turn_rate(rig);
         },
         0.05f},
        {"a negative extra torque factor turns the car into the steering",
         car_text("", "<base extra_torque_factor=\"-2\"/>"),
         car_text("", "<base extra_torque_factor=\"0\"/>"),
         [](const std::string& text) {
             Rig rig(text);
             vehicle_test_speed_up(rig, 2.0f);
             rig.vehicle->drive(1.0f, 0.0f, false, false);
             rig.run(0.2f);
             return vehicle_test_right_turn_rate(rig);
         },
         0.05f},
        {"without positional friction a car parked across a slope creeps down it",
         car_text("", "<base max_velocity_for_positional_friction=\"0\"/>"), car_text(),
         [](const std::string& text) {
             const float slope = 15.0f * 0.017453292f;
             Rig rig(text, slope, 1.2f);
             // Turned a quarter about the slope's normal: its axles run down
             // the slope.
             const float s = std::sin(slope * 0.5f), c = std::cos(slope * 0.5f), h = std::sqrt(0.5f);
             rig.chassis->set_position_and_rotation({0.0f, 0.0f, 1.2f}, {s * h, -s * h, c * h, c * h});
             rig.run(1.0f);
             const float start = rig.chassis->position().y;
             rig.run(3.0f);
             return start - rig.chassis->position().y;
         },
         0.5f},
    };
    for (const Case& c : cases) {
        const float more = c.measure(c.more);
        const float less = c.measure(c.less);
        EXPECT_GT(more, less + c.margin) << c.what << ": " << more << " against " << less;
    }
}

TEST(Vehicle, MovingTheChassisCentreOfMassKeepsItsPlacementAndItsMotion)
{
    Rig rig;
    plat::physics::RigidBody& body = *rig.chassis;
    // The rig's vehicle has no offset: the centre stays at the box's middle.
    EXPECT_NEAR(body.principal_frame().translation.y, 0.0f, 1e-6f);
    ASSERT_TRUE(body.set_angular_velocity({0.0f, 0.0f, 2.0f}));
    ASSERT_TRUE(body.set_linear_velocity({1.0f, 0.0f, 0.0f}));
    const plat::physics::Vec3 position = body.position();
    const plat::physics::Vec3 at_point = body.point_velocity({position.x, position.y + 1.0f, position.z});
    ASSERT_TRUE(body.set_centre_of_mass({0.0f, 1.0f, 0.0f}));
    EXPECT_NEAR(body.position().x, position.x, 1e-5f);
    EXPECT_NEAR(body.position().y, position.y, 1e-5f);
    EXPECT_NEAR(body.centre_of_mass_world().y, position.y + 1.0f, 1e-5f);
    const plat::physics::Vec3 moved = body.linear_velocity();
    EXPECT_NEAR(moved.x, at_point.x, 1e-5f);
    EXPECT_NEAR(moved.y, at_point.y, 1e-5f);
    // A point that is not finite changes nothing.
    EXPECT_FALSE(body.set_centre_of_mass({std::nanf(""), 0.0f, 0.0f}));
    EXPECT_NEAR(body.principal_frame().translation.y, 1.0f, 1e-6f);
    // The chassis still stands and steps.
    rig.run(1.0f);
    EXPECT_TRUE(std::isfinite(body.position().z));
}

TEST(Vehicle, AboveTheFullSteeringSpeedOnlyForwardMotionNarrowsATanksSteering)
{
    // Full steering up to 1 m/s; 35 degrees at most.
    struct Case
    {
        const char* steering;
        bool reverse;
        bool narrowed;
    } cases[] = {{"<steering type=\"tank\" max_speed=\"100\"/>", true, false},
                 {"<steering type=\"tank\" max_speed=\"100\"/>", false, true},
                 {"<steering max_speed=\"100\"/>", true, true}};
    for (const Case& c : cases) {
        Rig rig(car_text("", c.steering));
        rig.run(1.0f);
        rig.vehicle->drive(0.0f, 0.6f, false, c.reverse);
        rig.run(2.5f);
        ASSERT_GT(std::fabs(rig.vehicle->kit().forward_speed()), 1.8f) << c.steering;
        rig.vehicle->drive(1.0f, 0.6f, false, c.reverse);
        rig.run(vehicle_rig::step);
        const float angle = rig.vehicle->kit().wheel_state(0).steering_angle;
        if (c.narrowed) {
            EXPECT_LT(angle, 0.3f) << c.steering << c.reverse;
        } else {
            EXPECT_NEAR(angle, 35.0f * 0.017453292f, 1e-4f) << c.steering << c.reverse;
        }
    }
}
