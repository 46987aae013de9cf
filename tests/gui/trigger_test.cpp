// Triggers: the wrapper text around bare scripts, scripts and action lists
// fired through the real script environment (scope object, object context,
// errors dropped, the "trigger" signal), firing on presses, repeats and
// updates while shown, the member and the slot, and nesting bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gui/button.h"
#include "gui/support/gui_button_fixture.h"
#include "gui/support/widget_scripts.h"
#include "gui/trigger.h"
#include "script/member_factory.h"
#include "script/script_bound.h"

namespace {

using gui::Trigger;
using gui_button_test::MovieHolder;
using gui_button_test::NamedPad;
using gui_button_test::SlotLog;
using tvx::script::idstring;
using tvx::script::ScriptValue;

// Pins the exact text put around a bare script, tabs and newlines included. The locals obj, movie
// and callback declared there are the names the scripts in the tests below use, and the import
// line lists the globals the fixture has to supply.
TEST(TriggerScriptWrapper, IsByteExact)
{
    EXPECT_EQ(gui::TriggerDefinition::wrap_script("obj.hide();"),
              "import Application, World, Math, Global, Sound, Input;\n\nrun() {\n"
              "\tobject movie := Application.running_movie();\n"
              "\tobject obj := movie.object_context();\n"
              "\tobject callback := movie.callback_object();\n\n\tobj.hide();\n}\n");
}

// The script globals a trigger imports. "Application" answers the running
// movie; "Global" notes what scripts hand it.
class TriggerTestApplication : public tvx::script::ScriptBound<TriggerTestApplication>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x5E7A0B11;
    static constexpr const char* script_class_name = "TriggerTestApplication";
    static void register_members(tvx::script::MemberTable& table)
    {
        tvx::script::add_member(table, "running_movie", &TriggerTestApplication::running_movie);
    }
    // With no running movie a void value is answered instead of an object value around a null
    // pointer, so a script sees nil.
    ScriptValue running_movie()
    {
        gui::Movie* movie = gui::running_movie();
        return movie != nullptr ? ScriptValue(movie) : ScriptValue();
    }
};

class TriggerTestGlobal : public tvx::script::ScriptBound<TriggerTestGlobal>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x5E7A0B12;
    static constexpr const char* script_class_name = "TriggerTestGlobal";
    static void register_members(tvx::script::MemberTable& table)
    {
        tvx::script::add_member(table, "note", &TriggerTestGlobal::note);
    }
    // nil, the name of a GUI object, or the value's text.
    void note(ScriptValue value)
    {
        // The type is tested first, so the pointer cast is tried only on values that hold a C++
        // object. A null result drops to the text branch, where a void value becomes "nil".
        auto* object = value.type() == tvx::script::LibraryHelper::cpp_class()
                           ? tvx::script::value_cast_pointer<gui::Object>(value)
                           : nullptr;
        if (object != nullptr)
            notes.push_back(object->name().str());
        else
            notes.push_back(value.is_void() ? "nil" : value.to_string());
    }
    // Joins the notes with single spaces and clears them, so each check sees just what was noted
    // since the previous call: b, nil and b come out as "b nil b".
    std::string take()
    {
        std::string joined;
        for (const std::string& note : notes)
            joined += (joined.empty() ? "" : " ") + note;
        notes.clear();
        return joined;
    }
    std::vector<std::string> notes;
};

// Stands in for the imported globals that these tests do not call. It registers no members; it
// exists so that the wrapper's import line finds a library for every name.
class TriggerTestEmpty : public tvx::script::ScriptBound<TriggerTestEmpty>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x5E7A0B13;
    static constexpr const char* script_class_name = "TriggerTestEmpty";
    static void register_members(tvx::script::MemberTable&) {}
};

class TriggerTest : public widget_tree::ScriptSnippetTest
{
  protected:
    // The names must match the import line pinned in IsByteExact. The libraries are given the
    // fixture's own objects, so a test can read from global what a script noted.
    void add_globals(tvx::script::CombinedLibrary& libraries) override
    {
        libraries.add_library("Application", &application);
        libraries.add_library("Global", &global);
        for (const char* name : {"World", "Math", "Sound", "Input"})
            libraries.add_library(name, &empty);
    }
    // The running movie is the one the holder owns, so its pointer is cleared once the holder has
    // gone; otherwise it would point at a destroyed movie.
    void drop_widgets() override
    {
        holder.reset();
        gui::set_running_movie(nullptr);
    }
    void load(const std::string& body) { holder->load("<movie name='m'>" + body + "</movie>"); }
    // Finds the trigger and logs its "trigger" signal in events. The path decides the scope: "b/t"
    // runs t for the button b, "t" runs it without a scope. Null is passed on for the caller to
    // assert.
    Trigger* listened(const std::string& path)
    {
        Trigger* t = holder->trigger(path);
        if (t != nullptr)
            events.listen(*t, {"trigger"});
        return t;
    }

    TriggerTestApplication application;
    TriggerTestGlobal global;
    TriggerTestEmpty empty;
    std::unique_ptr<MovieHolder> holder = std::make_unique<MovieHolder>();
    SlotLog events;
};

