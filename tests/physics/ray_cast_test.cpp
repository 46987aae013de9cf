// Ray casts, sphere casts and ballistic casts against a small world of known
// shapes: where they hit, with which normal, body and fraction, and what the
// filters (ray response, ignore and target, ray types, unit slots) exclude.
#include "physics/physic.h"
#include "physics/ray_cast.h"
#include "platform/physics/height_field_shape.h"
#include "platform/physics/world_queries.h"
#include "render/line_object.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>

namespace {

using tvx::Body;
using tvx::RayCast;
using tvx::Vector3;
namespace pp = plat::physics;

// Fake units: the cast never reads a unit, it only compares and asks the
// slot test, which reads this table.
std::map<const tvx::Unit*, int> ray_cast_test_slots;

bool ray_cast_test_slot_test(const tvx::Unit* unit, const tvx::SlotMask& mask)
{
    auto it = ray_cast_test_slots.find(unit);
    return it != ray_cast_test_slots.end() && mask.has(it->second);
}

class RayCastWorld : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        world = std::make_unique<pp::DynamicsWorld>(pp::WorldInfo{});
        caster.set_world(world.get());
        caster.set_unit_slot_test(ray_cast_test_slot_test);
        // A box of 1 m half extent at x = 10 m, a second one at x = 15 m and
        // a ball of 0.5 m radius at y = 10 m (engine: 1000, 1500, 1000 cm).
        box = add(pp::make_box({1, 1, 1}, 0.0f), {1000, 0, 0});
        far_box = add(pp::make_box({1, 1, 1}, 0.0f), {1500, 0, 0});
        ball = add(pp::make_sphere(0.5f), {0, 1000, 0});
    }
    void TearDown() override
    {
        caster.set_world(nullptr);
        caster.set_unit_slot_test(nullptr);
        for (auto& b : bodies) {
            b->set_unit(nullptr);
            world->remove(*b->rigid_body());
        }
        bodies.clear();
        world.reset();
        ray_cast_test_slots.clear();
    }

    Body* add(pp::Shape* shape, const Vector3& at, std::uint32_t ray_response = 0, bool fixed = true,
              const pp::Quat& rotation = {})
    {
        tvx::BodyTemplate t;
        if (fixed)
            t.flags |= tvx::body_flags::fixed;
        t.ray_response = ray_response;
        const float inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        auto body = std::make_unique<Body>(shape, 1.0f, pp::Vec3{}, inertia, t, nullptr);
        shape->release();
        body->rigid_body()->set_motion_type(pp::MOTION_FIXED);
        body->rigid_body()->set_position_and_rotation(tvx::to_physics_vector(at), rotation);
        world->add(*body->rigid_body());
        bodies.push_back(std::move(body));
        return bodies.back().get();
    }

    RayCast ray(const Vector3& from, const Vector3& to)
    {
        RayCast r;
        r.caster = &caster;
        r.set_segment_points(from, to);
        return r;
    }

    tvx::BodyTemplateDatabase database;
    tvx::SphereCaster caster;
    std::unique_ptr<pp::DynamicsWorld> world;
    std::vector<std::unique_ptr<Body>> bodies;
    Body* box = nullptr;
    Body* far_box = nullptr;
    Body* ball = nullptr;
};

void expect_near(const Vector3& got, const Vector3& want, float tolerance, const char* what)
{
    EXPECT_NEAR(got.x, want.x, tolerance) << what;
    EXPECT_NEAR(got.y, want.y, tolerance) << what;
    EXPECT_NEAR(got.z, want.z, tolerance) << what;
}

