// Spatial search: 10,000 sphere queries over 100,000 items in the position
// grid against a brute-force scan of the same items, and A* over a
// 10,000-node search graph against Boost Graph's astar_search on the same
// graph, weights and heuristic. Both sides' answers are compared before the
// runs (a side whose answers differ fails); the ratios (CPU time, median
// of the repetitions) are printed at the end.
#include "bench/support/ratio_reporter.h"
#include "navigation/position_grid.h"
#include "navigation/search_graph.h"

#include <benchmark/benchmark.h>
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/astar_search.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using tvx::Vector3;

// ------------------------------------------------------------ grid queries

struct GridBenchData
{
    // An item's index here is also the id it is inserted under in the grid, so ids from the grid
    // and from the scan can be compared directly.
    std::vector<Vector3> items;
    std::vector<Vector3> centres;
    tvx::PositionGrid grid;
    static constexpr float radius = 150.0f;
    // Empty while both searches agree; otherwise it names the first query that disagreed, and
    // BM_GridSphereQueries fails with it.
    std::string difference;

    // The bounds given to the grid span the same ranges the coordinates are drawn from below, so
    // the two have to change together.
    GridBenchData() : grid({-5000, -5000, -100}, {5000, 5000, 100}, 100000)
    {
        // The fixed seed gives the same items and centres on repeated runs of one build.
        std::mt19937 random(2024);
        std::uniform_real_distribution<float> xy(-5000.0f, 5000.0f), z(-100.0f, 100.0f);
        for (std::uint32_t i = 0; i < 100000; ++i) {
            items.push_back({xy(random), xy(random), z(random)});
            grid.insert({items.back(), i});
        }
        for (int i = 0; i < 10000; ++i)
            centres.push_back({xy(random), xy(random), z(random)});
        std::vector<std::uint32_t> a, b;
        // Checks the first 200 centres, since each scan walks all 100,000 items, and stops at the
        // first mismatch.
        for (std::size_t q = 0; q < 200 && difference.empty(); ++q) {
            a.clear();
            b.clear();
            grid.query_sphere(centres[q], radius, a);
            brute_force(centres[q], b);
            // The scan emits ids in ascending order, so a alone needs sorting. An id the grid
            // reported twice would also make the vectors unequal.
            std::sort(a.begin(), a.end());
            if (a != b)
                difference = "the grid and the scan disagree at query " + std::to_string(q);
        }
    }

    // Appends to out without clearing it, so callers clear first. The comparison is strict and on
    // squares: an offset of (90, 120, 0) gives 8100 + 14400 = 22500, which equals rr, so an item
    // exactly on the sphere is left out. The grid has to treat that edge the same way for the
    // answers to match.
    void brute_force(const Vector3& c, std::vector<std::uint32_t>& out) const
    {
        const float rr = radius * radius;
        for (std::uint32_t i = 0; i < items.size(); ++i) {
            const float dx = items[i].x - c.x, dy = items[i].y - c.y, dz = items[i].z - c.z;
            if (dx * dx + dy * dy + dz * dz < rr)
                out.push_back(i);
        }
    }
};

// Built on the first call, which main makes before the benchmarks run, so filling and comparing
// stay out of the timings.
GridBenchData& grid_data()
{
    static GridBenchData data;
    return data;
}

void BM_GridSphereQueries(benchmark::State& state)
{
    GridBenchData& d = grid_data();
    if (!d.difference.empty()) {
        state.SkipWithError(d.difference.c_str());
        return;
    }
    std::vector<std::uint32_t> out;
    for (auto _ : state) {
        // The sum is handed to DoNotOptimize so that the queries cannot be discarded as unused
        // work.
        std::size_t found = 0;
        for (const Vector3& c : d.centres) {
            out.clear();
            d.grid.query_sphere(c, GridBenchData::radius, out);
            found += out.size();
        }
        benchmark::DoNotOptimize(found);
    }
}

// The scan is the reference, so it runs whatever difference says. One iteration makes 10,000 x
// 100,000, a billion, distance tests.
void BM_BruteForceSphereQueries(benchmark::State& state)
{
    GridBenchData& d = grid_data();
    std::vector<std::uint32_t> out;
    for (auto _ : state) {
        std::size_t found = 0;
        for (const Vector3& c : d.centres) {
            out.clear();
            d.brute_force(c, out);
            found += out.size();
        }
        benchmark::DoNotOptimize(found);
    }
}

