// The real pelm executable on small data directories: a normal quit, failed
// starts and their crash reports, a script error escaping a frame, the data
// directory rules and the options -q, -u and -o; the demo data, whole and
// damaged.
#include "application/renderer_settings.h"
#include "application/support/keyboard_recording.h"
#include "application/support/pelm_process.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "scene/object_database.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Imports every script global of the start-up (and the configured scene
// "menu"), so a missing registration fails the start.
const char* const quitting_script =
    "import Application, Math, C_Containers, Containers, ScriptOpt, Save, World, menu,\n"
    "  Input, InputRecorder, Search, File, Global, Localizer, Sound, SoundSettings,\n"
    "  UnitDatabase, MassUnitManager, TimerManager, PlatformSettings, Network, Gamespy,\n"
    "  VideoPlayer, SilhouetteTexturizer, Deflection, Utility, RadiosityGenerator,\n"
    "  LightmapManager, RenderSettings, RenderCaps, SystemInfo;\n"
    "object frames;\n"
    "init()\n{\n\tframes := 0;\n}\n"
    "update(time, step)\n{\n\tframes := frames + 1;\n"
    "\tif (frames = 5) {\n\t\tApplication.quit();\n\t}\n}\n"
    "render()\n{\n}\n";

TEST(PelmRun, NormalQuitExitsWithMinusOneAndNoReport)
{
    ScratchDir dir("normal_quit");
    write_data(dir, "game", quitting_script);
    PelmResult result = run_pelm({"-s", "-d", dir.path() + "/game"}, dir.path());
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
    EXPECT_EQ(result.err.find("Crash"), std::string::npos) << result.err;
}

// PELM_FRAME_STEP runs the game on a hand-driven clock: the script's fifth
// frame sees the game time of the steps before it, whatever the machine's
// speed. A value that is not a step is named, and the run goes on with the
// machine's clock.
TEST(PelmRun, FrameStepFromTheEnvironment)
{
    const std::string script = "import Application, TimerManager, File;\n"
                               "object frames;\n"
                               "init()\n{\n\tframes := 0;\n}\n"
                               "update(time, step)\n{\n\tframes := frames + 1;\n"
                               "\tif (frames = 5) {\n"
                               "\t\tobject f := File.open('time.txt', 'w');\n"
                               "\t\tf.puts(TimerManager.game().time().string);\n"
                               "\t\tApplication.quit();\n\t}\n}\n"
                               "render()\n{\n}\n";
    struct Case
    {
        const char* value;
        const char* game_time; // nullptr: the machine's clock, any time
    };
    // Five frames, five steps; the game timer takes at most 0.2 s a frame.
    for (const Case& c :
         {Case{"0.1", "0.5"}, Case{"0.05", "0.25"}, Case{"1", "1"}, Case{"abc", nullptr}, Case{"0", nullptr},
          Case{"-0.5", nullptr}, Case{"1.5", nullptr}, Case{"0.1x", nullptr}, Case{"nan", nullptr}}) {
        SCOPED_TRACE(c.value);
        ScratchDir dir("frame_step");
        write_data(dir, "game", script.c_str());
        PelmResult result =
            run_pelm({"-s", "-q", "-d", dir.path() + "/game"}, dir.path(), {{"PELM_FRAME_STEP", c.value}});
        EXPECT_EQ(result.exit_code, 255) << result.err;
        const std::string named =
            std::string("PELM_FRAME_STEP: \"") + c.value +
            "\" is not a step in seconds above 0 and at most 1; the machine's clock is used";
        EXPECT_EQ(result.err.find(named) != std::string::npos, c.game_time == nullptr) << result.err;
        if (c.game_time != nullptr) {
            EXPECT_EQ(dir.read("game/time.txt"), std::string(c.game_time) + "\r\n");
        }
    }
}

// The layers file is optional: a data directory without one runs on the
// default layers without a word about it, while one that is there but not
// XML is named on standard error.
TEST(PelmRun, OnlyALayersFileThatIsThereButUnreadableIsNamed)
{
    ScratchDir dir("layers_file");
    write_data(dir, "without", quitting_script);
    PelmResult without = run_pelm({"-s", "-d", dir.path() + "/without"}, dir.path());
    EXPECT_EQ(without.exit_code, 255) << without.err;
    EXPECT_EQ(without.err.find("layers.xml"), std::string::npos) << without.err;

    write_data(dir, "broken", quitting_script);
    dir.write("broken/data/settings/layers.xml", "<tarvex_layers><layer name=\"a\"</tarvex_layers>");
    PelmResult broken = run_pelm({"-s", "-d", dir.path() + "/broken"}, dir.path());
    EXPECT_EQ(broken.exit_code, 255) << broken.err;
    EXPECT_NE(broken.err.find("layers.xml"), std::string::npos) << broken.err;
}

struct FailedStartCase
{
    const char* name;
    std::vector<std::string> options;
    bool error_box;
};

class PelmFailedStart : public ::testing::TestWithParam<FailedStartCase>
{
};

