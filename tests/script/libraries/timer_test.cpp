/*
 * Checks a tick counter against a hand-driven clock, and a tree of timers in which updating the
 * root sends its step down to the children. A child scales the step it receives by its multiplier,
 * caps it at its maximum step, and passes the result on to its own children; a paused child passes
 * on zero. Links between timers are plain pointers kept on both sides, so the later tests change,
 * copy and destroy either end and check that the other end is updated. Most expected values are
 * compared exactly, which also fixes where rounding to float happens.
 */
#include "script/libraries/timer.h"

#include <cfloat>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "utility/high_resolution_counter.h"

using tvx::HighResolutionCounter;
using tvx::ManualCounterSource;

namespace {
using tvx::ChildTimer;
using tvx::Timer;

TEST(HighResolutionCounter, SecondsBetweenReadings)
{
    // The manual source has to exist before the counter, because the counter takes its start and
    // last readings from the current source when it is built.
    ManualCounterSource clock(5'000'000'000);
    HighResolutionCounter counter;
    EXPECT_EQ(counter.frequency, 1'000'000'000);
    EXPECT_EQ(counter.start, 5'000'000'000);
    EXPECT_EQ(counter.last, 5'000'000'000);

    EXPECT_EQ(counter.seconds_between(7, 7), 0.0);
    // The first argument is the later reading: (1.5e9 - 3e9) / 1e9 ticks per second gives -1.5, so
    // a reversed pair yields a negative time instead of wrapping.
    EXPECT_DOUBLE_EQ(counter.seconds_between(1'500'000'000, 3'000'000'000), -1.5);
    // A quarter second at 1e9 ticks per second adds 250,000,000 ticks, which moves the clock from
    // 5e9 to 5.25e9.
    clock.advance_seconds(0.25);
    EXPECT_DOUBLE_EQ(counter.seconds_since(counter.start), 0.25);
    EXPECT_EQ(HighResolutionCounter::now(), 5'250'000'000);
}

TEST(HighResolutionCounter, ManualSourceRestoresThePreviousOne)
{
    ManualCounterSource outer(100);
    {
        // Sources nest like a stack: while inner lives its 7 is read, and its destructor puts
        // outer back rather than the real clock.
        ManualCounterSource inner(7);
        EXPECT_EQ(HighResolutionCounter::now(), 7);
    }
    EXPECT_EQ(HighResolutionCounter::now(), 100);
}

TEST(HighResolutionCounter, RealClockIsMonotonic)
{
    const std::int64_t a = HighResolutionCounter::now();
    const std::int64_t b = HighResolutionCounter::now();
    // Equality is allowed because two quick readings may fall on the same tick.
    EXPECT_LE(a, b);
}

TEST(Timer, UpdateAccumulatesInDoublePrecision)
{
    Timer root;
    EXPECT_EQ(root.time(), 0.0f);
    EXPECT_EQ(root.delta_time(), 0.0f);
    double expected = 0.0;
    for (int i = 0; i < 100000; ++i) {
        root.update(0.016f);
        // The float step is widened and summed in a double, in the same order as the timer does
        // it, so the totals can be compared bit for bit. Summing in a float would drift over
        // 100000 steps.
        expected += 0.016f;
    }
    EXPECT_EQ(root.exact_time(), expected);
    EXPECT_EQ(root.time(), static_cast<float>(expected));
    EXPECT_EQ(root.delta_time(), 0.016f);
}

TEST(ChildTimer, StepsFollowMultipliersAndClamps)
{
    Timer root;
    ChildTimer child(&root, false);
    ChildTimer grandchild(&child, false);
    child.set_multiplier(2.0f);
    grandchild.set_multiplier(0.5f);

    root.update(0.05f);
    EXPECT_EQ(child.delta_time(), 0.05f * 2.0f);
    EXPECT_EQ(grandchild.delta_time(), 0.05f * 2.0f * 0.5f);

    // The child's step is now 0.05 * 2 = 0.1, cut to 0.08. The grandchild scales the cut step,
    // 0.08 * 0.5 = 0.04, and not the raw one, which would give 0.05.
    child.set_max_step(0.08f);
    root.update(0.05f);
    EXPECT_EQ(child.delta_time(), 0.08f);
    EXPECT_EQ(grandchild.delta_time(), 0.04f);
    // The total is the double sum of both float steps, about 0.05 + 0.04 = 0.09, rounded to float
    // at the end.
    EXPECT_EQ(grandchild.time(), static_cast<float>(static_cast<double>(0.05f) + 0.04f));
}

TEST(ChildTimer, NegativeStepsRunBackwardsUnclamped)
{
    Timer root;
    ChildTimer child(&root, false);
    child.set_multiplier(-3.0f);
    // The limit applies upwards only: 1 * -3 = -3 passes through although its size is far above
    // 0.1.
    child.set_max_step(0.1f);
    root.update(1.0f);
    EXPECT_EQ(child.delta_time(), -3.0f);
    EXPECT_EQ(child.time(), -3.0f);
}

TEST(ChildTimer, PausedSubtreeStandsStill)
{
    Timer root;
    ChildTimer child(&root, false);
    ChildTimer grandchild(&child, false);
    grandchild.set_multiplier(10.0f);
    root.update(1.0f);
    child.pause();
    EXPECT_TRUE(child.is_paused());
    // The paused child hands down a step of 0, and 0 * 10 is still 0, so the grandchild stops
    // without being paused itself.
    root.update(1.0f);
    EXPECT_EQ(child.delta_time(), 0.0f);
    EXPECT_EQ(grandchild.delta_time(), 0.0f);
    EXPECT_EQ(child.time(), 1.0f);
    EXPECT_EQ(grandchild.time(), 10.0f);
    child.play();
    root.update(1.0f);
    EXPECT_EQ(grandchild.time(), 20.0f);
}

TEST(ChildTimer, ResetReachesOnlyFollowingDescendants)
{
    Timer root;
    ChildTimer following(&root, true);
    ChildTimer paused_following(&following, true);
    ChildTimer not_following(&root, false);
    ChildTimer under_not_following(&not_following, true);
    // Pausing stops steps but must not stop a reset from arriving.
    paused_following.pause();
    root.update(5.0f);
    root.update(5.0f);

    // The reset ends at not_following. Its child asks to follow, but its own parent was not reset,
    // so it keeps its 10 seconds as well.
    root.reset();
    EXPECT_EQ(root.time(), 0.0f);
    EXPECT_EQ(following.time(), 0.0f);
    EXPECT_EQ(paused_following.time(), 0.0f);
    EXPECT_EQ(not_following.time(), 10.0f);
    EXPECT_EQ(under_not_following.time(), 10.0f);
}

TEST(ChildTimer, ConstructionTakesParentStepAndMaybeTime)
{
    Timer root;
    root.update(12.3456789f);
    root.update(0.5f);
    ChildTimer following(&root, true);
    ChildTimer not_following(&root, false);
    EXPECT_EQ(following.time(), static_cast<float>(root.exact_time()));
    // A following child starts from the parent's time already rounded to float, not from the exact
    // double.
    EXPECT_EQ(following.exact_time(), static_cast<double>(static_cast<float>(root.exact_time())));
    EXPECT_EQ(following.delta_time(), 0.5f);
    EXPECT_EQ(not_following.time(), 0.0f);
    // The parent's latest step is copied even when its time is not, so a new child reports 0.5
    // before its first update.
    EXPECT_EQ(not_following.delta_time(), 0.5f);
    EXPECT_EQ(following.multiplier(), 1.0f);
    EXPECT_FALSE(following.is_paused());
    EXPECT_EQ(following.max_step(), FLT_MAX);
    EXPECT_EQ(root.children().size(), 2u);
}

TEST(ChildTimer, SetParentMovesBetweenParents)
{
    Timer a;
    Timer b;
    b.update(3.0f);
    ChildTimer first(&a, true);
    ChildTimer child(&a, true);
    ChildTimer last(&a, true);
    // Moving the middle child must leave the others in their order. As a follower it also takes
    // over the new parent's time and step, both 3.
    child.set_parent(&b);
    EXPECT_EQ(child.parent(), &b);
    ASSERT_EQ(a.children().size(), 2u);
    EXPECT_EQ(a.children()[0], static_cast<tvx::ChildTimerBase*>(&first));
    EXPECT_EQ(a.children()[1], static_cast<tvx::ChildTimerBase*>(&last));
    EXPECT_EQ(child.time(), 3.0f);
    EXPECT_EQ(child.delta_time(), 3.0f);
    a.update(1.0f);
    EXPECT_EQ(child.time(), 3.0f);
    b.update(1.0f);
    EXPECT_EQ(child.time(), 4.0f);
}

TEST(ChildTimer, RefusesMissingParentAndCycles)
{
    EXPECT_THROW(ChildTimer(nullptr, false), std::invalid_argument);

    Timer root;
    ChildTimer child(&root, false);
    ChildTimer grandchild(&child, false);
    EXPECT_THROW(child.set_parent(&child), std::invalid_argument);
    EXPECT_THROW(child.set_parent(&grandchild), std::invalid_argument);
    // A refused call must leave the tree as it was: the parent is unchanged and the child is still
    // listed once.
    EXPECT_EQ(child.parent(), &root);
    EXPECT_EQ(root.children().size(), 1u);
}

TEST(ChildTimer, DestroyedParentLeavesChildrenDetached)
{
    // The root is a bare allocation that the child timer does not own, so it outlives parent and
    // is deleted by hand at the end.
    auto parent = std::make_unique<ChildTimer>(new Timer, false);
    Timer* root = parent->parent();
    auto child = std::make_unique<ChildTimer>(parent.get(), false);
    root->update(1.0f);
    parent.reset();
    EXPECT_EQ(child->parent(), nullptr);
    EXPECT_TRUE(root->children().empty());

    // The orphan can be attached elsewhere and destroyed without touching the old parent.
    child->set_parent(root);
    root->update(2.0f);
    // The second gained through the old parent is kept, since a child that does not follow keeps
    // its time on attaching: 1 + 2 = 3.
    EXPECT_EQ(child->time(), 3.0f);
    child.reset();
    EXPECT_TRUE(root->children().empty());
    delete root;
}

TEST(ChildTimer, RootDestroyedBeforeChild)
{
    auto root = std::make_unique<Timer>();
    ChildTimer child(root.get(), false);
    root.reset();
    EXPECT_EQ(child.parent(), nullptr);
    // Destroying the child at the end of the test must not touch the freed root.
}

TEST(ChildTimer, AssignmentKeepsOwnChildren)
{
    Timer old_parent;
    Timer new_parent;
    new_parent.update(7.0f);
    ChildTimer held(&old_parent, true);
    ChildTimer below(&held, true);
    held.set_multiplier(4.0f);
    held.pause();

    {
        ChildTimer fresh(&new_parent, true);
        // Assignment copies parent, multiplier, pause state and time. When fresh dies at the end
        // of the block it removes its own entry, which leaves held as the one child of new_parent.
        held = fresh;
    }
    EXPECT_EQ(held.parent(), &new_parent);
    EXPECT_TRUE(old_parent.children().empty());
    ASSERT_EQ(new_parent.children().size(), 1u);
    EXPECT_EQ(held.multiplier(), 1.0f);
    EXPECT_FALSE(held.is_paused());
    EXPECT_EQ(held.time(), 7.0f);
    ASSERT_EQ(held.children().size(), 1u);
    EXPECT_EQ(below.parent(), &held);
    // Below follows held, so the jump to 7 made by the assignment reaches it too.
    EXPECT_EQ(below.time(), 7.0f);
    new_parent.update(1.0f);
    EXPECT_EQ(below.time(), 8.0f);
}

TEST(Timer, RemoveChildIgnoresUnknownPointers)
{
    Timer root;
    ChildTimer child(&root, false);
    Timer other;
    ChildTimer stranger(&other, false);
    // The stranger is listed under another timer, so the root finds no match and leaves its list
    // alone.
    root.remove_child(&stranger);
    EXPECT_EQ(root.children().size(), 1u);
}
} // namespace
