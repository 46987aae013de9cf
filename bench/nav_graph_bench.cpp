// The navigation graph of a 200 x 200 m level with 150 crates standing on
// its floor: building it (static nodes every 5 m, linked by the ray, sphere
// and walk tests through the physics world), then 1,000 path searches on
// it. The A* over the graph's open links (weight 1, no expansion limit) is
// run against Boost Graph's astar_search over the same nodes, links, costs
// and heuristic; both sides' path costs are compared before the runs (a
// side whose answers differ fails). The game's full search (ring choice of
// the end nodes, weight 1.4 with its retry) is timed as well. The ratio of
// the A* runs (CPU time, median of the repetitions) is printed at the end.
#include "bench/support/ratio_reporter.h"
#include "navigation/nav_graph.h"
#include "physics/body_template.h"
#include "physics/physic.h"
#include "physics/ray_cast.h"
#include "platform/physics/world_queries.h"

#include <benchmark/benchmark.h>
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/astar_search.hpp>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using tvx::NavGraph;
using tvx::Vector3;
namespace pp = plat::physics;

// Builds one crate-strewn level and times the navigation graph on it against a Boost copy of the
// same graph. Control starts in main, where the first call of nav_bench_data() constructs the
// level, links the graph over it, mirrors the open links into Boost, draws the queries and
// compares a sample of path costs. The benchmarks then share that single instance, so a setting
// changed on its graph by one run is seen by the next. Lengths on the game's side are in
// centimetres.
constexpr float nav_bench_half_size = 10000.0f; // 100 m
constexpr float nav_bench_spacing = 500.0f;
constexpr int nav_bench_crates = 150;
constexpr int nav_bench_searches = 1000;

struct NavBenchLevel
{
    tvx::BodyTemplateDatabase database;
    tvx::SphereCaster caster;
    std::unique_ptr<pp::DynamicsWorld> world;
    std::vector<std::unique_ptr<tvx::Body>> bodies;

    NavBenchLevel() : world(std::make_unique<pp::DynamicsWorld>(pp::WorldInfo{}))
    {
        caster.set_world(world.get());
        // The floor's top face lies at z = 0 (centre -100, half height 100), the height the nodes
        // are placed at. It reaches 5 m past the outermost nodes, so those at the edge still have
        // ground around them.
        add({0, 0, -100}, {nav_bench_half_size + 500, nav_bench_half_size + 500, 100});
        // The fixed seed puts the crates in the same places on every run, so timings from separate
        // runs are of the same level.
        std::mt19937 random(86);
        std::uniform_real_distribution<float> xy(-nav_bench_half_size, nav_bench_half_size);
        for (int i = 0; i < nav_bench_crates; ++i)
            add({xy(random), xy(random), 100}, {100, 100, 100});
    }
    ~NavBenchLevel()
    {
        // The caster lets go of the world first, then the bodies leave it while both still exist;
        // the members are destroyed only after this body has run.
        caster.set_world(nullptr);
        for (auto& b : bodies)
            world->remove(*b->rigid_body());
    }
    // Adds an immovable box. The half extents are scaled to metres for the physics shape: a
    // crate's 100 becomes 1.0, a cube 2 m wide.
    void add(const Vector3& centre, const Vector3& half)
    {
        tvx::BodyTemplate t;
        t.flags |= tvx::body_flags::fixed;
        const float inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        pp::Shape* shape = pp::make_box({half.x * 0.01f, half.y * 0.01f, half.z * 0.01f}, 0.0f);
        auto body = std::make_unique<tvx::Body>(shape, 1.0f, pp::Vec3{}, inertia, t, nullptr);
        shape->release();
        body->rigid_body()->set_motion_type(pp::MOTION_FIXED);
        body->rigid_body()->set_position_and_rotation(tvx::to_physics_vector(centre), pp::Quat{});
        world->add(*body->rigid_body());
        bodies.push_back(std::move(body));
    }