// Runs one script per row and checks four things afterwards: what it noted, whether b is still
// visible, that the signal came, and that the object context is empty again.
TEST_F(TriggerTest, ScriptsRunForTheirScope)
{
    struct Case
    {
        const char* script;
        const char* path;
        const char* notes;
        bool scope_shown_after;
    };
    // In the 'one' row the unknown member ends the run, so 'two' is not noted, yet no error
    // reaches the test. The important() row notes nothing and still signals. The last row brings
    // its own import and run(), and the note made there arrives.
    const Case cases[] = {
        {"Global.note(obj);", "t", "nil", true},
        {"Global.note(obj);", "b/t", "b", true},
        {"Global.note(movie.object_context()); obj.hide();", "b/t", "b", false},
        {"Global.note(callback);", "t", "nil", true},
        {"Global.note('one'); obj.no_such_member(); Global.note('two');", "b/t", "one", true},
        {"important() { return 1; }", "b/t", "", true},
        {"import Global;\nrun() { Global.note('own run'); }\n", "t", "own run", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // A fresh movie per row keeps the hidden button of one row out of the next. The new holder
        // is built before the assignment destroys the old one, so two movies exist for a moment;
        // the last check of the loop makes sure the new one is the running movie.
        holder = std::make_unique<MovieHolder>();
        load(std::string("<button name='b'/><trigger name='t' type='script'>") + c.script + "</trigger>");
        gui::Object* scope = holder->shown("b");
        ASSERT_NE(scope, nullptr);
        Trigger* t = listened(c.path);
        ASSERT_NE(t, nullptr);
        t->script_trigger();
        EXPECT_EQ(global.take(), c.notes);
        EXPECT_EQ(scope->is_visible(), c.scope_shown_after);
        // The signal comes also after a script error; the context is popped.
        EXPECT_EQ(events.take(), "trigger");
        EXPECT_EQ(holder->movie->object_context(), nullptr);
        EXPECT_EQ(gui::running_movie(), holder->movie.get());
    }
}

// The outer trigger runs for b and notes "b". The inner one is fetched from the movie without a
// scope, so its obj is nil. The last note reads the context after the inner run and must be b
// again, which shows that contexts nest like a stack.
TEST_F(TriggerTest, NestedRunsSeeTheirOwnScope)
{
    load("<button name='b'/><trigger name='inner' type='script'>Global.note(obj);</trigger>"
         "<trigger name='outer' type='script'>Global.note(obj); movie.get_object('inner').trigger(); "
         "Global.note(movie.object_context());</trigger>");
    ASSERT_NE(holder->shown("b"), nullptr);
    Trigger* outer = holder->trigger("b/outer");
    ASSERT_NE(outer, nullptr);
    outer->script_trigger();
    EXPECT_EQ(global.take(), "b nil b");
}

// A script that does not compile fails while the movie is loaded, before anything fires. This
// differs from errors at run time, which the trigger drops.
TEST_F(TriggerTest, ACompilerErrorReachesTheReaderOfTheFile)
{
    EXPECT_THROW(load("<trigger name='t' type='script'>Global.note(;</trigger>"), std::runtime_error);
}

// The actions act on the scope and not on the trigger: from_t is listened for on b, and the hide
// slot hides b. The trigger's own signal is logged separately in events.
TEST_F(TriggerTest, ActionTriggersRunTheirActionsFromTheScope)
{
    load("<button name='b'/><trigger name='t'><emit signal='from_t'/><trigger_slot slot='hide'/></trigger>");
    gui::Object* b = holder->shown("b");
    ASSERT_NE(b, nullptr);
    SlotLog scope_events;
    scope_events.listen(*b, {"from_t"});
    Trigger* t = listened("b/t");
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->trigger_slot(idstring("trigger"), nullptr));
    EXPECT_EQ(scope_events.take(), "from_t");
    EXPECT_FALSE(b->is_visible());
    EXPECT_EQ(events.take(), "trigger");
    // An unknown slot name answers false and must not fire the trigger, so the log stays empty.
    EXPECT_FALSE(t->trigger_slot(idstring("other"), nullptr));
    EXPECT_EQ(events.take(), "");
}

