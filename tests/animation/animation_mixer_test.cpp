/*
 * Exercises AnimationMixer on the rig's animations: sampling, weighting within and across layers,
 * looping, key events and moving the root. A test plays animations into numbered layers, advances
 * them with update and reads bones back by index; the expected poses are worked out by hand from
 * walk, which lasts two seconds. play returns an id through which an instance is later found,
 * faded or wrapped, and 0 stands for no instance. Reading a bone evaluates the pose if that has
 * not happened yet, so reads may come before the first update.
 */
#include "animation/animation_mixer.h"
#include "animation/support/rig_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace animation_test;
using tvx::Vector3;
using tvx::animation::AnimationMixer;

namespace {

// Positions of the bones in the animatable set, used to index both the bone getters and pose().
// They must keep to the order in which the rig's set lists its bones.
constexpr std::int32_t hip = 0;
constexpr std::int32_t arm = 1;

class AnimationMixerTest : public RigTest
{
  protected:
    void SetUp() override
    {
        RigTest::SetUp();
        mixer = std::make_unique<AnimationMixer>(*set->animatable_set);
    }
    // Drops the mixer before the fixture itself is destroyed, while the animatable set it was
    // built from is still there.
    void TearDown() override { mixer.reset(); }

    std::unique_ptr<AnimationMixer> mixer;
};

TEST_F(AnimationMixerTest, SampledPoseMatchesTheKeys)
{
    struct Sample
    {
        float time;
        Vector3 hip;
        float hip_turn;
        Vector3 arm;
    };
    // The samples are successive steps of one playback, so their times must not decrease. The row
    // at 2.5 repeats the one at 2.0 because an instance past its end holds the last pose and does
    // not loop by itself.
    const Sample samples[] = {
        {0.0f, {0, 0, 0}, 0.0f, {0, 1, 0}},  {0.5f, {1, 0, 0}, 22.5f, {0, 1.5f, 0}},
        {1.0f, {2, 0, 0}, 45.0f, {0, 2, 0}}, {1.5f, {2, 2, 0}, 67.5f, {0, 2.5f, 0}},
        {2.0f, {2, 4, 0}, 90.0f, {0, 3, 0}}, {2.5f, {2, 4, 0}, 90.0f, {0, 3, 0}},
    };
    ASSERT_NE(mixer->play(0, animation("walk"), 0.0f, 1.0f), 0);
    float at = 0.0f;
    for (const Sample& s : samples) {
        mixer->update(s.time - at);
        at = s.time;
        const std::string what = "t=" + std::to_string(s.time);
        expect_near(mixer->bone_position(hip), s.hip, what);
        expect_turned(mixer->bone_rotation(hip), s.hip_turn, what);
        expect_near(mixer->bone_position(arm), s.arm, what);
        // The root transform follows the alignment bone.
        expect_near(mixer->root_transform().translation(), s.hip, what);
    }
}

TEST_F(AnimationMixerTest, BlendingWeights)
{
    // Within a layer the weights are normalised, and still holds both bones at the origin. Equal
    // weights therefore halve walk's pose: 22.5 degrees becomes 11.25. With a fade of 1.0 the
    // newcomer weighs 0.5 after half a second, so walk keeps 1 / 1.5, or two thirds: the hip's x
    // is 0.667, its turn 15 degrees and the arm's y 1.0. In the layered cases wave replaces the
    // arm outright and leaves the hip to walk.
    struct Case
    {
        const char* name;
        const char* second;
        std::int32_t layer;
        float fade;
        Vector3 hip;
        float hip_turn;
        Vector3 arm;
    };
    // After 0.5 s walk alone puts the hip at (1,0,0) turned 22.5 degrees and
    // the arm at (0,1.5,0).
    const Case cases[] = {
        {"equal weights average", "still", 0, 0.0f, {0.5f, 0, 0}, 11.25f, {0, 0.75f, 0}},
        {"newcomer faded halfway", "still", 0, 1.0f, {2.0f / 3.0f, 0, 0}, 15.0f, {0, 1.0f, 0}},
        {"upper layer with a blend set", "wave", 1, 0.0f, {1, 0, 0}, 22.5f, {5, 5, 5}},
        // Any layer index stacks the same way, however far above the others.
        {"layer 64", "wave", 64, 0.0f, {1, 0, 0}, 22.5f, {5, 5, 5}},
        {"layer 1024", "wave", 1024, 0.0f, {1, 0, 0}, 22.5f, {5, 5, 5}},
        {"the highest layer", "wave", INT32_MAX, 0.0f, {1, 0, 0}, 22.5f, {5, 5, 5}},
    };
    for (const Case& c : cases) {
        // Each case gets its own mixer, so that layers and weights from one case cannot leak into
        // the next.
        AnimationMixer fresh(*set->animatable_set);
        fresh.play(0, animation("walk"), 0.0f, 1.0f);
        fresh.play(c.layer, animation(c.second), c.fade, 1.0f);
        fresh.update(0.5f);
        expect_near(fresh.bone_position(hip), c.hip, c.name);
        expect_turned(fresh.bone_rotation(hip), c.hip_turn, c.name);
        expect_near(fresh.bone_position(arm), c.arm, c.name);
    }
}

TEST_F(AnimationMixerTest, LoopingContinuesTheRootMotion)
{
    const std::int32_t id = mixer->play(0, animation("walk"), 0.0f, 1.0f);
    mixer->update(1.0f);
    mixer->update(1.0f);
    expect_near(mixer->bone_position(hip), {2, 4, 0}, "end of the first pass");
    // Looping is up to the caller: the wrap takes the length off the time, 2.0 to 0.0, and carries
    // the root reached so far into the next pass.
    mixer->wrap_instance(id);
    EXPECT_FLOAT_EQ(mixer->find_instance(id)->time, 0.0f);
    mixer->update(0.0f);
    expect_near(mixer->bone_position(hip), {2, 4, 0}, "start of the second pass");
    // The second pass is the first turned by 90 degrees and moved to (2,4,0).
    mixer->update(0.5f);
    // Walk's first half second is (1,0,0). Turned by 90 degrees it becomes (0,1,0), which added to
    // (2,4,0) gives (2,5,0); the turn is 90 + 22.5.
    expect_near(mixer->bone_position(hip), {2, 5, 0}, "second pass");
    expect_turned(mixer->bone_rotation(hip), 112.5f, "second pass");
    // Non-root bones do not move with the root.
    expect_near(mixer->bone_position(arm), {0, 1.5f, 0}, "arm");
}

TEST_F(AnimationMixerTest, KeyEventsFireOncePerPassInOrder)
{
    RecordingTrigger listener;
    mixer->trigger_listener = &listener;
    const std::int32_t id = mixer->play(0, animation("walk"), 0.0f, 1.0f);
    for (int pass = 0; pass < 2; ++pass) {
        // Eight steps of 0.25 s reach the end of walk exactly. The second pass is not wrapped, so
        // the instance is still at its end when the layer is faded out.
        for (int step = 0; step < 8; ++step)
            mixer->update(0.25f);
        if (pass == 0)
            mixer->wrap_instance(id);
    }
    // A fade of zero length still needs the following update to remove the instance. It has to end
    // inside this test, since the mixer lives on until TearDown while the listener is a local.
    mixer->fade_out_layer(0, 0.0f);
    mixer->update(0.25f);
    EXPECT_EQ(mixer->find_instance(id), nullptr);
    EXPECT_EQ(listener.fired,
              (std::vector<std::string>{"in", "quarter", "three", "again", "quarter", "three", "out"}));
}

TEST_F(AnimationMixerTest, LayerFadesAndUnknownIds)
{
    mixer->play(2, animation("walk"), 0.02f, 1.0f);
    ASSERT_EQ(mixer->layers().count(2), 1u);
    EXPECT_EQ(mixer->layers().at(2).weight.value, 1.0f); // shorter than 0.03: at once
    // The layers below hold nothing and weigh nothing.
    for (const auto& [index, layer] : mixer->layers()) {
        if (index != 2) {
            EXPECT_TRUE(layer.instances.empty() && layer.weight.value == 0.0f) << index;
        }
    }

    AnimationMixer other(*set->animatable_set);
    other.play(0, animation("still"), 0.0f, 1.0f);
    other.fade_out_layer(0, 1.0f);
    other.update(0.6f);
    other.play(0, animation("walk"), 0.5f, 1.0f);
    // From the current weight the fade to 1 takes (1 - weight) x 0.5 seconds.
    const float weight = other.layers().at(0).weight.value;
    EXPECT_FLOAT_EQ(other.layers().at(0).weight.duration, (1.0f - weight) * 0.5f);

    EXPECT_EQ(mixer->find_instance(99), nullptr);
    EXPECT_EQ(mixer->mark_owned(99), nullptr);
    // Unknown ids are ignored by these two calls; the test only requires that they return.
    mixer->fade_instance(99, 0.0f, 1.0f);
    mixer->wrap_instance(99);
    EXPECT_EQ(mixer->play(0, nullptr, 0.0f, 1.0f), 0);
    EXPECT_EQ(mixer->play(-1, animation("walk"), 0.0f, 1.0f), 0);
    EXPECT_EQ(mixer->play(INT32_MIN, animation("walk"), 0.0f, 1.0f), 0);
    // Fading a negative layer must not create an entry for it either, which the count below
    // confirms.
    mixer->fade_out_layer(-1, 0.0f);
    EXPECT_EQ(mixer->layers().count(-1), 0u);

    // A layer far up fades out and ends its instances like any other, and
    // takes one layer, not one for every index below it.
    AnimationMixer high(*set->animatable_set);
    const std::int32_t id = high.play(1 << 30, animation("walk"), 0.0f, 1.0f);
    ASSERT_NE(id, 0);
    EXPECT_EQ(high.layers().size(), 1u);
    high.fade_out_layer(1 << 30, 0.0f);
    high.update(0.25f);
    EXPECT_EQ(high.find_instance(id), nullptr);
}

TEST_F(AnimationMixerTest, ReadingBeforeAnyUpdateEvaluatesAndUnboundBonesStayInvalid)
{
    mixer->play(0, animation("walk"), 0.0f, 1.0f);
    mixer->set_bound(arm, false);
    EXPECT_FALSE(mixer->evaluated());
    // This read is what triggers the evaluation; evaluated() is false just before it and true just
    // after.
    expect_near(mixer->bone_position(hip), {0, 0, 0}, "first read");
    EXPECT_TRUE(mixer->evaluated());
    EXPECT_TRUE(mixer->pose()[hip].valid);
    EXPECT_FALSE(mixer->pose()[arm].valid);
    // Entries outside the set answer the origin.
    expect_near(mixer->bone_position(7), {0, 0, 0}, "outside");
}

TEST_F(AnimationMixerTest, TranslateAndRotateTheRoot)
{
    mixer->play(0, animation("walk"), 0.0f, 1.0f);
    mixer->update(0.5f);
    // The offset shows in the next read without an update in between, and later root motion adds
    // to it.
    mixer->translate_root(Vector3{0, 0, 3});
    expect_near(mixer->bone_position(hip), {1, 0, 3}, "translated pose");
    mixer->update(0.5f);
    expect_near(mixer->bone_position(hip), {2, 0, 3}, "translated motion");
    mixer->rotate_root(about_z(90.0f));
    expect_near(mixer->bone_position(hip), {2, 0, 3}, "turning about the hip keeps it in place");
    mixer->update(0.5f);
    // The walk's next step, (0,2,0), now runs along -x.
    expect_near(mixer->bone_position(hip), {0, 0, 3}, "turned motion");
    // Walk's own turn at 1.5 s is 67.5 degrees, and the 90 given to rotate_root comes on top.
    expect_turned(mixer->bone_rotation(hip), 157.5f, "turned motion");
}

} // namespace
