// The search registry in a started application: scripts reach it as
// "Search" and way-point lists through "ScriptOpt"; search maps find
// nearest first, search graphs route along their links, clusters come
// largest first, the frame step follows moving objects, and a main-script
// start empties the registry.
#include "application/application.h"
#include "application/support/test_application.h"
#include "navigation/script_search.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tvx::script::ScriptValue;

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
    "}\n";

class SearchScript : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("search_script");
        write_standard_files(search_script);
        ASSERT_TRUE(init_application());
        start_main_script();
        ASSERT_NE(app->search(), nullptr);
    }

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
    EXPECT_EQ(call("nearest", {ScriptValue(20.0f)}).to_string(), "three;ten;");
    // An entry at exactly the radius is not found.
    EXPECT_EQ(call("nearest", {ScriptValue(10.0f)}).to_string(), "three;");
    EXPECT_TRUE(call("other_word").is_void());
}

TEST_F(SearchScript, SearchGraphsRouteAlongTheShortestLinks)
{
    const std::vector<tvx::Vector3> path = vectors(call("route"));
    ASSERT_EQ(path.size(), 5u);
    EXPECT_EQ(path[0], (tvx::Vector3{-1, 0, 0}));
    EXPECT_EQ(path[2], (tvx::Vector3{10, -1, 0}));
    EXPECT_EQ(path[4], (tvx::Vector3{21, 0, 0}));
    const std::vector<tvx::Vector3> around = vectors(call("route_avoiding"));
    ASSERT_EQ(around.size(), 5u);
    EXPECT_EQ(around[2], (tvx::Vector3{10, 3, 0}));
}

TEST_F(SearchScript, ClustersAndWayPointsAnswerScripts)
{
    EXPECT_EQ(call("groups").to_number(), 21.0f);
    EXPECT_EQ(tvx::script::ClassVector3::cast(call("loop")), (tvx::Vector3{10, 0, 0}));
}

TEST_F(SearchScript, AMainScriptStartEmptiesTheRegistry)
{
    const ScriptValue map = call("fill");
    ASSERT_TRUE(map.to_boolean());
    EXPECT_EQ(app->search()->map_count(), 1u);
    start_main_script();
    EXPECT_FALSE(map.to_boolean());
    EXPECT_EQ(app->search()->map_count(), 0u);
    EXPECT_EQ(call("nearest", {ScriptValue(20.0f)}).to_string(), "");
}

} // namespace
