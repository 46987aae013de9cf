// Echo placement and occlusion levels in tables of positions.
#include "sound/echo.h"
#include "sound/occlusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using tvx::Vector3;

struct EchoCase
{
    Vector3 emitter;
    float echo_distance;
    Vector3 direction;
    Vector3 expected;
    float delay;
};

TEST(Echo, PlacementAroundTheListenerAtTheEmittersHeight)
{
    const std::vector<EchoCase> cases = {
        {{1000, 0, 50}, 500, {0, 1, 0}, {0, 1500, 50}, 0.0293867f},
        {{1000, 0, 50}, 2000, {0, 1, 0}, {0, 1500, 50}, 0.1175468f},
        {{100, 0, -20}, 500, {1, 0, 0}, {601.9804f, 0, -20}, 0.0293867f}, // dist = 101.98
        {{0, 0, 0}, 0, {0, -1, 0}, {0, 0, 0}, 0.0f},
    };
    for (const EchoCase& c : cases) {
        openal::EchoSettings milieu;
        milieu.echo_distance = c.echo_distance;
        milieu.echo_direction = c.direction;
        openal::EchoAngle angle;
        const auto out =
            openal::place_echo({0, 0, 0}, {0, 1, 0}, c.emitter, milieu, angle, 0.0, [] { return 0; });
        EXPECT_NEAR(out.position.x, c.expected.x, 1e-3) << c.echo_distance;
        EXPECT_NEAR(out.position.y, c.expected.y, 1e-3) << c.echo_distance;
        EXPECT_NEAR(out.position.z, c.expected.z, 1e-3) << c.echo_distance;
        EXPECT_NEAR(out.delay, c.delay, 1e-6) << c.echo_distance;
    }
}

TEST(Echo, DrawnAngleIsKeptWithinTheQuietTime)
{
    openal::EchoSettings milieu; // zero direction: the angle is drawn
    openal::EchoAngle angle;
    angle.quiet_time_before_move = 2.0f;
    angle.min_angle = 1.5707963f;
    angle.max_angle = 3.1415927f;
    std::vector<int> draws = {0, 0, 32767, 32767, 32767, 32767};
    std::size_t next = 0;
    auto random = [&] { return draws.at(next++); };
    // Emitter on +x: n = (-1, 0, 0) turned a quarter turn gives (0, 1).
    auto first = openal::place_echo({0, 0, 0}, {0, 1, 0}, {100, 0, 0}, milieu, angle, 10.0, random);
    EXPECT_NEAR(first.position.x, 0.0f, 1e-3);
    EXPECT_NEAR(first.position.y, 600.0f, 1e-3);
    EXPECT_FLOAT_EQ(first.position.z, 0.0f);
    // 1.5 s later: same angle, no draw.
    auto again = openal::place_echo({0, 0, 0}, {0, 1, 0}, {100, 0, 0}, milieu, angle, 11.5, random);
    EXPECT_EQ(next, 2u);
    EXPECT_NEAR(again.position.y, 600.0f, 1e-3);
    // After a quiet gap a new angle is drawn: half a turn, negated.
    auto moved = openal::place_echo({0, 0, 0}, {0, 1, 0}, {100, 0, 0}, milieu, angle, 14.0, random);
    EXPECT_EQ(next, 4u);
    EXPECT_NEAR(moved.position.x, 600.0f, 1e-2);
    EXPECT_NEAR(moved.position.y, 0.0f, 1e-2);
    // An emitter on the listener falls back to behind the listener.
    openal::EchoAngle still;
    still.quiet_time_before_move = 100.0f;
    still.time = 0.0;
    auto behind = openal::place_echo({0, 0, 0}, {0, 1, 0}, {0, 0, 0}, milieu, still, 1.0, random);
    EXPECT_NEAR(behind.position.y, -500.0f, 1e-3);
}

struct OcclusionCase
{
    Vector3 sound;
    std::vector<openal::PlaneWallRay::Wall> walls;
    bool inverted;
    int millibels;
};

