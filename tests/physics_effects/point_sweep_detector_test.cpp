// Point sweep detectors over a real physics world: a body's points swept
// from the previous update's pose to the current one, hits and misses.
#include "physics/mass_properties.h"
#include "physics/physic.h"
#include "physics/physic_debug.h"
#include "physics_effects/point_sweep_detector.h"
#include "scene/object3d.h"
#include "support/debug_switch_recorder.h"
#include "support/world_test_rig.h"
#include "utility/xml_document.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::Body;
using tvx::PointSweepDefinition;
using tvx::PointSweepDetector;
using tvx::Vector3;
using tvx::script::idstring;

// Two boxes 20 units wide, a mover at the origin and a wall centred at x = 100, with a clock set
// by hand. The world is never stepped: a test places the mover, sets the time and calls update on
// the detector, which compares the new pose with the one it kept.
class PointSweepWorld : public ::testing::Test, protected world_test::WorldTestRig
{
  protected:
    void SetUp() override
    {
        make_world();
        world->set_gravity({0, 0, 0});
        world->objects[idstring("marker")] = &marker;
        world->create_physics_world();
        mover = add_box("mover", {0, 0, 0});
        wall = add_box("wall", {100, 0, 0});
    }
    void TearDown() override
    {
        // Bodies go before the world, and the scene objects after both, because the bodies were
        // built on those objects.
        bodies.clear();
        release_world();
        objects.clear();
    }
    Body* add_box(const std::string& name, const Vector3& p)
    {
        auto object = std::make_unique<tvx::Object3D>(idstring(name));
        object->local.set_translation(p);
        object->update_world_transform();
        tvx::BodyTemplate t;
        t.name = idstring(name);
        plat::physics::ShapeRef shape(plat::physics::make_box({0.095f, 0.095f, 0.095f}, 0.005f));
        tvx::MassProperties m;
        tvx::compute_box_mass_properties({0.1f, 0.1f, 0.1f}, 1.0f, m);
        bodies.push_back(
            std::make_unique<Body>(shape.get(), 1.0f, m.centre_of_mass, m.inertia, t, object.get()));
        // Moving the pointer into the list does not move the object, so the address given to the
        // body above stays valid.
        objects.push_back(std::move(object));
        bodies.back()->set_enabled(true, true);
        return bodies.back().get();
    }
    static PointSweepDefinition definition(std::vector<Vector3> points, float threshold = 0.0f)
    {
        PointSweepDefinition d;
        d.name = "tip";
        d.points = std::move(points);
        d.velocity_threshold = threshold;
        return d;
    }
    // Updates at time 0 (recording the pose), moves the mover to `to` and
    // updates at time 0.1.
    std::vector<tvx::CollisionListenerContact> sweep(PointSweepDetector& detector, const Vector3& to)
    {
        // A new detector has no earlier pose to sweep from, so its first update just records one
        // and must find nothing.
        now = 0.0;
        detector.update();
        EXPECT_TRUE(detector.collisions().empty());
        mover->set_position(to);
        now = 0.1;
        detector.update();
        // Returned by value, so the contacts outlast the next update, which empties the detector's
        // own list.
        return detector.collisions();
    }

    double now = 0.0;
    tvx::Object3D marker;
    // The body whose points are swept. It is moved with set_position, not by forces.
    Body* mover = nullptr;
    Body* wall = nullptr;
    std::vector<std::unique_ptr<tvx::Object3D>> objects;
    std::vector<std::unique_ptr<Body>> bodies;
};

