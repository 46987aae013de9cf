// The navigation graph without a physics world (every cast is clear): node
// and link bookkeeping, removal and compaction, temporary blocks on an
// injected clock, weighted path search, the queries and script members, and
// the graph file written, read back and refused when malformed, and the
// debug drawing.
#include "navigation/nav_graph.h"
#include "script/class_string.h"
#include "script/member_factory.h"
#include "script/script_errors.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "support/debug_switch_recorder.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

using tvx::NavGraph;
using tvx::NavNodeKind;
using tvx::Vector3;
using tvx::script::ClassString;
using tvx::script::ClassVector3;
using tvx::script::ScriptValue;
namespace flags = tvx::nav_link_flags;

namespace {

std::unique_ptr<NavGraph> nav_graph_without_world()
{
    auto graph = std::make_unique<NavGraph>();
    graph->set_caster_source([]() -> tvx::SphereCaster* { return nullptr; });
    graph->set_game_clock([] { return 0.0f; });
    return graph;
}

std::vector<Vector3> nav_positions(tvx::script::ScriptVector* vector)
{
    std::vector<Vector3> out;
    for (const ScriptValue& v : vector->elements)
        out.push_back(ClassVector3::cast(v));
    delete vector;
    return out;
}

std::uint8_t nav_flags(NavGraph& g, const Vector3& a, const Vector3& b)
{
    const tvx::NavNode& n = g.node(g.node_at(a));
    const int k = n.find_link(g.node_at(b));
    return k < 0 ? 0xFF : n.links[k].flags;
}

// A: (0,0,0) B: (100,0,0) C: (200,0,0) D: (100,100,0) E: (300,0,0);
// links A-B, B-C, C-E, A-D, D-C. The shortest way from A to C is over B.
const Vector3 nA{0, 0, 0}, nB{100, 0, 0}, nC{200, 0, 0}, nD{100, 100, 0}, nE{300, 0, 0};

void add_five_node_graph(NavGraph& g)
{
    g.add_link(nA, nB);
    g.add_link(nB, nC);
    g.add_link(nC, nE);
    g.add_link(nA, nD);
    g.add_link(nD, nC);
}

TEST(NavGraphNodes, ManualEditingKeepsLinksInPairs)
{
    auto g = nav_graph_without_world();
    // A self-link lists the node twice, once for each direction.
    g->add_link({5, 5, 5}, {5, 5, 5});
    const std::uint32_t self = g->node_at({5, 5, 5});
    EXPECT_EQ(g->nodes()[self].link_count, 2);
    // Removing it removes the node without touching the list it walks.
    g->remove_node({5, 5, 5});
    EXPECT_EQ(g->live_count(), 0u);
    EXPECT_EQ(g->free_slots(), (std::vector<std::uint32_t>{self}));

    // The removed node's slot is the next one created.
    add_five_node_graph(*g);
    EXPECT_EQ(g->node_at(nA), self);
    g->add_link(nA, nB);
    EXPECT_EQ(g->nodes()[g->node_at(nA)].link_count, 2) << "an existing link is not added again";
    g->set_one_way(nA, nB);
    g->set_one_way(nB, nA);
    EXPECT_EQ(nav_flags(*g, nB, nA), 0);
    EXPECT_EQ(nav_flags(*g, nA, nB), flags::one_way_block);
    g->remove_link(nA, nB);
    EXPECT_EQ(nav_flags(*g, nA, nB), 0xFF);
    EXPECT_EQ(nav_flags(*g, nB, nA), 0xFF);
}

TEST(NavGraphNodes, RemovingAFreeNodeTwiceListsItsSlotOnce)
{
    auto g = nav_graph_without_world();
    add_five_node_graph(*g);
    const std::uint32_t b = g->node_at(nB);
    g->remove_node_index(b);
    g->remove_node_index(b);
    EXPECT_EQ(g->free_slots().size(), 1u);
    const std::uint32_t first = g->create_node(NavNodeKind::manual, {1, 2, 3});
    const std::uint32_t second = g->create_node(NavNodeKind::manual, {4, 5, 6});
    EXPECT_NE(first, second);
}

TEST(NavGraphNodes, EqualPositionsFindTheEarliestNodeFirst)
{
    auto g = nav_graph_without_world();
    const std::uint32_t first = g->create_node(NavNodeKind::manual, {1, 1, 1});
    const std::uint32_t second = g->create_node(NavNodeKind::placed, {1, 1, 1});
    EXPECT_EQ(g->node_at({1, 1, 1}), first);
    g->remove_node({1, 1, 1});
    EXPECT_EQ(g->node_at({1, 1, 1}), second);
}

TEST(NavGraphNodes, ClearManualCompactsAndRenumbersEveryRecord)
{
    auto g = nav_graph_without_world();
    // Seven nodes, manual ones at indices 2 and 5, inside the first grid.
    std::vector<Vector3> at;
    for (int i = 0; i < 7; ++i) {
        at.push_back({static_cast<float>(i) * 0.1f, 0, 0});
        g->create_node(i == 2 || i == 5 ? NavNodeKind::manual : NavNodeKind::placed, at.back());
    }
    for (int i = 0; i + 1 < 7; ++i)
        g->link_nodes(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 1));
    // The last node is still waiting to be linked by a build.
    g->add_static({0.9f, 0.5f, 0});
    const std::uint32_t pending_before = g->pending_static().front();
    ASSERT_EQ(pending_before, 7u);
    g->clear_manual();
    ASSERT_EQ(g->nodes().size(), 6u);
    EXPECT_TRUE(g->free_slots().empty());
    for (int i : {0, 1, 3, 4, 6}) {
        const std::uint32_t n = g->node_at(at[i]);
        ASSERT_LT(n, 6u) << i;
        EXPECT_EQ(g->nodes()[n].position, at[i]);
    }
    // Links follow the renumbering: 3-4 stay linked, 1 lost its link to 2.
    EXPECT_EQ(nav_flags(*g, at[3], at[4]), 0);
    EXPECT_EQ(g->nodes()[g->node_at(at[1])].link_count, 1);
    // The pending node moved with its record.
    ASSERT_EQ(g->pending_static().size(), 1u);
    EXPECT_EQ(g->nodes()[g->pending_static().front()].position, (Vector3{0.9f, 0.5f, 0}));
    std::vector<std::uint32_t> ids;
    g->grid().query_sphere({0.9f, 0.5f, 0}, 0.01f, ids);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids.front(), g->node_at({0.9f, 0.5f, 0}));
}

