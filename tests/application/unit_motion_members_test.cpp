// Pushes, forces and animation members of units in the running game: a
// runner on a capsule mover (80 kg, as the demo's walker), a crate of one
// dynamic box body 20 units a side, and the links between them.
//
// - Every push form reaches the active mover; the random forms draw from
//   the engine's generator, z before y before x, one vector per mover and
//   per body.
// - A push on a disabled unit reaches nothing, not even the units linked
//   below it.
// - A unit without a mover counts the volume and area of its bodies.
// - Releasing a unit's animation releases that of the units linked below
//   it; an animation timer reaches the animation groups of the unit and of
//   the units linked below it.
#include "application/application.h"
#include "application/support/test_application.h"
#include "physics/physic.h"
#include "platform/system/crt_random.h"
#include "render/model_builder.h"
#include "scene/animation_time.h"
#include "scene_models/scene_model_instance.h"
#include "script/libraries/timer_manager.h"
#include "script/script_value.h"
#include "script/script_vector3.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tvx::Vector3;
using tvx::script::idstring;
using tvx::script::ScriptValue;

const char* const unit_motion_members_script =
    "import Math, World, TimerManager;\n"
    "init() { }\n"
    "spawn(name, x) { return World.spawn_unit(name, Math.Vector3(x, 0, 0), Math.RotationYPR(0, 0, 0)); }\n"
    "still(u) { u.set_velocity(Math.Vector3(0, 0, 0)); return u.velocity(); }\n"
    "push(u, m, v) { u.push(m, v); return u.velocity(); }\n"
    "push_at(u, m, v) { u.push_at(m, v, Math.Vector3(0, 0, 0)); return u.velocity(); }\n"
    "push_sphere(u, m, speed) {\n"
    "  u.push_sphere(m, speed, Math.Vector3(0, 0, -100), 1); return u.velocity();\n"
    "}\n"
    "push_rnd(u, m, magnitude) { u.push_rnd(m, magnitude); return u.velocity(); }\n"
    "push_cone(u, m, v, angle) { u.push_cone(m, v, angle); return u.velocity(); }\n"
    "link(u, w) { return u.link(w); }\n"
    "disable(u) { u.enabled := false; }\n"
    "release(u) { u.release_animation(); }\n"
    "game_clock(u) { u.set_animation_timer(TimerManager.game()); }\n"
    "switch_off(u) { u.switch_body_off('box'); }\n"
    "push_body_at(u, m, v, p) { u.push_at(m, v, p); }\n"
    "switch_on(u, keep) {\n"
    "  if (keep) { u.switch_body_on('box'); } else { u.switch_body_on_with_no_velocity('box'); }\n"
    "}\n";

class UnitMotionMembersInGame : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("unit_motion_members");
        write_standard_files(unit_motion_members_script);
        write("data/units/u_runner.xml", "<unit name='runner'><model file='data\\models\\runner.xml'/>"
                                         "<mover name='walk' size='30 30 90' mass='80'/></unit>");
        write("data/objects/data/models/runner.xml",
              "<dynamic_object><tarvex file='data/models/runner.tarvex' orientation_object=''/>"
              "<object name='runner'/></dynamic_object>");
        write("data/models/runner.tarvex", cube_model_file("runner"));
        write("data/units/u_crate.xml", "<unit name='crate'><model file='data\\models\\crate.xml'/></unit>");
        write("data/objects/data/models/crate.xml",
              "<dynamic_object><tarvex file='data/models/crate.tarvex' orientation_object=''/>"
              "<object name='crate'/>"
              "<body name='box' mass='20'><part name='crate' collision_type='box'/></body>"
              "</dynamic_object>");
        write("data/models/crate.tarvex", cube_model_file("crate"));
        ASSERT_NO_FATAL_FAILURE(start_physics_world(world));
    }
    tvx::Unit* spawn(const char* type, float x)
    {
        return spawn_by_script(type, x);
    }
    static Vector3 vector(const ScriptValue& value) { return tvx::script::value_cast<Vector3>(value); }
    Vector3 still(tvx::Unit* unit) { return vector(call("still", {ScriptValue(unit)})); }
    static tvx::SceneModelInstance& instance(tvx::Unit* unit)
    {
        return dynamic_cast<tvx::SceneModelInstance&>(*unit->model_instance());
    }

    tvx::World* world = nullptr;
};

