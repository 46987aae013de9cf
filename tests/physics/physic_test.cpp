// Live physics objects against a small host of their own: construction
// checks and motion types, the pair rule, ray settings, contact listening,
// quiet times, water events, keyframed following, network smoothing and the
// deactivation schedule.
#include "physics/mass_properties.h"
#include "physics/physic.h"
#include "scene/object3d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::Body;
using tvx::BodyTemplate;
using tvx::Vector3;
using tvx::script::idstring;
namespace flags = tvx::body_flags;

// Each test builds real bodies and either reads back their state or steps a real kit world and
// checks where they end up. The host below stands in for the game: it registers itself on
// construction, so bodies reach it without being handed a pointer, and it owns the kit world, the
// deactivation schedule and a recorder that answers and logs the event callbacks. The fixture
// makes bodies that all follow one shared scene object, and tests drive time by setting the host's
// frame step and calling update by hand. Bodies must be destroyed before the host, and the host
// before the template database it points to. Poses and velocities on a body are in engine units,
// those on its rigid body in kit units, 100 engine units to one.
class PhysicObjectsTestHost : public tvx::PhysicsHost
{
  public:
    PhysicObjectsTestHost() : world(plat::physics::WorldInfo{}) { register_host(this); }
    void add_body(Body* body) override
    {
        // The body's own world pointer is the record of membership, so a second add is skipped and
        // the kit never gets the same rigid body twice.
        if (body->world() == this)
            return;
        world.add(*body->rigid_body());
        body->set_world(this);
    }
    void remove_body(Body* body) override
    {
        // The mirror of the check in add_body: removing a body that is not in this world does
        // nothing, so teardown code may call it without asking first.
        if (body->world() != this)
            return;
        world.remove(*body->rigid_body());
        body->set_world(nullptr);
    }
    void add_phantom(tvx::Phantom* p) override
    {
        // Phantoms have no membership check, unlike bodies: each add must be paired with exactly
        // one remove.
        world.add(*p->kit_phantom());
        p->set_world(this);
    }
    void remove_phantom(tvx::Phantom* p) override
    {
        world.remove(*p->kit_phantom());
        p->set_world(nullptr);
    }
    // The interface asks for a mutable world from a const method, while the world is held here by
    // value, hence the cast.
    plat::physics::DynamicsWorld* kit_world() const override { return const_cast<plat::physics::DynamicsWorld*>(&world); }
    float frame_time_step() const override { return frame_step; }
    float unsimulated_time() const override { return 0.0f; }
    void world_bounds(Vector3& min, Vector3& max) const override
    {
        min = {-1e5f, -1e5f, -1e5f};
        max = {1e5f, 1e5f, 1e5f};
    }
    tvx::DeactivationSchedule& deactivation_schedule() override { return schedule; }
    tvx::PhysicsEvents& events() override { return recorded; }
    tvx::BodyTemplateDatabase* body_templates() const override { return templates; }

    struct Recorder : tvx::PhysicsEvents
    {
        float game_time() const override { return now; }
        // An empty name gives -1, the value that stands for no effect; any other name gives 3,
        // which is why the tests expect "effect 3" whatever effect they set.
        std::int32_t effect_id(idstring name) override { return name.empty() ? -1 : 3; }
        void play_effect(std::int32_t id, const Vector3&, const Vector3&) override
        {
            log.push_back("effect " + std::to_string(id));
        }
        // Replaces the list with whatever the test put in joined, without looking at the unit or
        // the body asked about.
        void collect_connected_bodies(tvx::Unit*, Body*, std::vector<Body*>& out) override { out = joined; }
        std::vector<Body*> joined;
        void water_collision(tvx::Unit*, idstring tag, Body*, idstring surface, bool entering, const Vector3&,
                             const Vector3&, const Vector3&) override
        {
            // One line per call, as "enter wet pond": the direction, the script tag, then the name
            // of the water surface.
            log.push_back(std::string(entering ? "enter " : "exit ") + tag.str() + " " + surface.str());
        }
        float now = 0.0f;
        std::vector<std::string> log;
    } recorded;
    plat::physics::DynamicsWorld world;
    tvx::DeactivationSchedule schedule;
    tvx::BodyTemplateDatabase* templates = nullptr;
    // A tenth of a second by default, so a move of 10 units between two updates is 100 units a
    // second. Tests set it to 0 to stand for a paused game.
    float frame_step = 0.1f;
};

