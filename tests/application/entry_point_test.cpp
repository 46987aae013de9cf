#include "application/context.h"
#include "application/entry_point.h"
#include "application/splash_screen.h"
#include "application/start_options.h"
#include "scene/debug_options.h"
#include "utility/error_with_c_stack.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(ProtectedRegion, EveryKindOfFailureIsRecordedWithTheScriptStack)
{
    auto stack = [] { return std::string("\tmain.tsf(4)\n"); };

    FailureRecord none = run_protected([] {}, stack);
    EXPECT_FALSE(none.failed);
    EXPECT_EQ(none.script_stack, "");

    FailureRecord engine = run_protected([] { throw tvx::ErrorWithCStack("engine"); }, stack);
    EXPECT_TRUE(engine.failed);
    EXPECT_EQ(engine.message, "engine");
    EXPECT_EQ(engine.c_stack, "");
    EXPECT_EQ(engine.script_stack, "\tmain.tsf(4)\n");

    // A failure with an empty message is a failure all the same.
    FailureRecord empty = run_protected([] { throw std::runtime_error(""); }, stack);
    EXPECT_TRUE(empty.failed);
    EXPECT_EQ(empty.message, "");

    // Exceptions outside the standard base are caught and named.
    FailureRecord other = run_protected([] { throw 42; }, stack);
    EXPECT_TRUE(other.failed);
    EXPECT_EQ(other.message, "Unknown exception");
    EXPECT_EQ(other.script_stack, "\tmain.tsf(4)\n");
}

// What the start-up had made when it asked for another copy and when it
// said that one runs: one line per question, in the order asked.
struct EarlyStartSeen
{
    std::vector<std::string> lines;
    void note(const char* when, const EarlyStart& started)
    {
        lines.push_back(std::string(when) + ": splash " + (started.splash ? "up" : "gone") + ", data root " +
                        tvx::data_root + ", registry " + (tvx::DebugOptions::instance() ? "up" : "gone") +
                        ", console " + (tvx::ConsoleCommandRegistry::instance() ? "up" : "gone"));
    }
};

TEST(EarlyStart, SplashDataRootAndRegistriesComeBeforeTheSingleInstanceTest)
{
    ASSERT_EQ(tvx::DebugOptions::instance(), nullptr);
    ASSERT_EQ(tvx::ConsoleCommandRegistry::instance(), nullptr);
    const std::string saved_root = tvx::data_root;
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        bool another_running;
        std::vector<std::string> seen;
        bool started;
    };
    const Case cases[] = {
        // A second copy shows its splash, decides its data root and makes
        // its registries before it learns of the first; it takes the splash
        // down before it says so, and the registries after.
        {"second_copy",
         {"-d", "games/first"},
         true,
         {"test: splash up, data root games/first, registry up, console up",
          "message Already started / Another instance of the application is already running, exiting...: "
          "splash gone, data root games/first, registry up, console up"},
         false},
        {"second_copy_without_splash",
         {"-s", "-d", "games/second"},
         true,
         {"test: splash gone, data root games/second, registry up, console up",
          "message Already started / Another instance of the application is already running, exiting...: "
          "splash gone, data root games/second, registry up, console up"},
         false},
        // The only copy keeps all of it.
        {"only_copy",
         {"-d", "games/only"},
         false,
         {"test: splash up, data root games/only, registry up, console up"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tvx::data_root = "before";
        const tvx::StartOptions options = tvx::parse_start_options(c.args);
        EarlyStart started;
        EarlyStartSeen seen;
        InstanceTest test;
        test.another_running = [&] {
            seen.note("test", started);
            return c.another_running;
        };
        test.show_message = [&](const std::string& caption, const std::string& text) {
            seen.note(("message " + caption + " / " + text).c_str(), started);
        };
        EXPECT_EQ(begin_start(options, "", test, started), c.started);
        EXPECT_EQ(seen.lines, c.seen);
        if (c.started) {
            EXPECT_EQ(started.debug_options, tvx::DebugOptions::instance());
            EXPECT_EQ(started.console_commands, tvx::ConsoleCommandRegistry::instance());
            EXPECT_NE(started.splash, nullptr);
        } else {
            EXPECT_EQ(started.splash, nullptr);
            EXPECT_EQ(started.debug_options, nullptr);
            EXPECT_EQ(started.console_commands, nullptr);
        }
        delete started.console_commands;
        delete started.debug_options;
        EXPECT_EQ(tvx::DebugOptions::instance(), nullptr);
        EXPECT_EQ(tvx::ConsoleCommandRegistry::instance(), nullptr);
    }
    tvx::data_root = saved_root;
}

} // namespace
