#pragma once
// An application started in-process on a data directory that the test
// writes: a scratch folder holding the context file, renderer settings for a
// windowed mode, the scene configuration and the main script. Fixtures
// derive from it next to ::testing::Test; the application is deleted and the
// folder removed when the fixture goes.

#include "application/application.h"
#include "script/script_value.h"

namespace tvx {
class TimerManager;
class Unit;
}

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// An object database holding one quad model of the name, as a model file's
// bytes: the model file of a test unit's scene model.
std::string one_quad_model_file(const std::string& name);

// The same with `triangles` triangles over the quad's four corners, which
// alternate between its two halves: (0, 1, 2), (0, 2, 3), (0, 1, 2), ...
std::string quad_fan_model_file(const std::string& name, std::uint32_t triangles);

// The same with one cube of the name, 20 units a side about its origin.
std::string cube_model_file(const std::string& name);

class TestApplication
{
  public:
    TestApplication() = default;
    ~TestApplication();
    TestApplication(const TestApplication&) = delete;
    TestApplication& operator=(const TestApplication&) = delete;

    // Makes the empty scratch folder `<name>_<pid>` and makes it the data
    // root.
    void make_data_directory(const std::string& name);
    // Writes the usual files: a context whose start script is "main" (with
    // `context_extra` added inside the context element), renderer settings
    // for a window of width x height at 60 Hz, the scene configuration and
    // data/main.tsf.
    void write_standard_files(const std::string& main_script, int width = 640, int height = 480,
                              const std::string& context_extra = "", const std::string& scenes = "<scenes/>");
    // Writes a file below the data directory (folders made as needed).
    void write(const std::string& relative, const std::string& content) const;
    // Writes the unit type `type` whose scene model is one cube of that
    // name (cube_model_file) with the given body and phantom elements.
    void write_cube_unit(const std::string& type, const std::string& physics) const;
    // Makes the scratch folder `<name>_<pid>` a copy of the demo (data/demo)
    // without its report, which greets and binds `port` (its net_port.txt)
    // instead of the demo's own: a demo run beside it (another test's) could
    // otherwise take it for its client, whose units the host drives.
    void copy_demo(const std::string& name, int port);

    // Constructs the application (with the game's standard modules, or
    // the modules given) and runs its initialisation; false when that
    // fails.
    bool init_application();
    bool init_application(const tvx::ModuleList& modules);
    // The same with the game's standard modules on the timers given (a
    // test's own, read from a clock it drives).
    bool init_application(tvx::TimerManager& timers);
    // Starts the main script "main", as the entry point does.
    void start_main_script();
    // Initialises the application, starts its main script, makes the game
    // World's physics world and stops the clock of its step budget; `world`
    // is then the game's World. Call it inside ASSERT_NO_FATAL_FAILURE.
    void start_physics_world(tvx::World*& world);
    // Calls a global function of the main script and answers its result
    // (void when the main script is not loaded).
    tvx::script::ScriptValue call(const char* function, std::vector<tvx::script::ScriptValue> args = {});
    // What a call of a global function of the main script answers, as text:
    // the value's text, "nil", or "error: " and the error's message.
    std::string outcome(const std::string& function, std::vector<tvx::script::ScriptValue> args = {});
    // The unit the main script's spawn(type, x) answers; a test failure that
    // names the unit factory's last problem when it answers none.
    tvx::Unit* spawn_by_script(const char* type, float x);

    std::filesystem::path root;
    std::unique_ptr<tvx::Application> app;
};
