// The position grid: sizes from the build rule, the cell mapping, sphere,
// ring and cylinder queries against a brute-force scan of the same items,
// and the file layout with its refusal of bad files.
#include "navigation/position_grid.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

using tvx::PositionGrid;
using tvx::Vector3;

namespace {

// expected is the number of items the grid is built for; columns and rows are the sizes that must
// come out of it.
struct GridSizeCase
{
    Vector3 min, max;
    std::int32_t expected;
    std::int32_t columns, rows;
};

class PositionGridSizes : public ::testing::TestWithParam<GridSizeCase>
{
};

// The table's sizes agree with a cell side of sqrt(area * 20 / expected), about 20 items a cell,
// with each box side divided by it, rounded to the nearest count and never below 1. For the 400 x
// 100 box and 40 items the side is about 141, so 2.83 becomes 3 columns and 0.71 becomes 1 row.
// Zero items, a flat box and a box with min above max all give a single cell.
TEST_P(PositionGridSizes, FollowTheCellSideFormula)
{
    const GridSizeCase& c = GetParam();
    const PositionGrid grid(c.min, c.max, c.expected);
    EXPECT_EQ(grid.columns(), c.columns);
    EXPECT_EQ(grid.rows(), c.rows);
    EXPECT_EQ(grid.cells().size(), static_cast<std::size_t>(c.columns) * c.rows);
}

INSTANTIATE_TEST_SUITE_P(Table, PositionGridSizes,
                         ::testing::Values(GridSizeCase{{-1000, -1000, -1000}, {1000, 1000, 1000}, 100, 2, 2},
                                           GridSizeCase{
                                               {-1000, -1000, -1000}, {1000, 1000, 1000}, 2000, 10, 10},
                                           GridSizeCase{{-1000, -1000, -1000}, {1000, 1000, 1000}, 0, 1, 1},
                                           GridSizeCase{{0, 0, 0}, {0, 100, 0}, 50, 1, 1},
                                           GridSizeCase{{0, 0, 0}, {400, 100, 0}, 40, 3, 1},
                                           GridSizeCase{{0, 0, 0}, {400, 100, 0}, 100, 4, 1},
                                           GridSizeCase{{0, 0, 0}, {-10, -10, 0}, 100, 1, 1}));

TEST(PositionGrid, ALongThinBoxIsScaledDownToAMillionCells)
{
    // By the same rule the side is about 447, which would give some 2.2 million columns in one
    // row, so the limit has to cut in. The product is taken in 64 bits so that the check itself
    // cannot overflow.
    const PositionGrid grid({0, 0, 0}, {1e9f, 1e-3f, 0}, 100);
    EXPECT_LE(std::int64_t(grid.columns()) * grid.rows(), PositionGrid::max_built_cells);
    EXPECT_GE(grid.columns(), 1);
    EXPECT_GE(grid.rows(), 1);
}

TEST(PositionGrid, DefaultGridHasOneCellAndIncludesItsSurface)
{
    const PositionGrid grid;
    EXPECT_EQ(grid.columns(), 1);
    EXPECT_EQ(grid.rows(), 1);
    EXPECT_FALSE(grid.is_outside({0.5f, 0.5f, 0.5f}));
    // A coordinate equal to the maximum still counts as inside. The next check shows that z is
    // tested too, although the cells divide only x and y.
    EXPECT_FALSE(grid.is_outside({1.0f, 0.0f, 1.0f}));
    EXPECT_TRUE(grid.is_outside({0.5f, 0.5f, 2.0f}));
    EXPECT_TRUE(grid.is_outside({-0.01f, 0.5f, 0.5f}));
}

TEST(PositionGrid, ColumnsClampAndHugeOrNanValuesFallInColumnZero)
{
    // Each cell is 25 wide, so 30 falls in column 1 and 99 in row 3. 150 would be column 6 and is
    // clamped to the last one, 3; -5 is clamped up to 0.
    const PositionGrid grid({0, 0, 0}, {100, 100, 0}, 20 * 16); // 4 x 4
    ASSERT_EQ(grid.columns(), 4);
    EXPECT_EQ(grid.column_of(-5.0f), 0);
    EXPECT_EQ(grid.column_of(30.0f), 1);
    EXPECT_EQ(grid.column_of(150.0f), 3);
    EXPECT_EQ(grid.row_of(99.0f), 3);
    // Past the integer range counts as below 0, as the x86 conversion does.
    EXPECT_EQ(grid.column_of(1e30f), 0);
    // NaN ends up in a valid column as well, so an item with such a coordinate can never index
    // outside the cells.
    EXPECT_EQ(grid.column_of(std::numeric_limits<float>::quiet_NaN()), 0);
}

// Queries answer in the order the cells are visited, which is not id order, so results are sorted
// before they are compared. The vector is taken by value and the caller's copy stays as it was.
std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> ids)
{
    std::sort(ids.begin(), ids.end());
    return ids;
}

