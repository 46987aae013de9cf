/*
 * Tests a shared pointer whose reference counts live in slots of one process-wide table instead of
 * beside the object. The table is tested first through its own functions, then through copies,
 * assignments, moves and conversions of the pointer, and finally from several threads at once.
 * Objects that count their own destruction show when the last share went.
 */
#include "utility/shared_ptr.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Adds one to the caller's counter on destruction, so the counter must outlive the object. The
// virtual destructor lets a derived object be deleted through this type.
struct Tracked
{
    explicit Tracked(int* deaths) : deaths(deaths) {}
    virtual ~Tracked() { ++*deaths; }
    int* deaths;
};

struct DerivedTracked : Tracked
{
    using Tracked::Tracked;
};

TEST(SharedCountTable, FreedSlotIsReusedFirst)
{
    const std::int32_t a = tvx::SharedCountTable::acquire();
    const std::int32_t b = tvx::SharedCountTable::acquire();
    EXPECT_NE(a, b);
    EXPECT_EQ(tvx::SharedCountTable::add_ref(a), 2);
    EXPECT_EQ(tvx::SharedCountTable::release(a), 1);
    EXPECT_EQ(tvx::SharedCountTable::release(a), 0);
    const std::int32_t c = tvx::SharedCountTable::acquire();
    EXPECT_EQ(c, a);
    // A reused slot starts again at one share.
    EXPECT_EQ(tvx::SharedCountTable::count(c), 1);
    // Last freed, first reused.
    tvx::SharedCountTable::release(b);
    tvx::SharedCountTable::release(c);
    // b was freed before c, so c comes back first.
    EXPECT_EQ(tvx::SharedCountTable::acquire(), c);
    EXPECT_EQ(tvx::SharedCountTable::acquire(), b);
    tvx::SharedCountTable::release(b);
    tvx::SharedCountTable::release(c);
}

TEST(SharedPtr, NullHoldsNoSlot)
{
    tvx::SharedPtr<Tracked> null_ptr(nullptr);
    // -1 marks a pointer without a slot; valid slots start at 0.
    EXPECT_EQ(null_ptr.slot(), -1);
    tvx::SharedPtr<Tracked> copy(null_ptr);
    EXPECT_EQ(copy.slot(), -1);
    EXPECT_FALSE(copy);
    copy = null_ptr;
    EXPECT_EQ(copy.get(), nullptr);
}

TEST(SharedPtr, LastShareDeletes)
{
    int deaths = 0;
    {
        tvx::SharedPtr<Tracked> a(new DerivedTracked(&deaths));
        const std::int32_t slot = a.slot();
        EXPECT_GE(slot, 0);
        {
            tvx::SharedPtr<Tracked> b(a);
            EXPECT_EQ(b.slot(), slot);
            EXPECT_EQ(tvx::SharedCountTable::count(slot), 2);
            // Self-assignment and assignment of another copy change nothing.
            tvx::SharedPtr<Tracked>& same = b;
            b = same;
            b = a;
            EXPECT_EQ(tvx::SharedCountTable::count(slot), 2);
        }
        EXPECT_EQ(tvx::SharedCountTable::count(slot), 1);
        EXPECT_EQ(deaths, 0);

        // Assigning a different share drops the old one.
        tvx::SharedPtr<Tracked> other(new Tracked(&deaths));
        tvx::SharedPtr<Tracked> c(a);
        c = other;
        // c gave up its share of the first object, which leaves only a.
        EXPECT_EQ(tvx::SharedCountTable::count(slot), 1);
        a = other; // a's object had its last share here
        EXPECT_EQ(deaths, 1);
        tvx::SharedPtr<Tracked> moved(std::move(c));
        EXPECT_EQ(c.slot(), -1);
        // The three shares are other, a and moved; the move handed over c's share without adding
        // one.
        EXPECT_EQ(tvx::SharedCountTable::count(moved.slot()), 3);
        tvx::SharedPtr<DerivedTracked> derived(new DerivedTracked(&deaths));
        tvx::SharedPtr<Tracked> base(derived);
        EXPECT_EQ(base.slot(), derived.slot());
    }
    // The three are a's first object, the one held by other, and the one shared by derived and
    // base.
    EXPECT_EQ(deaths, 3);
}

TEST(SharedPtr, CopiesOnManyThreads)
{
    int deaths = 0;
    {
        tvx::SharedPtr<Tracked> shared(new Tracked(&deaths));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([shared] {
                // The counter is a plain int, so each thread needs its own.
                int own_deaths = 0;
                for (int i = 0; i < 5000; ++i) {
                    tvx::SharedPtr<Tracked> copy(shared);
                    tvx::SharedPtr<Tracked> other(new Tracked(&own_deaths));
                    other.reset();
                }
                EXPECT_EQ(own_deaths, 5000);
            });
        for (auto& t : threads)
            t.join();
        // The copies captured by the threads are gone once these are joined, leaving the outer
        // share.
        EXPECT_EQ(tvx::SharedCountTable::count(shared.slot()), 1);
    }
    EXPECT_EQ(deaths, 1);
}

} // namespace
