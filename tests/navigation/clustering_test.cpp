// Clustering by bearing: a table of item layouts with the clusters they
// make, largest first, members nearest first.
#include "navigation/clustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using tvx::Vector3;

namespace {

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
    float max_angle;
    std::vector<std::vector<std::int32_t>> expected; // members, in order
    std::vector<float> mid_degrees;
};

class Clustering : public ::testing::TestWithParam<ClusterCase>
{
};

TEST_P(Clustering, GroupsItemsBySector)
{
    const ClusterCase& c = GetParam();
    const auto clusters = tvx::cluster_by_bearing(c.items, {0, 0, 0}, c.max_count, c.max_angle);
    ASSERT_EQ(clusters.size(), c.expected.size());
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        EXPECT_EQ(clusters[i].members, c.expected[i]) << "cluster " << i;
        if (i < c.mid_degrees.size()) {
            float mid = clusters[i].mid_bearing / 0.017453292f;
            EXPECT_NEAR(mid, c.mid_degrees[i], 1e-3) << "cluster " << i;
        }
    }
}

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
    const auto clusters = tvx::cluster_by_bearing({{10, 10, 5}, {30, 30, 0}}, {0, 0, 5}, 10, 10);
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].members, (std::vector<std::int32_t>{0, 1}));
    EXPECT_NEAR(clusters[0].distance, std::sqrt(200.0f), 1e-4);
    EXPECT_NEAR(clusters[0].direction.x, std::sqrt(0.5f), 1e-6);
    EXPECT_NEAR(clusters[0].position.x, 10.0f, 1e-4);
    EXPECT_NEAR(clusters[0].position.y, 10.0f, 1e-4);
    EXPECT_EQ(clusters[0].position.z, 5.0f);
}

} // namespace
