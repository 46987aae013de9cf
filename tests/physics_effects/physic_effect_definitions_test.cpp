// The physics-effect definition reader and the live-effect bookkeeping:
// what a file defines, what a bad element reports, ids and names, and how
// long effects and their targets live over fixed physics steps.
#include "physics_effects/physic_effect_manager.h"
#include "script/class_string.h"
#include "script/script_errors.h"
#include "script/script_vector3.h"
#include "support/problem_capture.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using tvx::Vector3;
using tvx::physics_effects::EffectSource;
using tvx::physics_effects::PhysicEffectManager;
using tvx::script::idstring;

class PhysicEffectReader : public ::testing::Test
{
  protected:
    void load(const std::string& text, const std::string& file = "p_test.xml")
    {
        tvx::XMLDocument document;
        ASSERT_TRUE(document.parse_memory(text)) << text;
        manager.load_root(document.root(), file);
    }
    // One physics step of 1/60 s at the game time the step ends at.
    void step(int steps = 1)
    {
        for (int i = 0; i < steps; ++i) {
            now += 1.0 / 60.0;
            manager.update(1.0f / 60.0f);
        }
    }
    std::int32_t play_at_origin(const char* name)
    {
        EffectSource source;
        source.has_position = true;
        return manager.play(idstring(name), source);
    }

    ProblemCapture problems;
    double now = 0.0;
    PhysicEffectManager manager{nullptr, [this] { return now; }};
};

TEST_F(PhysicEffectReader, ReadsActionsShapesAndEffectsOfAFile)
{
    load(R"x(<effects>
        <push name="kick" velocity="vector(0,0,500)" mass="10"/>
        <sphere name="ball" radius="250"/>
        <effect name="blast" duration="2">
            <world action="kick" shape="ball"/>
            <unit action="kick" at="0.5"/>
        </effect>
        <effect name="quiet"/>
    </effects>)x");
    EXPECT_EQ(problems.text(), "");
    EXPECT_EQ(manager.definition_count(), 2u);
    EXPECT_EQ(manager.effect_id(idstring("blast")), 0);
    EXPECT_EQ(manager.effect_id(idstring("quiet")), 1);
    EXPECT_EQ(manager.effect_id(idstring("nothing")), -1);
    EXPECT_EQ(manager.effect_name(1), idstring("quiet"));
    EXPECT_EQ(manager.effect_name(-1), idstring());
    // Outside the definitions: the empty name, not a read past the list.
    EXPECT_EQ(manager.effect_name(2), idstring());
}

