#pragma once
// The start-up and shutdown of the executable (main calls run_entry_point).
// Every run past the options ends the process through the quick exit with
// -1 (255), a normal quit included; -h, --help and -c return 0.

#include <functional>
#include <memory>
#include <string>

namespace tvx {
class ConsoleCommandRegistry;
class DebugOptions;
class SplashScreen;
class Win32Window;
struct StartOptions;
} // namespace tvx

// Flags and texts of the run that other parts read.
extern bool error_box_enabled;
extern bool unit_testing_mode;
extern bool lightmap_mode;
extern bool shutting_down;
extern std::string crash_message;
extern std::string crash_script_stack;
extern tvx::Win32Window* main_window;

int run_entry_point(int argc, char** argv);

// What the start-up made before the main window; all of it lives until the
// process ends, the splash until the initialisation has succeeded.
struct EarlyStart
{
    std::unique_ptr<tvx::SplashScreen> splash;
    tvx::DebugOptions* debug_options = nullptr;
    tvx::ConsoleCommandRegistry* console_commands = nullptr;
};

// How the start-up asks whether another copy runs (in a run: takes the
// single-instance lock; true when another copy holds it) and tells the user
// that one does (in a run: the platform's message box).
struct InstanceTest
{
    std::function<bool()> another_running;
    std::function<void(const std::string& caption, const std::string& text)> show_message;
};

// The start-up between the options and the main window, in this order: the
// splash screen (unless -s), the data root (tvx::data_root), the
// debug-command registry and the console object, then the single-instance
// test. When another copy runs, the splash goes first, then the message
// "Another instance of the application is already running, exiting..."
// (caption "Already started") is shown, the console object and the
// debug-command registry go, and the answer is false.
bool begin_start(const tvx::StartOptions& options, const std::string& executable_dir,
                 const InstanceTest& instance_test, EarlyStart& started);

// What the protected region of the start-up caught.
struct FailureRecord
{
    bool failed = false;      // also for a failure with an empty message
    std::string message;      // what(); "Unknown exception" outside the standard base
    std::string c_stack;      // the engine error's native call stack (empty)
    std::string script_stack; // the application's recorded script stack
};

// Runs the body; every exception that leaves it is caught and recorded, with
// the script stack asked of `script_stack` at that moment.
FailureRecord run_protected(const std::function<void()>& body,
                            const std::function<std::string()>& script_stack);
