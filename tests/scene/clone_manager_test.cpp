/*
 * Exercises cloning of object graphs, from the roots handed to clone() to the batch of results
 * kept under its id. The manager gathers everything reachable from the roots, copies what can be
 * copied, lists shared objects as they are, patches references through a mapping from source to
 * copy, and only then finishes the copies. It owns the copies until their batch is released or the
 * manager is destroyed. The static counters of TestNode show how many nodes exist and how far
 * patching had got.
 */
#include "scene/clone_manager.h"
#include "scene/support/test_objects.h"

#include <gtest/gtest.h>

using namespace scene_test;

namespace {

// The batch pointer is dereferenced unchecked, so the id must belong to a batch that still exists;
// batch() returns null for a released one.
std::vector<tvx::Clonable*> objects_of(const tvx::CloneManager& manager, std::uint32_t id)
{
    std::vector<tvx::Clonable*> out;
    for (const auto& entry : *manager.batch(id))
        out.push_back(entry.object);
    return out;
}

} // namespace

TEST(CloneManager, SharedObjectsAreListedNotOwned)
{
    TestLeaf leaf;
    tvx::CloneManager manager;
    // The same root given twice yields a single entry. A leaf is shared rather than copied, so the
    // entry points at the original and is marked as not owned.
    const std::uint32_t id = manager.clone({&leaf, &leaf});
    ASSERT_NE(manager.batch(id), nullptr);
    ASSERT_EQ(manager.batch(id)->size(), 1u);
    EXPECT_EQ(manager.batch(id)->at(0).object, &leaf);
    EXPECT_FALSE(manager.batch(id)->at(0).owned);
    manager.release(id); // deletes nothing (leaf is on the stack)
    EXPECT_EQ(manager.batch(id), nullptr);
}

TEST(CloneManager, BatchIdsAreNeverReused)
{
    // The counter is static and shared by all tests, so counts are compared with this starting
    // value rather than with zero.
    const int before = TestNode::alive;
    {
        TestNode a;
        tvx::CloneManager manager;
        EXPECT_EQ(manager.clone({&a}), 0u);
        EXPECT_EQ(manager.clone({&a}), 1u);
        // The source and one copy from each of the two calls make three. Releasing batch 0 removes
        // only its copy and leaves batch 1 alone.
        EXPECT_EQ(TestNode::alive, before + 3);
        manager.release(0);
        EXPECT_EQ(TestNode::alive, before + 2);
        EXPECT_NE(manager.batch(1), nullptr);
        manager.release(0); // again: nothing
        // The released id 0 is not handed out again. A stale id therefore finds nothing instead of
        // somebody else's batch.
        EXPECT_EQ(manager.clone({&a}), 2u);
    }
    EXPECT_EQ(TestNode::alive, before); // the manager deleted its copies
}

TEST(CloneManager, CopiesReferToEachOtherAndFinishAfterAllPatches)
{
    // root -> child1 -> grandchild, root -> child2; child2 refers to
    // child1 (another copy) and to a leaf (shared); child1 refers to null.
    TestNode root, child1, child2, grandchild;
    TestLeaf leaf;
    root.children = {&child1, &child2};
    child1.children = {&grandchild};
    child2.children = {&leaf};
    // This reference and the one from the grandchild back to the root point across and up the
    // tree. They can only be resolved once the mapping knows every copy, so patching cannot be
    // done while copying.
    child2.other = &child1;
    grandchild.other = &root;
    // The total is static as well. It has to start at zero for the check of patched_at_finish
    // below to mean the four nodes of this call.
    TestNode::patched_total = 0;

    tvx::CloneManager manager;
    const std::uint32_t id = manager.clone({&root});
    std::vector<tvx::Clonable*> batch = objects_of(manager, id);
    // Four copies and the shared leaf. The order runs level by level: root, child1, child2, then
    // grandchild and leaf.
    ASSERT_EQ(batch.size(), 5u);

    // The root's copy first, then the rest of the closure in creation order.
    auto* root_copy = dynamic_cast<TestNode*>(batch[0]);
    ASSERT_NE(root_copy, nullptr);
    EXPECT_NE(root_copy, &root);
    auto* child1_copy = dynamic_cast<TestNode*>(root_copy->children[0]);
    auto* child2_copy = dynamic_cast<TestNode*>(root_copy->children[1]);
    ASSERT_TRUE(child1_copy && child2_copy);
    auto* grandchild_copy = dynamic_cast<TestNode*>(child1_copy->children[0]);
    ASSERT_NE(grandchild_copy, nullptr);
    EXPECT_EQ(batch[1], child1_copy);
    EXPECT_EQ(batch[2], child2_copy);
    EXPECT_EQ(batch[3], grandchild_copy);
    EXPECT_EQ(batch[4], &leaf);
    EXPECT_FALSE(manager.batch(id)->at(4).owned);

    EXPECT_EQ(child2_copy->other, child1_copy);
    EXPECT_EQ(child2_copy->children[0], &leaf);
    EXPECT_EQ(grandchild_copy->other, root_copy);
    EXPECT_EQ(child1_copy->other, nullptr);
    for (TestNode* copy : {root_copy, child1_copy, child2_copy, grandchild_copy}) {
        EXPECT_EQ(copy->patched, 1);
        EXPECT_EQ(copy->finished, 1);
        EXPECT_EQ(copy->patched_at_finish, 4); // every copy was patched first
    }
    // Finishing applies to copies; the source nodes must not be touched by it.
    EXPECT_EQ(root.finished, 0);

    std::vector<tvx::Clonable*> nodes;
    manager.batch_objects_of_type(nodes, id, node_type);
    EXPECT_EQ(nodes.size(), 4u);
    std::vector<tvx::Clonable*> leaves;
    manager.batch_objects_of_type(leaves, id, leaf_type);
    // Shared objects are found by type just like copies. The list is not cleared by a query, which
    // is why it still holds one leaf after asking for the unknown batch 99.
    EXPECT_EQ(leaves, std::vector<tvx::Clonable*>{&leaf});
    manager.batch_objects_of_type(leaves, 99, leaf_type); // unknown batch: nothing
    EXPECT_EQ(leaves.size(), 1u);
}

