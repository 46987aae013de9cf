// Object chains: which objects a chain takes, how the pose feeds it and
// that conversions between local and world transforms run once per change.
#include "animation/support/pose_modifier_fixture.h"

#include <gtest/gtest.h>

using namespace animation_test;
using tvx::animation::ObjectChain;

namespace {

using ObjectChainTest = PoseModifierTest;

TEST_F(ObjectChainTest, LinksRunFromTheTopOfTheUnitToTheEnd)
{
    ObjectChain chain(unit.get(), unit->find_object(idstring("foot")), body_set);
    ASSERT_EQ(chain.size(), 4u);
    EXPECT_EQ(chain.links[0].object->name.str(), "body");
    EXPECT_EQ(chain.links[0].bone_index, -1);
    EXPECT_EQ(chain.link_of_bone(bone("thigh")), 1);
    EXPECT_EQ(chain.link_of_bone(bone("foot")), 3);
    EXPECT_EQ(chain.link_of_bone(bone("hand")), -1);
    EXPECT_EQ(chain.link_of_bone(-1), -1);
    EXPECT_TRUE(chain.animated);
    EXPECT_FALSE(chain.links[2].offset_flag);

    // An object above the unit's own ends the chain when a unit is given,
    // and not without one.
    tvx::Object3D stage(idstring("stage"));
    unit->find_object(idstring("body"))->link(&stage);
    EXPECT_EQ(ObjectChain(unit.get(), unit->find_object(idstring("foot")), body_set).size(), 4u);
    EXPECT_EQ(ObjectChain(nullptr, unit->find_object(idstring("foot")), body_set).size(), 5u);
    unit->find_object(idstring("body"))->unlink();

    // An end object whose name the unit answers with another object.
    tvx::Object3D impostor(idstring("foot"));
    EXPECT_TRUE(ObjectChain(unit.get(), &impostor, body_set).empty());
    EXPECT_TRUE(ObjectChain(unit.get(), nullptr, body_set).empty());
}

TEST_F(ObjectChainTest, PoseRecordsThatAreValidReplaceTheObjectsOwnTransforms)
{
    ObjectChain chain(unit.get(), unit->find_object(idstring("foot")), body_set);
    auto pose = fresh_pose();
    pose[std::size_t(bone("calf"))].position = {0, 0, -40};
    pose[std::size_t(bone("calf"))].valid = 1;
    // A record that is not valid is not read.
    pose[std::size_t(bone("foot"))].position = {7, 7, 7};
    pose[std::size_t(bone("foot"))].valid = 0;
    chain.read_pose(pose);
    chain.update_world();
    expect_near(chain.world(2).translation(), {0, 0, 60}, "calf");
    expect_near(chain.world(3).translation(), {0, -5, 10}, "foot");

    // A root object with no parent: its world is its local.
    ObjectChain lone(unit.get(), unit->find_object(idstring("body")), body_set);
    ASSERT_EQ(lone.size(), 1u);
    lone.read_pose(pose);
    lone.update_world();
    EXPECT_EQ(lone.world(0), lone.local(0));
}

TEST_F(ObjectChainTest, ConversionsRunOnlyWhenTheOtherFormChanged)
{
    ObjectChain chain(unit.get(), unit->find_object(idstring("foot")), body_set);
    chain.read_pose(fresh_pose());
    chain.update_world();
    // A second update_world converts nothing: a changed local stays unseen.
    chain.local(3).set_translation({1, 2, 3});
    chain.update_world();
    expect_near(chain.world(3).translation(), {0, 0, 0}, "foot kept");

    // World to local and back gives the same transforms.
    chain.world(2).set_translation({0, 10, 50});
    chain.update_local();
    expect_near(chain.local(2).translation(), {0, 10, -50}, "calf local");
    expect_near(chain.local(3).translation(), {0, -10, -50}, "foot local below the moved calf");
    chain.state = ObjectChain::world_current;
    chain.update_world();
    expect_near(chain.world(3).translation(), {0, 0, 0}, "foot world again");

    // update_local right after read_pose does nothing.
    chain.read_pose(fresh_pose());
    chain.world(3).set_translation({9, 9, 9});
    chain.update_local();
    expect_near(chain.local(3).translation(), {0, -5, -50}, "local untouched");
}

} // namespace
