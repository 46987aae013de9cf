// The tilt constraint of the physics layer: it holds a body's roll about
// its forward axis to the target basis and leaves the other rotations and
// every translation free.
#include "platform/physics/tilt_constraint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

namespace pp = plat::physics;

// A 60 Hz step, so half a second is 30 steps.
constexpr float tilt_test_step = 1.0f / 60.0f;

// A 1 m box without gravity, kept awake.
struct TiltTestRig
{
    TiltTestRig()
    {
        pp::WorldInfo info;
        info.gravity = {0, 0, 0};
        world = std::make_unique<pp::DynamicsWorld>(info);
        pp::ShapeRef shape(pp::make_box({0.5f, 1.0f, 0.25f}, 0.0f));
        pp::RigidBodyInfo body_info;
        body_info.mass = 100.0f;
        // Without angular damping a free spin keeps its speed, so any roll that stops was stopped
        // by the constraint.
        body_info.angular_damping = 0.0f;
        body = std::make_unique<pp::RigidBody>(shape.get(), body_info);
        body->set_deactivation_mode(1);
        world->add(*body);
    }
    ~TiltTestRig()
    {
        // The constraint refers to the body, so it goes first, while body and world both still
        // exist.
        tilt.reset();
        world->remove(*body);
    }
    void run(float seconds)
    {
        // Rounding matters: the quotient may land just below a whole number, and truncating it
        // would lose a step.
        for (int i = 0; i < int(std::lround(seconds / tilt_test_step)); ++i)
            world->step(tilt_test_step);
    }
    // The body's axis i (0 right, 1 forward, 2 up) in world space.
    pp::Vec3 axis(int i) const
    {
        // The returned vectors are the columns of the rotation matrix of a unit quaternion; with
        // no rotation, axis 2 is {0, 0, 1}.
        const pp::Quat q = body->rotation();
        const float x = q.x, y = q.y, z = q.z, w = q.w;
        switch (i) {
        case 0:
            return {1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)};
        case 1:
            return {2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)};
        default:
            return {2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)};
        }
    }

    std::unique_ptr<pp::DynamicsWorld> world;
    std::unique_ptr<pp::RigidBody> body;
    std::unique_ptr<pp::TiltConstraint> tilt;
};

TEST(TiltConstraint, HoldsTheRollAndLeavesPitchYawAndTranslationFree)
{
    struct Case
    {
        const char* what;
        pp::Vec3 spin;
        bool constrained;
        bool expect_upright;
    };
    const Case cases[] = {
        {"roll without the constraint", {0, 1, 0}, false, false},
        {"roll is held", {0, 1, 0}, true, true},
        {"pitch stays free", {1, 0, 0}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TiltTestRig rig;
        // Built in every case, but it acts on the body only once added to the world, so the first
        // case shows the unheld roll.
        rig.tilt = std::make_unique<pp::TiltConstraint>(*rig.body);
        if (c.constrained) {
            ASSERT_TRUE(rig.tilt->add_to(*rig.world));
        }
        // At 1 rad/s for half a second a free body turns about 0.5 rad, which drops the up axis's
        // z to cos 0.5, about 0.88 and well under the 0.99 limit. Pitch lowers it just as roll
        // does, so a low value in the last case proves pitch is free.
        rig.body->set_angular_velocity(c.spin);
        rig.body->set_linear_velocity({0, 0, 2});
        rig.run(0.5f);
        EXPECT_EQ(rig.axis(2).z > 0.99f, c.expect_upright) << rig.axis(2).z;
        // Translation is free: the body moved up by about 1 m.
        EXPECT_NEAR(rig.body->position().z, 1.0f, 0.05f);
    }
}

TEST(TiltConstraint, TheBodyFollowsARewrittenBasis)
{
    TiltTestRig rig;
    rig.tilt = std::make_unique<pp::TiltConstraint>(*rig.body);
    ASSERT_TRUE(rig.tilt->add_to(*rig.world));
    // Leaning by 30 degrees about the forward axis (y).
    const float s = std::sin(0.5235988f);
    const float c = std::cos(0.5235988f);
    // Side and up are both turned about y, giving s = 0.5 and c = 0.866. They stay unit length and
    // at right angles, as the call demands. The body starts upright, so the constraint has to turn
    // it to the new basis.
    ASSERT_TRUE(rig.tilt->set_world_basis({c, 0, -s}, {0, 1, 0}, {s, 0, c}));
    rig.run(1.0f);
    EXPECT_NEAR(rig.axis(2).x, s, 0.02f);
    EXPECT_NEAR(rig.axis(2).z, c, 0.02f);
}

TEST(TiltConstraint, DegenerateBasesAreRefusedAndThePreviousStays)
{
    TiltTestRig rig;
    // Never added to a world: the basis is checked and stored without one.
    pp::TiltConstraint tilt(*rig.body);
    const float nan = std::nanf("");
    struct Case
    {
        const char* what;
        pp::Vec3 s, f, u;
    };
    const Case cases[] = {
        {"zero vectors", {0, 0, 0}, {0, 0, 0}, {0, 0, 1}},
        {"not a number", {nan, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {"not unit length", {2, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {"not at right angles", {1, 0, 0}, {1, 0, 0}, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(tilt.set_world_basis(c.s, c.f, c.u));
        // The basis in force before the calls is the world axes, so each vector still has a 1 on
        // its own axis after a refusal.
        EXPECT_EQ(tilt.side().x, 1.0f);
        EXPECT_EQ(tilt.forward().y, 1.0f);
        EXPECT_EQ(tilt.up().z, 1.0f);
    }
}

TEST(TiltConstraint, OneWorldAtATimeAndOutOfItWhenDestroyed)
{
    TiltTestRig rig;
    pp::DynamicsWorld other{pp::WorldInfo{}};
    rig.tilt = std::make_unique<pp::TiltConstraint>(*rig.body);
    EXPECT_FALSE(rig.tilt->in_world());
    ASSERT_TRUE(rig.tilt->add_to(*rig.world));
    // Adding again to the world it is already in succeeds, while a second world is refused until
    // the constraint leaves the first.
    EXPECT_TRUE(rig.tilt->add_to(*rig.world));
    EXPECT_FALSE(rig.tilt->add_to(other));
    // Destroyed, it no longer holds the roll, and the world steps on.
    rig.tilt.reset();
    // The spin is set after the constraint is gone; the same 0.5 rad roll as in the unconstrained
    // case must now appear.
    rig.body->set_angular_velocity({0, 1, 0});
    rig.run(0.5f);
    EXPECT_LT(rig.axis(2).z, 0.99f);
}

} // namespace