// An item's id is its index in points. scan relies on this when it reports indices as ids, so the
// two must be filled together.
struct ScatteredGrid
{
    std::vector<Vector3> points;
    PositionGrid grid{{-500, -500, -50}, {500, 500, 50}, 2000};

    ScatteredGrid()
    {
        // The seed is fixed, so a failing case can be run again with the same points.
        std::mt19937 random(85);
        // The ranges go 20 past the box in x and y and 10 past it in z, so some items lie outside
        // and are held in border cells.
        std::uniform_real_distribution<float> xy(-520.0f, 520.0f), z(-60.0f, 60.0f);
        for (std::uint32_t i = 0; i < 2000; ++i) {
            points.push_back({xy(random), xy(random), z(random)});
            grid.insert({points.back(), i});
        }
        // Some at exact distances from the query centres below.
        points.push_back({10.0f, 0.0f, 0.0f});
        // The id carries on from the loop's 0 to 1999. This point is exactly 10 from the origin,
        // so a ring from 5 to 10 must leave it out and one from 10 to 20 must take it.
        grid.insert({points.back(), 2000});
        points.push_back({0.0f, 0.0f, 20.0f});
        grid.insert({points.back(), 2001});
    }

    // This tests each point without using the cells, and so gives the answer a query must match.
    // The ids come out ascending and need no sorting.
    template <class Test> std::vector<std::uint32_t> scan(Test test) const
    {
        std::vector<std::uint32_t> ids;
        for (std::uint32_t i = 0; i < points.size(); ++i)
            if (test(points[i]))
                ids.push_back(i);
        return ids;
    }
};

