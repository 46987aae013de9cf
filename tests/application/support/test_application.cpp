/*
 * Gives a test its own data directory, starts the application on it and calls the functions of its
 * main script. The directory has to be made first, as the writing methods work below root; then
 * come the files, the initialisation and the start of the main script, after which call, outcome
 * and spawn_by_script have a script to talk to. The free functions supply demo copies, ports and
 * model files held in memory.
 */
#include "application/support/test_application.h"

#include "application/support/pelm_process.h"

#include "application/context.h"
#include "application/loaded_main_script.h"
#include "render/model_builder.h"
#include "scene/object_database.h"
#include "script/script_rte.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "world/units/unit.h"
#include "world/units/unit_factory.h"
#include "world/units/unit_manager.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

// The engine's game classes (application, input) live in tvx.
using namespace tvx;

TestApplication::~TestApplication()
{
    // The application goes before its folder, so its files are still there while it shuts down.
    app.reset();
    if (!root.empty())
        std::filesystem::remove_all(root);
}

void TestApplication::make_data_directory(const std::string& name)
{
    // The process id keeps parallel test processes apart; a folder left by an earlier process with
    // the same id is cleared below.
    root = std::filesystem::path(PELM_BINARY_DIR) / "test_scratch" / "application" /
           (name + "_" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    data_root = root.string() + "/";
}

void TestApplication::write_standard_files(const std::string& main_script, int width, int height,
                                           const std::string& context_extra, const std::string& scenes)
{
    // context_extra and scenes go in unescaped, so they must already be well-formed XML.
    write("context.xml", "<context><script exec=\"main\"/><compile scripts=\"false\" xml=\"false\"/>" +
                             context_extra + "</context>");
    write("data/settings/renderer_settings.xml",
          "<renderer_config><d3d_device adapter=\"\\\\.\\DISPLAY1\" resolution=\"" + std::to_string(width) +
              " " + std::to_string(height) + "\" windowed=\"true\" refresh_rate=\"60\"/></renderer_config>");
    write("data/settings/scenes.xml", scenes);
    write("data/main.tsf", main_script);
}

void TestApplication::write(const std::string& relative, const std::string& content) const
{
    // relative must not start with a slash: the path operator would then drop root and write
    // outside the scratch folder.
    auto file = root / relative;
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the application can read the
    // file at once; binary mode keeps model bytes unchanged.
    std::ofstream(file, std::ios::binary) << content;
}

// Declared with the process helpers (pelm_process.h); defined here, as the
// other folders' tests that start the application take this file alone.
bool written_by_a_run(const std::string& relative)
{
    // These match the whole relative path, so a report.txt in a subfolder is not counted.
    for (const char* name :
         {"report.txt", "screenshot.tga", "bake_report.txt", "crashlog.txt", "data/textures/texture_db.bin"})
        if (relative == name)
            return true;
    // The size test comes first because the subtraction is unsigned and would wrap for a name
    // shorter than the ending.
    auto ends_with = [&](std::string_view end) {
        return relative.size() >= end.size() &&
               relative.compare(relative.size() - end.size(), end.size(), end) == 0;
    };
    return ends_with(".mopp") || ends_with(".txe") || ends_with(".xml.bin") || ends_with(".xml.bin.tmp");
}

// Binds to port 0, which makes the system pick an unused port, and reads the choice back; 0 means
// that a step failed. The socket is closed before returning so that the application can bind the
// number itself.
int free_udp_port()
{
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (probe < 0)
        return 0;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(probe);
    return port;
}

void set_demo_port(const std::string& demo, int port)
{
    std::ofstream(std::filesystem::path(demo) / "net_port.txt", std::ios::binary) << port << "\n";
}

// Merges the demo into `to`: files of the same name are overwritten, others already there stay. An
// empty `from` means the source tree's own demo.
void copy_demo_files(const std::string& to, const std::string& from)
{
    const std::filesystem::path source =
        from.empty() ? std::filesystem::path(PELM_SOURCE_DIR) / "data" / "demo" : std::filesystem::path(from);
    std::filesystem::create_directories(to);
    // The iterator yields a directory before its contents, so the target folder exists by the time
    // its files are copied.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source)) {
        const std::filesystem::path relative = entry.path().lexically_relative(source);
        if (entry.is_directory())
            std::filesystem::create_directories(std::filesystem::path(to) / relative);
        else if (!written_by_a_run(relative.generic_string()))
            std::filesystem::copy_file(entry.path(), std::filesystem::path(to) / relative,
                                       std::filesystem::copy_options::overwrite_existing);
    }
    // Without a free port, a net_port.txt copied from the source stays as it is.
    if (const int port = free_udp_port())
        set_demo_port(to, port);
}

void TestApplication::copy_demo(const std::string& name, int port)
{
    make_data_directory(name);
    copy_demo_files(root.string());
    // Comes last, to replace the port that copy_demo_files has just written.
    set_demo_port(root.string(), port);
}

bool TestApplication::init_application()
{
    // This static state outlives a single Application, so it is dropped before each start in the
    // same process.
    tvx::script::ScriptRTE::forget_directory_trees();
    app = std::make_unique<Application>();
    return app->init();
}

bool TestApplication::init_application(const tvx::ModuleList& modules)
{
    tvx::script::ScriptRTE::forget_directory_trees();
    app = std::make_unique<Application>(modules);
    return app->init();
}

