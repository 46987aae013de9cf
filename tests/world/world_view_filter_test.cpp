// The World's view tests and occluder test, and its collision filter's
// phantom rules.
#include "physics/mass_properties.h"
#include "physics/physic.h"
#include "scene/object3d.h"
#include "world/collision_filter.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using tvx::Vector3;

// A view from the origin along +y: the planes of a box |x| <= 500,
// |z| <= 500, 0 <= y <= 30000, normals pointing in.
tvx::WorldView world_view_box()
{
    tvx::WorldView v;
    const Vector3 points[6] = {{-500, 0, 0}, {500, 0, 0}, {0, 0, -500}, {0, 0, 500}, {0, 0, 0}, {0, 30000, 0}};
    const Vector3 normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}, {0, 1, 0}, {0, -1, 0}};
    for (int i = 0; i < 6; ++i) {
        v.plane_points[i] = points[i];
        v.plane_normals[i] = normals[i];
    }
    return v;
}

class WorldViewTests : public ::testing::Test
{
  protected:
    void SetUp() override { world.set_view(world_view_box()); }
    tvx::BodyTemplateDatabase templates;
    tvx::World world{""};
};

TEST_F(WorldViewTests, InViewFollowsDistancesAndPlaneMargins)
{
    struct Case
    {
        const char* name;
        Vector3 p;
        bool expected;
    } cases[] = {
        {"inside, deep", {0, 5000, 0}, true},
        {"just outside, 1000 away", {-900, 400, 0}, true},   // not beyond the margin: decided in view
        {"outside beyond the margin, near", {-1100, 10, 0}, true},
        {"outside beyond the margin, 2000 away", {-1900, 500, 0}, false},
        {"too far whatever the planes", {0, 20000, 0}, false},
        {"inside within the margin of a plane", {-450, 5000, 0}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(world.in_view(c.p), c.expected) << c.name;
    world.set_in_view_options(1000, 100, 20000);
    EXPECT_TRUE(world.in_view({0, 19000, 0}));
    EXPECT_FALSE(world.in_view({-1300, 10, 0})); // 1300 away, beyond the new near distance
    // The distance scale multiplies the distance before the far test.
    tvx::WorldView zoomed = world_view_box();
    zoomed.distance_scale = 2.0f;
    world.set_view(zoomed);
    EXPECT_FALSE(world.in_view({0, 11000, 0}));
}

TEST_F(WorldViewTests, OccludedWhenOneOfTheFirstSixVolumesHoldsTheSphere)
{
    // One volume: the slab 0 <= x <= 10 (planes n.p - d <= 0 inside).
    world.occluder_set.occluders = {{1, 0, 0, 10, -1, 0, 0, 0}};
    EXPECT_TRUE(world.occluded({5, 0, 0}, 1.0f));
    EXPECT_TRUE(world.occluded({10, 0, 0}, 0.0f)); // on a plane, radius 0
    EXPECT_FALSE(world.occluded({9.5f, 0, 0}, 1.0f));
    // Only the first six volumes are asked.
    std::vector<std::vector<float>> many(6, std::vector<float>{1, 0, 0, -1000});
    many.push_back({1, 0, 0, 10, -1, 0, 0, 0});
    world.occluder_set.occluders = many;
    EXPECT_FALSE(world.occluded({5, 0, 0}, 1.0f));
}

class WorldCollisionFilter : public ::testing::Test
{
  protected:
    void SetUp() override { world.create_physics_world(); }

    tvx::Body* body(std::uint32_t flags, tvx::Unit* unit = nullptr)
    {
        tvx::BodyTemplate t;
        t.flags |= flags;
        plat::physics::ShapeRef s(plat::physics::make_sphere(0.1f));
        tvx::MassProperties m;
        tvx::compute_sphere_mass_properties(0.1f, 1.0f, m);
        bodies.push_back(std::make_unique<tvx::Body>(s.get(), 1.0f, m.centre_of_mass, m.inertia, t, nullptr));
        bodies.back()->set_unit(unit);
        return bodies.back().get();
    }
    tvx::Phantom* phantom(int kind)
    {
        tvx::BodyTemplate t;
        plat::physics::ShapeRef s(plat::physics::make_sphere(0.1f));
        phantoms.push_back(std::make_unique<tvx::Phantom>(s.get(), t, nullptr));
        phantoms.back()->kit_phantom()->properties.phantom_kind = kind;
        return phantoms.back().get();
    }
    bool collide(const tvx::Physic* a, const tvx::Physic* b)
    {
        return filter.can_collide(*a->kit_object(), *b->kit_object());
    }

    tvx::BodyTemplateDatabase templates;
    tvx::World world{""};
    tvx::CollisionFilter filter;
    std::vector<std::unique_ptr<tvx::Body>> bodies;
    std::vector<std::unique_ptr<tvx::Phantom>> phantoms;
};

TEST_F(WorldCollisionFilter, PhantomKindsDecideAgainstBodies)
{
    namespace f = tvx::body_flags;
    struct Case
    {
        const char* name;
        int kind;
        std::uint32_t body_flags;
        bool expected;
    } cases[] = {
        {"mover collision, collides with mover", 3, f::collides_with_mover, true},
        {"mover collision, plain body", 3, 0, false},
        {"mover push, pushed by mover", 4, f::pushed_by_mover, true},
        {"mover push, plain body", 4, 0, false},
        {"point sweep, any body", 5, 0, true},
        {"vehicle, collides with wheels", 7, f::collides_with_wheels, true},
        {"vehicle, plain body", 7, 0, false},
        {"plain phantom, default filter word", 0, 0, true},
    };
    for (const Case& c : cases) {
        tvx::Body* b = body(c.body_flags & ~0u);
        b->body_template().flags = c.body_flags;
        tvx::Phantom* p = phantom(c.kind);
        EXPECT_EQ(collide(p, b), c.expected) << c.name;
        EXPECT_EQ(collide(b, p), c.expected) << c.name << " (other order)";
    }
    // A point sweep ignores its own body.
    tvx::Body* own = body(0);
    tvx::Phantom* sweep = phantom(5);
    sweep->kit_phantom()->properties.ignored_body = own;
    EXPECT_FALSE(collide(sweep, own));
    // A phantom whose filter word is the default one meets only wheels.
    tvx::Phantom* quiet = phantom(0);
    quiet->kit_phantom()->filter_info = 0xF0000000u;
    tvx::Body* plain = body(0);
    plain->body_template().flags = 0;
    tvx::Body* wheels = body(0);
    wheels->body_template().flags = f::collides_with_wheels;
    EXPECT_FALSE(collide(quiet, plain));
    EXPECT_TRUE(collide(quiet, wheels));
}

TEST_F(WorldCollisionFilter, PhantomsAndBodiesWithoutProgramObjects)
{
    // Kinds 3 and 5 never collide, in either order.
    tvx::Phantom* mover = phantom(3);
    tvx::Phantom* sweep = phantom(5);
    EXPECT_FALSE(collide(mover, sweep));
    EXPECT_FALSE(collide(sweep, mover));
    // A body never collides with a rigid body the program did not make.
    auto bare = plat::physics::RigidBody::make_world_body();
    EXPECT_FALSE(filter.can_collide(*body(0)->kit_object(), *bare));
}

} // namespace
