// The demo's walker, run in-process on a copy of the demo data with a clock
// driven by hand: at a slow and at a fast frame rate it walks from where it
// stands round the crates to its goal behind them, along the path the
// navigation graph found, and never touches a crate on the way.
#include "application/application.h"
#include "application/support/test_application.h"
#include "scene/object3d.h"
#include "script/libraries/timer_manager.h"
#include "script/script_rte.h"
#include "utility/high_resolution_counter.h"
#include "world/units/unit.h"
#include "world/units/unit_manager.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace {

using tvx::Vector3;
using tvx::script::idstring;

// Where the demo's script puts the walker and its goal (data/main.tsf).
constexpr float demo_walker_start_x = 19880.0f, demo_walker_start_y = -80.0f;
constexpr float demo_walker_goal_x = 20000.0f, demo_walker_goal_y = 120.0f;

float demo_walker_ground_distance(const Vector3& a, float x, float y)
{
    return std::hypot(a.x - x, a.y - y);
}

class DemoWalker : public ::testing::TestWithParam<int>, protected TestApplication
{
  protected:
    void SetUp() override
    {
        copy_demo("demo_walker_" + std::to_string(GetParam()),
                  30000 + 2 * (getpid() % 10000) + (GetParam() == 12 ? 0 : 1));
        // The application runs on timers of its own, read from the clock
        // driven here.
        ASSERT_TRUE(init_application(timers));
        start_main_script();
    }
    // The application goes before the timers it was given.
    void TearDown() override { app.reset(); }

    tvx::ManualCounterSource clock;
    tvx::TimerManager timers;
};

TEST_P(DemoWalker, WalksRoundTheCratesToItsGoal)
{
    tvx::World* world = app->world();
    ASSERT_NE(world, nullptr);
    // The main script's init runs with the first frame.
    clock.advance_seconds(1.0 / GetParam());
    ASSERT_FALSE(app->run_frame());
    tvx::Unit* walker = nullptr;
    std::string units;
    for (tvx::Unit* unit : world->unit_manager().all_units()) {
        const Vector3 at = unit->world_position();
        units += " " + unit->type.str() + " (" + std::to_string(at.x) + ", " + std::to_string(at.y) + ")";
    }
    for (tvx::Unit* unit : world->unit_manager().all_units())
        if (demo_walker_ground_distance(unit->world_position(), demo_walker_start_x, demo_walker_start_y) <
            5.0f)
            walker = unit;
    ASSERT_NE(walker, nullptr) << "no walker at its start among" << units;
    // The crates' edges are 10 units from their centres (14 at a corner),
    // the walker's capsule is 15 units round: closer than 30 they touch.
    const float touching = 30.0f;
    const double step = 1.0 / GetParam();
    float closest = 1e9f;
    bool quit = false;
    int frames = 0;
    // The demo quits by itself after three seconds of game time.
    while (!quit && frames < 8 * GetParam()) {
        clock.advance_seconds(step);
        quit = app->run_frame();
        ++frames;
        for (const char* name : {"crate_1", "crate_2", "crate_3"}) {
            tvx::Object3D* crate = world->get_object(idstring(name));
            ASSERT_NE(crate, nullptr) << name;
            const Vector3 c = crate->world.translation();
            closest = std::min(closest, demo_walker_ground_distance(walker->world_position(), c.x, c.y));
        }
    }
    EXPECT_TRUE(quit) << "the demo did not end after " << frames << " frames; game time "
                      << app->timers()->game().time() << ", paused " << app->is_paused();
    EXPECT_GT(closest, touching) << "the walker touched a crate";
    EXPECT_LT(demo_walker_ground_distance(walker->world_position(), demo_walker_goal_x, demo_walker_goal_y),
              5.0f)
        << "the walker ended at " << walker->world_position().x << ", " << walker->world_position().y;
    // The straight way would have run through the first crate: the walker
    // went round.
    EXPECT_GT(closest, 45.0f);
}

// Twelve frames a second (long steps) and a hundred and fifty (short ones).
INSTANTIATE_TEST_SUITE_P(FrameRates, DemoWalker, ::testing::Values(12, 150));

} // namespace
