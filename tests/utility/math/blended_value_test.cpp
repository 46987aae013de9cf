/*
 * Checks how a tvx::BlendedValue travels from start to target as update() is fed time steps. The
 * fade is either written straight into the fields or set up by fade_to() and fade_out(), and value
 * and duration are read back afterwards.
 */
#include "utility/math/blended_value.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

struct FadeCase
{
    const char* name;
    int mode;
    float start;
    float target;
    float duration;
    std::vector<float> steps;
    float expected;
    // Keeps the full length while the fade runs and is 0 once it has ended.
    float expected_duration;
};

TEST(BlendedValue, UpdateFollowsTheFade)
{
    // Mode 1 at a quarter is 3 * 0.0625 - 2 * 0.015625 = 0.15625 of the way from 1 to 0, so
    // 0.84375. With duration 0, update() leaves the value alone whatever the target is.
    const FadeCase cases[] = {
        {"smoothstep halfway", 1, 1.0f, 0.0f, 1.0f, {0.5f}, 0.5f, 1.0f},
        {"smoothstep quarter", 1, 1.0f, 0.0f, 1.0f, {0.25f}, 0.84375f, 1.0f},
        {"linear quarter", 0, 0.0f, 2.0f, 1.0f, {0.25f}, 0.5f, 1.0f},
        {"past the end lands on target", 0, 0.0f, 0.7f, 0.5f, {0.3f, 0.3f}, 0.7f, 0.0f},
        {"later updates change nothing", 1, 0.0f, 0.7f, 0.5f, {0.6f, 0.1f, 3.0f}, 0.7f, 0.0f},
        {"standing value", 1, 0.4f, 0.9f, 0.0f, {0.5f}, 0.4f, 0.0f},
    };
    for (const FadeCase& c : cases) {
        tvx::BlendedValue v;
        v.mode = c.mode;
        v.value = v.start = c.start;
        v.target = c.target;
        v.duration = c.duration;
        for (float step : c.steps)
            v.update(step);
        EXPECT_FLOAT_EQ(v.value, c.expected) << c.name;
        EXPECT_EQ(v.duration, c.expected_duration) << c.name;
    }
}

TEST(BlendedValue, FadeOutScalesWithTheValue)
{
    tvx::BlendedValue small;
    small.value = 0.02f;
    // A value this close to zero is cut to 0 at once instead of starting a fade.
    small.fade_out(1.0f);
    EXPECT_EQ(small.value, 0.0f);
    EXPECT_EQ(small.duration, 0.0f);

    tvx::BlendedValue half;
    half.value = 0.5f;
    half.fade_out(2.0f);
    // The given time is for a full value of 1, so 2.0 * 0.5 = 1.0.
    EXPECT_FLOAT_EQ(half.duration, 1.0f);
    EXPECT_EQ(half.start, 0.5f);
    EXPECT_EQ(half.target, 0.0f);
    half.update(1.0f);
    EXPECT_EQ(half.value, 0.0f);
}

TEST(BlendedValue, AFadeOfNoNumberEndsAtOnce)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    tvx::BlendedValue to;
    to.value = 0.25f;
    to.fade_to(1.0f, nan);
    to.update(0.1f);
    EXPECT_EQ(to.value, 1.0f);
    EXPECT_EQ(to.duration, 0.0f);

    tvx::BlendedValue out;
    out.value = 0.5f;
    out.fade_out(nan);
    out.update(0.1f);
    EXPECT_EQ(out.value, 0.0f);
    EXPECT_EQ(out.duration, 0.0f);
}

} // namespace
