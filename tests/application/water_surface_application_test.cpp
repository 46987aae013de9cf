// The water of a started application: a level's water_surface element
// becomes a surface over the scene's mesh, and scripts reach it through
// World.water_surface to switch its state, run its clock and ask it about
// points.
#include "application/application.h"
#include "render/model_builder.h"
#include "scene/object_database.h"
#include "support/problem_capture.h"
#include "support/test_application.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "water/water_surface_system.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

const char* const water_main_script =
    "import Math, World;\n"
    "object pond;\n"
    "init() { }\n"
    "update(t, s) { }\n"
    "render() { }\n"
    "level(file) { World.load(file); pond := World.water_surface('pond'); }\n"
    "current() { return pond.state; }\n"
    "wet(x, y) { return pond.in_water(Math.Vector3(x, y, 0)); }\n"
    "level_at(x, y) { return pond.height(Math.Vector3(x, y, 0)); }\n"
    "roughen() { pond.state := 'rough'; pond.play(2); return pond.is_playing(); }\n"
    "clock() { return pond.time; }\n"
    "set_clock(t) { pond.time := t; }\n"
    "missing() { return World.water_surface('nothing'); }\n"
    "play_still() { pond.play(0); return pond.is_playing().string + ' ' + (pond.time + 0).string; }\n"
    "stop_clock() { pond.play(1); pond.time := 4; pond.stop(); "
    "return pond.is_playing().string + ' ' + (pond.time + 0).string; }\n"
    "pause_clock() { pond.play(1); pond.time := 2; pond.pause(); "
    "return pond.is_playing().string + ' ' + (pond.time + 0).string; }\n"
    "reset_clock() { pond.time := 3; pond.reset(); return pond.time + 0; }\n"
    "unknown_state() { pond.state := 'nothing'; return '' + pond.state; }\n"
    "physics(on) { pond.set_physics_enabled(on); return pond.in_water(Math.Vector3(25, 50, 0)); }\n"
    "no_speed() { pond.play(); }\n"
    "no_flag() { pond.set_physics_enabled(); }\n"
    "not_a_point() { return pond.height(3); }\n";

// A 100 x 100 square mesh "pond_mesh" with texture coordinates 0..1 across.
std::string water_pond_model_file()
{
    tvx::ModelDescription d;
    d.name = "pond_mesh";
    d.positions = {{0, 0, 0}, {100, 0, 0}, {100, 100, 0}, {0, 100, 0}};
    d.texcoords = {0, 0, 1, 0, 1, 1, 0, 1};
    d.indices = {0, 1, 2, 0, 2, 3};
    d.parts = {{0, 2, 0, 4, 0}};
    d.materials = {"water"};
    tvx::BuiltModel model = tvx::build_model(d);
    tvx::Archive out("database", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::ObjectDatabaseWriter::save_content(out, model.object_list());
    auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
    return std::string(reinterpret_cast<const char*>(store->data()), out.size());
}

// A 2 x 2 Targa file of 32-bit pixels; the right column is masked out
// (alpha 0) when `half_mask` is set.
std::string water_targa(unsigned char red, bool half_mask)
{
    std::string bytes = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 32, 0x28};
    for (int k = 0; k < 4; ++k)
        bytes += std::string{char(0x40), char(0x80), char(red), char(half_mask && (k & 1) ? 0 : 0xff)};
    return bytes;
}

const char* const water_pond_world =
    "<world><load_scene file='data/models/pond.tarvex'>"
    "<water_surface name='pond' default_state='calm' water_depth='30'>"
    "<state name='calm' time='1'><wave_amplitudes v='0 0 0'/>"
    "<angle_map texture='data/textures/angles' uv_channel='0'/>"
    "<flow_map texture='data/textures/flow' uv_channel='0'/></state>"
    "<state name='rough' time='1'><wave_frequencies v='1 1 1'/><wave_speeds v='0.25 0.5 1'/>"
    "<wave_amplitudes v='2 3 4'/><fade v='1 1 1'/><fade_slope v='0 0 0'/>"
    "<angle_map texture='data/textures/angles' uv_channel='0'/>"
    "<flow_map texture='data/textures/flow' uv_channel='0'/></state>"
    "<model name='pond_mesh' material='water'/></water_surface>"
    "</load_scene></world>";

class ApplicationWater : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("water");
        write_standard_files(water_main_script);
        write("data/models/pond.tarvex", water_pond_model_file());
        write("data/textures/angles.tga", water_targa(0x20, true));
        write("data/textures/flow.tga", water_targa(0xff, false));
        write("data/worlds/pond.xml", water_pond_world);
        std::string broken = water_pond_world;
        broken.replace(broken.find("data/textures/flow"), 18, "data/textures/gone");
        write("data/worlds/broken.xml", broken);
        ASSERT_TRUE(init_application());
        start_main_script();
    }
};

