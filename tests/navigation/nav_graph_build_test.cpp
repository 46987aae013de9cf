// Building the navigation graph over small fixed levels in a real physics
// world (a floor, a wall, a step, a ramp, a gap): which links the ray,
// sphere and walk tests let through and in which direction, slamming nodes
// onto the ground, alignment, pruning, and unit obstacles queued as jobs
// that block links, surround the footprint and reopen the links on removal.
#include "navigation/nav_graph.h"
#include "navigation/unit_walkable_slope.h"
#include "physics/physic.h"
#include "physics/ray_cast.h"
#include "platform/physics/world_queries.h"
#include "script/script_vector3.h"
#include "utility/problem_list.h"
#include "world/units/unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::NavGraph;
using tvx::Vector3;
namespace pp = plat::physics;
namespace flags = tvx::nav_link_flags;

// One fixed box: centre and half extents in engine units (cm), an optional
// tilt about the y axis (degrees; positive raises the +x end).
struct NavBox
{
    Vector3 centre;
    Vector3 half;
    float tilt = 0.0f;
};

class NavGraphLevel : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        world = std::make_unique<pp::DynamicsWorld>(pp::WorldInfo{});
        caster.set_world(world.get());
        graph = std::make_unique<NavGraph>(
            tvx::NavGraphServices{&database, nullptr, [this] { return &caster; }});
        graph->set_game_clock([] { return 0.0f; });
    }
    void TearDown() override
    {
        caster.set_world(nullptr);
        for (auto& b : bodies)
            world->remove(*b->rigid_body());
        bodies.clear();
        graph.reset();
        world.reset();
    }

    tvx::Body& add(const NavBox& box)
    {
        tvx::BodyTemplate t;
        t.flags |= tvx::body_flags::fixed;
        const float inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        pp::Shape* shape = pp::make_box({box.half.x * 0.01f, box.half.y * 0.01f, box.half.z * 0.01f}, 0.0f);
        auto body = std::make_unique<tvx::Body>(shape, 1.0f, pp::Vec3{}, inertia, t, nullptr);
        shape->release();
        body->rigid_body()->set_motion_type(pp::MOTION_FIXED);
        const float half_angle = -box.tilt * 3.14159265f / 360.0f;
        body->rigid_body()->set_position_and_rotation(
            tvx::to_physics_vector(box.centre), pp::Quat{0, std::sin(half_angle), 0, std::cos(half_angle)});
        world->add(*body->rigid_body());
        bodies.push_back(std::move(body));
        return *bodies.back();
    }

    // The flags of the link a->b, or -1 when a does not list b (or either
    // node is gone).
    int link_flags(std::uint32_t a, std::uint32_t b)
    {
        if (!graph->nodes()[a].live() || !graph->nodes()[b].live())
            return -1;
        const int k = graph->nodes()[a].find_link(b);
        return k < 0 ? -1 : graph->nodes()[a].links[k].flags;
    }

    tvx::BodyTemplateDatabase database;
    tvx::SphereCaster caster;
    std::unique_ptr<pp::DynamicsWorld> world;
    std::vector<std::unique_ptr<tvx::Unit>> units;
    std::vector<std::unique_ptr<tvx::Body>> bodies;
    std::unique_ptr<NavGraph> graph;
};

// The floor: 40 m square, its top at z = 0.
const NavBox nav_floor{{0, 0, -100}, {2000, 2000, 100}};

struct NavLinkCase
{
    const char* name;
    std::vector<NavBox> level;
    Vector3 a, b;
    int a_to_b, b_to_a; // link flags each way, -1 for no link
};

class NavGraphLinkTests : public NavGraphLevel, public ::testing::WithParamInterface<NavLinkCase>
{
};