class PhysicObjects : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        templates = std::make_unique<tvx::BodyTemplateDatabase>();
        host = std::make_unique<PhysicObjectsTestHost>();
        host->templates = templates.get();
    }
    void TearDown() override
    {
        // The order matters: a dying body still takes itself off the host's schedule, so the host
        // has to outlive the bodies, and the host keeps a raw pointer to the templates, so they go
        // last.
        bodies.clear();
        host.reset();
        templates.reset();
    }
    // Makes a sphere of radius 10 engine units that the fixture owns. The inertia is computed for
    // mass 1 whatever mass is passed, so a test that depends on the inertia of a heavier body has
    // to build its own. The new body is not yet enabled.
    Body* make(BodyTemplate t = BodyTemplate(), tvx::Unit* unit = nullptr, float mass = 1.0f)
    {
        plat::physics::ShapeRef shape(plat::physics::make_sphere(0.1f));
        tvx::MassProperties m;
        tvx::compute_sphere_mass_properties(0.1f, 1.0f, m);
        bodies.push_back(std::make_unique<Body>(shape.get(), mass, m.centre_of_mass, m.inertia, t, &object));
        bodies.back()->set_unit(unit);
        // The raw pointer stays good while later calls grow the vector, because the vector moves
        // only the unique_ptrs and not the bodies they own.
        return bodies.back().get();
    }
    // Units here are only distinct addresses, used to tell one owner from another; there is no
    // unit object behind them, so nothing may read through the pointer. The index runs from 0 to
    // 3, the size of the storage.
    tvx::Unit* unit(int i) { return reinterpret_cast<tvx::Unit*>(&unit_storage[i]); }

    alignas(8) char unit_storage[4] = {};
    std::unique_ptr<tvx::BodyTemplateDatabase> templates;
    std::unique_ptr<PhysicObjectsTestHost> host;
    tvx::Object3D object;
    std::vector<std::unique_ptr<Body>> bodies;
};

// The inertia has to be usable and the mass must not be negative; zero, infinite, oversized and
// not-a-number masses are all accepted. A fixed body skips the check, so the last row passes with
// both a negative mass and a zero tensor.
TEST_F(PhysicObjects, InvalidMassPropertiesRefuseTheBody)
{
    struct Case
    {
        const char* name;
        float mass;
        float inertia[9];
        std::uint32_t flags;
        bool valid;
    } cases[] = {
        {"mass 0, invertible inertia", 0.0f, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, true},
        {"negative mass", -1.0f, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, false},
        {"mass not a number", NAN, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, true},
        {"infinite mass", INFINITY, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, true},
        {"the largest mass in the kit", Body::maximum_mass, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, true},
        {"mass 4294967295", 4294967295.0f, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, true},
        {"twice the largest mass in the kit", 2.0f * Body::maximum_mass, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, true},
        {"zero inertia", 1.0f, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false},
        {"inertia not a number", 1.0f, {NAN, 0, 0, 0, 1, 0, 0, 0, 1}, 0, false},
        {"fixed never checks", -1.0f, {0, 0, 0, 0, 0, 0, 0, 0, 0}, flags::fixed, true},
    };
    plat::physics::ShapeRef shape(plat::physics::make_sphere(0.1f));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyTemplate t;
        // Added to the template's default flags rather than replacing them, so a row with 0 tests
        // an ordinary body.
        t.flags |= c.flags;
        if (c.valid) {
            EXPECT_NO_THROW(Body(shape.get(), c.mass, {}, c.inertia, t, nullptr));
        } else {
            // Written out instead of using a throw macro so that the message can be compared as
            // well as the type.
            try {
                Body b(shape.get(), c.mass, {}, c.inertia, t, nullptr);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Mass properties not valid to create rigid body");
            }
        }
    }
}

// The kit's contact solver takes a body whose inverse mass is below its
// float precision for one that cannot move: handed to it unbounded, such a
// body falls through fixed ground. A body of that mass is built all the
// same, and the kit gets the largest mass it solves, so the body rests.
class HeavyBodies : public PhysicObjects
{
  protected:
    void SetUp() override
    {
        PhysicObjects::SetUp();
        BodyTemplate fixed;
        fixed.flags |= flags::fixed;
        // The slab is 50 units thick each way from its centre, so with the centre at -50 its top
        // lies at z 0. A crate of half size 12 therefore rests with its centre at 12, the height
        // the tests expect.
        slab_at.world.set_translation({0, 0, -50});
        slab = std::make_unique<Body>(slab_shape.get(), 0.0f, plat::physics::Vec3{}, unit_inertia, fixed,
                                      &slab_at);
        host->add_body(slab.get());
        slab->set_enabled(true, true);
        crate_at.world.set_translation({0, 0, 100});
    }
    void TearDown() override
    {
        // The slab is not in the fixture's list, so it has to leave the world and be destroyed
        // before the base class resets the host.
        host->remove_body(slab.get());
        slab.reset();
        PhysicObjects::TearDown();
    }
    // Where a body at 100 units over the slab's top is after four seconds.
    float height_after_falling(plat::physics::RigidBody& body)
    {
        // 240 steps of a sixtieth of a second. The result is the height of the body's centre,
        // turned from kit units to engine units.
        for (int i = 0; i < 240; ++i)
            host->world.step(1.0f / 60.0f);
        return body.position().z * 100.0f;
    }

