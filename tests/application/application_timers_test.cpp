// Applications made one after another in one process (as the in-process
// tests make them) each start from fresh timers: what the one before did to
// the process-wide timer manager does not show in the next.
#include "application/application.h"
#include "application/support/test_application.h"
#include "script/libraries/timer_manager.h"
#include "utility/high_resolution_counter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Notes what the timers look like when it starts, then speeds the game up,
// ramps the animation clock and makes a timer of its own.
const char* const timers_script =
    "import Application, TimerManager;\n"
    "object seen;\n"
    "init()\n{\n"
    "\tseen := TimerManager.game().time().string + ' ' + TimerManager.main().time().string + ' ' +\n"
    "\t\tTimerManager.game().multiplier().string;\n"
    "\tif (TimerManager.timer('weather') = void) {\n\t\tseen := seen + ' no weather';\n\t}\n"
    "\tTimerManager.make_timer('weather', TimerManager.game());\n"
    "\tTimerManager.game().set_multiplier(2);\n"
    "\tTimerManager.ramp_multiplier(TimerManager.game_animation(), 0.5, 10, TimerManager.wall());\n"
    "}\n"
    "update(time, step)\n{\n}\n"
    "render()\n{\n}\n"
    "seen_at_start()\n{\n\treturn seen;\n}\n";

void expect_fresh(tvx::TimerManager& timers)
{
    EXPECT_EQ(timers.frame_counter(), 0u);
    EXPECT_EQ(timers.game().time(), 0.0f);
    EXPECT_EQ(timers.main().time(), 0.0f);
    EXPECT_EQ(timers.wall().time(), 0.0f);
    EXPECT_EQ(timers.game().multiplier(), 1.0f);
    EXPECT_EQ(timers.game_animation().multiplier(), 1.0f);
    EXPECT_TRUE(timers.ramps().empty());
    EXPECT_EQ(timers.timer("weather"), nullptr);
}

TEST(ApplicationTimers, EachApplicationOfTheProcessStartsFromFreshTimers)
{
    tvx::ManualCounterSource clock;
    tvx::TimerManager& timers = *tvx::TimerManager::instance();
    std::string seen[2];
    float game_time[2] = {};
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        TestApplication test;
        test.make_data_directory("application_timers_" + std::to_string(run));
        test.write_standard_files(timers_script);
        // Whatever ran before leaves frames counted in the process-wide
        // timers.
        timers.update();
        ASSERT_TRUE(test.init_application());
        expect_fresh(timers);
        test.start_main_script();
        seen[run] = test.call("seen_at_start").to_string();
        for (int frame = 0; frame < 5; ++frame) {
            clock.advance_seconds(0.1);
            ASSERT_FALSE(test.app->run_frame());
        }
        EXPECT_NE(timers.timer("weather"), nullptr);
        EXPECT_EQ(timers.game().multiplier(), 2.0f);
        game_time[run] = timers.game().time();
        test.app.reset();
        // Gone, the application leaves fresh timers behind.
        expect_fresh(timers);
    }
    EXPECT_NE(seen[0].find("no weather"), std::string::npos) << seen[0];
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_GT(game_time[0], 0.0f);
    EXPECT_EQ(game_time[1], game_time[0]);
}

} // namespace
