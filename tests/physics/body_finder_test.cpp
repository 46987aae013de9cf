// The body finder's point tests per shape, its coarse boxes, the bodies a
// run hands out and the exact overlap test of the intersect option.
#include "physics/body_finder.h"
#include "physics/physic.h"
#include "render/line_object.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using tvx::Body;
using tvx::BodyFinder;
using tvx::Vector3;
namespace pp = plat::physics;

TEST(BodyFinderShapes, PointTestsAtTheirEdges)
{
    struct Case
    {
        const char* name;
        void (*set)(BodyFinder&);
        Vector3 point;
        float extra;
        bool inside;
    };
    const auto sphere = [](BodyFinder& f) { f.set_sphere({0, 0, 0}, 10.0f); };
    const auto cone = [](BodyFinder& f) { f.set_cone({0, 0, 0}, {0, 0, 10}, 5.0f); };
    const auto cylinder = [](BodyFinder& f) { f.set_cylinder({0, 0, 0}, {0, 0, 10}, 5.0f); };
    const auto capsule = [](BodyFinder& f) { f.set_capsule({0, 0, 0}, {0, 0, 10}, 2.0f); };
    const auto box = [](BodyFinder& f) { f.set_box({-1, -1, -1}, {1, 1, 1}); };
    const auto touching = [](BodyFinder& f) { f.set_sphere({0, 0, 0}, 10.0f, BodyFinder::touching_sphere); };
    const auto nothing = [](BodyFinder&) {};
    const Case cases[] = {
        {"sphere, exactly at r", sphere, {10, 0, 0}, 0, true},
        {"sphere, beyond r", sphere, {10.01f, 0, 0}, 0, false},
        {"cone, inside", cone, {0, 1, 5}, 0, true},
        {"cone, on the base plane", cone, {0, 0, 10}, 0, false},
        {"cone, outside the mantle", cone, {0, 3, 5}, 0, false},
        {"cylinder, inside", cylinder, {0, 4, 5}, 0, true},
        {"cylinder, on the mantle", cylinder, {0, 5, 5}, 0, false},
        {"cylinder, on the end plane", cylinder, {0, 0, 10}, 0, false},
        {"capsule, beyond E within r of E", capsule, {0, 0, 11.5f}, 0, true},
        {"capsule, farther than L from P, far from E", capsule, {0, 3, 10.5f}, 0, false},
        {"capsule, beside the axis", capsule, {0, 1.9f, 5}, 0, true},
        {"box, on a face", box, {1, 0, 0}, 0, true},
        {"box, outside", box, {1.01f, 0, 0}, 0, false},
        {"touching sphere, within r plus the candidate's radius", touching, {14, 0, 0}, 5, true},
        {"touching sphere, beyond both", touching, {16, 0, 0}, 5, false},
        {"kind none", nothing, {0, 0, 0}, 0, false},
    };
    for (const Case& c : cases) {
        BodyFinder f;
        c.set(f);
        EXPECT_EQ(f.contains(c.point, c.extra), c.inside) << c.name;
    }
}

TEST(BodyFinderShapes, CoarseBoxesAndObjectVolumes)
{
    BodyFinder f;
    Vector3 lo, hi;
    EXPECT_FALSE(f.coarse_box(lo, hi)); // kind none
    f.set_cone({0, 0, 0}, {0, 0, 10}, 5.0f);
    ASSERT_TRUE(f.coarse_box(lo, hi));
    EXPECT_FLOAT_EQ(lo.x, -5.0f);
    EXPECT_FLOAT_EQ(lo.z, 0.0f);
    EXPECT_FLOAT_EQ(hi.z, 15.0f);
    // A plain node has neither a box nor a sphere: nothing to find.
    tvx::Object3D object;
    object.world.set_translation({100, 0, 0});
    f.set_object(object);
    EXPECT_FALSE(f.coarse_box(lo, hi));
}

