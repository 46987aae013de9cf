// Physics effects acting on bodies of a real World at its fixed physics
// step (60 steps a second, no gravity, no damping): velocities after
// pushes, forces, accelerations and damping against hand-computed values,
// and the shapes that choose what a world target acts on.
#include "physics/mass_properties.h"
#include "physics/physic.h"
#include "physics_effects/physic_effect_definitions.h"
#include "physics_effects/physic_effect_manager.h"
#include "physics_effects/physic_effect_system.h"
#include "scene/object3d.h"
#include "support/problem_capture.h"
#include "support/world_test_rig.h"
#include "utility/xml_document.h"
#include "world/units/unit.h"
#include "world/units/unit_mover.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::Body;
using tvx::Vector3;
using tvx::physics_effects::EffectSource;
using tvx::physics_effects::PhysicEffectManager;
using tvx::script::idstring;

// The fixture gives the world the same rate through set_physics_rate(60), so a frame of this
// length holds one physics step. Changing one without the other would invalidate the step counts
// behind the expected velocities.
constexpr float physic_effect_step = 1.0f / 60.0f;

// Game time comes from two plain fields instead of a running game, so a test decides when time
// passes. run_steps moves now forward, while step keeps the fixed length.
class PhysicEffectClock : public tvx::PhysicsEvents
{
  public:
    float game_time() const override { return now; }
    float game_time_step() const override { return step; }
    float now = 0.0f;
    float step = physic_effect_step;
};

