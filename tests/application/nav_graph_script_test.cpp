// Navigation graphs in a started application: scripts get them from
// "Search.nav", link nodes by position, route around one-way and blocked
// links, read their option words, and save a graph to a file that a second
// graph loads back; the global switch "show_nav_graphs" draws the graphs
// into the debug lines in the frame step.
#include "application/application.h"
#include "application/support/test_application.h"
#include "navigation/script_search.h"
#include "render/line_object.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "world/stats_blocks/stats_block.h"
#include "world/units/unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using tvx::script::ScriptValue;

const char* const nav_graph_script =
    "import Application, Search, Math, World;\n"
    "init() { }\n"
    "update(t, s) { }\n"
    "render() { }\n"
    "v(x, y) { return Math.Vector3(x, y, 0); }\n"
    "lay() {\n"
    "  object g := Search.nav('level');\n"
    "  g.add_link(v(0, 0), v(100, 0));\n"
    "  g.add_link(v(100, 0), v(200, 0));\n"
    "  g.add_link(v(200, 0), v(300, 0));\n"
    "  g.add_link(v(0, 0), v(100, 100));\n"
    "  g.add_link(v(100, 100), v(200, 0));\n"
    "  g.set_walk_test_parameters(20, 30, 100);\n"
    "  return g;\n"
    "}\n"
    "route() { return Search.nav('level').search(v(0, 0), v(200, 0)); }\n"
    "route_avoiding() { return Search.nav('level').search(v(0, 0), v(200, 0), 'fast', 'sphere', v(100, 0), "
    "5); }\n"
    "route_one_way() {\n"
    "  Search.nav('level').set_one_way(v(200, 0), v(100, 0));\n"
    "  return Search.nav('level').search(v(0, 0), v(200, 0));\n"
    "}\n"
    "bad_sphere() { return Search.nav('level').search(v(0, 0), v(200, 0), 'sphere'); }\n"
    "no_unit() { Search.nav('level').remove_dynamic(); }\n"
    "block(u) { Search.nav('level').add_dynamic(u, v(25, 25), v(75, 25), v(75, -25), v(25, -25)); }\n"
    "unblock(u) { Search.nav('level').remove_dynamic(u); }\n"
    "spawn(name, x) { return World.spawn_unit(name, Math.Vector3(x, 0, 0), Math.RotationYPR(0, 0, 0)); }\n"
    "block_at(u, x) { Search.nav('level').add_dynamic(u, v(x + 25, 25), v(x + 75, 25), v(x + 75, -25), "
    "v(x + 25, -25)); }\n"
    "near(x) { return Search.nav('level').neighbors(v(x, 0)); }\n"
    "near_start() { return Search.nav('level').neighbors(v(0, 0)); }\n"
    "no_corners() { Search.nav('level').add_dynamic(void, v(0, 0)); }\n"
    "neighbors() { return Search.nav('level').neighbors(v(100, 0)); }\n"
    "close() { return Search.nav('level').find_close(v(290, 10, 0), true); }\n"
    "save() { Search.nav('level').save('level.nav'); }\n"
    "load_copy() {\n"
    "  object g := Search.nav('copy');\n"
    "  g.load('level.nav', v(1000, 0));\n"
    "  return g.neighbors(v(1100, 0));\n"
    "}\n";

class NavGraphScript : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("nav_graph_script");
        write_standard_files(nav_graph_script);
        write_cube_unit("walker", "");
        // The debug switch of the graphs, off at first.
        write("data/sb_templates/sb_game.xml",
              "<templates><block name=\"global\"><var name=\"show_nav_graphs\" type=\"Boolean\" "
              "default=\"FALSE\"/></block></templates>");
        ASSERT_TRUE(init_application());
        start_main_script();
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

