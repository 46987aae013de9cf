/*
 * Pins a square root read from a precomputed table: exact roots, relative precision, which
 * argument bits count, and what the entries hold. The table is global and already usable during
 * static initialisation. The last test fills it again in place and compares it with a copy taken
 * before.
 */
#include "utility/math/sqrt_table.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

// Looked up by a static initialiser of this file: the table must be ready.
const float g_root_at_start_up = tvx::sqrt_from_table(4.0f);

TEST(SqrtTable, ReadyForStaticInitialisers)
{
    EXPECT_EQ(g_root_at_start_up, 2.0f);
}

TEST(SqrtTable, ExactAndNearestRoots)
{
    EXPECT_EQ(tvx::sqrt_from_table(4.0f), 2.0f);
    EXPECT_EQ(tvx::sqrt_from_table(1.0f), 1.0f);
    EXPECT_EQ(tvx::sqrt_from_table(0.25f), 0.5f);
    EXPECT_EQ(tvx::sqrt_from_table(2.0f), static_cast<float>(std::sqrt(2.0)));
    EXPECT_EQ(tvx::sqrt_from_table(9.0f), 3.0f);
    // The tolerance is relative. Dropping all but 15 mantissa bits changes the argument by less
    // than 2^-15, about 3.1e-5, and the root by half that.
    EXPECT_NEAR(tvx::sqrt_from_table(1e-30f), 1e-15f, 1e-15f * 2e-5f);
    EXPECT_NEAR(tvx::sqrt_from_table(1e30f), 1e15f, 1e15f * 2e-5f);
}

TEST(SqrtTable, LowEightMantissaBitsDoNotMatter)
{
    for (float x : {1.7f, 3.3f, 123.456f, 0.01f}) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(x) & ~0xFFu;
        const float base = tvx::sqrt_from_table(std::bit_cast<float>(bits));
        for (std::uint32_t low = 1; low < 256; low += 17)
            EXPECT_EQ(tvx::sqrt_from_table(std::bit_cast<float>(bits | low)), base) << x;
        // Within the precision of 15 mantissa bits of the argument.
        EXPECT_NEAR(base, std::sqrt(x), std::sqrt(x) * 2e-5);
    }
}

TEST(SqrtTable, EntriesAndRefill)
{
    EXPECT_EQ(tvx::sqrt_table[0], 0u); // sqrt(1) = 1
    // 15 mantissa bits give 32768 values, so this entry opens the table's second half. The mask
    // leaves the mantissa of sqrt(2).
    EXPECT_EQ(tvx::sqrt_table[32768],
              std::bit_cast<std::uint32_t>(static_cast<float>(std::sqrt(2.0))) & 0x7FFFFFu);
    for (std::uint32_t i = 0; i < 65536; i += 997)
        ASSERT_EQ(tvx::sqrt_table[i] & ~0x7FFFFFu, 0u);
    auto copy = std::make_unique<std::uint32_t[]>(65536);
    std::memcpy(copy.get(), tvx::sqrt_table, sizeof tvx::sqrt_table);
    tvx::init_sqrt_tables();
    EXPECT_EQ(std::memcmp(copy.get(), tvx::sqrt_table, sizeof tvx::sqrt_table), 0);
}

} // namespace