TEST_P(NavGraphLinkTests, BuildMakesTheLinksTheLevelAllows)
{
    const NavLinkCase& c = GetParam();
    for (const NavBox& box : c.level)
        add(box);
    // Slamming puts both nodes on whatever ground lies below them.
    graph->set_slam(300.0f, 300.0f);
    const std::uint32_t a = graph->add_static(c.a);
    const std::uint32_t b = graph->add_static(c.b);
    graph->build_static(graph->nodes()[a].position);
    EXPECT_EQ(link_flags(a, b), c.a_to_b);
    // A node that the seed cannot reach is pruned.
    if (c.a_to_b != 0)
        EXPECT_FALSE(graph->nodes()[b].live());
    else
        EXPECT_EQ(link_flags(b, a), c.b_to_a);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, NavGraphLinkTests,
    ::testing::Values(
        NavLinkCase{"OpenFloor", {nav_floor}, {0, 0, 50}, {100, 0, 50}, 0, 0},
        NavLinkCase{
            "AWallBetween", {nav_floor, {{200, 0, 300}, {10, 500, 300}}}, {0, 0, 50}, {400, 0, 50}, -1, -1},
        // Rays at 50 and above pass a 40 high kerb; the 25 radius sphere at
        // 50 does not.
        NavLinkCase{
            "AKerbBetween", {nav_floor, {{200, 0, 20}, {10, 500, 20}}}, {0, 0, 50}, {400, 0, 50}, -1, -1},
        // Down a 40 step: rise -40 is within the drop, rise 40 exceeds the
        // step, so the link goes downhill only.
        NavLinkCase{"DownAStep",
                    {{{-800, 0, -100}, {1000, 1000, 100}}, {{1200, 0, -140}, {1000, 1000, 100}}},
                    {100, 0, 50},
                    {300, 0, 50},
                    0,
                    flags::one_way_block},
        NavLinkCase{
            "UpAGentleRamp", {{{300, 0, 0}, {300, 300, 20}, 15.0f}}, {100, 0, 150}, {500, 0, 250}, 0, 0},
        NavLinkCase{"OverAGap",
                    {{{-800, 0, -100}, {1000, 1000, 100}}, {{1500, 0, -100}, {1000, 1000, 100}}},
                    {100, 0, 50},
                    {600, 0, 50},
                    -1,
                    -1}),
    [](const auto& info) { return std::string(info.param.name); });

// A ramp whose body belongs to a unit that may carry its own walkable-slope
// limit: the walk test takes the unit's cosine instead of cos 60 degrees.
struct NavSlopeCase
{
    const char* name;
    float tilt;      // degrees
    int unit;        // 0 no unit, 1 a unit without a limit of its own, 2 a unit with one
    float limit_cos; // the unit's cosine (also set, unused, for unit 1)
    bool linked;     // both ways; else no link at all
};

class NavGraphSlopeTests : public NavGraphLevel, public ::testing::WithParamInterface<NavSlopeCase>
{
};

TEST_P(NavGraphSlopeTests, TheGroundUnitsOwnLimitDecidesWhatIsWalkable)
{
    const NavSlopeCase& c = GetParam();
    tvx::Body& ramp = add({{0, 0, 0}, {500, 300, 20}, c.tilt});
    if (c.unit != 0) {
        units.push_back(std::make_unique<tvx::Unit>(5));
        if (c.unit == 2)
            tvx::set_walkable_slope(*units.back(), c.limit_cos);
        ramp.set_unit(units.back().get());
    }
    // Short steps, so that the last sample (which takes b's height) does
    // not rise too far even on a steep ramp; a thin sphere that a steep
    // ramp does not touch at the lowest ray height.
    graph->set_walk_test_parameters(10.0f, 30.0f, 100.0f, 0.0f);
    graph->set_sphere_cast_radius(10.0f);
    graph->set_slam(1000.0f, 1000.0f);
    const float reach = c.tilt > 45.0f ? 60.0f : 200.0f;
    const std::uint32_t a = graph->add_static({-reach, 0, 0});
    const std::uint32_t b = graph->add_static({reach, 0, 0});
    ASSERT_LT(graph->nodes()[a].position.z, graph->nodes()[b].position.z);
    graph->build_static(graph->nodes()[a].position);
    EXPECT_EQ(link_flags(a, b), c.linked ? 0 : -1);
    EXPECT_EQ(link_flags(b, a), c.linked ? 0 : -1);
}

