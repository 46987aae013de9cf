/*
 * Checks the platform's clock, recursive lock, virtual memory and thread helpers directly against
 * the running system. The lock tests probe from a second thread, because a recursive lock would
 * let its owner in again and prove nothing. The memory test follows the required order: reserve a
 * range, commit a page inside it, then touch that page.
 */
#include "platform/system/clock.h"
#include "platform/system/lock.h"
#include "platform/system/thread.h"
#include "platform/system/virtual_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(Clock, MonotonicNanoseconds)
{
    EXPECT_EQ(plat::clock_frequency(), 1000000000);
    const std::int64_t a = plat::clock_counter();
    const std::int64_t b = plat::clock_counter();
    // Two reads may fall on the same tick, so equal values are allowed.
    EXPECT_LE(a, b);
    // 1500001000 - 1000 is 1500000000 nanoseconds, which is 1.5 seconds.
    EXPECT_DOUBLE_EQ(plat::clock_seconds_between(1000, 1500001000), 1.5);
}

// The lock is usable from static storage without any set-up.
constinit plat::RecursiveLock g_static_lock;

TEST(Lock, ReentrantAndExclusive)
{
    {
        plat::LockGuard outer(g_static_lock);
        plat::LockGuard inner(g_static_lock); // same thread: no deadlock
        // Starts as true, so the check passes only if try_lock() really returned false.
        bool other_got_it = true;
        std::thread([&] { other_got_it = g_static_lock.try_lock(); }).join();
        EXPECT_FALSE(other_got_it);
    }
    // Both guards are gone here. Had either level stayed held, the other thread would still be
    // kept out.
    bool other_got_it = false;
    std::thread([&] {
        other_got_it = g_static_lock.try_lock();
        if (other_got_it)
            g_static_lock.unlock();
    }).join();
    EXPECT_TRUE(other_got_it);

    // Counting under the lock from several threads loses nothing.
    plat::RecursiveLock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                plat::LockGuard guard(lock);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    // 4 threads times 10000 increments; an unguarded ++ could lose some.
    EXPECT_EQ(counter, 40000);
}

TEST(Lock, GuardReleasesOnException)
{
    plat::RecursiveLock lock;
    try {
        plat::LockGuard guard(lock);
        throw 1;
    } catch (int) {
    }
    // The guard's destructor ran while the exception unwound, before the handler was entered.
    bool other_got_it = false;
    std::thread([&] {
        other_got_it = lock.try_lock();
        if (other_got_it)
            lock.unlock();
    }).join();
    EXPECT_TRUE(other_got_it);
}

TEST(VirtualMemory, ReserveAndCommit)
{
    EXPECT_EQ(plat::virtual_memory_page_size(), 4096u);
    EXPECT_EQ(plat::reserve_virtual_memory(0), nullptr);
    const std::size_t size = 64 * 4096;
    auto* base = static_cast<unsigned char*>(plat::reserve_virtual_memory(size));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base) % 4096, 0u);
    // The fourth of 64 pages, at offset 12288, so committing is tested away from the start of the
    // reservation.
    unsigned char* page = base + 3 * 4096;
    EXPECT_EQ(plat::commit_virtual_memory(page, 4096), page);
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(page[i], 0);
    std::memset(page, 0xAB, 4096);
    EXPECT_EQ(page[4095], 0xAB);
    EXPECT_EQ(plat::commit_virtual_memory(nullptr, 4096), nullptr);
    // An impossible reservation fails with null instead of crashing.
    EXPECT_EQ(plat::reserve_virtual_memory(std::size_t(1) << 62), nullptr);
}

TEST(Thread, Helpers)
{
    EXPECT_GE(plat::hardware_threads(), 1u);
    plat::sleep_milliseconds(0);
    plat::sleep_seconds(0.0);
}

} // namespace
