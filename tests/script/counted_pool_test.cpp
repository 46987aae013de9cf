#include <gtest/gtest.h>

#include "script/counted_pool.h"

namespace {

TEST(CountedPool, FreedSlotsAreReusedMostRecentFirst)
{
    tvx::CountedPool<int> pool;
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(pool.allocate(), i);
        pool.retain(i);
    }
    EXPECT_EQ(pool.live_count(), 8);
    EXPECT_TRUE(pool.release(4));
    EXPECT_TRUE(pool.release(7));
    EXPECT_EQ(pool.live_count(), 6);
    // The free list is threaded through the count words as negated links:
    // 7 -> 4 -> end (the last free slot holds 1).
    EXPECT_EQ(pool.free_head(), 7);
    EXPECT_EQ(pool.count(7), -4);
    EXPECT_EQ(pool.count(4), 1);
    EXPECT_FALSE(pool.in_use(4));
    EXPECT_EQ(pool.allocate(), 7);
    EXPECT_EQ(pool.count(7), 0);
    EXPECT_EQ(pool.allocate(), 4);
    EXPECT_EQ(pool.free_head(), -1);
    EXPECT_EQ(pool.allocate(), 8);
    EXPECT_EQ(pool.size(), 9);
}

TEST(CountedPool, CountsTrackReferencesAndFreeAtZero)
{
    tvx::CountedPool<double> pool;
    auto s = pool.allocate();
    pool[s] = 2.5;
    pool.retain(s);
    pool.retain(s);
    EXPECT_FALSE(pool.release(s));
    EXPECT_TRUE(pool.in_use(s));
    EXPECT_TRUE(pool.release(s));
    EXPECT_FALSE(pool.in_use(s));
    // A freed record keeps its contents until the slot is taken again.
    EXPECT_EQ(pool[s], 2.5);
    // Releasing a free slot is a caller bug and must not corrupt the list.
    EXPECT_THROW(pool.release(s), std::logic_error);
    EXPECT_THROW(pool.retain(99), std::out_of_range);
}

} // namespace