INSTANTIATE_TEST_SUITE_P(Ramps, NavGraphSlopeTests,
                         ::testing::Values(
                             // 70 degrees: normal z 0.342, below cos 60.
                             NavSlopeCase{"SteepRampWithoutAUnit", 70.0f, 0, 0.0f, false},
                             NavSlopeCase{"SteepRampUnitWithoutALimit", 70.0f, 1, 0.2588f, false},
                             NavSlopeCase{"SteepRampUnitAllowing75Degrees", 70.0f, 2, 0.2588f, true},
                             // 30 degrees: normal z 0.866.
                             NavSlopeCase{"GentleRampWithoutAUnit", 30.0f, 0, 0.0f, true},
                             NavSlopeCase{"GentleRampUnitAllowing20Degrees", 30.0f, 2, 0.9397f, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NavGraphLevel, SlamPlacesNodesOnTheGroundOrSlamDownBelow)
{
    add(nav_floor);
    graph->set_slam(100.0f, 500.0f);
    const std::uint32_t on_floor = graph->add_static({0, 0, 200});
    EXPECT_NEAR(graph->nodes()[on_floor].position.z, 0.0f, 1.0f);
    const std::uint32_t over_nothing = graph->add_static({3000, 3000, 200});
    EXPECT_EQ(graph->nodes()[over_nothing].position, (Vector3{3000, 3000, -300}));
    EXPECT_EQ(graph->pending_static().size(), 2u);
}

TEST_F(NavGraphLevel, AlignedCandidatesAreSkippedAndFarClustersPruned)
{
    add(nav_floor);
    // a - b - c in a line, d at right angles to a; a manual pair 1800 away.
    const std::uint32_t a = graph->add_static({0, 0, 0});
    const std::uint32_t b = graph->add_static({100, 0, 0});
    const std::uint32_t c = graph->add_static({200, 0, 0});
    const std::uint32_t d = graph->add_static({0, 100, 0});
    graph->add_link({1800, 0, 0}, {1800, 100, 0});
    graph->build_static({0, 0, 0});
    EXPECT_EQ(link_flags(a, b), 0);
    EXPECT_EQ(link_flags(a, d), 0);
    EXPECT_EQ(link_flags(b, c), 0);
    EXPECT_EQ(link_flags(a, c), -1) << "in the direction of the nearer b";
    EXPECT_EQ(graph->node_at({1800, 0, 0}), NavGraph::no_node);
    EXPECT_EQ(graph->live_count(), 4u);
    EXPECT_TRUE(graph->pending_static().empty());
}

TEST_F(NavGraphLevel, AnEmptyOrDegenerateLevelBuildsNothingAndEnds)
{
    // No ground at all: every walk test fails, only the seed stays.
    for (int i = 0; i < 5; ++i)
        graph->add_static({static_cast<float>(i) * 100.0f, 0, 0});
    // The lone seed goes to the engine's problem reporter.
    std::vector<std::string> problems;
    const tvx::ProblemReporter previous =
        tvx::set_problem_reporter([&problems](const std::string& problem) { problems.push_back(problem); });
    graph->build_static({0, 0, 0});
    tvx::set_problem_reporter(previous);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("no node could be linked to the seed at [x:0 y:0 z:0]"), std::string::npos)
        << problems[0];
    EXPECT_EQ(graph->live_count(), 1u);
    // A seed at no node changes nothing.
    graph->add_static({0, 500, 0});
    graph->build_static({9, 9, 9});
    EXPECT_EQ(graph->pending_static().size(), 1u);
}

TEST_F(NavGraphLevel, FindCloseWithARayLooksPastNodesBehindAWall)
{
    add(nav_floor);
    add({{200, 0, 300}, {10, 500, 300}});
    // Two clusters of five: one behind the wall, 300 away, one in the open
    // 500 away.
    for (const float side : {400.0f, -600.0f}) {
        const Vector3 hub{side, 0, 0};
        for (const Vector3& spoke :
             {Vector3{-100, 0, 0}, Vector3{100, 0, 0}, Vector3{0, 100, 0}, Vector3{0, -100, 0}})
            graph->add_link(hub, hub + spoke);
    }
    const tvx::script::ScriptValue with_ray = graph->find_close({0, 0, 0}, tvx::script::ScriptValue(true));
    EXPECT_EQ(tvx::script::ClassVector3::cast(with_ray), (Vector3{-500, 0, 0}));
    const tvx::script::ScriptValue without = graph->find_close({0, 0, 0}, tvx::script::ScriptValue(false));
    EXPECT_EQ(tvx::script::ClassVector3::cast(without), (Vector3{300, 0, 0}));
}

// Nodes around a unit standing at the origin: a and b on either side (the
// link a-b passes through the unit), and a square ring of helpers so that
// the component is big enough to search in.
class NavGraphObstacles : public NavGraphLevel
{
  protected:
    void SetUp() override
    {
        NavGraphLevel::SetUp();
        add(nav_floor);
        for (const Vector3& p : {Vector3{-300, 0, 0}, Vector3{300, 0, 0}, Vector3{0, 600, 0},
                                 Vector3{0, -600, 0}, Vector3{-600, 0, 0}, Vector3{600, 0, 0}})
            graph->add_static(p);
        graph->set_autolink(700.0f, 0.8f);
        graph->build_static({-300, 0, 0});
        a = graph->node_at({-300, 0, 0});
        b = graph->node_at({300, 0, 0});
    }
    void run_frames(int frames)
    {
        for (int i = 0; i < frames; ++i)
            graph->update();
    }
    std::vector<Vector3> path_a_to_b()
    {
        std::vector<Vector3> path;
        graph->search({-300, 0, 0}, {300, 0, 0}, {}, path);
        return path;
    }
    std::uint32_t a = 0, b = 0;
};

bool nav_path_has(const std::vector<Vector3>& path, const Vector3& p)
{
    return std::find(path.begin(), path.end(), p) != path.end();
}

TEST_F(NavGraphObstacles, AUnitBlocksTheLinksAcrossItUntilRemoved)
{
    ASSERT_EQ(link_flags(a, b), 0);
    ASSERT_EQ(path_a_to_b().size(), 4u);
    // Clockwise seen from above.
    const Vector3 corners[4] = {{-50, 50, 0}, {50, 50, 0}, {50, -50, 0}, {-50, -50, 0}};
    graph->queue_add_obstacle(7, {}, corners);
    run_frames(2);
    EXPECT_EQ(link_flags(a, b), flags::obstacle_block);
    EXPECT_EQ(link_flags(b, a), flags::obstacle_block);
    EXPECT_EQ(graph->live_count(), 6u) << "no corners before the third step";
    run_frames(4);
    EXPECT_TRUE(graph->unit_obstacles().empty());
    run_frames(1);
    EXPECT_TRUE(graph->jobs().empty());
    ASSERT_EQ(graph->unit_obstacles().size(), 1u);
    const NavGraph::UnitObstacle record = graph->unit_obstacles().begin()->second;
    for (std::uint32_t corner : record.corner_nodes) {
        EXPECT_EQ(graph->nodes()[corner].kind, tvx::NavNodeKind::dynamic);
        EXPECT_FALSE(graph->nodes()[corner].isolated);
    }
    // The path leads around the unit over its corners.
    const std::vector<Vector3> around = path_a_to_b();
    ASSERT_GE(around.size(), 6u);
    EXPECT_TRUE(nav_path_has(around, corners[0]) || nav_path_has(around, corners[3]));
    EXPECT_TRUE(nav_path_has(around, corners[1]) || nav_path_has(around, corners[2]));
    // Removal reopens the straight way.
    graph->queue_remove_obstacles(7);
    run_frames(1);
    EXPECT_TRUE(graph->unit_obstacles().empty());
    EXPECT_EQ(link_flags(a, b), 0);
    EXPECT_EQ(link_flags(b, a), 0);
    EXPECT_EQ(path_a_to_b().size(), 4u);
    for (std::uint32_t corner : record.corner_nodes)
        EXPECT_FALSE(graph->nodes()[corner].live());
}

TEST_F(NavGraphObstacles, ARemovalQueuedBehindTheAddRunsAfterItsLastStep)
{
    const Vector3 corners[4] = {{-50, 50, 0}, {50, 50, 0}, {50, -50, 0}, {-50, -50, 0}};
    graph->queue_add_obstacle(7, {}, corners);
    graph->queue_remove_obstacles(7);
    // Two jobs queued: two steps a frame, both for the add job at first.
    run_frames(3);
    EXPECT_EQ(graph->jobs().size(), 2u);
    run_frames(1);
    EXPECT_TRUE(graph->jobs().empty());
    EXPECT_TRUE(graph->unit_obstacles().empty());
    EXPECT_EQ(graph->live_count(), 6u);
    EXPECT_EQ(link_flags(a, b), 0);
}

TEST_F(NavGraphObstacles, ACounterClockwiseFootprintBlocksNothing)
{
    const Vector3 corners[4] = {{-50, -50, 0}, {50, -50, 0}, {50, 50, 0}, {-50, 50, 0}};
    graph->queue_add_obstacle(3, {}, corners);
    run_frames(7);
    EXPECT_EQ(link_flags(a, b), 0);
    EXPECT_EQ(graph->unit_obstacles().size(), 1u);
    EXPECT_EQ(graph->live_count(), 10u) << "the corners are still made";
}

TEST_F(NavGraphObstacles, ACornerRemovedAndDroppedWhileTheJobRunsIsForgotten)
{
    const Vector3 corners[4] = {{-50, 50, 0}, {50, 50, 0}, {50, -50, 0}, {-50, -50, 0}};
    graph->queue_add_obstacle(7, {}, corners);
    run_frames(3);
    ASSERT_EQ(graph->nodes().size(), 10u) << "the corners are the last four nodes";
    // The last corner is removed and compaction drops its record; a node
    // made next takes its index.
    graph->remove_node(corners[3]);
    graph->clear_manual();
    graph->add_link({-300, 0, 0}, {-300, 300, 0});
    const std::uint32_t newcomer = graph->node_at({-300, 300, 0});
    ASSERT_EQ(newcomer, 9u);
    run_frames(4);
    ASSERT_EQ(graph->unit_obstacles().size(), 1u);
    EXPECT_EQ(graph->unit_obstacles().begin()->second.corner_nodes[3], NavGraph::no_node);
    EXPECT_EQ(graph->nodes()[newcomer].link_count, 1) << "not linked as a corner";
    EXPECT_FALSE(graph->nodes()[newcomer].isolated);
    graph->queue_remove_obstacles(7);
    run_frames(1);
    EXPECT_EQ(graph->live_count(), 7u);
}

TEST_F(NavGraphObstacles, CompactionKeepsTheObstacleCornersItMoves)
{
    // A manual node removed by clear_manual leaves a gap below the corners.
    graph->add_link({-300, 0, 0}, {-300, 300, 0});
    const Vector3 corners[4] = {{-50, 50, 0}, {50, 50, 0}, {50, -50, 0}, {-50, -50, 0}};
    graph->queue_add_obstacle(7, {}, corners);
    run_frames(7);
    graph->clear_manual();
    const NavGraph::UnitObstacle record = graph->unit_obstacles().begin()->second;
    for (int k = 0; k < 4; ++k) {
        ASSERT_LT(record.corner_nodes[k], graph->nodes().size());
        EXPECT_EQ(graph->nodes()[record.corner_nodes[k]].position, corners[k]) << k;
    }
    graph->queue_remove_obstacles(7);
    run_frames(1);
    EXPECT_EQ(graph->live_count(), 6u);
    EXPECT_EQ(link_flags(graph->node_at({-300, 0, 0}), graph->node_at({300, 0, 0})), 0);
}

} // namespace
