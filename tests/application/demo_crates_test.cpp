// The demo's crates, run in-process on a copy of the demo data with a clock
// driven by hand: they fall onto the slab, the blast throws them up and they
// fall again, fast. At every frame their bodies stay out of the slab (each
// crate rests with its centre 10 units above the slab's top); unswept, a
// step carried the fastest of them most of the way through. (Their drawn
// models run ahead of the bodies by the time not yet simulated, so a model
// may still dip below the slab for the frames before the next step.)
#include "application/application.h"
#include "application/support/test_application.h"
#include "effects/effect_system.h"
#include "physics/physic.h"
#include "script/libraries/timer_manager.h"
#include "script/script_rte.h"
#include "utility/high_resolution_counter.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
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

// Each crate makes its collision effect itself where it strikes the slab:
// the effect its body template names is looked up once in the World's
// effect manager and played at the contact; the slab, which names none,
// plays nothing.
TEST_F(DemoCrates, EachCrateMakesItsCollisionEffectWhereItLands)
{
    tvx::World* world = app->world();
    ASSERT_NE(world, nullptr);
    auto* effects = world->system<tvx::EffectSystem>();
    ASSERT_NE(effects, nullptr);
    tvx::EffectManager& manager = effects->manager();
    const std::int32_t thud = manager.effect_id(idstring("crate_thud"));
    ASSERT_GE(thud, 0);
    std::set<std::int32_t> thuds;
    bool quit = false;
    for (int frame = 0; !quit && frame < 800; ++frame) {
        clock.advance_seconds(0.01);
        quit = app->run_frame();
        if (const std::set<std::int32_t>* live = manager.live_ids(manager.definition(thud)))
            thuds.insert(live->begin(), live->end());
    }
    EXPECT_TRUE(quit);
    // Three crates come down twice (before and after the blast), each
    // strike once in half a second at most.
    EXPECT_GE(thuds.size(), 3u);
    EXPECT_LE(thuds.size(), 30u);
    for (const char* name : {"crate_1", "crate_2", "crate_3"}) {
        tvx::Body* body = world->body(idstring(name));
        ASSERT_NE(body, nullptr) << name;
        EXPECT_EQ(body->body_template().collision_effect_id, thud) << name;
    }
    // The ground names no effect and looks none up.
    ASSERT_NE(world->body(idstring("drop_ground")), nullptr);
    EXPECT_EQ(world->body(idstring("drop_ground"))->body_template().collision_effect_id, -1);
}

} // namespace