// Builds a world in which effects are the one source of motion. A test loads definitions as XML,
// adds boxes, starts an effect from a body or a point, steps the world and reads the velocities
// back. The fixture owns the objects, units and bodies, while the world and the manager work on
// plain pointers to them, so teardown order matters.
class PhysicEffectWorld : public ::testing::Test, protected world_test::WorldTestRig
{
  protected:
    void SetUp() override
    {
        make_body_templates();
        // Damping would take away a part of the speed in each step and pull the results off the
        // hand-computed values.
        templates->linear_damping = 0.0f;
        templates->angular_damping = 0.0f;
        tvx::WorldSystemRegistry systems;
        // The effect system has to be in the registry before the world is built from it, since the
        // manager fetched further down belongs to that world.
        tvx::install_physic_effect_system(systems, {});
        world = std::make_unique<tvx::World>("", systems,
                                             tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
        // A wall clock that stands still keeps the results independent of how fast the test
        // machine runs.
        world->set_wall_clock([] { return 0.0; });
        world->set_physics_rate(60);
        // The world keeps working with this member of the fixture, so the world has to be released
        // while the clock is still alive. TearDown takes care of that.
        world->set_physics_events(&clock);
        world->set_gravity({0, 0, 0});
        world->objects[idstring("marker")] = &marker;
        world->create_physics_world();
        // The pointer is borrowed from the world and goes stale once release_world has run.
        manager = tvx::physic_effect_manager_of(*world);
        ASSERT_NE(manager, nullptr);
    }
    void TearDown() override
    {
        // Effects stop first, while the bodies they act on still exist. Bodies go before the units
        // they point to, and the scene objects go last because the bodies were built on their
        // addresses.
        manager->stop_all();
        bodies.clear();
        units.clear();
        release_world();
        objects.clear();
    }
    // Fails on a reported problem as well as on a parse error, so a test that expects a report has
    // to parse its text itself. A failed assertion leaves this helper, not the calling test, which
    // is then marked as failed but runs on.
    void load(const std::string& text)
    {
        tvx::XMLDocument document;
        ASSERT_TRUE(document.parse_memory(text)) << text;
        manager->load_root(document.root(), "p_test.xml");
        ASSERT_EQ(problems.text(), "");
    }
    // A box of 10 units half extent (a 0.2 m cube) of the given mass.
    // Slot -1 makes a body of the level, of no unit.
    Body* add_box(const std::string& name, const Vector3& position, float mass = 1.0f, std::int32_t slot = 1)
    {
        auto object = std::make_unique<tvx::Object3D>(idstring(name));
        object->local.set_translation(position);
        // The world transform is brought up to date before the body is built on the object, so the
        // body does not start from a stale pose.
        object->update_world_transform();
        tvx::BodyTemplate t;
        t.name = idstring(name);
        t.linear_damping = 0.0f;
        t.angular_damping = 0.0f;
        // Shape sizes are in metres and positions in units of a centimetre, so 0.1 here is 10
        // units. The core box is made smaller by the convex radius, 0.1 - 0.005 = 0.095, and the
        // rounding brings it back to 0.1. The mass properties below use the full 0.1.
        const float h = 0.1f;
        const float radius = 0.005f;
        plat::physics::ShapeRef shape(plat::physics::make_box({h - radius, h - radius, h - radius}, radius));
        tvx::MassProperties m;
        tvx::compute_box_mass_properties({h, h, h}, mass, m);
        auto body = std::make_unique<Body>(shape.get(), mass, m.centre_of_mass, m.inertia, t, object.get());
        Body* b = body.get();
        // The world is given a plain pointer; ownership stays with the fixture's bodies list.
        world->updated_objects.push_back(b);
        bodies.push_back(std::move(body));
        objects.push_back(std::move(object));
        // Shapes find the bodies of units only.
        if (slot >= 0) {
            // The unit's number is the count of units so far, so it differs between boxes of one
            // test. It has nothing to do with the slot, which is what the slots attribute of a
            // shape is matched against.
            units.push_back(std::make_unique<tvx::Unit>(static_cast<std::int32_t>(units.size())));
            units.back()->set_slot(slot);
            b->set_unit(units.back().get());
        }
        b->set_enabled(true, true);
        return b;
    }
    // Frames of one physics step each.
    void run_steps(int steps)
    {
        for (int i = 0; i < steps; ++i) {
            // The clock moves before the update, so whatever asks for the game time during the
            // step sees the time of that step.
            clock.now += physic_effect_step;
            // The small surplus keeps rounding from leaving the frame just short of a step, which
            // would skip it. It adds up to an extra step after about 10000 frames, far more than a
            // test here runs.
            world->update(physic_effect_step * 1.0001f);
        }
    }
    // Starts an effect with a body as its source and no position, which suits effects with a unit
    // target. The result is the id of the playing effect, or -1 when nothing was started.
    std::int32_t play_from(const char* name, Body* body)
    {
        EffectSource source;
        source.body = body->script_value();
        return manager->play(idstring(name), source);
    }
    // Starts an effect at a point with no source body, as the world targets below need.
    std::int32_t play_at(const char* name, const Vector3& p)
    {
        EffectSource source;
        source.position = p;
        // The flag marks the position as given, so that the origin, which many tests use, still
        // counts as a place.
        source.has_position = true;
        return manager->play(idstring(name), source);
    }

    ProblemCapture problems;
    PhysicEffectClock clock;
    tvx::Object3D marker;
    // Not owned: it belongs to the world and is set in SetUp.
    PhysicEffectManager* manager = nullptr;
    // The elements are held by unique_ptr so their addresses stay the same when a list grows, as
    // bodies, units and the world point at them. Members are destroyed in reverse order, so these
    // three would also go as bodies, units, objects without the explicit clearing.
    std::vector<std::unique_ptr<tvx::Object3D>> objects;
    std::vector<std::unique_ptr<tvx::Unit>> units;
    std::vector<std::unique_ptr<Body>> bodies;
};

// Compares each component on its own, so a failure shows which axis is off. A NaN fails with any
// tolerance, because no comparison with it holds, and a tolerance of 0 asks for the exact value.
void expect_velocity(const Body* body, const Vector3& expected, float tolerance = 0.05f)
{
    const Vector3 v = body->velocity();
    EXPECT_NEAR(v.x, expected.x, tolerance);
    EXPECT_NEAR(v.y, expected.y, tolerance);
    EXPECT_NEAR(v.z, expected.z, tolerance);
}

TEST_F(PhysicEffectWorld, ActionsOnTheSourceBodyGiveHandComputedVelocities)
{
    // An action and an effect may share a name, as push does here: play looks for the effect, and
    // the action attribute inside it looks for the action.
    load(R"x(<effects>
        <push name="push" velocity="vector(1000,0,0)" mass="1"/>
        <push name="heavy_push" velocity="vector(0,300,0)" mass="3"/>
        <force name="force" force="vector(0,0,6)"/>
        <accelerate name="accelerate" acceleration="vector(0,600,0)"/>
        <damp name="damp_velocity" velocity="vector(100,0,0)" time="1"/>
        <damp name="damp_now" position="vector(60,0,0)" time="0"/>
        <effect name="push"><unit action="push"/></effect>
        <effect name="heavy_push"><unit action="heavy_push"/></effect>
        <effect name="force"><unit action="force"/></effect>
        <effect name="accelerate"><unit action="accelerate"/></effect>
        <effect name="damp_velocity"><unit action="damp_velocity"/></effect>
        <effect name="damp_now"><unit action="damp_now"/></effect>
    </effects>)x");
    // One effect played on a fresh body. The mass is that of the body, M in the formula below,
    // while m is the mass attribute of the push.
    struct Case
    {
        const char* effect;
        float mass;
        int steps;
        Vector3 velocity;
    };
    // Pushes are impulses 2 m M / (m + M) v at once; forces, accelerations
    // and damping act in the steps after the one they were applied in.
    const Case cases[] = {
        // 2*1*1/2 * 1000 = 1000 units/s, once.
        {"push", 1.0f, 5, {1000, 0, 0}},
        // 2*3*1/4 * 300 = 450 units/s on a 1 kg body.
        {"heavy_push", 1.0f, 1, {0, 450, 0}},
        // 6 N on 2 kg: 3 m/s^2 = 300 units/s^2, for 9 steps: 45 units/s.
        {"force", 2.0f, 10, {0, 0, 45}},
        // 600 units/s^2 whatever the mass, 9 steps: 90 units/s.
        {"accelerate", 5.0f, 10, {0, 90, 0}},
        // (100 - 0) / 0.5 = 200 units/s^2 for one step: 3.333 units/s.
        {"damp_velocity", 1.0f, 2, {100.0f / 0.5f / 60.0f, 0, 0}},
        // Half the distance in one step: 0.5 * 60 / (1/60) = 1800 units/s.
        {"damp_now", 1.0f, 1, {1800, 0, 0}},
    };
    // The cases share one world and one starting place, so each has to clear away its effect and
    // its body before the next box is added.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.effect);
        Body* body = add_box(c.effect, {0, 0, 0}, c.mass);
        ASSERT_NE(play_from(c.effect, body), -1);
        run_steps(c.steps);
        expect_velocity(body, c.velocity);
        // Forces and accelerations go on until they are stopped, so the effect ends here and not
        // by itself.
        manager->stop_all();
        // The body stays in the fixture's list until teardown. Disabling it keeps it from
        // colliding with the next box, which starts at the same point.
        body->set_enabled(false, false);
    }
}

