/*
 * Drives a TimerManager from a hand-set clock and checks how time flows down its tree of timers.
 * manager.update() steps the real-time roots wall and wall_running and the timers below them, and
 * advances the multiplier ramps. The main timer, with pausable and game below it, moves only when
 * main is updated, jumped or reset. The tests therefore choose separately what each branch sees in
 * a frame. They also cover named timers, which can be re-made in place, and a restart that keeps
 * the tree but puts its state back.
 */
#include "script/libraries/timer_manager.h"

#include <cfloat>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

using tvx::ManualCounterSource;

namespace {
using tvx::ChildTimer;
using tvx::Timer;
using tvx::TimerManager;

// A manager over a hand-driven clock.
class TimerManagerTest : public ::testing::Test
{
  protected:
    // Runs one frame. The clock must move before update(), which measures the time passed since
    // the previous frame.
    void step(double seconds)
    {
        clock.advance_seconds(seconds);
        manager.update();
    }

    // Declared before the manager, so it is built first and outlives it.
    ManualCounterSource clock;
    TimerManager manager;
};

TEST_F(TimerManagerTest, BuiltInTree)
{
    EXPECT_EQ(manager.pausable().parent(), &manager.main());
    EXPECT_EQ(manager.game().parent(), &manager.pausable());
    EXPECT_EQ(manager.game_animation().parent(), &manager.wall());
    EXPECT_EQ(manager.game_animation().max_step(), 0.1f);
    EXPECT_EQ(manager.game().max_step(), FLT_MAX);
    EXPECT_EQ(manager.pausable().max_step(), FLT_MAX);
    for (ChildTimer* t : {&manager.game(), &manager.pausable(), &manager.game_animation()}) {
        EXPECT_TRUE(t->follow_parent_time());
        EXPECT_EQ(t->multiplier(), 1.0f);
        EXPECT_FALSE(t->is_paused());
    }
    EXPECT_EQ(manager.frame_counter(), 0u);
    EXPECT_TRUE(manager.wall_running().children().empty());
    EXPECT_TRUE(manager.instance() == TimerManager::instance());
}

TEST_F(TimerManagerTest, UpdateStepsTheRealTimeRoots)
{
    step(0.016);
    EXPECT_EQ(manager.frame_counter(), 1u);
    EXPECT_EQ(manager.wall().delta_time(), 0.016f);
    EXPECT_EQ(manager.wall_running().delta_time(), 0.016f);
    EXPECT_EQ(manager.game_animation().delta_time(), 0.016f);
    // update() leaves main alone, so pausable and game below it stand still too.
    EXPECT_EQ(manager.main().delta_time(), 0.0f);
    EXPECT_EQ(manager.main().time(), 0.0f);
    EXPECT_EQ(manager.game().time(), 0.0f);

    // A stall is passed on whole; only game_animation limits its step.
    step(3.0);
    EXPECT_EQ(manager.wall().delta_time(), 3.0f);
    // Time adds up in double from float steps: 0.016f is widened, 3.0 is added, and only the
    // result is rounded to float.
    EXPECT_EQ(manager.wall_running().time(), static_cast<float>(static_cast<double>(0.016f) + 3.0));
    EXPECT_EQ(manager.game_animation().delta_time(), 0.1f);
    EXPECT_EQ(manager.frame_counter(), 2u);
}

TEST_F(TimerManagerTest, NowFollowsRealTimeOnly)
{
    EXPECT_EQ(manager.now(), 0.0f);
    clock.advance_seconds(2.5);
    // The jump moves the timers by an hour and the reset puts main back to 0, yet now() still
    // gives the 2.5 s of the clock.
    manager.jump(1.0f);
    manager.main().reset();
    EXPECT_EQ(manager.now(), 2.5f);
}

TEST_F(TimerManagerTest, RampOverWallSteps)
{
    // Going from 1.0 to 0.5 over 1 s in steps of 0.25 s takes 0.125 off per frame.
    manager.ramp_multiplier(&manager.game(), 0.5f, 1.0f, &manager.wall());
    const float expected[] = {0.875f, 0.75f, 0.625f, 0.5f};
    for (float multiplier : expected) {
        step(0.25);
        EXPECT_FLOAT_EQ(manager.game().multiplier(), multiplier);
    }
    ASSERT_EQ(manager.ramps().size(), 1u);
    // The fourth step reaches the target but leaves the ramp in the map with nothing remaining;
    // the next update removes it.
    EXPECT_EQ(manager.ramps().begin()->second.remaining, 0.0f);
    step(0.25);
    EXPECT_TRUE(manager.ramps().empty());
    EXPECT_EQ(manager.game().multiplier(), 0.5f);
}

TEST_F(TimerManagerTest, RampOfNoTimeNeverMovesTheMultiplier)
{
    // A ramp without a positive duration is dropped by the next update. It does not jump to its
    // target: the multiplier stays 1, not 3.
    for (float seconds : {0.0f, -1.0f}) {
        manager.ramp_multiplier(&manager.pausable(), 3.0f, seconds, &manager.wall());
        step(0.25);
        EXPECT_EQ(manager.pausable().multiplier(), 1.0f);
        EXPECT_TRUE(manager.ramps().empty());
    }
}

TEST_F(TimerManagerTest, GameSpeedSkipsTheLowBand)
{
    // Towards 0: jumps straight to the target and ends.
    manager.ramp_multiplier(&manager.game(), 0.0f, 10.0f, &manager.wall());
    // A straight line would give 1 - 9.8 / 10 = 0.02 here, which falls in the band below 0.03 that
    // game skips.
    step(9.8);
    EXPECT_EQ(manager.game().multiplier(), 0.0f);
    EXPECT_EQ(manager.ramps().at(&manager.game()).remaining, 0.0f);

    // From 0 towards 1: raised to 0.03 first.
    manager.ramp_multiplier(&manager.game(), 1.0f, 2.0f, &manager.wall());
    // The plain step would be 1 * 0.016 / 2 = 0.008, so the lower limit of 0.03 takes over.
    step(0.016);
    EXPECT_EQ(manager.game().multiplier(), 0.03f);
    step(0.016);
    // From 0.03 the ramp goes on by the share of time left: about 0.97 * 0.016 / 1.984 = 0.0078
    // more.
    EXPECT_NEAR(manager.game().multiplier(), 0.0378, 1e-4);
}

TEST_F(TimerManagerTest, OtherTimersRampSmoothlyThroughTheLowBand)
{
    manager.pausable().set_multiplier(0.0f);
    manager.ramp_multiplier(&manager.pausable(), 1.0f, 2.0f, &manager.wall());
    step(0.016);
    // The same 0.008 step that game would have raised to 0.03 is kept, since the skipped band
    // applies to game only.
    EXPECT_FLOAT_EQ(manager.pausable().multiplier(), 0.008f);
}

TEST_F(TimerManagerTest, RampIsReplacedAndFollowsSetMultiplier)
{
    manager.ramp_multiplier(&manager.game(), 0.0f, 5.0f, &manager.wall());
    // Ramps are keyed by their timer, so this call replaces target, time and clock of the first
    // one instead of running beside it.
    manager.ramp_multiplier(&manager.game(), 2.0f, 1.0f, &manager.main());
    ASSERT_EQ(manager.ramps().size(), 1u);
    const TimerManager::Ramp& ramp = manager.ramps().at(&manager.game());
    EXPECT_EQ(ramp.target, 2.0f);
    EXPECT_EQ(ramp.remaining, 1.0f);
    EXPECT_EQ(ramp.clock, &manager.main());

    // The main timer's step comes from the frame step, after the update: the
    // ramp sees the previous frame's step.
    manager.main().update(0.5f);
    manager.game().set_multiplier(0.0f);
    step(0.25);
    // The ramp starts from the multiplier as it now stands and uses main's step: 0 + (2 - 0) * 0.5
    // / 1 = 1. With wall's step of 0.25 it would be 0.5.
    EXPECT_FLOAT_EQ(manager.game().multiplier(), 1.0f);
}

TEST_F(TimerManagerTest, RampsRefuseMissingTimersAndGoWithTheirTimer)
{
    EXPECT_THROW(manager.ramp_multiplier(nullptr, 1.0f, 1.0f, &manager.wall()), std::invalid_argument);
    EXPECT_THROW(manager.ramp_multiplier(&manager.game(), 1.0f, 1.0f, nullptr), std::invalid_argument);

    auto effect = std::make_unique<ChildTimer>(&manager.wall(), false);
    manager.ramp_multiplier(effect.get(), 2.0f, 1.0f, &manager.wall());
    // The map holds plain pointers to timers, so destroying one must take its ramp out; otherwise
    // the step below would follow a dangling pointer.
    effect.reset();
    EXPECT_TRUE(manager.ramps().empty());
    step(0.5);
}

TEST_F(TimerManagerTest, JumpMovesRealTimeAndMain)
{
    manager.pausable().pause();
    manager.jump(1.0f);
    // This is 1/30 s as a float, widened to double. A jump of 1.0 is 3600 s followed by this short
    // step, which is what delta_time() shows afterwards.
    const double settle = 0.03333333507180214;
    for (Timer* t : {&manager.wall(), &manager.wall_running(), &manager.main()}) {
        EXPECT_EQ(t->exact_time(), 3600.0 + settle);
        EXPECT_EQ(t->delta_time(), 0.033333335f);
    }
    // The limit cuts the 3600 s step to 0.1 and lets the short one through whole, so this timer
    // gets about 0.133 s.
    EXPECT_EQ(manager.game_animation().exact_time(), static_cast<double>(0.1f) + static_cast<float>(settle));
    // main did move, but the paused timer between it and game holds the time back.
    EXPECT_EQ(manager.game().time(), 0.0f);
    EXPECT_EQ(manager.pausable().time(), 0.0f);
}

TEST_F(TimerManagerTest, NamesFindOnlyChildTimers)
{
    EXPECT_EQ(manager.timer("game"), &manager.game());
    EXPECT_EQ(manager.timer("pausable"), &manager.pausable());
    EXPECT_EQ(manager.timer("game_animation"), &manager.game_animation());
    // wall and main are plain Timers, while the lookup hands out ChildTimer pointers, so their
    // names give null.
    EXPECT_EQ(manager.timer("wall"), nullptr);
    EXPECT_EQ(manager.timer("main"), nullptr);
    EXPECT_EQ(manager.timer("weather"), nullptr);

    // Making a timer under a built-in name gives a separate object, but the lookup still answers
    // with the built-in one.
    ChildTimer* named = manager.make_timer("game", &manager.wall());
    EXPECT_NE(named, &manager.game());
    EXPECT_EQ(manager.timer("game"), &manager.game());
}

TEST_F(TimerManagerTest, MakeTimerRemakesInPlace)
{
    manager.main().update(4.0f);
    ChildTimer* weather = manager.make_timer("weather", &manager.main());
    // A new timer takes over its parent's time at once instead of starting at 0.
    EXPECT_EQ(weather->time(), 4.0f);
    EXPECT_TRUE(weather->follow_parent_time());
    EXPECT_EQ(manager.timer("weather"), weather);

    ChildTimer below(weather, true);
    weather->set_multiplier(3.0f);
    weather->pause();
    manager.wall().update(9.0f);

    // Re-making moves the same object to the new parent and resets multiplier, pause and time, so
    // pointers held elsewhere remain usable.
    ChildTimer* again = manager.make_timer("weather", &manager.wall());
    EXPECT_EQ(again, weather);
    EXPECT_EQ(weather->parent(), &manager.wall());
    EXPECT_EQ(weather->multiplier(), 1.0f);
    EXPECT_FALSE(weather->is_paused());
    EXPECT_EQ(weather->time(), 9.0f);
    EXPECT_EQ(manager.main().children().size(), 1u); // only pausable
    // Its children stay with it and keep moving.
    ASSERT_EQ(weather->children().size(), 1u);
    EXPECT_EQ(below.parent(), weather);
    step(1.0);
    // weather took over wall's 9 s, and the step adds 1; the child follows to 10 as well, although
    // it was attached when weather stood at 4.
    EXPECT_EQ(below.time(), 10.0f);
}

TEST_F(TimerManagerTest, MakeTimerRefusesMissingOrCyclicParent)
{
    EXPECT_THROW(manager.make_timer("rain", nullptr), std::invalid_argument);
    EXPECT_EQ(manager.timer("rain"), nullptr);

    ChildTimer* rain = manager.make_timer("rain", &manager.wall());
    ChildTimer* drops = manager.make_timer("drops", rain);
    // A timer may hang neither under itself nor under one of its descendants, as the update would
    // then never end. The refusal comes before anything changes: rain keeps its parent and its
    // child.
    EXPECT_THROW(manager.make_timer("rain", rain), std::invalid_argument);
    EXPECT_THROW(manager.make_timer("rain", drops), std::invalid_argument);
    EXPECT_EQ(rain->parent(), &manager.wall());
    EXPECT_EQ(rain->children().size(), 1u);
    step(0.5);
    EXPECT_EQ(drops->delta_time(), 0.5f);
}

// A restarted manager is the fresh one a new run expects: every timer it
// had is the same object at 0, and timers others attached keep their place.
TEST_F(TimerManagerTest, RestartGoesBackToAFreshManagerKeepingItsTimers)
{
    ChildTimer* weather = manager.make_timer("weather", &manager.main());
    ChildTimer unit_clock(&manager.game(), true);
    // Attached with false, so it does not follow its parent's time; unit_clock above does. The
    // restart treats the two differently.
    ChildTimer own_clock(&manager.wall(), false);
    manager.game().set_multiplier(2.0f);
    manager.pausable().pause();
    manager.game_animation().set_max_step(5.0f);
    manager.ramp_multiplier(&manager.game_animation(), 3.0f, 10.0f, &manager.wall());
    step(0.5);
    step(0.5);
    manager.main().update(0.25f);
    ASSERT_NE(manager.frame_counter(), 0u);
    ASSERT_NE(weather, nullptr);

    manager.restart();
    EXPECT_EQ(manager.frame_counter(), 0u);
    EXPECT_TRUE(manager.ramps().empty());
    // The name is forgotten, so a new run has to make the timer again before it can look it up.
    EXPECT_EQ(manager.timer("weather"), nullptr);
    EXPECT_EQ(manager.now(), 0.0f);
    // The casts are needed because a braced list of mixed Timer and ChildTimer pointers has no
    // common type to deduce.
    for (Timer* t : {static_cast<Timer*>(&manager.wall()), static_cast<Timer*>(&manager.wall_running()),
                     static_cast<Timer*>(&manager.main()), static_cast<Timer*>(&manager.pausable()),
                     static_cast<Timer*>(&manager.game()), static_cast<Timer*>(&manager.game_animation()),
                     static_cast<Timer*>(&unit_clock)}) {
        EXPECT_EQ(t->exact_time(), 0.0);
        EXPECT_EQ(t->delta_time(), 0.0f);
    }
    for (ChildTimer* t : {&manager.pausable(), &manager.game(), &manager.game_animation()}) {
        EXPECT_EQ(t->multiplier(), 1.0f);
        EXPECT_FALSE(t->is_paused());
    }
    EXPECT_EQ(manager.game_animation().max_step(), 0.1f);
    EXPECT_EQ(manager.game().max_step(), FLT_MAX);
    // The tree is as it was; a clock keeping its own time keeps it.
    EXPECT_EQ(manager.game().parent(), &manager.pausable());
    EXPECT_EQ(unit_clock.parent(), &manager.game());
    EXPECT_EQ(own_clock.parent(), &manager.wall());
    // The two steps of 0.5 s from before the restart are still counted.
    EXPECT_EQ(own_clock.exact_time(), 1.0);

    step(0.5);
    EXPECT_EQ(manager.frame_counter(), 1u);
    EXPECT_EQ(manager.wall().time(), 0.5f);
    // The limit of 5 set above is gone: the 0.5 s step is cut to 0.1 again.
    EXPECT_EQ(manager.game_animation().time(), 0.1f);
    EXPECT_EQ(manager.now(), 0.5f);
}

TEST_F(TimerManagerTest, FrameStepOrderOfTheApplication)
{
    // The application's loop: reset main then wall, then per frame update the
    // manager and step main by the wall step limited to 0.2 s.
    manager.main().reset();
    manager.wall().reset();
    for (double real : {0.016, 0.5, 0.1}) {
        step(real);
        // This must follow the manager's update, which sets wall's step for the frame. Of the 0.5
        // s frame main gets 0.2, so game ends at 0.316 and wall at 0.616.
        manager.main().update(std::min(manager.wall().delta_time(), 0.2f));
    }
    EXPECT_FLOAT_EQ(manager.game().time(), 0.016f + 0.2f + 0.1f);
    EXPECT_FLOAT_EQ(manager.wall().time(), 0.616f);
}
} // namespace
