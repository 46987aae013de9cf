// Clustering by bearing: a table of item layouts with the clusters they
// make, largest first, members nearest first; the merge tree against the
// merge rule applied literally; many items.
#include "navigation/clustering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

using tvx::Vector3;

namespace {

// Point in the plane z = 0, with the bearing counted from +x towards +y: 90 degrees at distance 2
// gives about (0, 2, 0).
Vector3 clustering_at(float degrees, float distance)
{
    const float r = degrees * 0.017453292f;
    return {std::cos(r) * distance, std::sin(r) * distance, 0.0f};
}

struct ClusterCase
{
    const char* name;
    std::vector<Vector3> items;
    std::int32_t max_count;
    // In degrees, unlike the bearings in the results, which are radians.
    float max_angle;
    std::vector<std::vector<std::int32_t>> expected; // members, in order
    // May be shorter than expected, or empty; clusters without an entry are not checked for their
    // middle.
    std::vector<float> mid_degrees;
};

class Clustering : public ::testing::TestWithParam<ClusterCase>
{
};

TEST_P(Clustering, GroupsItemsBySector)
{
    const ClusterCase& c = GetParam();
    // Seen from the origin, because clustering_at places its items around it.
    const auto clusters = tvx::cluster_by_bearing(c.items, {0, 0, 0}, c.max_count, c.max_angle);
    // Stops here on a wrong count, since the loop indexes expected with the same i.
    ASSERT_EQ(clusters.size(), c.expected.size());
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        EXPECT_EQ(clusters[i].members, c.expected[i]) << "cluster " << i;
        if (i < c.mid_degrees.size()) {
            float mid = clusters[i].mid_bearing / 0.017453292f;
            EXPECT_NEAR(mid, c.mid_degrees[i], 1e-3) << "cluster " << i;
        }
    }
}

// In TwoNearAndOneFar item 1 leads because distance 3 beats 5; the middle of 10 and 20 is 15, and
// 200 degrees is reported as -160. From 170 to -170 is a span of 20 through the back, so the pair
// fits into 30. In the count limit case the spans are 1 and 4 degrees, so items 0 and 1 join and
// item 2 stays alone. Clusters of equal size come with the later bearing first, which gives 2, 1,
// 0 and puts the NaN item in front.
INSTANTIATE_TEST_SUITE_P(
    Table, Clustering,
    ::testing::Values(
        ClusterCase{"Empty", {}, 10, 30, {}, {}},
        ClusterCase{"TwoNearAndOneFar",
                    {clustering_at(10, 5), clustering_at(20, 3), clustering_at(200, 4)},
                    10,
                    30,
                    {{1, 0}, {2}},
                    {15, -160}},
        ClusterCase{
            "WrapsThroughTheBack", {clustering_at(170, 5), clustering_at(-170, 6)}, 10, 30, {{0, 1}}, {180}},
        ClusterCase{"CountOfOneSplitsEverything",
                    {clustering_at(0, 1), clustering_at(1, 2), clustering_at(2, 3)},
                    1,
                    90,
                    {{2}, {1}, {0}},
                    {}},
        ClusterCase{"CountLimitKeepsTheTightestPair",
                    {clustering_at(0, 1), clustering_at(1, 2), clustering_at(5, 3)},
                    2,
                    90,
                    {{0, 1}, {2}},
                    {0.5f, 5}},
        ClusterCase{"OneItemWithNoRoomIsStillOneCluster", {clustering_at(45, 2)}, 0, -5, {{0}}, {45}},
        ClusterCase{"NanPositionsSortLast",
                    {Vector3{std::numeric_limits<float>::quiet_NaN(), 0, 0}, clustering_at(10, 1)},
                    1,
                    30,
                    {{0}, {1}}, // right (the NaN item) before left
                    {}}),
    [](const ::testing::TestParamInfo<ClusterCase>& info) { return std::string(info.param.name); });

TEST(Clustering, RecordsDistanceDirectionAndPosition)
{
    // Both items lie on the same bearing. Distance and position are those of the nearer one, (10,
    // 10, 5), and not of the mean, whose x would be 20.
    const auto clusters = tvx::cluster_by_bearing({{10, 10, 5}, {30, 30, 0}}, {0, 0, 5}, 10, 10);
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].members, (std::vector<std::int32_t>{0, 1}));
    EXPECT_NEAR(clusters[0].distance, std::sqrt(200.0f), 1e-4);
    EXPECT_NEAR(clusters[0].direction.x, std::sqrt(0.5f), 1e-6);
    EXPECT_NEAR(clusters[0].position.x, 10.0f, 1e-4);
    EXPECT_NEAR(clusters[0].position.y, 10.0f, 1e-4);
    EXPECT_EQ(clusters[0].position.z, 5.0f);
}

