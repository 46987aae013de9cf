/*
 * Checks the shared default timer records: each points at a timer owned by the TimerManager, and
 * new animatable state starts on the game animation record itself, compared by address.
 */
#include "scene/animatable.h"
#include "scene/animation_time.h"

#include "script/libraries/timer_manager.h"

#include <gtest/gtest.h>

TEST(AnimationTime, TheTwoDefaultRecordsFollowTheGameAndTheGameAnimationTimers)
{
    const tvx::DefaultTimerRefs& refs = tvx::default_timer_refs();
    // Fatal checks, because the lines below dereference both pointers.
    ASSERT_NE(refs.game, nullptr);
    ASSERT_NE(refs.game_animation, nullptr);
    EXPECT_EQ(refs.game->timer, &tvx::TimerManager::instance()->game());
    EXPECT_EQ(refs.game_animation->timer, &tvx::TimerManager::instance()->game_animation());
    // The records are shared, so these starting values hold only while nothing run earlier in the
    // process has changed them.
    for (const tvx::AnimationTime* record : {refs.game, refs.game_animation}) {
        EXPECT_EQ(record->stored_time, 0.0f);
        EXPECT_EQ(record->speed, 1.0f);
        EXPECT_FALSE(record->paused);
        EXPECT_FALSE(record->has_target);
    }
    // Made once: animatable objects share the second record.
    EXPECT_EQ(&tvx::default_timer_refs(), &refs);
    EXPECT_EQ(tvx::default_animation_time(), refs.game_animation);
}

TEST(AnimatableState, StartsEmptyOnTheDefaultAnimationTimer)
{
    tvx::AnimatableState state;
    EXPECT_TRUE(state.controllers.empty());
    EXPECT_EQ(state.mask, 0u);
    // Without this check, the next comparison would also pass if both pointers were null.
    ASSERT_NE(state.timer, nullptr);
    EXPECT_EQ(state.timer, tvx::default_animation_time());
    tvx::Animatable animatable;
    EXPECT_EQ(animatable.type_id(), 0x74f7363fu);
    EXPECT_EQ(animatable.state.timer, tvx::default_animation_time());
}