// ------------------------------------------------------------ A*

using BoostGraph = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS, boost::no_property,
                                         boost::property<boost::edge_weight_t, float>>;
using BoostVertex = boost::graph_traits<BoostGraph>::vertex_descriptor;

// Thrown to leave astar_search, which has no other early exit. It carries nothing, because the
// result is already in the caller's cost array.
struct FoundGoal
{
};

// Ends the search when the goal is taken from the queue, not when it is first discovered: a
// cheaper route may still turn up in between. With a heuristic that obeys the triangle inequality,
// the goal's cost is final at that point.
class GoalVisitor : public boost::default_astar_visitor
{
  public:
    explicit GoalVisitor(BoostVertex goal) : goal_(goal) {}
    void examine_vertex(BoostVertex u, const BoostGraph&)
    {
        if (u == goal_)
            throw FoundGoal();
    }

  private:
    BoostVertex goal_;
};

// Straight-line distance to the goal. Edge weights are straight-line lengths too, so this never
// overestimates the remaining cost beyond rounding, which the shortest-path result depends on. It
// refers to the positions rather than copying them, so they must outlive the search.
class DistanceHeuristic : public boost::astar_heuristic<BoostGraph, float>
{
  public:
    DistanceHeuristic(const std::vector<Vector3>& positions, BoostVertex goal)
        : positions_(positions), goal_(goal)
    {}
    float operator()(BoostVertex u) const
    {
        const Vector3 d = positions_[u] - positions_[goal_];
        return std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    }

  private:
    const std::vector<Vector3>& positions_;
    BoostVertex goal_;
};

// Takes indices into positions, not node numbers of the search graph. Points (0,0,0), (3,4,0),
// (3,4,12) give 5 + 12 = 17; a path of one point or none gives 0. Summing in double limits the
// rounding error over long paths.
float path_length(const std::vector<Vector3>& positions, const std::vector<std::int32_t>& path)
{
    double total = 0;
    for (std::size_t i = 1; i < path.size(); ++i) {
        const Vector3 d = positions[path[i]] - positions[path[i - 1]];
        total += std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    }
    return static_cast<float>(total);
}

// Queries are stored as position indices, which serve directly as Boost vertices; node_of_ turns
// them into the search graph's node numbers.
struct GraphBenchData
{
    tvx::SearchGraph graph;
    BoostGraph boost_graph;
    std::vector<Vector3> positions;
    std::vector<std::pair<std::int32_t, std::int32_t>> queries;
    std::string difference;

    // The 10,000 vertices must equal side * side below, because edges are added by position index.
    GraphBenchData() : boost_graph(10000)
    {
        std::mt19937 random(85);
        std::uniform_real_distribution<float> jitter(-3.0f, 3.0f);
        std::uniform_int_distribution<int> coin(0, 9);
        constexpr int side = 100;
        // Position n = j * 100 + i. Points are 10 apart and move by at most 3 on each axis, so
        // neighbours stay about 4 or more apart and no two positions coincide. The lookups by
        // position below rely on that.
        for (int j = 0; j < side; ++j)
            for (int i = 0; i < side; ++i)
                positions.push_back(
                    {float(i) * 10 + jitter(random), float(j) * 10 + jitter(random), jitter(random)});
        // Gives both graphs the same link. The Boost graph is directed, so it needs an edge each
        // way with the same weight.
        auto link = [&](int a, int b) {
            graph.add_link(positions[a], positions[b], true);
            const Vector3 d = positions[b] - positions[a];
            const float w = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
            boost::add_edge(a, b, w, boost_graph);
            boost::add_edge(b, a, w, boost_graph);
        };
        for (int j = 0; j < side; ++j)
            for (int i = 0; i < side; ++i) {
                const int n = j * side + i;
                // Values 0 to 7 of 0 to 9 pass, so about 80% of the straight links and 20% of the
                // diagonals exist. The bounds are tested first: at i = 99, n + 1 would be the
                // start of the next row. Node 205 can link to 206, 305 and 306.
                if (i + 1 < side && coin(random) < 8)
                    link(n, n + 1);
                if (j + 1 < side && coin(random) < 8)
                    link(n, n + side);
                if (i + 1 < side && j + 1 < side && coin(random) < 2)
                    link(n, n + side + 1);
            }
        // The search graph numbers its nodes in the order the links first
        // named them; Boost's vertices are the positions' indices.
        std::vector<std::int32_t> node_of(positions.size());
        for (std::size_t i = 0; i < positions.size(); ++i)
            node_of[i] = graph.node_at(positions[i]);
        std::uniform_int_distribution<int> pick(0, side * side - 1);
        // Draws until 20 pairs have a path; pairs with an unlinked position or no route are
        // dropped, so the timed searches all have an answer.
        while (queries.size() < 20) {
            const int a = pick(random), b = pick(random);
            if (node_of[a] < 0 || node_of[b] < 0)
                continue;
            std::vector<std::int32_t> path;
            if (!graph.find_path(node_of[a], node_of[b], {}, path))
                continue;
            // Translates the path back to position indices by exact comparison of coordinates, so
            // the nodes must hold the positions unchanged.
            std::vector<std::int32_t> by_position;
            for (std::int32_t n : path)
                by_position.push_back(static_cast<std::int32_t>(
                    std::find(positions.begin(), positions.end(), graph.nodes()[n].position) -
                    positions.begin()));
            const float ours = path_length(positions, by_position);
            const float theirs = boost_cost(a, b);
            // Lengths are compared, not nodes, since different routes can be equally short. The
            // tolerance grows with the length: for 500 it is 0.501. If Boost finds no route,
            // theirs is -1, the tolerance is 0 and the check reports a difference.
            if (std::fabs(ours - theirs) > 1e-3f * (1.0f + theirs) && difference.empty())
                difference =
                    "A* paths differ in length: " + std::to_string(ours) + " and " + std::to_string(theirs);
            queries.push_back({a, b});
        }
        node_of_ = std::move(node_of);
    }

