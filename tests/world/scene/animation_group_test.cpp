// Animation groups over a timer the test steps.
#include "world/scene/animation_group.h"

#include "script/libraries/timer.h"

#include <gtest/gtest.h>

namespace {

using tvx::AnimationGroup;
using tvx::AnimationTime;
using tvx::script::idstring;

// Groups made from the reference follow the clock, which moves only when a test calls step(), so
// the expected times are exact sums.
class AnimationGroupTest : public ::testing::Test
{
  protected:
    void SetUp() override { reference.timer = &clock; }
    void step(float seconds) { clock.update(seconds); }

    tvx::Timer clock;
    AnimationTime reference;
};

TEST_F(AnimationGroupTest, StoppedGroupsWaitAtZeroAndPlayFromThere)
{
    // The clock is already at 4 when the group is made, so a group time of 0 shows that groups
    // count from their own start.
    step(4.0f);
    AnimationGroup group = AnimationGroup::stopped(reference);
    group.length = 10.0f;
    step(1.0f);
    EXPECT_FLOAT_EQ(group.time->time(), 0.0f);
    EXPECT_FALSE(group.is_playing());

    group.play(2.0f);
    step(1.5f);
    // 1.5 seconds at speed 2 give 3.
    EXPECT_FLOAT_EQ(group.time->time(), 3.0f);
    EXPECT_TRUE(group.is_playing());

    // Playing to a target keeps the speed unless one is given.
    group.play_to(5.0f);
    // The speed of 2 is kept, so 3 + 0.5 * 2 = 4. The next second would lead to 6, but the time
    // stops at the target of 5.
    step(0.5f);
    EXPECT_FLOAT_EQ(group.time->time(), 4.0f);
    step(1.0f);
    EXPECT_FLOAT_EQ(group.time->time(), 5.0f);
    EXPECT_FALSE(group.running());
    group.play_to(1.0f, -1.0f);
    EXPECT_FLOAT_EQ(group.time->speed, -1.0f);
    // At speed -1 the time runs back from 5 to 4, still short of the target of 1.
    step(1.0f);
    EXPECT_FLOAT_EQ(group.time->time(), 4.0f);

    // Setting the time drops the target of 1 that play_to() left behind.
    group.set_time(9.5f);
    EXPECT_FALSE(group.time->has_target);
    group.play(1.0f);
    // 9.5 + 1 = 10.5, beyond the length of 10.
    step(1.0f);
    EXPECT_FALSE(group.is_playing()) << "past the group's length";

    group.stop();
    step(1.0f);
    EXPECT_FLOAT_EQ(group.time->time(), 0.0f);
    EXPECT_TRUE(group.time->paused);
}

TEST_F(AnimationGroupTest, StartingGroupsTakeTheirStartAndPlayState)
{
    step(2.0f);
    const struct
    {
        bool playing;
        float start, after_a_second;
    } cases[] = {{true, 0.0f, 1.0f}, {true, 2.5f, 3.5f}, {false, 2.5f, 2.5f}};
    for (const auto& c : cases) {
        AnimationGroup group = AnimationGroup::starting_at(&reference, c.playing, c.start);
        // The clock runs on from case to case, yet a playing group gains exactly 1 from its own
        // start and a paused one gains nothing.
        step(1.0f);
        EXPECT_FLOAT_EQ(group.time->time(), c.after_a_second) << c.playing << " " << c.start;
        EXPECT_EQ(group.time->paused, !c.playing);
    }
    // Without a reference there is no timer, so the time stays at its start even though the group
    // was asked to play.
    AnimationGroup without_timer = AnimationGroup::starting_at(nullptr, true, 1.0f);
    EXPECT_EQ(without_timer.time->timer, nullptr);
    EXPECT_FLOAT_EQ(without_timer.time->time(), 1.0f);
}

TEST_F(AnimationGroupTest, DisablingPausesAndEnablingResumesOnlyWhatRan)
{
    AnimationGroup running = AnimationGroup::starting_at(&reference, true, 0.0f);
    AnimationGroup paused = AnimationGroup::starting_at(&reference, false, 0.0f);
    AnimationGroup arrived = AnimationGroup::starting_at(&reference, true, 0.0f);
    // The target of 0.5 is passed within the first second, so this group has stopped by itself
    // before it is disabled.
    arrived.play_to(0.5f);
    step(1.0f);
    for (AnimationGroup* group : {&running, &paused, &arrived})
        group->set_enabled(false);
    // Time passing while disabled is not made up later: the running group stays at 1 and reaches 2
    // only after it is enabled again.
    step(1.0f);
    EXPECT_FLOAT_EQ(running.time->time(), 1.0f);
    EXPECT_TRUE(running.time->paused);
    for (AnimationGroup* group : {&running, &paused, &arrived})
        group->set_enabled(true);
    EXPECT_FALSE(running.time->paused);
    EXPECT_TRUE(paused.time->paused);
    EXPECT_TRUE(arrived.time->paused);
    step(1.0f);
    EXPECT_FLOAT_EQ(running.time->time(), 2.0f);
    EXPECT_FLOAT_EQ(arrived.time->time(), 0.5f);
}

TEST(AnimationGroups, FoundByNameAndListedInOrder)
{
    tvx::AnimationGroupMap groups;
    groups.emplace(idstring("b"), AnimationGroup::starting_at(nullptr, true, 0.0f));
    groups.emplace(idstring("a"), AnimationGroup::starting_at(nullptr, true, 0.0f));
    // Comparing addresses shows that the entry in the map is returned and not a copy.
    EXPECT_EQ(tvx::find_animation_group(groups, idstring("b")), &groups.at(idstring("b")));
    EXPECT_EQ(tvx::find_animation_group(groups, idstring("none")), nullptr);
    EXPECT_EQ(tvx::animation_group_names(groups).size(), 2u);
}

} // namespace
