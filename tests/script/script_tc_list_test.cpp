// Timed-callback lists driven by explicit clock steps from scripts and from
// native code (the application's lists).
#include "script/script_tc_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "script/compiler/compile_helpers.h"
#include "script/containers_library.h"
#include "script/script_errors.h"
#include "script/script_vm.h"
#include "utility/high_resolution_counter.h"
#include "script/libraries/timer_manager.h"
#include "support/script_error_text.h"
#include "support/case_names.h"

using tvx::ManualCounterSource;

namespace tvx::script {
namespace {

// Compiles a script whose main() makes a fresh list and then runs the given body, so a test writes
// just the lines it is about. The constructor runs the compiled block once before any function is
// called by name; main() waits for run() or a native call.
struct TCScript
{
    explicit TCScript(const std::string& body)
    {
        globals.add_library("Containers", &containers);
        // The callbacks leave marks in one log string, so the order of firings can be compared as
        // text. t is the list's time and d the time since the entry last fired; both arrive
        // divided by 4800, which f undoes before logging. get_list and get_log give native tests a
        // way to the script's globals.
        const std::string source =
            "import Containers;\nobject log, list, keep;\n"
            "f(e, t, d) { log := log + 'f' + (t * 4800).string + ':' + (d * 4800).string + ' '; }\n"
            "once(e, t, d) { log := log + 'o '; }\n"
            "self_remove(e, t, d) { log := log + 's '; list.remove(e); list.remove(e); }\n"
            "wipe(e, t, d) { log := log + 'w '; list.clear(); }\n"
            "drop(e, t, d) { log := log + 'd '; list := void; }\n"
            "bad(e, t, d) { return e.missing; }\n"
            "get_list() { return list; }\nget_log() { return log; }\n"
            "steps(n, s) { object i := 0; while (i < n) { list.update(s); i := i + 1; } }\n"
            "main() { log := ''; list := Containers.callback_handler(); " +
            body + " }";
        test::Compiled compiled = test::compile(source, "tc.tsf");
        // This check is non-fatal because gtest's ASSERT macros cannot be used in a constructor.
        // After a failed compile the block is not run, but vm still exists for run() to call.
        EXPECT_TRUE(compiled.ok) << source << "\n" << compiled.errors;
        code = compiled.code;
        vm = std::make_unique<ScriptVM>(&globals);
        if (compiled.ok)
            vm->run(code.data(), code.size());
    }
    std::string run()
    {
        // A script error becomes the returned text, so a table case can expect an error in the
        // same way as a log.
        try {
            return vm->call_function(idstring("main"), {}).to_string();
        } catch (const TSBaseError& error) {
            test_support::unwind_script_stacks();
            return std::string("error: ") + error.what();
        }
    }