TEST_F(PhysicEffectWorld, ABodysVolumeAndAreaComeFromItsShape)
{
    // The velocity is an expression that reads the volume and area of the body being pushed. With
    // a push of mass 1 on a body of mass 1 the factor 2m/(m + M) is 1, so the body's velocity
    // shows the two values directly, scaled by 0.001.
    load(R"x(<effects>
        <push name="measure" velocity="vector(volume, area, 0) * 0.001" mass="1"/>
        <effect name="measure"><unit action="measure"/></effect>
    </effects>)x");
    // The fixture's box: 0.19 m a side without its convex radius.
    Body* body = add_box("measured", {0, 0, 0});
    ASSERT_NE(play_from("measure", body), -1);
    run_steps(2);
    // In units the side is 19, so the volume is 6859 and gives 6.859, and the area is 6 * 361 =
    // 2166 and gives 2.166. A size of 20, with the convex radius counted in, would give 8 and 2.4
    // and fail.
    const float side = 19.0f;
    expect_velocity(body, {side * side * side * 0.001f, 6.0f * side * side * 0.001f, 0.0f});
}

TEST_F(PhysicEffectWorld, AnAngularAccelerationSpinsEveryBoxAlike)
{
    load(R"x(<effects>
        <rot_accelerate name="spin" acceleration="vector(0,0,6)"/>
        <effect name="spin"><unit action="spin"/></effect>
    </effects>)x");
    // The heavier box has 20 times the inertia of the lighter one, so a plain torque would spin it
    // 20 times slower. Equal results show that the value is taken as an acceleration.
    for (float mass : {1.0f, 20.0f}) {
        Body* body = add_box("spinner", {0, 0, 0}, mass);
        play_from("spin", body);
        // The first step applies the acceleration and the other ten act on it: 6 * 10 / 60 = 1
        // rad/s.
        run_steps(11);
        // 6 rad/s^2 for 10 steps.
        EXPECT_NEAR(body->angular_velocity().z, 1.0f, 1e-3f) << mass;
        manager->stop_all();
        body->set_enabled(false, false);
    }
}