TEST(Occlusion, FirstEvaluationLevelsFollowDistanceAndWalls)
{
    const int full = -3000; // 20 log10(1 - 0.9683772) dB, in millibels
    const std::vector<OcclusionCase> cases = {
        {{200, 0, 0}, {{0, 100.0f}}, false, 0},     // nearer than near: never occluded
        {{1000, 0, 0}, {{0, 300.0f}}, false, full}, // 1000 / 350 - 1 clamps to 1
        {{1000, 0, 0}, {}, false, 0},               // no hit
        {{1000, 0, 0}, {}, true, full},             // inverted: open air is occluded
        {{1000, 0, 0}, {{0, 900.0f}}, false, 0},    // 1000 / 950 - 1 = 0.05
        {{650, 0, 0}, {{0, 100.0f}}, false, 0},     // half range factor
        {{1000, 0, 0}, {{1, 10.0f}}, false, 0},     // wall not crossed
    };
    openal::Occlusion occlusion;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const OcclusionCase& c = cases[i];
        openal::PlaneWallRay ray;
        ray.walls = c.walls;
        openal::OcclusionState state;
        state.inverted = c.inverted;
        const int level = occlusion.evaluate({0, 0, 0}, c.sound, state, ray);
        if (i == 4) {
            const float raw = 1000.0f / 950.0f - 1.0f;
            EXPECT_EQ(level, occlusion.level_millibels(raw)) << i;
            EXPECT_LT(level, 0) << i;
        } else if (i == 5) {
            // raw = 650 / 150 - 1 clamps to 1, range factor (650 - 300) / 700 = 0.5
            EXPECT_EQ(level, occlusion.level_millibels(0.5f)) << i;
        } else {
            EXPECT_EQ(level, c.millibels) << i;
        }
        EXPECT_EQ(state.countdown, 3) << i;
    }
}

TEST(Occlusion, SmoothingRangeAndMaximumStaySane)
{
    openal::Occlusion occlusion;
    openal::PlaneWallRay wall;
    wall.walls = {{0, 300.0f}};
    openal::PlaneWallRay open;
    openal::OcclusionState state;
    occlusion.evaluate({0, 0, 0}, {1000, 0, 0}, state, wall);
    EXPECT_FLOAT_EQ(state.smoothed, 1.0f);
    occlusion.evaluate({0, 0, 0}, {1000, 0, 0}, state, open);
    EXPECT_FLOAT_EQ(state.smoothed, 0.8f);
    occlusion.evaluate({0, 0, 0}, {1000, 0, 0}, state, open);
    EXPECT_FLOAT_EQ(state.smoothed, 0.64f);

    // Far not beyond near: full range from near on, never NaN.
    for (float far : {300.0f, 100.0f}) {
        occlusion.set_range(300.0f, far);
        EXPECT_EQ(occlusion.range_factor(299.0f), 0.0f);
        EXPECT_EQ(occlusion.range_factor(300.0f), 1.0f);
        openal::OcclusionState s;
        EXPECT_EQ(occlusion.evaluate({0, 0, 0}, {300, 0, 0}, s, open), 0);
        EXPECT_FALSE(std::isnan(s.smoothed));
    }

    // Maximum attenuation from decibels: 30 dB, beyond 50 dB full, and a
    // negative value removes nothing instead of boosting.
    occlusion.set_maximum(30.0f);
    EXPECT_NEAR(occlusion.maximum_attenuation, 0.9683772f, 1e-6);
    occlusion.set_maximum(60.0f);
    EXPECT_EQ(occlusion.maximum_attenuation, 1.0f);
    EXPECT_EQ(occlusion.level_millibels(1.0f), -10000);
    // Short of silence the level is 20 log10(g) however low: g = 10^-6 is
    // -120 dB, g = 10^-4 is -80 dB.
    EXPECT_NEAR(occlusion.level_millibels(1.0f - 1e-6f), -12000, 60);
    EXPECT_NEAR(occlusion.level_millibels(1.0f - 1e-4f), -8000, 5);
    occlusion.set_maximum(-10.0f);
    EXPECT_EQ(occlusion.maximum_attenuation, 0.0f);
    EXPECT_EQ(occlusion.level_millibels(1.0f), 0);
    occlusion.set_maximum(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(occlusion.maximum_attenuation, 0.0f);
}

} // namespace