    // A graph over the level: a node every spacing, linked to neighbours up
    // to 1.5 spacings away.
    std::unique_ptr<NavGraph> build()
    {
        // The graph keeps a pointer to this level's database and a callback that captures this, so
        // the level must outlive each graph built from it.
        auto graph = std::make_unique<NavGraph>(tvx::NavGraphServices{&database, nullptr, [this] { return &caster; }});
        graph->set_game_clock([] { return 0.0f; });
        // A reach of 750 takes in the straight neighbours at 500 and the diagonal ones at about
        // 707, but not the nodes two steps away at 1000.
        graph->set_autolink(nav_bench_spacing * 1.5f, 0.8f);
        graph->set_ray_height(50.0f, 180.0f, 2);
        graph->set_walk_test_parameters(50.0f, 30.0f, 100.0f, 0.0f);
        // 20000 / 500 gives 40 intervals; the loops include both ends, so 41 x 41 = 1681 positions
        // are offered to the graph.
        const int side = static_cast<int>(2 * nav_bench_half_size / nav_bench_spacing);
        for (int j = 0; j <= side; ++j)
            for (int i = 0; i <= side; ++i)
                graph->add_static({-nav_bench_half_size + static_cast<float>(i) * nav_bench_spacing,
                                   -nav_bench_half_size + static_cast<float>(j) * nav_bench_spacing, 0.0f});
        graph->build_static(seed());
        return graph;
    }
    static Vector3 seed() { return {-nav_bench_half_size, -nav_bench_half_size, 0.0f}; }
};

using NavBoostGraph = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS, boost::no_property,
                                            boost::property<boost::edge_weight_t, float>>;
using NavBoostVertex = boost::graph_traits<NavBoostGraph>::vertex_descriptor;

// Thrown to leave astar_search at the goal, since Boost's search otherwise runs on until its queue
// is empty.
struct NavFoundGoal
{
};

class NavGoalVisitor : public boost::default_astar_visitor
{
  public:
    explicit NavGoalVisitor(NavBoostVertex goal) : goal_(goal) {}
    // Boost calls this when a vertex is taken off the queue, not when it is first reached, so the
    // goal's cost is read after cheaper queued candidates have been expanded.
    void examine_vertex(NavBoostVertex u, const NavBoostGraph&)
    {
        if (u == goal_)
            throw NavFoundGoal();
    }

  private:
    NavBoostVertex goal_;
};

// Estimates with the same nav_cost that weights the edges. It holds the node vector by reference,
// and vertex numbers index it directly.
class NavCostHeuristic : public boost::astar_heuristic<NavBoostGraph, float>
{
  public:
    NavCostHeuristic(const std::vector<tvx::NavNode>& nodes, NavBoostVertex goal) : nodes_(nodes), goal_(goal)
    {}
    float operator()(NavBoostVertex u) const
    {
        return NavGraph::nav_cost(nodes_[u].position, nodes_[goal_].position);
    }

  private:
    const std::vector<tvx::NavNode>& nodes_;
    NavBoostVertex goal_;
};

struct NavBenchData
{
    // The order of these members matters: the graph is built from the level and the Boost graph is
    // sized from the graph. Destruction runs the other way, so the graph goes before the level it
    // points into.
    NavBenchLevel level;
    std::unique_ptr<NavGraph> graph;
    NavBoostGraph boost_graph;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> queries;
    // Empty when the compared costs agree; otherwise the reason, which BM_NavGraphAStar reports
    // instead of running.
    std::string difference;

    NavBenchData() : graph(level.build()), boost_graph(graph->nodes().size())
    {
        graph->set_max_search_nodes(1 << 30);
        const auto& nodes = graph->nodes();
        // Every node keeps its index as its Boost vertex number, including those that are not
        // live. Links with a flag set are left out, and each link becomes one directed edge.
        for (std::uint32_t a = 0; a < nodes.size(); ++a)
            for (int k = 0; k < nodes[a].link_count; ++k)
                if (nodes[a].links[k].flags == 0)
                    boost::add_edge(
                        a, nodes[a].links[k].target,
                        NavGraph::nav_cost(nodes[a].position, nodes[nodes[a].links[k].target].position),
                        boost_graph);
        std::vector<std::uint32_t> live;
        for (std::uint32_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].live())
                live.push_back(i);
        // With no live node, live.size() - 1 below would wrap round to a huge upper bound.
        if (live.size() < 2) {
            difference = "the level's graph has no nodes to search";
            return;
        }
        std::mt19937 random(1000);
        std::uniform_int_distribution<std::size_t> pick(0, live.size() - 1);
        while (queries.size() < nav_bench_searches)
            queries.push_back({live[pick(random)], live[pick(random)]});
        // Only the first 50 queries are compared, stopping at the first mismatch.
        for (std::size_t q = 0; q < 50 && difference.empty(); ++q) {
            const auto [s, g] = queries[q];
            const bool found = graph->astar(s, g, {}, 1.0f);
            // The search leaves its cost in the goal node, so it is read before another search can
            // overwrite it. -1 stands for no path, as in boost_cost.
            const float ours = found ? graph->nodes()[g].cost : -1.0f;
            const float theirs = boost_cost(s, g);
            // The tolerance grows with the cost, because the two sides may round float sums
            // differently: a cost of 5000 may differ by about 5.
            if (std::fabs(ours - theirs) > 1e-3f * (1.0f + std::fabs(theirs)))
                difference = "A* path costs differ at search " + std::to_string(q) + ": " +
                             std::to_string(ours) + " and " + std::to_string(theirs);
        }
    }

    // Cost of the cheapest route from s to g, or -1 when the queue empties without reaching g. The
    // arrays are allocated anew on each call, and that is part of the time measured.
    float boost_cost(std::uint32_t s, std::uint32_t g)
    {
        std::vector<NavBoostVertex> parent(boost::num_vertices(boost_graph));
        std::vector<float> cost(boost::num_vertices(boost_graph));
        try {
            boost::astar_search(
                boost_graph, s, NavCostHeuristic(graph->nodes(), g),
                boost::predecessor_map(parent.data()).distance_map(cost.data()).visitor(NavGoalVisitor(g)));
        } catch (const NavFoundGoal&) {
            return cost[g];
        }
        return -1.0f;
    }
};