// The roots are third and first, while second is reached only as a child of first. All roots are
// placed before their descendants, in the order given, so the values read 3, 1, 2.
TEST(CloneManager, RootsComeFirstInRootOrder)
{
    TestNode first, second, third;
    first.value = 1;
    second.value = 2;
    third.value = 3;
    first.children = {&second};
    tvx::CloneManager manager;
    const std::uint32_t id = manager.clone({&third, &first});
    std::vector<tvx::Clonable*> batch = objects_of(manager, id);
    ASSERT_EQ(batch.size(), 3u);
    std::vector<std::uint32_t> values;
    for (tvx::Clonable* object : batch) {
        EXPECT_TRUE(object != &first && object != &second && object != &third);
        values.push_back(static_cast<TestNode*>(object)->value);
    }
    EXPECT_EQ(values, (std::vector<std::uint32_t>{3, 1, 2}));
}

// Provokes one failure while copying and one while patching. Each time the call must throw, delete
// the copies it had already made and leave no batch behind, and the manager must stay usable
// afterwards.
TEST(CloneManager, FailuresLeaveNoBatchAndNoCopies)
{
    const int before = TestNode::alive;
    {
        tvx::CloneManager manager;

        // A class that inherits its base's clone gives a copy of the base.
        UncopyableNode uncopyable;
        TestNode plain;
        plain.children = {&uncopyable};
        try {
            manager.clone({&plain});
            FAIL() << "no error";
        } catch (const tvx::ErrorWithCStack& e) {
            EXPECT_STREQ(e.what(),
                         "[Tarvex:CloneManager]Trying to clone a object which does not have cloning "
                         "mechanism implemented");
        }
        EXPECT_EQ(manager.batch_count(), 0u);
        // Only the two source nodes are left: an UncopyableNode is counted as a TestNode too.
        EXPECT_EQ(TestNode::alive, before + 2);

        // A reference to an object outside the closure.
        TestNode a, outside;
        // Only children extend the set of objects to copy. The other reference does not pull its
        // target in, so when the copy of a is patched the mapping has no entry for it.
        a.other = &outside;
        TestNode b;
        b.children = {&a};
        try {
            manager.clone({&b});
            FAIL() << "no error";
        } catch (const tvx::ErrorWithCStack& e) {
            EXPECT_STREQ(e.what(), "[Tarvex:CloneMapping] Reference patching failed.");
        }
        EXPECT_EQ(manager.batch_count(), 0u);
        EXPECT_EQ(TestNode::alive, before + 5); // the copies of the call are gone

        // The manager still works.
        const std::uint32_t id = manager.clone({&outside});
        EXPECT_EQ(manager.batch(id)->size(), 1u);
    }
    EXPECT_EQ(TestNode::alive, before);
}

TEST(CloneMapping, Lookup)
{
    tvx::CloneMapping mapping;
    TestNode source, copy, stranger;
    mapping.entries()[&source] = {&copy, false};
    EXPECT_EQ(mapping.lookup(&source), &copy);
    // Null maps to null, so an unset reference passes through patching; an unknown source throws
    // rather than leaving the copy pointing at an original.
    EXPECT_EQ(mapping.lookup(nullptr), nullptr);
    EXPECT_THROW(mapping.lookup(&stranger), tvx::ErrorWithCStack);
}