TEST(NavGraphNodes, TemporaryBlocksExpireOnePerFrameEarliestFirst)
{
    auto g = nav_graph_without_world();
    float now = 10.0f;
    g->set_game_clock([&now] { return now; });
    add_five_node_graph(*g);
    g->disable_temporary(nA, nB, 5.0f);
    g->disable_temporary(nB, nC, 0.0f);
    g->disable_temporary(nC, nE, 0.0f);
    EXPECT_EQ(nav_flags(*g, nB, nA), flags::temporary_block);
    g->update();
    EXPECT_EQ(nav_flags(*g, nB, nC), flags::temporary_block) << "not past the expiry yet";
    now = 10.5f;
    g->update();
    g->update();
    EXPECT_EQ(nav_flags(*g, nB, nC), 0);
    EXPECT_EQ(nav_flags(*g, nE, nC), 0);
    EXPECT_EQ(nav_flags(*g, nA, nB), flags::temporary_block);
    now = 16.0f;
    g->update();
    EXPECT_EQ(nav_flags(*g, nA, nB), 0);
    EXPECT_EQ(nav_flags(*g, nB, nA), 0);
}

struct NavPathCase
{
    const char* name;
    Vector3 start, goal;
    std::vector<Vector3> avoid;
    bool one_way_c_to_b;
    int max_search_nodes;
    std::vector<Vector3> expected; // empty: no path
};

class NavGraphPaths : public ::testing::TestWithParam<NavPathCase>
{
};

