// The search registry in a started application: scripts reach it as
// "Search" and way-point lists through "ScriptOpt"; search maps find
// nearest first, search graphs route along their links, clusters come
// largest first, the frame step follows moving objects, and a main-script
// start empties the registry; units whose scene models name a search map
// are found in it while they are enabled.
#include "application/application.h"
#include "application/support/test_application.h"
#include "navigation/script_search.h"
#include "navigation/search_map.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tvx::script::ScriptValue;

// Script side of the registry tests: each test calls one of these functions by name and checks the
// plain value, vector or text that comes back. The named map and graph live in the registry, not
// in script globals, so nearest() only has something to find after fill(), and route_avoiding()
// relies on route() having linked and built 'roads' first.
const char* const search_script =
    "import Application, Containers, Search, ScriptOpt, Math;\n"
    "init() { }\n"
    "update(t, s) { }\n"
    "render() { }\n"
    "fill() {\n"
    "  object m := Search.map('targets');\n"
    "  m.add_position(Math.Vector3(10, 0, 0), void, 'ten');\n"
    "  m.add_position(Math.Vector3(3, 0, 0), void, 'three');\n"
    "  m.add_position(Math.Vector3(50, 0, 0));\n"
    "  return m;\n"
    "}\n"
    "nearest(r) {\n"
    "  object hits := Search.find('targets', 'sphere', Math.Vector3(0, 0, 0), r);\n"
    "  object names := '';\n"
    "  object i := 0;\n"
    "  while (i < hits.size()) { names := names + hits.get(i).script_data() + ';'; i := i + 1; }\n"
    "  return names;\n"
    "}\n"
    "other_word() { return Search.find('targets', 'box', Math.Vector3(0, 0, 0), 5); }\n"
    "route() {\n"
    "  object g := Search.graph('roads');\n"
    "  g.add_link(Math.Vector3(0, 0, 0), Math.Vector3(10, 3, 0), true);\n"
    "  g.add_link(Math.Vector3(10, 3, 0), Math.Vector3(20, 0, 0), true);\n"
    "  g.add_link(Math.Vector3(0, 0, 0), Math.Vector3(10, -1, 0), true);\n"
    "  g.add_link(Math.Vector3(10, -1, 0), Math.Vector3(20, 0, 0), true);\n"
    "  g.build();\n"
    "  return g.search(Math.Vector3(-1, 0, 0), Math.Vector3(21, 0, 0));\n"
    "}\n"
    "route_avoiding() {\n"
    "  return Search.graph('roads').search(Math.Vector3(-1, 0, 0), Math.Vector3(21, 0, 0), 'sphere',\n"
    "                                      Math.Vector3(10, -1, 0), 0.5);\n"
    "}\n"
    "groups() {\n"
    "  object items := Containers.Vector();\n"
    "  items.push_back(Math.Vector3(10, 1, 0));\n"
    "  items.push_back(Math.Vector3(-10, 0, 0));\n"
    "  items.push_back(Math.Vector3(10, 2, 0));\n"
    "  object clusters := Search.cluster(items, Math.Vector3(0, 0, 0), 10, 30);\n"
    "  return clusters.get(0).n * 10 + clusters.get(1).n;\n"
    "}\n"
    "loop() {\n"
    "  object list := ScriptOpt.navpoint_vector();\n"
    "  list.add(void, Math.Vector3(0, 0, 0), 'a');\n"
    "  list.add(void, Math.Vector3(10, 0, 0), 'a');\n"
    "  list.add(void, Math.Vector3(10, 10, 0), 'a');\n"
    "  list.close_loop();\n"
    "  return list.closest_segment(Math.Vector3(11, 5, 0)).pos();\n"
    "}\n"
    "held_way_point() {\n"
    "  object list := ScriptOpt.navpoint_vector();\n"
    "  object first := list.add(void, Math.Vector3(7, 0, 0), 'a');\n"
    "  object i := 0;\n"
    "  while (i < 200) { list.add(void, Math.Vector3(i, 1, 0), 'a'); i := i + 1; }\n"
    "  return first.next().pos().x * 1000 + first.pos().x;\n"
    "}\n";