class BodyFinderWorld : public ::testing::Test
{
  protected:
    Body* add(pp::Shape* shape, const Vector3& at)
    {
        tvx::BodyTemplate t;
        t.flags |= tvx::body_flags::fixed;
        const float inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        auto body = std::make_unique<Body>(shape, 1.0f, pp::Vec3{}, inertia, t, nullptr);
        shape->release();
        body->rigid_body()->set_motion_type(pp::MOTION_FIXED);
        body->rigid_body()->set_position_and_rotation(tvx::to_physics_vector(at), {});
        world.add(*body->rigid_body());
        bodies.push_back(std::move(body));
        return bodies.back().get();
    }
    void TearDown() override
    {
        for (auto& b : bodies)
            world.remove(*b->rigid_body());
    }
    std::vector<Body*> found(const BodyFinder& f)
    {
        std::vector<Body*> out;
        f.run(&world, [&](Body* b) { out.push_back(b); });
        return out;
    }

    tvx::BodyTemplateDatabase database;
    pp::DynamicsWorld world{pp::WorldInfo{}};
    std::vector<std::unique_ptr<Body>> bodies;
};

TEST_F(BodyFinderWorld, RunsHandOutTheBodiesOfTheCoarseBoxAndIntersectTestsTheShape)
{
    // Balls of 50 units radius at x = 0, 300 and 1000.
    Body* a = add(pp::make_sphere(0.5f), {0, 0, 0});
    Body* b = add(pp::make_sphere(0.5f), {300, 0, 0});
    Body* c = add(pp::make_sphere(0.5f), {1000, 0, 0});
    BodyFinder sphere;
    sphere.set_sphere({200, 0, 0}, 120.0f);
    // The coarse box (80..320) meets b's box (250..350) only.
    const std::vector<Body*> near = found(sphere);
    ASSERT_EQ(near.size(), 1u);
    EXPECT_EQ(near[0], b);
    // Exact overlap: b's surface is 50 from its centre, 100 from P.
    EXPECT_TRUE(sphere.intersects(*b, &world));
    BodyFinder small;
    small.set_sphere({200, 0, 0}, 40.0f);
    EXPECT_FALSE(small.intersects(*b, &world));
    // A cylinder along x through all three reaches a and b; a box passes
    // every candidate; kind all hands out every body.
    BodyFinder rod;
    rod.set_cylinder({-100, 0, 0}, {500, 0, 0}, 10.0f);
    EXPECT_EQ(found(rod).size(), 2u);
    EXPECT_TRUE(rod.intersects(*a, &world));
    EXPECT_FALSE(rod.intersects(*c, &world));
    BodyFinder box;
    box.set_box({900, -10, -10}, {1100, 10, 10});
    EXPECT_EQ(found(box), (std::vector<Body*>{c}));
    EXPECT_TRUE(box.intersects(*a, &world));
    // Kind all: the bodies of the simulation islands, active ones first;
    // the fixed balls are in none.
    BodyFinder everything;
    everything.set_all();
    EXPECT_TRUE(found(everything).empty());
    Body* resting = add(pp::make_sphere(0.5f), {3000, 0, 0});
    Body* moving = add(pp::make_sphere(0.5f), {4000, 0, 0});
    for (Body* loose : {resting, moving})
        loose->rigid_body()->set_motion_type(pp::MOTION_DYNAMIC);
    resting->rigid_body()->put_to_sleep();
    moving->rigid_body()->activate();
    EXPECT_EQ(found(everything), (std::vector<Body*>{moving, resting}));
    // A bounding volume of a sphere alone overlaps as that sphere about the
    // object's origin.
    BodyFinder ball_only;
    ball_only.kind = BodyFinder::bounding_volume;
    ball_only.volume.radius = 80.0f;
    ball_only.volume.flags = tvx::BoundingVolume::sphere_valid;
    ball_only.world_matrix.set_translation({1100, 0, 0});
    ball_only.inverse_world_matrix.set_translation({-1100, 0, 0});
    EXPECT_EQ(found(ball_only), (std::vector<Body*>{c}));
    EXPECT_TRUE(ball_only.intersects(*c, &world));
    EXPECT_FALSE(ball_only.intersects(*b, &world));
    BodyFinder nothing;
    EXPECT_TRUE(found(nothing).empty());
    EXPECT_FALSE(nothing.intersects(*a, &world));
}