TEST_P(NavGraphPaths, FollowOpenLinksAroundWhatIsAvoided)
{
    const NavPathCase& c = GetParam();
    auto g = nav_graph_without_world();
    add_five_node_graph(*g);
    if (c.one_way_c_to_b)
        g->set_one_way(nC, nB);
    g->set_max_search_nodes(c.max_search_nodes);
    std::vector<std::uint32_t> avoid;
    for (const Vector3& p : c.avoid)
        avoid.push_back(g->node_at(p));
    std::vector<Vector3> path;
    g->search(c.start, c.goal, avoid, path);
    EXPECT_EQ(path, c.expected);
}

const Vector3 nFar{210, 30, 0};

INSTANTIATE_TEST_SUITE_P(
    Table, NavGraphPaths,
    ::testing::Values(NavPathCase{"OverTheShorterWay", nA, nC, {}, false, 150, {nA, nA, nB, nC, nC}},
                      NavPathCase{"OneLinkBetweenExactEnds", nB, nC, {}, false, 150, {nB, nB, nC, nC}},
                      NavPathCase{"EndsOffTheNodesTakeTheNearest",
                                  {-30, 5, 0},
                                  nFar,
                                  {},
                                  false,
                                  150,
                                  {{-30, 5, 0}, nA, nB, nC, nFar}},
                      NavPathCase{"NotAgainstAOneWayLink", nA, nC, {}, true, 150, {nA, nA, nD, nC, nC}},
                      NavPathCase{"AroundAnAvoidedNode", nA, nC, {nB}, false, 150, {nA, nA, nD, nC, nC}},
                      NavPathCase{"NoneWhenBothWaysAreAvoided", nA, nC, {nB, nD}, false, 150, {}},
                      NavPathCase{
                          "AvoidingTheGoalChangesNothing", nA, nC, {nC}, false, 150, {nA, nA, nB, nC, nC}},
                      NavPathCase{"OneExpansionReachesOnlyTheStart", nA, nC, {}, false, 1, {}},
                      NavPathCase{"OneExpansionWhenStartIsGoal", nA, nA, {}, false, 1, {nA, nA, nA}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NavGraphSearch, SmallComponentsAreNeverEnds)
{
    auto g = nav_graph_without_world();
    add_five_node_graph(*g);
    // Four nodes of their own 1000 away: not usable even at an exact start.
    const Vector3 small[4] = {{0, 1000, 0}, {100, 1000, 0}, {200, 1000, 0}, {300, 1000, 0}};
    for (int i = 0; i < 3; ++i)
        g->add_link(small[i], small[i + 1]);
    EXPECT_FALSE(g->usable(g->node_at(small[0])));
    EXPECT_EQ(g->find_start_node(small[0]), g->node_at(nD));
    // The same four alone: nothing within reach is usable.
    auto lone = nav_graph_without_world();
    for (int i = 0; i < 3; ++i)
        lone->add_link(small[i], small[i + 1]);
    EXPECT_TRUE(lone->find_close(small[0], ScriptValue(false)).is_void());
    std::vector<Vector3> path;
    lone->search(small[0], small[3], {}, path);
    EXPECT_TRUE(path.empty());
}

TEST(NavGraphQueries, AnswerPositionsNearestFirst)
{
    auto g = nav_graph_without_world();
    add_five_node_graph(*g);
    g->set_one_way(nA, nB);
    // Neighbours list the blocked direction's target too.
    EXPECT_EQ(nav_positions(g->neighbors(nB)), (std::vector<Vector3>{nA, nC}));
    EXPECT_TRUE(nav_positions(g->neighbors({1, 2, 3})).empty());
    EXPECT_EQ(nav_positions(g->manual_nodes()).size(), 5u);
    EXPECT_EQ(nav_positions(g->find_sphere({90, 0, 0}, 120.0f)), (std::vector<Vector3>{nB, nA, nD, nC}));
    EXPECT_TRUE(nav_positions(g->find_sphere(nA, 0.0f)).empty());
    // The cylinder takes its top and not a hair below its base.
    EXPECT_EQ(nav_positions(g->find_cylinder({0, 0, -10}, 150.0f, 10.0f)),
              (std::vector<Vector3>{nA, nB, nD}));
    EXPECT_TRUE(nav_positions(g->find_cylinder({0, 0, 0.001f}, 150.0f, 10.0f)).empty());
    EXPECT_EQ(ClassVector3::cast(g->find_close({310, 0, 0}, ScriptValue(true))), nE);
}

TEST(NavGraphQueries, SearchMemberReadsItsOptionWords)
{
    auto g = nav_graph_without_world();
    add_five_node_graph(*g);
    auto path_of = [&](const tvx::script::ScriptValueVector& args) {
        const ScriptValue result = g->search_member(args);
        auto* vector = tvx::script::value_cast_pointer<tvx::script::ScriptVector>(result);
        std::vector<Vector3> out;
        if (vector != nullptr)
            for (const ScriptValue& v : vector->elements)
                out.push_back(ClassVector3::cast(v));
        return out;
    };
    const ScriptValue a = ClassVector3::make_value(nA), c = ClassVector3::make_value(nC);
    const ScriptValue sphere = ClassString::make_value(std::string("sphere"));
    EXPECT_TRUE(g->search_member({a}).is_void());
    EXPECT_EQ(path_of({a, c, ClassString::make_value(std::string("fast"))}),
              (std::vector<Vector3>{nA, nA, nB, nC, nC}));
    EXPECT_EQ(path_of({a, c, sphere, ClassVector3::make_value(nB), ScriptValue(10.0f)}),
              (std::vector<Vector3>{nA, nA, nD, nC, nC}));
    EXPECT_EQ(path_of({a, c, ClassVector3::make_value(nB)}), (std::vector<Vector3>{nA, nA, nD, nC, nC}));
    EXPECT_THROW(g->search_member({a, c, sphere}), tvx::script::TSError);
}

// ---- The graph file.

std::vector<std::uint8_t> nav_written(NavGraph& g)
{
    tvx::Archive archive("nav.bin", new tvx::MemoryDataStore(), 0, 0, true);
    g.write(archive);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(archive.size()));
    archive.set_position(0, 0);
    if (!bytes.empty())
        archive.checked_read(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return bytes;
}

void nav_read(NavGraph& g, const std::vector<std::uint8_t>& bytes, const Vector3& offset = {})
{
    tvx::Archive archive("levels/nav.bin", new tvx::MemoryDataStore(), 0, 0, true);
    if (!bytes.empty())
        archive.checked_write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    tvx::Archive window(archive, 0, archive.size(), false);
    window.set_name("levels/nav.bin");
    g.read(window, offset);
}

TEST(NavGraphFile, WrittenAndReadBackByteForByte)
{
    auto g = nav_graph_without_world();
    add_five_node_graph(*g);
    g->add_link({500, 0, 0}, {600, 0, 0});
    g->remove_node({500, 0, 0});
    g->set_one_way(nA, nD);
    const Vector3 nF{400, 0, 0};
    g->add_link(nE, nF);
    g->disable_temporary(nE, nF, 100.0f);
    g->set_ray_height(40.0f, 170.0f, 3);
    g->set_walk_test_parameters(15.0f, 25.0f, 90.0f, 5.0f);
    const std::vector<std::uint8_t> bytes = nav_written(*g);
    EXPECT_EQ(g->nodes().size(), 7u) << "saving compacts";
    std::uint32_t version;
    std::memcpy(&version, bytes.data(), 4);
    EXPECT_EQ(version, 2u);

    auto back = nav_graph_without_world();
    back->set_max_search_nodes(7);
    nav_read(*back, bytes);
    EXPECT_EQ(nav_written(*back), bytes);
    EXPECT_EQ(back->max_search_nodes, 7) << "not stored";
    EXPECT_EQ(back->walk_sphere_radius, 0.0f) << "not stored";
    EXPECT_EQ(back->ray_count, 3);
    EXPECT_EQ(nav_flags(*back, nF, nE), flags::temporary_block) << "no expiry is stored";
    EXPECT_EQ(nav_flags(*back, nD, nA), flags::one_way_block);
    std::vector<Vector3> path;
    back->search(nA, nC, {}, path);
    EXPECT_EQ(path, (std::vector<Vector3>{nA, nA, nB, nC, nC}));

    // An offset moves only the position keys.
    auto moved = nav_graph_without_world();
    nav_read(*moved, bytes, {100, 0, 0});
    EXPECT_EQ(nav_positions(moved->neighbors(nB + Vector3{100, 0, 0})), (std::vector<Vector3>{nA, nC}));
    // A node removed by its moved key is gone for good: the key names no
    // node afterwards, and new links there make a new node.
    moved->remove_node(nB + Vector3{100, 0, 0});
    EXPECT_EQ(moved->node_at(nB + Vector3{100, 0, 0}), NavGraph::no_node);
    moved->add_link(nB + Vector3{100, 0, 0}, {9, 9, 9});
    EXPECT_EQ(moved->live_count(), 8u);
}

TEST(NavGraphFile, Version1KeepsTheSettingsItDoesNotCarry)
{
    auto g = nav_graph_without_world();
    add_five_node_graph(*g);
    std::vector<std::uint8_t> bytes = nav_written(*g);
    // Version 1: no slam slot mask; one vector whose z is the low height
    // instead of low, high and count (12 bytes each way).
    const std::size_t tail = 8 + 8 + 6 * 4 + 12 + 4 * 4;
    const std::size_t slam_mask_at = bytes.size() - tail + 8;
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(slam_mask_at),
                bytes.begin() + static_cast<std::ptrdiff_t>(slam_mask_at + 8));
    const std::size_t heights_at = bytes.size() - 16 - 12;
    const float vector[3] = {1.0f, 2.0f, 33.0f};
    std::memcpy(bytes.data() + heights_at, vector, 12);
    bytes[0] = 1;
    auto back = nav_graph_without_world();
    back->slam_slot_mask = tvx::SlotMask::none();
    back->set_ray_height(1.0f, 99.0f, 8);
    nav_read(*back, bytes);
    EXPECT_EQ(back->ray_height_low, 33.0f);
    EXPECT_EQ(back->ray_height_high, 99.0f);
    EXPECT_EQ(back->ray_count, 8);
    EXPECT_EQ(back->slam_slot_mask, tvx::SlotMask::none());
    EXPECT_EQ(back->walk_step_length, 20.0f);
}

TEST(NavGraphFile, AFileCutAtAnyByteIsRefusedAndTheGraphKept)
{
    auto g = nav_graph_without_world();
    add_five_node_graph(*g);
    const std::vector<std::uint8_t> bytes = nav_written(*g);
    auto kept = nav_graph_without_world();
    kept->add_link({1, 1, 1}, {2, 2, 2});
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        const std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        try {
            nav_read(*kept, part);
            ADD_FAILURE() << "cut at " << cut << " was read";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("levels/nav.bin"), std::string::npos) << e.what();
        }
        ASSERT_EQ(kept->nodes().size(), 2u) << "cut at " << cut;
    }
    EXPECT_EQ(nav_flags(*kept, {1, 1, 1}, {2, 2, 2}), 0);
}

