#include "application/entry_point.h"

#include "application/application.h"
#include "application/context.h"
#include "application/crash_report.h"
#include "application/renderer_settings.h"
#include "application/resources.h"
#include "application/splash_screen.h"
#include "application/start_options.h"
#include "application/win32_window.h"
#include "platform/system/stop_signals.h"
#include "platform/window/dialogs.h"
#include "platform/window/instance_lock.h"
#include "scene/debug_options.h"
#include "utility/error_with_c_stack.h"
#include "utility/high_resolution_counter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

bool error_box_enabled = true;
bool unit_testing_mode = false;
bool lightmap_mode = false;
bool shutting_down = false;
std::string crash_message;
std::string crash_script_stack;
tvx::Win32Window* main_window = nullptr;

namespace {

int write_config_and_exit(const std::string& file_name)
{
    // No context exists yet: the file is an operating-system path and the
    // configuration asks for full screen.
    try {
        if (!write_default_renderer_config(file_name, nullptr))
            return -1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return -1;
    }
    return 0;
}

// PELM_FRAME_STEP=<seconds> runs the game on a hand-driven clock that moves
// on by that step before every frame, so that a run (a test's, a recorded
// input's playback) plays the same however fast the machine draws. Anything
// but a number above 0 and at most 1 is named and the machine's clock used.
std::optional<double> fixed_frame_step()
{
    const char* text = std::getenv("PELM_FRAME_STEP");
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    char* end = nullptr;
    const double step = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(step) || step <= 0.0 || step > 1.0) {
        std::fprintf(stderr,
                     "PELM_FRAME_STEP: \"%s\" is not a step in seconds above 0 and at most 1; "
                     "the machine's clock is used\n",
                     text);
        std::fflush(stderr);
        return std::nullopt;
    }
    return step;
}

} // namespace

FailureRecord run_protected(const std::function<void()>& body,
                            const std::function<std::string()>& script_stack)
{
    FailureRecord record;
    try {
        body();
    } catch (const tvx::ErrorWithCStack& error) {
        record.message = error.what();
        record.c_stack = error.c_stack();
        record.script_stack = script_stack();
        record.failed = true;
    } catch (const std::exception& error) {
        record.message = error.what();
        record.script_stack = script_stack();
        record.failed = true;
    } catch (...) {
        // Exceptions outside the standard base are reported too, rather than
        // ending the process without a word.
        record.message = "Unknown exception";
        record.script_stack = script_stack();
        record.failed = true;
    }
    return record;
}

bool begin_start(const tvx::StartOptions& options, const std::string& executable_dir,
                 const InstanceTest& instance_test, EarlyStart& started)
{
    if (options.splash)
        started.splash = std::make_unique<tvx::SplashScreen>(tvx::splash_bitmap_resource);

    tvx::data_root = tvx::choose_data_root(options.data_directory, executable_dir,
                                           [](const char* name) { return std::getenv(name); });

    // The debug-command facility is made here, before the application, and
    // handed to it, so every manager constructed during initialisation
    // registers its commands. Nothing of the process makes one earlier.
    auto debug_options = std::make_unique<tvx::DebugOptions>("XCMD");
    auto console_commands = std::make_unique<tvx::ConsoleCommandRegistry>();

    // Only one copy runs at a time. Two copies started together both get
    // this far; the lock lets exactly one of them on.
    if (instance_test.another_running()) {
        started.splash.reset();
        instance_test.show_message("Already started",
                                   "Another instance of the application is already running, exiting...");
        console_commands.reset();
        debug_options.reset();
        return false;
    }
    started.debug_options = debug_options.release();
    started.console_commands = console_commands.release();
    return true;
}