TEST_P(PelmFailedStart, MissingOrBrokenContextIsReported)
{
    const FailedStartCase& c = GetParam();
    ScratchDir dir(std::string("failed_start_") + c.name);
    // "missing" has no context file; "broken" has one that is not XML;
    // "nowhere" does not exist. Standard error names the file tried and why
    // it was not loaded, whatever the options.
    dir.write("broken/context.xml", "<context><script exec=\"main\"></context");
    std::filesystem::create_directories(dir.path() + "/missing");
    const struct
    {
        const char* data;
        std::string reason;
    } folders[] = {
        {"missing", "no such file\n"},
        {"broken", ""}, // then the reader's own message
        {"nowhere", "no such folder (" + dir.path() + "/nowhere)\n"},
    };
    for (const auto& folder : folders) {
        const std::string data = folder.data;
        std::filesystem::remove(dir.path() + "/crashlog.txt");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-s", "-d", dir.path() + "/" + data});
        PelmResult result = run_pelm(args, dir.path());
        EXPECT_EQ(result.exit_code, 255) << data;
        std::string log = dir.read("crashlog.txt");
        EXPECT_EQ(log.rfind(std::string(70, '-') + "\r\n\r\n", 0), 0u) << log;
        EXPECT_NE(log.find("Crash in application version: "), std::string::npos) << log;
        EXPECT_NE(log.find("\r\n\r\nCould not load context.xml\r\n\r\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("Context file "), std::string::npos) << "the report keeps its message: " << log;
        const std::string tried =
            "Context file " + dir.path() + "/" + data + "/context.xml: " + folder.reason;
        const std::size_t at = result.err.find(tried);
        ASSERT_NE(at, std::string::npos) << data << ": " << result.err;
        EXPECT_NE(result.err[at + tried.size()], '\n') << data << ": a reason is given";
        // The error box writes its caption and report to standard error.
        EXPECT_EQ(result.err.find("Crash\nCrash in application version: ") != std::string::npos, c.error_box)
            << data << ": " << result.err;
    }
}

// Started without -d from a folder without a context file, pelm looks in the
// folder of its executable and says so.
TEST(PelmRun, ContextLookedForBesideTheExecutableIsNamed)
{
    ScratchDir dir("no_data_option");
    std::filesystem::path exe = std::filesystem::path(dir.path()) / "bin" / "pelm";
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file(pelm_binary(), exe);
    PelmResult result = run_pelm({"-s", "-q"}, dir.path(), {{"EngineDataDirectory", "\x01"}}, exe.string());
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_NE(dir.read("crashlog.txt").find("\r\n\r\nCould not load context.xml\r\n\r\n"), std::string::npos);
    EXPECT_NE(result.err.find("Context file " + dir.path() + "/bin/context.xml: no such file\n"),
              std::string::npos)
        << result.err;
}

// The script member Application.version and the crash report name the same
// version text.
TEST(PelmRun, ScriptVersionIsTheCrashReportsVersion)
{
    ScratchDir dir("version");
    write_data(dir, "game",
               "import Application;\n"
               "init()\n{\n"
               "\tApplication.throw_exception(Application.version());\n"
               "}\n"
               "update(time, step)\n{\n}\n"
               "render()\n{\n}\n");
    PelmResult result = run_pelm({"-s", "-q", "-d", dir.path() + "/game"}, dir.path());
    EXPECT_EQ(result.exit_code, 255);
    const std::string log = dir.read("crashlog.txt");
    const std::string header = "Crash in application version: ";
    const std::size_t at = log.find(header);
    ASSERT_NE(at, std::string::npos) << log;
    const std::size_t end = log.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << log;
    const std::string version = log.substr(at + header.size(), end - at - header.size());
    EXPECT_EQ(version.rfind("pelm ", 0), 0u) << log;
    EXPECT_NE(log.find("\r\n\r\ndata\\main.tsf(4): " + version + "\r\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Table, PelmFailedStart,
                         ::testing::Values(FailedStartCase{"plain", {}, true},
                                           FailedStartCase{"quiet", {"-q"}, false},
                                           FailedStartCase{"unit_testing", {"-u"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PelmRun, ContextNestedTooDeeplyAlsoWritesTheReadersReason)
{
    ScratchDir dir("deep_context");
    // One element a line, 100,000 deep: the reader stops on the first element
    // past its depth limit.
    std::string text = "<context>\n";
    for (int i = 0; i < 100000; ++i)
        text += "<a>\n";
    dir.write("game/context.xml", text);
    PelmResult result = run_pelm({"-s", "-d", dir.path() + "/game"}, dir.path());
    EXPECT_EQ(result.exit_code, 255) << result.err;
    // The report and the error box (standard error without dialogs) keep
    // their fixed message ...
    std::string log = dir.read("crashlog.txt");
    EXPECT_NE(log.find("\r\n\r\nCould not load context.xml\r\n\r\n"), std::string::npos) << log;
    EXPECT_NE(result.err.find("Crash\nCrash in application version: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("\n\nCould not load context.xml\n"), std::string::npos) << result.err;
    // ... and the reader's reason, with the file and the line, comes first on
    // standard error.
    const std::string reason = "context.xml (" + std::to_string(tvx::XMLDocument::max_element_depth + 1) +
                               "): Elements nested too deeply\n";
    const std::size_t at = result.err.find(reason);
    EXPECT_NE(at, std::string::npos) << result.err;
    EXPECT_LT(at, result.err.find("Crash\n")) << result.err;
}

TEST(PelmRun, ScriptErrorInAFrameWritesTheScriptStack)
{
    ScratchDir dir("script_error");
    write_data(dir, "game",
               "import Application;\n"
               "object frames;\n"
               "init()\n{\n\tframes := 0;\n}\n"
               "explode()\n{\n\tApplication.no_such_member();\n}\n"
               "update(time, step)\n{\n\tframes := frames + 1;\n"
               "\tif (frames = 3) {\n\t\texplode();\n\t}\n}\n"
               "render()\n{\n}\n");
    PelmResult result = run_pelm({"-s", "-q", "-d", dir.path() + "/game"}, dir.path());
    EXPECT_EQ(result.exit_code, 255);
    std::string log = dir.read("crashlog.txt");
    EXPECT_NE(log.find("\r\n\r\ndata\\main.tsf(9): "), std::string::npos) << log;
    EXPECT_NE(log.find("SCRIPT STACK\r\n\r\n\tdata\\main.tsf("), std::string::npos) << log;
}

// An error that a native member raises carries the line of its call.
TEST(PelmRun, NativeMemberErrorWritesItsLine)
{
    ScratchDir dir("native_error");
    write_data(dir, "game",
               "import Application;\n"
               "init()\n{\n"
               "\tApplication.throw_exception('boom');\n"
               "}\n"
               "update(time, step)\n{\n}\n"
               "render()\n{\n}\n");
    PelmResult result = run_pelm({"-s", "-q", "-d", dir.path() + "/game"}, dir.path());
    EXPECT_EQ(result.exit_code, 255);
    std::string log = dir.read("crashlog.txt");
    EXPECT_NE(log.find("\r\n\r\ndata\\main.tsf(4): boom"), std::string::npos) << log;
}

// The object database of one model: a quad of two triangles 50 units in
// front of a camera at the origin.
std::string quad_in_front_model_file()
{
    tvx::ModelDescription d;
    d.name = "quad";
    d.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    d.indices = {0, 1, 2, 0, 2, 3};
    d.parts = {{0, 2, 0, 4, 0}};
    d.materials = {"paint"};
    tvx::BuiltModel built = tvx::build_model(d);
    built.model->set_local_position(tvx::Vector3{0.0f, 0.0f, -50.0f});
    tvx::Archive out("quad", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::ObjectDatabaseWriter::save_content(out, built.object_list());
    auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
    return std::string(reinterpret_cast<const char*>(store->data()), std::size_t(out.size()));
}

// The frame statistics a script reads: every frame draws the scene "stage"
// (one quad of two triangles) through a view port. From the third frame on
// (the frames before it drew the quad) the script waits for the frame rate,
// which the loop takes once a second of wall time, and then writes what the
// last presented frame drew and the rate. The run steps 0.04 s a frame, so
// the rate is 25 (the safety net of a minute of wall time writes whatever it
// has).
TEST(PelmRun, FrameStatisticsReportTheFramesDrawn)
{
    ScratchDir dir("frame_statistics");
    write_data(dir, "game",
               "import Application, TimerManager, File, stage;\n"
               "object port;\n"
               "object frames;\n"
               "init()\n{\n"
               "\tframes := 0;\n"
               "\tport := Application.create_scene_viewport(0, 0, 1, 1);\n"
               "\tstage.load('data/scenes/stage.xml');\n"
               "}\n"
               "report()\n{\n"
               "\tobject f := File.open('statistics.txt', 'w');\n"
               "\tf.puts('batches ' + Application.batch_count().string);\n"
               "\tf.puts('triangles ' + Application.triangle_count().string);\n"
               "\tf.puts('fps ' + Application.fps().string);\n"
               "\tApplication.quit();\n"
               "}\n"
               "update(time, step)\n{\n"
               "\tframes := frames + 1;\n"
               "\tif (frames > 2) {\n"
               "\t\tif (Application.fps() > 0) {\n"
               "\t\t\treport();\n"
               "\t\t}\n"
               "\t\tif (TimerManager.wall().time() > 60) {\n"
               "\t\t\treport();\n"
               "\t\t}\n"
               "\t}\n"
               "}\n"
               "render()\n{\n"
               "\tApplication.render('stage', port);\n"
               "}\n");
    dir.write("game/data/settings/scenes.xml",
              "<scenes>\n\t<scene name=\"stage\" type=\"scene\"/>\n</scenes>\n");
    dir.write("game/data/scenes/stage.xml",
              "<scene><load_scene file=\"data/models/quad.tarvex\"/></scene>\n");
    dir.write("game/data/models/quad.tarvex", quad_in_front_model_file());
    PelmResult result = run_pelm({"-s", "-q", "-d", dir.path() + "/game"}, dir.path(), fixed_frame_step);
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
    ASSERT_TRUE(dir.exists("game/statistics.txt"));
    const std::string report = dir.read("game/statistics.txt");
    // The quad is one draw of two triangles.
    EXPECT_NE(report.find("batches 1\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("triangles 2\r\n"), std::string::npos) << report;
    // The loop took the frame rate of the frames it ran.
    EXPECT_NE(report.find("\r\nfps 25\r\n"), std::string::npos) << report;
}

TEST(PelmRun, MissingStartScriptIsReported)
{
    ScratchDir dir("missing_script");
    write_data(dir, "game", "");
    PelmResult result = run_pelm({"-s", "-u", "-d", dir.path() + "/game"}, dir.path());
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_NE(dir.read("crashlog.txt").find("\r\n\r\nScript: data\\main not found!\r\n"), std::string::npos)
        << dir.read("crashlog.txt");
}

TEST(PelmRun, OtherContextFileWithDashO)
{
    ScratchDir dir("context_option");
    write_data(dir, "game", quitting_script);
    // The default context names a script that does not exist; -o names the one that works.
    dir.write("game/context.xml", "<context><script exec=\"absent\"/></context>");
    dir.write("game/other.xml", "<context><script exec=\"main\"/></context>");
    PelmResult result = run_pelm({"-s", "-q", "-o", "other.xml", "-d", dir.path() + "/game"}, dir.path());
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
}

// Each data directory starts a script of its own name that does not exist, so
// the crash report tells which directory was used.
TEST(PelmRun, DataDirectoryRules)
{
    ScratchDir dir("data_root_rules");
    for (const char* name : {"from_option", "from_file", "from_env", "from_exe"})
        write_data(dir, name, "", name);
    // A copy of the executable's path through a link, so that its folder is ours.
    std::filesystem::create_directories(dir.path() + "/bin");
    std::filesystem::create_symlink(pelm_binary(), dir.path() + "/bin/pelm");
    std::string linked = dir.path() + "/bin/pelm";
    write_data(dir, "bin", "", "from_exe");

    auto used = [&](const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        std::filesystem::remove(dir.path() + "/crashlog.txt");
        std::vector<std::string> all = {"-s", "-q"};
        all.insert(all.end(), args.begin(), args.end());
        run_pelm(all, dir.path(), env, linked);
        std::string log = dir.read("crashlog.txt");
        for (const char* name : {"from_option", "from_file", "from_env", "from_exe"})
            if (log.find("Script: data\\" + std::string(name) + " not found!") != std::string::npos)
                return std::string(name);
        return "none: " + log;
    };
    std::map<std::string, std::string> env = {{"EngineDataDirectory", dir.path() + "/from_env"}};
    dir.write("bin/data_directory", dir.path() + "/from_file\n");
    EXPECT_EQ(used({"-d", dir.path() + "/from_option"}, env), "from_option");
    EXPECT_EQ(used({}, env), "from_file");
    // A line without its line feed is not used.
    dir.write("bin/data_directory", dir.path() + "/from_file");
    EXPECT_EQ(used({}, env), "from_env");
    EXPECT_EQ(used({}, {}), "from_exe");
}

} // namespace

namespace {

TEST(PelmRun, MissingRendererSettingsAreWrittenAndUsed)
{
    ScratchDir dir("renderer_settings_written");
    write_data(dir, "game", quitting_script);
    std::filesystem::remove(dir.path() + "/game/data/settings/renderer_settings.xml");
    PelmResult result = run_pelm({"-s", "-q", "-d", dir.path() + "/game"}, dir.path());
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
    std::string written = dir.read("game/data/settings/renderer_settings.xml");
    EXPECT_EQ(written.rfind("<!--\n", 0), 0u) << written;
    EXPECT_NE(written.find("windowed = \"false\""), std::string::npos) << written;
}

// Renderer settings whose adapter is not one of the system's (an empty name
// too) cannot set the mode: pelm writes its default settings in their place,
// naming the first adapter by its description, and starts on them. Settings
// that name the first display by its device name, as the shipped ones do,
// are used as they are.
TEST(PelmRun, RendererSettingsOfAnUnknownAdapterAreWrittenAfresh)
{
    const std::vector<tvx::wd3d::AdapterInfo> adapters = get_display_adapters();
    ASSERT_FALSE(adapters.empty());
    struct Case
    {
        const char* adapter;
        bool rewritten;
    };
    for (const Case& c : {Case{"", true}, Case{"No such adapter", true}, Case{"\\\\.\\DISPLAY1", false}}) {
        SCOPED_TRACE(c.adapter);
        ScratchDir dir("renderer_settings_adapter");
        write_data(dir, "game", quitting_script);
        const std::string settings = "<renderer_config>\n\t<d3d_device adapter=\"" + std::string(c.adapter) +
                                     "\" resolution=\"640 480\" windowed=\"true\" refresh_rate=\"60\"/>\n"
                                     "</renderer_config>\n";
        dir.write("game/data/settings/renderer_settings.xml", settings);
        PelmResult result = run_pelm({"-s", "-q", "-d", dir.path() + "/game"}, dir.path());
        EXPECT_EQ(result.exit_code, 255) << result.err;
        EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
        const std::string written = dir.read("game/data/settings/renderer_settings.xml");
        if (!c.rewritten) {
            EXPECT_EQ(written, settings);
            continue;
        }
        EXPECT_EQ(written.rfind("<!--\n", 0), 0u) << written;
        EXPECT_NE(written.find("\t\tadapter = \"" + adapters.front().description + "\"\n"), std::string::npos)
            << written;
        EXPECT_NE(written.find("windowed = \"false\""), std::string::npos) << written;
    }
}

} // namespace

namespace {

// Each of the demo's three crates rests on the drop level's ground slab (its
// top at z = 0, grown by the collision radius of one unit) with its centre 12
// units above it (half its size and the two radii), as the demo's report
// says; within a unit of that height for one still settling into its
// contact (a crate lying on another would be 22 units higher).
void expect_crates_rest_on_the_slab(const std::string& report)
{
    for (const char* crate : {"crate_1", "crate_2", "crate_3"}) {
        const std::size_t at = report.find(std::string("\r\n") + crate + " rests at [x:");
        ASSERT_NE(at, std::string::npos) << report;
        const std::size_t z = report.find(" z:", at);
        ASSERT_NE(z, std::string::npos) << report;
        EXPECT_NEAR(std::stof(report.substr(z + 3)), 12.0f, 1.0f) << report;
    }
}

// A copy of the repository's demo data quits by itself (with the splash
// screen) and leaves the report its script writes through the "File" library:
// a timed callback of the running list filled a container every half second
// of game time until the game timer passed three seconds. It runs on a
// fixed step of 0.04 s, so every frame count and time below is exact.
TEST(PelmRun, DemoQuitsByItselfAndWritesItsReport)
{
    ScratchDir dir("demo");
    copy_demo_to(dir);
    std::filesystem::remove(dir.path() + "/demo/report.txt");
    PelmResult result = run_pelm({"-d", dir.path() + "/demo"}, dir.path(), fixed_frame_step);
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
    ASSERT_TRUE(dir.exists("demo/report.txt"));
    const std::string report = dir.read("demo/report.txt");
    EXPECT_EQ(report.rfind("frames: ", 0), 0u) << report;
    EXPECT_NE(report.find("\r\npaused frames: 10\r\n"), std::string::npos) << report;
    // The chime of the demo's sound bank started (OpenAL Soft's null output).
    EXPECT_NE(report.find("\r\nchime: playing\r\n"), std::string::npos) << report;
    // The half-second callback runs once in the frame its time comes and
    // waits half a second from there: at 0.52, 1.04, 1.56, 2.08 and 2.6 s
    // of game time; the demo quits in the frame that passes 3 s, at 3.04.
    EXPECT_NE(report.find("\r\ncallback ticks (vector size): 5\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\r\ngame time: 3.04\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\r\ntick times: 0."), std::string::npos) << report;
    EXPECT_NE(report.find("\r\nwall time: "), std::string::npos) << report;
    // The application's services: the level list, a localised text and the
    // system information.
    EXPECT_NE(report.find("\r\nlevels (2): harbour mountain\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\r\nlocalized: Hello from the demo\r\n"), std::string::npos) << report;
    // The reeds of the slab: 16 mass units, the ones near the World camera
    // real units, the far ones still records.
    const std::size_t reeds = report.find("\r\nmass units: 16 reeds, ");
    ASSERT_NE(reeds, std::string::npos) << report;
    const int live_reeds = std::atoi(report.c_str() + reeds + std::strlen("\r\nmass units: 16 reeds, "));
    EXPECT_GT(live_reeds, 0) << report;
    EXPECT_LT(live_reeds, 16) << report;
    EXPECT_NE(report.find("\r\ndirectx: 9.0c valid true\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\r\nvideo memory: "), std::string::npos) << report;
    EXPECT_NE(report.find(" MB, gpu power: 0\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\r\nsplit: 3 pieces\r\n"), std::string::npos) << report;
    // The scene "stage" loaded the figure model of data/scenes/figure.xml
    // and plays its animation group "turn" (four seconds long).
    EXPECT_NE(report.find("\r\nmodel figure: bones true, materials 2 (cloth skin)\r\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("\r\nstage: group turn length 4, has animation true, time "), std::string::npos)
        << report;
    // The World's drop level: each crate fell onto the ground slab and
    // rests there; the blast throws them up again, and on a slow machine the
    // last to land may still be settling when the report is written.
    expect_crates_rest_on_the_slab(report);
    // The pond behind the slab (a water surface of data/worlds/drop.xml,
    // its water at z = 0): the physics effect "pond_water" holds up the two
    // crates of half the density of water that dropped into it, each partly
    // under water and floating with its centre near the water's level
    // (without the water they would have fallen through to the ground at
    // z = -30).
    for (const char* floater : {"float_1", "float_2"}) {
        const std::string line = std::string("\r\npond: ") + floater + " in water ";
        const std::size_t at = report.find(line);
        ASSERT_NE(at, std::string::npos) << report;
        const float fraction = std::stof(report.substr(at + line.size()));
        EXPECT_GT(fraction, 0.0f) << report;
        EXPECT_LE(fraction, 1.0f) << report;
        const std::size_t z = report.find(" z:", at);
        ASSERT_NE(z, std::string::npos) << report;
        EXPECT_NEAR(std::stof(report.substr(z + 3)), 0.0f, 5.0f) << report;
    }
    EXPECT_NE(report.find("\r\npond water playing: true\r\n"), std::string::npos) << report;
    // Each resting crate left a mark on the slab below it (the World's
    // decal entry point through the decal database), kept to the end.
    EXPECT_NE(report.find("\r\ndecals projected under the crates: 3\r\n"), std::string::npos) << report;
    // The shot at the front wall: the ray names the wall, whose decal
    // surface answers its material's effect for a shot, and the shot's
    // decal lands on the wall (its surface is the hit that answers).
    EXPECT_NE(report.find("\r\nshot at the front wall: picked \"sparks\", marked \"sparks\"\r\n"),
              std::string::npos)
        << report;
    // The effect definitions of data/effects/ were read at start-up, and the
    // landing effect (flash, glow, chime, scorch ring) played at each crate.
    EXPECT_NE(report.find("\r\nlanding effects played: 3\r\n"), std::string::npos) << report;
    // The particle effect of data/effects/e_demo_particles.xml (sparks with a
    // pooled light, and smoke) was read and played from the script at each
    // crate: a definition that failed to read would answer -1.
    EXPECT_NE(report.find("\r\nparticle effects played: 3\r\n"), std::string::npos) << report;
    // The physics effect "crate_blast" of data/effects/p_demo.xml, played
    // once the crates had come down, threw them (resting at z 12) and the
    // walker (at z 1) up into the air; both came back down (above). Its id
    // is 2: the pond's effect, played at the start, has the first.
    const std::string blast_line = "\r\ncrate blast 2: crates rose to z ";
    const std::size_t blast = report.find(blast_line);
    ASSERT_NE(blast, std::string::npos) << report;
    EXPECT_GT(std::stof(report.substr(blast + blast_line.size())), 25.0f) << report;
    const std::size_t walker_top = report.find(", walker to z ", blast);
    ASSERT_NE(walker_top, std::string::npos) << report;
    EXPECT_GT(std::stof(report.substr(walker_top + std::strlen(", walker to z "))), 4.0f) << report;
    // The blast knocked each crate into a spray of chips: the particle effect
    // "crate_burst" of data/effects/e_demo_debris.xml gave each of its twelve
    // particles a unit of the type "debris" (slot 6) through its unit
    // visualizer, all in the air at once.
    EXPECT_NE(report.find("\r\ncrate bursts played: 3, debris units in the air: 36\r\n"), std::string::npos)
        << report;
    // With the blast the script played the sparks and smoke of "blast_fire"
    // (data/effects/e_demo_particles.xml) under the middle crate.
    EXPECT_NE(report.find("\r\nblast sparks and smoke played: true\r\n"), std::string::npos) << report;
    // The walker (data/units/u_walker.xml) stood on the slab and, driven by
    // the script's `move` calls through its capsule mover, walked from its
    // first half second on round the crates to its goal behind them, along
    // the path of the navigation graph the script laid, staying on the
    // slab's top and never touching a crate.
    const auto walker_at = [&report](const char* line) {
        const std::size_t at = report.find(std::string("\r\nwalker ") + line + " at [x:");
        EXPECT_NE(at, std::string::npos) << report;
        if (at == std::string::npos)
            return std::array<float, 3>{};
        const std::size_t x = report.find("[x:", at) + 3;
        const std::size_t y = report.find(" y:", at) + 3;
        const std::size_t z = report.find(" z:", at) + 3;
        return std::array<float, 3>{std::stof(report.substr(x)), std::stof(report.substr(y)),
                                    std::stof(report.substr(z))};
    };
    const std::array<float, 3> walker_start = walker_at("started");
    const std::array<float, 3> walker_end = walker_at("ended");
    EXPECT_NEAR(walker_start[0], 19880.0f, 0.5f) << report;
    EXPECT_NEAR(walker_start[1], -80.0f, 0.5f) << report;
    EXPECT_NEAR(walker_end[0], 20000.0f, 5.0f) << report;
    EXPECT_NEAR(walker_end[1], 120.0f, 5.0f) << report;
    EXPECT_NEAR(walker_end[2], 1.0f, 2.0f) << report;
    EXPECT_NE(report.find("\r\nwalker reached its goal: true ("), std::string::npos) << report;
    const std::string gap_line = "\r\nwalker came within ";
    const std::size_t gap = report.find(gap_line);
    ASSERT_NE(gap, std::string::npos) << report;
    EXPECT_GT(std::stof(report.substr(gap + gap_line.size())), 45.0f) << report;
    // Its state machine (data/anims/walker_machines.xml) stood in "idle"
    // until the script played "walk" as the walker set off.
    EXPECT_NE(report.find("\r\nwalker state: idle then walk\r\n"), std::string::npos) << report;
    // The front wall hides the lurker standing behind it from the World's
    // camera, and only the lurker; the back wall stops the camera.
    EXPECT_NE(report.find("\r\na point behind the front wall occluded: true\r\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("\r\noccluded units: 1 ( lurker )\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\r\nworld camera stopped by the back wall: true\r\n"), std::string::npos)
        << report;
    const std::string distance_line = "\r\nworld camera distance from its target: ";
    const std::size_t distance = report.find(distance_line);
    ASSERT_NE(distance, std::string::npos) << report;
    EXPECT_LT(std::stof(report.substr(distance + distance_line.size())), 400.0f) << report;
    // The GUI movie's line of text: the demo's name and a whole frame rate,
    // set by the script every frame, in the demo's bitmap font.
    EXPECT_NE(report.find("\r\ngui text: pelm demo  25 fps (font demo_font)\r\n"), std::string::npos)
        << report;
    // Meanwhile its walk animation turned the spine bone: up to 15 degrees,
    // well past the idle sway of 5.
    const std::size_t sway = report.find("\r\nwalker spine swung up to ");
    ASSERT_NE(sway, std::string::npos) << report;
    const float degrees =
        std::stof(report.substr(sway + std::string("\r\nwalker spine swung up to ").size()));
    EXPECT_GT(degrees, 10.0f) << report;
    EXPECT_LT(degrees, 15.5f) << report;
    // A second walker stands at the edge of the slab's 10-unit step: its
    // stand modifiers (data/anims/walker_defs.xml) put its left foot on the
    // slab and lift its right foot onto the step, both feet down on the
    // ground a ray finds straight under them.
    const struct
    {
        const char* side;
        float ground;
    } stander_feet[] = {{"left", 1.0f}, {"right", 11.0f}};
    for (const auto& foot : stander_feet) {
        const std::string line = std::string("\r\nstander ") + foot.side + " foot ";
        const std::size_t at = report.find(line);
        ASSERT_NE(at, std::string::npos) << foot.side << "\n" << report;
        const float above = std::stof(report.substr(at + line.size()));
        EXPECT_NEAR(above, 0.0f, 1.0f) << foot.side << "\n" << report;
        const std::size_t ground = report.find(" above the ground at z ", at);
        ASSERT_NE(ground, std::string::npos) << foot.side << "\n" << report;
        EXPECT_NEAR(std::stof(report.substr(ground + 23)), foot.ground, 1.0f) << foot.side << "\n" << report;
    }
    // The screenshot of the last frame (an uncompressed 32-bit Targa file of
    // the whole 640 x 480 back buffer) shows the figure: many pixels differ
    // from the clear colour of the corner.
    ASSERT_TRUE(dir.exists("demo/screenshot.tga"));
    const std::string shot = dir.read("demo/screenshot.tga");
    ASSERT_GE(shot.size(), 18u);
    ASSERT_EQ(shot[2], 2) << "not an uncompressed true-colour Targa file";
    const std::size_t width = std::uint8_t(shot[12]) | std::uint8_t(shot[13]) << 8;
    const std::size_t height = std::uint8_t(shot[14]) | std::uint8_t(shot[15]) << 8;
    ASSERT_EQ(shot[16], 32);
    const std::size_t first = 18 + std::uint8_t(shot[0]);
    ASSERT_GE(shot.size(), first + width * height * 4);
    std::size_t drawn = 0;
    for (std::size_t i = 0; i < width * height; ++i)
        if (shot.compare(first + i * 4, 3, shot, first, 3) != 0)
            ++drawn;
    EXPECT_GT(drawn, width * height / 50) << "the screenshot shows only the clear colour";
    // It declares 8 alpha bits, and the picture is opaque.
    EXPECT_EQ(std::uint8_t(shot[17]) & 0x0F, 8);
    std::size_t transparent = 0;
    for (std::size_t i = 0; i < width * height; ++i)
        if (std::uint8_t(shot[first + i * 4 + 3]) != 0xFF)
            ++transparent;
    EXPECT_EQ(transparent, 0u) << "pixels that are not opaque";
    // The stage's light shades the figure: its pixels come in many shades,
    // the brightest well above the darkest (the ambient colour alone gives
    // one flat colour).
    std::set<std::uint32_t> shades;
    int darkest = 3 * 255, brightest = 0;
    for (std::size_t i = 0; i < width * height; ++i) {
        if (shot.compare(first + i * 4, 3, shot, first, 3) == 0)
            continue;
        const auto* p = reinterpret_cast<const std::uint8_t*>(shot.data() + first + i * 4);
        shades.insert(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16);
        darkest = std::min(darkest, p[0] + p[1] + p[2]);
        brightest = std::max(brightest, p[0] + p[1] + p[2]);
    }
    EXPECT_GT(shades.size(), 20u) << "the figure is not shaded";
    EXPECT_GT(brightest, 2 * darkest) << "the figure is not lit";
    const bool top_first = (std::uint8_t(shot[17]) & 0x20) != 0;
    const auto row_of = [&](std::size_t from_bottom) {
        return top_first ? height - 1 - from_bottom : from_bottom;
    };
    // The stage is drawn through a view port in the window's bottom left
    // corner, three eighths of its width and height: a point (x, y) of the
    // stage's own 640 x 480 picture (rows from the top) shows at
    // (x * 3 / 8, 300 + y * 3 / 8). The checks below name places in the
    // stage's picture.
    ASSERT_EQ(width, 640u);
    ASSERT_EQ(height, 480u);
    const std::size_t stage_left = 0, stage_top = 300, stage_width = 240, stage_height = 180;
    const auto stage_x = [&](std::size_t x) { return stage_left + x * 3 / 8; };
    const auto stage_y = [&](std::size_t y) { return stage_top + y * 3 / 8; };
    const auto pixel_at = [&](std::size_t x, std::size_t row_from_top) {
        return reinterpret_cast<const std::uint8_t*>(shot.data() + first +
                                                     (row_of(height - 1 - row_from_top) * width + x) * 4);
    };
    // The pixels of the stage's corner that pass a test, with their mean
    // place in the stage's picture.
    struct StageArea
    {
        std::size_t count = 0;
        double x = 0.0, y = 0.0;
    };
    const auto stage_area = [&](auto test) {
        StageArea area;
        for (std::size_t y = stage_top; y < stage_top + stage_height; ++y)
            for (std::size_t x = stage_left; x < stage_left + stage_width; ++x)
                if (test(pixel_at(x, y))) {
                    ++area.count;
                    area.x += double(x - stage_left) * 8.0 / 3.0;
                    area.y += double(y - stage_top) * 8.0 / 3.0;
                }
        if (area.count != 0) {
            area.x /= double(area.count);
            area.y /= double(area.count);
        }
        return area;
    };
    const std::size_t stage_pixels = stage_width * stage_height;
    // The skin's texture is the script's render target, cleared to gold by
    // the last frames: gold pixels (strong red and green, little blue) show
    // on the stage (the orange flag in the World has pixels of that kind
    // too).
    EXPECT_NE(report.find("\r\nskin texture: <ScriptableRenderTarget> cleared to gold\r\n"),
              std::string::npos)
        << report;
    const StageArea gold =
        stage_area([](const std::uint8_t* p) { return p[0] < 0x30 && p[1] > 0x60 && p[2] > p[1]; });
    EXPECT_GT(gold.count, stage_pixels / 40) << "the skin does not show the script's render target";
    // The demo's layers file ends with a post-processor whose clipper fills
    // the frame below the line the script gave it: the frame's bottom edge,
    // so no bar covers the bottom rows, which keep the scene.
    EXPECT_NE(report.find("\r\npost-processor letterbox: effect bar, modifier <ClipperScriptInterface>\r\n"),
              std::string::npos)
        << report;
    const auto white_in_row = [&](std::size_t row) {
        std::size_t white = 0;
        for (std::size_t x = 0; x < width; ++x)
            if (shot.compare(first + (row * width + x) * 4, 3, "\xff\xff\xff") == 0)
                ++white;
        return white;
    };
    for (const std::size_t row : {std::size_t(0), height * 3 / 100, height * 7 / 100})
        EXPECT_EQ(white_in_row(row_of(row)), 0u) << "a white bar covers row " << row << " from the bottom";
    // The halo of data/models/halo.tarvex, placed by data beside the figure,
    // was loaded into the scene through the object-database factory, and it
    // glows in its image's pale blue right of the figure's upper half: the
    // demo's template file draws "Halo" unlit, where the built-in template
    // would light the square, which has no vertex colour, with the black
    // material and so add nothing.
    EXPECT_NE(report.find("\r\nhalo: halo at [x:50.0000 y:45.0000 z:-300.0000]\r\n"), std::string::npos)
        << report;
    // Pale blue pixels (blue well above red, green between): nothing else on
    // the stage has that colour (the World's basin, outside its corner, has).
    const StageArea halo =
        stage_area([](const std::uint8_t* p) { return p[0] > 0x80 && p[0] > p[2] + 0x40 && p[1] > p[2]; });
    ASSERT_GT(halo.count, stage_pixels / 200) << "no halo on the stage";
    // Where it stands: right of the figure (whose tube keeps within the
    // middle fifth of the stage's width) and in the upper half; its middle
    // shows at least the image's full colour (110, 190, 255), added to what
    // lies behind it (the World, drawn before the stage).
    EXPECT_GT(halo.x, 640.0 * 5 / 8);
    EXPECT_LT(halo.y, 240.0) << "the halo is not in the upper half";
    const auto* middle = pixel_at(stage_x(std::size_t(halo.x)), stage_y(std::size_t(halo.y)));
    EXPECT_GE(middle[0], 0xF0);
    EXPECT_GE(middle[1], 190 - 12);
    EXPECT_GE(middle[2], 110 - 12);
    // The figure stands on a floor and casts a stencil shadow volume from the
    // light at the upper left: the floor left of the figure is lit, and on
    // the right, in the stage's bottom rows, the shadow runs away from the
    // figure's feet. Much of that stretch is clearly darker than the lit
    // floor.
    const auto brightness = [&](std::size_t x, std::size_t row_from_top) {
        const auto* p = pixel_at(x, row_from_top);
        return (p[0] + p[1] + p[2]) / 3.0;
    };
    double lit_sum = 0.0;
    std::size_t lit_count = 0;
    for (std::size_t y = stage_y(360); y < stage_y(430); ++y)
        for (std::size_t x = stage_x(40); x < stage_x(240); ++x, ++lit_count)
            lit_sum += brightness(x, y);
    const double lit = lit_sum / double(lit_count);
    EXPECT_GT(lit, 60.0) << "no lit floor left of the figure";
    std::size_t shadowed = 0, stretch = 0;
    for (std::size_t y = stage_y(370); y < stage_y(410); ++y)
        for (std::size_t x = stage_x(380); x < stage_x(600); ++x, ++stretch)
            if (brightness(x, y) < 0.6 * lit)
                ++shadowed;
    EXPECT_GT(shadowed, stretch / 4) << "no shadow on the floor right of the figure (lit floor " << lit
                                     << ")";
    // Behind the figure, on its left, the lightmap bake's floor lies on the
    // stage's floor (the stage's rows 323 to 355, above the lit stretch
    // above), drawn with the lightmap the bake saved in lightmaps/: the
    // lamp's pool of light in its middle, about a third of white, fading to
    // near black towards its edges, all of it darker than the sunlit floor
    // round it. (Without its lightmap the floor draws black.)
    EXPECT_NE(report.find("\r\nlit floor: bake_floor at [x:-140.0000 y:-74.0000 z:-600.0000]\r\n"),
              std::string::npos)
        << report;
    const auto patch = [&](std::size_t x, std::size_t y) {
        double sum = 0.0;
        for (std::size_t dy = 0; dy < 3; ++dy)
            for (std::size_t dx = 0; dx < 3; ++dx)
                sum += brightness(stage_x(x) - 1 + dx, stage_y(y) - 1 + dy);
        return sum / 9.0;
    };
    const double pool = patch(140, 336);
    const double near_edge = patch(40, 350), far_edge = patch(240, 350);
    EXPECT_GT(pool, 50.0) << "no pool of light on the baked floor";
    EXPECT_GT(pool, 4.0 * std::max(near_edge, far_edge))
        << "the baked floor is not brightest under its lamp (edges " << near_edge << ", " << far_edge << ")";
    EXPECT_LT(pool, 0.8 * lit) << "the baked floor is lit like the stage's floor";
}

// Two definitions of the demo's GUI movie that each connect to both names
// would make objects without end when the movie places one; the demo stops
// with an error naming the movie, its file, the definition and the bound
// (the first line of them nests too deep) instead.
TEST(PelmRun, DemoMovieWhoseDefinitionsCreateEachOtherStopsWithItsError)
{
    ScratchDir dir("demo_gui_loop");
    copy_demo_to(dir);
    std::filesystem::remove(dir.path() + "/demo/report.txt");
    std::string movie = dir.read("demo/data/gui/demo.xml");
    const std::string frame = "\t\t<frame>\n\t\t\t<place object=\"line\"/>\n";
    const std::size_t at = movie.find(frame);
    ASSERT_NE(at, std::string::npos) << movie;
    movie.replace(at, frame.size(),
                  "\t\t<rect name=\"a\"><connect signal=\"s\" to=\"a\" slot=\"show\"/>"
                  "<connect signal=\"s\" to=\"b\" slot=\"show\"/></rect>\n"
                  "\t\t<rect name=\"b\"><connect signal=\"s\" to=\"a\" slot=\"show\"/>"
                  "<connect signal=\"s\" to=\"b\" slot=\"show\"/></rect>\n" +
                      frame + "\t\t\t<place object=\"a\"/>\n");
    dir.write("demo/data/gui/demo.xml", movie);
    PelmResult result = run_pelm({"-d", dir.path() + "/demo"}, dir.path());
    // It ended by itself (a run the harness has to kill reads -1000), with
    // the crash report of the error and without the demo's report.
    EXPECT_EQ(result.exit_code, 255) << result.err;
    ASSERT_TRUE(dir.exists("crashlog.txt")) << result.err;
    const std::string log = dir.read("crashlog.txt");
    EXPECT_NE(log.find("GUI movie 'hud' of "), std::string::npos) << log;
    EXPECT_NE(log.find("demo.xml: making object 'a' from definition 'a' nested objects more than 64 deep"),
              std::string::npos)
        << log;
    EXPECT_FALSE(dir.exists("demo/report.txt"));
}

// The demo's script destroys, by name, an object of its movie whose
// definition creates its own kind without end: the lookup that must make it
// first spends the creation budget, and the run stops with a script error at
// the script's line (naming the movie, its file, the object and the bound),
// as any failing script member does.
TEST(PelmRun, DemoScriptDestroyingThroughDefinitionsThatCreateEachOtherStopsWithAScriptError)
{
    ScratchDir dir("demo_gui_destroy_loop");
    copy_demo_to(dir);
    std::filesystem::remove(dir.path() + "/demo/report.txt");
    std::string movie = dir.read("demo/data/gui/demo.xml");
    const std::string frame = "\t\t<frame>\n";
    const std::size_t at = movie.find(frame);
    ASSERT_NE(at, std::string::npos) << movie;
    movie.insert(at, "\t\t<rect name=\"a\"><connect signal=\"s\" to=\"a\" slot=\"show\"/>"
                     "<connect signal=\"s\" to=\"b\" slot=\"show\"/></rect>\n"
                     "\t\t<rect name=\"b\"><connect signal=\"s\" to=\"a\" slot=\"show\"/>"
                     "<connect signal=\"s\" to=\"b\" slot=\"show\"/></rect>\n");
    dir.write("demo/data/gui/demo.xml", movie);
    std::string script = dir.read("demo/data/main.tsf");
    const std::string play = "\thud_line := hud.play('hud').get_object('line');\n";
    const std::size_t played = script.find(play);
    ASSERT_NE(played, std::string::npos);
    script.replace(played, play.size(),
                   "\tobject hud_movie := hud.play('hud');\n\thud_line := hud_movie.get_object('line');\n"
                   "\thud_movie.destroy('a');\n");
    dir.write("demo/data/main.tsf", script);
    const int line = 1 + static_cast<int>(std::count(script.begin(), script.begin() + played, '\n')) + 2;

    PelmResult result = run_pelm({"-d", dir.path() + "/demo"}, dir.path(), fixed_frame_step);
    EXPECT_EQ(result.exit_code, 255) << result.err;
    ASSERT_TRUE(dir.exists("crashlog.txt")) << result.err;
    const std::string log = dir.read("crashlog.txt");
    EXPECT_NE(log.find("data\\main.tsf(" + std::to_string(line) + "): GUI movie 'hud' of "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("demo.xml: making object 'a' from definition 'a' nested objects more than 64 deep"),
              std::string::npos)
        << log;
    EXPECT_FALSE(dir.exists("demo/report.txt"));
}

} // namespace

// Vectors of millions of elements: a script's indices and runs are as long as
// it asks, past four million elements too, and the run continues.
TEST(PelmRun, IndicesAndRunsOfMillionsOfElements)
{
    ScratchDir dir("long_vectors");
    write_data(dir, "game",
               "import Application, Containers, File;\n"
               "init()\n{\n"
               "\tobject f := File.open('seen.txt', 'w');\n"
               "\tobject v := Containers.Vector();\n"
               "\tv.resize(5000000);\n"
               "\tobject i := v.indices();\n"
               "\tf.puts(i.size().string + ' ' + i.get(0).string + ' ' + i.get(4999999).string);\n"
               "\tobject r := Containers.Range(1, 5000000);\n"
               "\tf.puts(r.size().string + ' ' + r.get(4999999).string);\n"
               "\tf.close();\n"
               "\tApplication.quit();\n"
               "}\n"
               "update(time, step)\n{\n}\n"
               "render()\n{\n}\n");
    PelmResult result = run_pelm({"-s", "-q", "-d", dir.path() + "/game"}, dir.path());
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
    EXPECT_EQ(dir.read("game/seen.txt"), "5000000 0 4999999\r\n5000000 5000000\r\n");
}

// A script that allocates small blocks without end, under an address-space
// limit: the out-of-memory error reaches the crash log like any other
// failure, instead of the process dying on its own error path. The software
// renderer runs one thread, so that its stacks and arenas leave most of the
// 1.6 GB to the script (a few seconds of allocating).
TEST(PelmRun, ScriptExhaustingMemoryLeavesACrashReport)
{
#if defined(PELM_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under the limit";
#endif
    const std::string prlimit = "/usr/bin/prlimit";
    if (!std::filesystem::exists(prlimit))
        GTEST_SKIP() << "no prlimit";
    ScratchDir dir("out_of_memory");
    write_data(dir, "game",
               "import Application, Containers;\n"
               "object all;\n"
               "init()\n{\n"
               "\tall := Containers.Vector();\n"
               "\tobject i := 0;\n"
               "\twhile (i >= 0) {\n"
               "\t\tobject v := Containers.Vector();\n"
               "\t\tv.push_back(i);\n"
               "\t\tall.push_back(v);\n"
               "\t\ti := i + 1;\n"
               "\t}\n"
               "}\n"
               "update(time, step)\n{\n}\n"
               "render()\n{\n}\n");
    PelmResult result = run_pelm({"--as=1600000000", pelm_binary(), "-s", "-q", "-d", dir.path() + "/game"},
                                 dir.path(), {{"LP_NUM_THREADS", "1"}}, prlimit);
    EXPECT_EQ(result.exit_code, 255) << result.err;
    const std::string log = dir.read("crashlog.txt");
    EXPECT_NE(log.find("Crash in application version: "), std::string::npos) << log;
    const auto message = log.find("Out of memory allocating ");
    ASSERT_NE(message, std::string::npos) << log << result.err;
    EXPECT_NE(log.find(" bytes", message), std::string::npos) << log;
}

// Copies of the demo data, each damaged in one way: what the readers leave
// out or refuse is named on standard error with its file and element, rather
// than surfacing later as a script error far from the cause. And a run of the
// demo as it is writes no cache into its folder.
namespace {

namespace fs = std::filesystem;

// A copy of the repository's demo data in the scratch folder, as "demo".
std::string copy_demo_data(const ScratchDir& dir)
{
    const std::string demo = dir.path() + "/demo";
    copy_demo_files(demo);
    return demo;
}

std::string read_demo_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_demo_file(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Replaces the one occurrence of `from` in the file.
void replace_in_demo_file(const std::string& path, const std::string& from, const std::string& to)
{
    std::string text = read_demo_file(path);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << path << " holds no " << from;
    write_demo_file(path, text.replace(at, from.size(), to));
}

struct DamagedDemo
{
    const char* name;
    std::function<void(const std::string& demo)> damage;
    // Standard error holds each of these.
    std::vector<std::string> said;
    // And each only once.
    bool once = false;
};

void PrintTo(const DamagedDemo& c, std::ostream* out)
{
    *out << c.name;
}

class PelmDamagedDemo : public ::testing::TestWithParam<DamagedDemo>
{
};

// Crates far heavier than the physics kit's contact solver can move are
// built all the same and land on the slab, as the crates of mass 20 do.
TEST(PelmHeavyDemo, CratesOfMass4294967295RestOnTheSlab)
{
    ScratchDir dir("heavy_demo");
    const std::string demo = copy_demo_data(dir);
    replace_in_demo_file(demo + "/data/worlds/drop.xml", "mass=\"20\"", "mass=\"4294967295\"");
    std::filesystem::remove(demo + "/report.txt");
    PelmResult result = run_pelm({"-s", "-d", demo}, dir.path(), fixed_frame_step);
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_EQ(result.err.find("Mass properties not valid"), std::string::npos) << result.err;
    const std::string report = read_demo_file(demo + "/report.txt");
    expect_crates_rest_on_the_slab(report);
}

TEST_P(PelmDamagedDemo, NamesTheFileAndElementOnStandardError)
{
    const DamagedDemo& c = GetParam();
    ScratchDir dir(std::string("damaged_demo_") + c.name);
    const std::string demo = copy_demo_data(dir);
    c.damage(demo);
    // Without -q an error that ends the run shows in the error box, which
    // writes to standard error here.
    PelmResult result = run_pelm({"-s", "-d", demo}, dir.path());
    EXPECT_EQ(result.exit_code, 255) << result.err;
    for (const std::string& text : c.said) {
        const std::size_t at = result.err.find(text);
        EXPECT_NE(at, std::string::npos) << "no \"" << text << "\" in:\n" << result.err;
        if (c.once && at != std::string::npos) {
            EXPECT_EQ(result.err.find(text, at + 1), std::string::npos)
                << "\"" << text << "\" said twice in:\n"
                << result.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PelmDamagedDemo,
    ::testing::Values(
        // The unit database cannot read the type; the script fails later on
        // the unit it could not spawn.
        DamagedDemo{"unit_type_cut_in_half",
                    [](const std::string& demo) {
                        const std::string file = demo + "/data/units/u_walker.xml";
                        const std::string text = read_demo_file(file);
                        write_demo_file(file, text.substr(0, text.size() / 2));
                    },
                    {"u_walker.xml: cannot be read as XML ("}},
        // The slab's body is made without a shape: nothing lands on it.
        DamagedDemo{
            "ground_without_its_part",
            [](const std::string& demo) {
                replace_in_demo_file(demo + "/data/worlds/drop.xml",
                                     "<part name=\"drop_ground\" collision_type=\"box\"/>", "");
            },
            {"data/worlds/drop.xml: element <body name=\"drop_ground\">: body drop_ground has no part "
             "with a shape; it collides with nothing"}},
        DamagedDemo{"world_file_deleted",
                    [](const std::string& demo) { fs::remove(demo + "/data/worlds/drop.xml"); },
                    {"data/worlds/drop.xml: no such world file; the World stays empty"}},
        // The modifier's name runs on to the closing quote, so the state
        // names a modifier that does not exist.
        DamagedDemo{
            "modifier_name_without_its_opening_quote",
            [](const std::string& demo) {
                replace_in_demo_file(demo + "/data/anims/walker_machines.xml", "<modifier name=\"stand_l\"/>",
                                     "<modifier name=stand_l\"/>");
            },
            {"walker_machines.xml (7): <modifier> attribute name=stand_l\" holds a quote",
             "walker_machines.xml (7): state_machine 'walker' state 'idle': <modifier> names 'stand_l\"', "
             "which no anim_def defines"}},
        // An element of no effect kind after the landing effect's halos:
        // the effect is left out (the rest of the file still loads) and
        // plays nothing.
        DamagedDemo{"landing_effect_with_an_unknown_kind",
                    [](const std::string& demo) {
                        replace_in_demo_file(demo + "/data/effects/e_demo.xml", "<sound3d cue=\"chime\"/>",
                                             "<sparkle/>");
                    },
                    {"e_demo.xml (line 19): <sparkle>: unknown effect kind",
                     "e_demo.xml (line 19): <sparkle>: makes no effect after effects were made; the body is "
                     "dropped",
                     "e_demo.xml (line 5): <effect name=\"crate_landing\">: makes no effect; skipped"}},
        // A material naming an image that is not there draws a checker; the
        // file and the material that asked for it are named, once.
        DamagedDemo{
            "material_naming_an_image_that_is_not_there",
            [](const std::string& demo) {
                replace_in_demo_file(demo + "/data/scenes/figure_materials.xml",
                                     "<diffuse_texture file=\"figure\"/>",
                                     "<diffuse_texture file=\"nothere.tga\"/>");
            },
            {"figure_materials.xml (line 7): material \"cloth\": <diffuse_texture file=\"nothere.tga\">: "
             "no image file nothere.tga is found; the texture draws as a checker"},
            true},
        // The texture set still lists the figure's image, but its file is
        // gone: both materials name it, the first is reported.
        DamagedDemo{"figure_image_deleted",
                    [](const std::string& demo) { fs::remove(demo + "/data/textures/demo/figure.tga"); },
                    {"figure_materials.xml (line 7): material \"cloth\": <diffuse_texture file=\"figure\">: "
                     "no image file figure is found; the texture draws as a checker"},
                    true},
        // A body naming a template the body template database does not
        // know keeps the default settings.
        DamagedDemo{"body_naming_an_unknown_template",
                    [](const std::string& demo) {
                        replace_in_demo_file(
                            demo + "/data/worlds/drop.xml", "<body name=\"drop_ground\" fixed=\"true\">",
                            "<body name=\"drop_ground\" fixed=\"true\" template=\"no_such_template\">");
                    },
                    {"data/worlds/drop.xml (line 4): element <body name=\"drop_ground\">: template "
                     "\"no_such_template\" is no body template; the body keeps the default settings"},
                    true}),
    [](const ::testing::TestParamInfo<DamagedDemo>& info) { return std::string(info.param.name); });

// Every file below a folder, by its path relative to it, with its content.
std::map<std::string, std::string> demo_files_below(const std::string& folder)
{
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).generic_string()] =
                read_demo_file(entry.path().string());
    return files;
}

// The demo's context switches every cache off (XML parse caches, compiled
// scripts, the texture database, collision code): a run leaves the folder as
// it was, but for the report and the screenshot its script writes.
TEST(PelmRun, TheDemoWritesNoCacheIntoItsFolder)
{
    ScratchDir dir("demo_writes_no_cache");
    const std::string demo = copy_demo_data(dir);
    const std::map<std::string, std::string> before = demo_files_below(demo);
    PelmResult result = run_pelm({"-s", "-q", "-d", demo}, dir.path());
    EXPECT_EQ(result.exit_code, 255) << result.err;
    std::map<std::string, std::string> after = demo_files_below(demo);
    EXPECT_EQ(after.erase("report.txt"), 1u) << result.err;
    EXPECT_EQ(after.erase("screenshot.tga"), 1u) << result.err;
    for (const auto& [name, text] : after) {
        const auto was = before.find(name);
        if (was == before.end())
            ADD_FAILURE() << name << " was written";
        else
            EXPECT_TRUE(was->second == text) << name << " was changed";
    }
    EXPECT_EQ(after.size(), before.size());
}

// A context without an `animations` element names no paths, and the root
// folder's "*.xml" files are read for animation definitions and state
// machines: the demo's walker, whose files are moved there, walks as it
// does with the element. The other files of the root (the contexts) add
// nothing.
TEST(PelmRun, AContextWithoutAnimationPathsReadsTheRootFolder)
{
    ScratchDir dir("demo_animations_at_the_root");
    const std::string demo = copy_demo_data(dir);
    replace_in_demo_file(demo + "/context.xml",
                         "<animations def=\"/data/anims/walker_defs.xml\" "
                         "state_machine=\"/data/anims/walker_machines.xml\"/>",
                         "");
    for (const char* name : {"walker_defs.xml", "walker_machines.xml"})
        std::filesystem::rename(demo + "/data/anims/" + name, demo + "/" + name);
    PelmResult result = run_pelm({"-s", "-q", "-d", demo}, dir.path(), fixed_frame_step);
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
    EXPECT_EQ(result.err.find("anim_def"), std::string::npos) << result.err;
    const std::string report = read_demo_file(demo + "/report.txt");
    EXPECT_NE(report.find("walker state: idle then walk"), std::string::npos) << report;
}

} // namespace

namespace {

std::array<float, 3> position_in_report(const std::string& report, const std::string& line)
{
    const std::size_t at = report.find("\r\n" + line + " at [x:");
    if (at == std::string::npos) {
        ADD_FAILURE() << line << " missing:\n" << report;
        return {};
    }
    const std::size_t x = report.find("[x:", at) + 3;
    const std::size_t y = report.find(" y:", at) + 3;
    const std::size_t z = report.find(" z:", at) + 3;
    return {std::stof(report.substr(x)), std::stof(report.substr(y)), std::stof(report.substr(z))};
}

// The demo's player unit answers the keys: W held for a second of game time,
// played back through the keyboard from the recording the data folder holds,
// takes it forward (along y) by about the 150 units of a second's walk,
// whatever the frame rate; without the recording it stays where it was
// spawned. The World view's camera follows it.
TEST(PelmRun, DemoPlayerWalksForwardWhileWIsHeld)
{
    float forward[2] = {0.0f, 0.0f};
    for (const bool keys : {false, true}) {
        ScratchDir dir(keys ? "demo_keys" : "demo_no_keys");
        copy_demo_to(dir);
        std::filesystem::remove(dir.path() + "/demo/report.txt");
        if (keys)
            dir.write("demo/input.rec", keyboard_recording(scan_code_w, 0.0f, 1.0f));
        PelmResult result = run_pelm({"-d", dir.path() + "/demo", "-s"}, dir.path(), fixed_frame_step);
        EXPECT_EQ(result.exit_code, 255) << result.err;
        EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
        const std::string report = dir.read("demo/report.txt");
        EXPECT_NE(report.find(std::string("\r\ninput played back: ") + (keys ? "true" : "false")),
                  std::string::npos)
            << report;
        const std::array<float, 3> start = position_in_report(report, "player started");
        const std::array<float, 3> end = position_in_report(report, "player ended");
        forward[keys] = end[1] - start[1];
        EXPECT_NEAR(end[0], start[0], 20.0f) << report;
        EXPECT_NEAR(end[2], 1.0f, 2.0f) << "the player left the slab\n" << report;
        // The camera stands behind the player, to its left (at most the
        // rig's 130 units), above it, and looks at it; the back wall (its
        // front face at y = -550) stops it on its way back, wherever the
        // player went.
        const std::array<float, 3> camera = position_in_report(report, "world camera: target \"chase\"");
        EXPECT_LE(camera[0], end[0] + 1.0f) << report;
        EXPECT_GE(camera[0], end[0] - 131.0f) << report;
        EXPECT_NEAR(camera[1], -534.0f, 3.0f) << report;
        EXPECT_GT(camera[2], end[2] + 100.0f) << report;
    }
    EXPECT_LT(std::abs(forward[0]), 20.0f) << "the player moved without keys";
    EXPECT_NEAR(forward[1], 150.0f, 2.0f) << "W held for a second did not take the player a second's walk";
}

// A key held down keeps the demo open: with W held for five seconds of game
// time it runs on until three seconds after W came up, and the player walks
// forward the whole time it is held. (Only a key going down used to count,
// so the demo quit about three seconds in with W still down.)
TEST(PelmRun, DemoStaysOpenWhileAKeyIsHeld)
{
    ScratchDir dir("demo_key_held");
    copy_demo_to(dir);
    std::filesystem::remove(dir.path() + "/demo/report.txt");
    dir.write("demo/input.rec", keyboard_recording(scan_code_w, 0.0f, 5.0f));
    PelmResult result = run_pelm({"-d", dir.path() + "/demo", "-s"}, dir.path(), fixed_frame_step);
    EXPECT_EQ(result.exit_code, 255) << result.err;
    const std::string report = dir.read("demo/report.txt");
    const std::size_t at = report.find("\r\ngame time: ");
    ASSERT_NE(at, std::string::npos) << report;
    const float game_time = std::stof(report.substr(at + 13));
    EXPECT_GT(game_time, 7.9f) << "the demo quit while W was held\n" << report;
    EXPECT_LT(game_time, 8.5f) << "the demo did not quit three seconds after W came up\n" << report;
    // Five seconds of walking at 150 units a second, less what the front
    // wall ahead of the player stops.
    const std::array<float, 3> start = position_in_report(report, "player started");
    const std::array<float, 3> end = position_in_report(report, "player ended");
    EXPECT_GT(end[1] - start[1], 300.0f) << "the player did not walk on while W was held\n" << report;
}

// A recording without its end marker (the run that made it ended while it
// was recording) is played: the demo starts, and once its frames are played
// the read that runs past the end stops the run with the archive's read
// error, out of the frame rather than out of the start script.
TEST(PelmRun, DemoPlaysARecordingCutBeforeItsEndMarkerToTheCut)
{
    ScratchDir dir("demo_cut_recording");
    copy_demo_to(dir);
    std::string recording = keyboard_recording(scan_code_w, 0.0f, 1.0f);
    recording.resize(recording.size() - 4);
    dir.write("demo/input.rec", recording);
    PelmResult result = run_pelm({"-d", dir.path() + "/demo", "-s"}, dir.path(), fixed_frame_step);
    EXPECT_EQ(result.exit_code, 255) << result.err;
    const std::string crash = dir.read("crashlog.txt");
    EXPECT_NE(crash.find("Archive::checked_read() Attempt to read past end of archive 'input.rec'"),
              std::string::npos)
        << crash;
    EXPECT_EQ(crash.find("damaged"), std::string::npos) << crash;
    EXPECT_EQ(crash.find("main.tsf"), std::string::npos) << "the start script failed\n" << crash;
}

// The demo's cart drives forward (along y) while I is held, stays put
// without it, and stands on its wheels on the slab at the end (its hand
// brake stops it once I comes up).
TEST(PelmRun, DemoCartDrivesForwardWhileIIsHeld)
{
    constexpr std::int32_t demo_cart_scan_code_i = 0x17;
    float forward[2] = {0.0f, 0.0f};
    for (const bool keys : {false, true}) {
        ScratchDir dir(keys ? "demo_cart_keys" : "demo_cart_no_keys");
        copy_demo_to(dir);
        std::filesystem::remove(dir.path() + "/demo/report.txt");
        if (keys)
            dir.write("demo/input.rec", keyboard_recording(demo_cart_scan_code_i, 0.0f, 1.0f));
        PelmResult result = run_pelm({"-d", dir.path() + "/demo", "-s"}, dir.path(), fixed_frame_step);
        EXPECT_EQ(result.exit_code, 255) << result.err;
        const std::string report = dir.read("demo/report.txt");
        const std::array<float, 3> start = position_in_report(report, "cart started");
        const std::array<float, 3> end = position_in_report(report, "cart ended");
        forward[keys] = end[1] - start[1];
        // The steering drifts a little sideways (about 18 units).
        EXPECT_NEAR(end[0], start[0], 25.0f) << report;
        EXPECT_GT(end[2], 0.0f) << "the cart fell off the slab\n" << report;
        EXPECT_LT(end[1], 370.0f) << "the cart rolled over the slab's far end\n" << report;
        EXPECT_NE(report.find("\r\ncart: on its wheels true, top speed "), std::string::npos) << report;
    }
    EXPECT_LT(std::abs(forward[0]), 20.0f) << "the cart moved without keys";
    // A second of I at 0.04 s a frame takes it about 457 units.
    EXPECT_GT(forward[1], 350.0f) << "I did not drive the cart forward";
}

} // namespace

// A copy of the demo for a test holds what the repository holds, whatever a
// run of the demo in the source tree (tools/run-demo.sh) left in it: the
// files a run writes stay behind, every other file comes along, and files
// already in the copy's folder are kept or overwritten.
TEST(DemoCopy, LeavesBehindWhatARunWroteAndBringsEverythingElse)
{
    ScratchDir dir("demo_copy");
    const std::vector<std::string> kept = {"context.xml",
                                           "README.md",
                                           "data/main.tsf",
                                           "data/settings/scenes.xml",
                                           "data/textures/demo/crate.tga",
                                           "data/models/figure.tarvex",
                                           "data/textures/demo/report.txt"};
    const std::vector<std::string> written = {"report.txt",
                                              "screenshot.tga",
                                              "bake_report.txt",
                                              "crashlog.txt",
                                              "data/textures/texture_db.bin",
                                              "data/models/figure.body_0.mopp",
                                              "data/main.txe",
                                              "data/settings/scenes.xml.bin"};
    for (const auto& file : kept)
        dir.write("ran/" + file, "source " + file);
    for (const auto& file : written)
        dir.write("ran/" + file, "written " + file);
    dir.write("copy/context.xml", "older context");
    dir.write("copy/own.txt", "the copy's own");

    copy_demo_files(dir.path() + "/copy", dir.path() + "/ran");

    for (const auto& file : kept)
        EXPECT_EQ(dir.read("copy/" + file), "source " + file) << file;
    for (const auto& file : written)
        EXPECT_FALSE(dir.exists("copy/" + file)) << file;
    EXPECT_EQ(dir.read("copy/own.txt"), "the copy's own");
}

// Every file of the demo folder that the repository's ignore list names (the
// files a run writes there) is one a copy leaves behind.
TEST(DemoCopy, LeavesBehindEveryFileTheIgnoreListNamesInTheDemo)
{
    std::ifstream in(std::string(PELM_SOURCE_DIR) + "/.gitignore");
    ASSERT_TRUE(in) << "no .gitignore in the source tree";
    const std::string prefix = "/data/demo/";
    int named = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        // A name standing for the pattern: "**/" as one folder, "*" as a word.
        std::string sample = line.substr(prefix.size());
        for (std::size_t at = sample.find("**/"); at != std::string::npos; at = sample.find("**/"))
            sample.replace(at, 3, "data/models/");
        for (std::size_t at = sample.find('*'); at != std::string::npos; at = sample.find('*'))
            sample.replace(at, 1, "mesh");
        EXPECT_TRUE(written_by_a_run(sample)) << line << " (as " << sample << ")";
        ++named;
    }
    EXPECT_GT(named, 0);
    for (const char* source : {"data/main.tsf", "context.xml", "data/textures/demo/crate.tga"})
        EXPECT_FALSE(written_by_a_run(source)) << source;
}