TEST(NavGraphFile, MalformedRecordsAreRefusedWithWhatWasWrong)
{
    auto g = nav_graph_without_world();
    g->add_link(nA, nB);
    const std::vector<std::uint8_t> good = nav_written(*g);
    // Node 0 starts at byte 8: kind, link count, position, then its link.
    auto patched = [&](std::size_t at, const void* value, std::size_t size) {
        std::vector<std::uint8_t> bytes = good;
        std::memcpy(bytes.data() + at, value, size);
        return bytes;
    };
    const std::uint32_t huge = 0x7FFFFFFF, missing = 9;
    const std::uint8_t free_kind = 0, many_links = 21;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float away = 55.0f;
    const std::uint32_t node_a = 0, one_item = 1;
    struct
    {
        Vector3 position;
        std::uint32_t id;
    } const item_a{nA, 0};
    static_assert(sizeof item_a == 16);
    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    const std::size_t index_count_at = 8 + 2 * (14 + 5);
    const Case cases[] = {
        {"node count past the end", patched(4, &huge, 4), "node count 2147483647"},
        {"free node", patched(8, &free_kind, 1), "node 0 has kind 0"},
        {"too many links", patched(9, &many_links, 1), "node 0 has 21 links"},
        {"NaN position", patched(10, &nan, 4), "node 0 has a position that is not finite"},
        {"link to a missing node", patched(22, &missing, 4), "links to node 9"},
        {"index count past the end", patched(index_count_at, &huge, 4), "position index count"},
        {"index naming a missing node", patched(index_count_at + 4 + 12, &missing, 4), "names node 9"},
        // The grid follows the two index entries: version, box, counts, then
        // its one cell's count and first item.
        {"grid item away from its node", patched(index_count_at + 4 + 32 + 40 + 4, &away, 4),
         "away from where the node stands"},
        {"index naming a node twice", patched(index_count_at + 4 + 16 + 12, &node_a, 4),
         "position index entry 1 names node 0, which entry 0 names already"},
        {"grid holding a node twice", patched(index_count_at + 4 + 32 + 40 + 4 + 16, &item_a, 16),
         "the grid holds node 0 twice"},
        {"node missing from the grid", patched(index_count_at + 4 + 32 + 40, &one_item, 4),
         "node 1 is not in the grid"},
        // The bounds sit before the masks, types, settings, heights and walk
        // parameters (68 bytes); a NaN there would stay in them for good.
        {"NaN low bound", patched(good.size() - 68 - 24 + 4, &nan, 4), "the bounds are not numbers"},
        {"NaN high bound", patched(good.size() - 68 - 4, &nan, 4), "the bounds are not numbers"},
    };
    for (const Case& c : cases) {
        auto back = nav_graph_without_world();
        try {
            nav_read(*back, c.bytes);
            ADD_FAILURE() << c.name << " was read";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("levels/nav.bin"), std::string::npos) << c.name;
        }
        EXPECT_TRUE(back->nodes().empty()) << c.name;
    }
}

