// The tilt controller of vehicles: a constraint that holds the chassis's
// roll to a target that blends from the chassis's up axis to the world's
// (leaning by the tilt angle about the forward axis), lets go while the
// vehicle lies on its side or roof, and follows the script switches.
#include "vehicle_test_rig.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using vehicle_rig::car_text;
using vehicle_rig::Rig;
using vehicle_rig::step;

const std::string tilt_car = car_text("", "<tilt_controller/>");

float tilt_test_dot(const tvx::Vector3& a, const tvx::Vector3& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// The chassis's up axis in world space.
tvx::Vector3 tilt_test_chassis_up(const Rig& rig)
{
    const plat::physics::Quat q = rig.vehicle->kit().chassis_rotation();
    return {2 * (q.x * q.z + q.w * q.y), 2 * (q.y * q.z - q.w * q.x), 1 - 2 * (q.x * q.x + q.y * q.y)};
}

TEST(VehicleTilt, OnlyDescriptionsWithATiltControllerHaveTheConstraintInTheWorldFromTheStart)
{
    Rig plain;
    EXPECT_EQ(plain.vehicle->tilt_constraint(), nullptr);
    EXPECT_FALSE(plain.vehicle->tilt_in_world());
    plain.vehicle->enable_tilt_controller();
    EXPECT_FALSE(plain.vehicle->tilt_in_world());

    Rig tilted(tilt_car);
    ASSERT_NE(tilted.vehicle->tilt_constraint(), nullptr);
    EXPECT_TRUE(tilted.vehicle->tilt_in_world());
    EXPECT_EQ(tilted.vehicle->tilt_blend_time(), 0.0f);
}

TEST(VehicleTilt, TheTargetBlendsOverOneSecondAndLeansByTheTiltAngle)
{
    struct Case
    {
        float seconds;
        float blend;
        // The range of the target's lean from the vertical (degrees).
        float least;
        float most;
    };
    // Half way, the target is the half-leaned world up blended with the
    // chassis's up, which is already leaning towards it; from one second
    // on it is the world up leaned by the full angle.
    const Case cases[] = {
        {0.5f, 0.5f, 15.0f, 29.0f},
        {1.5f, 1.5f, 29.99f, 30.01f},
        {3.0f, 3.0f, 29.99f, 30.01f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        Rig rig(tilt_car, 0.0f, 0.7f);
        rig.vehicle->set_tilt(30.0f);
        rig.run(c.seconds);
        EXPECT_NEAR(rig.vehicle->tilt_blend_time(), c.blend, 1e-3f);
        const tvx::Vector3 s = rig.vehicle->tilt_target_side();
        const tvx::Vector3 f = rig.vehicle->tilt_target_forward();
        const tvx::Vector3 u = rig.vehicle->tilt_target_up();
        EXPECT_EQ(f.z, 0.0f);
        EXPECT_NEAR(tilt_test_dot(f, f), 1.0f, 1e-4f);
        EXPECT_NEAR(tilt_test_dot(u, u), 1.0f, 1e-4f);
        EXPECT_NEAR(tilt_test_dot(u, f), 0.0f, 1e-4f);
        EXPECT_NEAR(s.x, f.y * u.z - f.z * u.y, 1e-5f);
        EXPECT_NEAR(s.z, f.x * u.y - f.y * u.x, 1e-5f);
        const float lean = std::acos(u.z) * 57.29578f;
        EXPECT_GE(lean, c.least);
        EXPECT_LE(lean, c.most);
    }
}

TEST(VehicleTilt, TheChassisFollowsTheTarget)
{
    Rig rig(tilt_car, 0.0f, 0.7f);
    rig.vehicle->set_tilt(20.0f);
    rig.run(3.0f);
    const tvx::Vector3 up = tilt_test_chassis_up(rig);
    EXPECT_GT(tilt_test_dot(up, rig.vehicle->tilt_target_up()), 0.995f);
    EXPECT_NEAR(std::acos(up.z) * 57.29578f, 20.0f, 2.0f);
}

TEST(VehicleTilt, OnItsRoofTheConstraintLetsGoUntilHalfASecondOnTheWheels)
{
    // Upside down over flat ground.
    Rig rig(tilt_car, 3.14159265f, 1.0f);
    EXPECT_TRUE(rig.vehicle->tilt_in_world());
    rig.run(1.0f);
    EXPECT_FALSE(rig.vehicle->tilt_in_world());
    // The target is the chassis's own frame.
    const tvx::Vector3 up = tilt_test_chassis_up(rig);
    EXPECT_NEAR(tilt_test_dot(rig.vehicle->tilt_target_up(), up), 1.0f, 1e-4f);

    // Put back on its wheels.
    rig.chassis->set_position_and_rotation({0.0f, 0.0f, 0.7f}, plat::physics::Quat{});
    rig.chassis->set_linear_velocity({0, 0, 0});
    rig.chassis->set_angular_velocity({0, 0, 0});
    int frames = 0;
    while (!rig.vehicle->tilt_in_world() && frames < 240) {
        rig.run(step);
        ++frames;
        if (!rig.vehicle->tilt_in_world()) {
            EXPECT_LE(rig.vehicle->ground_time(), 0.5f);
        }
    }
    ASSERT_TRUE(rig.vehicle->tilt_in_world());
    EXPECT_GT(rig.vehicle->ground_time(), 0.5f);
    EXPECT_LE(rig.vehicle->ground_time(), 0.5f + step + 1e-4f);
    EXPECT_NEAR(rig.vehicle->tilt_blend_time(), step, 1e-6f);
}

TEST(VehicleTilt, DisablingTakesTheConstraintOutAndEnablingRestartsTheBlend)
{
    Rig rig(tilt_car, 0.0f, 0.7f);
    rig.run(2.0f);
    EXPECT_NEAR(rig.vehicle->tilt_blend_time(), 2.0f, 1e-3f);
    rig.vehicle->disable_tilt_controller();
    EXPECT_FALSE(rig.vehicle->tilt_in_world());
    // Long on the ground, but disabled: it stays out.
    rig.run(1.0f);
    EXPECT_FALSE(rig.vehicle->tilt_in_world());
    EXPECT_NEAR(rig.vehicle->tilt_blend_time(), 2.0f, 1e-3f);
    rig.vehicle->enable_tilt_controller();
    EXPECT_TRUE(rig.vehicle->tilt_in_world());
    EXPECT_EQ(rig.vehicle->tilt_blend_time(), 0.0f);
    rig.run(step);
    EXPECT_NEAR(rig.vehicle->tilt_blend_time(), step, 1e-6f);
}

TEST(VehicleTilt, DestroyingTheVehicleTakesTheConstraintOutOfTheWorld)
{
    Rig rig(tilt_car, 0.0f, 0.7f);
    rig.run(0.5f);
    rig.vehicle.reset();
    // The chassis rolls freely now, and the world steps on.
    rig.chassis->set_angular_velocity({0.0f, 3.0f, 0.0f});
    for (int i = 0; i < 30; ++i)
        rig.world.step(step);
    const plat::physics::Quat q = rig.chassis->rotation();
    EXPECT_LT(1 - 2 * (q.x * q.x + q.y * q.y), 0.99f);
}

} // namespace