// Starts an application on the search script for each test, so that every test begins with its own
// registry and must fill it itself.
class SearchScript : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        // The directory and its files have to be written before init_application(), and the main
        // script has to be started before a test can use call().
        make_data_directory("search_script");
        write_standard_files(search_script);
        ASSERT_TRUE(init_application());
        start_main_script();
        ASSERT_NE(app->search(), nullptr);
    }

    // Copies a script vector of Vector3 values into plain vectors, which stay valid after the
    // script value is gone. A value that is no script vector gives an empty result, so callers
    // assert the size before they index.
    std::vector<tvx::Vector3> vectors(const ScriptValue& value)
    {
        std::vector<tvx::Vector3> out;
        auto* vector = tvx::script::value_cast_pointer<tvx::script::ScriptVector>(value);
        if (vector != nullptr)
            for (const ScriptValue& element : vector->elements)
                out.push_back(tvx::script::ClassVector3::cast(element));
        return out;
    }
};

TEST_F(SearchScript, SearchMapsFindNearestFirst)
{
    const ScriptValue map = call("fill");
    EXPECT_EQ(map.type_name(), "<SearchMap>");
    // The entries lie 3, 10 and 50 from the origin and 'ten' was added before 'three', so this
    // order comes from distance and not from insertion. Radius 20 leaves out the entry at 50,
    // which was given no name.
    EXPECT_EQ(call("nearest", {ScriptValue(20.0f)}).to_string(), "three;ten;");
    // An entry at exactly the radius is not found.
    EXPECT_EQ(call("nearest", {ScriptValue(10.0f)}).to_string(), "three;");
    // A shape word other than 'sphere', here 'box', gives void rather than an empty list, so a
    // script must check the result before it asks for size().
    EXPECT_TRUE(call("other_word").is_void());
}

TEST_F(SearchScript, SearchGraphsRouteAlongTheShortestLinks)
{
    // Both ways lead from (0, 0, 0) to (20, 0, 0). Through (10, 3, 0) the links measure 2 *
    // sqrt(109), about 20.9; through (10, -1, 0) they measure 2 * sqrt(101), about 20.1, so the
    // second wins. The five points are the asked start, three graph nodes and the asked end, which
    // puts the deciding node at index 2.
    const std::vector<tvx::Vector3> path = vectors(call("route"));
    ASSERT_EQ(path.size(), 5u);
    EXPECT_EQ(path[0], (tvx::Vector3{-1, 0, 0}));
    EXPECT_EQ(path[2], (tvx::Vector3{10, -1, 0}));
    EXPECT_EQ(path[4], (tvx::Vector3{21, 0, 0}));
    // Uses the graph the call above built. The sphere of radius 0.5 about (10, -1, 0) shuts out
    // the cheaper middle node, while (10, 3, 0) lies 4 away from its centre and stays open.
    const std::vector<tvx::Vector3> around = vectors(call("route_avoiding"));
    ASSERT_EQ(around.size(), 5u);
    EXPECT_EQ(around[2], (tvx::Vector3{10, 3, 0}));
}

TEST_F(SearchScript, ClustersAndWayPointsAnswerScripts)
{
    // The script returns the first cluster's count times 10 plus the second's. The two points near
    // x = 10 form one cluster and the point at x = -10 the other, so largest first gives 2 * 10 +
    // 1 = 21; the reverse order would give 12.
    EXPECT_EQ(call("groups").to_number(), 21.0f);
    // The point (11, 5, 0) is 1 away from the segment from (10, 0, 0) to (10, 10, 0), nearer than
    // to the other two sides of the closed triangle. The answer is that segment's starting way
    // point, not the nearest point on it.
    EXPECT_EQ(tvx::script::ClassVector3::cast(call("loop")), (tvx::Vector3{10, 0, 0}));
    // A way point the script holds stays usable while its list grows.
    EXPECT_EQ(call("held_way_point").to_number(), 7.0f);
}

