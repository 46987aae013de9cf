// Search maps: sphere finds nearest first against a brute-force scan, slot
// reuse through the free list, entries of destroyed objects dropped, the
// per-frame scan following moved objects, grid rebuilds, and the script
// member's answers for odd arguments.
#include "navigation/search_map.h"
#include "scene/object3d.h"
#include "script/class_string.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <set>

using tvx::SearchMap;
using tvx::Vector3;
using tvx::script::ScriptValue;

namespace {

// The caller owns the object and the map receives the raw pointer. Tests can therefore destroy an
// object while its entry is still in the map.
std::unique_ptr<tvx::Object3D> search_map_object_at(const Vector3& p)
{
    auto object = std::make_unique<tvx::Object3D>(tvx::script::idstring("thing"));
    object->world.set_translation(p);
    return object;
}

TEST(SearchMap, FindMatchesABruteForceScanNearestFirst)
{
    SearchMap map(tvx::script::idstring("things"));
    std::mt19937 random(11);
    std::uniform_real_distribution<float> coordinate(-3000.0f, 3000.0f);
    std::vector<Vector3> points;
    for (int i = 0; i < 700; ++i) {
        points.push_back({coordinate(random), coordinate(random), coordinate(random) * 0.1f});
        // The indices are handed out in order, so entry i is points[i]. The scan below relies on
        // that when it compares indices.
        ASSERT_EQ(map.add_position(points.back(), nullptr, ScriptValue()), i);
    }
    for (const auto& [centre, radius] : std::vector<std::pair<Vector3, float>>{
             {{0, 0, 0}, 500}, {{1000, -2000, 0}, 900}, {{2900, 2900, 0}, 50}}) {
        // The maximum count is far above 700, so it cannot cut the result short.
        const std::vector<std::int32_t> found = map.find_sphere(centre, radius, 1000000);
        std::vector<std::int32_t> expected;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const Vector3 d = points[i] - centre;
            // The comparison is strict, like that of the map, so both sides agree about a point
            // exactly on the edge.
            if (d.x * d.x + d.y * d.y + d.z * d.z < radius * radius)
                expected.push_back(static_cast<std::int32_t>(i));
        }
        // Sets compare which entries were found regardless of order; the order is checked
        // separately below.
        EXPECT_EQ(std::set<std::int32_t>(found.begin(), found.end()),
                  std::set<std::int32_t>(expected.begin(), expected.end()));
        // Starting at 1 makes this hold for empty and single results. Equal distances are allowed,
        // as the order between them is not fixed.
        for (std::size_t i = 1; i < found.size(); ++i) {
            const Vector3 a = points[found[i - 1]] - centre, b = points[found[i]] - centre;
            EXPECT_LE(a.x * a.x + a.y * a.y + a.z * a.z, b.x * b.x + b.y * b.y + b.z * b.z);
        }
    }
    // More than 2 x 100 + 100 entries: the first find rebuilt the grid.
    EXPECT_EQ(map.grid_sized_for(), 700);
}

TEST(SearchMap, CountsRadiiAndTheStrictEdge)
{
    // Entries 0, 1 and 2 lie at distances 10, 5 and 1, so nearest first is the reverse of the
    // order of insertion.
    SearchMap map;
    map.add_position({10, 0, 0}, nullptr, ScriptValue());
    map.add_position({5, 0, 0}, nullptr, ScriptValue());
    map.add_position({1, 0, 0}, nullptr, ScriptValue());
    // Entry 0 lies exactly on the edge at 10 and is left out.
    EXPECT_EQ(map.find_sphere({0, 0, 0}, 10.0f, 1000000), (std::vector<std::int32_t>{2, 1}));
    // All three are within 11. The limit of 2 must keep the nearest two, not the first two that
    // were added.
    EXPECT_EQ(map.find_sphere({0, 0, 0}, 11.0f, 2), (std::vector<std::int32_t>{2, 1}));
    EXPECT_TRUE(map.find_sphere({0, 0, 0}, 11.0f, 0).empty());
    EXPECT_TRUE(map.find_sphere({0, 0, 0}, 11.0f, -3).empty());
    // The square of -11 is 121, which would take in all three entries if the sign were not
    // checked.
    EXPECT_TRUE(map.find_sphere({0, 0, 0}, -11.0f, 10).empty());
    EXPECT_TRUE(map.find_sphere({0, 0, 0}, std::numeric_limits<float>::quiet_NaN(), 10).empty());
}