TEST_F(PhysicEffectWorld, AWorldPushScattersTheBoxesInsideItsSphereOnly)
{
    // The expression is worked out for each target, so a box is pushed along the line from the
    // source to itself. For the box at (50,0,0) the normal is (1,0,0) and the push (400,0,0).
    load(R"x(<effects>
        <push name="blast" velocity="normal(target - source) * 400" mass="1"/>
        <sphere name="round" radius="100"/>
        <effect name="blast"><world action="blast" shape="round"/></effect>
    </effects>)x");
    Body* east = add_box("east", {50, 0, 0});
    Body* north = add_box("north", {0, 100, 0}); // on the boundary: inside
    // Even the near side of this box is 140 units away, well outside the radius of 100.
    Body* far = add_box("far", {0, 0, 150});
    play_at("blast", {0, 0, 0});
    run_steps(2);
    expect_velocity(east, {400, 0, 0});
    expect_velocity(north, {0, 400, 0});
    expect_velocity(far, {0, 0, 0});
    // One push: the effect is over.
    run_steps(2);
    // An effect that has nothing left to do is dropped by the manager without a call to stop.
    EXPECT_EQ(manager->live_count(), 0u);
}

TEST_F(PhysicEffectWorld, ShapeSlotsChooseTheUnitsAndTheLevelsBodiesGoWithEverySlot)
{
    // The two shapes differ in their slots alone. The one without the attribute takes a body of
    // any slot and also one of no unit, while a list of slots leaves out the body of no unit.
    load(R"x(<effects>
        <accelerate name="lift" acceleration="vector(0,0,600)"/>
        <sphere name="every" radius="500"/>
        <sphere name="some" radius="500" slots="3 7"/>
        <effect name="every"><world action="lift" shape="every"/></effect>
        <effect name="some"><world action="lift" shape="some"/></effect>
    </effects>)x");
    struct Case
    {
        const char* effect;
        std::int32_t slot;
        bool moved;
    };
    const Case cases[] = {
        {"every", 1, true}, {"every", -1, true}, {"some", 3, true},
        {"some", 7, true},  {"some", 1, false},  {"some", -1, false},
    };
    for (const Case& c : cases) {
        // The slot is part of the trace because several cases play the same effect.
        SCOPED_TRACE(std::string(c.effect) + " slot " + std::to_string(c.slot));
        Body* body = add_box("probe", {0, 0, 10}, 1.0f, c.slot);
        play_at(c.effect, {0, 0, 0});
        run_steps(3);
        // A single step at 600 units/s^2 already gives 10 units/s, and a body left alone stays at
        // 0. The limit of 1 tells the two apart without depending on the exact number of steps.
        EXPECT_EQ(body->velocity().z > 1.0f, c.moved) << body->velocity().z;
        manager->stop_all();
        body->set_enabled(false, false);
    }
}

