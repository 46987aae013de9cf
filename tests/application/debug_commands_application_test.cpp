// The console commands of the running game: every subsystem that owns one
// registers it, with its help text, with the debug options the entry point
// makes before the application; the owners that go with the application
// take their commands along. Running a command through the script member
// console_command does nothing.
#include "application/application.h"
#include "application/support/test_application.h"
#include "scene/debug_options.h"
#include "script/script_rte.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

const char* const commands_script =
    "import Application, Math, World;\n"
    "init() { }\n"
    "spawn(name, x) { return World.spawn_unit(name, Math.Vector3(x, 0, 0), Math.RotationYPR(0, 0, 0)); }\n"
    "run_commands() {\n"
    "  Application.console_command('network'); Application.console_command('gamespy');\n"
    "  Application.console_command('deflection'); Application.console_command('unit');\n"
    "  Application.console_command('input'); Application.console_command('search help');\n"
    "  Application.console_command('novodex'); Application.console_command('pe');\n"
    "  Application.console_command('atombatcher');\n"
    "  return 'ran';\n"
    "}\n";

std::string listed(const tvx::DebugOptions& options)
{
    std::string out;
    for (const auto& [name, help] : options.commands())
        out += "  " + name + ": " + help + "\n";
    return out;
}

// Starts the game as the entry point does, spawns a unit, runs the commands
// and closes the game; exits 0 when the commands are the expected ones at
// each step, else 1, and prints what it saw.
[[noreturn]] void run_game_and_check_commands()
{
    tvx::DebugOptions options("XCMD");
    tvx::ConsoleCommandRegistry registry;
    std::string seen;
    bool right = false;
    {
        TestApplication test;
        test.make_data_directory("debug_commands");
        test.write_standard_files(commands_script, 640, 480, "<physics novodex=\"software\"/>");
        test.write("data/settings/instance_structs.xml", "<instance_structs/>");
        test.write_cube_unit("crate", "");
        tvx::script::ScriptRTE::forget_directory_trees();
        test.app = std::make_unique<tvx::Application>();
        test.app->set_debug_options(&options);
        test.app->set_console_commands(&registry);
        if (test.app->init()) {
            test.start_main_script();
            const bool spawned = test.spawn_by_script("crate", 0.0f) != nullptr;
            const std::string ran = test.outcome("run_commands");
            const std::string running = listed(options);
            test.app.reset();
            const std::string closed = listed(options);
            seen = "spawned " + std::to_string(spawned) + ", commands " + ran + "\nrunning:\n" + running +
                   "closed:\n" + closed;
            right = spawned && ran == "ran" &&
                    running == "  atombatcher: Displays registered atom batchers.\n"
                               "  deflection: Controls the deflectoin system.\n"
                               "  gamespy: Debug gamespy connection\n"
                               "  input: Debug input system\n"
                               "  network: Control network settings\n"
                               "  novodex: Control novodex subsystem.\n"
                               "  pe: control physics effects\n"
                               "  search: Controls debug output for search maps and graphs.\n"
                               "  unit: Debug options for units.\n" &&
                    // The deflection manager and the units' debug settings
                    // stay for the run; the registry's command is not taken
                    // back.
                    closed == "  atombatcher: Displays registered atom batchers.\n"
                              "  deflection: Controls the deflectoin system.\n"
                              "  unit: Debug options for units.\n";
        } else {
            seen = "the application did not start";
        }
    }
    std::fprintf(stderr, "%s\n", seen.c_str());
    std::fflush(stderr);
    std::_Exit(right ? 0 : 1);
}

} // namespace

// In a process of its own: the deflection manager and the units' debug
// settings are made once a process, with the debug options there are then.
TEST(DebugCommandsDeathTest, EveryOwnerRegistersItsCommandAndTheApplicationsOwnersTakeThemAlong)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_game_and_check_commands(), ::testing::ExitedWithCode(0), "");
}