TEST_F(RayCastWorld, RaysAndSpheresHitKnownShapes)
{
    struct Case
    {
        const char* name;
        Vector3 from, to;
        float radius;
        int body; // 0 none, 1 box, 2 far box, 3 ball
        float fraction;
        Vector3 position, normal;
    };
    const Case cases[] = {
        {"ray at the box face", {0, 0, 0}, {2000, 0, 0}, 0.0f, 1, 0.45f, {900, 0, 0}, {-1, 0, 0}},
        {"ray from the far side", {2000, 50, 20}, {0, 50, 20}, 0.0f, 2, 0.2f, {1600, 50, 20}, {1, 0, 0}},
        {"ray at the ball", {0, 0, 0}, {0, 2000, 0}, 0.0f, 3, 0.475f, {0, 950, 0}, {0, -1, 0}},
        {"ray down onto the box top", {1000, 0, 500}, {1000, 0, -500}, 0.0f, 1, 0.4f, {1000, 0, 100}, {0, 0, 1}},
        {"ray that misses", {0, 0, 0}, {0, 0, 2000}, 0.0f, 0, 0.0f, {}, {}},
        {"ray that stops short", {0, 0, 0}, {800, 0, 0}, 0.0f, 0, 0.0f, {}, {}},
        {"sphere against the box face", {0, 0, 0}, {2000, 0, 0}, 50.0f, 1, 0.425f, {850, 0, 0}, {-1, 0, 0}},
        {"negative radius sweeps its magnitude", {0, 0, 0}, {2000, 0, 0}, -50.0f, 1, 0.425f, {850, 0, 0},
         {-1, 0, 0}},
        {"sphere grazing the ball", {60, 0, 0}, {60, 2000, 0}, 20.0f, 3, 0.48197f, {60, 963.94f, 0}, {0.857f, -0.515f, 0}},
        {"sphere passing the ball", {80, 0, 0}, {80, 2000, 0}, 20.0f, 0, 0.0f, {}, {}},
    };
    Body* const bodies_by_index[] = {nullptr, box, far_box, ball};
    for (const Case& c : cases) {
        RayCast r = ray(c.from, c.to);
        r.sphere_cast_radius = c.radius;
        const RayCast::Hit hit = r.cast();
        expect_near(hit.from, c.from, 0.0f, c.name);
        expect_near(hit.to, c.to, 0.0f, c.name);
        ASSERT_EQ(hit.hit, c.body != 0) << c.name;
        EXPECT_EQ(hit.body, bodies_by_index[c.body]) << c.name;
        EXPECT_EQ(hit.physic, static_cast<tvx::Physic*>(bodies_by_index[c.body])) << c.name;
        EXPECT_EQ(hit.phantom, nullptr) << c.name;
        if (!hit.hit)
            continue;
        EXPECT_NEAR(hit.fraction, c.fraction, 0.002f) << c.name;
        const float length = std::sqrt((c.to.x - c.from.x) * (c.to.x - c.from.x) +
                                       (c.to.y - c.from.y) * (c.to.y - c.from.y) +
                                       (c.to.z - c.from.z) * (c.to.z - c.from.z));
        EXPECT_NEAR(hit.distance, hit.fraction * length, 0.01f) << c.name;
        expect_near(hit.position, c.position, 2.0f, c.name);
        expect_near(hit.normal, c.normal, 0.02f, c.name);
    }
}

TEST_F(RayCastWorld, UnusableSegmentsHitNothing)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct
    {
        const char* name;
        Vector3 from, to;
        float radius;
    } cases[] = {
        {"zero length ray inside nothing", {900, 0, 0}, {900, 0, 0}, 0.0f},
        {"zero length sphere", {850, 0, 0}, {850, 0, 0}, 50.0f},
        {"NaN start", {nan, 0, 0}, {2000, 0, 0}, 0.0f},
        {"infinite end", {0, 0, 0}, {inf, 0, 0}, 0.0f},
        {"NaN radius", {0, 0, 0}, {2000, 0, 0}, nan},
        {"NaN end of a sphere", {0, 0, 0}, {2000, nan, 0}, 10.0f},
    };
    for (const auto& c : cases) {
        RayCast r = ray(c.from, c.to);
        r.sphere_cast_radius = c.radius;
        EXPECT_FALSE(r.cast().hit) << c.name;
    }
    RayCast invalid = ray({0, 0, 0}, {2000, 0, 0});
    invalid.invalid = true;
    const RayCast::Hit hit = invalid.cast();
    EXPECT_FALSE(hit.hit);
    expect_near(hit.to, {}, 0.0f, "an invalid query's record is all zero");
}

// Casts go only through the caster they are handed: without one nothing is
// hit and no slot test is asked, even while a caster is bound to a world.
TEST_F(RayCastWorld, WithoutACasterNothingIsHit)
{
    RayCast r = ray({0, 0, 0}, {2000, 0, 0});
    ASSERT_TRUE(r.cast().hit);
    r.caster = nullptr;
    EXPECT_FALSE(r.cast().hit);
    EXPECT_EQ(r.physics_world(), nullptr);
    EXPECT_EQ(r.lines(), nullptr);
    r.set_ballistic({0, 0, 0}, {1000, 0, 0}, 2000.0f);
    EXPECT_FALSE(r.cast().hit);
}

TEST_F(RayCastWorld, WithoutAWorldNothingIsHit)
{
    caster.set_world(nullptr);
    const RayCast::Hit hit = ray({0, 0, 0}, {2000, 0, 0}).cast();
    EXPECT_FALSE(hit.hit);
    EXPECT_FLOAT_EQ(hit.to.x, 2000.0f);
}

