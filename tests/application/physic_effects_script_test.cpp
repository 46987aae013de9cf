// Physics effects in a started application: the World's physics-effect
// system reads the "p_*.xml" files of the context's effects folder (a bad
// element is reported with its file and line while the rest loads), and
// the World's script members play, query, set parameters of and stop them.
#include "application/application.h"
#include "application/support/pelm_process.h"
#include "application/support/test_application.h"
#include "physics_effects/physic_effect_system.h"
#include "scene/object3d.h"
#include "support/problem_capture.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

using tvx::script::ScriptValue;

const char* const physic_effects_script =
    "import Application, World, Math;\n"
    "init() { }\n"
    "update(t, s) { }\n"
    "render() { }\n"
    "play(name) { return World.play_physic_effect(name, Math.Vector3(1, 2, 3), 4); }\n"
    "playing(which) { return World.is_playing_physic_effect(which); }\n"
    "set(which, n, v) { World.set_physic_effect_parameter(which, n, v); }\n"
    "stop(which) { World.stop_physic_effect(which); }\n";

class PhysicEffectsScript : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("physic_effects_script");
        write("data/effects/p_blast.xml", R"x(<effects>
            <push name="kick" velocity="vector(0,0,param1)" delay="1"/>
            <sphere name="round" radius="300"/>
            <effect name="blast"><world action="kick" shape="round"/></effect>
            </effects>)x");
        write("data/effects/more/p_broken.xml",
              "<effects>\n<explode name=\"boom\"/>\n<push name=\"nudge\" delay=\"1\"/>\n"
              "<sphere name=\"flat\" radius=\"0\"/>\n"
              "<effect name=\"after\"><world action=\"nudge\" shape=\"flat\"/></effect></effects>");
        write_standard_files(physic_effects_script, 640, 480, "<effects base=\"/data/effects/\"/>");
        ASSERT_TRUE(init_application());
        start_main_script();
        ASSERT_NE(app->world(), nullptr);
        manager = tvx::physic_effect_manager_of(*app->world());
        ASSERT_NE(manager, nullptr);
    }
    ProblemCapture problems;
    tvx::physics_effects::PhysicEffectManager* manager = nullptr;
};

} // namespace

TEST_F(PhysicEffectsScript, TheContextsDefinitionsLoadAndAnUnknownElementIsNamed)
{
    EXPECT_NE(manager->effect_id(tvx::script::idstring("blast")), -1);
    // The subfolder's file loads past its unknown element.
    EXPECT_NE(manager->effect_id(tvx::script::idstring("after")), -1);
    ASSERT_EQ(manager->problems().size(), 1u);
    EXPECT_NE(manager->problems()[0].find("p_broken.xml (line 2): <explode name=\"boom\">: unknown element"),
              std::string::npos)
        << manager->problems()[0];
    // A sphere of radius 0 is a shape like any other: the world target that
    // names it stays, so the effect plays on.
    const ScriptValue id = call("play", {ScriptValue(std::string("after"))});
    EXPECT_EQ(id.to_number(), 1.0f);
    for (int i = 0; i < 5; ++i)
        app->world()->update(0.05f);
    EXPECT_TRUE(call("playing", {id}).to_boolean());
}

TEST_F(PhysicEffectsScript, ScriptMembersPlayQueryAndStopEffects)
{
    // World targets cull by the camera position the last world render
    // recorded.
    ASSERT_TRUE(manager->camera_position);
    EXPECT_EQ(manager->camera_position(), app->last_camera_position());
    const ScriptValue first = call("play", {ScriptValue(std::string("blast"))});
    EXPECT_EQ(first.to_number(), 1.0f);
    EXPECT_EQ(call("play", {ScriptValue(std::string("nothing"))}).to_number(), -1.0f);
    EXPECT_TRUE(call("playing", {first}).to_boolean());
    EXPECT_TRUE(call("playing", {ScriptValue(std::string("blast"))}).to_boolean());
    // Parameter numbers count from 1: 0 and below change nothing.
    call("set", {first, ScriptValue(0.0f), ScriptValue(9.0f)});
    call("set", {ScriptValue(std::string("blast")), ScriptValue(2.0f), ScriptValue(9.0f)});
    const ScriptValue second = call("play", {ScriptValue(std::string("blast"))});
    EXPECT_EQ(second.to_number(), 2.0f);
    call("stop", {first});
    EXPECT_FALSE(call("playing", {first}).to_boolean());
    EXPECT_TRUE(call("playing", {second}).to_boolean());
    call("stop", {ScriptValue(std::string("blast"))});
    EXPECT_FALSE(call("playing", {second}).to_boolean());
    EXPECT_EQ(manager->live_count(), 0u);
}

