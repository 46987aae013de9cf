// The search registry: get-or-create by name in three separate name spaces,
// find through a map of that name, clear, and the cluster records built
// from the prototype that survives clear, and the navigation graphs drawn
// while their debug switch is on.
#include "navigation/script_search.h"
#include "physics/physic_debug.h"
#include "script/class_string.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "support/debug_switch_recorder.h"
#include "world/stats_blocks/stats_block.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

using tvx::ScriptSearch;
using tvx::script::ClassString;
using tvx::script::ClassVector3;
using tvx::script::idstring;
using tvx::script::ScriptValue;

namespace {

// The casts to void* compare bare addresses, so the check does not depend on the three structure
// types being convertible to one another. One name, "a", must lead to three different objects.
TEST(ScriptSearch, NamesGetOrCreateInSeparateNameSpaces)
{
    ScriptSearch search;
    tvx::SearchMap* map = search.map(idstring("a"));
    // A repeated request must return the same address. A fresh map would lose the entries added
    // through the first pointer.
    EXPECT_EQ(search.map(idstring("a")), map);
    EXPECT_NE(static_cast<void*>(search.graph(idstring("a"))), static_cast<void*>(map));
    EXPECT_NE(static_cast<void*>(search.nav(idstring("a"))), static_cast<void*>(search.graph(idstring("a"))));
    EXPECT_EQ(search.map(idstring("a"))->name(), idstring("a"));
}

TEST(ScriptSearch, FindCreatesTheMapAndAnswersNilForOtherWords)
{
    ScriptSearch search;
    // With no arguments there is not even a map name, so the answer is nil and no map is made. The
    // count of 1 further down confirms that.
    EXPECT_TRUE(search.find({}).is_void());
    const ScriptValue centre = ClassVector3::make_value({0, 0, 0});
    // The first argument names the map. The word, centre and radius after it have the same shape
    // as the arguments of SearchMap::find.
    const ScriptValue hits =
        search.find({ClassString::make_value(std::string("fresh")),
                     ClassString::make_value(std::string("sphere")), centre, ScriptValue(5.0f)});
    auto* vector = tvx::script::value_cast_pointer<tvx::script::ScriptVector>(hits);
    ASSERT_NE(vector, nullptr);
    // A valid sphere search without hits answers an empty vector, which scripts can tell apart
    // from the nil given for an unknown word.
    EXPECT_TRUE(vector->elements.empty());
    EXPECT_EQ(search.map_count(), 1u);
    EXPECT_TRUE(search
                    .find({ClassString::make_value(std::string("other")),
                           ClassString::make_value(std::string("cube")), centre, ScriptValue(5.0f)})
                    .is_void());
    // The map is made before the word is judged: "cube" is answered with nil, yet the count still
    // goes from 1 to 2.
    EXPECT_EQ(search.map_count(), 2u);
}

TEST(ScriptSearch, ClearDeletesTheStructuresAndKeepsTheClusterRecord)
{
    ScriptSearch search;
    // This script value refers to the map that clear deletes. Afterwards it has to read as false
    // instead of leading to a dead object.
    const ScriptValue old = ScriptValue(static_cast<tvx::script::LibraryHelper*>(search.map(idstring("a"))));
    search.map(idstring("a"))->add_position({1, 0, 0}, nullptr, ScriptValue());
    search.update();
    search.clear();
    EXPECT_FALSE(old.to_boolean());
    // Asking for "a" again makes a new map, so the position added before clear is no longer
    // counted.
    EXPECT_EQ(search.map(idstring("a"))->live_count(), 0);

    tvx::script::ScriptVector items(false);
    items.elements.push_back(ClassVector3::make_value({10, 0, 0}));
    items.elements.push_back(ClassVector3::make_value({0, 10, 0}));
    items.elements.push_back(ClassVector3::make_value({20, 1, 0}));
    // The call comes after clear because the result blocks depend on the record that clear has to
    // leave in place.
    std::unique_ptr<tvx::script::ScriptVector> clusters(search.cluster(&items, {0, 0, 0}, 10, 30));
    // The unique_ptr deletes the vector at the end of the test, so the script side must not count
    // as its owner as well.
    clusters->script_owned = false;
    ASSERT_EQ(clusters->elements.size(), 2u);
    auto* first = tvx::script::value_cast_pointer<tvx::StatsBlock>(clusters->elements[0]);
    ASSERT_NE(first, nullptr);
    // Value 0 is the number of members and agrees with the size of the list in value 3. Three
    // items in two clusters leave one item for the second.
    EXPECT_EQ(first->get_value(0).to_number(), 2.0f);
    EXPECT_FLOAT_EQ(first->get_value(2).to_number(), 10.0f);
    auto* members = tvx::script::value_cast_pointer<tvx::script::ScriptVector>(first->get_value(3));
    ASSERT_NE(members, nullptr);
    ASSERT_EQ(members->elements.size(), 2u);
    EXPECT_EQ(ClassVector3::cast(members->elements[0]), (tvx::Vector3{10, 0, 0}));
}

TEST(ScriptSearch, ClusteringNoListGivesAnEmptyVector)
{
    ScriptSearch search;
    // A null list is accepted. The result is still a real vector that the caller has to delete,
    // not a null pointer.
    std::unique_ptr<tvx::script::ScriptVector> clusters(search.cluster(nullptr, {0, 0, 0}, 10, 30));
    clusters->script_owned = false;
    EXPECT_TRUE(clusters->elements.empty());
}

// While "show_nav_graphs" is on, the frame step draws every navigation
// graph's nodes near the reference position, each kind in its colour.
TEST(ScriptSearch, TheShowSwitchDrawsEveryNavigationGraphNearTheReference)
{
    ScriptSearch search;
    // Each graph gets one linked pair and one static node, so two graphs give 2 x 2 = 4 manual
    // spheres and 2 static ones near the origin.
    for (const char* name : {"a", "b"}) {
        tvx::NavGraph* graph = search.nav(idstring(name));
        graph->add_link({0, 0, 0}, {100, 0, 0});
        graph->add_static({0, 100, 0});
    }
    // This pair exists in "b" alone and lies 9000 units away. It must be missing from the frames
    // at the origin and be the sole thing drawn in the last frame.
    search.nav(idstring("b"))->add_link({9000, 0, 0}, {9100, 0, 0});
    debug_switch_test::RecordingDebugLines lines;
    tvx::set_physics_debug_lines(&lines);
    struct Frame
    {
        std::map<std::string, bool> switches;
        tvx::Vector3 reference;
        std::size_t manual_spheres, static_spheres;
    };
    // The first frame leaves the switch unset and the second turns it off; both must draw nothing.
    const Frame frames[] = {
        {{}, {0, 0, 0}, 0, 0},
        {{{"show_nav_graphs", false}}, {0, 0, 0}, 0, 0},
        {{{"show_nav_graphs", true}}, {0, 0, 0}, 4, 2},
        {{{"show_nav_graphs", true}}, {9000, 0, 0}, 2, 0},
    };
    for (const Frame& frame : frames) {
        debug_switch_test::ScopedSettingsSwitches switches(frame.switches);
        // Without this the shapes of earlier frames would add up, and the last frame would count 4
        // + 2 = 6 manual spheres instead of 2.
        lines.clear();
        search.update(frame.reference);
        // The pairs are too small to be usable: their spheres are in half
        // the colour, their open links in the full one.
        const std::uint32_t manual = tvx::NavGraph::half_colour(tvx::nav_debug_colours::manual);
        const std::uint32_t placed = tvx::NavGraph::half_colour(tvx::nav_debug_colours::placed);
        EXPECT_EQ(lines.count("sphere", manual), frame.manual_spheres);
        EXPECT_EQ(lines.count("sphere", placed), frame.static_spheres);
        EXPECT_EQ(lines.count("line", tvx::nav_debug_colours::manual), frame.manual_spheres / 2);
        // Each manual pair makes two spheres and one line, hence the factor 3/2. The third frame
        // gives 4 * 3 / 2 + 2 = 8 shapes, and an extra shape in some other colour would break the
        // total.
        EXPECT_EQ(lines.shapes.size(), frame.manual_spheres * 3 / 2 + frame.static_spheres);
    }
    // The recorder is a local variable, so the global pointer to it has to be reset before it goes
    // out of scope.
    tvx::set_physics_debug_lines(nullptr);
}

} // namespace
