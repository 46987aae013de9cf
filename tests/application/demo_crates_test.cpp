// The demo's crates, run in-process on a copy of the demo data with a clock
// driven by hand: they fall onto the slab, the blast throws them up and they
// fall again, fast. At every frame their bodies stay out of the slab (each
// crate rests with its centre 10 units above the slab's top); unswept, a
// step carried the fastest of them most of the way through. (Their drawn
// models run ahead of the bodies by the time not yet simulated, so a model
// may still dip below the slab for the frames before the next step.)
#include "application/application.h"
#include "application/support/test_application.h"
#include "physics/physic.h"
#include "script/libraries/timer_manager.h"
#include "script/script_rte.h"
#include "utility/high_resolution_counter.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <unistd.h>

namespace {

using tvx::script::idstring;

class DemoCrates : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        copy_demo("demo_crates", 32000 + 2 * (getpid() % 10000));
        ASSERT_TRUE(init_application(timers));
        start_main_script();
    }
    void TearDown() override { app.reset(); }

    tvx::ManualCounterSource clock;
    tvx::TimerManager timers;
};

TEST_F(DemoCrates, TheirBodiesStayOutOfTheSlab)
{
    tvx::World* world = app->world();
    ASSERT_NE(world, nullptr);
    clock.advance_seconds(0.01);
    ASSERT_FALSE(app->run_frame());
    // Where the crates' centres are when they rest on the slab at the end.
    float rest = 0.0f;
    float lowest = 1e9f;
    std::string lowest_at;
    float last[3] = {};
    bool quit = false;
    for (int frame = 0; !quit && frame < 800; ++frame) {
        clock.advance_seconds(0.01);
        quit = app->run_frame();
        for (const char* name : {"crate_1", "crate_2", "crate_3"}) {
            tvx::Body* body = world->body(idstring(name));
            ASSERT_NE(body, nullptr) << name;
            const float z = body->position().z;
            if (z < lowest) {
                lowest = z;
                lowest_at = std::string(name) + " at frame " + std::to_string(frame);
            }
            last[name[6] - '1'] = z;
        }
    }
    EXPECT_TRUE(quit);
    rest = std::max({last[0], last[1], last[2]});
    ASSERT_GT(rest, 0.0f);
    EXPECT_GT(lowest, rest - 5.0f) << lowest_at << "; at rest the crates' centres are at z " << rest;
}

} // namespace
