// Debug drawing of collision shapes into a line object, the state colours
// of bodies, and oriented bounds.
#include "physics/physic.h"
#include "physics/physic_debug.h"
#include "platform/physics/height_field_shape.h"
#include "render/line_object.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using tvx::Body;
using tvx::LineObject3D;
using tvx::Matrix4;
using tvx::Vector3;
namespace pp = plat::physics;

// Releases a shape when the test is done with it.
struct PhysicDebugShape
{
    // The guard takes over the reference the make call returned and gives it up in its destructor,
    // so a copied guard would release it twice.
    explicit PhysicDebugShape(pp::Shape* s) : shape(s) {}
    ~PhysicDebugShape() { shape->release(); }
    pp::Shape* shape;
};

float physic_debug_zero_height(const void*, int, int)
{
    return 0.0f;
}

// The extreme coordinates of what a line object holds.
struct PhysicDebugExtent
{
    // The bounds start inverted, so the first vertex replaces both corners. With no vertices lo
    // stays above hi, so an empty line object has to be ruled out beforehand.
    Vector3 lo{1e9f, 1e9f, 1e9f}, hi{-1e9f, -1e9f, -1e9f};
    explicit PhysicDebugExtent(const LineObject3D& lines)
    {
        for (const auto& v : lines.vertices()) {
            lo = {std::fmin(lo.x, v.x), std::fmin(lo.y, v.y), std::fmin(lo.z, v.z)};
            hi = {std::fmax(hi.x, v.x), std::fmax(hi.y, v.y), std::fmax(hi.z, v.z)};
        }
    }
};

TEST(PhysicDebugDrawing, KitShapesDrawAsLinesInEngineUnits)
{
    const std::uint32_t colour = 0xff123456u;
    pp::Transform moved;
    moved.translation = {1.0f, 0.0f, 0.0f};
    pp::HeightFieldInfo field;
    field.height = physic_debug_zero_height;
    struct Case
    {
        const char* name;
        pp::Shape* shape;
        // A box has 12 edges, which gives 24 vertices; a triangle has 3, which gives 6.
        std::size_t vertices; // 2 per line
        Vector3 lo, hi;
    };
    // Built one after another: a transform shape holds its own reference.
    PhysicDebugShape box(pp::make_box({0.5f, 0.5f, 0.5f}, 0.01f));
    PhysicDebugShape small_box(pp::make_box({0.1f, 0.2f, 0.3f}, 0.0f));
    // One kit unit is 100 engine units: the half extent 0.1 becomes 10 and the shift of 1 becomes
    // 100, so x spans 90 to 110.
    PhysicDebugShape shifted(pp::make_transform(small_box.shape, moved));
    PhysicDebugShape triangle(pp::make_triangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 0.0f));
    PhysicDebugShape ground(pp::make_height_field(field));
    const Case cases[] = {
        // 0.5 + 0.01 kit units a side: a 102-unit cube.
        {"box with convex radius", box.shape, 24, {-51, -51, -51}, {51, 51, 51}},
        {"box moved by its transform", shifted.shape, 24, {90, -20, -30}, {110, 20, 30}},
        {"triangle", triangle.shape, 6, {0, 0, 0}, {100, 100, 0}},
        {"height field", ground.shape, 0, {}, {}},
    };
    for (const Case& c : cases) {
        LineObject3D lines;
        tvx::draw_kit_shape(*c.shape, Matrix4::identity(), colour, lines);
        ASSERT_EQ(lines.vertices().size(), c.vertices) << c.name;
        // The height field ends here: its extent would still be inverted, and vertices()[0] below
        // would not exist.
        if (c.vertices == 0)
            continue;
        const PhysicDebugExtent e(lines);
        // Reads x, y and z as an array from the address of x, which relies on the floats lying
        // side by side.
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR((&e.lo.x)[k], (&c.lo.x)[k], 1e-3f) << c.name << " axis " << k;
            EXPECT_NEAR((&e.hi.x)[k], (&c.hi.x)[k], 1e-3f) << c.name << " axis " << k;
        }
        EXPECT_EQ(lines.vertices()[0].colour, colour) << c.name;
    }
    // A sphere of 0.25 kit units at a translated matrix; a capsule whose
    // ends meet still draws, around its one point.
    Matrix4 at;
    at.set_translation({10, 20, 30});
    PhysicDebugShape ball(pp::make_sphere(0.25f));
    LineObject3D sphere_lines;
    tvx::draw_kit_shape(*ball.shape, at, colour, sphere_lines);
    ASSERT_FALSE(sphere_lines.vertices().empty());
    // The matrix is already in engine units, so 10, 20, 30 is the centre as it stands, while the
    // radius 0.25 is scaled to 25.
    for (const auto& v : sphere_lines.vertices())
        EXPECT_NEAR(std::sqrt((v.x - 10) * (v.x - 10) + (v.y - 20) * (v.y - 20) + (v.z - 30) * (v.z - 30)), 25.0f,
                    1e-3f);
    PhysicDebugShape pill(pp::make_capsule({0, 0, 0}, {0, 0, 0}, 0.1f));
    LineObject3D capsule_lines;
    tvx::draw_kit_shape(*pill.shape, Matrix4::identity(), colour, capsule_lines);
    EXPECT_FALSE(capsule_lines.vertices().empty());
    // Ends that coincide give the axis no direction. A NaN from normalising it would fail this
    // comparison too, and a radius of 0.1 bounds the distance at 10.
    for (const auto& v : capsule_lines.vertices())
        EXPECT_LE(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z), 10.0f + 1e-3f);
}