    // The order of these members matters: they are destroyed in reverse, so vm goes first, while
    // the code it ran, the globals it points to and the library registered there still exist.
    ContainersLibrary containers;
    CombinedLibrary globals;
    std::vector<std::uint8_t> code;
    std::unique_ptr<ScriptVM> vm;
};

struct TcListCase
{
    const char* body;
    const char* expected;
};

class TCCases : public ::testing::TestWithParam<TcListCase>
{
};

// A callback that empties or drops its list does not stop the pass under way. In the wipe case the
// log is "w o o ": both later entries still fire in the first step, and the two steps after it add
// nothing.
TEST_P(TCCases, GiveTheLog)
{
    TCScript script(GetParam().body);
    EXPECT_EQ(script.run(), GetParam().expected) << GetParam().body;
}

// The third argument of add limits the firings: 0 destroys the entry at the next step without
// firing, and leaving it out lets it repeat. At steps of 0.7 an interval of 1 is met at 1.4 and
// then at 2.8, since 2.1 is only 0.7 after the last firing. After reset() the log has f3:3, so the
// clock and the entry both restart from zero. An entry with one of its three firings used fires
// twice more from a copy. A step of 2 fires an interval of 1 once.
INSTANTIATE_TEST_SUITE_P(
    Table, TCCases,
    ::testing::Values(
        // Fires at the fourth and eighth step of 0.5, with times / 4800.
        TcListCase{"list.add(f, 2); steps(3, 0.5); log := log + '| '; steps(1, 0.5); log := log + '| '; "
             "steps(4, 0.5); return log;",
             "| f2:2 | f4:2 "},
        // Each interval counts from the last firing.
        TcListCase{"list.add(f, 1); steps(6, 0.7); return log;", "f1.4:1.4 f2.8:1.4 f4.1999998:1.4 "},
        TcListCase{"keep := list.add(once, 0, 1); steps(3, 1); return log + keep.type_string;",
             "o <destroyed c++class>"},
        TcListCase{"keep := list.add(once, 10, 0); steps(1, 1); return log + keep.type_string;",
             "<destroyed c++class>"},
        TcListCase{"list.add(once, 1, 2); steps(5, 1); return log;", "o o "},
        TcListCase{"list.add(self_remove, 1); steps(3, 1); return log;", "s "},
        TcListCase{"list.add(f, 2); steps(1, 1.5); list.reset(); steps(1, 1.5); log := log + '| '; steps(1, 1.5); "
             "return log;",
             "| f3:3 "},
        TcListCase{"list.add(once, 1, 3); steps(1, 1); object c := list.copy(); list := c; steps(3, 1); "
             "return log + c.type_string;",
             "o o o <ScriptTCList>"},
        TcListCase{"object e := list.add(once, 1); object c := list.copy(); c.clear(); steps(1, 1); c.remove(e); "
             "steps(1, 1); return log;",
             "o o "},
        TcListCase{"list.add(once, 1); steps(1, 2); list.clear(); steps(1, 1); list.add(f, 0); steps(1, 1); "
             "return log;",
             "o f4:1 "},
        // A callback that clears its list, or drops the last reference to it.
        TcListCase{"list.add(wipe, 1); list.add(once, 1); list.add(once, 1); steps(3, 1); return log;", "w o o "},
        TcListCase{"list.add(drop, 1); list.add(once, 1); object l := list; l.update(1); return log;", "d o "},
        TcListCase{"list.remove(void); list.remove(3); return log;",
             "error: Value is not of type <ScriptTimedCallback> it is of type <number>"},
        TcListCase{"list.add(f); return log;", "error: To few arguments to: <ScriptTCList>.<member(object, number, "
                                         "number):ScriptTimedCallback>"},
        TcListCase{"return list.remove.type_string + list.update.type_string + list.copy.type_string;",
             "<ScriptTCList>.<member(ScriptTimedCallback)><ScriptTCList>.<member(number)>"
             "<ScriptTCList>.<member():ScriptTCList>"}),
    test_support::NumberAndText<&TcListCase::body>());

TEST(ScriptTCListNative, AnErrorOfACallbackLeavesTheUpdateAndLaterUpdatesGoOn)
{
    TCScript script("list.add(bad, 1); keep := list.add(once, 1); return list;");
    // This value holds a reference for the whole test, which keeps the raw pointer taken from it
    // valid.
    ScriptValue list_value = script.vm->call_function(idstring("main"), {});
    ScriptTCList* list = value_cast<ScriptTCList*>(list_value);
    ASSERT_NE(list, nullptr);
    EXPECT_THROW(list->update(1.0f), TSBaseError);
    test_support::unwind_script_stacks();
    // The entry that failed is not dropped, and the one beside it is kept too.
    EXPECT_EQ(list->callbacks().size(), 2u);
    // Clearing works at once after the broken update. The time stays at 1, so the step was counted
    // although a callback threw, and clear() does not rewind the clock.
    list->clear();
    EXPECT_EQ(list->callbacks().size(), 0u);
    EXPECT_FLOAT_EQ(list->time(), 1.0f);
}

TEST(ScriptTCListNative, ACallbackMayDropTheLastReferenceDuringANativeUpdate)
{
    TCScript script("list.add(drop, 1); list.add(once, 1); return void;");
    script.run();
    ScriptTCList* list = nullptr;
    {
        // This reference must end with the block. If it lived on, the script's drop callback would
        // not release the last one and the test would prove nothing.
        ScriptValue value = script.vm->call_function(idstring("get_list"), {});
        list = value_cast<ScriptTCList*>(value);
    }
    ASSERT_NE(list, nullptr);
    list->update(1.0f); // the list goes when this update ends
    // The result comes from the script's log, because list must not be touched after the update.
    EXPECT_EQ(script.vm->call_function(idstring("get_log"), {}).to_string(), "d o ");
}

// The application's way: every frame the list is stepped by a timer's step,
// measured on a hand-driven clock.
TEST(ScriptTCListNative, FramesSteppedByTheWallTimer)
{
    ManualCounterSource clock;
    tvx::TimerManager timers;
    TCScript script("list.add(once, 1); return void;");
    script.run();
    ScriptValue value = script.vm->call_function(idstring("get_list"), {});
    ScriptTCList* list = value_cast<ScriptTCList*>(value);
    ASSERT_NE(list, nullptr);
    std::string fired_after;
    std::string last = "";
    for (int frame = 1; frame <= 9; ++frame) {
        // The order counts: the clock moves, the timer turns that into a delta, and the list is
        // stepped by it. Four frames of 0.25 make up the interval of 1, so the log changes in
        // frames 4 and 8, and frame 9 adds nothing.
        clock.advance_seconds(0.25);
        timers.update();
        list->update(timers.wall().delta_time());
        const std::string log = script.vm->call_function(idstring("get_log"), {}).to_string();
        if (log != last)
            fired_after += std::to_string(frame) + " ";
        last = log;
    }
    EXPECT_EQ(fired_after, "4 8 ");
}

TEST(ScriptTCListNative, ApplicationListsStayWhenScriptsLetGo)
{
    auto list = std::make_unique<ScriptTCList>(false);
    {
        // Passing false leaves the list to the unique_ptr. If letting go of this value deleted it,
        // the calls below would use freed memory and the unique_ptr would delete it again.
        ScriptValue value(list.get());
    }
    EXPECT_EQ(list->type_id(), 0x33F00DB4u);
    // The void callback is harmless here because the list is never updated.
    ScriptTimedCallback* entry = list->add(ScriptValue(), 1.0f, 1);
    {
        ScriptValue value(entry);
    }
    // Releasing every script reference to an entry never deletes it.
    EXPECT_EQ(list->callbacks().count(entry), 1u);
    EXPECT_EQ(entry->type_id(), 0x702D03DCu);
}

} // namespace
} // namespace tvx::script
