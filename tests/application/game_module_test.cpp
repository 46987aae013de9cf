// Game modules: a game library of the tests' own (tests/modules) joins the
// application through one more line of a module list, with no change to
// the World, the units or the application: its World system is made and
// stepped by the World, its World script member and its script global
// answer, and its frame and restart hooks run at their places.
#include "application/application.h"
#include "application/support/test_application.h"
#include "game_module/game_module.h"
#include "modules/beacon_module.h"
#include "modules/standard_game_modules.h"
#include "script/library.h"
#include "world/world.h"

#include <gtest/gtest.h>

namespace {

using tvx::script::ScriptValue;

const char* const beacon_main_script = "import World, Beacon;\n"
                                       "init() { }\n"
                                       "update(t, s) { }\n"
                                       "paused_update(t, s) { }\n"
                                       "render() { }\n"
                                       "updates() { return World.beacon_updates(); }\n"
                                       "pulses() { return Beacon.pulses(); }\n";

const char* const beacon_unit_script = "import World, Math;\n"
                                       "init() { }\n"
                                       "update(t, s) { }\n"
                                       "paused_update(t, s) { }\n"
                                       "render() { }\n"
                                       "spawn() { return World.spawn_unit('crate', Math.Vector3(0, 0, 0), "
                                       "Math.RotationYPR(0, 0, 0), 0); }\n"
                                       "mark(u) { return u.beacon_mark(); }\n"
                                       "drop(u) { World.delete_unit(u); }\n"
                                       "updates() { return World.beacon_updates(); }\n";

const char* const plain_main_script = "init() { }\n"
                                      "update(t, s) { }\n"
                                      "render() { }\n";

// The script globals every start registers with the game's own modules.
const std::vector<std::string> standard_globals = {"Application",
                                                   "Math",
                                                   "C_Containers",
                                                   "Containers",
                                                   "ScriptOpt",
                                                   "Save",
                                                   "World",
                                                   "Input",
                                                   "InputRecorder",
                                                   "Search",
                                                   "File",
                                                   "Global",
                                                   "Localizer",
                                                   "Sound",
                                                   "SoundSettings",
                                                   "UnitDatabase",
                                                   "MassUnitManager",
                                                   "TimerManager",
                                                   "PlatformSettings",
                                                   "Network",
                                                   "Gamespy",
                                                   "VideoPlayer",
                                                   "SilhouetteTexturizer",
                                                   "Deflection",
                                                   "Utility",
                                                   "Novodex",
                                                   "RadiosityGenerator",
                                                   "LightmapManager",
                                                   "RenderSettings",
                                                   "RenderCaps",
                                                   "SystemInfo"};

class GameModules : public ::testing::Test, protected TestApplication
{
  protected:
    void start(const char* name, const tvx::ModuleList& modules, const char* script)
    {
        make_data_directory(name);
        write_standard_files(script);
        ASSERT_TRUE(init_application(modules));
        start_main_script();
    }
    // One frame step; the names of its steps.
    std::vector<std::string> frame()
    {
        std::vector<std::string> steps;
        app->set_frame_trace([&steps](std::string_view step) { steps.emplace_back(step); });
        EXPECT_FALSE(app->run_frame());
        app->set_frame_trace(nullptr);
        return steps;
    }
    bool has_global(const std::string& name) const
    {
        return app->global_library()->libraries().count(name) != 0;
    }
};

TEST_F(GameModules, TheListDecidesWhichSystemsAndGlobalsAStartHas)
{
    struct Case
    {
        const char* name;
        const tvx::ModuleList* modules;
        const char* script;
        bool beacon;
    };
    const Case cases[] = {
        {"modules_standard", &tvx::standard_game_modules(), plain_main_script, false},
        {"modules_beacon", &beacon::beacon_game_modules(), beacon_main_script, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.name, *c.modules, c.script);
        ASSERT_NE(app->world(), nullptr);
        EXPECT_EQ(app->world()->system<beacon::BeaconSystem>() != nullptr, c.beacon);
        EXPECT_EQ(has_global("Beacon"), c.beacon);
        // The game's own modules are all there either way.
        for (const std::string& name : standard_globals)
            EXPECT_TRUE(has_global(name)) << name;
        app.reset();
    }
}

TEST_F(GameModules, ANewModulesSystemMemberGlobalAndHooksAnswer)
{
    start("modules_hooks", beacon::beacon_game_modules(), beacon_main_script);
    // The World makes the system and steps it with every update; its member
    // answers through the World's script object.
    const float before = call("updates").to_number();
    app->world()->update(0.1f);
    app->world()->update(0.1f);
    EXPECT_EQ(call("updates").to_number(), before + 2.0f);

    // A running frame runs the module's step after the game's own
    // ("deflectors") and before the script's update.
    std::vector<std::string> steps = frame();
    const auto at = [&steps](const char* name) {
        return std::find(steps.begin(), steps.end(), name) - steps.begin();
    };
    ASSERT_LT(at("beacon"), std::ptrdiff_t(steps.size()));
    EXPECT_EQ(at("beacon"), at("deflectors") + 1);
    EXPECT_EQ(at("script_update"), at("beacon") + 1);
    frame();
    EXPECT_EQ(call("pulses").to_number(), 2.0f);

    // A paused frame does not run it.
    app->set_pause(true);
    steps = frame();
    EXPECT_EQ(std::find(steps.begin(), steps.end(), "beacon"), steps.end());
    EXPECT_EQ(call("pulses").to_number(), 2.0f);

    // A main-script start runs the module's restart hook.
    start_main_script();
    EXPECT_EQ(call("pulses").to_number(), 0.0f);
}

TEST_F(GameModules, ANewModulesUnitMemberKeepsItsStateInAComponentThatGoesWithTheUnit)
{
    make_data_directory("modules_units");
    write_standard_files(beacon_unit_script);
    write("data/units/u_crate.xml",
          "<unit name='crate' type='furniture'><model file='data\\models\\box.xml'/></unit>");
    write("data/objects/data/models/box.xml",
          "<dynamic_object><tarvex file='data/models/box.tarvex' orientation_object=''"
          " materials='data/models/box_materials.xml'/><object name='box'/></dynamic_object>");
    write("data/models/box.tarvex", one_quad_model_file("box"));
    write("data/models/box_materials.xml", "<materials><material name=\"paint\"/></materials>");
    ASSERT_TRUE(init_application(beacon::beacon_game_modules()));
    start_main_script();
    const std::int32_t live = beacon::BeaconMark::live;

    // The member answers on units of a type, each unit counting its own
    // calls; the World's member of the same library answers beside it.
    const ScriptValue first = call("spawn");
    const ScriptValue second = call("spawn");
    ASSERT_TRUE(first.to_boolean() && second.to_boolean());
    EXPECT_EQ(beacon::BeaconMark::live, live) << "no state before the library needs it";
    EXPECT_EQ(call("mark", {first}).to_number(), 1.0f);
    EXPECT_EQ(call("mark", {first}).to_number(), 2.0f);
    EXPECT_EQ(call("mark", {second}).to_number(), 1.0f);
    EXPECT_EQ(beacon::BeaconMark::live, live + 2);
    EXPECT_GE(call("updates").to_number(), 0.0f);

    // A deleted unit's state goes with it; the other unit keeps its own.
    call("drop", {first});
    EXPECT_EQ(beacon::BeaconMark::live, live + 1);
    EXPECT_EQ(call("mark", {second}).to_number(), 2.0f);
    // So does the state of the units that go with the application.
    app.reset();
    EXPECT_EQ(beacon::BeaconMark::live, live);
}

TEST(ScriptGlobals, TakeTheGivenOrderThenTheOrderAdded)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> added;
        std::vector<std::string_view> order;
        // Indexes into added.
        std::vector<std::size_t> expected;
    };
    const Case cases[] = {
        {"order over adding", {"B", "A", "C"}, {"A", "B", "C"}, {1, 0, 2}},
        {"unplaced names last, as added", {"Z", "A", "Y"}, {"A"}, {1, 0, 2}},
        {"a name added twice keeps both, in order", {"A", "B", "A"}, {"A", "B"}, {0, 2, 1}},
        {"an ordered name never added is skipped", {"B"}, {"A", "B"}, {0}},
        {"no order", {"C", "B"}, {}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<tvx::script::LibraryHelper>> kept;
        tvx::ScriptGlobals globals([&kept](std::unique_ptr<tvx::script::LibraryHelper> object) {
            kept.push_back(std::move(object));
        });
        std::vector<tvx::script::Library*> libraries;
        for (const std::string& name : c.added) {
            libraries.push_back(globals.own(std::make_unique<beacon::Beacon>()));
            globals.add(name, libraries.back());
        }
        EXPECT_EQ(kept.size(), c.added.size());
        const std::vector<tvx::ScriptGlobals::Entry> ordered = globals.in_order(c.order);
        ASSERT_EQ(ordered.size(), c.expected.size());
        for (std::size_t i = 0; i < ordered.size(); ++i) {
            EXPECT_EQ(ordered[i].name, c.added[c.expected[i]]) << i;
            EXPECT_EQ(ordered[i].library, libraries[c.expected[i]]) << i;
        }
    }
}

} // namespace
