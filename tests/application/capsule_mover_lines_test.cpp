// The debug lines of a walker's capsule mover in the running game: the
// walker (a capsule 30 wide and 90 high) stands on a fixed floor whose top
// is at z = 0; the switch "show_collision_mover" lives in the global block.
// Frames come from the test's own clock.
#include "application/support/test_application.h"
#include "application/application.h"
#include "render/line_object.h"
#include "script/libraries/timer_manager.h"
#include "utility/high_resolution_counter.h"
#include "world/stats_blocks/stats_block.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using tvx::script::ScriptValue;

const char* const lines_script =
    "import Math, World;\n"
    "init() { }\n"
    "spawn(type, x) { return World.spawn_unit(type, Math.Vector3(x, 0, 0), Math.RotationYPR(0, 0, 0)); }\n"
    "place(type, x, y, z) { return World.spawn_unit(type, Math.Vector3(x, y, z), Math.RotationYPR(0, 0, 0)); }\n"
    "walk(u, dy) { u.move(Math.Vector3(0, dy, 0)); }\n";

class CapsuleMoverLines : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("capsule_mover_lines");
        write_standard_files(lines_script, 640, 480, "<physics fps=\"30\"/>");
        // A fixed floor 2000 units a side, its top at z = 0 when placed 10
        // below, and the walker.
        write_box("floor", "2000 2000 20");
        write("data/units/u_walker.xml", "<unit name='walker' slot='2' radius='45'>"
                                         "<model file='data\\models\\walker.xml'/>"
                                         "<mover name='walk' size='30 30 90' mass='80'/></unit>");
        write("data/objects/data/models/walker.xml",
              "<dynamic_object><tarvex file='data/models/walker.tarvex' orientation_object=''/>"
              "<object name='walker'/></dynamic_object>");
        write("data/models/walker.tarvex", cube_model_file("walker"));
        // The debug switch of mover casts, off.
        write("data/sb_templates/sb_global.xml",
              "<templates><block name=\"global\"><var name=\"show_collision_mover\" type=\"Boolean\" "
              "default=\"false\"/></block></templates>");
        ASSERT_TRUE(init_application(timers));
        app->world()->create_physics_world();
        start_main_script();
        ASSERT_FALSE(place("floor", {0.0f, 0.0f, -10.0f}).is_void());
    }
    void TearDown() override { app.reset(); }

    void write_box(const std::string& name, const std::string& size)
    {
        write("data/units/u_" + name + ".xml",
              "<unit name='" + name + "' slot='2'><model file='data\\models\\" + name + ".xml'/></unit>");
        write("data/objects/data/models/" + name + ".xml",
              "<dynamic_object><tarvex file='data/models/" + name +
                  ".tarvex' orientation_object=''/><object name='" + name + "' bounding_volume='" + size +
                  "'/><body name='" + name + "' fixed='true'><part name='" + name +
                  "' collision_type='box'/></body></dynamic_object>");
        write("data/models/" + name + ".tarvex", cube_model_file(name));
    }
    ScriptValue place(const char* type, const tvx::Vector3& at)
    {
        return call("place", {ScriptValue(type), ScriptValue(at.x), ScriptValue(at.y), ScriptValue(at.z)});
    }
    void frame(float seconds)
    {
        clock.advance_seconds(seconds);
        ASSERT_FALSE(app->run_frame());
    }

    tvx::ManualCounterSource clock;
    tvx::TimerManager timers;
};

// With "show_collision_mover" on in the global block, every piece of the
// walker's casts draws into the first debug line object: a blue line for a
// piece that meets nothing, a red normal and a blue line to where it stopped
// for one that hits. Off, the casts draw nothing.
TEST_F(CapsuleMoverLines, CastsOfTheWalkerDrawWhileTheSwitchIsOn)
{
    for (int i = 0; i < 60; ++i)
        frame(1.0f / 60.0f);
    const ScriptValue walker = place("walker", {300.0f, 0.0f, 0.0f});
    ASSERT_FALSE(walker.is_void());
    tvx::StatsBlock* global = app->global_block();
    ASSERT_NE(global, nullptr);
    const std::int32_t index = global->find_value(tvx::script::idstring("show_collision_mover"));
    ASSERT_GE(index, 0);
    const tvx::LineObject3D& lines = Application::line_object(Application::DebugLineList(0));
    auto count = [&lines](std::uint32_t colour) {
        return std::count_if(lines.vertices().begin(), lines.vertices().end(),
                             [colour](const auto& v) { return v.colour == colour; });
    };
    for (const bool on : {false, true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        global->set_bool(index, on);
        call("walk", {walker, ScriptValue(1.0f)});
        frame(1.0f / 60.0f);
        if (!on) {
            EXPECT_EQ(count(0xFF0000FFu) + count(0xFFFF0000u), 0);
            continue;
        }
        // The walker stands on the floor: its vertical pass lands on it.
        EXPECT_GT(count(0xFF0000FFu), 0);
        EXPECT_GT(count(0xFFFF0000u), 0);
    }
}

} // namespace