TEST(SearchMap, FreedSlotsAreReusedLastFreedFirst)
{
    SearchMap map;
    for (int i = 0; i < 8; ++i)
        map.add_position({float(i), 0, 0}, nullptr, ScriptValue());
    map.remove(5);
    EXPECT_EQ(map.add_position({0, 0, 0}, nullptr, ScriptValue()), 5);
    // Slots 2 and 6 are freed in this order. The second removal of 6 and the indices 99 and -1
    // must change nothing: if 6 entered the free list twice, two later entries would share one
    // slot.
    map.remove(2);
    map.remove(6);
    map.remove(6);
    map.remove(99);
    map.remove(-1);
    EXPECT_EQ(map.live_count(), 6);
    // The free list works as a stack, so 6 comes back first, then 2. With the list empty the next
    // entry takes the new slot 8.
    EXPECT_EQ(map.add_position({0, 0, 0}, nullptr, ScriptValue()), 6);
    EXPECT_EQ(map.add_position({0, 0, 0}, nullptr, ScriptValue()), 2);
    EXPECT_EQ(map.add_position({0, 0, 0}, nullptr, ScriptValue()), 8);
}

TEST(SearchMap, EntryReferencesStayValidWhileTheMapGrows)
{
    SearchMap map;
    map.add_position({1, 2, 3}, nullptr, ScriptValue(7.0f));
    // A script reference to entry 0 is held while a thousand more entries are added, so storage
    // that moved its entries on growth would show up here.
    const ScriptValue first = map.entry(0).script_value();
    for (int i = 0; i < 1000; ++i)
        map.add_position({float(i), 0, 0}, nullptr, ScriptValue());
    EXPECT_TRUE(first.to_boolean());
    // Reusing the slot releases the old reference.
    map.remove(0);
    map.add_position({0, 0, 0}, nullptr, ScriptValue());
    // The slot is in use again, but by another entry. The old reference must not pass over to the
    // new occupant.
    EXPECT_FALSE(first.to_boolean());
}

TEST(SearchMap, DestroyedObjectsAreDroppedByFindAndByTheScan)
{
    SearchMap map;
    auto kept = search_map_object_at({1, 0, 0});
    auto gone = search_map_object_at({2, 0, 0});
    auto gone_static = search_map_object_at({3, 0, 0});
    // The entries are 0 for kept, 1 for gone, 2 for gone_static and 3 for the null object. The
    // last argument marks an entry as static, and the frame scan leaves those out.
    map.add_object(kept.get(), nullptr, ScriptValue(), false);
    map.add_object(gone.get(), nullptr, ScriptValue(), false);
    map.add_object(gone_static.get(), nullptr, ScriptValue(), true);
    map.add_object(nullptr, nullptr, ScriptValue(), true);
    // The objects die while their entries remain in the map, so the map has to notice this by
    // itself later.
    gone.reset();
    gone_static.reset();
    // The scan frees the moving entry of the destroyed object.
    map.update();
    EXPECT_EQ(map.live_count(), 3);
    // The freed slot 1 is now the head of the free list and would be the next one reused.
    EXPECT_EQ(map.free_head(), 1);
    // find frees the static one and the nil object at the origin.
    EXPECT_EQ(map.find_sphere({0, 0, 0}, 10.0f, 100), (std::vector<std::int32_t>{0}));
    // Of the three entries left, find frees 2 and 3, so a search can change the live count.
    EXPECT_EQ(map.live_count(), 1);
}

TEST(SearchMap, FindFreesDestroyedObjectsWhateverItsMaximumCount)
{
    // Limits of 0 and -3 allow no hits at all, but the search still has to visit the entries in
    // range to free the dead one.
    for (const std::int32_t max_count : {0, -3, 1}) {
        SearchMap map;
        auto kept = search_map_object_at({1, 0, 0});
        auto gone = search_map_object_at({2, 0, 0});
        map.add_object(kept.get(), nullptr, ScriptValue(), true);
        map.add_object(gone.get(), nullptr, ScriptValue(), true);
        gone.reset();
        const std::vector<std::int32_t> hits = map.find_sphere({0, 0, 0}, 10.0f, max_count);
        // With a limit of 1 the kept object at distance 1 fills the result, while the destroyed
        // one lies at 2. The cleanup must not stop once enough hits are found.
        EXPECT_EQ(hits, max_count > 0 ? std::vector<std::int32_t>{0} : std::vector<std::int32_t>{})
            << max_count;
        EXPECT_EQ(map.live_count(), 1) << max_count;
        EXPECT_EQ(map.free_head(), 1) << max_count;
    }
}

