/*
 * Tests how SceneModelAnimator brings a mixer's blended pose onto scene objects, and what it
 * reports as the root. The animator looks objects up by bone name in a model, here a simple map,
 * and installs controllers on them; after an update the tests evaluate those controllers directly
 * or refresh the object tree and read world transforms. Binding decides which objects are driven,
 * and controllers set by others stay in place. The last two tests hang the alignment bone below an
 * already placed object, where the placement must count exactly once.
 */
#include "animation/animator.h"
#include "animation/support/rig_fixture.h"

#include "scene/object3d.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace animation_test;
using tvx::Vector3;
using tvx::animation::SceneModelAnimator;

namespace {

class MapModel : public tvx::animation::AnimatedModel
{
  public:
    // The model owns the object and the returned pointer is borrowed. It stays valid as more names
    // are added, but adding the same name again destroys the earlier object.
    tvx::Object3D* add(const char* name)
    {
        auto& slot = objects[idstring(name)];
        slot = std::make_unique<tvx::Object3D>(idstring(name));
        return slot.get();
    }
    tvx::Object3D* find_object(idstring name) override
    {
        const auto found = objects.find(name);
        return found == objects.end() ? nullptr : found->second.get();
    }
    // Puts arm alone outside the level of detail, so one model covers both a bone that is blended
    // and one that is dropped.
    bool in_lod_range(idstring name) override { return name != idstring("arm"); }

