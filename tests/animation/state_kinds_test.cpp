// Mix, time-blend, sequence and snapshot states, over the rig's animations
// (walk 2 s, wave 1 s, still 1 s) with explicit frame steps.
#include "animation/animation_mixer.h"
#include "animation/snapshot_animation.h"
#include "animation/support/state_machine_fixture.h"

#include <gtest/gtest.h>

using namespace animation_test;
using tvx::animation::AnimationInstance;
using tvx::animation::MixStatePlay;

namespace {

class StateKindsTest : public StateMachineTest
{
  protected:
    AnimationInstance* playing(std::int32_t id) { return mixer().find_instance(id); }
    // The layer-0 instances playing an animation of that name.
    std::vector<AnimationInstance*> playing_named(const char* name)
    {
        std::vector<AnimationInstance*> out;
        for (const auto& i : mixer().layers().at(0).instances)
            if (i->animation->name().str() == name)
                out.push_back(i.get());
        return out;
    }
};

const char* const mix_body = "<global name='w' value='0'/>"
                             "<state name='move' type='mixloop'>"
                             "  <anim name='still' weight='1 - w'/><anim name='walk' weight='w'/>"
                             "</state><default state='move'/>";

TEST_F(StateKindsTest, MixWeightsBlendTheRates)
{
    struct Case
    {
        float w;
        float speed_factor;
        float still_speed;
        float walk_speed;
        std::int32_t strongest_index;
    };
    const Case cases[] = {
        {0.0f, 1.0f, 1.0f, 2.0f, 0},
        {1.0f, 0.5f, 0.5f, 1.0f, 1},
        {0.5f, 0.75f, 0.75f, 1.5f, 0},
    };
    for (const Case& c : cases) {
        start(mix_body, "timebase='seconds'");
        instance->set_global_value("w", c.w);
        run_frames(1, 0.01f);
        run_frames(1, 0.01f);
        auto* play = static_cast<MixStatePlay*>(record().play.get());
        ASSERT_NE(play, nullptr);
        EXPECT_FLOAT_EQ(record().speed_factor, c.speed_factor) << c.w;
        EXPECT_FLOAT_EQ(playing(play->instance_ids[0])->speed, c.still_speed) << c.w;
        EXPECT_FLOAT_EQ(playing(play->instance_ids[1])->speed, c.walk_speed) << c.w;
        EXPECT_FLOAT_EQ(playing(play->instance_ids[0])->weight, 1.0f - c.w) << c.w;
        EXPECT_FLOAT_EQ(playing(play->instance_ids[1])->weight, c.w) << c.w;
        EXPECT_EQ(play->strongest, play->instance_ids[std::size_t(c.strongest_index)]) << c.w;
        // One pass lasts length / rate: both animations stay in step.
        EXPECT_NEAR(1.0f / record().rate, 1.0f / c.speed_factor, 1e-4f) << c.w;
    }
}

TEST_F(StateKindsTest, SmallWeightChangesAreEvaluatedButNotApplied)
{
    start(mix_body, "timebase='seconds'");
    instance->set_global_value("w", 0.5f);
    run_frames(1, 0.01f);
    auto* play = static_cast<MixStatePlay*>(record().play.get());
    for (int i = 1; i <= 5; ++i) {
        // Each step changes the two weights by 0.002 each: 0.004 in all.
        instance->set_global_value("w", 0.5f + 0.002f * float(i));
        run_frames(1, 0.01f);
        EXPECT_FLOAT_EQ(playing(play->instance_ids[1])->weight, 0.5f) << i;
        EXPECT_NEAR(play->weights[1], 0.5f + 0.002f * float(i), 1e-6f) << i;
    }
}

TEST_F(StateKindsTest, ConstantAndNegativeMixWeights)
{
    start("<global name='w' value='0'/><state name='m' type='mix'>"
          "<anim name='still' weight='0.25'/><anim name='walk' weight='w - 1'/></state><default state='m'/>",
          "timebase='seconds'");
    run_frames(1, 0.01f);
    auto* play = static_cast<MixStatePlay*>(record().play.get());
    // A constant weight leaves the animation at 1 and out of the sums.
    EXPECT_FLOAT_EQ(playing(play->instance_ids[0])->weight, 1.0f);
    EXPECT_FLOAT_EQ(playing(play->instance_ids[1])->weight, 0.0f);
    // Only a negative weight counts: f is the ratio of the signed sums.
    EXPECT_FLOAT_EQ(record().speed_factor, 0.5f);
    EXPECT_EQ(play->strongest, -1);
}

TEST_F(StateKindsTest, TimeBlendHoldsTheAnimationsWhereTheFormulasSay)
{
    start("<global name='t' value='0.5'/><global name='w' value='0.25'/>"
          "<state name='aim' type='timeblend'><anim name='walk' weight='w' time='t'/></state><default "
          "state='aim'/>",
          "timebase='seconds'");
    auto walks = playing_named("walk");
    ASSERT_EQ(walks.size(), 1u);
    EXPECT_FLOAT_EQ(walks[0]->speed, 0.0f);
    run_frames(3, 0.1f);
    EXPECT_FLOAT_EQ(walks[0]->time, 1.0f);
    EXPECT_FLOAT_EQ(walks[0]->weight, 0.25f);
    instance->set_global_value("t", 1.0f);
    run_frames(1, 0.1f);
    EXPECT_FLOAT_EQ(walks[0]->time, 2.0f);
}

TEST_F(StateKindsTest, SequencePiecesStartAtTheirTimes)
{
    const char* pieces =
        "<sequence><a at='0' anim='walk' to='1' time='0.5'/><a at='0.9' anim='wave' to='1' time='0.5'/>"
        "<a at='1.9' anim='walk' from='1' to='0' time='1'/></sequence>";
    struct Case
    {
        const char* speed;
        int wave_frame;
        int fade_frame;
        float fade_time;
    };
    // Frames of 0.25 s: at speed 1 the wave starts at frame 4 (1 s, the first
    // frame past 0.9) and the walk fades at frame 8; at speed 2 at frames 2 and 4, fades halved.
    const Case cases[] = {{"1", 4, 8, 1.0f}, {"2", 2, 4, 0.5f}};
    for (const Case& c : cases) {
        start(std::string("<state name='seq' type='sequence' speed='") + c.speed + "'>" + pieces +
                  "</state><default state='seq'/>",
              "timebase='seconds'");
        EXPECT_TRUE(playing_named("walk").empty());
        for (int frame = 1; frame <= c.fade_frame; ++frame) {
            instance->update(0.25f);
            EXPECT_EQ(playing_named("walk").size(), 1u) << c.speed << " frame " << frame;
            EXPECT_EQ(playing_named("wave").size(), frame >= c.wave_frame ? 1u : 0u)
                << c.speed << " frame " << frame;
        }
        AnimationInstance* walk = playing_named("walk").at(0);
        EXPECT_FLOAT_EQ(walk->fade.target, 0.0f) << c.speed;
        EXPECT_FLOAT_EQ(walk->fade.duration, c.fade_time) << c.speed;
    }
}

TEST_F(StateKindsTest, SequencePiecesAreTakenInDocumentOrder)
{
    start("<state name='seq' type='sequence'><sequence>"
          "<a at='1.9' anim='walk' to='1' time='0'/><a at='1' anim='wave' to='1' time='0'/>"
          "<a at='2.4' anim='still' from='1' to='1' time='0'/>"
          "<a at='2.5' anim='wave' from='1' to='0' time='0'/><a at='2.75' anim='wave' from='1' to='0.5' "
          "time='0'/>"
          "</sequence></state><default state='seq'/>",
          "timebase='seconds'");
    instance->update(1.5f);
    // The wave piece waits behind the walk piece listed before it.
    EXPECT_TRUE(playing_named("wave").empty());
    instance->update(0.5f);
    EXPECT_EQ(playing_named("walk").size(), 1u);
    EXPECT_EQ(playing_named("wave").size(), 1u);
    // A fade piece for an animation no piece started starts it.
    instance->update(0.5f);
    EXPECT_EQ(playing_named("still").size(), 1u);
    EXPECT_FLOAT_EQ(playing_named("wave").at(0)->fade.target, 0.0f);
    // Faded to nothing: a later fade piece finds no live instance and starts
    // the animation again.
    mixer().update(0.0f);
    instance->update(0.25f);
    const auto waves = playing_named("wave");
    ASSERT_FALSE(waves.empty());
    EXPECT_FLOAT_EQ(waves.back()->fade.target, 0.5f);
}

TEST_F(StateKindsTest, SnapshotHoldsThePoseRelativeToTheRoot)
{
    start("<state name='idle' type='loop'><anim name='walk'/></state>"
          "<state name='hold' type='snapshot'/><default state='idle'/>",
          "timebase='seconds'");
    unit->position = tvx::Vector3{10, 0, 0};
    unit->rotation = about_z(90.0f);
    tvx::Matrix4 root;
    root.set_rotation_translation(unit->rotation, unit->position);
    tvx::Matrix4 offset;
    offset.set_translation(tvx::Vector3{1, 2, 3});
    unit->add_object("hip").world = offset * root;
    tvx::Object3D& arm = unit->add_object("arm");
    arm.local.set_rotation_translation(about_z(30.0f), tvx::Vector3{0, 1, 0});
    arm.world = arm.local * root;

    EXPECT_EQ(instance->play(idstring("hold")), "hold");
    const auto snapshots = playing_named("<snapshot>");
    ASSERT_EQ(snapshots.size(), 1u);
    auto* snapshot = static_cast<tvx::animation::SnapshotAnimation*>(snapshots[0]->animation);
    EXPECT_FLOAT_EQ(snapshot->length(), 10000.0f);
    EXPECT_TRUE(snapshots[0]->owns_animation);
    // The root bone carries neither the unit's position nor its heading.
    expect_near(snapshot->positions.at(0), tvx::Vector3{1, 2, 3}, "hip");
    expect_turned(snapshot->rotations.at(0), 0.0f, "hip");
    // A bone without the root flag keeps its local transform exactly.
    expect_near(snapshot->positions.at(1), tvx::Vector3{0, 1, 0}, "arm");
    expect_turned(snapshot->rotations.at(1), 30.0f, "arm");
    expect_near(mixer().root_transform().translation(), tvx::Vector3{10, 0, 0}, "root");
}

TEST_F(StateKindsTest, SnapshotOfMissingObjectsHoldsTheOrigin)
{
    tvx::animation::SnapshotAnimation snapshot;
    FakeUnit bare(set);
    snapshot.capture(set->animatable_set, &bare);
    ASSERT_EQ(snapshot.positions.size(), 2u);
    expect_near(snapshot.positions[1], tvx::Vector3{0, 0, 0}, "arm");
    expect_turned(snapshot.rotations[1], 0.0f, "arm");
    EXPECT_EQ(snapshot.name().str(), "<snapshot>");
}

} // namespace