    // Returns the cost of the shortest route from a to b, or -1 when the search runs out of
    // vertices without reaching b. Vertices are plain indices here, so the raw arrays work as
    // property maps.
    float boost_cost(int a, int b)
    {
        std::vector<BoostVertex> parent(boost::num_vertices(boost_graph));
        std::vector<float> cost(boost::num_vertices(boost_graph));
        try {
            boost::astar_search(
                boost_graph, a, DistanceHeuristic(positions, b),
                boost::predecessor_map(parent.data()).distance_map(cost.data()).visitor(GoalVisitor(b)));
        } catch (const FoundGoal&) {
            return cost[b];
        }
        return -1.0f;
    }

    std::vector<std::int32_t> node_of_;
};

GraphBenchData& graph_data()
{
    static GraphBenchData data;
    return data;
}

// Shares its queries with BM_BoostAStar; one iteration of either runs all 20.
void BM_SearchGraphAStar(benchmark::State& state)
{
    GraphBenchData& d = graph_data();
    if (!d.difference.empty()) {
        state.SkipWithError(d.difference.c_str());
        return;
    }
    std::vector<std::int32_t> path;
    for (auto _ : state)
        for (const auto& [a, b] : d.queries) {
            d.graph.find_path(d.node_of_[a], d.node_of_[b], {}, path);
            benchmark::DoNotOptimize(path.data());
        }
}

void BM_BoostAStar(benchmark::State& state)
{
    GraphBenchData& d = graph_data();
    for (auto _ : state)
        for (const auto& [a, b] : d.queries)
            benchmark::DoNotOptimize(d.boost_cost(a, b));
}

BENCHMARK(BM_GridSphereQueries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BruteForceSphereQueries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchGraphAStar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostAStar)->Unit(benchmark::kMillisecond);

class NavigationRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    // The base class finishes its own output before the ratios are printed. The names passed here
    // must match the registered benchmark functions.
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio_with_noise("10,000 sphere queries over 100,000 items, position grid / brute-force scan",
                               "BM_GridSphereQueries", "BM_BruteForceSphereQueries");
        print_ratio_with_noise(
            "20 A* searches on a 10,000-node graph, search graph / Boost Graph astar_search",
            "BM_SearchGraphAStar", "BM_BoostAStar");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    // This first use of the data builds it and runs the comparison before any timing. A mismatch
    // is printed but does not end the program; the engine's side then fails in its own benchmark.
    std::printf("%s\n", grid_data().difference.empty()
                            ? "the grid's sphere queries match the brute-force scan"
                            : grid_data().difference.c_str());
    std::printf("%s\n", graph_data().difference.empty() ? "the A* paths match Boost's in length"
                                                        : graph_data().difference.c_str());
    NavigationRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
