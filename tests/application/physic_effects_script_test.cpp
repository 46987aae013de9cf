// Physics effects in a started application: the World's physics-effect
// system reads the "p_*.xml" files of the context's effects folder (a bad
// element is reported with its file and line while the rest loads), and
// the World's script members play, query, set parameters of and stop them.
#include "application/application.h"
#include "application/support/test_application.h"
#include "physics_effects/physic_effect_system.h"
#include "support/problem_capture.h"
#include "world/world.h"

#include <gtest/gtest.h>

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
        write("data/effects/more/p_broken.xml", "<effects>\n<sphere name=\"flat\" radius=\"0\"/>\n"
                                                "<effect name=\"after\"/></effects>");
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

TEST_F(PhysicEffectsScript, TheContextsDefinitionsLoadAndABadElementIsNamed)
{
    EXPECT_NE(manager->effect_id(tvx::script::idstring("blast")), -1);
    // The subfolder's file loads past its bad shape.
    EXPECT_NE(manager->effect_id(tvx::script::idstring("after")), -1);
    ASSERT_EQ(manager->problems().size(), 1u);
    EXPECT_NE(manager->problems()[0].find("p_broken.xml (line 2): <sphere name=\"flat\">: radius must be"),
              std::string::npos)
        << manager->problems()[0];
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