TEST(NavGraphFile, AGraphLoadedWithAnOffsetSavesAndLoadsAgainAfterARemoval)
{
    auto g = nav_graph_without_world();
    add_five_node_graph(*g);
    const std::vector<std::uint8_t> bytes = nav_written(*g);
    const Vector3 offset{100, 0, 0};
    auto moved = nav_graph_without_world();
    nav_read(*moved, bytes, offset);
    // A is node 0 and D the last: saving moves D into A's place.
    moved->remove_node(nA + offset);
    const std::vector<std::uint8_t> saved = nav_written(*moved);
    ASSERT_EQ(moved->nodes().size(), 4u);
    EXPECT_EQ(moved->node_at(nD + offset), 0u) << "the moved node keeps its key";
    EXPECT_EQ(moved->nodes()[0].position, nD);
    EXPECT_EQ(nav_positions(moved->neighbors(nD + offset)), (std::vector<Vector3>{nC}));

    // The file keeps the moved keys: read without an offset, the nodes are
    // found where the first load put them.
    auto again = nav_graph_without_world();
    nav_read(*again, saved);
    EXPECT_EQ(nav_written(*again), saved);
    for (const Vector3& p : {nB, nC, nD, nE}) {
        const std::uint32_t n = again->node_at(p + offset);
        ASSERT_NE(n, NavGraph::no_node);
        EXPECT_EQ(again->nodes()[n].position, p);
    }
    // Searches take the stored positions (a fifth node makes the component
    // big enough to search; the ends are near E and B, where no key is).
    again->add_link(nB + offset, {150, -50, 0});
    const Vector3 start = nE + Vector3{0, 50, 0}, goal = nB + Vector3{0, -20, 0};
    std::vector<Vector3> path;
    again->search(start, goal, {}, path);
    EXPECT_EQ(path, (std::vector<Vector3>{start, nE, nC, nB, goal}));
}