TEST_F(PointSweepWorld, SweepsHitAndMiss)
{
    struct Case
    {
        const char* what;
        std::vector<Vector3> points;
        float threshold;
        Vector3 to;
        bool hit;
    };
    // The wall spans x from 90 to 110 and y from -10 to 10. A point that ends at x = 50 stops 40
    // units short, and one at y = 50 passes by. Covering 200 units in 0.1 seconds is 2000 units a
    // second, which lies between the thresholds 1999 and 2500. The last point goes from 89.95 to
    // 90.05 and so crosses the face, yet the move is too small to be swept.
    const Case cases[] = {
        // Through the wall at 2000 units a second.
        {"a path through the wall", {{0, 0, 0}}, 0.0f, {200, 0, 0}, true},
        {"a path that stops short", {{0, 0, 0}}, 0.0f, {50, 0, 0}, false},
        {"a path beside the wall", {{0, 50, 0}}, 0.0f, {200, 0, 0}, false},
        {"a hit slower than the threshold", {{0, 0, 0}}, 2500.0f, {200, 0, 0}, false},
        {"a hit just faster than the threshold", {{0, 0, 0}}, 1999.0f, {200, 0, 0}, true},
        // 0.1 along x and less elsewhere is not swept, however close.
        {"a point moved 0.1", {{89.95f, 0, 0}}, 0.0f, {0.1f, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case left the mover at its end point, so it is put back before the new
        // detector records its first pose.
        mover->set_position({0, 0, 0});
        PointSweepDetector detector(
            definition(c.points, c.threshold), *mover, [this] { return now; },
            [this] { return world->sphere_caster(); });
        const auto contacts = sweep(detector, c.to);
        // Has to be an assertion that stops the test, since the checks below read the first
        // contact.
        ASSERT_EQ(contacts.size(), c.hit ? 1u : 0u);
        if (c.hit) {
            // The wall's face is 10 units before its centre.
            EXPECT_NEAR(contacts[0].position.x, 90.0f, 1.5f);
            // The velocity is the point's way divided by the time between the updates: 200 / 0.1 =
            // 2000.
            EXPECT_NEAR(contacts[0].velocity.x, c.to.x / 0.1f, 0.5f);
            EXPECT_EQ(contacts[0].own, mover);
            EXPECT_EQ(contacts[0].other, wall);
        }
    }
}

// Definitions read from their element as the scene-model loader reads them:
// numbers beyond a float's range are taken as written, not refused or
// replaced by 0.
TEST_F(PointSweepWorld, DefinitionsBeyondAFloatsRangeAreTakenAsWritten)
{
    struct Case
    {
        const char* element;
        std::size_t points;
        bool hit;
    };
    // The mover takes the same path through the wall in each case, so a miss comes from the
    // definition alone. A threshold of -1e99 refuses the hit just as 1e99 does, and its sign does
    // not let the sweep through.
    const Case cases[] = {
        {R"(<point_detector name="t" point="0 0 0"/>)", 1, true},
        {R"(<point_detector name="t" point="0 0 0" velocity_threshold="1999"/>)", 1, true},
        // No speed exceeds a threshold beyond the range.
        {R"(<point_detector name="t" point="0 0 0" velocity_threshold="1e99"/>)", 1, false},
        {R"(<point_detector name="t" point="0 0 0" velocity_threshold="-1e99"/>)", 1, false},
        // A point beyond the range never moves by a number; the next point
        // still sweeps.
        {R"(<point_detector name="t"><pd_point point="1e99 0 0"/><pd_point point="0 0 0"/></point_detector>)", 2,
         true},
        {R"(<point_detector name="t" point="0 -1e99 0"/>)", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        tvx::XMLDocument document;
        ASSERT_TRUE(document.parse_memory(c.element));
        PointSweepDefinition d;
        std::string why;
        // A refused definition leaves its reason in why, which is printed if the load fails.
        ASSERT_TRUE(d.load(document.root(), why)) << why;
        EXPECT_EQ(d.points.size(), c.points);
        mover->set_position({0, 0, 0});
        PointSweepDetector detector(
            d, *mover, [this] { return now; }, [this] { return world->sphere_caster(); });
        const auto contacts = sweep(detector, {200, 0, 0});
        ASSERT_EQ(contacts.size(), c.hit ? 1u : 0u);
        if (c.hit) {
            EXPECT_EQ(contacts[0].other, wall);
        }
    }
}

TEST_F(PointSweepWorld, OnlyTheFirstPointThatHitsIsRecordedAndTheListEmptiesAgain)
{
    // The point at y = 50 passes the wall, and those at 5 and -5 would both hit it. The sweep goes
    // on past a miss and ends at the first hit, so the order of the points decides which one is
    // recorded.
    PointSweepDetector detector(
        definition({{0, 50, 0}, {0, 5, 0}, {0, -5, 0}}), *mover, [this] { return now; },
        [this] { return world->sphere_caster(); });
    const auto contacts = sweep(detector, {200, 0, 0});
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_NEAR(contacts[0].position.y, 5.0f, 0.01f);
    // No movement since: the next update leaves the list empty.
    now = 0.2;
    // The second update made its pose the new starting point, so this one sees no movement.
    detector.update();
    EXPECT_TRUE(detector.collisions().empty());
}

TEST_F(PointSweepWorld, APauseKeepsThePoseSoTheNextSweepSpansIt)
{
    PointSweepDetector detector(
        definition({{0, 0, 0}}), *mover, [this] { return now; }, [this] { return world->sphere_caster(); });
    now = 0.0;
    detector.update();
    // Had the middle update taken over this pose, the last sweep would start at 60 and give 140 /
    // 0.1 = 1400 units a second. The expected 2000 shows that it starts at 0.
    mover->set_position({60, 0, 0});
    detector.update(); // the game time stood still: nothing, pose kept
    EXPECT_TRUE(detector.collisions().empty());
    mover->set_position({200, 0, 0});
    now = 0.1;
    detector.update();
    ASSERT_EQ(detector.collisions().size(), 1u);
    EXPECT_NEAR(detector.collisions()[0].velocity.x, 2000.0f, 0.5f);
}

TEST_F(PointSweepWorld, ASweepReadsTheShowPointDetectorSwitchAndDrawsNothing)
{
    debug_switch_test::RecordingDebugLines lines;
    // The recorder is a local of this test, while the setting outlives it, so it is reset to null
    // at the end.
    tvx::set_physics_debug_lines(&lines);
    struct Case
    {
        const char* name;
        std::map<std::string, bool> switches;
        bool on;
    } cases[] = {
        {"no such boolean", {}, false},
        {"off", {{"show_point_detector", false}}, false},
        {"on", {{"show_point_detector", true}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The switches hold for one turn of the loop, so one case cannot affect the next.
        debug_switch_test::ScopedSettingsSwitches switches(c.switches);
        mover->set_position({0, 0, 0});
        PointSweepDetector detector(
            definition({{0, 0, 0}}), *mover, [this] { return now; },
            [this] { return world->sphere_caster(); });
        // The contact is found whatever the switch says; the switch shows up in debug_view alone.
        EXPECT_EQ(sweep(detector, {200, 0, 0}).size(), 1u);
        EXPECT_EQ(detector.debug_view(), c.on);
        EXPECT_TRUE(lines.shapes.empty());
    }
    tvx::set_physics_debug_lines(nullptr);
}

// Reading a definition needs no world, so this test does without the fixture.
TEST(PointSweepDefinition, ReadsOnePointOrItsPointChildrenAndRefusesNone)
{
    struct Case
    {
        const char* element;
        bool valid;
        std::vector<Vector3> points;
    };
    // A point on the element itself wins over its children. A child without a point, or a text
    // that is no number, reads as the zero vector and is still valid. With neither a point nor a
    // child the definition is refused.
    const Case cases[] = {
        {R"(<point_detector name="a" point="1 2 3" velocity_threshold="5"><pd_point point="9 9 9"/></point_detector>)",
         true,
         {{1, 2, 3}}},
        {R"(<point_detector name="b"><pd_point point="1 0 0"/><pd_point/></point_detector>)",
         true,
         {{1, 0, 0}, {}}},
        {R"(<point_detector name="c" point="x"/>)", true, {{}}},
        {R"(<point_detector name="d"/>)", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        tvx::XMLDocument document;
        ASSERT_TRUE(document.parse_memory(c.element));
        PointSweepDefinition d;
        std::string why;
        EXPECT_EQ(d.load(document.root(), why), c.valid) << why;
        // The points are compared for accepted definitions, while a refused one has to give a
        // reason.
        if (c.valid)
            EXPECT_EQ(d.points, c.points);
        else
            EXPECT_NE(why, "");
    }
}

} // namespace