TEST_F(NavGraphScript, ScriptsRouteAroundWhatIsBlockedOrAvoided)
{
    EXPECT_EQ(call("lay").type_name(), "<NavGraph>");
    const tvx::Vector3 o{0, 0, 0}, b{100, 0, 0}, c{200, 0, 0}, d{100, 100, 0};
    EXPECT_EQ(vectors(call("route")), (std::vector<tvx::Vector3>{o, o, b, c, c}));
    EXPECT_EQ(vectors(call("route_avoiding")), (std::vector<tvx::Vector3>{o, o, d, c, c}));
    EXPECT_EQ(vectors(call("neighbors")), (std::vector<tvx::Vector3>{o, c}));
    EXPECT_EQ(tvx::script::ClassVector3::cast(call("close")), (tvx::Vector3{300, 0, 0}));
    EXPECT_EQ(vectors(call("route_one_way")), (std::vector<tvx::Vector3>{o, o, d, c, c}));
    EXPECT_ANY_THROW(call("bad_sphere"));
}

TEST_F(NavGraphScript, AFootprintWithoutAUnitBlocksUntilItIsRemoved)
{
    call("lay");
    const tvx::Vector3 o{0, 0, 0}, b{100, 0, 0}, c{200, 0, 0}, d{100, 100, 0};
    call("block", {ScriptValue()});
    // The add job takes seven frames; the footprint lies across o-b.
    for (int frame = 0; frame < 8; ++frame)
        EXPECT_FALSE(app->update());
    const std::vector<tvx::Vector3> around = vectors(call("route"));
    ASSERT_GE(around.size(), 4u);
    EXPECT_NE(around[2], b);
    EXPECT_GT(vectors(call("near_start")).size(), 2u);
    call("unblock", {ScriptValue()});
    EXPECT_FALSE(app->update());
    EXPECT_EQ(vectors(call("route")), (std::vector<tvx::Vector3>{o, o, b, c, c}));
    EXPECT_EQ(vectors(call("near_start")), (std::vector<tvx::Vector3>{b, d}));
    // A value that is no unit is refused as the binding refuses it.
    std::string message;
    try {
        call("block", {ScriptValue(3.0f)});
    } catch (const std::exception& error) {
        message = error.what();
    }
    EXPECT_NE(message.find("Value is not of type <Unit>"), std::string::npos) << message;
}

// Each unit's obstacles are its own, networked or not: removing those of
// one walker leaves another walker's footprint standing.
TEST_F(NavGraphScript, RemovingOneUnitsObstaclesLeavesAnotherUnitsStanding)
{
    call("lay");
    const tvx::Vector3 o{0, 0, 0}, b{100, 0, 0}, c{200, 0, 0};
    tvx::Unit* first = spawn_by_script("walker", 5000.0f);
    tvx::Unit* second = spawn_by_script("walker", 6000.0f);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(first->id(), second->id()) << "neither is networked";
    // The first across o-b, the second across c-e.
    call("block_at", {ScriptValue(first), ScriptValue(0.0f)});
    call("block_at", {ScriptValue(second), ScriptValue(200.0f)});
    for (int frame = 0; frame < 16; ++frame)
        EXPECT_FALSE(app->update());
    // The neighbours of e at the corners of a footprint (x 75 for the
    // first, 275 for the second).
    const auto corners_near_e = [&](float x) {
        const std::vector<tvx::Vector3> near = vectors(call("near", {ScriptValue(300.0f)}));
        return std::count_if(near.begin(), near.end(), [&](const tvx::Vector3& p) { return p.x == x; });
    };
    ASSERT_EQ(corners_near_e(75.0f), 2);
    ASSERT_EQ(corners_near_e(275.0f), 2);
    EXPECT_NE(vectors(call("route"))[2], b) << "o-b is blocked";

    call("unblock", {ScriptValue(first)});
    for (int frame = 0; frame < 2; ++frame)
        EXPECT_FALSE(app->update());
    EXPECT_EQ(vectors(call("route")), (std::vector<tvx::Vector3>{o, o, b, c, c})) << "o-b is open again";
    EXPECT_EQ(corners_near_e(75.0f), 0);
    EXPECT_EQ(corners_near_e(275.0f), 2) << "the second footprint stands";

    call("unblock", {ScriptValue(second)});
    EXPECT_FALSE(app->update());
    EXPECT_EQ(vectors(call("near", {ScriptValue(300.0f)})), (std::vector<tvx::Vector3>{c}));
}

