// Distance bands, their budgeted walk and the viewer helpers.
#include "mass_units/mass_unit_bands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using tvx::DistanceBands;
using tvx::MassUnitRecord;
using tvx::MassUnitViewer;
using tvx::Vector3;

// Tests the sorting of mass unit records into bands by squared distance, the per-frame walk that
// measures them again against the viewers, and a few viewer distance helpers. The stored distance
// given here may differ from the true one, which lets a test place records in a band before a walk
// corrects it. A walk moves records within their reach out of the bands into a list the caller
// owns.
MassUnitRecord bands_record_at(float x, float d_sq = 0.0f)
{
    return MassUnitRecord(Vector3{x, 0.0f, 0.0f}, {}, d_sq);
}

TEST(DistanceBandsTest, RecordsGoToTheFirstBandThatHoldsTheirDistance)
{
    struct Case
    {
        float d_sq;
        int band; // -1: not stored
    };
    const Case cases[] = {
        {0.0f, 0},
        {39999.0f, 0},
        {40000.0f, 1},
        {249999.0f, 1},
        {250000.0f, 2},
        {1e30f, 2},
        {std::numeric_limits<float>::infinity(), -1},
        {std::numeric_limits<float>::quiet_NaN(), -1},
    };
    for (const Case& c : cases) {
        DistanceBands bands;
        // Two limits make three bands, compared as squares: 200 gives 40000 and 500 gives 250000.
        // A limit belongs to the band above it, so 39999 lands in band 0 and 40000 in band 1.
        bands.set_limits({200.0f, 500.0f});
        ASSERT_EQ(bands.bands().size(), 3u);
        bands.insert(bands_record_at(0.0f, c.d_sq));
        for (int b = 0; b < 3; ++b)
            EXPECT_EQ(bands.bands()[b].records.size(), b == c.band ? 1u : 0u)
                << "d_sq " << c.d_sq << " band " << b;
        // The flag is false after an insertion even when the record was refused: the infinite and
        // NaN cases leave three empty bands and still expect false.
        EXPECT_FALSE(bands.empty_flag());
    }
}

TEST(DistanceBandsTest, NewLimitsSortTheRecordsAgainAndRemovalSwapsWithTheLast)
{
    DistanceBands bands;
    for (float d : {10.0f, 300.0f, 600.0f, 20.0f})
        bands.insert(bands_record_at(d, d * d));
    EXPECT_EQ(bands.bands()[0].records.size(), 4u);
    bands.set_limits({200.0f, 500.0f});
    EXPECT_EQ(bands.bands()[0].records.size(), 2u);
    EXPECT_EQ(bands.bands()[1].records.size(), 1u);
    EXPECT_EQ(bands.bands()[2].records.size(), 1u);
    // Removal fills the freed slot with the last record, so indices do not stay stable: with 10
    // and 20 in the band, removing slot 0 leaves 20 there.
    bands.remove_at(0, 0);
    ASSERT_EQ(bands.bands()[0].records.size(), 1u);
    EXPECT_EQ(bands.bands()[0].records[0].position.x, 20.0f);
    bands.clear();
    EXPECT_TRUE(bands.empty_flag());
    EXPECT_EQ(bands.record_count(), 0u);
}

TEST(DistanceBandsTest, ViewerHelpers)
{
    tvx::MassUnitViewers none;
    EXPECT_EQ(tvx::nearest_distance_sq(none, {}), 1e20f);
    EXPECT_FALSE(tvx::mass_unit_visible(none, {}, 1.0f));
    const tvx::MassUnitViewers two = {MassUnitViewer::at({100, 0, 0}), MassUnitViewer::at({0, 30, 0})};
    EXPECT_EQ(tvx::nearest_distance_sq(two, {}), 900.0f);
    EXPECT_EQ(tvx::nearest_viewer_position(two, {}).y, 30.0f);
    EXPECT_TRUE(tvx::mass_unit_visible(two, {5, 5, 5}, 0.0f));
    EXPECT_EQ(tvx::approx_sqrt(4.0f), 2.0f);
    EXPECT_EQ(tvx::approx_sqrt(1.0f), 1.0f);
    EXPECT_EQ(tvx::approx_sqrt(2.0f), 1.5f);
    EXPECT_EQ(tvx::reach_sq(100.0f * 100.0f, 200.0f * 200.0f), 0.0f);
    EXPECT_GT(tvx::reach_sq(400.0f * 400.0f, 200.0f * 200.0f), 0.0f);
}

// The pooled containers' walk: what comes within reach leaves its band; a
// far viewer jump visits every record; a still viewer visits only ten
// records (plus new arrivals) of a far band per frame.
TEST(DistanceBandsTest, TheBudgetedWalkFollowsTheViewer)
{
    DistanceBands bands;
    bands.set_limits({200.0f, 500.0f, 1000.0f, 2000.0f, 4000.0f});
    for (int i = 0; i < 100; ++i)
        bands.insert(bands_record_at(3000.0f + float(i), 1e12f));
    tvx::BandWalk walk;
    walk.reach_of = [](const MassUnitRecord&) { return 100.0f * 100.0f; };
    std::vector<MassUnitRecord> near;
    Vector3 last;
    // The viewer appears far away: every record is placed.
    const tvx::MassUnitViewers far = {MassUnitViewer::at({5000.0f, 0, 0})};
    tvx::walk_bands(bands, far, last, false, walk, near);
    EXPECT_TRUE(near.empty());
    // Every record now sits in band [2000, 4000) of its reach distance.
    std::size_t placed = 0;
    // Counts records whose 1e12 was replaced by a smaller positive distance, which shows that the
    // jump measured each of them anew.
    for (const auto& band : bands.bands())
        for (const auto& record : band.records)
            placed += record.distance_sq > 0.0f && record.distance_sq < 1e12f;
    EXPECT_EQ(placed, 100u);

    // A jump onto the records: all within reach come near at once.
    const tvx::MassUnitViewers on = {MassUnitViewer::at({3050.0f, 0, 0})};
    tvx::walk_bands(bands, on, last, false, walk, near);
    EXPECT_EQ(near.size(), 100u);
    EXPECT_EQ(bands.record_count(), 0u);
}

TEST(DistanceBandsTest, AStillViewerVisitsTenRecordsOfAFarBandPerFrame)
{
    DistanceBands bands;
    bands.set_limits({200.0f, 500.0f, 1000.0f, 2000.0f, 4000.0f});
    const float d = 3000.0f;
    // The stored distance of 2500 puts the records in band 4, from 2000 to 4000; their true
    // distance of 3000 less the reach of 100 keeps them there.
    for (int i = 0; i < 50; ++i)
        bands.insert(bands_record_at(d, 2500.0f * 2500.0f));
    tvx::BandWalk walk;
    int visits = 0;
    walk.reach_of = [&visits](const MassUnitRecord&) {
        ++visits;
        return 100.0f * 100.0f;
    };
    std::vector<MassUnitRecord> near;
    Vector3 last{0, 0, 0};
    const tvx::MassUnitViewers still = {MassUnitViewer::at({0, 0, 0})};
    // New arrivals are visited on top of the ten, so their count is zeroed to leave only the fixed
    // budget.
    bands.bands()[4].arrivals = 0;
    tvx::walk_bands(bands, still, last, false, walk, near);
    EXPECT_EQ(visits, 10);
    visits = 0;
    // Passing true lifts the budget, so all 50 are visited although the viewer has not moved.
    tvx::walk_bands(bands, still, last, true, walk, near);
    EXPECT_EQ(visits, 50);
}

} // namespace