TEST_F(RayCastWorld, FiltersDecideWhatTheRayMayHit)
{
    static char fake_units[2];
    tvx::Unit* const unit_a = reinterpret_cast<tvx::Unit*>(&fake_units[0]);
    tvx::Unit* const unit_b = reinterpret_cast<tvx::Unit*>(&fake_units[1]);
    ray_cast_test_slots[unit_a] = 3;
    ray_cast_test_slots[unit_b] = 40;
    box->set_unit(unit_a);
    far_box->set_unit(unit_b);
    // Ray types: the ball carries only the second ray type ("phantom").
    ball->body_template().ray_type_mask = 2;

    struct Case
    {
        const char* name;
        void (*set)(RayCast&, Body* box, Body* far_box, tvx::Unit* a, tvx::Unit* b);
        Vector3 to;
        int expected; // 0 none, 1 box, 2 far box, 3 ball
    };
    const Vector3 along_x{2000, 0, 0};
    const Vector3 along_y{0, 2000, 0};
    const Case cases[] = {
        {"defaults", [](RayCast&, Body*, Body*, tvx::Unit*, tvx::Unit*) {}, along_x, 1},
        {"ignore body", [](RayCast& r, Body* b, Body*, tvx::Unit*, tvx::Unit*) { r.ignore_body = b; }, along_x, 2},
        {"target body behind",
         [](RayCast& r, Body*, Body* f, tvx::Unit*, tvx::Unit*) { r.target_body = f; }, along_x, 2},
        {"ignore unit", [](RayCast& r, Body*, Body*, tvx::Unit* a, tvx::Unit*) { r.ignore_unit = a; }, along_x, 2},
        {"target unit", [](RayCast& r, Body*, Body*, tvx::Unit*, tvx::Unit* b) { r.target_unit = b; }, along_x, 2},
        {"target unit with another unit's body",
         [](RayCast& r, Body* bx, Body*, tvx::Unit*, tvx::Unit* b) {
             r.target_unit = b;
             r.target_body = bx;
         },
         along_x, 0},
        {"slot mask without slot 3",
         [](RayCast& r, Body*, Body*, tvx::Unit*, tvx::Unit*) { r.slot_mask.remove_slot(3); }, along_x, 2},
        {"slot mask without 3 and 40",
         [](RayCast& r, Body*, Body*, tvx::Unit*, tvx::Unit*) {
             r.slot_mask = tvx::SlotMask::none();
             r.slot_mask.add_slot(7);
         },
         along_x, 0},
        {"ray type body misses the phantom-typed ball",
         [](RayCast&, Body*, Body*, tvx::Unit*, tvx::Unit*) {}, along_y, 0},
        {"ray type phantom hits it",
         [](RayCast& r, Body*, Body*, tvx::Unit*, tvx::Unit*) { r.ray_type_include = 2; }, along_y, 3},
        {"excluded ray type",
         [](RayCast& r, Body*, Body*, tvx::Unit*, tvx::Unit*) {
             r.ray_type_include = 3;
             r.ray_type_exclude = 2;
         },
         along_y, 0},
        {"include mask of none", [](RayCast& r, Body*, Body*, tvx::Unit*, tvx::Unit*) { r.ray_type_include = 0; },
         along_x, 0},
    };
    Body* const by_index[] = {nullptr, box, far_box, ball};
    for (const Case& c : cases) {
        RayCast r = ray({0, 0, 0}, c.to);
        c.set(r, box, far_box, unit_a, unit_b);
        const RayCast::Hit hit = r.cast();
        EXPECT_EQ(hit.body, by_index[c.expected]) << c.name;
        EXPECT_EQ(hit.unit, c.expected == 1 ? unit_a : c.expected == 2 ? unit_b : nullptr) << c.name;
        // Sphere casts obey the same filters.
        r.sphere_cast_radius = 10.0f;
        EXPECT_EQ(r.cast().body, by_index[c.expected]) << c.name << " (sphere)";
    }
    // An object without a unit ignores the slot mask and the ignore unit.
    RayCast r = ray({0, 0, 0}, along_y);
    r.ray_type_include = 2;
    r.slot_mask = tvx::SlotMask::none();
    r.ignore_unit = unit_a;
    EXPECT_EQ(r.cast().body, ball);
}

struct RayCastTestReporter : tvx::RayPassReporter
{
    void report(const RayCast&, const std::vector<tvx::RayPassRecord>& records) override
    {
        ++calls;
        seen = records;
    }
    int calls = 0;
    std::vector<tvx::RayPassRecord> seen;
};

