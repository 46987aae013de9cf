/*
 * Checks the tables behind Perlin noise: that filling them is repeatable, how the first entries
 * come from the random draws, and that gradients have unit length and p is a permutation. Filling
 * reseeds the C random generator that the rest of the program shares, so the draws after it are
 * fixed too.
 */
#include "utility/noise_tables.h"

#include "platform/system/crt_random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

TEST(NoiseTables, MovesTheGeneratorOnBy1791Draws)
{
    plat::crt_srand(0);
    int expected = 0;
    // Draw number 1792 after seed 0 is what the next caller gets once filling has used 1791. The
    // seed 12345 below must have no effect.
    for (int i = 0; i < 1792; ++i)
        expected = plat::crt_rand();
    plat::crt_srand(12345);
    tvx::init_perlin_noise();
    EXPECT_EQ(plat::crt_rand(), expected);
}

TEST(NoiseTables, TablesFromSeedZero)
{
    tvx::init_perlin_noise();
    const tvx::PerlinNoiseTables& t = tvx::perlin_noise_tables();
    // The first draws after seeding with 0 are 38, 7719, 21238, 2437, ...
    EXPECT_EQ(t.g1[0], (38 % 512 - 256) / 256.0f);
    const float x = (7719 % 512 - 256) / 256.0f;
    const float y = (21238 % 512 - 256) / 256.0f;
    const double inv = 1.0 / std::sqrt(double(x) * x + double(y) * y);
    EXPECT_EQ(t.g2[0][0], static_cast<float>(x * inv));
    EXPECT_EQ(t.g2[0][1], static_cast<float>(y * inv));

    int seen[256] = {};
    for (int i = 0; i < 256; ++i) {
        ASSERT_GE(t.p[i], 0);
        ASSERT_LT(t.p[i], 256);
        ++seen[t.p[i]];
        EXPECT_NEAR(std::hypot(t.g2[i][0], t.g2[i][1]), 1.0, 1e-6);
        EXPECT_NEAR(std::sqrt(t.g3[i][0] * t.g3[i][0] + t.g3[i][1] * t.g3[i][1] + t.g3[i][2] * t.g3[i][2]),
                    1.0, 1e-6);
        EXPECT_GE(t.g1[i], -1.0f);
        EXPECT_LT(t.g1[i], 1.0f);
    }
    EXPECT_TRUE(std::all_of(std::begin(seen), std::end(seen), [](int n) { return n == 1; }));
    EXPECT_FALSE(std::is_sorted(t.p, t.p + 256)); // shuffled
    // The first 258 entries are repeated from index 256, so an index up to 513 needs no wrapping.
    for (int i = 0; i < 258; ++i) {
        EXPECT_EQ(t.p[256 + i], t.p[i]);
        EXPECT_EQ(t.g1[256 + i], t.g1[i]);
        EXPECT_EQ(t.g3[256 + i][2], t.g3[i][2]);
    }
}

TEST(NoiseTables, SecondRunIsIdentical)
{
    tvx::init_perlin_noise();
    // A copy is needed because the next run overwrites the same tables.
    auto first = std::make_unique<tvx::PerlinNoiseTables>(tvx::perlin_noise_tables());
    tvx::init_perlin_noise();
    EXPECT_EQ(std::memcmp(first.get(), &tvx::perlin_noise_tables(), sizeof(tvx::PerlinNoiseTables)), 0);
}

} // namespace