float squared(const Vector3& a, const Vector3& b)
{
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

// b is the reach in all three queries. a is the ring's inner radius or the cylinder's height, and
// the sphere test ignores it.
struct QueryCase
{
    Vector3 centre;
    float a, b; // radius (sphere), inner/outer (ring), radius/height (cylinder)
};

class PositionGridQueries : public ::testing::TestWithParam<QueryCase>
{
  protected:
    static const ScatteredGrid& scattered()
    {
        // Built once on first use and shared by the cases; it is const, so no case can change the
        // items another one sees.
        static const ScatteredGrid grid;
        return grid;
    }
};

TEST_P(PositionGridQueries, SphereMatchesABruteForceScan)
{
    const QueryCase& q = GetParam();
    std::vector<std::uint32_t> ids;
    scattered().grid.query_sphere(q.centre, q.b, ids);
    // Squaring loses the sign: a radius of -5 would give 25 and accept items within 5. That is why
    // the scan asks for b >= 0 first.
    const float rr = q.b * q.b;
    EXPECT_EQ(sorted(ids),
              scattered().scan([&](const Vector3& p) { return q.b >= 0 && squared(p, q.centre) < rr; }));
}

TEST_P(PositionGridQueries, RingMatchesABruteForceScan)
{
    const QueryCase& q = GetParam();
    std::vector<std::uint32_t> ids;
    scattered().grid.query_ring(q.centre, q.a, q.b, ids);
    EXPECT_EQ(sorted(ids), scattered().scan([&](const Vector3& p) {
        // The inner radius is inclusive and the outer one strict, so rings that share a radius
        // never both report the same item.
        const float d = squared(p, q.centre);
        return q.b >= 0 && d >= q.a * q.a && d < q.b * q.b;
    }));
}

TEST_P(PositionGridQueries, CylinderMatchesABruteForceScan)
{
    const QueryCase& q = GetParam();
    std::vector<std::uint32_t> ids;
    // The radius goes before the height here, so b is passed ahead of a.
    scattered().grid.query_cylinder(q.centre, q.b, q.a, ids);
    EXPECT_EQ(sorted(ids), scattered().scan([&](const Vector3& p) {
        // Only x and y count towards the radius. The height runs upwards from the centre's z, and
        // both its ends are inclusive.
        const float dx = p.x - q.centre.x, dy = p.y - q.centre.y;
        return q.b >= 0 && dx * dx + dy * dy < q.b * q.b && p.z >= q.centre.z && p.z <= q.centre.z + q.a;
    }));
}

// Items outside the box sit in border cells that a query reaches only
// through the corner test, so the centres here stay inside the box.
INSTANTIATE_TEST_SUITE_P(Table, PositionGridQueries,
                         ::testing::Values(QueryCase{{0, 0, 0}, 5, 10}, QueryCase{{0, 0, 0}, 10, 20},
                                           QueryCase{{0, 0, -10}, 0, 60}, QueryCase{{123, -321, 4}, 20, 45},
                                           QueryCase{{-490, 490, 0}, 30, 80},
                                           QueryCase{{250, 250, 0}, 100, 400}, QueryCase{{0, 0, 0}, 0, 2000},
                                           QueryCase{{0, 0, 0}, 0, 0}, QueryCase{{0, 0, 0}, 1, -5}));

TEST(PositionGrid, ExactRadiiFollowTheStrictAndInclusiveEnds)
{
    PositionGrid grid({-100, -100, -100}, {100, 100, 100}, 100);
    // Item 1 is exactly 10 from the centre: outside the sphere of radius 10 and the ring from 9 to
    // 10, inside the ring from 10 to 11. Item 2 lies on the top of the cylinder and counts, while
    // item 3, just under its base, does not.
    grid.insert({{10, 0, 0}, 1});
    grid.insert({{0, 0, 5}, 2});
    grid.insert({{0, 0, -0.001f}, 3});
    std::vector<std::uint32_t> ids;
    grid.query_sphere({0, 0, 0}, 10.0f, ids);
    EXPECT_EQ(sorted(ids), (std::vector<std::uint32_t>{2, 3}));
    ids.clear();
    grid.query_ring({0, 0, 0}, 10.0f, 11.0f, ids);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1}));
    ids.clear();
    grid.query_ring({0, 0, 0}, 9.0f, 10.0f, ids);
    EXPECT_TRUE(ids.empty());
    ids.clear();
    grid.query_cylinder({0, 0, 0}, 1.0f, 5.0f, ids);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{2}));
}

TEST(PositionGrid, NanOrNegativeRadiiAnswerNothing)
{
    PositionGrid grid;
    // The item sits at the spheres' and rings' centre and above the cylinders' base, within reach
    // of any sensible radius, so only the odd arguments can keep it out. Comparisons with NaN are
    // false, and a radius of -1 must not be squared into 1.
    grid.insert({{0.5f, 0.5f, 0.5f}, 7});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::uint32_t> ids;
    grid.query_sphere({0.5f, 0.5f, 0.5f}, -1.0f, ids);
    grid.query_sphere({0.5f, 0.5f, 0.5f}, nan, ids);
    grid.query_sphere({nan, 0.5f, 0.5f}, 1.0f, ids);
    grid.query_ring({0.5f, 0.5f, 0.5f}, nan, 1.0f, ids);
    grid.query_ring({0.5f, 0.5f, 0.5f}, 0.0f, -1.0f, ids);
    grid.query_cylinder({0.5f, 0.5f, 0.0f}, -1.0f, 1.0f, ids);
    grid.query_cylinder({0.5f, 0.5f, 0.0f}, 1.0f, nan, ids);
    EXPECT_TRUE(ids.empty());
}

