#include "lightmaps/patch_placement.h"
#include "lightmaps/radiosity_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using tvx::ImageManager;
using tvx::lightmaps::GridTriangle;
using tvx::lightmaps::RadiosityGenerator;

namespace {

ImageManager::Image placement_test_image(std::uint32_t format, std::uint32_t width, std::uint32_t height)
{
    ImageManager::Image image;
    image.format = format;
    image.width = width;
    image.height = height;
    image.pixels.assign(std::size_t(width) * height * ImageManager::bytes_per_pixel(format), 0);
    return image;
}

void placement_test_set(ImageManager::Image& image, std::uint32_t x, std::uint32_t y, float a, float b,
                        float c)
{
    const float texel[4] = {a, b, c, 1.0f};
    std::memcpy(image.pixels.data() + (std::size_t(y) * image.width + x) * 16, texel, 16);
}

// Width and height in texels of a placed triangle in a grid.
std::pair<float, float> placement_test_extent(const GridTriangle& t, float width, float height)
{
    const auto [x0, x1] = std::minmax({t.clip[0][0], t.clip[1][0], t.clip[2][0]});
    const auto [y0, y1] = std::minmax({t.clip[0][1], t.clip[1][1], t.clip[2][1]});
    return {(x1 - x0) / 2.0f * width, (y1 - y0) / 2.0f * height};
}

// A right triangle at (u, -v) of the given size in texels of a 16 x 16 grid.
void placement_test_triangle(float (&uv)[3][2], float u, float v, float wide, float tall)
{
    const float w = wide / 16.0f, h = tall / 16.0f;
    const float corners[3][2] = {{u, -v}, {u + w, -v}, {u, -(v + h)}};
    std::memcpy(uv, corners, sizeof corners);
}

} // namespace

// (u, v) lands at (frac(clamp(u)), frac(clamp(-v))) of the grid: clip x =
// 2 u - 1; a clamped 1 stays on the far edge instead of wrapping to 0.
TEST(PatchPlacement, CoordinatesMapIntoTheGrid)
{
    struct Case
    {
        float u, v, clip_x, clip_y;
    };
    // A coordinate that clamps to 1 stays on the far edge: the largest float
    // below 1, twice that less 1 in clip space.
    const float edge = 1.0f - 0x1p-23f;
    const Case cases[] = {
        {0.25f, -0.5f, -0.5f, 0.0f},  {1.0f, -1.0f, edge, edge},        {1.5f, -0.75f, edge, 0.5f},
        {-0.25f, 0.3f, -1.0f, -1.0f}, {0.875f, -0.125f, 0.75f, -0.75f},
    };
    const ImageManager::Image no_mask;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.u) + ", " + std::to_string(c.v));
        const float uv[3][2] = {{c.u, c.v}, {c.u, c.v}, {c.u, c.v}};
        GridTriangle out;
        ASSERT_TRUE(tvx::lightmaps::place_in_grid(uv, 8.0f, 8.0f, 0, no_mask, out));
        EXPECT_EQ(out.clip[2][0], c.clip_x);
        EXPECT_EQ(out.clip[2][1], c.clip_y);
        EXPECT_EQ(out.clip[2][2], 0.0f);
    }
}

// Pass 0 draws every triangle as it is; pass p draws only triangles less
// than p texels wide or tall, stretched to p texels in that direction.
TEST(PatchPlacement, ThinTrianglesAreWidenedPassByPass)
{
    struct Case
    {
        float wide, tall;
        // Width and height in passes 0 to 3; 0 where the triangle is not
        // drawn.
        float widths[4], heights[4];
    };
    const Case cases[] = {
        {3.5f, 4.0f, {3.5f, 0, 0, 0}, {4.0f, 0, 0, 0}},
        {1.5f, 5.0f, {1.5f, 0, 2.0f, 3.0f}, {5.0f, 0, 5.0f, 5.0f}},
        {0.25f, 5.0f, {0.25f, 1.0f, 2.0f, 3.0f}, {5.0f, 5.0f, 5.0f, 5.0f}},
        {0.5f, 0.5f, {0.5f, 1.0f, 2.0f, 3.0f}, {0.5f, 1.0f, 2.0f, 3.0f}},
    };
    const ImageManager::Image empty_mask = placement_test_image(11, 16, 16);
    for (const Case& c : cases)
        for (int pass = 0; pass < 4; ++pass) {
            SCOPED_TRACE(std::to_string(c.wide) + " x " + std::to_string(c.tall) + " pass " +
                         std::to_string(pass));
            float uv[3][2];
            placement_test_triangle(uv, 0.25f, 0.25f, c.wide, c.tall);
            GridTriangle out;
            const bool drawn = tvx::lightmaps::place_in_grid(uv, 16.0f, 16.0f, pass, empty_mask, out);
            ASSERT_EQ(drawn, c.widths[pass] > 0.0f);
            if (!drawn)
                continue;
            const auto [w, h] = placement_test_extent(out, 16.0f, 16.0f);
            EXPECT_NEAR(w, c.widths[pass], 1e-4f);
            EXPECT_NEAR(h, c.heights[pass], 1e-4f);
        }
}

