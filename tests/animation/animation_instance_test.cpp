/*
 * Drives a single AnimationInstance by hand, without a mixer, to pin down its initial fade and the
 * keys it fires. The fixture parses a one-bone rig and looks up its one animation, which the tests
 * hand to instances they build themselves. Keys reach a RecordingTrigger as names, so a whole
 * lifetime is compared as one ordered list.
 */
#include "animation/animation_mixer.h"
#include "animation/support/rig_fixture.h"

#include <gtest/gtest.h>

using namespace animation_test;
using tvx::animation::AnimationInstance;

namespace {

const char* const strongest_defs = R"(<anim_def>
  <animatable_set name="solo"><bone name="hip" root="true" alignment="true"/></animatable_set>
  <animation_set name="solo_acts" animatable_set="solo">
    <anim name="pose" file="walk.anim">
      <keys><key name="in" at="enter"/><key name="in_s" at="enter" mix="strongest"/>
            <key name="top" at="enter_strongest"/><key name="not_top" at="exit_strongest"/>
            <key name="start" at="0"/><key name="mid_s" at="0.5" mix="strongest"/>
            <key name="out_s" at="exit" mix="strongest"/><key name="out" at="exit"/></keys>
    </anim>
  </animation_set>
</anim_def>)";

class AnimationInstanceTest : public RigTest
{
  protected:
    void SetUp() override
    {
        RigTest::SetUp();
        read_defs(strongest_defs);
        pose = database.find_animation_set(idstring("solo_acts"))->find(idstring("pose"));
        ASSERT_NE(pose, nullptr);
    }

    tvx::animation::Animation* pose = nullptr;
};

TEST_F(AnimationInstanceTest, FadeStartsAtZeroUnlessTheFadeTimeIsZero)
{
    for (float fade : {0.0f, 0.5f}) {
        AnimationInstance instance(1, pose, fade, 0.8f, 1.0f, nullptr);
        EXPECT_EQ(instance.fade.value, fade == 0.0f ? 0.8f : 0.0f) << fade;
        EXPECT_EQ(instance.fade.target, 0.8f) << fade;
        EXPECT_EQ(instance.fade.mode, tvx::BlendedValue::smoothstep) << fade;
    }
}

TEST_F(AnimationInstanceTest, StrongestKeysAndWrapRestartsTheTimeKeys)
{
    RecordingTrigger listener;
    {
        // The inner scope ends the instance before the comparison, because the exit keys fire on
        // destruction and the listener must still exist to record them.
        AnimationInstance instance(1, pose, 0.0f, 1.0f, 1.0f, &listener);
        // The key fires on each call, not just on a change of state, hence not_top twice. Not
        // being strongest also keeps mid_s silent when the next advance passes 0.5.
        instance.set_strongest(false);
        instance.set_strongest(false);
        instance.advance(1.5f);
        instance.advance(0.6f); // 2.1 of 2.0 seconds
        instance.wrap();
        EXPECT_NEAR(instance.time, 0.1f, 1e-6f);
        EXPECT_EQ(instance.previous_time, 0.0f);
        // The wrap left previous_time at 0, so this step covers the key at 0 again and start fires
        // a second time.
        instance.advance(0.1f);
        instance.set_strongest(true);
    }
    EXPECT_EQ(listener.fired, (std::vector<std::string>{"in", "in_s", "not_top", "not_top", "start", "start",
                                                        "top", "out_s", "out"}));
}

} // namespace