TEST(NavGraphFile, LinksWithoutTheirBackLinksAreRefused)
{
    // Node 0 starts at byte 8; its first link's target at 22, its second's
    // at 27.
    auto patched = [](NavGraph& g, std::size_t at, std::uint32_t target) {
        std::vector<std::uint8_t> bytes = nav_written(g);
        std::memcpy(bytes.data() + at, &target, 4);
        return bytes;
    };
    auto pairs = nav_graph_without_world();
    pairs->add_link(nA, nB);
    pairs->add_link(nC, nD);
    auto star = nav_graph_without_world();
    star->add_link(nA, nB);
    star->add_link(nA, nC);
    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    const Case cases[] = {
        // A lists C, C lists only D.
        {"one-sided link", patched(*pairs, 22, 2), "node 0 links to node 2, which does not link back"},
        {"link listed twice", patched(*star, 27, 1), "node 0 links to node 1 twice"},
    };
    for (const Case& c : cases) {
        auto back = nav_graph_without_world();
        back->add_link({1, 1, 1}, {2, 2, 2});
        try {
            nav_read(*back, c.bytes);
            ADD_FAILURE() << c.name << " was read";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("levels/nav.bin"), std::string::npos) << c.name;
        }
        EXPECT_EQ(back->nodes().size(), 2u) << c.name;
    }

    // A self-link is its own back link.
    auto self = nav_graph_without_world();
    self->add_link(nA, nA);
    self->add_link(nA, nB);
    auto back = nav_graph_without_world();
    nav_read(*back, nav_written(*self));
    EXPECT_EQ(back->nodes()[0].link_count, 3);
}