TEST_F(SearchScript, AMainScriptStartEmptiesTheRegistry)
{
    // The value is held across the restart on purpose: it must turn false once its map is gone,
    // instead of still passing for a usable object.
    const ScriptValue map = call("fill");
    ASSERT_TRUE(map.to_boolean());
    EXPECT_EQ(app->search()->map_count(), 1u);
    start_main_script();
    EXPECT_FALSE(map.to_boolean());
    EXPECT_EQ(app->search()->map_count(), 0u);
    EXPECT_EQ(call("nearest", {ScriptValue(20.0f)}).to_string(), "");
}

// A unit whose scene model names a search map puts its objects into the
// registry's map of that name while it is enabled: scripts find it there
// by position, with the unit, and no longer once it is disabled.
const char* const unit_search_script =
    "import Search, Math;\n"
    "init() { }\n"
    "update(t, s) { }\n"
    "render() { }\n"
    "found(x, r) { return Search.find('crates', 'sphere', Math.Vector3(x, 0, 0), r); }\n";

// Runs with a world scene and a crate unit whose model lists its object under the map 'crates'. No
// script adds anything to that map, so whatever a search finds there was put in by the units
// themselves.
class UnitsInSearchMaps : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("units_in_search_maps");
        write_standard_files(unit_search_script, 640, 480, "", "<scenes><world/></scenes>");
        write("data/units/u_crate.xml", "<unit name='crate'><model file='data\\models\\crate.xml'/></unit>");
        write("data/objects/data/models/crate.xml",
              "<dynamic_object><tarvex file='data/models/crate.tarvex' orientation_object=''/>"
              "<object name='crate'/><map name='crates'><object name='crate'/></map>"
              "</dynamic_object>");
        write("data/models/crate.tarvex", one_quad_model_file("crate"));
        ASSERT_TRUE(init_application());
        start_main_script();
    }
    // Searches about (x, 0, 0) and returns the entries as raw pointers, which keep nothing alive.
    // A result that is no vector records a failure as well as coming back empty, so a check for no
    // hits cannot pass by mistake. A hit of another type becomes a null pointer, so the size alone
    // does not prove the entries usable.
    std::vector<tvx::SearchMapObject*> found(float x, float radius)
    {
        std::vector<tvx::SearchMapObject*> entries;
        const ScriptValue hits = call("found", {ScriptValue(x), ScriptValue(radius)});
        auto* vector = tvx::script::value_cast_pointer<tvx::script::ScriptVector>(hits);
        EXPECT_NE(vector, nullptr);
        if (vector != nullptr)
            for (const ScriptValue& hit : vector->elements)
                entries.push_back(tvx::script::value_cast_pointer<tvx::SearchMapObject>(hit));
        return entries;
    }
};

TEST_F(UnitsInSearchMaps, EnabledUnitsAreFoundThroughTheirModelsMap)
{
    tvx::Unit* near = app->world()->spawn_unit(tvx::script::idstring("crate"), {300, 0, 0}, {}, {});
    tvx::Unit* far = app->world()->spawn_unit(tvx::script::idstring("crate"), {900, 0, 0}, {}, {});
    ASSERT_NE(near, nullptr);
    ASSERT_NE(far, nullptr);
    std::vector<tvx::SearchMapObject*> hits = found(310, 50);
    // From x = 310 the near crate is 10 away and the far one 590, so radius 50 takes in just the
    // first. The later search from 600 has both at 300, within its radius of 400.
    ASSERT_EQ(hits.size(), 1u);
    ASSERT_NE(hits[0], nullptr);
    EXPECT_EQ(tvx::script::value_cast_pointer<tvx::Unit>(hits[0]->unit_value()), near);
    EXPECT_NEAR(hits[0]->current_position().x, 300.0f, 1e-3f);
    EXPECT_EQ(found(600, 400).size(), 2u);
    near->set_enabled(false);
    EXPECT_TRUE(found(310, 50).empty());
    // Enabling must enter the unit again after a disable, not only when it is first spawned.
    near->set_enabled(true);
    EXPECT_EQ(found(310, 50).size(), 1u);
}

} // namespace