TEST(PhysicEffectsStart, AnExpressionThatDoesNotCompileStopsTheStartNamingFileAndLine)
{
    // The demo's blast with a radius that names no variable: the game does
    // not start without it, and the crash report says where it is.
    ScratchDir dir("physic_effects_bad_expression");
    copy_demo_to(dir);
    const std::string file = dir.path() + "/demo/data/effects/p_demo.xml";
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const std::string radius = "radius=\"320\"";
    ASSERT_NE(text.find(radius), std::string::npos);
    text.replace(text.find(radius), radius.size(), "radius=\"blast_size\"");
    dir.write("demo/data/effects/p_demo.xml", text);
    PelmResult result =
        run_pelm({"-s", "-q", "-d", dir.path() + "/demo"}, dir.path(), {{"PELM_FRAME_STEP", "0.01"}});
    EXPECT_EQ(result.exit_code, 255) << result.err;
    const std::string report =
        dir.exists("crashlog.txt") ? dir.read("crashlog.txt") : dir.read("demo/crashlog.txt");
    EXPECT_NE(report.find("p_demo.xml (6): Unknown identifier blast_size"), std::string::npos)
        << report << result.err;
}

namespace {

const char* const unit_source_script =
    "import Math, World;\n"
    "init() { }\n"
    "spawn(name, x) { return World.spawn_unit(name, Math.Vector3(x, 0, 0), Math.RotationYPR(0, 0, 0)); }\n"
    "play_from(name, u) { return World.play_physic_effect(name, u); }\n";

class PhysicEffectsFromAUnit : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("physic_effects_from_a_unit");
        write("data/effects/p_probe.xml", R"x(<effects>
            <accelerate name="still"/>
            <sphere name="round" radius="10"/>
            <effect name="probe"><unit action="still"/><world action="still" shape="round"/></effect>
            </effects>)x");
        write_standard_files(unit_source_script, 640, 480, "<effects base=\"/data/effects/\"/>");
        write_cube_unit("crate", "");
        ASSERT_TRUE(init_application());
        start_main_script();
        ASSERT_NE(app->world(), nullptr);
        manager = tvx::physic_effect_manager_of(*app->world());
        ASSERT_NE(manager, nullptr);
    }
    tvx::physics_effects::PhysicEffectManager* manager = nullptr;
};

TEST_F(PhysicEffectsFromAUnit, TheUnitIsWhereItsRootObjectIs)
{
    // A crate that physics carried away from where it was spawned: its root
    // object moved, nothing set the unit's own placement. The unit's
    // variables, the target's and the place of a world target's shape all
    // follow the root object.
    tvx::Unit* crate = spawn_by_script("crate", 0.0f);
    ASSERT_NE(crate, nullptr);
    ASSERT_NE(crate->model_instance(), nullptr);
    tvx::Object3D* root = crate->model_instance()->root_object();
    ASSERT_NE(root, nullptr);
    tvx::Matrix4 moved = tvx::Matrix4::identity();
    // A quarter turn about z: right is +y, forward -x.
    moved.set_row(0, {0, 1, 0});
    moved.set_row(1, {-1, 0, 0});
    moved.set_translation({300, 40, 5});
    root->local = moved;
    root->update_world_transform();

    const ScriptValue id = call("play_from", {ScriptValue(std::string("probe")),
                                              ScriptValue(static_cast<tvx::script::LibraryHelper*>(crate))});
    ASSERT_EQ(id.to_number(), 1.0f);
    manager->update(1.0f / 60.0f);
    using tvx::physics_effects::Variable;
    const struct
    {
        Variable variable;
        tvx::Vector3 expected;
    } cases[] = {
        {tvx::physics_effects::var_unit, {300, 40, 5}},
        {tvx::physics_effects::var_unit_right, {0, 1, 0}},
        {tvx::physics_effects::var_unit_forward, {-1, 0, 0}},
        {tvx::physics_effects::var_target, {300, 40, 5}},
        {tvx::physics_effects::var_target_forward, {-1, 0, 0}},
        {tvx::physics_effects::var_source, {300, 40, 5}},
        {tvx::physics_effects::var_source_right, {0, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(tvx::physics_effects::variable_names[c.variable]);
        const tvx::Vector3 v = manager->variable(c.variable);
        EXPECT_NEAR(v.x, c.expected.x, 0.001f);
        EXPECT_NEAR(v.y, c.expected.y, 0.001f);
        EXPECT_NEAR(v.z, c.expected.z, 0.001f);
    }
}

} // namespace
