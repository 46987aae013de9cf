// Scattering units over a landscape: counts per pixel, chance draws, the
// collision grid, slope limits, border pixels and orientations.
#include "landscape/landscape_scatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using tvx::Vector3;
using tvx::script::idstring;

// A 300 x 300 terrain over a 4 x 4 height map (heights rising `slope`
// bytes a column) with a 3 x 3 scatter map "scatter" of red values.
struct ScatterTestTerrain
{
    explicit ScatterTestTerrain(const std::vector<std::uint8_t>& reds, int slope = 0)
    {
        parameters.size = {300.0f, 300.0f};
        parameters.max_height = 255.0f;
        parameters.patch_resolution = {2.0f, 2.0f};
        parameters.create_maps(4, 4);
        auto& pixels = parameters.heightmap_image()->pixels;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                pixels[std::size_t(y * 4 + x) * 4] = std::uint8_t(x * slope);
        auto* map = parameters.static_maps->create_named_image(idstring("scatter"), {11, 3, 3});
        for (std::size_t k = 0; k < 9; ++k)
            map->pixels[k * 4 + 2] = reds[k];
    }
    void add_unit(tvx::ScatterUnit unit, std::uint8_t start = 100, std::uint8_t end = 255)
    {
        if (parameters.scatter_layers.empty())
            parameters.scatter_layers.push_back({{}, idstring("scatter"), 0.0f});
        tvx::ScatterLayer& layer = parameters.scatter_layers.back();
        layer.palettes.push_back({{unit}, start, end, 1.0f, 1.0f});
        layer.max_radius = std::max(layer.max_radius, unit.radius);
    }
    std::vector<tvx::ScatterPlacement> scatter(const std::function<int()>& random)
    {
        tvx::Landscape landscape(parameters, tvx::Matrix4::identity());
        std::vector<tvx::ScatterPlacement> placed;
        tvx::scatter_landscape(
            landscape, [&](const tvx::ScatterPlacement& p) { placed.push_back(p); }, random);
        return placed;
    }

    tvx::LandscapeParameters parameters;
};

tvx::ScatterUnit scatter_test_unit(float density, float radius = 0.0f)
{
    tvx::ScatterUnit unit;
    unit.name = idstring("reed");
    unit.density = density;
    unit.radius = radius;
    return unit;
}

// Draws from a list, then 16383 (a half) for ever.
std::function<int()> scatter_test_draws(std::vector<int> draws)
{
    return [draws, k = std::size_t(0)]() mutable { return k < draws.size() ? draws[k++] : 16383; };
}

TEST(LandscapeScatter, AFractionOfAUnitIsPlacedByChance)
{
    // Only the centre pixel (100 x 100 units: area 1) lies in the palette.
    const std::vector<std::uint8_t> centre{0, 0, 0, 0, 255, 0, 0, 0, 0};
    struct Case
    {
        int chance_draw;
        std::size_t placed;
    };
    for (const Case c : {Case{8000, 3}, Case{20000, 2}}) {
        ScatterTestTerrain terrain(centre);
        terrain.add_unit(scatter_test_unit(2.5f));
        // Two spots (r1, r2 each), then the chance draw for the half unit.
        const auto placed =
            terrain.scatter(scatter_test_draws({0, 0, 32767, 32767, c.chance_draw, 16383, 16383}));
        EXPECT_EQ(placed.size(), c.placed) << c.chance_draw;
        ASSERT_GE(placed.size(), 2u);
        // Spots within the centre pixel: height-map x from 4/3 to 8/3.
        EXPECT_NEAR(placed[0].position.x, -150.0f + (4.0f / 3.0f - 2.0f / 3.0f) * 100.0f, 1e-2f);
        EXPECT_NEAR(placed[1].position.x, -150.0f + (4.0f / 3.0f + 2.0f / 3.0f) * 100.0f, 1e-2f);
        EXPECT_EQ(placed[0].unit, idstring("reed"));
    }
}

TEST(LandscapeScatter, ValuesOutsideEveryPaletteAndMissingMapsPlaceNothing)
{
    ScatterTestTerrain terrain(std::vector<std::uint8_t>(9, 50));
    terrain.add_unit(scatter_test_unit(5.0f));
    EXPECT_TRUE(terrain.scatter(scatter_test_draws({})).empty());
    terrain.parameters.scatter_layers[0].map = idstring("nowhere");
    for (auto& r : terrain.parameters.static_maps->find_named_image(idstring("scatter"))->pixels)
        r = 255;
    EXPECT_TRUE(terrain.scatter(scatter_test_draws({})).empty());
}

