#include "platform/system/crt_random.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(CrtRandom, FirstDrawsFromTheStartState)
{
    // A thread that never seeded starts at 1, like a seed of 1.
    int fresh[5] = {};
    std::thread([&] {
        for (int& v : fresh)
            v = plat::crt_rand();
    }).join();
    const int expected[5] = {41, 18467, 6334, 26500, 19169};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(fresh[i], expected[i]) << i;

    plat::crt_srand(1);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(plat::crt_rand(), expected[i]) << i;
}

TEST(CrtRandom, SeedZeroAndStateUpdate)
{
    plat::crt_srand(0);
    EXPECT_EQ(plat::crt_rand(), 38);
    EXPECT_EQ(plat::crt_rand(), 7719);
    EXPECT_EQ(plat::crt_rand(), 21238);
    plat::crt_srand(0);
    plat::crt_rand();
    EXPECT_EQ(plat::crt_random_state(), 2531011u);
    // The state wraps modulo 2^32 and outputs stay within 15 bits.
    plat::crt_srand(0xFFFFFFFFu);
    for (int i = 0; i < 1000; ++i) {
        const int v = plat::crt_rand();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, plat::CRT_RAND_MAX);
    }
}

TEST(CrtRandom, EachThreadHasItsOwnState)
{
    plat::crt_srand(12345);
    const int mine = plat::crt_rand();
    int other_first = -1;
    std::thread([&] {
        plat::crt_srand(12345);
        plat::crt_rand();
        plat::crt_rand();
        plat::crt_srand(99);
        other_first = plat::crt_rand();
    }).join();
    plat::crt_srand(12345);
    EXPECT_EQ(plat::crt_rand(), mine); // the other thread did not disturb this one
    plat::crt_srand(99);
    EXPECT_EQ(plat::crt_rand(), other_first);
}

} // namespace