TEST_F(NavGraphScript, ObstacleMembersNameTheirUnitInTheirSignatures)
{
    const struct
    {
        const char* function;
        const char* signature;
    } cases[] = {
        {"no_unit", "<NavGraph>.<member(Unit)>"},
        {"no_corners", "<NavGraph>.<member(Unit, Vector3, Vector3, Vector3, Vector3)>"},
    };
    for (const auto& c : cases) {
        std::string message;
        try {
            call(c.function);
        } catch (const std::exception& error) {
            message = error.what();
        }
        EXPECT_NE(message.find(c.signature), std::string::npos) << c.function << ": " << message;
    }
}

TEST_F(NavGraphScript, ASavedGraphLoadsIntoAnotherWithAnOffset)
{
    call("lay");
    call("save");
    // Keys move by the offset; the positions answered are the stored ones.
    EXPECT_EQ(vectors(call("load_copy")), (std::vector<tvx::Vector3>{{0, 0, 0}, {200, 0, 0}}));
}

// The grid inside a saved graph loads whatever its version word holds.
TEST_F(NavGraphScript, AGraphLoadsWhateverItsGridsVersionWordHolds)
{
    call("lay");
    call("save");
    const std::filesystem::path file = root / "level.nav";
    std::vector<char> bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto u32_at = [&bytes](std::size_t at) {
        std::uint32_t value = 0;
        if (at + 4 <= bytes.size())
            std::memcpy(&value, &bytes[at], 4);
        return value;
    };
    // Graph version, node count, the nodes (kind, link count, position,
    // links of target and flags), the position index, then the grid.
    std::size_t at = 4;
    const std::uint32_t nodes = u32_at(at);
    at += 4;
    for (std::uint32_t n = 0; n < nodes && at + 2 <= bytes.size(); ++n)
        at += 2 + 12 + 5 * static_cast<std::uint8_t>(bytes[at + 1]);
    at += 4 + 16 * std::size_t(u32_at(at));
    ASSERT_EQ(u32_at(at), 1u) << "the grid's version word";
    const std::uint32_t version = 2;
    std::memcpy(&bytes[at], &version, 4);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    EXPECT_EQ(vectors(call("load_copy")), (std::vector<tvx::Vector3>{{0, 0, 0}, {200, 0, 0}}));
}

TEST_F(NavGraphScript, TheGlobalShowSwitchDrawsTheGraphsInTheFrameStep)
{
    call("lay");
    ASSERT_NE(app->global_block(), nullptr);
    bool* show = app->global_block()->bool_address_by_name(tvx::script::idstring("show_nav_graphs"));
    ASSERT_NE(show, nullptr);
    const tvx::LineObject3D& lines = tvx::Application::line_object(tvx::Application::DebugLineList(0));
    EXPECT_FALSE(app->update());
    EXPECT_TRUE(lines.vertices().empty());
    *show = true;
    EXPECT_FALSE(app->update());
    // Five manual nodes in one component: spheres and links in the full
    // colour of manual nodes, the links raised by the lowest ray height.
    std::size_t segments = 0;
    bool found_link = false;
    for (std::size_t i = 0; i + 1 < lines.vertices().size(); i += 2) {
        const auto& from = lines.vertices()[i];
        const auto& to = lines.vertices()[i + 1];
        EXPECT_EQ(from.colour, tvx::nav_debug_colours::manual);
        ++segments;
        found_link = found_link || (from.x == 0.0f && from.y == 0.0f && from.z == 50.0f && to.x == 100.0f &&
                                    to.y == 0.0f && to.z == 50.0f);
    }
    EXPECT_GT(segments, 5u);
    EXPECT_TRUE(found_link);
    *show = false;
    EXPECT_FALSE(app->update());
    EXPECT_TRUE(lines.vertices().empty());
}

} // namespace