// One draw of the engine's generator scaled as push_rnd scales it.
float unit_motion_members_draw(float magnitude)
{
    return static_cast<float>(plat::crt_rand() - 16383) * (magnitude * 6.103702e-5f);
}

TEST_F(UnitMotionMembersInGame, EveryPushFormReachesTheActiveMover)
{
    tvx::Unit* runner = spawn("runner", 0.0f);
    ASSERT_NE(runner, nullptr);
    ASSERT_NE(runner->mover(), nullptr);
    const ScriptValue u(runner);
    // An equal mass hands the mover the whole velocity.
    EXPECT_EQ(still(runner), Vector3{});
    EXPECT_EQ(vector(call("push", {u, ScriptValue(80.0f), ScriptValue(Vector3{0, 0, 100})})),
              (Vector3{0, 0, 100}));
    still(runner);
    EXPECT_EQ(vector(call("push_at", {u, ScriptValue(80.0f), ScriptValue(Vector3{0, 0, 100})})),
              (Vector3{0, 0, 100}));
    still(runner);
    // The mover is pushed away from the centre whatever its distance.
    EXPECT_EQ(vector(call("push_sphere", {u, ScriptValue(80.0f), ScriptValue(50.0f)})), (Vector3{0, 0, 50}));
    still(runner);
    // The cone's velocity reaches the mover unchanged.
    EXPECT_EQ(vector(call("push_cone",
                          {u, ScriptValue(80.0f), ScriptValue(Vector3{300, 0, 0}), ScriptValue(10.0f)})),
              (Vector3{300, 0, 0}));
    still(runner);
    // The random vector: z, then y, then x drawn from the engine's
    // generator, each (rand - 16383) * magnitude * 2 / 32767.
    plat::crt_srand(20240611u);
    const float z = unit_motion_members_draw(500.0f);
    const float y = unit_motion_members_draw(500.0f);
    const float x = unit_motion_members_draw(500.0f);
    plat::crt_srand(20240611u);
    EXPECT_EQ(vector(call("push_rnd", {u, ScriptValue(80.0f), ScriptValue(500.0f)})), (Vector3{x, y, z}));
}

TEST_F(UnitMotionMembersInGame, RandomPushesDrawAFreshVectorForTheMoverAndEachBody)
{
    tvx::Unit* runner = spawn("runner", 0.0f);
    tvx::Unit* crate = spawn("crate", 300.0f);
    ASSERT_TRUE(runner && crate);
    world->update(1.0f / 60.0f);
    ASSERT_TRUE(call("link", {ScriptValue(runner), ScriptValue(crate)}).to_boolean());
    tvx::Body* box = crate->model_instance()->body(idstring("box"));
    ASSERT_NE(box, nullptr);
    ASSERT_NE(box->world(), nullptr);
    still(runner);
    // The runner's mover takes the first three draws, the crate linked
    // below it the next three.
    plat::crt_srand(7u);
    const float z = unit_motion_members_draw(500.0f);
    const float y = unit_motion_members_draw(500.0f);
    const float x = unit_motion_members_draw(500.0f);
    const float body_z = unit_motion_members_draw(500.0f);
    const float body_y = unit_motion_members_draw(500.0f);
    const float body_x = unit_motion_members_draw(500.0f);
    const std::uint32_t after = plat::crt_random_state();
    plat::crt_srand(7u);
    EXPECT_EQ(vector(call("push_rnd", {ScriptValue(runner), ScriptValue(80.0f), ScriptValue(500.0f)})),
              (Vector3{x, y, z}));
    EXPECT_EQ(plat::crt_random_state(), after);
    // An 80 kg push of a box of mass M: 2 * 80 / (M + 80) of the vector.
    const float share = 2.0f * 80.0f / (box->mass() + 80.0f);
    const Vector3 v = box->velocity();
    EXPECT_NEAR(v.x, share * body_x, 0.05f);
    EXPECT_NEAR(v.y, share * body_y, 0.05f);
    EXPECT_NEAR(v.z, share * body_z, 0.05f);
}