TEST(NavGraphFile, GridItemsInAnotherCellAreMovedToTheirOwn)
{
    // A 10 x 10 lattice: a grid of 2 x 2 cells once a query has sized it.
    auto g = nav_graph_without_world();
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            g->create_node(NavNodeKind::manual, {x * 100.0f, y * 100.0f, 0.0f});
    delete g->find_sphere({0, 0, 0}, 1.0f);
    ASSERT_EQ(g->grid().columns() * g->grid().rows(), 4);
    std::vector<std::uint8_t> bytes = nav_written(*g);
    // Nodes without links take 14 bytes, index entries 16; the grid's cells
    // follow its 40-byte head. The first items of cells 0 and 1 change
    // places.
    const std::size_t cells_at = 8 + 100 * 14 + 4 + 100 * 16 + 40;
    std::uint32_t first_count;
    std::memcpy(&first_count, bytes.data() + cells_at, 4);
    const std::size_t item_0 = cells_at + 4, item_1 = cells_at + 4 + first_count * 16 + 4;
    std::uint8_t swap[16];
    std::memcpy(swap, bytes.data() + item_0, 16);
    std::memcpy(bytes.data() + item_0, bytes.data() + item_1, 16);
    std::memcpy(bytes.data() + item_1, swap, 16);
    Vector3 stray;
    std::memcpy(&stray, swap, 12);

    auto back = nav_graph_without_world();
    nav_read(*back, bytes);
    back->remove_node(stray);
    const std::vector<std::uint8_t> saved = nav_written(*back);
    auto again = nav_graph_without_world();
    nav_read(*again, saved);
    EXPECT_EQ(again->live_count(), 99u);
    EXPECT_TRUE(nav_positions(again->find_sphere(stray, 1.0f)).empty());
}

TEST(NavGraphSearch, LinksPastTheEndOfTheNodeListAreNotFollowed)
{
    auto g = nav_graph_without_world();
    add_five_node_graph(*g);
    tvx::NavNode& a = g->node(g->node_at(nA));
    a.links[a.link_count++] = {100000, 0};
    std::vector<Vector3> path;
    g->search(nA, nE, {}, path);
    EXPECT_EQ(path, (std::vector<Vector3>{nA, nA, nB, nC, nE, nE}));
}

} // namespace