TEST(PositionGrid, RemoveMovesTheCellsLastItemIntoTheGap)
{
    PositionGrid grid;
    for (std::uint32_t id = 1; id <= 4; ++id)
        grid.insert({{0.5f, 0.5f, 0.5f}, id});
    // The four items share one cell. Removing 2 moves 4 into its place and leaves 1, 4, 3.
    // Removing the unknown id 99 changes nothing, and 3 then becomes 30 without moving. The answer
    // is left unsorted below because the order within the cell is what is tested.
    grid.remove({0.5f, 0.5f, 0.5f}, 2);
    grid.remove({0.5f, 0.5f, 0.5f}, 99);
    grid.replace_id({0.5f, 0.5f, 0.5f}, 3, 30);
    std::vector<std::uint32_t> ids;
    grid.query_sphere({0.5f, 0.5f, 0.5f}, 1.0f, ids);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 4, 30}));
}

std::vector<std::uint8_t> written(const PositionGrid& grid)
{
    tvx::Archive archive("grid.bin", new tvx::MemoryDataStore(), 0, 0, true);
    grid.write(archive);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(archive.size()));
    // Writing leaves the position after the last byte, so it has to go back to the start before
    // the read.
    archive.set_position(0, 0);
    archive.checked_read(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return bytes;
}

void read_bytes(PositionGrid& grid, const std::vector<std::uint8_t>& bytes)
{
    tvx::Archive archive("level/grid.bin", new tvx::MemoryDataStore(), 0, 0, true);
    // An empty vector may give a null data pointer, so the write is skipped and the archive stays
    // empty, as the Empty case needs.
    if (!bytes.empty())
        archive.checked_write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    // The grid is read through a second archive that covers the whole of the first, so the first
    // must outlive it. It gets its own name because errors from read must name the file.
    tvx::Archive window(archive, 0, archive.size(), false);
    window.set_name("level/grid.bin");
    grid.read(window);
}

TEST(PositionGridFile, WrittenAndReadBackIsTheSameGrid)
{
    PositionGrid grid({-10, -20, -30}, {10, 20, 30}, 100);
    grid.insert({{1, 2, 3}, 5});
    grid.insert({{-9, 19, 0}, 6});
    // This item falls in the same cell as item 5, so the comparison below also covers the order of
    // items within a cell.
    grid.insert({{1.5f, 2, 3}, 7});
    const std::vector<std::uint8_t> bytes = written(grid);
    // version, box, counts, cell count, then the cells.
    ASSERT_EQ(bytes.size(), 4 + 24 + 12 + grid.cells().size() * 4 + 3 * 16);
    EXPECT_EQ(bytes[0], 1);
    PositionGrid back;
    read_bytes(back, bytes);
    EXPECT_EQ(back.columns(), grid.columns());
    EXPECT_EQ(back.rows(), grid.rows());
    EXPECT_EQ(back.min().y, -20.0f);
    EXPECT_EQ(back.max().z, 30.0f);
    ASSERT_EQ(back.cells().size(), grid.cells().size());
    for (std::size_t i = 0; i < grid.cells().size(); ++i) {
        ASSERT_EQ(back.cells()[i].size(), grid.cells()[i].size());
        for (std::size_t k = 0; k < grid.cells()[i].size(); ++k)
            EXPECT_EQ(back.cells()[i][k].id, grid.cells()[i][k].id);
    }
    // Writing the grid again must give the same bytes, which also covers the positions and the box
    // values not compared one by one.
    EXPECT_EQ(written(back), bytes);
}