int run_entry_point(int argc, char** argv)
{
    // The argument bytes are used as they are (UTF-8 on this platform).
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    std::string exe_dir = tvx::executable_directory(argc > 0 && argv[0] ? argv[0] : "");

    tvx::StartOptions options = tvx::parse_start_options(args);
    switch (options.action) {
    case tvx::StartOptions::Action::help:
        std::fputs(tvx::usage_text().c_str(), stdout);
        std::fflush(stdout);
        return 0;
    case tvx::StartOptions::Action::unknown:
        std::fputs("Unknown option.\n", stdout);
        std::fflush(stdout);
        std::fputs(tvx::usage_text().c_str(), stdout);
        std::fflush(stdout);
        return -1;
    case tvx::StartOptions::Action::write_config:
        return write_config_and_exit(options.config_file);
    case tvx::StartOptions::Action::run:
        break;
    }
    unit_testing_mode = options.unit_testing;
    error_box_enabled = options.error_box;

    // Ctrl-C and termination requests end the run as closing the window does
    // (installed before the splash screen starts the window layer, which
    // then leaves them in place).
    plat::install_stop_signal_handlers();

    static plat::InstanceLock instance_lock;
    InstanceTest instance_test;
    // The lock is held until the process ends.
    instance_test.another_running = [] {
        return !instance_lock.acquire(tvx::Win32Window::class_name(), "PELM");
    };
    instance_test.show_message = [](const std::string& caption, const std::string& text) {
        plat::show_message_box(caption, text);
    };
    EarlyStart started;
    if (!begin_start(options, exe_dir, instance_test, started))
        return -1;
    std::unique_ptr<tvx::SplashScreen>& splash = started.splash;
    tvx::DebugOptions* const debug_options = started.debug_options;
    tvx::ConsoleCommandRegistry* const console_commands = started.console_commands;

    // Made before anything takes a reading, and kept until the process ends.
    static std::unique_ptr<tvx::ManualCounterSource> frame_clock;
    const std::optional<double> frame_step = fixed_frame_step();
    if (frame_step)
        frame_clock = std::make_unique<tvx::ManualCounterSource>();

    std::unique_ptr<tvx::Win32Window> window;
    std::unique_ptr<tvx::Application> application;
    lightmap_mode = false;
    FailureRecord failure = run_protected(
        [&] {
            window = std::make_unique<tvx::Win32Window>("PELM", 640, 480);
            main_window = window.get();
            window->set_icon(tvx::icon_resource);

            application = std::make_unique<tvx::Application>();
            application->set_window(window.get());
            application->set_context_file_name(options.context_file);
            application->set_debug_options(debug_options);
            application->set_console_commands(console_commands);
            if (frame_clock)
                application->set_frame_clock([step = *frame_step] { frame_clock->advance_seconds(step); });
            if (application->init()) {
                splash.reset();
                tvx::script::idstring mode = application->context()->mode;
                if (mode == tvx::script::idstring("lightmap_server") ||
                    mode == tvx::script::idstring("lightmap_slave"))
                    lightmap_mode = true;
                application->run();
            }
        },
        [&] { return application ? application->script_stack_text() : std::string(); });
    crash_message = failure.message;
    crash_script_stack = failure.script_stack;
    bool failed = failure.failed;
    const std::string& c_stack = failure.c_stack;

    // A failure with an empty message is still reported.
    if (failed) {
        std::string report =
            build_crash_report(build_version_text(), crash_message, c_stack, crash_script_stack);
        // The report goes to standard error as well, so that a run without a
        // display, or in a folder where the log cannot be written, still says
        // what failed.
        std::fprintf(stderr, "%s\n", report.c_str());
        const std::string log_path = write_crash_log(report);
        if (!log_path.empty())
            std::fprintf(stderr, "The crash report was appended to %s\n", log_path.c_str());
        else
            std::fprintf(stderr, "The crash report could not be appended to crashlog.txt in the working folder\n");
        std::fflush(stderr);
        if (!unit_testing_mode && !lightmap_mode && error_box_enabled)
            show_error_box("Crash", report, main_window ? main_window->handle() : nullptr);
    }
    shutting_down = true;
    application.reset();
    quick_exit_process(-1);
}
