// The layer's rigid-body world on its own: motion types keep the mass for
// the way back, non-finite input is refused, an object is in one world at a
// time, contacts are recorded only for listening bodies and only once per
// new point, the pair filter keeps pairs apart, and a mesh given in engine
// units lies where its scaled triangles are.
#include "platform/physics/dynamics_world.h"
#include "platform/physics/triangle_tree.h"
#include "platform/physics/world_queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <vector>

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

// A mesh in engine units (a flat grid of 8 x 8 quads, 400 units on a side),
// scaled into the world by 0.01 with a tree built at that scale, is hit
// where its triangles lie, across the whole grid: rays straight down meet
// it at z = 0, and a box dropped on it far from the middle comes to rest
// on it.
TEST(DynamicsWorld, AScaledMeshIsHitWhereItsTrianglesLie)
{
    std::vector<float> positions;
    std::vector<std::uint16_t> indices;
    constexpr int n = 8;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x)
            positions.insert(positions.end(), {-200.0f + 50.0f * x, -200.0f + 50.0f * y, 0.0f});
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const auto v = static_cast<std::uint16_t>(y * (n + 1) + x);
            const auto up = static_cast<std::uint16_t>(v + n + 1);
            indices.insert(indices.end(),
                           {v, static_cast<std::uint16_t>(v + 1), up, static_cast<std::uint16_t>(v + 1),
                            static_cast<std::uint16_t>(up + 1), up});
        }
    plat::physics::TriangleMeshView view;
    view.positions = reinterpret_cast<const std::uint8_t*>(positions.data());
    view.vertex_count = static_cast<int>(positions.size() / 3);
    view.indices = indices.data();
    view.triangle_count = static_cast<int>(indices.size() / 3);
    plat::physics::TriangleTree* tree = plat::physics::TriangleTree::build(view, 0.01f);
    ShapeRef shape(plat::physics::make_mesh(view, nullptr, 0.01f, 0.0f, tree));
    tree->release();
    RigidBodyInfo info;
    info.mass = 0.0f;
    RigidBody floor(shape.get(), info);
    DynamicsWorld world{plat::physics::WorldInfo{}};
    world.add(floor);

    const float points[][2] = {{0.0f, 0.0f}, {0.3f, 0.2f}, {1.7f, 1.6f}, {-1.9f, 0.4f}, {1.2f, -1.8f}};
    for (const auto& p : points) {
        float fraction = -1.0f;
        EXPECT_TRUE(
            plat::physics::reference_closest_ray(&world, {p[0], p[1], 1.0f}, {p[0], p[1], -1.0f}, fraction))
            << p[0] << " " << p[1];
        EXPECT_NEAR(fraction, 0.5f, 1e-4f) << p[0] << " " << p[1];
    }
    auto box = dynamics_test_box({1.5f, -1.5f, 0.3f}, 1.0f);
    world.add(*box);
    for (int i = 0; i < 120; ++i)
        world.step(1.0f / 60.0f);
    EXPECT_NEAR(box->position().z, 0.1f, 0.02f);
    world.remove(*box);
    world.remove(floor);
}