TEST_F(RayCastWorld, ResponsesPassAndIgnore)
{
    Body* glass = add(pp::make_box({0.1f, 1, 1}, 0.0f), {500, 0, 0}, 1);
    Body* pane = add(pp::make_box({0.1f, 1, 1}, 0.0f), {300, 0, 0}, 1);
    Body* behind = add(pp::make_box({0.1f, 1, 1}, 0.0f), {1200, 0, 0}, 1);
    Body* ghost = add(pp::make_box({0.1f, 1, 1}, 0.0f), {700, 0, 0}, 2);

    RayCastTestReporter reporter;
    RayCast r = ray({0, 0, 0}, {2000, 0, 0});
    r.set_pass_reporter(&reporter);
    // Without a true passed value nothing is reported.
    EXPECT_EQ(r.cast().body, box);
    EXPECT_EQ(reporter.calls, 0);

    r.set_passed(tvx::script::ScriptValue(true));
    const RayCast::Hit hit = r.cast();
    EXPECT_EQ(hit.body, box);
    ASSERT_EQ(reporter.calls, 1);
    // Nearest first; the pass object behind the blocking hit is not reported.
    ASSERT_EQ(reporter.seen.size(), 2u);
    EXPECT_EQ(reporter.seen[0].physic, pane);
    EXPECT_EQ(reporter.seen[1].physic, glass);
    EXPECT_NEAR(reporter.seen[0].distance, 290.0f, 1.0f);
    expect_near(reporter.seen[0].position, {290, 0, 0}, 1.0f, "pass position");
    expect_near(reporter.seen[0].ray, {1, 0, 0}, 1e-6f, "pass ray");
    expect_near(reporter.seen[0].normal, {-1, 0, 0}, 0.02f, "pass normal");

    // An ignored object is never hit, even as the target; a pass object as
    // the target lets the ray through to nothing.
    RayCast target = ray({0, 0, 0}, {2000, 0, 0});
    target.target_body = ghost;
    EXPECT_FALSE(target.cast().hit);
    target.target_body = behind;
    EXPECT_FALSE(target.cast().hit);
    // Sphere casts go through pass objects without reports.
    RayCast sphere = ray({0, 0, 0}, {2000, 0, 0});
    sphere.sphere_cast_radius = 5.0f;
    sphere.set_pass_reporter(&reporter);
    sphere.set_passed(tvx::script::ScriptValue(true));
    reporter.calls = 0;
    EXPECT_EQ(sphere.cast().body, box);
    EXPECT_EQ(reporter.calls, 0);
}

float ray_cast_test_flat_height(const void*, int, int)
{
    return 0.0f;
}

TEST_F(RayCastWorld, HeightFieldIsHitFromAboveWithItsTrueNormal)
{
    pp::HeightFieldInfo info;
    info.x_resolution = 5;
    info.z_resolution = 5;
    info.scale = {1.0f, 1.0f, 1.0f};
    info.height = ray_cast_test_flat_height;
    // The grid's Y up turned to the engine's Z up, a quarter turn about x;
    // the ground lies at z = -200 below the other bodies.
    const float h = std::sqrt(0.5f);
    Body* ground = add(pp::make_height_field(info), {0, -1000, -200}, 0, true, pp::Quat{h, 0, 0, h});
    struct Case
    {
        const char* name;
        Vector3 from, to;
        bool hit;
    } cases[] = {
        {"straight down", {50, -1000, 0}, {50, -1000, -400}, true},
        {"slanting down", {-100, -900, 0}, {100, -1100, -400}, true},
        {"from below going up", {50, -1000, -400}, {50, -1000, 0}, false},
        {"ending above the ground", {50, -1000, 0}, {50, -1000, -150}, false},
    };
    for (const Case& c : cases) {
        const RayCast::Hit hit = ray(c.from, c.to).cast();
        EXPECT_EQ(hit.hit, c.hit) << c.name;
        if (!c.hit)
            continue;
        EXPECT_EQ(hit.body, ground) << c.name;
        EXPECT_NEAR(hit.position.z, -200.0f, 0.5f) << c.name;
        expect_near(hit.normal, {0, 0, 1}, 1e-3f, c.name);
    }
}