TEST(SearchMap, TheScanMovesEntriesOnlyPastTheThreshold)
{
    SearchMap map;
    auto object = search_map_object_at({0, 0, 0});
    map.add_object(object.get(), nullptr, ScriptValue(), false);
    // The shift is 0.1 on each axis, about 0.17 in total, which is too small for the scan to move
    // the entry.
    object->world.set_translation({0.1f, -0.1f, 0.1f});
    map.update();
    EXPECT_EQ(map.entry(0).position, (Vector3{0, 0, 0}));
    // The entry's script position is the object's, before the scan moves it.
    object->world.set_translation({50, 0, 0});
    // current_position reads the object itself, while position is the stored copy that the scan
    // refreshes.
    EXPECT_EQ(map.entry(0).current_position(), (Vector3{50, 0, 0}));
    // The search uses the stored position, so an object that has moved is not found at its new
    // place until update has run.
    EXPECT_TRUE(map.find_sphere({50, 0, 0}, 1.0f, 10).empty());
    map.update();
    EXPECT_EQ(map.find_sphere({50, 0, 0}, 1.0f, 10), (std::vector<std::int32_t>{0}));
}

TEST(SearchMap, TheScanVisitsAtMostTwentyEntriesAFrame)
{
    SearchMap map;
    std::vector<std::unique_ptr<tvx::Object3D>> objects;
    for (int i = 0; i < 50; ++i) {
        objects.push_back(search_map_object_at({float(i) * 10, 0, 0}));
        map.add_object(objects.back().get(), nullptr, ScriptValue(), false);
    }
    // Each object moves 100 in y, far past the threshold, so y == 100 tells which entries the scan
    // has visited.
    for (auto& object : objects)
        object->world.set_translation(object->world.translation() + Vector3{0, 100, 0});
    auto moved = [&] {
        int count = 0;
        for (int i = 0; i < 50; ++i)
            count += map.entry(i).position.y == 100.0f;
        return count;
    };
    map.update();
    EXPECT_EQ(moved(), 20);
    map.update();
    map.update();
    // Two more scans give 40 and then all 50. Each scan has to go on where the last one stopped;
    // one that began at entry 0 again would stay at 20.
    EXPECT_EQ(moved(), 50);
}

TEST(SearchMap, NonFinitePositionsStayOutOfTheBounds)
{
    SearchMap map;
    // The NaN entry takes index 0, so the position (i, i) has index i + 1. That is why the search
    // at (10, 10) finds 11.
    map.add_position({std::numeric_limits<float>::quiet_NaN(), 0, 0}, nullptr, ScriptValue());
    for (int i = 0; i < 400; ++i)
        map.add_position({float(i), float(i), 0}, nullptr, ScriptValue());
    EXPECT_EQ(map.find_sphere({10, 10, 0}, 0.5f, 10), (std::vector<std::int32_t>{11}));
    // A NaN in the bounds would spoil the cell layout. More than one column and a maximum of 399,
    // the largest finite x, show that it was kept out.
    EXPECT_GT(map.grid().columns(), 1);
    EXPECT_EQ(map.grid().max().x, 399.0f);
}

TEST(SearchMap, ScriptFindAnswersNilForOtherWordsAndTooFewArguments)
{
    SearchMap map;
    map.add_position({1, 0, 0}, nullptr, ScriptValue());
    const ScriptValue centre = tvx::script::ClassVector3::make_value({0, 0, 0});
    const ScriptValue sphere = tvx::script::ClassString::make_value(std::string("sphere"));
    // The arguments here are the word, the centre and the radius, without the map name that
    // ScriptSearch::find takes first.
    EXPECT_TRUE(
        map.find({tvx::script::ClassString::make_value(std::string("box")), centre, ScriptValue(5.0f)})
            .is_void());
    // The word is right but the radius is missing, which also answers nil. No default radius is
    // used.
    EXPECT_TRUE(map.find({sphere, centre}).is_void());
    EXPECT_TRUE(map.find({}).is_void());
    const ScriptValue hits = map.find({sphere, centre, ScriptValue(5.0f)});
    auto* vector = tvx::script::value_cast_pointer<tvx::script::ScriptVector>(hits);
    ASSERT_NE(vector, nullptr);
    EXPECT_EQ(vector->elements.size(), 1u);
}

} // namespace
