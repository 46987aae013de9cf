// The World's collision filter's phantom rules.
#include "physics/mass_properties.h"
#include "physics/physic.h"
#include "world/collision_filter.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using tvx::Vector3;

// The helpers make small spheres and keep them in the fixture's vectors, so the raw pointers they
// return last until the test ends. The tests then ask the filter directly, without stepping the
// world.
class WorldCollisionFilter : public ::testing::Test
{
  protected:
    void SetUp() override { world.create_physics_world(); }

    // The flags are added to those a new template already has, so this cannot clear a default
    // flag. A test that needs an exact set assigns body_template().flags afterwards.
    tvx::Body* body(std::uint32_t flags, tvx::Unit* unit = nullptr)
    {
        tvx::BodyTemplate t;
        t.flags |= flags;
        plat::physics::ShapeRef s(plat::physics::make_sphere(0.1f));
        tvx::MassProperties m;
        // The radius matches the sphere shape above, and the mass of 1 matches the one given to
        // the body.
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
        // The kind is written straight into the kit object's properties after construction, so
        // phantoms made here differ in nothing else.
        phantoms.back()->kit_phantom()->properties.phantom_kind = kind;
        return phantoms.back().get();
    }
    // Passes the two objects on in the order given, which lets the tests check that the answer
    // does not depend on it.
    bool collide(const tvx::Physic* a, const tvx::Physic* b)
    {
        return filter.can_collide(*a->kit_object(), *b->kit_object());
    }

    tvx::BodyTemplateDatabase templates;
    // Members are destroyed in reverse order, so the phantoms and bodies below go before the
    // world, and the world before the templates.
    tvx::World world{"", tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}}};
    tvx::CollisionFilter filter;
    std::vector<std::unique_ptr<tvx::Body>> bodies;
    std::vector<std::unique_ptr<tvx::Phantom>> phantoms;
};

TEST_F(WorldCollisionFilter, PhantomKindsDecideAgainstBodies)
{
    namespace f = tvx::body_flags;
    // Kinds 3, 4 and 7 are tried against a body with the flag they look for and against one with
    // no flags; kinds 5 and 0 accept a body with no flags at all.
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
        // Assigned rather than added: with the template's default flags still set, the plain
        // bodies would not be plain.
        b->body_template().flags = c.body_flags;
        tvx::Phantom* p = phantom(c.kind);
        EXPECT_EQ(collide(p, b), c.expected) << c.name;
        EXPECT_EQ(collide(b, p), c.expected) << c.name << " (other order)";
    }
    // A point sweep ignores its own body.
    tvx::Body* own = body(0);
    tvx::Phantom* sweep = phantom(5);
    // The table above shows kind 5 meeting a body without flags, so the refusal here comes from
    // this pointer alone.
    sweep->kit_phantom()->properties.ignored_body = own;
    EXPECT_FALSE(collide(sweep, own));
    // A phantom whose filter word is the default one meets only wheels.
    tvx::Phantom* quiet = phantom(0);
    // In the table a kind 0 phantom with its filter word untouched met a plain body; with this
    // word it needs the wheel flag.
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
    // The bare body comes straight from the physics kit and has no program object behind it, so
    // the filter has to answer without one.
    EXPECT_FALSE(filter.can_collide(*body(0)->kit_object(), *bare));
}

// Query phantoms never enter the physics world but meet what the same
// phantom would: wheel rays only bodies that collide with wheels.
TEST_F(WorldCollisionFilter, QueryPhantomsFollowThePhantomRules)
{
    namespace f = tvx::body_flags;
    // The wheel rays are kind 0 and get their rule from the filter word, while the push phantom
    // gets its rule from its kind.
    const tvx::CollisionQueryPhantom wheel_rays(0, nullptr, tvx::wheel_ray_filter_info);
    const tvx::CollisionQueryPhantom push(tvx::phantom_kinds::mover_push);
    EXPECT_EQ(wheel_rays.object().world(), nullptr);
    struct Case
    {
        const char* name;
        // A reference, so the query phantoms above must outlive the table.
        const tvx::CollisionQueryPhantom& phantom;
        // The minor body keeps the initial flags except the wheel one, so that one flag decides
        // its refusal.
        std::uint32_t body_flags;
        bool expected;
    } cases[] = {
        {"wheel rays, collides with wheels", wheel_rays, f::collides_with_wheels, true},
        {"wheel rays, minor body", wheel_rays, f::initial & ~f::collides_with_wheels, false},
        {"push, pushed by mover", push, f::pushed_by_mover, true},
        {"push, plain body", push, 0, false},
    };
    for (const Case& c : cases) {
        tvx::Body* b = body(0);
        b->body_template().flags = c.body_flags;
        EXPECT_EQ(c.phantom.accepts(*b->kit_object()), c.expected) << c.name;
    }
    auto bare = plat::physics::RigidBody::make_world_body();
    // The rule for bodies without a program object holds for query phantoms too.
    EXPECT_FALSE(wheel_rays.accepts(*bare));
}

} // namespace
