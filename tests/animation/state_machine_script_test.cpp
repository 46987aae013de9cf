// The state machine instance as scripts see it: members called through the
// script VM on the instance's script value.
#include "animation/modifier.h"
#include "animation/support/state_machine_fixture.h"
#include "script/compiler/compile_helpers.h"
#include "script/library.h"
#include "script/script_vm.h"
#include "support/script_error_text.h"

#include <gtest/gtest.h>

using namespace animation_test;
using tvx::script::ScriptValue;
using tvx::script::ScriptValueVector;

namespace {

// Every function takes the state machine instance as sm. The two soft functions differ in where
// the factor stands, before the name or after the target, and short_call leaves out the speed
// value on purpose.
const char* const machine_script =
    "play(sm, name) { return sm.play(name); }\n"
    "redirect(sm, name) { return sm.play_redirect(name); }\n"
    "global(sm, name) { return sm.get_global(name); }\n"
    "soft_factor_first(sm) { sm.set_global_soft(0.5, 'g', 4); }\n"
    "soft_factor_last(sm) { sm.set_global_soft('g', 0, 0.25); }\n"
    "set_pair(sm) { sm.set_global('g', 7, 'nosuch', 1); }\n"
    "param(sm) { sm.set_parameter('idle', 'p', 3); return sm.get_parameter('idle', 'p'); }\n"
    "speed(sm) { sm.set_speed('idle', 2); return sm.get_speed('idle'); }\n"
    "segment(sm, name) { return sm.segment_state(name); }\n"
    "playing(sm, name) { return sm.is_playing(name); }\n"
    "disable(sm) { sm.set_enabled(false); return sm.enabled(); }\n"
    "force(sm) { sm.add_modifier('grp'); }\n"
    "forbid(sm) { sm.remove_modifier('grp'); }\n"
    "modifier(sm, name) { return sm.get_modifier(name); }\n"
    "short_call(sm) { return sm.set_speed('idle'); }\n";

class StateMachineScriptTest : public StateMachineTest
{
  protected:
    void SetUp() override
    {
        StateMachineTest::SetUp();
        // Defines an empty group, enough for the modifier tests to have a name that resolves. It
        // is read before the machine starts.
        read_defs("<anim_def><modifier type='group' name='grp' animatable_set='rig'/></anim_def>");
        // From idle, the only <to> entry is for hop and it redirects to jump; the table in
        // IdentityAndPlays depends on this.
        start("<global name='g' value='2'/>"
              "<state name='idle' type='emptyloop'><param name='p' value='1'/><to name='hop' "
              "redirect='jump'/></state>"
              "<state name='jump' type='empty'/><state name='hop' type='empty'/><default state='idle'/>");
        compiled = tvx::script::test::compile(machine_script, "machine.tsf");
        // On failure SetUp ends here without a VM, and the test body does not run.
        ASSERT_TRUE(compiled.ok) << compiled.errors;
        vm = std::make_unique<tvx::script::ScriptVM>(&globals);
        vm->run(compiled.code.data(), compiled.code.size());
    }
    void TearDown() override
    {
        test_support::unwind_script_stacks();
        vm.reset();
        StateMachineTest::TearDown();
    }

    // Takes the arguments by value because it puts the instance in front of them as sm. It
    // dereferences instance, so it cannot be used once a test has reset that pointer.
    ScriptValue run(const char* function, ScriptValueVector args = {})
    {
        args.insert(args.begin(), instance->script_value());
        return vm->call_function(idstring(function), args);
    }