// Overwrites four bytes in place, in the machine's own byte order. The vector must already reach
// at least four bytes past the offset, since nothing is added to it.
void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value)
{
    std::memcpy(&bytes[at], &value, 4);
}

// The version word is not checked: a grid of any version reads as written.
TEST(PositionGridFile, AnyVersionWordReads)
{
    PositionGrid grid({0, 0, 0}, {100, 100, 0}, 20 * 4); // 2 x 2
    grid.insert({{60, 10, 0}, 9});
    for (const std::uint32_t version : {0u, 2u, 0xFFFFFFFFu}) {
        std::vector<std::uint8_t> bytes = written(grid);
        // Only the first word changes, so a read that goes wrong here can only be due to the
        // version.
        put_u32(bytes, 0, version);
        PositionGrid back;
        read_bytes(back, bytes);
        EXPECT_EQ(back.columns(), 2) << version;
        std::vector<std::uint32_t> ids;
        back.query_sphere({60, 10, 0}, 1.0f, ids);
        EXPECT_EQ(ids, std::vector<std::uint32_t>{9}) << version;
    }
}

// A record takes as many cells as its bytes hold: one of more than four
// million empty cells (more than build makes) reads back whole.
TEST(PositionGridFile, AGridOfMoreCellsThanBuildMakesReads)
{
    const std::uint32_t columns = 4194305, rows = 1;
    std::vector<std::uint8_t> bytes = written(PositionGrid({0, 0, 0}, {100, 100, 0}, 20 * 4));
    // The source grid is empty, so its item counts are already zero, and the added zeros read as
    // further empty cells. The record grows to 40 + 4194305 * 4 = 16777260 bytes.
    bytes.resize(40 + std::size_t(columns) * rows * 4, 0);
    put_u32(bytes, 28, columns);
    put_u32(bytes, 32, rows);
    put_u32(bytes, 36, columns * rows);
    put_u32(bytes, 40 + 4 * 7, 1); // cell 7 holds one item, after its count
    const std::uint8_t item[16] = {0, 0, 0x20, 0x41, 0, 0, 0x20, 0x41, 0, 0, 0, 0, 77, 0, 0, 0};
    // The item must directly follow its cell's count, at offset 72. Inserting it moves the counts
    // of the later cells up by 16 bytes, as the layout requires.
    bytes.insert(bytes.begin() + 40 + 4 * 8, item, item + 16);
    PositionGrid back;
    read_bytes(back, bytes);
    EXPECT_EQ(back.columns(), std::int32_t(columns));
    EXPECT_EQ(back.rows(), 1);
    ASSERT_EQ(back.cells().size(), std::size_t(columns));
    ASSERT_EQ(back.cells()[7].size(), 1u);
    EXPECT_EQ(back.cells()[7][0].id, 77u);
    EXPECT_EQ(back.cells()[7][0].position.x, 10.0f);
    // One byte short, the same record is past the end of its data.
    bytes.pop_back();
    // The missing byte belongs to the last cell's count. The read must throw, and the grid keeps
    // the size it had from the good read.
    EXPECT_THROW(read_bytes(back, bytes), std::runtime_error);
    EXPECT_EQ(back.columns(), std::int32_t(columns));
}

// spoil changes a valid file's bytes in place, and message is a fragment that the error text must
// contain. name becomes part of the test's name, so it may hold only letters, digits and
// underscores and must be unique.
struct BadFileCase
{
    const char* name;
    void (*spoil)(std::vector<std::uint8_t>&);
    const char* message;
};

class PositionGridBadFiles : public ::testing::TestWithParam<BadFileCase>
{
};

