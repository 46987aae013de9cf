/*
 * Checks a radix sorter for float keys and the two box sweeps that use sorted bounds to find
 * overlapping pairs between two sets. One sweep takes a sorter and a span for each side; the other
 * works on a set that is filled with objects and lights beforehand. Both report pairs of indices,
 * a into the first side and b into the second. Small cases fix the rules for touching, empty and
 * NaN boxes, then a brute-force test over generated boxes confirms both sweeps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "world/scene/box_pruning.h"

using tvx::BoxPair;
using tvx::RadixSorter;
using tvx::Vector3;

namespace {

// The maximum comes first in memory, so code that takes a box must go by member name and not by
// position.
struct TestBox
{
    Vector3 max;
    Vector3 min;
};

// Takes the minimum first, as the cases read best, and swaps the two for the struct's order;
// direct brace initialization in argument order would give an inside-out box.
TestBox box(Vector3 min, Vector3 max)
{
    return TestBox{max, min};
}

// The sorter leaves the keys alone and returns ranks: ranks[i] is the index of the key in place i.
// For {-2, 1, -1, 0} the ranks are 0, 2, 3, 1. With no keys the loop never reads the ranks.
std::vector<float> sorted_by_ranks(const std::vector<float>& keys)
{
    RadixSorter sorter;
    const std::uint32_t* ranks = sorter.sort(keys.data(), static_cast<std::uint32_t>(keys.size()));
    std::vector<float> out;
    for (std::size_t i = 0; i < keys.size(); ++i)
        out.push_back(keys[ranks[i]]);
    return out;
}

TEST(RadixSorter, OrdersKeysNumericallyWithNegativesFirst)
{
    const std::vector<std::vector<float>> cases = {
        {-2.0f, 1.0f, -1.0f, 0.0f},
        {0.0f, -0.0f},
        {5.5f, -100.0f, 3.0f, -0.5f, 1e-30f, -1e30f, 1e30f, 0.25f, -7.0f},
        {},
        {42.0f},
    };
    for (const auto& keys : cases) {
        const std::vector<float> got = sorted_by_ranks(keys);
        std::vector<float> want = keys;
        std::stable_sort(want.begin(), want.end());
        ASSERT_EQ(got.size(), want.size());
        // Float comparison treats -0 and 0 as equal, so this loop cannot see their order; the sign
        // bits are checked separately below.
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], want[i]) << "at " << i;
    }
    // Negative zero sorts before positive zero by its pattern.
    const std::vector<float> zeros = sorted_by_ranks({0.0f, -0.0f});
    EXPECT_TRUE(std::signbit(zeros[0]));
    EXPECT_FALSE(std::signbit(zeros[1]));
}

TEST(RadixSorter, EqualKeysKeepInputOrderWhenNonNegativeAndReverseItWhenNegative)
{
    RadixSorter sorter;
    const float keys[] = {2.0f, -3.0f, 2.0f, -3.0f, 2.0f};
    const std::uint32_t* r = sorter.sort(keys, 5);
    // The two -3 keys at 1 and 3 come out as 3, 1, while the 2 keys at 0, 2 and 4 keep their
    // order.
    EXPECT_EQ(std::vector<std::uint32_t>(r, r + 5), (std::vector<std::uint32_t>{3, 1, 0, 2, 4}));
}

TEST(RadixSorter, ReusesItsRanksAcrossSortsOfDifferentSizes)
{
    RadixSorter sorter;
    std::vector<float> big(1000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<float>((i * 7919) % 1000) - 500.0f;
    const std::uint32_t* r = sorter.sort(big.data(), 1000);
    for (std::size_t i = 1; i < big.size(); ++i)
        ASSERT_LE(big[r[i - 1]], big[r[i]]);
    const float small[] = {3.0f, 1.0f, 2.0f};
    // The ranks belong to the sorter, so the pointer is taken anew after each sort. The count must
    // be 3 and not the earlier 1000.
    r = sorter.sort(small, 3);
    EXPECT_EQ(sorter.count(), 3u);
    EXPECT_EQ(std::vector<std::uint32_t>(r, r + 3), (std::vector<std::uint32_t>{1, 2, 0}));
}

struct PruneCase
{
    const char* what;
    TestBox a;
    TestBox b;
    // With one box on each side this is 0 or 1, so a pair reported twice shows as a wrong size.
    std::size_t pairs;
};

TEST(BoxPruning, PairsByInclusiveXAndStrictYAndZ)
{
    // On x a shared face counts: a maximum of 1 meets a minimum of 1. On y and z it does not,
    // since 1 < 1 is false.
    const PruneCase cases[] = {
        {"overlapping", box({0, 0, 0}, {2, 2, 2}), box({1, 1, 1}, {3, 3, 3}), 1},
        {"touching on x only", box({0, 0, 0}, {1, 2, 2}), box({1, 0, 0}, {2, 2, 2}), 1},
        {"touching on x, b first", box({1, 0, 0}, {2, 2, 2}), box({0, 0, 0}, {1, 2, 2}), 1},
        {"touching on y", box({0, 0, 0}, {2, 1, 2}), box({1, 1, 0}, {3, 3, 2}), 0},
        {"touching on z", box({0, 0, 0}, {2, 2, 1}), box({1, 0, 1}, {3, 2, 3}), 0},
        {"apart on x", box({0, 0, 0}, {1, 1, 1}), box({2, 0, 0}, {3, 1, 1}), 0},
        // Equal minimum x: found by both sweeps, reported once.
        {"same minimum x", box({0, 0, 0}, {2, 2, 2}), box({0, 1, 1}, {1, 3, 3}), 1},
        {"identical boxes", box({0, 0, 0}, {1, 1, 1}), box({0, 0, 0}, {1, 1, 1}), 1},
        {"b inside a", box({0, 0, 0}, {10, 10, 10}), box({4, 4, 4}, {5, 5, 5}), 1},
    };
    for (const PruneCase& c : cases) {
        RadixSorter s1, s2;
        std::vector<BoxPair> out;
        // The result is true even for cases without pairs: it says that both sides had boxes, not
        // that a pair was found.
        EXPECT_TRUE(tvx::bipartite_box_pruning(s1, s2, std::span<const TestBox>(&c.a, 1),
                                               std::span<const TestBox>(&c.b, 1), out))
            << c.what;
        EXPECT_EQ(out.size(), c.pairs) << c.what;

        // The prepared set is given the same two boxes and has to report the same pair.
        tvx::SortedBoxSet<TestBox, TestBox> set;
        set.set_objects(std::span<const TestBox>(&c.a, 1));
        set.set_lights(std::span<const TestBox>(&c.b, 1));
        std::vector<BoxPair> sorted_out;
        EXPECT_TRUE(tvx::sorted_box_pruning(set, sorted_out)) << c.what;
        EXPECT_EQ(sorted_out, out) << c.what;
    }
}

TEST(BoxPruning, EmptySideGivesNoPairs)
{
    RadixSorter s1, s2;
    const TestBox one = box({0, 0, 0}, {1, 1, 1});
    std::vector<BoxPair> out;
    EXPECT_FALSE(tvx::bipartite_box_pruning(s1, s2, std::span<const TestBox>(),
                                            std::span<const TestBox>(&one, 1), out));
    EXPECT_FALSE(tvx::bipartite_box_pruning(s1, s2, std::span<const TestBox>(&one, 1),
                                            std::span<const TestBox>(), out));
    tvx::SortedBoxSet<TestBox, TestBox> set;
    // The lights are never set, which must count as an empty side and not as an error.
    set.set_objects(std::span<const TestBox>(&one, 1));
    EXPECT_FALSE(tvx::sorted_box_pruning(set, out));
    EXPECT_TRUE(out.empty());
}

// The reference rule for the sweeps: inclusive on x, strict on y and z.
bool brute_overlap(const TestBox& a, const TestBox& b)
{
    return b.min.x <= a.max.x && a.min.x <= b.max.x && b.max.y > a.min.y && b.min.y < a.max.y &&
           b.max.z > a.min.z && b.min.z < a.max.z;
}

// Boxes on a coarse grid, so that equal and touching coordinates are common.
std::vector<TestBox> grid_boxes(std::uint32_t n, std::uint32_t seed)
{
    std::vector<TestBox> boxes;
    std::uint32_t x = seed;
    auto next = [&x]() {
        // The product wraps modulo 2^32, which unsigned arithmetic defines. The high bits are used
        // because the low bits of such a generator repeat quickly; the result is a whole number
        // from -10 to 9.
        x = x * 1664525u + 1013904223u;
        return static_cast<float>((x >> 16) % 20) - 10.0f;
    };
    for (std::uint32_t i = 0; i < n; ++i) {
        // Braces evaluate their elements from left to right, so a seed gives the same boxes with
        // any compiler; function arguments would not promise that order.
        const Vector3 lo{next(), next(), next()};
        // next() + 10 lies between 0 and 19, so a side is between 1 and 4.8 and no box is flat.
        const Vector3 size{1.0f + (next() + 10.0f) / 5.0f, 1.0f + (next() + 10.0f) / 5.0f,
                           1.0f + (next() + 10.0f) / 5.0f};
        boxes.push_back(box(lo, lo + size));
    }
    return boxes;
}

TEST(BoxPruning, MatchesABruteForcePairTestEachPairOnce)
{
    const std::vector<TestBox> objects = grid_boxes(300, 1);
    const std::vector<TestBox> lights = grid_boxes(60, 2);
    std::vector<BoxPair> want;
    // The loops produce the expected pairs already ordered by a and then b, so only the sweeps'
    // results need sorting. A duplicate pair would make the lists differ in length.
    for (std::uint32_t a = 0; a < objects.size(); ++a)
        for (std::uint32_t b = 0; b < lights.size(); ++b)
            if (brute_overlap(objects[a], lights[b]))
                want.push_back({a, b});
    auto by_indices = [](const BoxPair& p, const BoxPair& q) { return p.a != q.a ? p.a < q.a : p.b < q.b; };

    RadixSorter s1, s2;
    std::vector<BoxPair> got;
    ASSERT_TRUE(tvx::bipartite_box_pruning(s1, s2, std::span<const TestBox>(objects),
                                           std::span<const TestBox>(lights), got));
    std::sort(got.begin(), got.end(), by_indices);
    EXPECT_EQ(got, want);

    tvx::SortedBoxSet<TestBox, TestBox> set;
    // The lights are set before the objects here, the reverse of the small cases, so neither order
    // may matter.
    set.set_lights(std::span<const TestBox>(lights));
    set.set_objects(std::span<const TestBox>(objects));
    std::vector<BoxPair> sorted_got;
    ASSERT_TRUE(tvx::sorted_box_pruning(set, sorted_got));
    std::sort(sorted_got.begin(), sorted_got.end(), by_indices);
    EXPECT_EQ(sorted_got, want);
}

TEST(BoxPruning, NanBoxesPairWithNothing)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first box overlaps on y and z, so only its NaN x keeps it out. The second must still be
    // found although a NaN key was sorted along with its own.
    const TestBox a[] = {box({nan, 0, 0}, {nan, 1, 1}), box({0, 0, 0}, {1, 1, 1})};
    const TestBox b[] = {box({0, 0, 0}, {1, 1, 1})};
    RadixSorter s1, s2;
    std::vector<BoxPair> out;
    EXPECT_TRUE(
        tvx::bipartite_box_pruning(s1, s2, std::span<const TestBox>(a), std::span<const TestBox>(b), out));
    EXPECT_EQ(out, (std::vector<BoxPair>{{1, 0}}));
}

} // namespace