    tvx::script::test::Compiled compiled;
    // Must outlive vm, which holds its address; members are destroyed in reverse order of
    // declaration.
    tvx::script::CombinedLibrary globals;
    std::unique_ptr<tvx::script::ScriptVM> vm;
};

TEST_F(StateMachineScriptTest, IdentityAndPlays)
{
    EXPECT_EQ(instance->script_value().type_name(), "<StateMachineInstance>");
    EXPECT_TRUE(instance->is_a(0xD7F5EE61));
    // The rows run in order on one instance and build on each other. Playing nosuch leaves idle
    // active; redirect finds no entry for jump, but hop leads to jump; from then on the default
    // segment reports jump and idle no longer plays, until the last row returns to idle. Results
    // are compared as text, so booleans read true or false.
    const struct
    {
        const char* function;
        const char* argument;
        const char* result;
    } cases[] = {
        {"play", "nosuch", ""},       {"playing", "idle", "true"}, {"segment", "default", "idle"},
        {"redirect", "jump", ""},     {"redirect", "hop", "jump"}, {"segment", "default", "jump"},
        {"playing", "idle", "false"}, {"segment", "nosuch", ""},   {"play", "idle", "idle"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.function, {ScriptValue(c.argument)}).to_string(), c.result)
            << c.function << "(" << c.argument << ")";
}

TEST_F(StateMachineScriptTest, GlobalsParametersAndSpeed)
{
    EXPECT_FLOAT_EQ(run("global", {ScriptValue("g")}).to_number(), 2.0f);
    // A soft set moves the global by the factor's share of the distance to the target, at once and
    // without an update: 2 + (4 - 2) * 0.5 = 3. The next call starts from that 3 and goes a
    // quarter of the way to 0, giving 2.25.
    run("soft_factor_first");
    EXPECT_FLOAT_EQ(instance->get_global("g"), 3.0f);
    run("soft_factor_last");
    EXPECT_FLOAT_EQ(instance->get_global("g"), 2.25f);
    // One call takes several name and value pairs; the unknown second name does not keep g from
    // becoming 7.
    run("set_pair");
    EXPECT_FLOAT_EQ(instance->get_global("g"), 7.0f);
    EXPECT_FLOAT_EQ(run("param").to_number(), 3.0f);
    EXPECT_FLOAT_EQ(run("speed").to_number(), 2.0f);
}

TEST_F(StateMachineScriptTest, DisabledInstanceStillAnswersReaders)
{
    EXPECT_FALSE(run("disable").to_boolean());
    // The state jump exists, so the empty result comes from the instance being disabled. The
    // refused play leaves idle active, as the next check shows.
    EXPECT_EQ(run("play", {ScriptValue("jump")}).to_string(), "");
    EXPECT_TRUE(run("playing", {ScriptValue("idle")}).to_boolean());
    EXPECT_FLOAT_EQ(run("global", {ScriptValue("g")}).to_number(), 2.0f);
}

TEST_F(StateMachineScriptTest, ModifierSwitches)
{
    // Asking for the modifier works before anything has switched it on, and an unknown name gives
    // void instead of an error.
    const ScriptValue modifier = run("modifier", {ScriptValue("grp")});
    EXPECT_EQ(modifier.type_name(), "<ModifierInstance>");
    EXPECT_TRUE(run("modifier", {ScriptValue("nosuch")}).is_void());
    run("force");
    // Asking and forcing together leave a single entry, which forbidding then switches over; the
    // modes are visible without an update.
    ASSERT_EQ(instance->modifier_entries.size(), 1u);
    EXPECT_EQ(instance->modifier_entries[0]->mode, tvx::animation::ModifierEntry::forced);
    run("forbid");
    EXPECT_EQ(instance->modifier_entries[0]->mode, tvx::animation::ModifierEntry::forbidden);
}

TEST_F(StateMachineScriptTest, TooFewArgumentsAreAScriptError)
{
    // The error is raised inside the script function and passes out through call_function. The
    // search text must match the message letter for letter.
    const std::string text = test_support::error_text<std::exception>([&] { run("short_call"); });
    EXPECT_NE(text.find("To few arguments to: "), std::string::npos) << text;
}

TEST_F(StateMachineScriptTest, DestroyedInstanceIsReported)
{
    // Taken while the instance still exists, since run would go through the null pointer after the
    // reset. The script value outlives its object, and using it then raises an error.
    const ScriptValue value = instance->script_value();
    instance.reset();
    const std::string text = test_support::error_text<std::exception>([&] {
        vm->call_function(idstring("global"), {value, ScriptValue("g")});
    });
    EXPECT_NE(text.find("destroyed"), std::string::npos) << text;
}

} // namespace
