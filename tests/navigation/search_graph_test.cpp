// Search graphs: links and their limit, the largest group kept by build,
// the one-cell nearest-node grid (also for nodes on one line), sphere
// queries, and A* paths against hand-checked shortest paths and against a
// Dijkstra scan of random graphs.
#include "navigation/search_graph.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <queue>
#include <random>
#include <vector>

using tvx::SearchGraph;
using tvx::Vector3;

namespace {

// The arguments of one add_link call. With both_ways false the link leads from "from" to "to" and
// not back.
struct LinkSpec
{
    Vector3 from, to;
    bool both_ways;
};

// One row of the path table. The start and goal are free positions that need not lie on a node,
// and avoided holds positions, not node indices.
struct PathCase
{
    const char* name;
    std::vector<LinkSpec> links;
    Vector3 start, goal;
    std::vector<Vector3> avoided;
    std::vector<Vector3> expected; // without start and goal; empty: no path
};

// The fixture has no state; it exists to carry the parameter type. Each case builds its own graph
// in the test body.
class SearchGraphPaths : public ::testing::TestWithParam<PathCase>
{
};

TEST_P(SearchGraphPaths, MatchTheHandCheckedShortestPath)
{
    const PathCase& c = GetParam();
    SearchGraph graph;
    for (const LinkSpec& link : c.links)
        graph.add_link(link.from, link.to, link.both_ways);
    // Path queries by position snap to nodes through the grid that build makes, so it has to run
    // after the last link and before the query.
    graph.build();
    const std::vector<Vector3> path = graph.path_positions(c.start, c.goal, c.avoided);
    // An empty path stands for no route. Returning here keeps front() and back() from being called
    // on an empty vector.
    if (c.expected.empty()) {
        EXPECT_TRUE(path.empty());
        return;
    }
    // The path holds the exact start, the nodes, then the exact goal. With start s, goal g and
    // nodes {s, y, g} it has 5 entries, so s and g each appear twice when the query points lie on
    // nodes.
    ASSERT_EQ(path.size(), c.expected.size() + 2);
    EXPECT_EQ(path.front(), c.start);
    EXPECT_EQ(path.back(), c.goal);
    for (std::size_t i = 0; i < c.expected.size(); ++i)
        EXPECT_EQ(path[i + 1], c.expected[i]) << "at " << i;
}

// From s to g the way over m is 20 long, over y 2 * sqrt(101) = 20.10, over x 2 * sqrt(109) =
// 20.88 and over u 2 * sqrt(200) = 28.28. The gap between x and y is small, so a poor distance
// estimate would show.
const Vector3 s{0, 0, 0}, x{10, 3, 0}, y{10, -1, 0}, g{20, 0, 0}, u{10, 10, 0}, m{10, 0, 0};

// Some rows rest on exact numbers. The position avoided without effect differs from y by 0.5 in z
// alone, so avoiding needs a matching node position. In the row with improved estimates the
// expected way costs about 149.2, against 168.9 for the one through (96, 89) and (58, 40). In the
// last row the way over z = 30 costs 63.2 and the other 25.6, although in the xy plane the first
// would look shorter at 20.
INSTANTIATE_TEST_SUITE_P(
    Table, SearchGraphPaths,
    ::testing::Values(
        PathCase{
            "TheShorterOfTwo", {{s, x, true}, {x, g, true}, {s, y, true}, {y, g, true}}, s, g, {}, {s, y, g}},
        PathCase{"AroundAOneWayLink",
                 {{s, m, true}, {g, m, false}, {s, u, true}, {u, g, true}},
                 s,
                 g,
                 {},
                 {s, u, g}},
        PathCase{"AvoidedNodeForcesTheLongerWay",
                 {{s, x, true}, {x, g, true}, {s, y, true}, {y, g, true}},
                 s,
                 g,
                 {y},
                 {s, x, g}},
        PathCase{"AvoidingAPositionOfNoNodeChangesNothing",
                 {{s, x, true}, {x, g, true}, {s, y, true}, {y, g, true}},
                 s,
                 g,
                 {{10, -1, 0.5f}},
                 {s, y, g}},
        PathCase{"AvoidedOnlyWayIsNoPath", {{s, m, true}, {m, g, true}}, s, g, {m}, {}},
        PathCase{"StartAndGoalOnOneNode", {{s, m, true}, {m, g, true}}, {1, 0, 0}, {-1, 0, 0}, {}, {s}},
        PathCase{"DownstreamOfOneWayLinksOnly", {{s, m, false}, {m, g, false}}, g, s, {}, {}},
        // A node whose estimate improves while an older entry of it waits
        // in the open list: ordering that list by the nodes' current
        // estimates pops them out of order and ends on a longer path
        // through (96, 89).
        PathCase{"ImprovedEstimatesKeepTheOpenListInOrder",
                 {{{23, 95, 0}, {10, 67, 0}, false}, {{23, 95, 0}, {34, 92, 0}, false},
                  {{23, 95, 0}, {96, 89, 0}, false}, {{23, 95, 0}, {34, 92, 0}, false},
                  {{34, 92, 0}, {23, 95, 0}, false}, {{34, 92, 0}, {57, 36, 0}, false},
                  {{34, 92, 0}, {23, 95, 0}, false}, {{47, 83, 0}, {58, 40, 0}, false},
                  {{47, 83, 0}, {37, 90, 0}, false}, {{47, 83, 0}, {57, 36, 0}, false},
                  {{47, 83, 0}, {10, 67, 0}, false}, {{58, 40, 0}, {89, 53, 0}, false},
                  {{58, 40, 0}, {47, 83, 0}, false}, {{10, 67, 0}, {23, 95, 0}, false},
                  {{10, 67, 0}, {96, 89, 0}, false}, {{10, 67, 0}, {47, 83, 0}, false},
                  {{96, 89, 0}, {34, 92, 0}, false}, {{96, 89, 0}, {23, 95, 0}, false},
                  {{96, 89, 0}, {58, 40, 0}, false}, {{96, 89, 0}, {23, 95, 0}, false},
                  {{96, 89, 0}, {8, 51, 0}, false},  {{57, 36, 0}, {47, 83, 0}, false},
                  {{57, 36, 0}, {34, 92, 0}, false}, {{37, 90, 0}, {47, 83, 0}, false},
                  {{8, 51, 0}, {89, 53, 0}, false},  {{8, 51, 0}, {89, 53, 0}, false},
                  {{89, 53, 0}, {58, 40, 0}, false}, {{89, 53, 0}, {8, 51, 0}, false},
                  {{89, 53, 0}, {57, 36, 0}, false}},
                 {23, 95, 0},
                 {89, 53, 0},
                 {},
                 {{23, 95, 0}, {10, 67, 0}, {47, 83, 0}, {58, 40, 0}, {89, 53, 0}}},
        PathCase{
            "ThreeDimensionalDistances",
            {{s, {10, 0, 30}, true}, {{10, 0, 30}, g, true}, {s, {10, 8, 0}, true}, {{10, 8, 0}, g, true}},
            s,
            g,
            {},
            {s, {10, 8, 0}, g}}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// Node indices follow the order in which positions first appear: s is 0, m is 1 and the positions
// made in the loop are 2 to 12.
TEST(SearchGraph, LinksAreOneWayDuplicatedAndLimitedToTwelve)
{
    SearchGraph graph;
    graph.add_link(s, m, false);
    graph.add_link(s, m, false);
    ASSERT_EQ(graph.nodes().size(), 2u);
    // A repeated link is stored again, not merged, so two equal calls use up two of the places at
    // s.
    EXPECT_EQ(graph.nodes()[0].link_count, 2);
    EXPECT_EQ(graph.nodes()[1].link_count, 0);
    // Two places are taken already, so ten of these eleven links fit and the last one is refused.
    // The count stays at 12 instead of reaching 13.
    for (int i = 0; i < 11; ++i)
        graph.add_link(s, {0, float(i + 1), 0}, false);
    EXPECT_EQ(graph.nodes()[0].link_count, 12);
    EXPECT_EQ(graph.nodes().size(), 13u);
    // The new position at the other end still gets its node.
    EXPECT_EQ(graph.node_at({0, 11, 0}), 12);

    SearchGraph self;
    self.add_link(s, s, true);
    ASSERT_EQ(self.nodes().size(), 1u);
    // Both directions of a link from a node to itself end up in the same node, which therefore
    // counts 2.
    EXPECT_EQ(self.nodes()[0].link_count, 2);
}

// The smaller group comes first in the graph, so a build that simply kept the group of node 0
// would fail here.
TEST(SearchGraph, BuildKeepsTheLargestGroupAndTheFirstOfEqualOnes)
{
    SearchGraph graph;
    graph.add_link({100, 0, 0}, {110, 0, 0}, true); // group of 2, lowest indices
    graph.add_link(s, m, true);                     // group of 3
    graph.add_link(m, g, true);
    graph.build();
    // Nodes outside the kept group lose their links but remain in the list, so the indices of the
    // other nodes do not shift.
    EXPECT_EQ(graph.nodes()[0].link_count, 0);
    EXPECT_EQ(graph.nodes()[1].link_count, 0);
    // The dropped nodes at 100 and 110 are just 5 away, yet the answer is g, 85 away: snapping
    // must not lead to a node that was cut off.
    EXPECT_EQ(graph.find_close({105, 0, 0}), g);

    SearchGraph tie;
    tie.add_link({100, 0, 0}, {110, 0, 0}, true);
    tie.add_link(s, m, true);
    tie.build();
    // Both groups have two nodes. The one with the lower indices keeps its links, and node 2 of
    // the other group loses its link.
    EXPECT_EQ(tie.nodes()[0].link_count, 1);
    EXPECT_EQ(tie.nodes()[2].link_count, 0);
}

TEST(SearchGraph, SevenNodesSplitTheLongerSideIntoTwoCells)
{
    SearchGraph graph;
    // Consecutive links share an end, so six links make seven nodes. They span 60 in x and 1 in y,
    // because y alternates between 0 and 1.
    for (int i = 0; i < 6; ++i)
        graph.add_link({float(i) * 10, float(i % 2), 0}, {float(i + 1) * 10, float((i + 1) % 2), 0}, true);
    graph.build();
    EXPECT_EQ(graph.columns(), 2);
    // The short side still gets one row; a grid with zero rows would have no cell to look in.
    EXPECT_EQ(graph.rows(), 1);
}

TEST(SearchGraph, NodesOnOneLineStillSnapToTheirNearestNode)
{
    // Every node shares y = 0: the snapping must not divide 0 by 0.
    SearchGraph graph;
    // This gives 31 nodes, from x = 0 to x = 300 in steps of 10.
    for (int i = 0; i < 30; ++i)
        graph.add_link({float(i) * 10, 0, 0}, {float(i + 1) * 10, 0, 0}, true);
    graph.build();
    // The query points lie off the line, and so outside the flat bounds of the nodes, but still
    // have to find a cell.
    EXPECT_EQ(graph.find_close({201, 3, 0}), (Vector3{200, 0, 0}));
    EXPECT_EQ(graph.find_close({299, -3, 0}), (Vector3{300, 0, 0}));
    const std::vector<Vector3> path = graph.path_positions({12, 0, 0}, {48, 0, 0}, {});
    // The start at 12 snaps to 10 and the goal at 48 to 50. The nodes 10, 20, 30, 40 and 50 plus
    // the two query points make 7 entries.
    ASSERT_EQ(path.size(), 7u);
    EXPECT_EQ(path[1], (Vector3{10, 0, 0}));
    EXPECT_EQ(path[5], (Vector3{50, 0, 0}));
}

TEST(SearchGraph, QueriesBeforeBuildAnswerNothing)
{
    SearchGraph graph;
    graph.add_link(s, m, true);
    // add_link has already made the node at s, but the search goes through the grid, which does
    // not exist before build. The answer is -1, the index for no node.
    EXPECT_EQ(graph.nearest_node(s), -1);
    // The query uses m because its x is 10: the zero vector returned here cannot be mistaken for
    // the node itself, as it could be with s.
    EXPECT_EQ(graph.find_close(m), (Vector3{0, 0, 0}));
    EXPECT_TRUE(graph.path_positions(s, m, {}).empty());
    EXPECT_TRUE(graph.sphere_query(s, 100.0f).empty());
}

TEST(SearchGraph, SphereQueryIsStrictAndIgnoresNanOrNegativeRadii)
{
    SearchGraph graph;
    graph.add_link(s, m, true);
    graph.add_link(m, g, true);
    graph.build();
    // Node m lies exactly 10 away from s and is left out, since the distance has to be less than
    // the radius.
    EXPECT_EQ(graph.sphere_query(s, 10.0f), (std::vector<std::int32_t>{0}));
    EXPECT_EQ(graph.sphere_query(m, 10.5f), (std::vector<std::int32_t>{0, 1, 2}));
    // The square of -20 is 400, more than the squared distance 100 of both neighbours. A test on
    // squares alone would return all three nodes, so the sign has to be checked too.
    EXPECT_TRUE(graph.sphere_query(m, -20.0f).empty());
    // Comparisons with NaN are false, so a NaN radius must end up as no hits and not slip past a
    // check written the other way round.
    EXPECT_TRUE(graph.sphere_query(m, std::numeric_limits<float>::quiet_NaN()).empty());
}

// The bad position is once the second end and once the first. In both calls the finite end still
// gets its node, which leaves the two nodes s and m without a link.
TEST(SearchGraph, NonFinitePositionsMakeNoNodes)
{
    SearchGraph graph;
    graph.add_link(s, {std::numeric_limits<float>::quiet_NaN(), 0, 0}, true);
    graph.add_link({std::numeric_limits<float>::infinity(), 0, 0}, m, true);
    EXPECT_EQ(graph.nodes().size(), 2u);
    EXPECT_EQ(graph.nodes()[0].link_count, 0);
}

TEST(SearchGraph, NoNodeIsMadePastTheSixteenBitLimit)
{
    SearchGraph graph;
    // add_node returns the new index, which equals i as long as each position is new. ASSERT stops
    // the long loop at the first mismatch.
    for (std::int32_t i = 0; i < SearchGraph::max_nodes; ++i)
        ASSERT_EQ(graph.add_node({float(i), 0, 0}), i);
    // The position is new and the list is full, so no index can be given and -1 comes back.
    EXPECT_EQ(graph.add_node({-1, 0, 0}), -1);
    // The first end exists as node 0, but the second cannot be made. Node 0 must then stay without
    // a link, as there is no valid index to store in it.
    graph.add_link({0, 0, 0}, {-5, 0, 0}, true);
    EXPECT_EQ(graph.nodes().size(), std::size_t(SearchGraph::max_nodes));
    EXPECT_EQ(graph.nodes()[0].link_count, 0);
}

TEST(SearchGraph, ASecondBuildStartsTheGridAfresh)
{
    SearchGraph graph;
    for (int i = 0; i < 12; ++i)
        graph.add_link({float(i) * 10, float(i % 3), 0}, {float(i + 1) * 10, float((i + 1) % 3), 0}, true);
    graph.build();
    // The entries of all cells are added up because a build that appended to the old cells would
    // double this sum while the nearest-node answers stayed right.
    std::size_t entries = 0;
    for (const auto& cell : graph.cells())
        entries += cell.size();
    graph.build();
    std::size_t again = 0;
    for (const auto& cell : graph.cells())
        again += cell.size();
    EXPECT_EQ(again, entries);
    // The nodes follow (10i, i % 3), so the nearest to (61, 1) is i = 6 at (60, 0); its neighbour
    // (70, 1) is 9 away.
    EXPECT_EQ(graph.find_close({61, 1, 0}), (Vector3{60, 0, 0}));
}

// Dijkstra over the same links, in doubles.
double dijkstra_cost(const SearchGraph& graph, std::int32_t s, std::int32_t t)
{
    const auto& nodes = graph.nodes();
    std::vector<double> cost(nodes.size(), std::numeric_limits<double>::infinity());
    using Entry = std::pair<double, std::int32_t>;
    // std::greater turns the queue into a min-heap, so the cheapest entry is on top. Pairs compare
    // by cost first, then by node.
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> open;
    cost[s] = 0;
    open.push({0, s});
    while (!open.empty()) {
        const auto [c, n] = open.top();
        open.pop();
        // An improved node is pushed again and its older entry stays in the queue. That entry now
        // costs more than the recorded value and is skipped here.
        if (c > cost[n])
            continue;
        for (int k = 0; k < nodes[n].link_count; ++k) {
            const std::int32_t v = nodes[n].links[k];
            const Vector3 d = nodes[v].position - nodes[n].position;
            const double next = c + std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
            if (next < cost[v]) {
                cost[v] = next;
                open.push({next, v});
            }
        }
    }
    // The cost is still infinity when no links lead from s to t; the caller uses that as its sign
    // for no path.
    return cost[t];
}

TEST(SearchGraph, AStarCostsMatchDijkstraOnRandomGraphs)
{
    // Jittered lattices with gaps, one-way links and diagonals: the
    // estimates of many open nodes improve while they wait in the heap.
    std::mt19937 random(85);
    std::uniform_real_distribution<float> jitter(-3.0f, 3.0f);
    std::uniform_int_distribution<int> coin(0, 9);
    for (int round = 0; round < 1; ++round) {
        SearchGraph graph;
        const int side = 100;
        std::vector<Vector3> points;
        // The columns and rows are 10 apart and each coordinate moves by at most 3, so neighbours
        // stay at least 4 apart and no two points fall on one node. The braces fix the order of
        // the draws as x, y, z, which keeps the points the same for a given seed.
        for (int k = 0; k < side * side; ++k)
            points.push_back({float(k % side) * 10 + jitter(random), float(k / side) * 10 + jitter(random),
                              jitter(random)});
        auto at = [&](int i, int j) { return points[static_cast<std::size_t>(j * side + i)]; };
        for (int j = 0; j < side; ++j)
            for (int i = 0; i < side; ++i) {
                // The draw is 0 to 9, so "< 8" keeps about eight in ten of the straight links, and
                // "< 2" below keeps about two in ten diagonals.
                if (i + 1 < side && coin(random) < 8)
                    graph.add_link(at(i, j), at(i + 1, j), round == 0 || coin(random) < 8);
                if (j + 1 < side && coin(random) < 8)
                    graph.add_link(at(i, j), at(i, j + 1), round == 0 || coin(random) < 8);
                if (i + 1 < side && j + 1 < side && coin(random) < 2)
                    graph.add_link(at(i, j), at(i + 1, j + 1), true);
            }
        // The count comes from the graph and not from points, since a point that received no link
        // has no node.
        const std::int32_t count = static_cast<std::int32_t>(graph.nodes().size());
        std::uniform_int_distribution<std::int32_t> pick(0, count - 1);
        for (int q = 0; q < 40; ++q) {
            const std::int32_t a = pick(random), b = pick(random);
            std::vector<std::int32_t> path;
            // find_path takes node indices and needs no snapping, so the graph is not built here.
            // No group is cut off, and pairs without a path remain possible.
            const bool found = graph.find_path(a, b, {}, path);
            const double best = dijkstra_cost(graph, a, b);
            ASSERT_EQ(found, std::isfinite(best)) << a << " -> " << b;
            if (!found)
                continue;
            double cost = 0;
            // The cost is added up again from the returned nodes, in doubles, so that both sides
            // of the comparison use the same arithmetic. Starting at 1 gives 0 for a path of a
            // single node.
            for (std::size_t i = 1; i < path.size(); ++i) {
                const Vector3 d = graph.nodes()[path[i]].position - graph.nodes()[path[i - 1]].position;
                cost += std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
            }
            // The tolerance grows with the length, about 0.05 for a path of 500, and leaves room
            // for ways that differ by rounding alone. The added 1 keeps it above zero when a and b
            // are the same node.
            EXPECT_NEAR(cost, best, 1e-4 * (1 + best)) << a << " -> " << b;
        }
    }
}

} // namespace