// Shapes of no extent (what an object with an empty bounding volume and no
// part radius gives) are built, and bodies of them fall onto a floor and
// stay on it like any other, as a point, a segment or a flat plate.
TEST(DynamicsWorld, ShapesOfNoExtentFallAndRestOnTheFloor)
{
    struct Case
    {
        const char* name;
        plat::physics::Shape* (*make)();
    };
    const Case cases[] = {
        {"sphere of radius 0", [] { return plat::physics::make_sphere(0.0f); }},
        {"box of no extent", [] { return plat::physics::make_box({0, 0, 0}, 0.0f); }},
        {"flat box", [] { return plat::physics::make_box({0.2f, 0.2f, 0}, 0.0f); }},
        {"capsule of radius 0", [] { return plat::physics::make_capsule({-0.1f, 0, 0}, {0.1f, 0, 0}, 0.0f); }},
    };
    DynamicsWorld world{plat::physics::WorldInfo{}};
    auto floor = dynamics_test_box({0, 0, -1}, 0.0f, 1.0f);
    world.add(*floor);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::physics::Shape* made = nullptr;
        ASSERT_NO_THROW(made = c.make());
        ShapeRef shape(made);
        RigidBodyInfo info;
        info.mass = 1.0f;
        for (int k = 0; k < 9; ++k)
            info.inertia[k] = k % 4 == 0 ? 0.01f : 0.0f;
        info.position = {0.1f, 0.2f, 0.5f};
        RigidBody body(shape.get(), info);
        world.add(body);
        for (int i = 0; i < 120; ++i)
            world.step(1.0f / 60.0f);
        // On the floor, not through it, and nowhere far (a segment may
        // roll about on it).
        const Vec3 p = body.position();
        EXPECT_GT(p.z, -0.02f);
        EXPECT_LT(p.z, 0.06f);
        EXPECT_LT(std::fabs(p.x - 0.1f) + std::fabs(p.y - 0.2f), 0.8f);
        world.remove(body);
    }
    world.remove(*floor);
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

// A body answers the placement it was given, the frame its shape is in,
// also when its centre of mass lies off its origin and its inertia tensor
// has principal axes of its own; the centre of mass is answered apart.
TEST(DynamicsWorld, ABodyAnswersItsOwnPlacementNotItsCentreOfMass)
{
    const float s = std::sqrt(0.5f);
    const struct
    {
        const char* name;
        Vec3 centre_of_mass;
        float inertia[9];
    } cases[] = {
        {"centred", {0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"centre of mass off the origin", {0.1f, 0, 0.3f}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"tilted principal axes", {0, 0.2f, 0}, {2, 0.5f, 0, 0.5f, 1, 0, 0, 0, 3}},
    };
    const Vec3 placed{1, 2, 3};
    const plat::physics::Quat turned{0, 0, s, s}; // a quarter turn about z
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShapeRef shape(plat::physics::make_box({0.2f, 0.2f, 0.2f}, 0.005f));
        RigidBodyInfo info;
        info.centre_of_mass = c.centre_of_mass;
        std::copy(std::begin(c.inertia), std::end(c.inertia), std::begin(info.inertia));
        info.position = placed;
        info.rotation = turned;
        RigidBody body(shape.get(), info);
        for (int pass = 0; pass < 2; ++pass) {
            const Vec3 p = body.position();
            EXPECT_NEAR(p.x, 1.0f, 1e-5f);
            EXPECT_NEAR(p.y, 2.0f, 1e-5f);
            EXPECT_NEAR(p.z, 3.0f, 1e-5f);
            const plat::physics::Quat q = body.rotation();
            const float dot = q.x * turned.x + q.y * turned.y + q.z * turned.z + q.w * turned.w;
            EXPECT_NEAR(std::fabs(dot), 1.0f, 1e-5f);
            // The quarter turn takes the centre of mass's x offset onto y.
            const Vec3 centre = body.centre_of_mass_world();
            EXPECT_NEAR(centre.x, 1.0f - c.centre_of_mass.y, 1e-5f);
            EXPECT_NEAR(centre.y, 2.0f + c.centre_of_mass.x, 1e-5f);
            EXPECT_NEAR(centre.z, 3.0f + c.centre_of_mass.z, 1e-5f);
            // Placing the body where it says it is leaves it there; the
            // second pass turns its principal axes to its frame's first,
            // which leaves its placement and its centre of mass as they were.
            ASSERT_TRUE(body.set_position_and_rotation(body.position(), body.rotation()));
            body.align_principal_axes();
            const plat::physics::Transform& principal = body.principal_frame();
            for (int i = 0; i < 9; ++i)
                EXPECT_FLOAT_EQ(principal.rotation[i], i % 4 == 0 ? 1.0f : 0.0f) << i;
            EXPECT_NEAR(principal.translation.y, c.centre_of_mass.y, 1e-6f);
        }
    }
}

} // namespace
