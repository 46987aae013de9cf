// The demo's quick save and quick load, run in-process on a copy of the demo
// data with a clock driven by hand: the load takes the World's transient
// state (effects, physics effects) back to its start, and the demo's "load"
// starts the pond's water again: the report says it plays.
#include "application/application.h"
#include "application/support/test_application.h"
#include "physics/physic.h"
#include "platform/physics/dynamics_world.h"
#include "script/libraries/timer_manager.h"
#include "script/script_rte.h"
#include "utility/high_resolution_counter.h"
#include "world/units/unit.h"
#include "world/units/unit_manager.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

class DemoQuickLoad : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        copy_demo("demo_quick_load", 20000 + 4 * (getpid() % 5000) + 1);
        patch_demo();
        ASSERT_TRUE(init_application(timers));
        // The World's physics budget reads a clock that stands still here.
        app->world()->set_wall_clock([] { return 0.0; });
        start_main_script();
    }
    // Changes the copied data before the application starts.
    virtual void patch_demo() {}
    // The application goes before the timers it was given.
    void TearDown() override { app.reset(); }

    // Runs frames of a thirtieth of a second; true when the demo quit.
    bool run_frames(int n)
    {
        for (int i = 0; i < n; ++i) {
            clock.advance_seconds(1.0 / 30);
            if (app->run_frame())
                return true;
        }
        return false;
    }

    tvx::ManualCounterSource clock;
    tvx::TimerManager timers;
};

TEST_F(DemoQuickLoad, ThePondsWaterPlaysOnAfterAQuickLoad)
{
    ASSERT_FALSE(run_frames(30));
    // F5 and F9: the trigger callbacks, called as the input does.
    const std::vector<ScriptValue> key(5);
    call("on_quick_save", key);
    ASSERT_TRUE(std::filesystem::exists(root / "quick.sav"));
    call("on_quick_load", key);
    // The demo quits by itself three seconds into the game.
    bool quit = false;
    for (int frames = 0; !quit && frames < 240; frames += 10)
        quit = run_frames(10);
    ASSERT_TRUE(quit);
    std::string report;
    {
        std::ifstream in(root / "report.txt", std::ios::binary);
        report.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(report.find("quick saves: 1, quick loads: 1"), std::string::npos) << report;
    EXPECT_NE(report.find("pond water playing: true"), std::string::npos) << report;
    EXPECT_NE(report.find("basin water: calm, playing true"), std::string::npos) << report;
}

// A synchronised unit's bodies keep through a quick save and load the sleep
// they were saved with: one crate is saved asleep, the other awake, and
// right after the load only the first one sleeps.
// A synchronised box with one dynamic body, added to the demo's units.
class DemoQuickLoadBodies : public DemoQuickLoad
{
  protected:
    void patch_demo() override
    {
        std::ofstream(root / "data" / "units" / "u_save_box.xml", std::ios::binary)
            << "<unit name='save_box' type='demo' slot='3' radius='120'>"
               "<model file='data\\models\\save_box.xml'/><network sync='bodies'/></unit>";
        std::ofstream(root / "data" / "objects" / "data" / "models" / "save_box.xml", std::ios::binary)
            << "<dynamic_object><tarvex file='data/models/tray.tarvex' "
               "materials='data/scenes/wall_materials.xml' orientation_object='tray'/>"
               "<object name='tray'/><body name='box' mass='10'><part name='tray' collision_type='box'/>"
               "</body></dynamic_object>";
    }
};

TEST_F(DemoQuickLoadBodies, BodiesKeepTheirSleepThroughAQuickLoad)
{
    ASSERT_FALSE(run_frames(2));
    tvx::World& world = *app->world();
    const auto dynamic_bodies = [](tvx::Unit& unit) {
        std::vector<tvx::Body*> out;
        if (unit.model_instance() != nullptr)
            for (tvx::Body* body : unit.model_instance()->body_list())
                if (body != nullptr && body->enabled() && body->rigid_body() != nullptr &&
                    body->motion_type() == 1)
                    out.push_back(body);
        return out;
    };
    const tvx::Vector3 places[2] = {{0, 0, 400}, {600, 0, 400}};
    for (const tvx::Vector3& at : places) {
        tvx::Unit* crate = world.spawn_unit(idstring("save_box"), at, {}, {});
        ASSERT_NE(crate, nullptr);
        ASSERT_FALSE(dynamic_bodies(*crate).empty());
    }
    world.update_unit_manager();
    const auto crates = [&] {
        std::vector<tvx::Unit*> out;
        for (tvx::Unit* unit : world.unit_manager().collect_units(tvx::UnitManager::all_slots))
            if (unit->name == idstring("save_box"))
                out.push_back(unit);
        std::sort(out.begin(), out.end(),
                  [](tvx::Unit* a, tvx::Unit* b) { return a->world_position().x < b->world_position().x; });
        return out;
    };
    std::vector<tvx::Unit*> before = crates();
    std::vector<ScriptValue> before_values;
    for (tvx::Unit* unit : before)
        before_values.push_back(unit->script_value());
    ASSERT_EQ(before.size(), 2u);
    for (tvx::Body* body : dynamic_bodies(*before[0]))
        body->put_to_sleep();
    for (tvx::Body* body : dynamic_bodies(*before[1]))
        body->rigid_body()->activate();

    const std::vector<ScriptValue> key(5);
    call("on_quick_save", key);
    call("on_quick_load", key);
    ASSERT_FALSE(run_frames(1));
    // The load ran: the saved units are gone, new ones stand in their place.
    for (const ScriptValue& value : before_values)
        ASSERT_FALSE(value.to_boolean());
    const std::vector<tvx::Unit*> after = crates();
    ASSERT_EQ(after.size(), 2u);
    const bool asleep_expected[2] = {true, false};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(::testing::Message() << "crate saved " << (asleep_expected[i] ? "asleep" : "awake"));
        const std::vector<tvx::Body*> bodies = dynamic_bodies(*after[static_cast<std::size_t>(i)]);
        ASSERT_FALSE(bodies.empty());
        for (tvx::Body* body : bodies)
            EXPECT_EQ(body->rigid_body()->is_active(), !asleep_expected[i]);
    }
}

} // namespace