    const float unit_inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    plat::physics::ShapeRef slab_shape{plat::physics::make_box({5.0f, 5.0f, 0.5f}, 0.0f)};
    plat::physics::ShapeRef crate_shape{plat::physics::make_box({0.12f, 0.12f, 0.12f}, 0.0f)};
    tvx::Object3D slab_at;
    tvx::Object3D crate_at;
    std::unique_ptr<Body> slab;
};

TEST_F(HeavyBodies, TheKitAloneLetsTooHeavyABodyFallThroughTheGround)
{
    // One mass at the limit and one beyond it: the first must rest on the slab, the second must
    // fall through. This pins down that the limit is still needed and is not set too high.
    for (const float mass : {Body::maximum_mass, 1.0e8f}) {
        SCOPED_TRACE(mass);
        tvx::MassProperties m;
        tvx::compute_box_mass_properties({0.12f, 0.12f, 0.12f}, mass, m);
        plat::physics::RigidBodyInfo info;
        info.mass = mass;
        for (int i = 0; i < 9; ++i)
            info.inertia[i] = m.inertia[i];
        info.position = {0.0f, 0.0f, 1.0f};
        plat::physics::RigidBody crate(crate_shape.get(), info);
        // Goes straight into the kit world, past Body and its mass limit, so the bare solver is
        // what is measured.
        host->world.add(crate);
        const float z = height_after_falling(crate);
        host->world.remove(crate);
        if (mass > Body::maximum_mass)
            EXPECT_LT(z, -100.0f) << "the kit solves this mass now: the bound may go";
        else
            EXPECT_NEAR(z, 12.0f, 0.5f);
    }
}

// Checks that the limit holds on both ways in, the constructor and set_mass, and that it does not
// stick: a crate built at 1e9 and then set to 30 must report 30, not the limit.
TEST_F(HeavyBodies, BodiesOfAnyMassRestOnTheGroundWithTheKitsMassBounded)
{
    struct Case
    {
        const char* what;
        float built_with;
        float set_to; // 0: not set
        float kit_mass;
    };
    const Case cases[] = {
        {"a crate", 20.0f, 0.0f, 20.0f},
        {"the largest mass in the kit", Body::maximum_mass, 0.0f, Body::maximum_mass},
        {"mass 4294967295", 4294967295.0f, 0.0f, Body::maximum_mass},
        {"made light, set heavy", 20.0f, 1.0e9f, Body::maximum_mass},
        {"made heavy, set light", 1.0e9f, 30.0f, 30.0f},
        {"infinite mass", INFINITY, 0.0f, Body::maximum_mass},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An infinite mass comes with a finite inertia here: a tensor that
        // is not finite is refused.
        tvx::MassProperties m;
        tvx::compute_box_mass_properties({0.12f, 0.12f, 0.12f},
                                         std::isfinite(c.built_with) ? c.built_with : Body::maximum_mass, m);
        Body crate(crate_shape.get(), c.built_with, m.centre_of_mass, m.inertia, BodyTemplate(), &crate_at);
        // The mass is changed before the body enters the world, so the whole fall runs with the
        // final mass.
        if (c.set_to != 0.0f)
            crate.set_mass(c.set_to);
        host->add_body(&crate);
        EXPECT_FLOAT_EQ(crate.mass(), c.kit_mass);
        // The inertia is scaled with the mass: the body turns as the same
        // box of the kit's mass does.
        tvx::MassProperties kit;
        tvx::compute_box_mass_properties({0.12f, 0.12f, 0.12f}, c.kit_mass, kit);
        const plat::physics::Vec3 moments = crate.rigid_body()->local_inertia();
        // The tolerance is relative, a thousandth of the expected moment, because the moments
        // range from those of a 20 kg crate to those of the largest mass. The box is a cube, so
        // one axis speaks for all three.
        EXPECT_NEAR(moments.x, kit.inertia[0], kit.inertia[0] * 1e-3f);
        EXPECT_NEAR(height_after_falling(*crate.rigid_body()), 12.0f, 0.5f);
        // The crate lives only for this pass of the loop, so it must leave the world before it is
        // destroyed; this also clears the slab for the next case.
        host->remove_body(&crate);
    }
}