TEST_F(TriggerTest, InputAndAlwaysFireOnlyWhileShown)
{
    struct Case
    {
        const char* attributes;
        bool listed;
        int on_press;
        int on_repeat;
        int on_update;
    };
    // A trigger is listed as soon as it names a button or is set to always, even when the pad has
    // no such button. The always attribute is compared by case: 'True' does not count as true, so
    // that trigger is not listed either.
    const Case cases[] = {
        {"", false, 0, 0, 0},
        {"button='a'", true, 1, 0, 0},
        {"button='a' repeat='true'", true, 1, 1, 0},
        {"button='b'", true, 0, 0, 0},
        {"button='missing'", true, 0, 0, 0},
        {"always='true'", true, 0, 0, 1},
        {"always='True'", false, 0, 0, 0},
    };
    NamedPad pad({"0", "a", "b"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        holder = std::make_unique<MovieHolder>();
        load(std::string("<trigger name='t' ") + c.attributes + "/>");
        Trigger* t = listened("t");
        ASSERT_NE(t, nullptr);
        const std::vector<Trigger*>& list = *holder->movie->triggers();
        // Checked before show(): being in the movie's list does not depend on being visible, only
        // firing does.
        EXPECT_EQ(std::find(list.begin(), list.end(), t) != list.end(), c.listed);

        // Made by a lookup, the trigger starts hidden.
        gui::run_pressed_triggers(*holder->movie, &pad, pad.index("a"));
        gui::run_always_triggers(*holder->movie);
        EXPECT_EQ(events.take(), "");

        t->show();
        // Counts the signals since the last count and clears the log, so presses, repeats and
        // updates are measured apart. For button='a' repeat='true' the three counts are 1, 1 and
        // 0.
        const auto count = [&] {
            const std::size_t n = events.log.size();
            events.log.clear();
            return static_cast<int>(n);
        };
        gui::run_pressed_triggers(*holder->movie, &pad, pad.index("a"));
        EXPECT_EQ(count(), c.on_press);
        gui::run_repeated_triggers(*holder->movie, &pad, pad.index("a"));
        EXPECT_EQ(count(), c.on_repeat);
        // Run twice to show that an always trigger fires on every pass: one firing per update
        // gives a count of 2.
        gui::run_always_triggers(*holder->movie);
        gui::run_always_triggers(*holder->movie);
        EXPECT_EQ(count(), 2 * c.on_update);
    }
}

// Calls trigger() from a script on the object itself. The hidden button shows that the scope is
// kept on this way in too, and the returned name shows that the script went on after the firing.
TEST_F(TriggerTest, TheMemberFiresThroughTheScriptMachine)
{
    load("<button name='b'/><trigger name='t'><trigger_slot slot='hide'/></trigger>");
    gui::Object* b = holder->shown("b");
    Trigger* t = listened("b/t");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(call_f("f(t) { t.trigger(); return t.name(); }\n", ScriptValue(t)).to_string(), "t");
    EXPECT_FALSE(b->is_visible());
    EXPECT_EQ(events.take(), "trigger");
}

TEST_F(TriggerTest, FiringsThatFireThemselvesStop)
{
    load("<trigger name='t'/>");
    Trigger* t = listened("t");
    ASSERT_NE(t, nullptr);
    // The trigger's own signal is wired back to its own slot, so each firing starts another inside
    // it. Without the bound of max_nesting this would recurse until the stack ran out.
    t->connect(idstring("trigger"), t, idstring("trigger"));
    t->script_trigger();
    // More than one signal proves that the loop really was entered; the upper bound proves that it
    // was cut off.
    EXPECT_GT(events.log.size(), 1u);
    EXPECT_LE(events.log.size(), static_cast<std::size_t>(Trigger::max_nesting));
}

// The script destroys the button it runs for and still runs to its end, noting 'two'. Unlike after
// a script error, no "trigger" signal follows, but the context must still be popped.
TEST_F(TriggerTest, ATriggerThatDestroysItsScopeEndsQuietly)
{
    load("<button name='b'/><trigger name='t' type='script'>movie.destroy('b'); "
         "Global.note('two');</trigger>");
    ASSERT_NE(holder->shown("b"), nullptr);
    Trigger* t = listened("b/t");
    ASSERT_NE(t, nullptr);
    t->script_trigger();
    EXPECT_EQ(global.take(), "two");
    EXPECT_EQ(events.take(), "");
    EXPECT_EQ(holder->movie->find_child("b"), nullptr);
    EXPECT_EQ(holder->movie->object_context(), nullptr);
}

TEST_F(TriggerTest, AButtonWhosePressDestroysItLeavesTheGroupWithoutAPress)
{
    load("<trigger name='kill' type='script'>movie.destroy('b'); Global.note('gone');</trigger>"
         "<button name='b' at='0 0'/><button name='c' at='0 10'/>");
    gui::Button* b = holder->button("b");
    ASSERT_NE(holder->button("c"), nullptr);
    ASSERT_NE(b, nullptr);
    b->set_trigger(idstring("/kill"));
    gui::ButtonGroup& group = holder->group();
    // This update makes b the current button; the press below acts on the current one, so it has
    // to come first.
    group.update();
    ASSERT_EQ(group.current(), b);
    NamedPad pad({"0"});
    pad.set("0", 1.0f);
    gui::ButtonNameSet activating;
    activating.set_names({idstring("0")});
    // Resolving ties the names to this pad's buttons and must come before bits() is read for the
    // press.
    activating.resolve(&pad);
    group.on_button_pressed(&pad, 0, activating.bits());
    EXPECT_EQ(global.take(), "gone");
    // The press destroyed its own button, so the group must have dropped both the press and its
    // current button by the time the call returns.
    EXPECT_FALSE(group.press_in_progress());
    EXPECT_EQ(group.current(), nullptr);
    // The graveyard is emptied before the next update, so the group has to pick c with b fully
    // gone.
    MovieHolder::empty_graveyard();
    group.update();
    ASSERT_NE(group.current(), nullptr);
    EXPECT_EQ(group.current()->name().str(), "c");
}

} // namespace
