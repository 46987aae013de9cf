// A two-bone rig (a root "hip" that is the alignment bone and an "arm"
// carrying the alias "arms") with three animations whose keys the tests
// compute by hand:
// - walk (2 s): hip (0,0,0) at 0, (2,0,0) at 1, (2,4,0) at 2, turning from
//   identity to 90 degrees about z; arm (0,1,0) at 0 to (0,3,0) at 2; trigger
//   keys in (enter), quarter (0.25), three (0.75), again (loop), out (exit);
// - wave (1 s, blend set "arms"): arm fixed at (5,5,5);
// - still (1 s): both bones at the origin, unturned.
#pragma once

#include "animation/support/animation_fixture.h"

namespace animation_test {

inline const char* const rig_defs = R"(<anim_def>
  <animatable_set name="rig">
    <bone name="hip" root="true" alignment="true"/>
    <bone name="arm" alias="arms"/>
  </animatable_set>
  <blend_set name="arms" animatable_set="rig"><blend alias="arms"/></blend_set>
  <animation_set name="acts" animatable_set="rig">
    <anim name="walk" file="walk.anim">
      <keys><key name="in" at="enter"/><key name="quarter" at="0.25"/><key name="three" at="0.75"/>
            <key name="again" at="loop"/><key name="out" at="exit"/></keys>
    </anim>
    <anim name="wave" file="wave.anim" blend_set="arms"/>
    <anim name="still" file="still.anim"/>
  </animation_set>
</anim_def>)";

class RigTest : public AnimationTest
{
  protected:
    void SetUp() override
    {
        read_defs(rig_defs);
        tvx::AnimationFileWriter walk(2.0f);
        auto& hip = walk.add_bone("hip");
        hip.positions = {{0.0f, {0, 0, 0}}, {1.0f, {2, 0, 0}}, {2.0f, {2, 4, 0}}};
        hip.rotations = {{0.0f, tvx::GQuat()}, {2.0f, about_z(90.0f)}};
        auto& arm = walk.add_bone("arm");
        arm.positions = {{0.0f, {0, 1, 0}}, {2.0f, {0, 3, 0}}};
        provide_file("walk.anim", walk);

        tvx::AnimationFileWriter wave(1.0f);
        wave.add_bone("hip").local.set_translation(tvx::Vector3{10, 0, 0});
        wave.add_bone("arm").positions = {{0.0f, {5, 5, 5}}, {1.0f, {5, 5, 5}}};
        provide_file("wave.anim", wave);

        tvx::AnimationFileWriter still(1.0f);
        still.add_bone("hip");
        still.add_bone("arm");
        provide_file("still.anim", still);

        set = database.find_animation_set(idstring("acts"));
        ASSERT_NE(set, nullptr);
    }

    tvx::animation::Animation* animation(const char* name) { return set->find(idstring(name)); }

    tvx::animation::AnimationSet* set = nullptr;
};

inline void expect_near(const tvx::Vector3& a, const tvx::Vector3& b, const std::string& what)
{
    EXPECT_NEAR(a.x, b.x, 1e-4f) << what;
    EXPECT_NEAR(a.y, b.y, 1e-4f) << what;
    EXPECT_NEAR(a.z, b.z, 1e-4f) << what;
}

inline void expect_turned(const tvx::GQuat& q, float degrees_about_z, const std::string& what)
{
    EXPECT_FALSE(tvx::GQuat::differs(q, about_z(degrees_about_z), 1e-4f))
        << what << ": (" << q.x << ", " << q.y << ", " << q.z << ", " << q.w << ")";
}

} // namespace animation_test