// The merge tree against the rule applied literally: scan the whole
// sequence for the pair of smallest span at every merge (a later pair
// replaces the choice only when strictly smaller), on random bearings with
// many equal spans and NaN bearings at the end.
std::vector<tvx::ClusterTreeNode> clustering_reference_tree(const std::vector<float>& bearings)
{
    const std::int32_t n = static_cast<std::int32_t>(bearings.size());
    // A group whose last index is before its first runs through the back and needs a full turn
    // added: from 3.0 to -3.0 the difference is -6, and the span about 0.283.
    auto span = [&](std::int32_t first, std::int32_t last) {
        float s = bearings[last] - bearings[first];
        if (last < first)
            s += tvx::cluster_full_turn;
        return s;
    };
    // One item allows no merge, so its tree is a single childless node; from two items on, the
    // tree holds just the merges, n - 1 of them.
    std::vector<tvx::ClusterTreeNode> tree;
    if (n == 1)
        tree.push_back({-1, 1, 0, 0, tvx::cluster_no_child, tvx::cluster_no_child});
    std::vector<tvx::ClusterTreeNode> sequence;
    // Single items get negative ids, -1 for item 0, while a merge gets its index in the tree, so
    // the two kinds of child never collide.
    for (std::int32_t i = 0; n > 1 && i < n; ++i)
        sequence.push_back({-1 - i, 1, i, i, tvx::cluster_no_child, tvx::cluster_no_child});
    while (sequence.size() >= 2) {
        const std::size_t length = sequence.size();
        std::size_t best = 0;
        float best_span = span(sequence[0].first, sequence[1].last);
        // The last j pairs the final group with the first one, closing the circle.
        for (std::size_t j = 1; j < length; ++j) {
            const float s = span(sequence[j].first, sequence[(j + 1) % length].last);
            // Strictly smaller, so the earliest of equal spans wins. A NaN span never satisfies
            // this; if the first pair has one, it stays the choice.
            if (s < best_span) {
                best_span = s;
                best = j;
            }
        }
        const std::size_t k = (best + 1) % length;
        const tvx::ClusterTreeNode merged{static_cast<std::int32_t>(tree.size()),
                                          sequence[best].count + sequence[k].count,
                                          sequence[best].first,
                                          sequence[k].last,
                                          sequence[best].id,
                                          sequence[k].id};
        tree.push_back(merged);
        // Written before the erase, which may shift it: when the last group merges with the first,
        // k is 0 and everything moves down by one.
        sequence[best] = merged;
        sequence.erase(sequence.begin() + static_cast<std::ptrdiff_t>(k));
    }
    return tree;
}

TEST(Clustering, MergeTreeFollowsTheSmallestSpanRule)
{
    // A fixed seed gives the same rounds on each run, so a reported round number can be replayed.
    std::mt19937 random(5);
    for (int round = 0; round < 400; ++round) {
        // Sizes go from 1 to 40, ten times each over the 400 rounds.
        const int n = 1 + round % 40;
        // Few distinct steps make many equal spans.
        std::uniform_int_distribution<int> step(0, round % 3 == 0 ? 3 : 40);
        std::vector<float> bearings;
        for (int i = 0; i < n; ++i)
            bearings.push_back(-3.0f + 0.05f * static_cast<float>(step(random)));
        // Sorted before the NaN values go in, because NaN has no place in the ordering std::sort
        // relies on.
        std::sort(bearings.begin(), bearings.end());
        const int nans = round % 5 == 4 ? 1 + round % 3 : 0;
        for (int i = 0; i < nans && i < n; ++i)
            bearings[static_cast<std::size_t>(n - 1 - i)] = std::numeric_limits<float>::quiet_NaN();
        const auto want = clustering_reference_tree(bearings);
        const auto got = tvx::build_cluster_tree(bearings);
        ASSERT_EQ(got.size(), want.size()) << "round " << round;
        for (std::size_t i = 0; i < want.size(); ++i) {
            const tvx::ClusterTreeNode& a = got[i];
            const tvx::ClusterTreeNode& b = want[i];
            // Compares ids and children as well as ranges, so a different merge order fails even
            // if the final groups agree.
            ASSERT_TRUE(a.id == b.id && a.count == b.count && a.first == b.first && a.last == b.last &&
                        a.left == b.left && a.right == b.right)
                << "round " << round << " node " << i;
        }
    }
}

// Many items cluster like few: every item lands in exactly one cluster,
// none larger than the count limit, largest first.
TEST(Clustering, ManyItemsLandInOneClusterEach)
{
    std::mt19937 random(9);
    std::uniform_real_distribution<float> coordinate(-1000.0f, 1000.0f);
    std::vector<Vector3> items(60000);
    for (Vector3& item : items)
        item = {coordinate(random), coordinate(random), 0.0f};
    // Two degrees hold about 333 of the 60000 items on average, so the limit of 50 is usually what
    // ends a cluster.
    const auto clusters = tvx::cluster_by_bearing(items, {0, 0, 0}, 50, 2.0f);
    std::vector<int> seen(items.size(), 0);
    // Starts at the number of items, which no cluster can exceed, so the first comparison passes.
    std::size_t previous = items.size();
    for (const tvx::Cluster& c : clusters) {
        ASSERT_LE(c.members.size(), 50u);
        EXPECT_LE(c.members.size(), previous);
        previous = c.members.size();
        for (std::int32_t member : c.members)
            ++seen[static_cast<std::size_t>(member)];
    }
    // Each entry must be exactly 1: a lost item would leave 0 and a shared one 2.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(items.size()));
}

} // namespace