TEST(LandscapeScatter, BorderPixelsUseTheirPartInsideTheMap)
{
    // The corner pixel (0, 0), bottom left: a quarter of the area, spots
    // drawn from the quarter of the pixel inside the map.
    const std::vector<std::uint8_t> corner{0, 0, 0, 0, 0, 0, 255, 0, 0};
    ScatterTestTerrain terrain(corner);
    terrain.add_unit(scatter_test_unit(8.0f));
    const auto placed = terrain.scatter(scatter_test_draws({32767, 32767}));
    EXPECT_EQ(placed.size(), 2u);
    // r1 = r2 = 1 reaches half a pixel (2/3 of a height-map cell) in.
    EXPECT_NEAR(placed[0].position.x, -150.0f + (2.0f / 3.0f) * 100.0f, 1e-2f);
    EXPECT_NEAR(placed[0].position.y, -150.0f + (2.0f / 3.0f) * 100.0f, 1e-2f);
}

TEST(LandscapeScatter, UnitsKeepApartByTheirRadii)
{
    const std::vector<std::uint8_t> all(9, 255);
    ScatterTestTerrain crowded(all);
    crowded.add_unit(scatter_test_unit(3.0f, 400.0f));
    // Every spot lies within 800 units of the first unit: one unit only.
    EXPECT_EQ(crowded.scatter(scatter_test_draws({})).size(), 1u);
    ScatterTestTerrain points(all);
    points.add_unit(scatter_test_unit(3.0f, 0.0f));
    // Centre 3, edges 1.5 (half the area), corners 0.75; each fraction is
    // placed, the draw (a half) lying below it.
    EXPECT_EQ(points.scatter(scatter_test_draws({})).size(), 3u + 4 * 2 + 4 * 1);
}

TEST(LandscapeScatter, SlopesSteeperThanTheLimitRefuseUnits)
{
    const std::vector<std::uint8_t> all(9, 255);
    struct Case
    {
        float max_slope_degrees;
        bool placed;
    };
    // 60 height units a 100-unit cell: about 31 degrees.
    for (const Case c : {Case{30.0f, false}, Case{35.0f, true}}) {
        ScatterTestTerrain terrain(all, 60);
        tvx::ScatterUnit unit = scatter_test_unit(1.0f);
        unit.min_up = std::cos(c.max_slope_degrees * 0.017453292f);
        terrain.add_unit(unit);
        EXPECT_EQ(!terrain.scatter(scatter_test_draws({})).empty(), c.placed) << c.max_slope_degrees;
    }
}

TEST(LandscapeScatter, AHugeDensityStopsAtTheCap)
{
    ScatterTestTerrain terrain({0, 0, 0, 0, 255, 0, 0, 0, 0});
    terrain.add_unit(scatter_test_unit(1e30f));
    EXPECT_EQ(terrain.scatter(scatter_test_draws({})).size(), 1000u);
}

TEST(LandscapeScatter, OrientationsFollowTheGround)
{
    const auto turned = [](const tvx::GQuat& q, const Vector3& v) {
        return q.to_matrix().transform_direction(v);
    };
    const auto near = [](const Vector3& a, const Vector3& b) {
        return std::fabs(a.x - b.x) < 1e-4f && std::fabs(a.y - b.y) < 1e-4f && std::fabs(a.z - b.z) < 1e-4f;
    };
    // Flat ground: no turn downhill; a random turn keeps the vertical.
    const tvx::GQuat still = tvx::scatter_orientation({0, 0, 1}, 3.1415927f, 2, scatter_test_draws({}));
    EXPECT_TRUE(near(turned(still, {1, 0, 0}), {1, 0, 0}));
    EXPECT_TRUE(near(turned(still, {0, 0, 1}), {0, 0, 1}));
    const tvx::GQuat spun = tvx::scatter_orientation({0, 0, 1}, 3.1415927f, 1, scatter_test_draws({8192}));
    EXPECT_TRUE(near(turned(spun, {0, 0, 1}), {0, 0, 1}));
    EXPECT_FALSE(near(turned(spun, {1, 0, 0}), {1, 0, 0}));
    // A slope: the unit's up is the ground's normal.
    const Vector3 normal = Vector3{0.5f, 0, 0.8660254f};
    const tvx::GQuat leaning = tvx::scatter_orientation(normal, 3.1415927f, 0, scatter_test_draws({}));
    EXPECT_TRUE(near(turned(leaning, {0, 0, 1}), normal));
}

} // namespace