    std::map<idstring, std::unique_ptr<tvx::Object3D>> objects;
};

class AnimatorTest : public RigTest
{
};

TEST_F(AnimatorTest, BoundObjectsShowTheBlendedPose)
{
    MapModel model;
    tvx::Object3D* hip = model.add("hip");
    tvx::Object3D* arm = model.add("arm");
    SceneModelAnimator animator(*set, model);
    EXPECT_TRUE(animator.bound());
    EXPECT_EQ(animator.root_object(), hip);
    // The constructor has already bound the objects. Controller 0 is the position channel and
    // controller 1 the rotation channel, matching the indices passed to the evaluate calls below;
    // the rotation controller answers to two ids.
    ASSERT_NE(hip->state.controller(0), nullptr);
    EXPECT_TRUE(hip->state.controller(0)->is_a(0x0623bea6));
    EXPECT_TRUE(hip->state.controller(1)->is_a(0xb91080e4));
    EXPECT_TRUE(hip->state.controller(1)->is_a(0x564e7a11));

    EXPECT_EQ(animator.play(idstring("nothing"), 0, 0.0f), 0);
    EXPECT_NE(animator.play(idstring("walk"), 0, 0.0f), 0);
    // Before the first update the root is the alignment bone as blended now.
    expect_near(animator.root_position(), {0, 0, 0}, "before update");
    animator.update(0.5f);
    // The odd start value shows whether the channel wrote anything: it is overwritten here, and
    // comes back untouched once arm is out of range.
    Vector3 p{9, 9, 9};
    arm->state.evaluate_position(0, p);
    expect_near(p, {0, 1.5f, 0}, "arm channel");
    tvx::GQuat q;
    hip->state.evaluate_rotation(1, q);
    expect_turned(q, 22.5f, "hip channel");
    expect_near(animator.root_position(), {1, 0, 0}, "root");
    expect_turned(animator.root_rotation(), 22.5f, "root");

    // Leaving the level of detail stops blending a bone; its channel keeps
    // the caller's value.
    animator.mark_lod_bound();
    animator.update(0.5f);
    p = Vector3{9, 9, 9};
    arm->state.evaluate_position(0, p);
    expect_near(p, {9, 9, 9}, "arm outside the level of detail");
}

TEST_F(AnimatorTest, KeyframedBonesAreLeftAloneAndGroupsFollowAliases)
{
    MapModel model;
    tvx::Object3D* hip = model.add("hip");
    tvx::Object3D* arm = model.add("arm");
    tvx::ConstVector3Controller own(Vector3{1, 2, 3});
    // Set before the animator exists, so that binding finds the channel occupied and has to leave
    // it alone, as does unbinding afterwards.
    arm->state.set_controller(0, &own);
    {
        SceneModelAnimator animator(*set, model);
        EXPECT_EQ(arm->state.controller(0), &own);
        animator.unbind_all();
        EXPECT_EQ(arm->state.controller(0), &own);
        EXPECT_EQ(hip->state.controller(0), nullptr);

        // Frees the channel; with the foreign controller still there, bind_group would have
        // nothing to take over on arm.
        arm->state.set_controller(0, nullptr);
        animator.bind_group(idstring("arms"));
        ASSERT_NE(arm->state.controller(0), nullptr);
        EXPECT_TRUE(arm->state.controller(0)->is_a(0x0623bea6));
        EXPECT_EQ(hip->state.controller(0), nullptr);
        // An unknown group is skipped without disturbing what is bound.
        animator.unbind_group(idstring("nobody"));
        animator.unbind_group(idstring("arms"));
        EXPECT_EQ(arm->state.controller(0), nullptr);

        // add_time while unbound is not played back later.
        animator.add_time(5.0f);
        EXPECT_EQ(animator.mixer().pending_time, 0.0f);
        // Binds hip again, so that the check after the scope shows the destructor removing a
        // controller that was really installed. The objects belong to the model, which outlives
        // the animator.
        animator.bind_all();
    }
    // Destruction unbinds.
    EXPECT_EQ(hip->state.controller(0), nullptr);
}

TEST_F(AnimatorTest, RootFallbacks)
{
    MapModel model;
    tvx::Object3D* hip = model.add("hip");
    hip->world.set_translation(Vector3{4, 5, 6});
    SceneModelAnimator animator(*set, model);
    // Even a step of zero seconds counts as the first update. Without it the root would still be
    // read from the blend, and the fallback would not be reached.
    animator.update(0.0f);
    // Index 0 is the hip, the alignment bone. With its channels gone the root comes from the
    // object's world transform, which was written directly above.
    animator.unbind(0);
    EXPECT_FALSE(animator.has_root_channels());
    expect_near(animator.root_position(), {4, 5, 6}, "root object's world position");

    MapModel empty;
    SceneModelAnimator bare(*set, empty);
    bare.update(0.0f);
    expect_near(bare.root_position(), {0, 0, 0}, "no root object");
    expect_turned(bare.root_rotation(), 0.0f, "no root object is the identity");
}

TEST_F(AnimatorTest, AlignmentBoneBelowThePlacedRootTakesThePlacementOnce)
{
    // The model places its top object at the spawn position; the alignment
    // bone hangs below it. The animator's root is set and read in the
    // placement frame, so the bone must not receive the placement again.
    MapModel model;
    tvx::Object3D* body = model.add("body");
    tvx::Object3D* hip = model.add("hip");
    hip->link(body);
    const Vector3 spawn{10, 20, 0};
    body->local.set_translation(spawn);
    body->update_tree();

    SceneModelAnimator animator(*set, model);
    // set_root_position takes the displacement to apply, not the position wanted, so callers pass
    // the target minus the current root. If the placement were applied twice, the hip would end up
    // at (20,40,0) instead of (10,20,0).
    animator.set_root_position(spawn - animator.root_position());
    expect_near(animator.root_position(), spawn, "root at the spawn position");
    ASSERT_NE(animator.play(idstring("walk"), 0, 0.0f), 0);

    // The walk moves the hip by (1,0,0) in its first half second; a unit that
    // follows its root motion keeps the root where the animation took it.
    Vector3 unit = spawn;
    for (int step = 0; step < 5; ++step) {
        // Taken before the update, so that the difference afterwards is this step's root motion
        // alone. The five steps add up to (1,0,0).
        const Vector3 r0 = animator.root_position();
        animator.update(0.1f);
        unit = unit + (animator.root_position() - r0);
        // The unit has just followed the root, so this displacement comes to zero apart from
        // rounding; it would matter if the unit had been moved otherwise.
        animator.set_root_position(unit - animator.root_position());
        // World transforms are refreshed from the local ones and the controllers only here, so
        // this must precede any read of hip->world.
        body->update_tree();
    }
    expect_near(unit, {11, 20, 0}, "unit after the root motion");
    expect_near(hip->world.translation(), unit, "hip's world position");
    expect_near(animator.root_position(), unit, "root position");
    tvx::GQuat hip_turn;
    hip_turn.set_from_matrix(hip->world);
    expect_turned(hip_turn, 22.5f, "hip's world rotation");
    expect_turned(animator.root_rotation(), 22.5f, "root rotation");

    // A unit moved elsewhere carries the bone with it, once.
    const Vector3 moved{30, -5, 2};
    // Only the bone takes up the move. With body still at (10,20,0), the hip's place relative to
    // it becomes (20,-25,2).
    animator.set_root_position(moved - animator.root_position());
    animator.update(0.0f);
    body->update_tree();
    expect_near(hip->world.translation(), moved, "hip after a move");
    expect_near(animator.root_position(), moved, "root after a move");
    expect_near(body->world.translation(), spawn, "the placed root stays");
}

TEST_F(AnimatorTest, TurnedPlacedRootTurnsTheAlignmentBoneOnce)
{
    MapModel model;
    tvx::Object3D* body = model.add("body");
    tvx::Object3D* hip = model.add("hip");
    hip->link(body);
    const Vector3 spawn{-4, 7, 1};
    body->local.set_rotation_translation(about_z(90.0f), spawn);
    body->update_tree();

    SceneModelAnimator animator(*set, model);
    // The animator is given the same position and turn as body, so both describe one placement and
    // the bone below body must not be turned a second time.
    animator.place_root(spawn, about_z(90.0f));
    expect_near(animator.root_position(), spawn, "placed root");
    expect_turned(animator.root_rotation(), 90.0f, "placed root");

    ASSERT_NE(animator.play(idstring("walk"), 0, 0.0f), 0);
    animator.update(0.5f);
    body->update_tree();
    // The walk's (1,0,0) in half a second, turned with the placement.
    const Vector3 walked = spawn + about_z(90.0f).to_matrix().transform_direction(Vector3{1, 0, 0});
    expect_near(hip->world.translation(), walked, "hip's world position");
    expect_near(animator.root_position(), walked, "root position");
    tvx::GQuat hip_turn;
    hip_turn.set_from_matrix(hip->world);
    expect_turned(hip_turn, 112.5f, "hip's world rotation");
    expect_turned(animator.root_rotation(), 112.5f, "root rotation");

    // Turning the root to a wanted rotation turns the bone about itself.
    tvx::GQuat turn = animator.root_rotation();
    turn.invert();
    // Like the position, the rotation is passed as a change: the inverse of the current turn
    // combined with the wanted one. Here that is 45 - 112.5 = -67.5 degrees, and the hip stays in
    // place because the root turns about itself.
    animator.set_root_rotation(turn * about_z(45.0f));
    animator.update(0.0f);
    body->update_tree();
    hip_turn.set_from_matrix(hip->world);
    expect_turned(hip_turn, 45.0f, "hip turned");
    expect_turned(animator.root_rotation(), 45.0f, "root turned");
    expect_near(hip->world.translation(), walked, "hip stays where it was");
}

} // namespace