namespace {

TEST(NavGraphSearch, ManualNodesFarFromTheOriginAreFoundByQueries)
{
    // No build ever sized the grid for these nodes.
    auto g = nav_graph_without_world();
    const Vector3 offset{5000, 9000, 0};
    g->add_link(nA + offset, nB + offset);
    g->add_link(nB + offset, nC + offset);
    g->add_link(nC + offset, nE + offset);
    g->add_link(nA + offset, nD + offset);
    g->add_link(nD + offset, nC + offset);
    std::vector<Vector3> path;
    g->search(nA + offset + Vector3{-20, 0, 0}, nE + offset, {}, path);
    EXPECT_EQ(path.size(), 6u);
    EXPECT_EQ(nav_positions(g->find_sphere(nB + offset, 10.0f)), (std::vector<Vector3>{nB + offset}));
}

// The debug drawing of a star of five manual nodes around O, changed by each
// case: spheres in the colour for nodes in a component of five or more,
// else in half of it; links once a pair, in half the colour when only one
// direction is open and not at all when neither is.
struct NavDrawCase
{
    const char* name;
    std::function<void(NavGraph&)> change;
    NavNodeKind kind;
    Vector3 reference;
    int full_spheres, half_spheres, full_lines, half_lines;
};

TEST(NavGraphDebugDraw, ColoursAndSkippedLinksFollowComponentsAndFlags)
{
    const Vector3 o{0, 0, 0}, e{100, 0, 0}, w{-100, 0, 0}, n{0, 100, 0}, s{0, -100, 0};
    const Vector3 near{0, 0, 0};
    const std::vector<NavDrawCase> cases = {
        {"a star of five is usable", [](NavGraph&) {}, NavNodeKind::manual, near, 5, 0, 4, 0},
        {"a pair is too small",
         [](NavGraph& g) {
             g.add_link({1000, 0, 0}, {1100, 0, 0});
         },
         NavNodeKind::manual, near, 5, 2, 5, 0},
        {"a one-way link", [&](NavGraph& g) { g.set_one_way(o, e); }, NavNodeKind::manual, near, 4, 1, 3, 1},
        {"a target that does not list the node back",
         [&](NavGraph& g) { g.node(g.node_at(e)).link_count = 0; }, NavNodeKind::manual, near, 4, 1, 3, 1},
        // Both directions blocked: no line, and no spoke reaches five.
        {"a link blocked both ways", [&](NavGraph& g) { g.disable_temporary(o, e, 10.0f); },
         NavNodeKind::manual, near, 0, 5, 3, 0},
        // The line to the isolated node is drawn from O, the lower index.
        {"an isolated node", [&](NavGraph& g) { g.node(g.node_at(n)).isolated = 1; }, NavNodeKind::manual,
         near, 4, 0, 4, 0},
        // The pair of a manual and a static node is drawn from the static
        // one only.
        {"a static node drawn with the manual ones",
         [&](NavGraph& g) {
             g.link_nodes(g.add_static({0, 200, 0}), g.node_at(n));
         },
         NavNodeKind::manual, near, 5, 0, 4, 0},
        {"the static node drawn alone",
         [&](NavGraph& g) {
             g.link_nodes(g.add_static({0, 200, 0}), g.node_at(n));
         },
         NavNodeKind::placed, near, 1, 0, 1, 0},
        // Only e lies within 5000; its link to O is O's to draw.
        {"nodes beyond 5000", [](NavGraph&) {}, NavNodeKind::manual, {5060, 0, 0}, 1, 0, 0, 0},
    };
    const std::uint32_t colour = 0xFF204080u, half = 0x7F102040u;
    EXPECT_EQ(NavGraph::half_colour(colour), half);
    for (const NavDrawCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = nav_graph_without_world();
        for (const Vector3& spoke : {e, w, n, s})
            g->add_link(o, spoke);
        c.change(*g);
        debug_switch_test::RecordingDebugLines lines;
        g->debug_draw(c.kind, colour, c.reference, lines);
        EXPECT_EQ(lines.count("sphere", colour), static_cast<std::size_t>(c.full_spheres));
        EXPECT_EQ(lines.count("sphere", half), static_cast<std::size_t>(c.half_spheres));
        EXPECT_EQ(lines.count("line", colour), static_cast<std::size_t>(c.full_lines));
        EXPECT_EQ(lines.count("line", half), static_cast<std::size_t>(c.half_lines));
        EXPECT_EQ(lines.shapes.size(),
                  static_cast<std::size_t>(c.full_spheres + c.half_spheres + c.full_lines + c.half_lines));
        for (const debug_switch_test::DrawnShape& shape : lines.shapes) {
            if (shape.kind == "sphere") {
                EXPECT_EQ(shape.radius, 40.0f);
                EXPECT_EQ(shape.counts, (std::vector<std::int32_t>{20, 2}));
            } else {
                // Raised by the lowest ray height.
                EXPECT_EQ(shape.a.z, 50.0f);
                EXPECT_EQ(shape.b.z, 50.0f);
            }
        }
    }
}

} // namespace
