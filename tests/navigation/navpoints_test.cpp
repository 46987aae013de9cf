// Way points: runs and loops, lookups outside the list, contains, copies,
// the nearest segment (open runs' last way points and zero-length segments
// never win) and the unit a way point answers once the unit is gone.
#include "navigation/navpoints.h"
#include "world/units/unit.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

using tvx::Navpoint;
using tvx::NavpointVector;
using tvx::Vector3;
using tvx::script::idstring;

namespace {

TEST(NavpointVector, RunsLinkInOrderAndCloseIntoLoops)
{
    // Three adds in a row make one open run: each new point is linked to the one before it, and
    // the run's outer ends stay null until close_loop ties them together.
    NavpointVector list(false);
    list.add(nullptr, {0, 0, 0}, idstring("a"));
    list.add(nullptr, {1, 0, 0}, idstring("a"));
    list.add(nullptr, {2, 0, 0}, idstring("a"));
    EXPECT_EQ(list.point_at(0)->prev_point(), nullptr);
    EXPECT_EQ(list.point_at(0)->next_point(), list.point_at(1));
    EXPECT_EQ(list.point_at(2)->prev_point(), list.point_at(1));
    EXPECT_EQ(list.point_at(2)->next_point(), nullptr);
    list.close_loop();
    EXPECT_EQ(list.point_at(0)->prev_point(), list.point_at(2));
    EXPECT_EQ(list.point_at(2)->next_point(), list.point_at(0));
    // No run is open now, so a second close_loop must leave the finished loop's links as they are.
    list.close_loop();
    EXPECT_EQ(list.point_at(2)->next_point(), list.point_at(0));
    // A new run after the loop.
    list.add(nullptr, {5, 0, 0}, idstring("b"));
    // Closing the loop ended run "a", so point 3 gets no link back to point 2. The lone point then
    // closes onto itself, and the last check shows that the first loop was not touched.
    EXPECT_EQ(list.point_at(3)->prev_point(), nullptr);
    list.close_loop();
    EXPECT_EQ(list.point_at(3)->next_point(), list.point_at(3));
    EXPECT_EQ(list.point_at(3)->prev_point(), list.point_at(3));
    EXPECT_EQ(list.point_at(0)->prev_point(), list.point_at(2));
}

TEST(NavpointVector, WayPointReferencesStayValidWhileTheListGrows)
{
    NavpointVector list(false);
    // The script value is taken before the list grows. If growth moved way points in memory, as a
    // reallocating array would, the payload check against point 0 would fail after the thousand
    // adds.
    const tvx::script::ScriptValue first = list.add(nullptr, {1, 2, 3}, idstring("a")).script_value();
    for (int i = 0; i < 1000; ++i)
        list.add(nullptr, {float(i), 0, 0}, idstring("a"));
    ASSERT_TRUE(first.to_boolean());
    EXPECT_EQ(first.payload(), list.point_at(0)->script_value().payload());
    // Clearing the list destroys its way points, and with them the reference.
    list.clear();
    EXPECT_FALSE(first.to_boolean());
}

TEST(NavpointVector, GetAndBackOutsideTheListAnswerNil)
{
    NavpointVector list(false);
    EXPECT_EQ(list.back(), nullptr);
    EXPECT_EQ(list.point_at(0), nullptr);
    list.add(nullptr, {0, 0, 0}, idstring("a"));
    // An index equal to the size and a negative index both give null, so callers must test the
    // result before using it.
    EXPECT_EQ(list.point_at(1), nullptr);
    EXPECT_EQ(list.point_at(-1), nullptr);
    EXPECT_EQ(list.back(), list.point_at(0));
}

TEST(NavpointVector, ContainsComparesUnitPositionAndGroupOnly)
{
    NavpointVector list(false);
    list.add(nullptr, {1, 2, 3}, idstring("a"));
    Navpoint probe;
    probe.position = {1, 2, 3};
    probe.group = idstring("a");
    // The probe matches on unit, position and group. Its next of 7 names no way point in a
    // one-item list, so a contains that looked at the links could not match it.
    probe.kind = tvx::NavpointKind::goal;
    probe.next = 7;
    EXPECT_TRUE(list.contains(probe));
    probe.position.z = 3.5f;
    EXPECT_FALSE(list.contains(probe));
    probe.position.z = 3;
    probe.group = idstring("b");
    EXPECT_FALSE(list.contains(probe));
    probe.group = idstring("a");
    // NaN equals nothing, not even itself, so a position with a NaN coordinate is never found,
    // although unit and group match again here.
    probe.position.x = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(list.contains(probe));
}

TEST(NavpointVector, CopyHasNoOpenRunAndOwnsItsWayPoints)
{
    NavpointVector list(false);
    list.add(nullptr, {0, 0, 0}, idstring("a"));
    list.add(nullptr, {1, 0, 0}, idstring("a"));
    // copy hands back a raw pointer that the caller must delete; here the unique_ptr does so, and
    // script_owned is cleared to go with that.
    std::unique_ptr<NavpointVector> copy(list.copy());
    copy->script_owned = false;
    copy->add(nullptr, {2, 0, 0}, idstring("a"));
    // The links between copied points are kept, but the open run is not, so the point added to the
    // copy starts a run of its own. The source list still has its run open and links its next
    // point to point 1.
    EXPECT_EQ(copy->point_at(2)->prev_point(), nullptr);
    EXPECT_EQ(copy->point_at(0)->next_point(), copy->point_at(1));
    list.add(nullptr, {2, 0, 0}, idstring("a"));
    EXPECT_EQ(list.point_at(2)->prev_point(), list.point_at(1));
}

// A segment is named by the index of the way point it starts from, so expected 3 would mean the
// side from point 3 back to point 0.
struct SegmentCase
{
    Vector3 p;
    int expected; // -1: nil
};

class NavpointClosestSegment : public ::testing::TestWithParam<SegmentCase>
{
};

TEST_P(NavpointClosestSegment, PicksTheNearestSegmentLowestIndexFirst)
{
    // A closed square of side 10 (segments 0-1, 1-2, 2-3, 3-0), then an
    // open run with a zero-length segment (4-5) and a last point (6).
    NavpointVector list(false);
    list.add(nullptr, {0, 0, 0}, idstring("a"));
    list.add(nullptr, {10, 0, 0}, idstring("a"));
    list.add(nullptr, {10, 10, 0}, idstring("a"));
    list.add(nullptr, {0, 10, 0}, idstring("a"));
    list.close_loop();
    list.add(nullptr, {100, 100, 0}, idstring("b"));
    list.add(nullptr, {100, 100, 0}, idstring("b"));
    list.add(nullptr, {200, 100, 0}, idstring("b"));
    Navpoint* found = list.closest_segment(GetParam().p);
    if (GetParam().expected < 0)
        EXPECT_EQ(found, nullptr);
    else
        EXPECT_EQ(found, list.point_at(GetParam().expected));
}

// Distances are measured to the segment, not to its endless line. (260, 100) is 60 from the end of
// segment 5 and still answers 5, not the last point 6. (5, 5) is 5 away from each side of the
// square, so the lowest index wins. (100, 100) lies right on the zero-length segment 4, yet 5 is
// the answer.
INSTANTIATE_TEST_SUITE_P(Table, NavpointClosestSegment,
                         ::testing::Values(SegmentCase{{5, -1, 0}, 0}, SegmentCase{{11, 5, 0}, 1},
                                           SegmentCase{{5, 5, 0}, 0},     // all four tie
                                           SegmentCase{{-3, -3, 0}, 0},   // behind the start of 0
                                           SegmentCase{{5, 12, 0}, 2},    // 2-3 runs along y = 10
                                           SegmentCase{{150, 101, 0}, 5}, // the open run's middle
                                           SegmentCase{{260, 100, 0}, 5}, // past the run's last point
                                           SegmentCase{{100, 100, 0}, 5}));

TEST(NavpointVector, AnEmptyListHasNoClosestSegment)
{
    NavpointVector list(false);
    EXPECT_EQ(list.closest_segment({0, 0, 0}), nullptr);
    // A single open way point has no segment either.
    list.add(nullptr, {0, 0, 0}, idstring("a"));
    // The only point of an open run is also its last one, so it starts no segment even at distance
    // zero.
    EXPECT_EQ(list.closest_segment({0, 0, 0}), nullptr);
}

TEST(Navpoint, AnswersNoUnitOnceTheUnitIsGone)
{
    NavpointVector list(false);
    auto unit = std::make_unique<tvx::Unit>(17);
    list.add(unit.get(), {0, 0, 0}, idstring("a"));
    EXPECT_EQ(list.point_at(0)->live_unit(), unit.get());
    EXPECT_TRUE(list.point_at(0)->unit_value().to_boolean());
    // The list does not own the unit, so reset destroys it while the way point remains. From then
    // on the way point must answer null and a void script value, not the old address.
    unit.reset();
    EXPECT_EQ(list.point_at(0)->live_unit(), nullptr);
    EXPECT_TRUE(list.point_at(0)->unit_value().is_void());
}

TEST(Navpoint, OrdersByUnitThenPositionThenGroup)
{
    NavpointVector list(false);
    auto low = std::make_unique<tvx::Unit>(3);
    auto high = std::make_unique<tvx::Unit>(9);
    // Point 0 has the smaller x but the unit with the larger id, so the first two checks show that
    // the unit decides before the position does. Points 1 and 2 then differ only in y, and points
    // 2 and 3 only in group.
    list.add(high.get(), {0, 0, 0}, idstring("a"));
    list.add(low.get(), {5, 0, 0}, idstring("a"));
    list.add(low.get(), {5, 1, 0}, idstring("a"));
    list.add(low.get(), {5, 1, 0}, idstring("zz_later_group"));
    EXPECT_TRUE(list.point_at(1)->compare(list.point_at(0)));
    EXPECT_FALSE(list.point_at(0)->compare(list.point_at(1)));
    EXPECT_TRUE(list.point_at(1)->compare(list.point_at(2)));
    EXPECT_TRUE(list.point_at(2)->compare(list.point_at(3)));
    EXPECT_FALSE(list.point_at(3)->compare(list.point_at(2)));
    // Two units that share an id (the server may give one again) are still
    // two units, ordered by creation whatever their way points' positions.
    auto made_first = std::make_unique<tvx::Unit>(4);
    auto made_later = std::make_unique<tvx::Unit>(4);
    // Both the list order and the x values would put point 4 first. Only the creation order of the
    // two units puts point 5 first, so an order that fell back to position on equal ids would fail
    // here.
    list.add(made_later.get(), {0, 0, 0}, idstring("a"));
    list.add(made_first.get(), {9, 0, 0}, idstring("a"));
    EXPECT_TRUE(list.point_at(5)->compare(list.point_at(4)));
    EXPECT_FALSE(list.point_at(4)->compare(list.point_at(5)));
}

} // namespace
