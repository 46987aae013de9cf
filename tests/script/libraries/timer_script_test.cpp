// The script faces of Timer, ChildTimer and TimerManager.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "script/script_errors.h"
#include "script/script_value.h"
#include "script/libraries/timer_manager.h"

using tvx::ManualCounterSource;

namespace {
using tvx::ChildTimer;
using tvx::Timer;
using tvx::TimerManager;
using tvx::script::idstring;
using tvx::script::ScriptValue;
using tvx::script::ScriptValueVector;

// Looks a member up by name, as a script would; the result is bound to its object and can be
// invoked or asked for its signature.
ScriptValue member_of(const ScriptValue& object, const char* name)
{
    return object.member(idstring(name));
}

// Calls through the script binding rather than the C++ method, so argument checks and casts run
// too and report failures as TSError.
ScriptValue call(const ScriptValue& object, const char* name, const ScriptValueVector& args = {})
{
    return member_of(object, name).invoke(args);
}

class TimerScriptTest : public ::testing::Test
{
  protected:
    ManualCounterSource clock;
    TimerManager manager;
    // The value is made from the manager's LibraryHelper base. It comes last because members are
    // initialized in order, and the manager must exist first.
    ScriptValue manager_value{static_cast<tvx::script::LibraryHelper*>(&manager)};
};

TEST_F(TimerScriptTest, TypeNamesAndCasts)
{
    Timer root;
    ChildTimer child(&root, false);
    ScriptValue root_value(&root);
    ScriptValue child_value(&child);
    EXPECT_EQ(root_value.type_name(), "<Timer>");
    EXPECT_EQ(child_value.type_name(), "<ChildTimer>");
    EXPECT_EQ(manager_value.type_name(), "<TimerManager>");

    // A child counts as a Timer as well as a ChildTimer, but a root timer is no ChildTimer; the
    // casts below follow the same rule.
    EXPECT_TRUE(child.is_a(Timer::script_class_id));
    EXPECT_TRUE(child.is_a(ChildTimer::script_class_id));
    EXPECT_FALSE(root.is_a(ChildTimer::script_class_id));
    EXPECT_EQ(root.type_id(), 0xEFB47773u);
    EXPECT_EQ(child.type_id(), 0xD2533B05u);
    EXPECT_EQ(manager.type_id(), 0x733DEFF4u);

    EXPECT_EQ(tvx::script::value_cast<Timer*>(child_value), &child);
    EXPECT_EQ(tvx::script::value_cast<ChildTimer*>(child_value), &child);
    EXPECT_EQ(tvx::script::value_cast<Timer*>(root_value), &root);
    try {
        // The cast checks the class of the object itself and throws instead of returning null; the
        // message names the wanted and the actual type.
        tvx::script::value_cast<ChildTimer*>(root_value);
        FAIL() << "a root timer is not a child timer";
    } catch (const tvx::script::TSError& error) {
        EXPECT_STREQ(error.what(), "Value is not of type <ChildTimer> it is of type <Timer>");
    }
}

TEST_F(TimerScriptTest, MemberSignatures)
{
    Timer root;
    ChildTimer child(&root, false);
    ScriptValue child_value(&child);
    const std::vector<std::pair<const char*, const char*>> child_members = {
        {"time", "<member():number>"},
        {"delta_time", "<member():number>"},
        {"reset", "<member()>"},
        {"multiplier", "<member():number>"},
        {"is_paused", "<member():object>"},
        {"set_multiplier", "<member(number)>"},
        {"pause", "<member()>"},
        {"play", "<member()>"},
        {"max_step", "<member():number>"},
        {"set_max_step", "<member(number)>"},
    };
    // Inherited members such as time and reset are listed under ChildTimer too: the name in front
    // is the class of the object, not the one that declares the member.
    for (const auto& [name, signature] : child_members)
        EXPECT_EQ(member_of(child_value, name).type_name(), std::string("<ChildTimer>.") + signature) << name;

    ScriptValue root_value(&root);
    EXPECT_EQ(member_of(root_value, "time").type_name(), "<Timer>.<member():number>");
    // has() answers without throwing, so it suits asking for a member that may be absent.
    EXPECT_FALSE(root.has(idstring("multiplier")));
    EXPECT_TRUE(child.has(idstring("reset")));

    const std::vector<std::pair<const char*, const char*>> manager_members = {
        {"game", "<member():object>"},
        {"pausable", "<member():object>"},
        {"wall", "<member():object>"},
        {"wall_running", "<member():object>"},
        {"main", "<member():object>"},
        {"game_animation", "<member():object>"},
        {"now", "<member():number>"},
        {"ramp_multiplier", "<member(ChildTimer, number, number, Timer)>"},
        {"timer", "<member(object):ChildTimer>"},
        {"make_timer", "<member(object, Timer):ChildTimer>"},
        {"jump", "<member(number)>"},
    };
    for (const auto& [name, signature] : manager_members)
        EXPECT_EQ(member_of(manager_value, name).type_name(), std::string("<TimerManager>.") + signature)
            << name;
}

TEST_F(TimerScriptTest, MembersDriveTheTimers)
{
    ScriptValue game = call(manager_value, "game");
    EXPECT_EQ(tvx::script::value_cast<ChildTimer*>(game), &manager.game());
    EXPECT_EQ(tvx::script::value_cast<Timer*>(call(manager_value, "main")), &manager.main());
    EXPECT_EQ(tvx::script::value_cast<Timer*>(call(manager_value, "wall_running")), &manager.wall_running());

    call(game, "set_multiplier", {ScriptValue(2.0f)});
    call(game, "set_max_step", {ScriptValue(0.5f)});
    EXPECT_EQ(call(game, "multiplier").to_number(), 2.0f);
    EXPECT_EQ(call(game, "max_step").to_number(), 0.5f);
    manager.main().update(0.2f);
    // The 0.2 s step of main passes through pausable unchanged and is doubled by game's
    // multiplier. The result of 0.4 stays under the limit of 0.5 set above.
    EXPECT_FLOAT_EQ(call(game, "delta_time").to_number(), 0.4f);
    call(game, "pause");
    EXPECT_TRUE(call(game, "is_paused").to_boolean());
    manager.main().update(0.2f);
    // While paused, game still gets the update but reports a step of 0, not the 0.4 of the frame
    // before.
    EXPECT_EQ(call(game, "delta_time").to_number(), 0.0f);
    call(game, "play");
    EXPECT_FALSE(manager.game().is_paused());

    call(call(manager_value, "main"), "reset");
    // Resetting main carries down through pausable to game, since both follow their parent's time.
    EXPECT_EQ(manager.game().time(), 0.0f);

    call(manager_value, "jump", {ScriptValue(0.5f)});
    // Half a unit of jump is 0.5 * 3600 = 1800 s, plus the closing step of 1/30 s.
    EXPECT_EQ(call(call(manager_value, "wall"), "time").to_number(),
              static_cast<float>(1800.0 + 1.0f / 30.0f));

    clock.advance_seconds(1.5);
    // Only the clock counts here; the 1800 s jumped just before do not show.
    EXPECT_EQ(call(manager_value, "now").to_number(), 1.5f);
}

TEST_F(TimerScriptTest, TooFewArguments)
{
    ScriptValue game = call(manager_value, "game");
    try {
        // The missing argument is found before the C++ method runs, and the error quotes the full
        // signature of the member.
        call(game, "set_multiplier");
        FAIL();
    } catch (const tvx::script::TSError& error) {
        EXPECT_STREQ(error.what(), "To few arguments to: <ChildTimer>.<member(number)>");
    }
}

TEST_F(TimerScriptTest, RampAndNamedTimersFromScripts)
{
    ScriptValue game = call(manager_value, "game");
    ScriptValue wall = call(manager_value, "wall");
    call(manager_value, "ramp_multiplier", {game, ScriptValue(0.5f), ScriptValue(1.0f), wall});
    ASSERT_EQ(manager.ramps().size(), 1u);
    // The ramp refers to the manager's own wall timer, so the script value led back to the C++
    // object and not to a copy.
    EXPECT_EQ(manager.ramps().begin()->second.clock, &manager.wall());

    // A void timer or clock is refused, not followed.
    EXPECT_THROW(
        call(manager_value, "ramp_multiplier", {ScriptValue(), ScriptValue(0.5f), ScriptValue(1.0f), wall}),
        tvx::script::TSError);
    EXPECT_THROW(
        call(manager_value, "ramp_multiplier", {game, ScriptValue(0.5f), ScriptValue(1.0f), ScriptValue()}),
        tvx::script::TSError);
    EXPECT_THROW(call(manager_value, "make_timer", {ScriptValue("rain"), ScriptValue()}),
                 tvx::script::TSError);
    // The refused make_timer left no entry behind, and an unknown name reads as void in a script,
    // not as an error.
    EXPECT_TRUE(call(manager_value, "timer", {ScriptValue("rain")}).is_void());

    ScriptValue first = call(manager_value, "make_timer", {ScriptValue("rain"), wall});
    ChildTimer* rain = tvx::script::value_cast<ChildTimer*>(first);
    ASSERT_NE(rain, nullptr);
    // Looking the name up gives the very object that make_timer returned.
    EXPECT_EQ(tvx::script::value_cast<ChildTimer*>(call(manager_value, "timer", {ScriptValue("rain")})),
              rain);
    EXPECT_EQ(tvx::script::value_cast<ChildTimer*>(call(manager_value, "timer", {ScriptValue("game")})),
              &manager.game());
    // The null that the C++ lookup gives for a plain Timer arrives in the script as void.
    EXPECT_TRUE(call(manager_value, "timer", {ScriptValue("wall")}).is_void());

    // Re-making keeps the object but drops the script values taken before.
    ScriptValue second =
        call(manager_value, "make_timer", {ScriptValue("rain"), call(manager_value, "main")});
    // In C++ this is still the same timer, now under main, yet only the newly returned value
    // reaches it. The older one reads as destroyed, so a script has to take the result of each
    // make_timer call.
    EXPECT_EQ(tvx::script::value_cast<ChildTimer*>(second), rain);
    EXPECT_EQ(rain->parent(), &manager.main());
    EXPECT_EQ(first.type_name(), "<destroyed c++class>");
    try {
        // The failure comes from looking the member up on a destroyed value, before there is
        // anything to invoke.
        call(first, "time");
        FAIL();
    } catch (const tvx::script::TSError& error) {
        EXPECT_STREQ(error.what(), "cant find member: time in type <destroyed c++class>");
    }

    // A timer under itself is a script error.
    EXPECT_THROW(call(manager_value, "make_timer", {ScriptValue("rain"), second}), tvx::script::TSError);

    // The wrong kind of value fails in the cast.
    Timer root;
    try {
        // A root timer has no multiplier to ramp, so the first argument is refused before the
        // manager is called.
        call(manager_value, "ramp_multiplier",
             {ScriptValue(&root), ScriptValue(0.5f), ScriptValue(1.0f), wall});
        FAIL();
    } catch (const tvx::script::TSError& error) {
        EXPECT_STREQ(error.what(), "Value is not of type <ChildTimer> it is of type <Timer>");
    }
}

TEST_F(TimerScriptTest, DestroyedTimerValues)
{
    // Declared outside the block so that it outlives the timer it refers to.
    ScriptValue value;
    {
        Timer root;
        value = ScriptValue(&root);
        EXPECT_EQ(call(value, "time").to_number(), 0.0f);
    }
    // The timer's end is passed on to the script values that refer to it, so this one reports
    // itself destroyed instead of pointing at freed storage.
    EXPECT_EQ(value.type_name(), "<destroyed c++class>");
}
} // namespace
