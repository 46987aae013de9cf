// The layer's rigid-body world on its own: motion types keep the mass for
// the way back, non-finite input is refused, an object is in one world at a
// time, contacts are recorded only for listening bodies and only once per
// new point, and the pair filter keeps pairs apart.
#include "platform/physics/dynamics_world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using plat::physics::DynamicsWorld;
using plat::physics::RigidBody;
using plat::physics::RigidBodyInfo;
using plat::physics::ShapeRef;
using plat::physics::Vec3;

std::unique_ptr<RigidBody> dynamics_test_box(const Vec3& position, float mass, float half = 0.1f)
{
    ShapeRef shape(plat::physics::make_box({half - 0.005f, half - 0.005f, half - 0.005f}, 0.005f));
    RigidBodyInfo info;
    info.mass = mass;
    const float i = mass * (2.0f * half * half) / 3.0f;
    for (int k = 0; k < 9; ++k)
        info.inertia[k] = k % 4 == 0 ? i : 0.0f;
    info.position = position;
    return std::make_unique<RigidBody>(shape.get(), info);
}

TEST(DynamicsWorld, MotionTypesKeepTheMassForTheWayBack)
{
    DynamicsWorld world{plat::physics::WorldInfo{}};
    auto box = dynamics_test_box({0, 0, 1}, 2.0f);
    world.add(*box);
    EXPECT_NEAR(box->inverse_mass(), 0.5f, 1e-6f);
    box->set_motion_type(plat::physics::MOTION_KEYFRAMED);
    EXPECT_EQ(box->inverse_mass(), 0.0f);
    EXPECT_EQ(box->world(), &world); // taken out and put back
    box->set_motion_type(plat::physics::MOTION_FIXED);
    EXPECT_TRUE(box->is_fixed_in_world());
    EXPECT_FALSE(box->is_active());
    box->set_motion_type(plat::physics::MOTION_DYNAMIC);
    EXPECT_NEAR(box->inverse_mass(), 0.5f, 1e-6f);
    // A keyframed body does not fall; a dynamic one does.
    box->set_motion_type(plat::physics::MOTION_KEYFRAMED);
    world.step(0.1f);
    EXPECT_NEAR(box->position().z, 1.0f, 1e-6f);
    box->set_motion_type(plat::physics::MOTION_DYNAMIC);
    box->activate();
    world.step(0.1f);
    EXPECT_LT(box->position().z, 1.0f);
}

TEST(DynamicsWorld, RefusesNonFiniteInputAndASecondWorld)
{
    DynamicsWorld world{plat::physics::WorldInfo{}};
    DynamicsWorld other{plat::physics::WorldInfo{}};
    auto box = dynamics_test_box({0, 0, 0}, 1.0f);
    EXPECT_TRUE(world.add(*box));
    EXPECT_FALSE(other.add(*box));
    EXPECT_FALSE(other.remove(*box));
    EXPECT_FALSE(box->set_linear_velocity({NAN, 0, 0}));
    EXPECT_FALSE(box->set_position_and_rotation({0, INFINITY, 0}, {}));
    EXPECT_FALSE(box->apply_linear_impulse({0, 0, NAN}));
    world.set_gravity({NAN, 0, 0});
    world.step(NAN);
    world.step(0.1f);
    EXPECT_TRUE(std::isfinite(box->position().z));
    EXPECT_EQ(box->position().x, 0.0f);
    // A destroyed body leaves its world.
    box.reset();
    EXPECT_EQ(world.rigid_body_count(), 0u);
}

class DynamicsTestNoPairs : public plat::physics::PairFilter
{
  public:
    bool can_collide(const plat::physics::WorldObject&, const plat::physics::WorldObject&) override { return false; }
};

TEST(DynamicsWorld, ContactsOfListeningBodiesOnceAndFilteredPairsNever)
{
    DynamicsWorld world{plat::physics::WorldInfo{}};
    auto floor = dynamics_test_box({0, 0, -1}, 0.0f, 1.0f);
    floor->set_motion_type(plat::physics::MOTION_FIXED);
    auto box = dynamics_test_box({0, 0, 0.15f}, 1.0f);
    world.add(*floor);
    world.add(*box);
    int contacts = 0;
    for (int i = 0; i < 120; ++i) {
        world.step(1.0f / 60.0f);
        contacts += static_cast<int>(world.take_contact_events().size());
    }
    EXPECT_EQ(contacts, 0); // nobody listens
    box->set_position_and_rotation({0, 0, 0.5f}, {});
    box->activate();
    box->set_contact_listening(true);
    std::size_t first_step_points = 0;
    contacts = 0;
    for (int i = 0; i < 120; ++i) {
        world.step(1.0f / 60.0f);
        const auto events = world.take_contact_events();
        if (first_step_points == 0 && !events.empty()) {
            first_step_points = events.size();
            for (const auto& e : events) {
                EXPECT_TRUE((e.a == box.get() && e.b == floor.get()) || (e.a == floor.get() && e.b == box.get()));
                EXPECT_GT(e.approach_speed, 0.0f);
            }
        }
        contacts += static_cast<int>(events.size());
    }
    // A resting box keeps its contact points: they are reported when new,
    // not every step.
    EXPECT_GT(first_step_points, 0u);
    EXPECT_LT(contacts, 40);
    // With a filter that keeps every pair apart the box falls through.
    DynamicsTestNoPairs none;
    world.set_pair_filter(&none);
    world.refilter(*box);
    box->activate();
    for (int i = 0; i < 60; ++i)
        world.step(1.0f / 60.0f);
    EXPECT_LT(box->position().z, -1.0f);
}

} // namespace