// A mass that is not a number builds a body the kit cannot move, as mass 0
// does: it stays where it was made.
TEST_F(HeavyBodies, AMassThatIsNotANumberMakesABodyThatCannotBeMoved)
{
    for (const float mass : {0.0f, NAN}) {
        SCOPED_TRACE(mass);
        Body crate(crate_shape.get(), mass, {}, unit_inertia, BodyTemplate(), &crate_at);
        host->add_body(&crate);
        // The body still counts as dynamic: it is the zero mass given to the kit that holds it in
        // place, not a change to a fixed motion type.
        EXPECT_EQ(crate.motion_type(), tvx::motion_types::dynamic);
        EXPECT_EQ(crate.mass(), 0.0f);
        EXPECT_FLOAT_EQ(height_after_falling(*crate.rigid_body()), 100.0f);
        host->remove_body(&crate);
    }
}

// Types are 1 for dynamic, 2 for keyframed and 3 for fixed. A fixed body starts as keyframed with
// 3 pending, and enabling it applies the pending type and clears it to 0. When both flags are set,
// fixed wins.
TEST_F(PhysicObjects, TemplateFlagsChooseTheMotionType)
{
    struct Case
    {
        std::uint32_t flags;
        std::int32_t motion, pending, after_enable;
    } cases[] = {{0, 1, 0, 1}, {flags::keyframed, 2, 0, 2}, {flags::fixed, 2, 3, 3}, {flags::fixed | flags::keyframed, 2, 3, 3}};
    for (const Case& c : cases) {
        BodyTemplate t;
        // Assigned, not added, so the template's default flags play no part in the table.
        t.flags = c.flags;
        Body* b = make(t);
        EXPECT_EQ(b->motion_type(), c.motion);
        EXPECT_EQ(b->pending_motion_type(), c.pending);
        b->set_enabled(true, true);
        EXPECT_EQ(b->motion_type(), c.after_enable);
        EXPECT_EQ(b->pending_motion_type(), 0);
        b->set_enabled(false, true);
    }
    // Keyframed with a false flag is dynamic.
    Body* b = make();
    b->set_keyframed(false);
    EXPECT_EQ(b->motion_type(), 1);
    b->set_fixed();
    // Already true although this body was never enabled.
    EXPECT_TRUE(b->fixed());
}

