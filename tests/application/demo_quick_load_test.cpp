// The demo's quick save and quick load, run in-process on a copy of the demo
// data with a clock driven by hand: the load takes the World's transient
// state (effects, physics effects) back to its start, and the demo's "load"
// starts the pond's water again: the report says it plays.
#include "application/application.h"
#include "application/support/test_application.h"
#include "script/libraries/timer_manager.h"
#include "script/script_rte.h"
#include "utility/high_resolution_counter.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using tvx::script::ScriptValue;

class DemoQuickLoad : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        copy_demo("demo_quick_load", 20000 + 4 * (getpid() % 5000) + 1);
        ASSERT_TRUE(init_application(timers));
        // The World's physics budget reads a clock that stands still here.
        app->world()->set_wall_clock([] { return 0.0; });
        start_main_script();
    }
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

} // namespace