TEST_F(PhysicEffectReader, BadElementsNameFileLineAndElementAndTheRestLoads)
{
    struct Case
    {
        const char* what;
        const char* element;
        const char* expected;
    };
    const Case cases[] = {
        {"an unknown action kind", R"x(<explode name="x"/>)x",
         "p_bad.xml (line 2): <explode name=\"x\">: unknown element"},
        {"a target naming no action", R"x(<effect name="e"><unit action="missing"/></effect>)x",
         "<unit>: action \"missing\" is not defined earlier"},
        {"a world target naming no shape", R"x(<effect name="e"><world action="ok" shape="none"/></effect>)x",
         "<world>: shape \"none\" is not defined earlier"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        problems.reported.clear();
        PhysicEffectManager fresh(nullptr, [] { return 0.0; });
        tvx::XMLDocument document;
        const std::string text = std::string("<effects><push name=\"ok\"/>\n") + c.element +
                                 "\n<effect name=\"good\"><unit action=\"ok\"/></effect></effects>";
        ASSERT_TRUE(document.parse_memory(text));
        fresh.load_root(document.root(), "p_bad.xml");
        ASSERT_EQ(problems.reported.size(), 1u) << problems.text();
        EXPECT_NE(problems.reported[0].find(c.expected), std::string::npos) << problems.reported[0];
        EXPECT_NE(problems.reported[0].find("p_bad.xml (line 2)"), std::string::npos) << problems.reported[0];
        // What follows the bad element still loads.
        EXPECT_NE(fresh.effect_id(idstring("good")), -1);
    }
}

TEST_F(PhysicEffectReader, AnExpressionThatDoesNotCompileStopsTheReadingNamingFileAndLine)
{
    const struct
    {
        const char* what;
        const char* element;
        const char* attribute;
    } cases[] = {
        {"a water density that names nothing", R"x(<water name="w" density="rho"/>)x", "density"},
        {"a force variable that names nothing", R"x(<force name="f" force="vector(0,0,wind)"/>)x", "force"},
        {"a target whose time names nothing", R"x(<effect name="e"><unit action="ok" at="later"/></effect>)x",
         "at"},
        {"an effect duration that names nothing", R"x(<effect name="e" duration="forever"/>)x", "duration"},
        {"a shape size that names nothing", R"x(<sphere name="s" radius="big"/>)x", "radius"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PhysicEffectManager fresh(nullptr, [] { return 0.0; });
        tvx::XMLDocument document;
        const std::string text = std::string("<effects><push name=\"ok\"/>\n") + c.element +
                                 "\n<effect name=\"after\"><unit action=\"ok\"/></effect></effects>";
        ASSERT_TRUE(document.parse_memory(text));
        try {
            fresh.load_root(document.root(), "p_bad.xml");
            ADD_FAILURE() << "the reading went on";
        } catch (const std::exception& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("p_bad.xml (2)"), std::string::npos) << message;
            EXPECT_NE(message.find(std::string("attribute ") + c.attribute), std::string::npos) << message;
        }
        EXPECT_EQ(fresh.effect_id(idstring("after")), -1);
    }
}

TEST_F(PhysicEffectReader, ShapesOfAnySizeAreKeptAndTheirTargetsWithThem)
{
    // Sizes of zero, below zero or not a number find little or nothing, but
    // the shape and the world target naming it stay, so the effect plays
    // until its duration ends.
    const char* const shapes[] = {
        R"x(<sphere name="s" radius="0"/>)x",    R"x(<sphere name="s" radius="0/0"/>)x",
        R"x(<sphere name="s" radius="-5"/>)x",   R"x(<cone name="s" length="-5"/>)x",
        R"x(<cylinder name="s" radius="-1"/>)x", R"x(<cone name="s" length="0" radius="0"/>)x",
    };
    for (const char* shape : shapes) {
        SCOPED_TRACE(shape);
        problems.reported.clear();
        PhysicEffectManager fresh(nullptr, [this] { return now; });
        tvx::XMLDocument document;
        const std::string text =
            std::string("<effects><push name=\"p\" delay=\"1\"/>") + shape +
            "<effect name=\"e\" duration=\"1\"><world action=\"p\" shape=\"s\"/></effect>"
            "</effects>";
        ASSERT_TRUE(document.parse_memory(text));
        fresh.load_root(document.root(), "p_sizes.xml");
        EXPECT_EQ(problems.text(), "");
        EffectSource source;
        source.has_position = true;
        now = 0.0;
        ASSERT_EQ(fresh.play(idstring("e"), source), 1);
        for (int i = 0; i < 30; ++i) {
            now += 1.0 / 60.0;
            fresh.update(1.0f / 60.0f);
        }
        // Half a second in: the target runs, so the effect still plays.
        EXPECT_TRUE(fresh.is_playing(idstring("e")));
    }
}

TEST_F(PhysicEffectReader, ActionsAreLookedUpInTheirOwnFileOnly)
{
    load(R"x(<effects><push name="shared"/></effects>)x", "p_a.xml");
    load(R"x(<effects>
        <effect name="early"><unit action="later"/></effect>
        <push name="later"/>
        <effect name="other"><unit action="shared"/></effect>
    </effects>)x",
         "p_b.xml");
    EXPECT_EQ(problems.count("action \"later\" is not defined earlier"), 1u) << problems.text();
    EXPECT_EQ(problems.count("action \"shared\" is not defined earlier"), 1u) << problems.text();
    // Both effects exist; their targets were dropped.
    EXPECT_EQ(manager.definition_count(), 2u);
}

TEST_F(PhysicEffectReader, ASecondEffectOfANameTakesTheNameOver)
{
    load(R"x(<effects><effect name="e"/><effect name="e" duration="1"/></effects>)x");
    EXPECT_EQ(manager.effect_id(idstring("e")), 1);
    EXPECT_EQ(manager.effect_name(0), idstring("e"));
}

TEST_F(PhysicEffectReader, IdsCountFromOneAndAreNeverReused)
{
    load(R"x(<effects><push name="p" delay="1"/><effect name="e"><unit action="p"/></effect></effects>)x");
    EXPECT_EQ(play_at_origin("e"), 1);
    EXPECT_EQ(play_at_origin("e"), 2);
    EXPECT_EQ(play_at_origin("unknown"), -1);
    manager.stop_all();
    EXPECT_EQ(manager.live_count(), 0u);
    EXPECT_EQ(play_at_origin("e"), 3);
    EXPECT_TRUE(manager.is_playing_id(3));
    manager.stop_id(3);
    EXPECT_FALSE(manager.is_playing_id(3));
}