bool TestApplication::init_application(tvx::TimerManager& timers)
{
    tvx::script::ScriptRTE::forget_directory_trees();
    app = std::make_unique<Application>();
    // The timers are set before init so that initialisation already runs on them; they must
    // outlive the application's use of them.
    app->set_timers(&timers);
    return app->init();
}

void TestApplication::start_main_script()
{
    app->start_main_script("main", "main");
}

// Returns void because the ASSERT macros need it; they leave only this function, so the caller
// must check for fatal failures before using world.
void TestApplication::start_physics_world(tvx::World*& world)
{
    ASSERT_TRUE(init_application());
    start_main_script();
    world = app->world();
    ASSERT_NE(world, nullptr);
    world->create_physics_world();
    // A clock that always reads 0 shows no time passing between two readings.
    world->set_wall_clock([] { return 0.0; });
}

tvx::script::ScriptValue TestApplication::call(const char* function,
                                               std::vector<tvx::script::ScriptValue> args)
{
    // A missing application and a main script of another class both end as null here, which
    // records a test failure and yields a void value. Errors thrown by the script pass through to
    // the caller.
    auto* script = app ? dynamic_cast<LoadedMainScript*>(app->main_script()) : nullptr;
    EXPECT_NE(script, nullptr);
    tvx::script::ScriptValue out;
    if (script)
        script->loaded_script()->call(out, tvx::script::idstring(function), args);
    return out;
}

std::string TestApplication::outcome(const std::string& function, std::vector<tvx::script::ScriptValue> args)
{
    try {
        const tvx::script::ScriptValue v = call(function.c_str(), std::move(args));
        return v.is_void() ? "nil" : v.to_string();
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

tvx::Unit* TestApplication::spawn_by_script(const char* type, float x)
{
    tvx::Unit* unit = tvx::script::value_cast<tvx::Unit*>(
        call("spawn", {tvx::script::ScriptValue(type), tvx::script::ScriptValue(x)}));
    tvx::World* world = app ? app->world() : nullptr;
    // back() is reached only when the problem list has an entry. The expectation does not stop the
    // test, so the caller may still receive null.
    EXPECT_NE(unit, nullptr) << (world == nullptr || world->unit_manager().factory().problems().empty()
                                     ? std::string()
                                     : world->unit_manager().factory().problems().back());
    return unit;
}

namespace {

// Serialises the built model into memory and copies the bytes out while the archive still exists.
// The length is taken from the archive.
std::string model_file_of(const tvx::ModelDescription& d)
{
    tvx::BuiltModel model = tvx::build_model(d);
    tvx::Archive out("database", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::ObjectDatabaseWriter::save_content(out, model.object_list());
    auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
    return std::string(reinterpret_cast<const char*>(store->data()), out.size());
}

} // namespace

std::string one_quad_model_file(const std::string& name)
{
    tvx::ModelDescription d;
    d.name = name;
    d.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    d.indices = {0, 1, 2, 0, 2, 3};
    // The 2 and the 4 agree with the lists above: six indices make two triangles, over four
    // positions.
    d.parts = {{0, 2, 0, 4, 0}};
    d.materials = {"paint"};
    return model_file_of(d);
}

std::string quad_fan_model_file(const std::string& name, std::uint32_t triangles)
{
    tvx::ModelDescription d;
    d.name = name;
    d.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    d.indices.reserve(std::size_t(triangles) * 3);
    for (std::uint32_t t = 0; t < triangles; ++t) {
        // Triangle 3 is odd, so second is 2 and the corners are (0, 2, 3). Indices stay within 0
        // to 3 however many triangles are asked for, so 16 bits are enough.
        const std::uint16_t second = t % 2 == 0 ? 1 : 2;
        d.indices.insert(d.indices.end(), {0, second, static_cast<std::uint16_t>(second + 1)});
    }
    d.parts = {{0, triangles, 0, 4, 0}};
    d.materials = {"paint"};
    return model_file_of(d);
}

std::string cube_model_file(const std::string& name)
{
    tvx::ModelDescription d;
    d.name = name;
    // Bits 0, 1 and 2 of the corner number choose the sign of x, y and z: corner 5 is (10, -10,
    // 10).
    for (int i = 0; i < 8; ++i)
        d.positions.push_back({i & 1 ? 10.0f : -10.0f, i & 2 ? 10.0f : -10.0f, i & 4 ? 10.0f : -10.0f});
    // Each six indices cover one face, in the order z low, z high, y low, y high, x low, x high.
    // The first six use corners 0 to 3, where bit 2 is clear and z is -10.
    d.indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    d.parts = {{0, 12, 0, 8, 0}};
    d.materials = {"paint"};
    return model_file_of(d);
}

// The three files form a chain: the unit names the object file, which is stored below
// data/objects, and that names the model file. The object's name must equal the name inside the
// model, so type serves for both. physics is inserted as raw XML.
void TestApplication::write_cube_unit(const std::string& type, const std::string& physics) const
{
    write("data/units/u_" + type + ".xml",
          "<unit name='" + type + "'><model file='data\\models\\" + type + ".xml'/></unit>");
    write("data/objects/data/models/" + type + ".xml",
          "<dynamic_object><tarvex file='data/models/" + type + ".tarvex' orientation_object=''/><object name='" +
              type + "'/>" + physics + "</dynamic_object>");
    write("data/models/" + type + ".tarvex", cube_model_file(type));
}
