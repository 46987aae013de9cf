#pragma once
// The start-up and shutdown of the executable (main calls run_entry_point).
// Every run past the options ends the process through the quick exit with
// -1 (255), a normal quit included; -h, --help and -c return 0.

#include <functional>
#include <string>

namespace tvx {
class Win32Window;
}

// Flags and texts of the run that other parts read.
extern bool error_box_enabled;
extern bool unit_testing_mode;
extern bool lightmap_mode;
extern bool shutting_down;
extern std::string crash_message;
extern std::string crash_script_stack;
extern tvx::Win32Window* main_window;

int run_entry_point(int argc, char** argv);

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