TEST_F(PhysicEffectWorld, ConeAndCylinderReachAsFarAsTheirDirectionSays)
{
    // dir (0,0,2) and length 100: the cone reaches 100 along z, the
    // cylinder 200; a zero dir finds nothing. A negative length reaches the
    // other way, and a negative radius as far as the positive one.
    load(R"x(<effects>
        <accelerate name="lift" acceleration="vector(0,0,600)"/>
        <cone name="cone" dir="vector(0,0,2)" length="100" radius="50"/>
        <cylinder name="cylinder" dir="vector(0,0,2)" length="100" radius="50"/>
        <cone name="flat" dir="vector(0,0,0)"/>
        <cone name="back_cone" length="-100" radius="-50"/>
        <cylinder name="back_cylinder" dir="vector(0,0,2)" length="-100" radius="-50"/>
        <effect name="back_cone"><world action="lift" shape="back_cone"/></effect>
        <effect name="back_cylinder"><world action="lift" shape="back_cylinder"/></effect>
        <effect name="cone"><world action="lift" shape="cone"/></effect>
        <effect name="cylinder"><world action="lift" shape="cylinder"/></effect>
        <effect name="flat"><world action="lift" shape="flat"/></effect>
    </effects>)x");
    struct Case
    {
        const char* effect;
        float height;
        bool moved;
    };
    // The height is the z of the box's centre, and the box reaches 10 units to either side. At 210
    // its near side is at 200, just where the cylinder ends, and it is still not found. The back
    // shapes are tried on both sides, to show that a negative length turns the shape round and
    // does not extend it both ways.
    const Case cases[] = {
        {"cone", 90.0f, true},
        {"cone", 150.0f, false},
        {"cylinder", 150.0f, true},
        {"cylinder", 210.0f, false},
        {"flat", 10.0f, false},
        {"back_cone", -90.0f, true},
        {"back_cone", 90.0f, false},
        {"back_cone", -150.0f, false},
        {"back_cylinder", -150.0f, true},
        {"back_cylinder", 150.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.effect) + " at " + std::to_string(c.height));
        Body* body = add_box("probe", {0, 0, c.height});
        play_at(c.effect, {0, 0, 0});
        run_steps(3);
        EXPECT_EQ(body->velocity().z > 1.0f, c.moved) << body->velocity().z;
        manager->stop_all();
        body->set_enabled(false, false);
    }
}