// Owns the bodies of a test and a world without gravity. Tests put a body into the world and give
// it a host themselves; TearDown undoes both.
class PhysicDebugBodies : public ::testing::Test
{
  protected:
    // Takes over the caller's reference to the shape, so the body has to hold its own before the
    // release, and converts the position from engine to kit units. The returned pointer survives
    // growth of the vector, which moves the owning pointers and not the bodies.
    Body* add(pp::Shape* shape, const Vector3& at, const pp::Quat& rotation = {})
    {
        tvx::BodyTemplate t;
        const float inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        auto body = std::make_unique<Body>(shape, 1.0f, pp::Vec3{}, inertia, t, nullptr);
        shape->release();
        body->rigid_body()->set_position_and_rotation(tvx::to_physics_vector(at), rotation);
        bodies.push_back(std::move(body));
        return bodies.back().get();
    }
    void TearDown() override
    {
        // Also runs for bodies a test did not add to the world, such as the plain box below. The
        // host was a local of the test and is gone by now, so the body's pointer to it is cleared
        // before the body is destroyed.
        for (auto& b : bodies) {
            world.remove(*b->rigid_body());
            b->set_world(nullptr);
        }
    }

    tvx::BodyTemplateDatabase database;
    pp::DynamicsWorld world{pp::WorldInfo{{0, 0, 0}}};
    std::vector<std::unique_ptr<Body>> bodies;
};

// Marks a body as in the world for the state colours, as the World does.
struct PhysicDebugHostMark : tvx::PhysicsHost
{
    // Empty because the tests add the rigid body to the fixture's world themselves; the host
    // matters here as a non-null pointer for set_world.
    void add_body(Body*) override {}
    void remove_body(Body*) override {}
    void add_phantom(tvx::Phantom*) override {}
    void remove_phantom(tvx::Phantom*) override {}
    pp::DynamicsWorld* kit_world() const override { return nullptr; }
    float frame_time_step() const override { return 0.0f; }
    float unsimulated_time() const override { return 0.0f; }
    void world_bounds(Vector3&, Vector3&) const override {}
    tvx::DeactivationSchedule& deactivation_schedule() override { return schedule; }
    tvx::PhysicsEvents& events() override { return none; }
    tvx::DeactivationSchedule schedule;
    tvx::PhysicsEvents none;
};

TEST_F(PhysicDebugBodies, StateColoursFollowTheBody)
{
    PhysicDebugHostMark host;
    Body* b = add(pp::make_sphere(0.5f), {0, 0, 0});
    EXPECT_EQ(tvx::body_debug_colour(*b), tvx::physic_debug_colours::outside_world);
    world.add(*b->rigid_body());
    b->set_world(&host);
    b->rigid_body()->activate();
    EXPECT_EQ(tvx::body_debug_colour(*b), tvx::physic_debug_colours::active);
    // Left alone without gravity it falls asleep after Bullet's two seconds.
    for (int i = 0; i < 200; ++i)
        world.step(1.0f / 60.0f);
    // The 200 steps of 1/60 second make about 3.3 seconds, well past the two.
    EXPECT_EQ(tvx::body_debug_colour(*b), tvx::physic_debug_colours::asleep);
    b->rigid_body()->set_motion_type(pp::MOTION_KEYFRAMED);
    // The steps above left the body asleep, so it is woken before the active keyframed colour is
    // expected.
    b->rigid_body()->activate();
    EXPECT_EQ(tvx::body_debug_colour(*b), tvx::physic_debug_colours::keyframed_active);
    b->rigid_body()->set_motion_type(pp::MOTION_FIXED);
    EXPECT_EQ(tvx::body_debug_colour(*b), tvx::physic_debug_colours::fixed);
    // Without a description a body draws nothing; without debug lines
    // nothing is drawn at all.
    LineObject3D lines;
    tvx::draw_debug(*b, lines);
    EXPECT_TRUE(lines.vertices().empty());
    // The overloads without a line object depend on this setting. With null set, the test has
    // nothing to compare and passes if both calls return.
    tvx::set_physics_debug_lines(nullptr);
    tvx::draw_debug(*b);
    tvx::draw_shape(*b, 0xffffffffu);
}

TEST_F(PhysicDebugBodies, OrientedBoundsOfTheShape)
{
    Body* plain = add(pp::make_box({1, 2, 3}, 0.0f), {0, 0, 0});
    const tvx::OrientedBox a = tvx::bounding_box(*plain);
    EXPECT_NEAR(a.centre.x, 0.0f, 1e-4f);
    EXPECT_NEAR(a.half_extents[0], 100.0f, 1e-3f);
    EXPECT_NEAR(a.half_extents[1], 200.0f, 1e-3f);
    EXPECT_NEAR(a.half_extents[2], 300.0f, 1e-3f);
    EXPECT_NEAR(a.axes[0].x, 1.0f, 1e-6f);
    EXPECT_NEAR(a.axes[2].z, 1.0f, 1e-6f);
    // Turned a quarter about z and moved: the box's x axis points along y.
    PhysicDebugHostMark host;
    // A quarter turn about z puts the sine and cosine of 45 degrees, both sqrt(0.5), into z and w.
    const float h = std::sqrt(0.5f);
    Body* turned = add(pp::make_box({1, 2, 3}, 0.0f), {500, 0, 0}, pp::Quat{0, 0, h, h});
    world.add(*turned->rigid_body());
    turned->set_world(&host);
    const tvx::OrientedBox b = tvx::bounding_box(*turned);
    EXPECT_NEAR(b.centre.x, 500.0f, 1e-2f);
    EXPECT_NEAR(std::fabs(b.axes[0].y), 1.0f, 1e-5f);
    // The extents belong to the box's own axes, so the turn leaves 200 at index 1.
    EXPECT_NEAR(b.half_extents[1], 200.0f, 1e-3f);
}

} // namespace