TEST_P(PositionGridBadFiles, AreRefusedNamingTheFileAndKeepTheGrid)
{
    PositionGrid source({0, 0, 0}, {100, 100, 0}, 20 * 4); // 2 x 2
    // The item falls in cell 0, so that cell's count is at offset 40 and the item's x at 44, the
    // words that ItemsPastTheEnd and NanItem overwrite. The count of 0x10000000 times 16 bytes is
    // 2^32, which would wrap to 0 in 32 bits and seem to fit.
    source.insert({{10, 10, 0}, 1});
    std::vector<std::uint8_t> bytes = written(source);
    GetParam().spoil(bytes);
    // This grid has another box and another item than the file, so the checks at the end can tell
    // a kept grid from one that was partly read.
    PositionGrid grid({-5, -5, -5}, {5, 5, 5}, 100);
    grid.insert({{1, 1, 1}, 42});
    try {
        read_bytes(grid, bytes);
        // FAIL records the failure and returns from the test, so the checks below run only after a
        // refusal.
        FAIL() << "read accepted the file";
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("level/grid.bin"), std::string::npos) << text;
        EXPECT_NE(text.find(GetParam().message), std::string::npos) << text;
    }
    EXPECT_EQ(grid.min().x, -5.0f);
    EXPECT_EQ(grid.columns(), 2);
    std::vector<std::uint32_t> ids;
    grid.query_sphere({1, 1, 1}, 0.5f, ids);
    EXPECT_EQ(ids, std::vector<std::uint32_t>{42});
}

// Offsets: version 0, box 4..27, columns 28, rows 32, cell count 36, cells 40.
INSTANTIATE_TEST_SUITE_P(
    Table, PositionGridBadFiles,
    ::testing::Values(
        BadFileCase{"NoColumns", [](std::vector<std::uint8_t>& b) { put_u32(b, 28, 0); }, "bad cell counts"},
        BadFileCase{"NegativeRows", [](std::vector<std::uint8_t>& b) { put_u32(b, 32, 0xFFFFFFFFu); },
                    "bad cell counts"},
        BadFileCase{"CellCountMismatch", [](std::vector<std::uint8_t>& b) { put_u32(b, 36, 3); },
                    "cell count 3"},
        BadFileCase{"HugeCounts",
                    [](std::vector<std::uint8_t>& b) {
                        // 65536 * 65536 is 2^32, which is 0 in 32 bits and would match the stored
                        // cell count of 0. The mismatch shows only if the product is taken in 64
                        // bits.
                        put_u32(b, 28, 65536);
                        put_u32(b, 32, 65536);
                        put_u32(b, 36, 0);
                    },
                    "does not match"},
        BadFileCase{"CellsPastTheEnd",
                    [](std::vector<std::uint8_t>& b) {
                        // These three counts agree with each other, so only the length can refuse
                        // them: a million cells need 4000000 bytes of item counts, and the file
                        // has 72 bytes in all.
                        put_u32(b, 28, 1000);
                        put_u32(b, 32, 1000);
                        put_u32(b, 36, 1000000);
                    },
                    "past the end"},
        BadFileCase{"ItemsPastTheEnd", [](std::vector<std::uint8_t>& b) { put_u32(b, 40, 0x10000000u); },
                    "past the end"},
        BadFileCase{"NanBox", [](std::vector<std::uint8_t>& b) { put_u32(b, 4, 0x7FC00000u); }, "not finite"},
        BadFileCase{"NanItem", [](std::vector<std::uint8_t>& b) { put_u32(b, 44, 0x7FC00000u); },
                    "non-finite"},
        BadFileCase{"Truncated", [](std::vector<std::uint8_t>& b) { b.resize(b.size() - 2); }, "ends early"},
        BadFileCase{"Empty", [](std::vector<std::uint8_t>& b) { b.clear(); }, "ends early"}),
    [](const ::testing::TestParamInfo<BadFileCase>& info) { return std::string(info.param.name); });

} // namespace
