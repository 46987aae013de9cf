// The milieu point tree and the milieu's per-update blend.
#include "sound/milieu.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>

namespace {

using openal::MilieuPoint;

MilieuPoint point(float x, float y, float z, const char* environment = "room", float range = 1000.0f)
{
    MilieuPoint p;
    p.position = {x, y, z};
    p.environment = environment;
    p.range = range;
    return p;
}

TEST(MilieuTree, NearestMatchesAPlainSearch)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-5000.0f, 5000.0f);
    std::vector<MilieuPoint> points;
    for (int i = 0; i < 3000; ++i)
        points.push_back(point(coordinate(random), coordinate(random), coordinate(random) * 0.1f));
    openal::MilieuTree tree(points);
    EXPECT_GT(tree.depth(), 1);
    for (int q = 0; q < 300; ++q) {
        const tvx::Vector3 at{coordinate(random) * 1.2f, coordinate(random) * 1.2f, coordinate(random)};
        float best = FLT_MAX;
        for (const auto& p : points) {
            const float dx = p.position.x - at.x, dy = p.position.y - at.y, dz = p.position.z - at.z;
            best = std::min(best, dx * dx + dy * dy + dz * dz);
        }
        float found = -1.0f;
        ASSERT_NE(tree.nearest(at, &found), nullptr);
        EXPECT_FLOAT_EQ(found * found, best) << q;
    }
}

TEST(MilieuTree, CoincidentAndBadPointsStillBuild)
{
    // Hundreds of points on one spot (plus one apart) cannot be split apart;
    // the build ends with a shallow tree.
    std::vector<MilieuPoint> points(500, point(10, 20, 30));
    points.push_back(point(11, 20, 30));
    points.push_back(point(NAN, 0, 0));
    points.push_back(point(INFINITY, 0, 0));
    openal::MilieuTree tree(points);
    EXPECT_EQ(tree.size(), 501u);
    EXPECT_LE(tree.depth(), openal::MilieuTree::max_depth + 1);
    float d = 0;
    EXPECT_EQ(tree.nearest({11, 20, 31}, &d)->position.x, 11.0f);
    EXPECT_FLOAT_EQ(d, 1.0f);
    openal::MilieuTree empty({});
    EXPECT_EQ(empty.nearest({0, 0, 0}), nullptr);
}

TEST(MilieuTree, ALeafOverFortySplitsIntoTwentySevenEqualCells)
{
    // Forty points crowd one corner of the set's box and one sits at the far
    // corner. Up to forty the root is a single leaf; the forty-first splits
    // it into all 27 cells of the whole box, empty ones included, and each
    // point lands in the cell whose centre is nearest.
    std::vector<MilieuPoint> points;
    for (int i = 0; i < 40; ++i)
        points.push_back(point(static_cast<float>(i), 0, 0, "corner"));
    openal::MilieuTree forty(points);
    EXPECT_EQ(forty.node_count(), 1u);
    points.push_back(point(300, 300, 300, "far"));
    openal::MilieuTree tree(points);
    EXPECT_EQ(tree.node_count(), 28u);
    EXPECT_EQ(tree.depth(), 2);
    // The far cell's box is the top third of the whole box on every axis: a
    // query in the middle of the box still finds the nearest point.
    float d = 0;
    EXPECT_EQ(tree.nearest({250, 250, 250}, &d)->environment, "far");
    EXPECT_EQ(tree.nearest({150, 150, 150}, &d)->environment, "corner");
    EXPECT_FLOAT_EQ(d * d, 111.0f * 111.0f + 2 * 150.0f * 150.0f);
}

TEST(Milieu, RangeDecidesAndTheReverbSwitchesAtTheTenthUpdate)
{
    openal::MilieuTree tree({point(0, 0, 0, "cave", 1000.0f)});
    openal::Milieu milieu;
    milieu.default_point.environment = "generic";
    milieu.current.environment = "generic";
    milieu.blend_timer = 2.0f; // settled in "generic"

    // 1000 units away: outside the range, the default applies, no change.
    EXPECT_EQ(milieu.update(&tree, {1000, 0, 0}).action, openal::MilieuStep::none);
    EXPECT_EQ(milieu.current.environment, "generic");
    // 999 units away: the point's milieu, nine blend steps then the switch.
    for (int i = 1; i <= 9; ++i) {
        const auto step = milieu.update(&tree, {999, 0, 0});
        EXPECT_EQ(step.action, openal::MilieuStep::blend) << i;
        EXPECT_NEAR(step.amount, 0.1f * i, 1e-5) << i;
        EXPECT_EQ(step.environment, "cave");
    }
    EXPECT_EQ(milieu.update(&tree, {999, 0, 0}).action, openal::MilieuStep::select);
    EXPECT_EQ(milieu.update(&tree, {999, 0, 0}).action, openal::MilieuStep::none);

    // A new milieu has not selected its environment yet: even when the
    // first point names the environment it holds, it fades in over nine
    // updates and is selected at the tenth.
    openal::Milieu fresh;
    fresh.current.environment = "cave";
    openal::MilieuStep step;
    for (int i = 1; i <= 10; ++i)
        step = fresh.update(&tree, {0, 0, 0});
    EXPECT_EQ(step.action, openal::MilieuStep::select);
    EXPECT_EQ(step.environment, "cave");

    // Echo settings blend by a tenth per update.
    openal::Milieu echo;
    openal::MilieuPoint far_point = point(0, 0, 0);
    far_point.echo_distance = 1500.0f;
    far_point.echo_direction = {0, 2, 0};
    openal::MilieuTree one({far_point});
    echo.update(&one, {0, 0, 0});
    EXPECT_FLOAT_EQ(echo.current.echo_distance, 600.0f);
    EXPECT_FLOAT_EQ(echo.current.echo_direction.y, 1.0f);
    // Without a tree nothing changes.
    EXPECT_EQ(echo.update(nullptr, {0, 0, 0}).action, openal::MilieuStep::none);
    EXPECT_FLOAT_EQ(echo.current.echo_distance, 600.0f);
}

} // namespace
