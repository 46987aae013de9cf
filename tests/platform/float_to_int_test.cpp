/*
 * Pins what the float to integer conversions return, edge inputs included, where a plain C++ cast
 * would be undefined. Fractions are cut toward zero; NaN, infinities and values too large for a
 * signed type give that type's minimum.
 */
#include "platform/system/float_to_int.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(FloatToInt, Int32Table)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        double in;
        std::int32_t out;
    };
    const Case cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {1.9, 1},
        {-1.9, -1},
        {2147483647.0, 2147483647},
        {2147483647.9, 2147483647},
        {2147483648.0, INT32_MIN},
        {-2147483648.0, INT32_MIN},
        {-2147483648.9, INT32_MIN}, // truncates to -2^31, which fits
        {-2147483649.0, INT32_MIN},
        {1e10, INT32_MIN},
        {-1e10, INT32_MIN},
        {inf, INT32_MIN},
        {-inf, INT32_MIN},
        {nan, INT32_MIN},
        {-nan, INT32_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plat::float_to_int32(c.in), c.out) << c.in;
    // 2147483520 is 2^31 - 128, the largest float below 2^31; the next float up is 2^31 itself,
    // which no longer fits.
    EXPECT_EQ(plat::float_to_int32(2147483520.0f), 2147483520);
    EXPECT_EQ(plat::float_to_int32(2147483648.0f), INT32_MIN);
    EXPECT_EQ(plat::float_to_int32(-3.99f), -3);
}

TEST(FloatToInt, Int64AndUnsignedTable)
{
    // 2^63 - 1024, the largest double below 2^63.
    EXPECT_EQ(plat::float_to_int64(9.2233720368547748e18), 9223372036854774784LL);
    EXPECT_EQ(plat::float_to_int64(9223372036854775808.0), INT64_MIN);
    EXPECT_EQ(plat::float_to_int64(-9223372036854775808.0), INT64_MIN);
    EXPECT_EQ(plat::float_to_int64(-12.7), -12);
    EXPECT_EQ(plat::float_to_int64(std::numeric_limits<double>::quiet_NaN()), INT64_MIN);
    EXPECT_EQ(plat::float_to_int64(1e30f), INT64_MIN);
    // The unsigned results here equal the low 32 bits of the 64-bit ones: NaN gives INT64_MIN,
    // whose low half is 0.
    EXPECT_EQ(plat::float_to_uint32(3000000000.0), 3000000000u);
    EXPECT_EQ(plat::float_to_uint32(-1.0), 0xFFFFFFFFu);
    EXPECT_EQ(plat::float_to_uint32(std::numeric_limits<double>::quiet_NaN()), 0u);
}

} // namespace