// A triangle without extent in one direction is widened only in the other,
// and its corners stay finite; one flat in both is not drawn again.
TEST(PatchPlacement, TrianglesWithoutExtentStayFinite)
{
    const ImageManager::Image empty_mask = placement_test_image(11, 16, 16);
    for (const auto& [wide, tall, drawn] : std::vector<std::tuple<float, float, bool>>{
             {0.0f, 0.5f, true}, {0.5f, 0.0f, true}, {0.0f, 5.0f, false}, {0.0f, 0.0f, false}}) {
        SCOPED_TRACE(std::to_string(wide) + " x " + std::to_string(tall));
        float uv[3][2];
        placement_test_triangle(uv, 0.5f, 0.5f, wide, tall);
        if (wide == 0.0f)
            uv[1][1] = uv[2][1];
        GridTriangle out;
        EXPECT_EQ(tvx::lightmaps::place_in_grid(uv, 16.0f, 16.0f, 2, empty_mask, out), drawn);
        for (const auto& corner : out.clip)
            for (float value : corner)
                EXPECT_TRUE(std::isfinite(value));
        if (drawn) {
            const auto [w, h] = placement_test_extent(out, 16.0f, 16.0f);
            EXPECT_NEAR(std::max(w, h), 2.0f, 1e-4f);
            EXPECT_EQ(std::min(w, h), 0.0f);
        }
    }
    // Coordinates that are not numbers look the mask up inside it.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float uv[3][2] = {{nan, nan}, {0.5f, -0.5f}, {0.5f, -0.51f}};
    GridTriangle out;
    tvx::lightmaps::place_in_grid(uv, 16.0f, 16.0f, 1, empty_mask, out);
}

// The mask marks covered texels and their four neighbours (a surface point
// at the world origin counts as uncovered); a widened triangle whose corner
// lands on a marked texel is not drawn.
TEST(PatchPlacement, CoverageMaskKeepsWidenedSliversOff)
{
    ImageManager::Image positions = placement_test_image(18, 4, 4);
    placement_test_set(positions, 1, 1, 5.0f, 0.0f, 0.0f);
    placement_test_set(positions, 3, 3, 0.0f, 0.0f, 0.0f);
    ImageManager::Image mask = placement_test_image(11, 4, 4);
    tvx::lightmaps::build_coverage_mask(positions, mask);
    std::string marks;
    for (std::size_t i = 0; i < 16; ++i)
        marks += mask.pixels[i * 4] == 0xFF ? 'x' : '.';
    EXPECT_EQ(marks, ".x..xxx..x......");

    ImageManager::Image grid_mask = placement_test_image(11, 16, 16);
    ImageManager::Image grid_positions = placement_test_image(18, 16, 16);
    float uv[3][2];
    placement_test_triangle(uv, 0.5f, 0.5f, 0.25f, 0.25f);
    GridTriangle out;
    ASSERT_TRUE(tvx::lightmaps::place_in_grid(uv, 16.0f, 16.0f, 1, grid_mask, out));
    // Cover the texel the stretched triangle's first corner falls on.
    const std::uint32_t column = std::uint32_t(std::floor((out.clip[0][0] + 1.0f) / 2.0f * 15.0f));
    const std::uint32_t row = std::uint32_t(std::floor((1.0f - (out.clip[0][1] + 1.0f) / 2.0f) * 15.0f));
    placement_test_set(grid_positions, column, row, 1.0f, 1.0f, 1.0f);
    tvx::lightmaps::build_coverage_mask(grid_positions, grid_mask);
    EXPECT_FALSE(tvx::lightmaps::place_in_grid(uv, 16.0f, 16.0f, 1, grid_mask, out));
}

// One patch per covered texel, row by row from the top; unit normals (zero
// when too short) and positions 2 units out along them; a texel that is not
// finite takes back every patch of that call only.
TEST(PatchPlacement, PatchesComeFromTheReadBack)
{
    RadiosityGenerator generator;
    RadiosityGenerator::BakedModel baked;
    ImageManager::Image positions = placement_test_image(18, 4, 2);
    ImageManager::Image normals = placement_test_image(18, 4, 2);
    placement_test_set(positions, 3, 0, 1.0f, 2.0f, 3.0f);
    placement_test_set(normals, 3, 0, 0.0f, 0.0f, 4.0f);
    placement_test_set(positions, 0, 1, -1.0f, 0.0f, 0.0f);
    placement_test_set(normals, 0, 1, 0.00005f, 0.0f, 0.0f);
    placement_test_set(normals, 1, 1, 0.0f, 1.0f, 0.0f);
    ASSERT_TRUE(generator.add_patches(positions, normals, baked));
    ASSERT_EQ(generator.patches.size(), 2u);
    const RadiosityGenerator::Patch& first = generator.patches[0];
    EXPECT_EQ(first.texel_x, 3.0f);
    EXPECT_EQ(first.texel_y, 0.0f);
    EXPECT_EQ(first.normal.z, 1.0f);
    EXPECT_EQ(first.position.z, 5.0f);
    EXPECT_EQ(first.weight, 1.0f);
    EXPECT_EQ(first.baked_model, &baked);
    const RadiosityGenerator::Patch& second = generator.patches[1];
    EXPECT_EQ(second.texel_y, 1.0f);
    EXPECT_EQ(second.normal.x, 0.0f);
    EXPECT_EQ(second.position.x, -1.0f);

    placement_test_set(positions, 2, 1, std::numeric_limits<float>::infinity(), 0.0f, 0.0f);
    EXPECT_FALSE(generator.add_patches(positions, normals, baked));
    EXPECT_EQ(generator.patches.size(), 2u);
    // Read-backs of different sizes give nothing.
    EXPECT_FALSE(generator.add_patches(positions, placement_test_image(18, 2, 4), baked));
    EXPECT_FALSE(generator.add_patches(placement_test_image(18, 4, 2), normals, baked));
}
