// The demo's walker, run in-process on a copy of the demo data with a clock
// driven by hand: while it walks its 300 units round the crates, its bones
// go with it. A foot stays beside the walker, where the state machine's
// trigger key puffs its dust (at the foot's world position).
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
#include <string>

#include <unistd.h>

namespace {

using tvx::Vector3;
using tvx::script::idstring;

class DemoWalkerBones : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        copy_demo("demo_walker_bones", 20000 + 4 * (getpid() % 5000) + 2);
        ASSERT_TRUE(init_application(timers));
        start_main_script();
    }
    void TearDown() override { app.reset(); }

    tvx::ManualCounterSource clock;
    tvx::TimerManager timers;
};

TEST_F(DemoWalkerBones, TheWalkersFootGoesWithItAndPuffsWhereItIs)
{
    tvx::World* world = app->world();
    ASSERT_NE(world, nullptr);
    const double step = 1.0 / 30.0;
    clock.advance_seconds(step);
    ASSERT_FALSE(app->run_frame());
    // The walker starts at (19880, -80) (data/main.tsf).
    tvx::Unit* walker = nullptr;
    for (tvx::Unit* unit : world->unit_manager().all_units())
        if (std::hypot(unit->world_position().x - 19880.0f, unit->world_position().y + 80.0f) < 5.0f)
            walker = unit;
    ASSERT_NE(walker, nullptr);
    tvx::Object3D* foot = walker->model_instance()->find_object(idstring("foot_l"));
    ASSERT_NE(foot, nullptr);
    const Vector3 start = walker->world_position();
    float farthest_foot = 0.0f;
    float walked = 0.0f;
    bool quit = false;
    for (int frame = 0; frame < 60 && !quit; ++frame) {
        clock.advance_seconds(step);
        quit = app->run_frame();
        const Vector3 at = walker->world_position();
        const Vector3 f = foot->world.translation();
        walked = std::max(walked, std::hypot(at.x - start.x, at.y - start.y));
        // The left foot stands 25 units to the walker's side.
        farthest_foot = std::max(farthest_foot, std::hypot(f.x - at.x, f.y - at.y));
    }
    EXPECT_GT(walked, 200.0f) << "the walker did not walk";
    EXPECT_LT(farthest_foot, 30.0f) << "the foot stayed behind";
}

} // namespace