TEST_F(PhysicEffectReader, EffectsAndTargetsEndAtTheirDurations)
{
    load(R"x(<effects>
        <push name="every" delay="0.5"/>
        <effect name="empty"/>
        <effect name="endless"><unit action="every"/></effect>
        <effect name="three" duration="3"><unit action="every"/></effect>
        <effect name="short_target"><unit action="every" duration="2"/></effect>
        <effect name="late"><unit action="every" at="2"/></effect>
        <effect name="never" duration="1"><unit action="every" at="2"/></effect>
    </effects>)x");
    ASSERT_EQ(problems.text(), "");
    const std::int32_t empty = play_at_origin("empty");
    const std::int32_t endless = play_at_origin("endless");
    const std::int32_t three = play_at_origin("three");
    const std::int32_t short_target = play_at_origin("short_target");
    const std::int32_t never = play_at_origin("never");
    // Nothing happens before the next physics step.
    EXPECT_TRUE(manager.is_playing_id(empty));
    step();
    EXPECT_FALSE(manager.is_playing_id(empty));
    // 180 steps is exactly 3 s (within float rounding of the clock):
    // still playing; a little later it is gone.
    step(118);
    EXPECT_TRUE(manager.is_playing_id(short_target));
    step(4);
    // Its only target ended after 2 s, so the effect ended with it.
    EXPECT_FALSE(manager.is_playing_id(short_target));
    step(56);
    EXPECT_TRUE(manager.is_playing_id(three));
    step(4);
    EXPECT_FALSE(manager.is_playing_id(three));
    // A target due after its effect's end never starts.
    EXPECT_FALSE(manager.is_playing_id(never));
    EXPECT_TRUE(manager.is_playing_id(endless));
    EXPECT_TRUE(manager.is_playing(idstring("endless")));
    manager.stop(idstring("endless"));
    EXPECT_FALSE(manager.is_playing(idstring("endless")));
}

TEST_F(PhysicEffectReader, AOneShotPushFinishesItsTargetAfterOneStep)
{
    load(R"x(<effects><push name="once"/><effect name="e"><unit action="once"/></effect></effects>)x");
    const std::int32_t id = play_at_origin("e");
    step(); // the target starts and pushes (nothing: played from a position)
    EXPECT_TRUE(manager.is_playing_id(id));
    step(); // the target is finished; the effect has no targets left
    step();
    EXPECT_FALSE(manager.is_playing_id(id));
}

TEST_F(PhysicEffectReader, ParametersSetByNameAndIdReachTheVariables)
{
    // The force's expression reads param1 and param3; what it evaluated to
    // is read back through the variable table after a step.
    load(
        R"x(<effects><force name="f" force="param1 + param3"/><effect name="e"><unit action="f"/></effect></effects>)x");
    manager.set_parameter(idstring("e"), 0, tvx::script::ScriptValue(5.0f));
    const std::int32_t id = play_at_origin("e");
    step();
    EXPECT_EQ(manager.variable(tvx::physics_effects::var_param1).x, 5.0f);
    manager.set_parameter_id(id, 2, tvx::script::ClassVector3::make_value(Vector3{1, 2, 3}));
    step();
    EXPECT_EQ(manager.variable(tvx::physics_effects::var_param3).y, 2.0f);
    // Indices outside the list's bounds are ignored, not written.
    manager.set_parameter_id(id, -1, tvx::script::ScriptValue(7.0f));
    manager.set_parameter_id(id, 100000, tvx::script::ScriptValue(7.0f));
    step();
    EXPECT_EQ(manager.variable(tvx::physics_effects::var_param1).x, 5.0f);
    // A parameter of the wrong kind is a script error.
    EXPECT_THROW(manager.set_parameter_id(id, 0, tvx::script::ClassString::make_value("text")),
                 tvx::script::TSError);
}

TEST_F(PhysicEffectReader, TimeVariableCountsFromTheTargetsStart)
{
    load(
        R"x(<effects><force name="f" force="t"/><effect name="e"><unit action="f" at="0.5"/></effect></effects>)x");
    play_at_origin("e");
    step(30); // 0.5 s: the target starts at this step, t = 0
    EXPECT_NEAR(manager.variable(tvx::physics_effects::var_t).x, 0.0f, 1e-4f);
    step(60);
    EXPECT_NEAR(manager.variable(tvx::physics_effects::var_t).x, 1.0f, 1e-3f);
}

TEST_F(PhysicEffectReader, UnloadingStopsLiveEffectsFirst)
{
    load(R"x(<effects><push name="p" delay="1"/><effect name="e"><unit action="p"/></effect></effects>)x");
    play_at_origin("e");
    step();
    manager.unload_definitions();
    EXPECT_EQ(manager.live_count(), 0u);
    step(); // nothing left points at the deleted definitions
    EXPECT_EQ(manager.definition_count(), 0u);
}

} // namespace