// A sphere or capsule of radius 0 is a point or a segment: it overlaps the
// bodies it lies in and no others; a negative radius overlaps what its
// magnitude does; a radius that is not finite makes no shape and overlaps
// nothing.
TEST_F(BodyFinderWorld, ZeroRadiusSpheresAndCapsulesOverlapTheBodiesTheyLieIn)
{
    Body* ball = add(pp::make_sphere(0.5f), {300, 0, 0});
    Body* other = add(pp::make_sphere(0.5f), {1000, 0, 0});
    struct Case
    {
        const char* what;
        bool capsule;
        float radius;
        bool overlaps_ball;
    };
    const Case cases[] = {
        {"point sphere", false, 0.0f, true},
        {"segment capsule", true, 0.0f, true},
        {"negative sphere", false, -1.0f, true},
        {"negative capsule", true, -1.0f, true},
        {"negative sphere reaching the other", false, -800.0f, true},
        {"NaN sphere", false, std::numeric_limits<float>::quiet_NaN(), false},
        {"infinite capsule", true, std::numeric_limits<float>::infinity(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BodyFinder query;
        if (c.capsule)
            query.set_capsule({290, 0, 0}, {310, 0, 0}, c.radius);
        else
            query.set_sphere({300, 0, 0}, c.radius);
        EXPECT_EQ(query.intersects(*ball, &world), c.overlaps_ball);
        EXPECT_EQ(query.intersects(*other, &world), c.radius < -700.0f);
    }
}

// The shapes compare squared distances with the radius squared: a negative
// radius finds what its magnitude finds, in the broad phase too. A radius
// that is not finite gives a box the physics world is not asked for.
TEST_F(BodyFinderWorld, NegativeRadiiFindWhatTheirMagnitudesFind)
{
    Body* near_wall = add(pp::make_box({0.5f, 2.0f, 2.0f}, 0.0f), {0, 0, 0});
    Body* far_wall = add(pp::make_box({0.5f, 2.0f, 2.0f}, 0.0f), {300, 0, 0});
    add(pp::make_box({0.5f, 2.0f, 2.0f}, 0.0f), {2000, 0, 0});
    const std::vector<Body*> both{near_wall, far_wall};
    using Set = void (*)(BodyFinder&, float);
    const std::pair<const char*, Set> shapes[] = {
        {"sphere", [](BodyFinder& f, float r) { f.set_sphere({0, 0, 0}, r); }},
        {"cylinder", [](BodyFinder& f, float r) { f.set_cylinder({-100, 0, 0}, {400, 0, 0}, r); }},
        {"capsule", [](BodyFinder& f, float r) { f.set_capsule({-100, 0, 0}, {400, 0, 0}, r); }},
        {"cone", [](BodyFinder& f, float r) { f.set_cone({-100, 0, 0}, {600, 0, 0}, r); }},
    };
    for (const auto& [name, set] : shapes) {
        SCOPED_TRACE(name);
        for (const float r : {500.0f, -500.0f}) {
            BodyFinder f;
            set(f, r);
            Vector3 lo, hi;
            ASSERT_TRUE(f.coarse_box(lo, hi));
            EXPECT_LT(lo.x, hi.x);
            EXPECT_EQ(found(f), both) << "radius " << r;
            for (Body* wall : both) {
                EXPECT_TRUE(f.contains(wall->position(), 0.0f)) << "radius " << r;
                EXPECT_TRUE(f.intersects(*wall, &world)) << "radius " << r;
            }
        }
        for (const float r : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
            BodyFinder f;
            set(f, r);
            EXPECT_TRUE(found(f).empty()) << "radius " << r;
            EXPECT_FALSE(f.intersects(*near_wall, &world)) << "radius " << r;
        }
    }
}

TEST(BodyFinderDrawing, PhysicsBoxesDrawTwelveEdgesInEngineUnits)
{
    tvx::LineObject3D lines;
    tvx::draw_physics_box({-1, -1, -1}, {1, 2, 3}, 0xff00ff00u, lines);
    ASSERT_EQ(lines.vertices().size(), 24u);
    float top = -1e9f;
    for (const auto& v : lines.vertices())
        top = std::fmax(top, v.z);
    EXPECT_FLOAT_EQ(top, 300.0f);
}

} // namespace