TEST_F(PhysicEffectWorld, AShapeOfANonFiniteSizeFindsNothingAndLeavesTheBodiesAlone)
{
    // An infinite or undefined size would hand the physics query a box
    // without bounds: such a shape finds nothing, while the same shapes of
    // a finite size find the box.
    load(R"x(<effects>
        <accelerate name="lift" acceleration="vector(0,0,600)"/>
        <sphere name="sphere_inf" radius="1/0"/>
        <sphere name="sphere_nan" radius="0/0"/>
        <cone name="cone_inf" length="1/0"/>
        <cone name="cone_wide" radius="1/0"/>
        <cylinder name="cylinder_inf" dir="vector(0,0,1/0)"/>
        <cylinder name="cylinder_nan" length="0/0"/>
        <cylinder name="cylinder" length="100"/>
        <effect name="sphere_inf"><world action="lift" shape="sphere_inf"/></effect>
        <effect name="sphere_nan"><world action="lift" shape="sphere_nan"/></effect>
        <effect name="cone_inf"><world action="lift" shape="cone_inf"/></effect>
        <effect name="cone_wide"><world action="lift" shape="cone_wide"/></effect>
        <effect name="cylinder_inf"><world action="lift" shape="cylinder_inf"/></effect>
        <effect name="cylinder_nan"><world action="lift" shape="cylinder_nan"/></effect>
        <effect name="cylinder"><world action="lift" shape="cylinder"/></effect>
    </effects>)x");
    struct Case
    {
        const char* effect;
        bool moved;
    };
    // The finite cylinder at the end is the counter-check: it finds a box at the same place, so
    // the other cases do not pass merely because the setup finds nothing.
    const Case cases[] = {{"sphere_inf", false}, {"sphere_nan", false},   {"cone_inf", false},
                          {"cone_wide", false},  {"cylinder_inf", false}, {"cylinder_nan", false},
                          {"cylinder", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.effect);
        Body* body = add_box("probe", {0, 0, 50});
        play_at(c.effect, {0, 0, 0});
        run_steps(3);
        EXPECT_EQ(body->velocity().z > 1.0f, c.moved) << body->velocity().z;
        // A NaN velocity is not greater than 1 and would pass the check above as not moved, so
        // both values are also tested for being finite.
        EXPECT_TRUE(std::isfinite(body->velocity().z) && std::isfinite(body->position().z));
        manager->stop_all();
        body->set_enabled(false, false);
    }
}

TEST_F(PhysicEffectWorld, AWorldTargetFarFromTheCameraFreezesItsBodiesOnceAndActsAgainInRange)
{
    load(R"x(<effects>
        <accelerate name="lift" acceleration="vector(0,0,600)"/>
        <push name="once" velocity="vector(0,0,300)"/>
        <sphere name="round" radius="50"/>
        <effect name="lift"><world action="lift" shape="round" culling_distance="200"/></effect>
        <effect name="once"><world action="once" shape="round" culling_distance="200"/></effect>
    </effects>)x");
    Vector3 camera{0, 0, 0};
    // The callback reads the local variable at each call, so assigning to camera is enough to move
    // the viewer between steps.
    manager->camera_position = [&camera] { return camera; };
    Body* far = add_box("far", {300, 0, 0});
    // Checked beforehand, so that the inactive state found below is known to come from the
    // culling.
    ASSERT_TRUE(far->active());
    play_at("lift", {300, 0, 0});
    // The target is 300 units from the camera and the culling distance is 200, so the body is put
    // to rest and gains no speed.
    run_steps(3);
    EXPECT_FALSE(far->active());
    expect_velocity(far, {0, 0, 0});
    // In range again: the acceleration acts.
    camera = {250, 0, 0};
    // The camera is now 50 units from the target. The same effect, still playing, has to wake the
    // body and push it again without being restarted.
    run_steps(3);
    EXPECT_GT(far->velocity().z, 1.0f);
    manager->stop_all();
    // A one-shot push is never culled.
    camera = {0, 0, 0};
    // About 424 units from the camera, beyond the culling distance, and far enough from the first
    // box for the sphere of radius 50 to miss that one.
    Body* other = add_box("other", {300, 300, 0});
    play_at("once", {300, 300, 0});
    run_steps(1);
    expect_velocity(other, {0, 0, 300});
}