TEST_F(UnitMotionMembersInGame, APushOnADisabledUnitReachesNoUnitBelowIt)
{
    tvx::Unit* parent = spawn("runner", 0.0f);
    tvx::Unit* child = spawn("runner", 200.0f);
    ASSERT_TRUE(parent && child);
    ASSERT_TRUE(call("link", {ScriptValue(parent), ScriptValue(child)}).to_boolean());
    still(parent);
    still(child);
    call("push", {ScriptValue(parent), ScriptValue(80.0f), ScriptValue(Vector3{0, 0, 100})});
    EXPECT_EQ(child->velocity(), (Vector3{0, 0, 100}));
    still(parent);
    still(child);
    call("disable", {ScriptValue(parent)});
    const ScriptValue p(parent);
    call("push", {p, ScriptValue(80.0f), ScriptValue(Vector3{0, 0, 100})});
    call("push_at", {p, ScriptValue(80.0f), ScriptValue(Vector3{0, 0, 100})});
    call("push_sphere", {p, ScriptValue(80.0f), ScriptValue(50.0f)});
    call("push_rnd", {p, ScriptValue(80.0f), ScriptValue(500.0f)});
    call("push_cone", {p, ScriptValue(80.0f), ScriptValue(Vector3{300, 0, 0}), ScriptValue(10.0f)});
    EXPECT_EQ(child->velocity(), Vector3{});
    EXPECT_EQ(parent->velocity(), Vector3{});
}

TEST_F(UnitMotionMembersInGame, AUnitWithoutMoverCountsTheVolumeAndAreaOfItsBodies)
{
    tvx::Unit* crate = spawn("crate", 0.0f);
    tvx::Unit* runner = spawn("runner", 300.0f);
    ASSERT_TRUE(crate && runner);
    // A box of half extents 10: 8000 cubic units; the area estimate is
    // 4 ((a + b) c + a b) scaled by the volume's share of the box.
    EXPECT_NEAR(crate->volume(), 8000.0f, 400.0f);
    EXPECT_NEAR(crate->area(), 1200.0f, 60.0f);
    // With a mover the capsule counts, not the units linked below.
    ASSERT_TRUE(call("link", {ScriptValue(runner), ScriptValue(crate)}).to_boolean());
    const float r = 15.0f;
    const float h = 90.0f - 2.0f * r;
    EXPECT_NEAR(runner->volume(), (1.3333334f * r + h) * r * r * 3.1415927f, 1.0f);
    EXPECT_NEAR(runner->area(), (2.0f * h + 4.0f * r) * r * 3.1415927f, 1.0f);
}

TEST_F(UnitMotionMembersInGame, AnimationReleaseAndTimersReachTheUnitsLinkedBelow)
{
    tvx::Unit* parent = spawn("runner", 0.0f);
    tvx::Unit* child = spawn("crate", 200.0f);
    tvx::Unit* grandchild = spawn("crate", 400.0f);
    ASSERT_TRUE(parent && child && grandchild);
    ASSERT_TRUE(call("link", {ScriptValue(parent), ScriptValue(child)}).to_boolean());
    ASSERT_TRUE(call("link", {ScriptValue(child), ScriptValue(grandchild)}).to_boolean());
    tvx::Body* box = child->model_instance()->body(idstring("box"));
    ASSERT_NE(box, nullptr);
    box->set_keyframed();
    call("release", {ScriptValue(parent)});
    EXPECT_TRUE(instance(parent).release_animation_pending());
    EXPECT_TRUE(instance(child).release_animation_pending());
    EXPECT_TRUE(instance(grandchild).release_animation_pending());
    // Only the unit's own bodies turn dynamic.
    EXPECT_EQ(box->motion_type(), tvx::motion_types::keyframed);
    EXPECT_EQ(parent->orientation_source, tvx::Unit::orientation_script);
    EXPECT_EQ(child->orientation_source, tvx::Unit::orientation_object);

    call("game_clock", {ScriptValue(parent)});
    const tvx::Timer* game = &app->timers()->game();
    for (tvx::Unit* unit : {parent, child, grandchild}) {
        EXPECT_EQ(unit->animation_timer_setting(), game);
        const tvx::AnimationGroupMap* groups = unit->model_instance()->animation_group_map();
        ASSERT_NE(groups, nullptr);
        ASSERT_FALSE(groups->empty());
        for (const auto& [name, group] : *groups)
            EXPECT_EQ(group.time->timer, game) << unit->type.str() << " group " << name.str();
    }
}