TEST_F(ApplicationWater, ScriptsFindALevelsWaterAndAskItAboutPoints)
{
    call("level", {ScriptValue(std::string("data/worlds/pond.xml"))});
    tvx::WaterSurfaceSystem* water = tvx::water_surface_system_of(*app->world());
    ASSERT_NE(water, nullptr);
    tvx::WaterSurface* pond = water->surface(idstring("pond"));
    ASSERT_NE(pond, nullptr);
    EXPECT_EQ(call("current").to_idstring(), idstring("calm"));
    EXPECT_TRUE(call("missing").is_void());

    // Calm water lies flat at the mesh; the masked half is dry.
    EXPECT_TRUE(call("wet", {ScriptValue(25.0f), ScriptValue(50.0f)}).to_boolean());
    EXPECT_FALSE(call("wet", {ScriptValue(75.0f), ScriptValue(50.0f)}).to_boolean());
    EXPECT_FALSE(call("wet", {ScriptValue(250.0f), ScriptValue(50.0f)}).to_boolean());
    EXPECT_FLOAT_EQ(call("level_at", {ScriptValue(25.0f), ScriptValue(50.0f)}).to_number(), 0.0f);

    // Rough water moves with its clock; the script's height is the surface's.
    EXPECT_TRUE(call("roughen").to_boolean());
    call("set_clock", {ScriptValue(1.25f)});
    EXPECT_FLOAT_EQ(call("clock").to_number(), 1.25f);
    pond->update();
    float height = 0.0f;
    ASSERT_TRUE(pond->height_at({25, 50, 0}, height));
    EXPECT_NE(height, 0.0f);
    EXPECT_FLOAT_EQ(call("level_at", {ScriptValue(25.0f), ScriptValue(50.0f)}).to_number(), height);
    // Where there is no water the script reads 0.
    EXPECT_EQ(call("level_at", {ScriptValue(75.0f), ScriptValue(50.0f)}).to_number(), 0.0f);

    // The bounds reach from the depth below the mesh up to the waves.
    EXPECT_FLOAT_EQ(pond->bounds_min.z, -30.0f);
    EXPECT_FLOAT_EQ(pond->bounds_max.z, 9.0f);
}

// Every member of a level's water as a script calls it, in one sequence on
// the same surface (the game's clock stands still between the calls).
TEST_F(ApplicationWater, ScriptsRunTheStatesClockAndSwitchItsPhysics)
{
    call("level", {ScriptValue(std::string("data/worlds/pond.xml"))});
    tvx::WaterSurface* pond = tvx::water_surface_system_of(*app->world())->surface(idstring("pond"));
    ASSERT_NE(pond, nullptr);
    struct Case
    {
        const char* function;
        std::vector<ScriptValue> args;
        std::string outcome;
        bool physics;
    };
    const Case cases[] = {
        // A speed of 0 plays with a standing clock.
        {"play_still", {}, "true 0", true},
        {"stop_clock", {}, "false 0", true},
        {"pause_clock", {}, "false 2", true},
        {"reset_clock", {}, "0", true},
        // A name the surface lacks keeps its state.
        {"unknown_state", {}, "calm", true},
        // Physics off leaves the water where it is for scripts.
        {"physics", {ScriptValue(false)}, "true", false},
        {"physics", {ScriptValue(true)}, "true", true},
        {"no_speed", {}, "To few arguments to: <WaterSurface>.<member(number)>", true},
        {"no_flag", {}, "To few arguments to: <WaterSurface>.<member(object)>", true},
        {"not_a_point", {}, "Value is not of type <vector3>, it is of type<number>", true},
    };
    for (const Case& c : cases) {
        // Errors are matched after the script place the message starts with.
        const std::string seen = outcome(c.function, c.args);
        if (seen.rfind("error: ", 0) == 0)
            EXPECT_EQ(seen.substr(seen.size() - std::min(seen.size(), c.outcome.size())), c.outcome) << c.function;
        else
            EXPECT_EQ(seen, c.outcome) << c.function;
        EXPECT_EQ(pond->physics_enabled, c.physics) << c.function;
        EXPECT_EQ(pond->current_state, pond->states.at(idstring("calm"))) << c.function;
    }
}

// A map naming no image file reads as the checker image, as the image
// manager gives it: the level loads, its water keeps the mask of its angle
// map, and the missing image is named once.
TEST_F(ApplicationWater, AMissingMapReadsAsTheCheckerImageAndTheLevelLoads)
{
    ProblemCapture problems;
    call("level", {ScriptValue(std::string("data/worlds/broken.xml"))});
    tvx::WaterSurface* pond = tvx::water_surface_system_of(*app->world())->surface(idstring("pond"));
    ASSERT_NE(pond, nullptr);
    ASSERT_NE(pond->current_state, nullptr);
    ASSERT_NE(pond->current_state->flow_map.image, nullptr);
    EXPECT_EQ(pond->current_state->flow_map.image->width, 8u);
    EXPECT_TRUE(call("wet", {ScriptValue(25.0f), ScriptValue(50.0f)}).to_boolean());
    EXPECT_FALSE(call("wet", {ScriptValue(75.0f), ScriptValue(50.0f)}).to_boolean());
    EXPECT_EQ(problems.count("broken.xml: line "), 1u) << problems.text();
    EXPECT_EQ(problems.count("no image file data/textures/gone is found"), 1u) << problems.text();
}

} // namespace