// A culling distance is read as every float of the file: a text without a
// number is 0 (the reader names it), so a target away from the camera does
// not act; one given as written acts within it.
TEST_F(PhysicEffectWorld, ACullingDistanceIsReadAsAFloat)
{
    // Parsed here and not through load, because load fails on a reported problem and this text is
    // meant to cause one.
    tvx::XMLDocument document;
    ASSERT_TRUE(document.parse_memory(R"x(<effects>
        <accelerate name="lift" acceleration="vector(0,0,600)"/>
        <sphere name="round" radius="50"/>
        <effect name="unreadable"><world action="lift" shape="round" culling_distance="far"/></effect>
        <effect name="near"><world action="lift" shape="round" culling_distance="150"/></effect>
    </effects>)x"));
    manager->load_root(document.root(), "p_test.xml");
    // Exactly one report also shows that the readable distance of 150 raised none.
    ASSERT_EQ(problems.reported.size(), 1u) << problems.text();
    EXPECT_EQ(problems.count("\"far\" is not a number; read as 0"), 1u) << problems.text();
    Vector3 camera{0, 0, 0};
    manager->camera_position = [&camera] { return camera; };
    const struct
    {
        const char* effect;
        bool moved;
    } cases[] = {{"unreadable", false}, {"near", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.effect);
        // The target is 100 units from the camera: beyond a distance of 0, within one of 150.
        Body* body = add_box(c.effect, {100, 0, 0});
        play_at(c.effect, {100, 0, 0});
        run_steps(3);
        EXPECT_EQ(body->velocity().z > 1.0f, c.moved) << body->velocity().z;
        manager->stop_all();
        body->set_enabled(false, false);
    }
}

TEST_F(PhysicEffectWorld, ANonFiniteValueNeverReachesTheBody)
{
    // The five actions run in one effect on the same body, so a bad value let through by any of
    // them shows in the final state.
    load(R"x(<effects>
        <push name="nan_push" velocity="vector(0/0,0,0)"/>
        <force name="inf_force" force="vector(1/0,0,0)"/>
        <accelerate name="nan_accelerate" acceleration="vector(0,0/0,0)"/>
        <rot_accelerate name="inf_spin" acceleration="vector(0,0,1/0)"/>
        <damp name="nan_damp" velocity="vector(0/0,0,0)" time="0"/>
        <effect name="all">
            <unit action="nan_push"/><unit action="inf_force"/><unit action="nan_accelerate"/>
            <unit action="inf_spin"/><unit action="nan_damp"/>
        </effect>
    </effects>)x");
    Body* body = add_box("box", {0, 0, 0});
    play_from("all", body);
    run_steps(5);
    // Without gravity and damping nothing else moves the box, so the velocity has to be exactly 0
    // and needs no tolerance.
    expect_velocity(body, {0, 0, 0}, 0.0f);
    EXPECT_EQ(body->angular_velocity().z, 0.0f);
    EXPECT_TRUE(std::isfinite(body->position().x));
}

// A mover that does nothing by itself: its update is empty, so a change of its velocity can come
// from the applied action alone.
class PhysicEffectTestMover : public tvx::Mover
{
  public:
    PhysicEffectTestMover(tvx::Unit* unit, const Vector3& at) : Mover(tvx::CapsuleMoverData(), unit, at) {}
    // Offers the current position as the free one. The caller may pass null when it wants just the
    // answer.
    bool find_free_position(float, Vector3* out) override
    {
        if (out != nullptr)
            *out = position;
        return true;
    }
    bool is_on_floor() const override { return true; }
    void update(float, const Vector3&, const tvx::GQuat&) override {}
};

TEST_F(PhysicEffectWorld, ANonFiniteValueNeverReachesAUnitsMover)
{
    // A unit with a mover takes forces, pushes and accelerations into the
    // mover's velocity, which the character step then moves by.
    struct Case
    {
        const char* action;
        float mover_mass;
    };
    const Case cases[] = {
        {R"x(<push velocity="vector(0/0,0,0)"/>)x", 80.0f},
        {R"x(<push velocity="vector(10,0,0)" mass="0/0"/>)x", 80.0f},
        {R"x(<force force="vector(1/0,0,0)"/>)x", 80.0f},
        {R"x(<force force="vector(0,0/0,0)" at="vector(0,0,0)"/>)x", 80.0f},
        {R"x(<accelerate acceleration="vector(0,0/0,0)"/>)x", 80.0f},
        {R"x(<accelerate acceleration="vector(0,0,1/0)" at="vector(0,0,0)"/>)x", 80.0f},
        {R"x(<rot_accelerate acceleration="vector(0,0,1/0)"/>)x", 80.0f},
        // A finite force on a mover of no mass would give it an infinite
        // velocity.
        {R"x(<force force="vector(10,0,0)"/>)x", 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        tvx::XMLDocument document;
        ASSERT_TRUE(document.parse_memory(c.action));
        // The element's name chooses the kind of action, and the action then reads its attributes
        // from the same element. This goes straight to the action, with no effect played and no
        // world step.
        std::unique_ptr<tvx::physics_effects::Action> action =
            tvx::physics_effects::make_physic_action(document.root().name_text());
        ASSERT_NE(action, nullptr);
        ASSERT_TRUE(action->load(document.root(), *manager));
        // Declared after the action, so it is destroyed before the action that created it.
        std::unique_ptr<tvx::physics_effects::ActionInstance> instance = action->create_instance();
        // A new unit for each case, so a velocity left by one cannot hide or spoil the result of
        // the next.
        tvx::Unit unit(77);
        unit.add_mover(std::make_unique<PhysicEffectTestMover>(&unit, Vector3{}), 0.0f);
        ASSERT_NE(unit.mover(), nullptr);
        unit.mover()->mass = c.mover_mass;
        instance->apply_to_unit(*manager, unit, EffectSource{});
        const Vector3 v = unit.mover()->velocity;
        // An exact comparison also catches NaN, which equals nothing, not even itself.
        EXPECT_EQ(v.x, 0.0f);
        EXPECT_EQ(v.y, 0.0f);
        EXPECT_EQ(v.z, 0.0f);
    }
}

TEST_F(PhysicEffectWorld, RemovingNoUnitKeepsTheEffectsOfTheLevelsBodies)
{
    load(R"x(<effects>
        <accelerate name="up" acceleration="vector(0,0,600)"/>
        <effect name="up"><unit action="up"/></effect>
    </effects>)x");
    // Slot -1 leaves the body without a unit, so its unit pointer is null.
    Body* crate = add_box("crate", {0, 0, 0}, 1.0f, -1);
    ASSERT_EQ(crate->unit(), nullptr);
    const std::int32_t id = play_from("up", crate);
    // Comparing unit pointers alone would match null with the null unit of this body and stop its
    // effect. The call has to leave it playing.
    manager->remove_unit(nullptr);
    EXPECT_TRUE(manager->is_playing_id(id));
    run_steps(4);
    // Three of the four steps act: 600 * 3 / 60 = 30 units/s.
    expect_velocity(crate, {0, 0, 30});
}

TEST_F(PhysicEffectWorld, TheWorldStepsItsEffectsAndItsScriptMembersReachThem)
{
    load(R"x(<effects>
        <accelerate name="up" acceleration="vector(0,0,600)"/>
        <effect name="up"><unit action="up"/></effect>
    </effects>)x");
    Body* body = add_box("box", {0, 0, 0});
    // The script call takes the effect's name first and the source body second, and returns the id
    // as a script value that the other script members accept.
    const tvx::script::ScriptValue id =
        world->play_physic_effect({tvx::script::ScriptValue(std::string("up")), body->script_value()});
    // The first effect played in a new world gets the id 1.
    EXPECT_EQ(id.to_number(), 1.0f);
    EXPECT_TRUE(world->is_playing_physic_effect(id));
    run_steps(4);
    expect_velocity(body, {0, 0, 30});
    world->stop_physic_effect(id);
    EXPECT_FALSE(world->is_playing_physic_effect(id));
    // The level's reset stops whatever plays.
    world->play_physic_effect({tvx::script::ScriptValue(std::string("up")), body->script_value()});
    world->reset_objects();
    EXPECT_EQ(manager->live_count(), 0u);
}

} // namespace
