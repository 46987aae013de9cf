/*
 * Tests a process-wide list of callbacks that run in the order they were added. Each callback
 * appends a letter to g_log, so the log shows which ran and in what order. Several of them change
 * the list or start a run from inside a run, which pins when such changes take effect.
 */
#include "utility/static_run_container.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string g_log;
void a()
{
    g_log += 'a';
}
void b()
{
    g_log += 'b';
}
void c()
{
    g_log += 'c';
}
void removes_itself()
{
    g_log += 'r';
    tvx::StaticRunContainer::remove(removes_itself);
}
void removes_c()
{
    g_log += 'x';
    tvx::StaticRunContainer::remove(c);
}
void nested_run()
{
    g_log += 'n';
    tvx::StaticRunContainer::run();
}
void adds_b()
{
    g_log += '+';
    tvx::StaticRunContainer::add(b);
}
void throws()
{
    throw 7;
}

class StaticRunContainerTest : public ::testing::Test
{
  protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear()
    {
        // The container outlives each test, so a new callback must be listed here too or it would
        // leak into later tests.
        for (auto f : {a, b, c, removes_itself, removes_c, nested_run, adds_b, throws})
            tvx::StaticRunContainer::remove(f);
        g_log.clear();
    }
    static std::string run()
    {
        g_log.clear();
        tvx::StaticRunContainer::run();
        return g_log;
    }
};

TEST_F(StaticRunContainerTest, OrderDuplicatesAndNulls)
{
    EXPECT_EQ(run(), ""); // nothing registered
    tvx::StaticRunContainer::add(a);
    tvx::StaticRunContainer::add(b);
    tvx::StaticRunContainer::add(a); // registered once
    tvx::StaticRunContainer::add(nullptr);
    tvx::StaticRunContainer::remove(nullptr);
    tvx::StaticRunContainer::remove(c); // not registered: nothing happens
    EXPECT_EQ(run(), "ab");
    tvx::StaticRunContainer::remove(a); // one removal suffices
    EXPECT_EQ(run(), "b");
}

TEST_F(StaticRunContainerTest, RemovalsDuringARunTakeEffectAfterIt)
{
    tvx::StaticRunContainer::add(removes_itself);
    tvx::StaticRunContainer::add(removes_c);
    tvx::StaticRunContainer::add(c);
    EXPECT_EQ(run(), "rxc"); // c still runs in this run
    // Both removals have been applied by now, which leaves only removes_c.
    EXPECT_EQ(run(), "x");
}

TEST_F(StaticRunContainerTest, NoNestedRunAndAddsJoinTheRun)
{
    tvx::StaticRunContainer::add(nested_run);
    tvx::StaticRunContainer::add(adds_b);
    tvx::StaticRunContainer::add(a);
    // The inner run does nothing, and b, added during the run, is appended after a and still runs.
    // The second run gives the same log because b is already registered.
    EXPECT_EQ(run(), "n+ab");
    EXPECT_EQ(run(), "n+ab");
}

TEST_F(StaticRunContainerTest, ThrowingCallbackLeavesTheContainerUsable)
{
    tvx::StaticRunContainer::add(removes_itself);
    tvx::StaticRunContainer::add(throws);
    EXPECT_THROW(tvx::StaticRunContainer::run(), int);
    // Without this removal the next run would throw again.
    tvx::StaticRunContainer::remove(throws);
    tvx::StaticRunContainer::add(a);
    EXPECT_EQ(run(), "a"); // the pending removal was applied, and runs work again
}

} // namespace
