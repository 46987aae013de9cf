// Level-of-detail index lists of landscape patches: the strips of every
// level and stitching variant, their draw counts, and the seams they leave
// on stitched sides. Also the level errors a patch's geometry keeps over
// its re-productions.
#include "landscape/patch_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

namespace {

using tvx::CommonPatchIndices;
using tvx::UniquePatchGeometry;

// Lattice point of an index at a step (res_x + 1 vertices a row).
struct PatchLatticePoint
{
    int x, y;
};

PatchLatticePoint patch_lattice_point(std::uint16_t index, int res_x, int step)
{
    return {(index % (res_x + 1)) / step, (index / (res_x + 1)) / step};
}

// Twice the area of the triangles of a strip, in lattice cells.
double patch_strip_area(const std::vector<std::uint16_t>& indices, std::uint32_t count, int res_x, int step)
{
    double twice = 0;
    for (std::uint32_t k = 2; k < count; ++k) {
        const auto a = patch_lattice_point(indices[k - 2], res_x, step);
        const auto b = patch_lattice_point(indices[k - 1], res_x, step);
        const auto c = patch_lattice_point(indices[k], res_x, step);
        twice += std::abs(double(b.x - a.x) * (c.y - a.y) - double(c.x - a.x) * (b.y - a.y));
    }
    return twice / 2;
}

TEST(PatchIndices, TheCoarsestListOfTwoCellsASide)
{
    CommonPatchIndices list(4, 4, 2, 2, 0);
    const auto v = [](int x, int y) { return std::uint16_t(5 * y * 2 + x * 2); };
    EXPECT_EQ(list.indices(), (std::vector<std::uint16_t>{
                                  v(0, 0), v(0, 1), v(1, 0), v(1, 1), v(2, 0), v(2, 1), v(2, 1), v(2, 1),
                                  v(2, 2), v(2, 1), v(1, 2), v(1, 1), v(0, 2), v(0, 1), v(0, 2), v(0, 2)}));
    EXPECT_EQ(list.draw_count(), 14u);
    std::uint32_t kind = 0, count = 0;
    list.description(kind, count);
    EXPECT_EQ(kind, 4u);
    EXPECT_EQ(count, 16u);
}

TEST(PatchIndices, UnstitchedListsDrawEveryCellOnce)
{
    struct Case
    {
        int res, step;
    };
    for (const Case c :
         {Case{32, 1}, Case{32, 2}, Case{32, 4}, Case{32, 8}, Case{32, 16}, Case{16, 1}, Case{2, 1}}) {
        SCOPED_TRACE("res " + std::to_string(c.res) + " step " + std::to_string(c.step));
        CommonPatchIndices list(c.res, c.res, c.step, c.step, 0);
        const int n = c.res / c.step;
        EXPECT_EQ(list.draw_count(), std::uint32_t(n * (2 * n + 4) - 2));
        EXPECT_DOUBLE_EQ(patch_strip_area(list.indices(), list.draw_count(), c.res, c.step), double(n) * n);
    }
}

// Every variant at a level of at least four cells a side: the triangles
// cover the patch, every index is a vertex of the patch, and a stitched
// side uses only the even lattice points of its outer line.
TEST(PatchIndices, StitchedSidesUseEveryOtherVertex)
{
    const int res = 32;
    for (int step : {1, 2, 4, 8}) {
        const int n = res / step;
        for (int variant = 0; variant < 16; ++variant) {
            SCOPED_TRACE("step " + std::to_string(step) + " variant " + std::to_string(variant));
            CommonPatchIndices list(res, res, step, step, variant);
            ASSERT_FALSE(list.indices().empty());
            ASSERT_LE(list.draw_count(), list.indices().size());
            for (std::uint16_t index : list.indices())
                ASSERT_LT(index, (res + 1) * (res + 1));
            std::set<int> odd_on_side;
            for (std::uint32_t k = 0; k < list.draw_count(); ++k) {
                const auto p = patch_lattice_point(list.indices()[k], res, step);
                if ((variant & 1) && p.y == 0 && p.x % 2 != 0)
                    odd_on_side.insert(0);
                if ((variant & 2) && p.x == n && p.y % 2 != 0)
                    odd_on_side.insert(1);
                if ((variant & 4) && p.y == n && p.x % 2 != 0)
                    odd_on_side.insert(2);
                if ((variant & 8) && p.x == 0 && p.y % 2 != 0)
                    odd_on_side.insert(3);
            }
            EXPECT_TRUE(odd_on_side.empty()) << "side " << *odd_on_side.begin();
            EXPECT_GE(patch_strip_area(list.indices(), list.draw_count(), res, step), double(n) * n);
        }
    }
}

TEST(PatchIndices, IndicesWrapAtSixteenBits)
{
    // 255 cells a side: the last vertex is number 256 * 256 - 1.
    CommonPatchIndices list(255, 255, 1, 1, 0);
    std::uint16_t largest = 0;
    for (std::uint16_t index : list.indices())
        largest = std::max(largest, index);
    EXPECT_EQ(largest, 0xffff);
}

// A patch of 4 x 4 cells with three levels on a 5 x 5 height map. One
// bump of b at row 0, column 1 costs level 1 an error of b and level 2 one
// of b / 2; even flat ground costs nothing. Levels 1 and up keep the largest
// error of every production since the patch was made; the height range and
// level 0 start anew each time.
TEST(PatchGeometry, CoarseLevelsKeepTheirLargestErrorAcrossProductions)
{
    const auto map_of = [](std::uint8_t ground, std::uint8_t bump) {
        std::vector<std::uint8_t> pixels(5 * 5 * 4, 0);
        for (std::size_t p = 0; p < 25; ++p)
            pixels[p * 4] = ground;
        pixels[1 * 4] = bump;
        return pixels;
    };
    struct Production
    {
        const char* what;
        std::uint8_t ground, bump;
        std::vector<std::uint8_t> errors;
        std::uint8_t low, high;
    };
    const Production productions[] = {
        {"a bump of 100", 0, 100, {0, 100, 50}, 0, 100},
        {"flattened to 40", 40, 40, {0, 100, 50}, 40, 40},
        {"a bump of 200", 0, 200, {0, 200, 100}, 0, 200},
        {"a smaller bump of 60", 0, 60, {0, 200, 100}, 0, 60},
        {"flattened to 20", 20, 20, {0, 200, 100}, 20, 20},
    };
    UniquePatchGeometry patch(0, 0, 4, 4, 3);
    ASSERT_EQ(patch.lod_errors, (std::vector<std::uint8_t>{0, 0, 0}));
    std::vector<std::uint8_t> vertices(patch.vertex_count() * 12);
    for (const Production& p : productions) {
        const std::vector<std::uint8_t> pixels = map_of(p.ground, p.bump);
        patch.lod_errors[0] = 7; // whatever level 0 held is cleared
        patch.produce_from({pixels.data(), 5, 5}, {}, vertices.data());
        EXPECT_EQ(patch.lod_errors, p.errors) << p.what;
        EXPECT_EQ(patch.min_height_byte, p.low) << p.what;
        EXPECT_EQ(patch.max_height_byte, p.high) << p.what;
        // The vertices carry the heights of this production.
        EXPECT_EQ(vertices[1 * 12], p.bump) << p.what;
        EXPECT_EQ(vertices[2 * 12], p.ground) << p.what;

        // A patch made anew on the same map has only this map's errors.
        UniquePatchGeometry fresh(0, 0, 4, 4, 3);
        fresh.produce_from({pixels.data(), 5, 5}, {}, nullptr);
        const std::uint8_t b = p.bump - p.ground;
        EXPECT_EQ(fresh.lod_errors, (std::vector<std::uint8_t>{0, b, std::uint8_t(b / 2)})) << p.what;
    }
}

// A patch produced while its landscape holds no height pixels (no map, or a
// map of no width or height) has nothing to read: its vertices are written
// as zeros, its height range is the empty one and its coarse levels keep
// the errors they had.
TEST(PatchGeometry, APatchWithoutHeightPixelsWritesZeroVertices)
{
    std::vector<std::uint8_t> pixels(5 * 5 * 4, 0);
    pixels[1 * 4] = 100;
    std::vector<std::uint8_t> colours(5 * 5 * 4, 0x40);
    struct EmptyMap
    {
        const char* what;
        tvx::LandscapeImageView heights;
    };
    const EmptyMap maps[] = {
        {"no pixels", {nullptr, 5, 5}},
        {"no width", {pixels.data(), 0, 5}},
        {"no height", {pixels.data(), 5, 0}},
        {"a negative width", {pixels.data(), -5, 5}},
    };
    for (const EmptyMap& m : maps) {
        UniquePatchGeometry patch(0, 0, 4, 4, 3);
        patch.produce_from({pixels.data(), 5, 5}, {colours.data(), 5, 5}, nullptr);
        ASSERT_EQ(patch.lod_errors, (std::vector<std::uint8_t>{0, 100, 50})) << m.what;
        std::vector<std::uint8_t> vertices(patch.vertex_count() * 12, 0xab);
        patch.produce_from(m.heights, {colours.data(), 5, 5}, vertices.data());
        EXPECT_EQ(vertices, std::vector<std::uint8_t>(patch.vertex_count() * 12, 0)) << m.what;
        EXPECT_EQ(patch.lod_errors, (std::vector<std::uint8_t>{0, 100, 50})) << m.what;
        EXPECT_EQ(patch.max_height_byte, 0) << m.what;
        EXPECT_EQ(patch.min_height_byte, 255) << m.what;
        // Asked for its errors only, it writes nothing.
        patch.produce_from(m.heights, {}, nullptr);
        EXPECT_EQ(patch.lod_errors, (std::vector<std::uint8_t>{0, 100, 50})) << m.what;
    }
}

} // namespace