// Constructed on the first call; main makes that call before the runs, which keeps the setup out
// of the timings.
NavBenchData& nav_bench_data()
{
    static NavBenchData data;
    return data;
}

void BM_NavGraphBuild200m(benchmark::State& state)
{
    // Builds further graphs over the shared level and leaves the shared graph alone. Each one's
    // destruction falls inside the timed loop too.
    NavBenchLevel& level = nav_bench_data().level;
    std::size_t nodes = 0;
    for (auto _ : state) {
        auto graph = level.build();
        nodes = graph->live_count();
        benchmark::DoNotOptimize(graph.get());
    }
    state.counters["nodes"] = static_cast<double>(nodes);
}

void BM_NavGraphAStar(benchmark::State& state)
{
    NavBenchData& d = nav_bench_data();
    if (!d.difference.empty()) {
        state.SkipWithError(d.difference.c_str());
        return;
    }
    for (auto _ : state)
        for (const auto& [s, g] : d.queries)
            benchmark::DoNotOptimize(d.graph->astar(s, g, {}, 1.0f));
    // Rate and invert together give seconds per search: 1,000 searches in a 20 ms iteration show
    // as 20 microseconds.
    state.counters["per_search"] =
        benchmark::Counter(static_cast<double>(d.queries.size()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_BoostAStarOnNavGraph(benchmark::State& state)
{
    NavBenchData& d = nav_bench_data();
    for (auto _ : state)
        for (const auto& [s, g] : d.queries)
            benchmark::DoNotOptimize(d.boost_cost(s, g));
    state.counters["per_search"] =
        benchmark::Counter(static_cast<double>(d.queries.size()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_NavGraphFullSearch(benchmark::State& state)
{
    NavBenchData& d = nav_bench_data();
    // The limit belongs to the shared graph, so it is put back after the loop; left at 150, it
    // would cut short later repetitions of the plain A* run.
    d.graph->set_max_search_nodes(150);
    std::vector<Vector3> path;
    for (auto _ : state)
        for (const auto& [s, g] : d.queries) {
            // Clearing keeps the vector's capacity for the next search.
            path.clear();
            d.graph->search(d.graph->nodes()[s].position, d.graph->nodes()[g].position, {}, path);
            benchmark::DoNotOptimize(path.data());
        }
    d.graph->set_max_search_nodes(1 << 30);
    state.counters["per_search"] =
        benchmark::Counter(static_cast<double>(d.queries.size()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One iteration is fixed here, or the library would repeat the whole build to fill its minimum
// time.
BENCHMARK(BM_NavGraphBuild200m)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_NavGraphAStar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostAStarOnNavGraph)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NavGraphFullSearch)->Unit(benchmark::kMillisecond);

class NavGraphRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // These names must match the registered ones exactly. They carry no iterations suffix
        // because neither benchmark fixes its count.
        print_ratio_with_noise(
            "1,000 A* searches on a 200 x 200 m level's graph, navigation graph / Boost Graph "
            "astar_search",
            "BM_NavGraphAStar", "BM_BoostAStarOnNavGraph");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    // A mismatch is printed here but does not end the program; the affected benchmark reports it
    // as an error.
    NavBenchData& d = nav_bench_data();
    std::printf("graph: %zu nodes; %s\n", d.graph->live_count(),
                d.difference.empty() ? "the A* path costs match Boost's" : d.difference.c_str());
    NavGraphRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