// Switching a body back on places it at its object and, without velocity,
// stops it; switched off it leaves the physics world.
TEST_F(UnitMotionMembersInGame, BodiesSwitchedOnAndOffLeaveAndJoinThePhysicsWorld)
{
    tvx::Unit* crate = spawn("crate", 0.0f);
    ASSERT_NE(crate, nullptr);
    world->update(1.0f / 60.0f);
    tvx::Body* box = crate->model_instance()->body(idstring("box"));
    ASSERT_NE(box, nullptr);
    ASSERT_NE(box->world(), nullptr);
    box->set_velocity({0.0f, 0.0f, 300.0f});
    const ScriptValue u(crate);
    call("switch_off", {u});
    EXPECT_EQ(box->world(), nullptr);
    call("switch_on", {u, ScriptValue(false)});
    ASSERT_NE(box->world(), nullptr);
    EXPECT_EQ(box->velocity(), Vector3{});
    // Already in the world: nothing changes.
    box->set_velocity({0.0f, 0.0f, 300.0f});
    call("switch_on", {u, ScriptValue(false)});
    EXPECT_NEAR(box->velocity().z, 300.0f, 0.01f);
    // Switched off, the body goes with its unit; switched back on, it starts
    // where its object is drawn.
    call("switch_off", {u});
    crate->set_position(crate->world_position() + Vector3{300.0f, 0.0f, 0.0f});
    world->update(1.0f / 60.0f);
    const Vector3 drawn = crate->world_position();
    call("switch_on", {u, ScriptValue(true)});
    EXPECT_NEAR(box->position().x, drawn.x, 1.0f);
    world->update(1.0f / 60.0f);
    EXPECT_NEAR(box->position().x, crate->world_position().x, 1.0f);
    EXPECT_NEAR(crate->world_position().x, drawn.x, 5.0f);
}

// A body struck off its centre takes part of the push as spin; struck at
// its centre it takes the whole push.
TEST_F(UnitMotionMembersInGame, ABodyStruckOffItsCentreTakesPartOfThePushAsSpin)
{
    tvx::Unit* centred = spawn("crate", 0.0f);
    tvx::Unit* off = spawn("crate", 300.0f);
    ASSERT_TRUE(centred && off);
    world->update(1.0f / 60.0f);
    tvx::Body* a = centred->model_instance()->body(idstring("box"));
    tvx::Body* b = off->model_instance()->body(idstring("box"));
    ASSERT_TRUE(a && b && a->world() && b->world());
    a->set_velocity({});
    b->set_velocity({});
    const ScriptValue up(Vector3{0.0f, 0.0f, 100.0f});
    call("push_body_at", {ScriptValue(centred), ScriptValue(80.0f), up, ScriptValue(a->position())});
    call("push_body_at",
         {ScriptValue(off), ScriptValue(80.0f), up, ScriptValue(b->position() + Vector3{10.0f, 0.0f, 0.0f})});
    const float share = 2.0f * 80.0f / (a->mass() + 80.0f);
    EXPECT_NEAR(a->velocity().z, share * 100.0f, 0.05f);
    EXPECT_GT(b->velocity().z, 0.0f);
    EXPECT_LT(b->velocity().z, 0.9f * a->velocity().z);
    EXPECT_GT(b->angular_velocity().length(), 0.0f);
}

} // namespace