// Most rows use full masks and two different units, so that only the flag, ray response or motion
// type under test can decide the result. The first four rows turn to the group masks, which count
// between bodies of one unit or between two level bodies, but not between a level body and a
// unit's body.
TEST_F(PhysicObjects, PairRuleFollowsItsOrder)
{
    struct Side
    {
        int unit; // -1 none
        std::uint32_t group, collides, flags;
        std::uint32_t ray;
        int motion;
        // Index of the unit this side's body must not collide with, or -1 for none.
        int free_unit;
    };
    struct Case
    {
        const char* name;
        Side a, b;
        bool expected;
    } cases[] = {
        {"one unit, groups 0 and 1", {0, 1, ~1u, 0, 0, 1, -1}, {0, 2, ~2u, 0, 0, 1, -1}, true},
        {"one unit, both group 0", {0, 1, ~1u, 0, 0, 1, -1}, {0, 1, ~1u, 0, 0, 1, -1}, false},
        {"level bodies are mask-tested", {-1, 1, ~1u, 0, 0, 1, -1}, {-1, 1, ~1u, 0, 0, 1, -1}, false},
        {"level and unit bodies are not", {-1, 1, ~1u, 0, 0, 1, -1}, {0, 1, ~1u, 0, 0, 1, -1}, true},
        {"collision-free unit, asked first", {0, ~0u, ~0u, 0, 0, 1, 1}, {1, ~0u, ~0u, 0, 0, 1, -1}, false},
        {"collision-free unit, asked second", {1, ~0u, ~0u, 0, 0, 1, -1}, {0, ~0u, ~0u, 0, 0, 1, 1}, false},
        {"as ray against block", {0, ~0u, ~0u, flags::collides_as_ray, 0, 1, -1}, {1, ~0u, ~0u, 0, 0, 1, -1}, true},
        {"as ray against pass", {0, ~0u, ~0u, flags::collides_as_ray, 0, 1, -1}, {1, ~0u, ~0u, 0, 1, 1, -1}, false},
        {"pass against as ray", {1, ~0u, ~0u, 0, 2, 1, -1}, {0, ~0u, ~0u, flags::collides_as_ray, 0, 1, -1}, false},
        {"two minor bodies", {0, ~0u, ~0u, flags::minor_body, 0, 1, -1}, {1, ~0u, ~0u, flags::minor_body, 0, 1, -1}, false},
        {"no collision", {0, ~0u, ~0u, flags::no_collision, 0, 1, -1}, {1, ~0u, ~0u, 0, 0, 1, -1}, false},
        {"fixed and keyframed", {0, ~0u, ~0u, 0, 0, 3, -1}, {1, ~0u, ~0u, 0, 0, 2, -1}, false},
        {"ignore static against fixed", {0, ~0u, ~0u, flags::ignore_static, 0, 1, -1}, {1, ~0u, ~0u, 0, 0, 3, -1}, false},
        {"ignore static against dynamic", {0, ~0u, ~0u, flags::ignore_static, 0, 1, -1}, {1, ~0u, ~0u, 0, 0, 1, -1}, true},
        {"dynamic and fixed", {0, ~0u, ~0u, 0, 0, 1, -1}, {1, ~0u, ~0u, 0, 0, 3, -1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto build = [&](const Side& s) {
            BodyTemplate t;
            t.collision_group_mask = s.group;
            t.collides_with_mask = s.collides;
            t.flags = flags::initial | s.flags;
            t.ray_response = s.ray;
            Body* b = make(t, s.unit < 0 ? nullptr : unit(s.unit));
            b->set_motion_type(s.motion);
            b->collision_free_unit = s.free_unit < 0 ? nullptr : unit(s.free_unit);
            return b;
        };
        Body* a = build(c.a);
        Body* b = build(c.b);
        // Only the first body is asked, so a rule that has to work both ways needs a second row
        // with the sides swapped.
        EXPECT_EQ(a->can_collide_with(*b), c.expected);
    }
}

TEST_F(PhysicObjects, RayModesAndRayTypes)
{
    BodyTemplate t;
    t.ray_response = 2;
    EXPECT_EQ(make(t)->ray_mode(), idstring("ignore"));
    t.ray_response = 1;
    EXPECT_EQ(make(t)->ray_mode(), idstring("pass"));
    Body* b = make();
    EXPECT_EQ(b->ray_mode(), idstring("block"));
    b->add_ray_type(idstring("phantom"));
    // A new body starts with the "body" bit, 1. Adding "phantom" sets 2, giving 3, and removing
    // "body" leaves 2.
    EXPECT_EQ(b->body_template().ray_type_mask, 3u);
    b->remove_ray_type(idstring("body"));
    EXPECT_EQ(b->body_template().ray_type_mask, 2u);
    EXPECT_FALSE(b->has_ray_type(idstring("body")));
}

// A body listens while it has a script tag or a collision effect, and the state must reach the
// kit's rigid body too. Setting a tag over another, or clearing one that is already empty, must
// not upset that.
TEST_F(PhysicObjects, ContactListeningFollowsEffectAndScriptTag)
{
    Body* b = make();
    EXPECT_FALSE(b->listens_to_contacts());
    b->set_collision_script_tag(idstring("hit"));
    b->set_collision_script_tag(idstring("other")); // replacing keeps it on
    EXPECT_TRUE(b->rigid_body()->contact_listening());
    b->set_collision_script_tag(idstring());
    b->set_collision_script_tag(idstring());
    EXPECT_FALSE(b->listens_to_contacts());
    // Clearing an effect twice cannot push the listener below off, and a
    // later effect turns it on again.
    b->set_collision_effect_id(-1);
    b->set_collision_effect_id(-1);
    b->set_collision_effect(idstring("spark"));
    EXPECT_TRUE(b->rigid_body()->contact_listening());
    EXPECT_EQ(b->body_template().collision_effect_id, 3);
}

TEST_F(PhysicObjects, QuietTimeSuppressesRepeatsPerOtherBody)
{
    Body* other = make();
    Body* third = make();
    std::vector<tvx::QuietEntry> list;
    EXPECT_TRUE(Body::check_quiet_time(list, other, 0.5f, 1.0f));
    EXPECT_FALSE(Body::check_quiet_time(list, other, 0.5f, 1.3f)); // restarts the quiet period
    EXPECT_TRUE(Body::check_quiet_time(list, third, 0.5f, 1.35f));
    // The last contact with this body was at 1.3 and with the third at 1.35, so 0.6 and 0.55 have
    // passed. Both are beyond the 0.5 of quiet: both entries are dropped and only the new one
    // remains.
    EXPECT_TRUE(Body::check_quiet_time(list, other, 0.5f, 1.9f));
    EXPECT_EQ(list.size(), 1u); // expired entries dropped
}

TEST_F(PhysicObjects, WaterEntryAndExitPlayOncePerChange)
{
    BodyTemplate t;
    t.enter_water_effect = idstring("splash");
    t.exit_water_effect = idstring("drip");
    t.enter_water_script_tag = idstring("wet");
    t.exit_water_script_tag = idstring("dry");
    Body* b = make(t, unit(0));
    const Vector3 at{1, 2, 3};
    // The water surface's name reaches the callbacks; leaving without one
    // keeps the name of the water the body is in.
    b->set_in_water(0.7f, &at, nullptr, idstring("pond"));
    // The body is already in water, so a new nonzero value is no change: nothing is played and the
    // stored 0.7 stays. Only going from zero to nonzero or back counts.
    b->set_in_water(0.9f, nullptr, nullptr, idstring());
    EXPECT_EQ(b->in_water(), 0.7f);
    // Leaves with no position and no surface name; the log must still say "pond", the name kept
    // from the entry.
    b->set_in_water(0.0f, nullptr, nullptr, idstring());
    EXPECT_EQ(b->in_water(), 0.0f);
    EXPECT_EQ(host->recorded.log,
              (std::vector<std::string>{"effect 3", "enter wet pond", "effect 3", "exit dry pond"}));
}

TEST_F(PhysicObjects, EnablingGivesTheAnimationsVelocity)
{
    Body* b = make();
    b->previous_animated_position = {0, 0, 0};
    b->current_animated_position = {10, 0, 0};
    b->animated_time_step = 0.1f;
    b->set_enabled(true, true);
    // 10 units in 0.1 s is 100 engine units a second, which is 1 in kit units.
    EXPECT_NEAR(b->rigid_body()->linear_velocity().x, 1.0f, 1e-5f);
    b->set_enabled(true, true); // already enabled: nothing
    b->set_enabled(false, true);
    // With no time between the samples there is no velocity to work out, so enabling must give 0
    // and not the result of a division by zero.
    b->animated_time_step = 0.0f;
    b->set_enabled(true, true);
    EXPECT_EQ(b->rigid_body()->linear_velocity().x, 0.0f);
}

TEST_F(PhysicObjects, KeyframedBodyFollowsItsObjectAndComesToRest)
{
    BodyTemplate t;
    t.flags |= flags::keyframed;
    Body* b = make(t);
    b->set_enabled(true, true);
    for (int frame = 1; frame <= 5; ++frame)
        b->update();
    EXPECT_EQ(b->still_frames(), 4);
    object.local.set_translation({100, 0, 0});
    // Setting the local transform is not enough: the world transform has to be brought up to date
    // before the body's update looks at the object.
    object.update_world_transform();
    b->update();
    EXPECT_EQ(b->still_frames(), 0);
    EXPECT_NEAR(b->rigid_body()->position().x, 1.0f, 1e-5f);
    // Paused: nothing follows.
    host->frame_step = 0.0f;
    object.local.set_translation({200, 0, 0});
    object.update_world_transform();
    b->update();
    EXPECT_NEAR(b->rigid_body()->position().x, 1.0f, 1e-5f);
}

// The state is 100 units from the body and carries no velocity, so each update must cover a fifth
// of the way, 20 units. The blend moves the scene object as well, which is where the positions are
// read.
TEST_F(PhysicObjects, RemoteStateBlendsInOverFiveFrames)
{
    Body* b = make();
    b->set_enabled(true, false);
    b->set_remote_state({100, 0, 0}, tvx::GQuat(), {}, {}, 1.0f, 7);
    std::vector<float> xs;
    for (int frame = 0; frame < 5; ++frame) {
        b->update();
        xs.push_back(object.world.translation().x);
    }
    EXPECT_NEAR(xs[0], 20.0f, 1e-3f);
    EXPECT_NEAR(xs[1], 40.0f, 1e-3f);
    EXPECT_NEAR(xs[2], 60.0f, 1e-3f);
    EXPECT_NEAR(xs[3], 80.0f, 1e-3f);
    EXPECT_NEAR(xs[4], 100.0f, 1e-3f);
    EXPECT_FALSE(b->remote_pending());
    // Paused: the pending flag is cleared at once.
    host->frame_step = 0.0f;
    b->set_remote_state({0, 0, 0}, tvx::GQuat(), {}, {}, 2.0f, 8);
    b->update();
    EXPECT_FALSE(b->remote_pending());
}

TEST_F(PhysicObjects, RestoredSpinIsNotScaledLikeALength)
{
    Body* b = make();
    b->set_enabled(true, false);
    // Lengths are divided by 100 on the way to the kit, but a spin in radians has no length in it.
    // Scaled by mistake, the 2 would become 0.02.
    b->restore_state({0, 0, 0}, tvx::GQuat(), {0, 0, 0}, {0, 0, 2});
    EXPECT_NEAR(b->angular_velocity().z, 2.0f, 1e-5f);
}

TEST_F(PhysicObjects, DeactivationScheduleReleasesOnEveryFifteenthCall)
{
    Body* b = make();
    b->set_enabled(true, false);
    host->recorded.now = 0.0f;
    b->keep_active_for(1.0f);
    EXPECT_EQ(b->rigid_body()->deactivation_mode(), 1);
    // Each call passes a time well beyond the one second asked for, yet 14 calls must leave the
    // entry in place: the schedule looks at its entries only on every fifteenth. The mode is 1
    // while the body is held active and 2 once it is released.
    for (int call = 1; call < 15; ++call)
        host->schedule.update(5.0f);
    EXPECT_EQ(host->schedule.size(), 1u);
    host->schedule.update(5.0f);
    EXPECT_EQ(host->schedule.size(), 0u);
    EXPECT_EQ(b->rigid_body()->deactivation_mode(), 2);
    // A destroyed body leaves the schedule.
    b->keep_active_for(1.0f);
    // Destroying the body must take its entry out, or the schedule would be left with a pointer to
    // a dead body.
    bodies.clear();
    EXPECT_EQ(host->schedule.size(), 0u);
}

} // namespace

namespace {

TEST_F(PhysicObjects, PushesShareTheImpulseByMassAndSkipAZeroSum)
{
    Body* b = make();
    b->push(1.0f, {0, 0, 100}); // disabled: nothing
    b->set_enabled(true, false);
    // The push made while the body was disabled is lost, not stored up for when it is enabled.
    EXPECT_EQ(b->velocity().z, 0.0f);
    b->push(1.0f, {0, 0, 100}); // 2 m M / (M + m) = 1: 1 N s on 1 kg
    EXPECT_NEAR(b->velocity().z, 100.0f, 1e-3f);
    // Back to rest, so that the next check sees only what the second push does.
    b->stop();
    b->push(-1.0f, {0, 0, 100}); // M + m = 0 would give not-a-number
    EXPECT_EQ(b->velocity().z, 0.0f);
    EXPECT_TRUE(std::isfinite(b->rigid_body()->linear_velocity().z));
}

} // namespace

namespace {

TEST_F(PhysicObjects, ConnectedMassSumsTheJoinedBodiesExceptKeyframedOnes)
{
    Body* b = make(BodyTemplate(), nullptr, 2.0f);
    EXPECT_NEAR(b->connected_mass(), 2.0f, 1e-5f); // no unit: only its own
    b->set_unit(unit(0));
    BodyTemplate keyframed;
    keyframed.flags |= flags::keyframed;
    // The body's own 2 and the joined 3 and 0 add up to 5; counting the keyframed body would give
    // 10.
    host->recorded.joined = {make(BodyTemplate(), unit(0), 3.0f), make(keyframed, unit(0), 5.0f),
                             make(BodyTemplate(), unit(0), 0.0f)};
    EXPECT_NEAR(b->connected_mass(), 5.0f, 1e-5f);
}

// A swept body thrown hard at a thin fixed slab stops on it: in no step
// does it sink into the slab by more than a quarter of its half size, nor
// pass through it.
TEST_F(PhysicObjects, SweptBodiesStopAtTheSurfaceTheyFallOnto)
{
    struct Case
    {
        const char* what;
        bool box;
        float speed; // engine units a second, straight down
    };
    const Case cases[] = {
        {"sphere, fast", false, 3000.0f},
        {"box, fast", true, 3000.0f},
        {"box, very fast", true, 9000.0f},
        {"sphere, as fast as a falling crate", false, 400.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh world for each case, so nothing is carried over from the one before. The bodies
        // of this test are not in the fixture's list and are destroyed at the end of each pass,
        // before the next call here resets the host.
        TearDown();
        SetUp();
        // The slab: 400 units square, 10 thick, its top at z 5.
        BodyTemplate fixed;
        fixed.flags |= flags::fixed;
        tvx::Object3D slab_object;
        plat::physics::ShapeRef slab_shape(plat::physics::make_box({2.0f, 2.0f, 0.05f}, 0.0f));
        const float no_inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        auto slab = std::make_unique<Body>(slab_shape.get(), 0.0f, plat::physics::Vec3{}, no_inertia, fixed,
                                           &slab_object);
        slab->set_enabled(true, false);
        // The falling body, 20 units across, swept.
        BodyTemplate swept;
        swept.sweep = true;
        // No bounce, so the body can settle within the 60 steps.
        swept.restitution = 0.0f;
        tvx::Object3D falling;
        falling.local.set_translation({0, 0, 200});
        falling.update_world_transform();
        plat::physics::ShapeRef shape(c.box ? plat::physics::make_box({0.1f, 0.1f, 0.1f}, 0.0f)
                                            : plat::physics::make_sphere(0.1f));
        tvx::MassProperties m;
        tvx::compute_sphere_mass_properties(0.1f, 1.0f, m);
        auto body = std::make_unique<Body>(shape.get(), 1.0f, m.centre_of_mass, m.inertia, swept, &falling);
        body->set_enabled(true, false);
        // At 3000 units a second and 30 steps a second the body covers 100 units a step, ten times
        // the slab's thickness, and even at 400 it covers about 13. Looking only at positions
        // between steps could miss the slab.
        body->rigid_body()->set_linear_velocity({0, 0, -c.speed * 0.01f});
        // The slab's top at 5 plus the body's half size of 10.
        const float rest = 5.0f + 10.0f;
        float lowest = 1e9f;
        for (int step = 0; step < 60; ++step) {
            host->world.step(1.0f / 30.0f);
            // The lowest point is kept over all steps, because a body that sank in and was pushed
            // out again would still end at the right height.
            lowest = std::min(lowest, body->rigid_body()->position().z * 100.0f);
        }
        EXPECT_GE(lowest, rest - 2.5f) << "the body went down to z " << lowest << " (at rest " << rest << ")";
        EXPECT_NEAR(body->rigid_body()->position().z * 100.0f, rest, 2.5f) << "and came to rest on the slab";
        body.reset();
        slab.reset();
    }
}

} // namespace

namespace {

// A spin that reaches a body from a save game or from a peer is radians a
// second, as the senders write it: it arrives whole, like the velocity.
TEST_F(PhysicObjects, ReceivedAndRestoredStatesKeepTheirSpin)
{
    struct Case
    {
        const char* what;
        bool remote;
    };
    const Case cases[] = {{"restored from a save game", false}, {"received from a peer", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Body* b = make();
        b->set_enabled(true, false);
        if (c.remote) {
            b->set_remote_state({0, 0, 0}, tvx::GQuat(), {100, 0, 0}, {0, 0, 2}, 1.0f, 3);
            b->update(); // the record reaches the rigid body on the next update
        } else {
            b->restore_state({0, 0, 0}, tvx::GQuat(), {100, 0, 0}, {0, 0, 2});
        }
        EXPECT_NEAR(b->velocity().x, 100.0f, 1e-3f);
        EXPECT_NEAR(b->angular_velocity().z, 2.0f, 1e-5f);
        b->set_enabled(false, false);
    }
}

// A dynamic body enabled with its velocity takes what its object did over
// the last two samples: the move and the turn.
TEST_F(PhysicObjects, EnablingWithVelocityTakesTheObjectsMoveAndTurn)
{
    struct Case
    {
        const char* what;
        float step; // the frame time step of the samples
        bool keep_velocity;
        float expected_x;    // engine units a second
        float expected_spin; // radians a second about z, in size
    };
    const Case cases[] = {
        {"10 units and 0.1 rad in 0.1 s", 0.1f, true, 100.0f, 1.0f},
        {"the same, enabled with no velocity", 0.1f, false, 0.0f, 0.0f},
        {"samples taken while paused", 0.0f, true, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The object is shared by all cases, so the last case's move and turn have to be undone
        // before the first sample.
        object.local = tvx::Matrix4::identity();
        object.update_world_transform();
        Body* b = make();
        host->frame_step = c.step;
        b->update(); // outside a world: the object's pose is sampled
        tvx::GQuat turn;
        turn.set_axis_angle({0, 0, 1}, 0.1f);
        object.local.set_rotation_translation(turn, {10, 0, 0});
        object.update_world_transform();
        // The second sample: 10 units and 0.1 rad after the first, which over 0.1 s gives 100
        // units a second and 1 rad a second.
        b->update();
        const tvx::Vector3 sampled_spin = b->animated_angular_velocity();
        EXPECT_NEAR(sampled_spin.length(), c.step > 0.0f ? 1.0f : 0.0f, 5e-3f);
        b->set_enabled(true, c.keep_velocity);
        EXPECT_NEAR(b->velocity().x, c.expected_x, 1e-2f);
        EXPECT_NEAR(b->angular_velocity().length(), c.expected_spin, 5e-3f);
        if (c.expected_spin > 0.0f) {
            // The table holds only the size of the spin, so this compares the sign with the
            // sampled one.
            EXPECT_NEAR(b->angular_velocity().z, sampled_spin.z, 1e-4f);
        }
        b->set_enabled(false, false);
    }
}

// A state that arrives for a body outside the world while the game stands
// still is dropped, and the body goes on sampling its object.
TEST_F(PhysicObjects, RemoteStateWhilePausedOutsideTheWorldSamplesTheObject)
{
    Body* b = make();
    host->frame_step = 0.0f;
    b->set_remote_state({100, 0, 0}, tvx::GQuat(), {}, {}, 1.0f, 3);
    object.local.set_translation({50, 0, 0});
    object.update_world_transform();
    b->update();
    EXPECT_FALSE(b->remote_pending());
    // The sample comes from the object at 50 and not from the received 100, and the object itself
    // must not have been moved either.
    EXPECT_NEAR(b->current_animated_position.x, 50.0f, 1e-4f);
    EXPECT_NEAR(object.world.translation().x, 50.0f, 1e-4f);
}

} // namespace