TEST_F(RayCastWorld, BallisticCastsFollowTheArc)
{
    // A wall across x = 100 cm and a floor whose top lies at z = -100 cm.
    for (Body* b : {box, far_box, ball})
        world->remove(*b->rigid_body());
    add(pp::make_box({0.01f, 10, 10}, 0.0f), {101, 0, 0});
    add(pp::make_box({10, 10, 0.01f}, 0.0f), {-2000, 0, -101});

    // Thrown level at 1000 cm/s without drag: the acceleration is gravity
    // across the path, so the first segment ends on the parabola at the
    // time the path leaves its tangent by 12 cm.
    {
        RayCast r;
        r.caster = &caster;
        r.drag = 0.0f;
        r.set_ballistic({0, 0, 0}, {1000, 0, 0}, 500.0f);
        const RayCast::Hit hit = r.cast();
        ASSERT_TRUE(hit.hit);
        const float t = std::sqrt(2.0f * 12.0f / 982.0f);
        const Vector3 end{1000.0f * t, 0.0f, -0.5f * 982.0f * t * t};
        expect_near(hit.to, end, 1e-3f, "first segment end");
        expect_near(hit.position, {100.0f, 0.0f, end.z * 100.0f / end.x}, 0.2f, "hit on the chord");
        expect_near(hit.normal, {-1, 0, 0}, 0.02f, "wall normal");
    }
    // A short path used up within the first segment: one segment only.
    {
        RayCast r;
        r.caster = &caster;
        r.drag = 0.0f;
        r.set_ballistic({0, 0, 0}, {1000, 0, 0}, 50.0f);
        const RayCast::Hit miss = r.cast();
        EXPECT_FALSE(miss.hit);
        expect_near(miss.to, {50.0f, 0.0f, -0.5f * 982.0f * 0.05f * 0.05f}, 1e-3f, "one segment");
    }
    // Dropped from rest: 12 cm straight down first, then the rest of the
    // path at the kept speed; distance is measured on the last segment.
    {
        RayCast r;
        r.caster = &caster;
        r.drag = 0.0f;
        r.set_ballistic({-2000, 0, 0}, {0, 0, 0}, 1000.0f);
        const RayCast::Hit hit = r.cast();
        ASSERT_TRUE(hit.hit);
        expect_near(hit.from, {-2000, 0, -12}, 1e-3f, "last segment start");
        expect_near(hit.position, {-2000, 0, -100}, 0.2f, "floor");
        EXPECT_NEAR(hit.distance, 88.0f, 0.2f);
        expect_near(hit.normal, {0, 0, 1}, 0.02f, "floor normal");
    }
    // Paths that go nowhere end at once.
    const struct
    {
        const char* name;
        Vector3 velocity, gravity;
        float length;
    } nowhere[] = {
        {"length 0", {1000, 0, 0}, {0, 0, -982}, 0.0f},
        {"negative length", {1000, 0, 0}, {0, 0, -982}, -5.0f},
        {"no velocity and no acceleration", {0, 0, 0}, {0, 0, 0}, 1000.0f},
        {"NaN velocity", {std::numeric_limits<float>::quiet_NaN(), 0, 0}, {0, 0, -982}, 1000.0f},
    };
    for (const auto& c : nowhere) {
        RayCast r;
        r.caster = &caster;
        r.drag = 0.0f;
        r.gravity = c.gravity;
        r.set_ballistic({0, 0, 0}, c.velocity, c.length);
        EXPECT_FALSE(r.cast().hit) << c.name;
    }
}

struct RayCastTestLines : tvx::RayCastLines
{
    bool show_ballistics() const override { return on; }
    tvx::LineObject3D* ballistic_lines() const override { return &arcs; }
    bool on = true;
    mutable tvx::LineObject3D arcs;
};

TEST_F(RayCastWorld, BallisticCastsDrawTheirSegmentsWhileSwitchedOn)
{
    RayCastTestLines lines;
    caster.set_lines(&lines);
    RayCast miss;
    miss.caster = &caster;
    miss.drag = 0.0f;
    miss.set_ballistic({0, -3000, 0}, {0, 0, 0}, 20.0f);
    // Two segments, each a white line and a white tick of 20 units.
    EXPECT_FALSE(miss.cast().hit);
    ASSERT_EQ(lines.arcs.vertices().size(), 8u);
    EXPECT_EQ(lines.arcs.vertices()[0].colour, 0xFFFFFFFFu);
    EXPECT_NEAR(lines.arcs.vertices()[1].z, -12.0f, 1e-3f);
    EXPECT_NEAR(lines.arcs.vertices()[2].z - lines.arcs.vertices()[3].z, 20.0f, 1e-3f);
    // Switched off: the lines of the last drawn cast go, nothing new comes.
    lines.on = false;
    EXPECT_FALSE(miss.cast().hit);
    EXPECT_TRUE(lines.arcs.vertices().empty());
    caster.set_lines(nullptr);
    caster.drew_ballistics = false;
}

} // namespace
