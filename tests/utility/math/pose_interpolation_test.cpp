/*
 * Tests blending between two polar coordinates and between two camera poses. Spin is an angle, so
 * the first spin is shifted by whole turns to lie near the second before blending, while radius
 * and pitch blend in a straight line. The directed variant also takes a flag by reference that
 * settles which way to go when the spins are exactly opposite. Camera poses are given two such
 * flags, which the caller keeps between the steps of one transition.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "utility/math/pose_interpolation.h"

using tvx::CameraPose;
using tvx::Polar;
using tvx::Vector3;

namespace {

constexpr float half_turn = 3.1415927f;

struct SpinCase
{
    const char* what;
    float from;
    float to;
    float s;
    float want;
};

TEST(PolarInterpolation, SpinTakesTheShortArc)
{
    // In the first case 3 becomes 3 - 2pi = -3.283, and halfway from there to -3 is -pi. Since the
    // second spin stays put, factor 1 returns it unchanged and factor 0 may return the first spin
    // some turns away.
    const SpinCase cases[] = {
        {"through pi, not through 0", 3.0f, -3.0f, 0.5f, -half_turn},
        {"through 0", 0.5f, -0.5f, 0.5f, 0.0f},
        {"factor 0 keeps the first spin", 1.0f, 2.0f, 0.0f, 1.0f},
        {"factor 1 gives the second spin", 3.0f, -3.0f, 1.0f, -3.0f},
        {"whole turns away", 1.0f + 4.0f * 6.2831855f, 1.5f, 0.5f, 1.25f},
        {"far off", 1.0f + 1000.0f * 6.2831855f, 1.5f, 0.0f, 1.0f},
    };
    for (const SpinCase& c : cases) {
        const Polar got = tvx::interpolate_polar({1, 0, c.from}, {1, 0, c.to}, c.s);
        // Near 1000 turns floats are about 0.0005 apart, which is why the tolerance is this wide.
        EXPECT_NEAR(got.spin, c.want, 2e-3f) << c.what;
        std::uint8_t flag = 0;
        const Polar directed = tvx::interpolate_polar_directed({1, 0, c.from}, {1, 0, c.to}, c.s, flag);
        EXPECT_NEAR(directed.spin, c.want, 2e-3f) << c.what;
    }
}

TEST(PolarInterpolation, RadiusAndPitchBlendLinearlyWithoutClamping)
{
    // Factor 1.5 runs past the second input: 2 + 1.5 * 2 = 5 and 0.5 - 1.5 * 1 = -1.
    const Polar got = tvx::interpolate_polar({2, 0.5f, 0}, {4, -0.5f, 0}, 1.5f);
    EXPECT_FLOAT_EQ(got.r, 5.0f);
    EXPECT_FLOAT_EQ(got.pitch, -1.0f);
}

TEST(PolarInterpolation, OppositeSpinsFollowTheTurningFlag)
{
    struct Case
    {
        std::uint8_t flag;
        float want_at_half;
        std::uint8_t flag_after;
    };
    // From 0 to pi: clear turns down through 3pi/2 (as 2pi -> pi), set up
    // through pi/2.
    const Case cases[] = {{0, 1.5f * half_turn, 0}, {1, 0.5f * half_turn, 1}};
    for (const Case& c : cases) {
        // A copy, because the call can write to the flag and the table is const. The second call
        // below gets whatever the first one left.
        std::uint8_t flag = c.flag;
        const Polar half = tvx::interpolate_polar_directed({1, 0, 0}, {1, 0, half_turn}, 0.5f, flag);
        EXPECT_NEAR(half.spin, c.want_at_half, 1e-5f);
        EXPECT_EQ(flag, c.flag_after);
        // The next step of the same transition keeps the direction.
        const Polar later = tvx::interpolate_polar_directed({1, 0, 0}, {1, 0, half_turn}, 0.75f, flag);
        // Another quarter of the way moves a quarter of pi: from 1.5pi down to 1.25pi, or from
        // 0.5pi up to 0.75pi.
        EXPECT_NEAR(later.spin, c.want_at_half + (c.flag ? 0.25f : -0.25f) * half_turn, 1e-5f);
        EXPECT_EQ(flag, c.flag_after);
    }
}

TEST(PolarInterpolation, NonFiniteSpinsPassThroughWithoutHanging)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // No number of whole turns brings an infinite or NaN spin into range, so the wrapping must
    // give up rather than loop.
    const float spins[][2] = {{inf, 0.0f}, {0.0f, inf}, {nan, 1.0f}, {1.0f, nan}, {-inf, inf}};
    for (const auto& s : spins) {
        const Polar got = tvx::interpolate_polar({1, 0, s[0]}, {1, 0, s[1]}, 0.5f);
        EXPECT_FALSE(std::isfinite(got.spin));
        std::uint8_t flag = 0;
        const Polar directed = tvx::interpolate_polar_directed({1, 0, s[0]}, {1, 0, s[1]}, 0.5f, flag);
        EXPECT_FALSE(std::isfinite(directed.spin));
    }
}

TEST(CameraPoseInterpolation, KeepsTheDistanceToTheBlendedTarget)
{
    // A camera 10 units east of its target and one 10 units north of it.
    const CameraPose east{{10, 0, 0}, {0, 0, 0}, {1, 0, 0}};
    const CameraPose north{{0, 10, 0}, {0, 0, 0}, {0, 1, 0}};
    std::uint8_t flags[2] = {0, 0};
    const CameraPose half = tvx::interpolate_camera_pose(east, north, 0.5f, flags);
    // Blending both points in a straight line would leave the target at the origin, only 7.07 from
    // (5, 5, 0). Blending the offset as a polar keeps its length at 10 and puts the target near
    // (-2.07, -2.07, 0).
    EXPECT_NEAR((half.target - half.position).length(), 10.0f, 1e-4f);
    EXPECT_NEAR(half.position.x, 5.0f, 1e-5f);
    EXPECT_NEAR(half.position.y, 5.0f, 1e-5f);
    // The direction is turned as well, by half of the quarter turn between +X and +Y, so it stays
    // at unit length instead of shrinking to 0.707.
    EXPECT_NEAR(half.direction.length(), 1.0f, 1e-5f);
    EXPECT_NEAR(half.direction.x, std::sqrt(0.5f), 1e-5f);
    EXPECT_NEAR(half.direction.y, std::sqrt(0.5f), 1e-5f);

    const CameraPose start = tvx::interpolate_camera_pose(east, north, 0.0f, flags);
    EXPECT_NEAR(start.target.x, 0.0f, 1e-5f);
    EXPECT_NEAR(start.target.y, 0.0f, 1e-5f);
    const CameraPose end = tvx::interpolate_camera_pose(east, north, 1.0f, flags);
    EXPECT_NEAR(end.target.x, 0.0f, 1e-5f);
    EXPECT_NEAR(end.target.y, 0.0f, 1e-5f);
}

TEST(CameraPoseInterpolation, TargetAtThePositionIsAZeroOffset)
{
    const CameraPose a{{1, 2, 3}, {1, 2, 3}, {0, 0, 1}};
    const CameraPose b{{3, 2, 1}, {3, 2, 1}, {0, 0, 1}};
    std::uint8_t flags[2] = {0, 0};
    const CameraPose half = tvx::interpolate_camera_pose(a, b, 0.5f, flags);
    // A zero offset has radius 0 at both ends, so it stays 0 and the two points match exactly.
    EXPECT_EQ(half.target, half.position);
    EXPECT_NEAR(half.direction.z, 1.0f, 1e-6f);
    EXPECT_EQ(flags[0], 0);
}

} // namespace
