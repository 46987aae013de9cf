// The demo run in-process on a copy of its data with a clock driven by hand:
// how long the machine takes for a frame must not change how the demo plays
// or when it ends. A busy machine shows itself as long frames (the first
// frames of a run compile the driver's shaders, which can take seconds), so
// the cases here are long and short frame steps.
#include "application/application.h"
#include "application/support/test_application.h"
#include "script/libraries/timer_manager.h"
#include "script/script_rte.h"
#include "utility/high_resolution_counter.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace {

class DemoFrameSteps : public ::testing::Test, protected TestApplication
{
  protected:
    // Starts the demo on a copy of its data; `name` keeps the copies of the
    // cases apart.
    void start(const std::string& name, int port_offset)
    {
        copy_demo("demo_frame_steps_" + name, 40000 + 4 * (getpid() % 5000) + port_offset);
        ASSERT_TRUE(init_application(timers));
        // The World's physics budget reads a clock that stands still here.
        app->world()->set_wall_clock([] { return 0.0; });
        start_main_script();
    }
    void TearDown() override { app.reset(); }

    std::string read(const std::string& relative) const
    {
        std::ifstream in(root / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Runs frames of `step` seconds until the demo quits or `limit` frames
    // have run; answers whether it quit.
    bool run(double step, int limit)
    {
        for (int frame = 0; frame < limit; ++frame) {
            clock.advance_seconds(step);
            if (app->run_frame())
                return true;
        }
        return false;
    }

    // The number after `label` in the report, NaN when the line is missing.
    static float number_after(const std::string& report, const std::string& label)
    {
        const std::size_t at = report.find(label);
        return at == std::string::npos ? NAN : std::stof(report.substr(at + label.size()));
    }

    tvx::ManualCounterSource clock;
    tvx::TimerManager timers;
};

TEST_F(DemoFrameSteps, EndsAfterThreeSecondsOfGameTimeHoweverLongItsFramesTake)
{
    // Frames of half a minute each: the game timer moves 0.2 s a frame.
    start("long", 0);
    ASSERT_TRUE(run(30.0, 40)) << "game time " << app->timers()->game().time();
    EXPECT_GE(app->timers()->game().time(), 3.0);
    const std::string report = read("report.txt");
    EXPECT_GE(number_after(report, "\r\ngame time: "), 3.0f) << report;
    // The ten paused frames come although fewer than thirty frames are drawn.
    EXPECT_NE(report.find("\r\npaused frames: 10\r\n"), std::string::npos) << report;
    // The skin is gold by then (it turns from green to gold over three
    // seconds of game time).
    EXPECT_NE(report.find("\r\nskin texture: <ScriptableRenderTarget> cleared to gold\r\n"), std::string::npos)
        << report;
}

TEST_F(DemoFrameSteps, TheBlastThrowsTheCratesAsHighAtEveryFrameRate)
{
    // Twelve frames a second and a hundred: the highest the crates went
    // after the blast (they rest with their centres at z 12). The push is
    // one impulse, so the frame step must not change how high they fly.
    float tops[2] = {};
    const int rates[2] = {12, 100};
    for (int i = 0; i < 2; ++i) {
        start("blast_" + std::to_string(rates[i]), 1 + i);
        ASSERT_TRUE(run(1.0 / rates[i], 10 * rates[i])) << rates[i] << " frames a second";
        const std::string report = read("report.txt");
        tops[i] = number_after(report, "\r\ncrate blast 2: crates rose to z ");
        EXPECT_GT(tops[i], 25.0f) << rates[i] << " frames a second\n" << report;
        app.reset();
        std::filesystem::remove_all(root);
    }
    EXPECT_NEAR(tops[0], tops[1], 3.0f);
}

} // namespace
