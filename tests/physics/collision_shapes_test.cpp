/*
 * Checks how part bounds in engine units become physics shapes, and when the placement of such a
 * part needs a shape of its own. The make functions scale by 0.01 and return a shape together with
 * a matrix; wrap_in_transform then turns that pair into one shape. Shapes are put in a ShapeRef as
 * soon as they are made, so that they stay held while the expectations read them. Expected sizes
 * are worked out by hand from the bounds and the part radius.
 */
#include "physics/collision_shapes.h"

#include "utility/math/gquat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace {

using plat::physics::Shape;
using plat::physics::ShapeRef;
using tvx::Matrix4;
using tvx::PartBounds;

// The last value is the bounding radius, the half diagonal of the cube: 50 x sqrt(3) = 86.6.
const PartBounds kUnitCube{{-50, -50, -50}, {50, 50, 50}, 86.6f};

Matrix4 part_test_turned_about_z(float degrees, const tvx::Vector3& at = {})
{
    // A quaternion holds half the angle, and 0.017453292 turns degrees into radians: 90 degrees
    // give a half of 0.785 and z = w = 0.707.
    const float half = degrees * 0.017453292f * 0.5f;
    tvx::GQuat q;
    q.x = 0;
    q.y = 0;
    q.z = std::sin(half);
    q.w = std::cos(half);
    Matrix4 m;
    m.set_rotation_translation(q, at);
    return m;
}

TEST(CollisionShapeParts, UnitCubeAsSphereBoxAndCapsule)
{
    tvx::ShapePart sphere = tvx::make_sphere_part(Matrix4::identity(), kUnitCube, 0.01f);
    ShapeRef sphere_ref(sphere.shape);
    EXPECT_EQ(sphere.shape->kind(), plat::physics::SHAPE_SPHERE);
    // The sphere takes the bounding radius and adds the part radius: 86.6 x 0.01 + 0.01 = 0.876.
    EXPECT_NEAR(sphere.shape->radius(), 0.876f, 1e-6f);

    tvx::ShapePart box = tvx::make_box_part(Matrix4::identity(), kUnitCube, 0.01f);
    ShapeRef box_ref(box.shape);
    EXPECT_EQ(box.shape->kind(), plat::physics::SHAPE_BOX);
    EXPECT_NEAR(box.shape->half_extents().x, 0.5f, 1e-6f);
    EXPECT_NEAR(box.shape->half_extents().z, 0.5f, 1e-6f);
    // A box keeps the part radius apart from its half extents, which stay at 50 x 0.01 = 0.5
    // without it.
    EXPECT_NEAR(box.shape->radius(), 0.01f, 1e-7f);

    // All half extents equal: x is the long axis; the half length is the
    // floor of 0.01 engine units.
    tvx::ShapePart capsule = tvx::make_capsule_part(Matrix4::identity(), kUnitCube, 0.01f);
    ShapeRef capsule_ref(capsule.shape);
    EXPECT_EQ(capsule.shape->kind(), plat::physics::SHAPE_CAPSULE);
    // Half the width plus the part radius: 50 x 0.01 + 0.01 = 0.51.
    EXPECT_NEAR(capsule.shape->radius(), 0.51f, 1e-6f);
    EXPECT_NEAR(capsule.shape->vertex_a().x, 0.0001f, 1e-7f);
    EXPECT_NEAR(capsule.shape->vertex_b().x, -0.0001f, 1e-7f);
    EXPECT_EQ(capsule.shape->vertex_a().y, 0.0f);
    EXPECT_EQ(capsule.matrix, Matrix4::identity());
}

// The half length is the longest half extent less the smallest. In the last case x and y tie at
// 20, x wins, and 20 - 10 leaves 10; subtracting the 20 of y instead would leave nothing.
TEST(CollisionShapeParts, CapsuleRunsAlongTheLongestAxisFirstAmongEquals)
{
    struct Case
    {
        PartBounds volume;
        int axis;
        float half_length; // engine units
    };
    const Case cases[] = {
        {{{-10, -30, -10}, {10, 30, 10}, 0}, 1, 20.0f},
        {{{-10, -10, -40}, {10, 10, 40}, 0}, 2, 30.0f},
        {{{-20, -20, -10}, {20, 20, 10}, 0}, 0, 10.0f},
    };
    for (const Case& c : cases) {
        tvx::ShapePart part = tvx::make_capsule_part(Matrix4::identity(), c.volume, 0.0f);
        ShapeRef held(part.shape);
        // Vertex a is the end on the positive side of the axis, so the expected value needs no
        // sign.
        const plat::physics::Vec3 a = part.shape->vertex_a();
        const float along = c.axis == 0 ? a.x : c.axis == 1 ? a.y : a.z;
        EXPECT_NEAR(along, c.half_length * 0.01f, 1e-6f) << "axis " << c.axis;
    }
}

TEST(CollisionShapeParts, EmptyBoundsGivePartsOfThePartRadius)
{
    const PartBounds empty{};
    ShapeRef sphere(tvx::make_sphere_part(Matrix4::identity(), empty, 0.02f).shape);
    EXPECT_NEAR(sphere->radius(), 0.02f, 1e-7f);
    ShapeRef box(tvx::make_box_part(Matrix4::identity(), empty, 0.02f).shape);
    EXPECT_EQ(box->half_extents().x, 0.0f);
    EXPECT_NEAR(box->radius(), 0.02f, 1e-7f);
    ShapeRef capsule(tvx::make_capsule_part(Matrix4::identity(), empty, 0.02f).shape);
    // The floor on the half length holds for empty bounds too: 0.01 engine units x 0.01 = 0.0001.
    EXPECT_NEAR(capsule->vertex_a().x, 0.0001f, 1e-7f);
    EXPECT_NEAR(capsule->radius(), 0.02f, 1e-7f);
    // With no part radius either the parts have no extent at all.
    ShapeRef point_box(tvx::make_box_part(Matrix4::identity(), empty, 0.0f).shape);
    EXPECT_EQ(point_box->half_extents().x, 0.0f);
    EXPECT_EQ(point_box->radius(), 0.0f);
    ShapeRef point_sphere(tvx::make_sphere_part(Matrix4::identity(), empty, 0.0f).shape);
    EXPECT_EQ(point_sphere->radius(), 0.0f);
    ShapeRef segment(tvx::make_capsule_part(Matrix4::identity(), empty, 0.0f).shape);
    EXPECT_EQ(segment->radius(), 0.0f);
}

TEST(CollisionShapeParts, NonFiniteBoundsAreRefused)
{
    // The NaN sits in a corner because the box and the capsule are sized from the corners; the
    // radius here is finite.
    const PartBounds bad{{0, 0, 0}, {NAN, 1, 1}, 1.0f};
    EXPECT_THROW(tvx::make_box_part(Matrix4::identity(), bad, 0.01f), std::invalid_argument);
    EXPECT_THROW(tvx::make_capsule_part(Matrix4::identity(), bad, 0.01f), std::invalid_argument);
    // The reverse case: the corners are finite and only the radius, which sizes the sphere, is
    // not.
    const PartBounds bad_radius{{0, 0, 0}, {1, 1, 1}, INFINITY};
    EXPECT_THROW(tvx::make_sphere_part(Matrix4::identity(), bad_radius, 0.01f), std::invalid_argument);
}

// A turn alone leaves a sphere unchanged, so it needs no wrapper, while a turned box does. A shift
// calls for one with either shape.
TEST(WrapInTransform, OnlyPlacedPartsGetAWrapper)
{
    struct Case
    {
        const char* name;
        bool sphere;
        Matrix4 relative;
        bool wrapped;
    };
    Matrix4 shifted;
    shifted.set_translation({0, 0, 10});
    const Case cases[] = {
        {"box at the origin", false, Matrix4::identity(), false},
        {"box shifted", false, shifted, true},
        {"sphere turned", true, part_test_turned_about_z(90), false},
        {"box turned", false, part_test_turned_about_z(90), true},
        {"sphere shifted", true, shifted, true},
    };
    for (const Case& c : cases) {
        tvx::ShapePart part = c.sphere ? tvx::make_sphere_part(c.relative, kUnitCube, 0.01f)
                                       : tvx::make_box_part(c.relative, kUnitCube, 0.01f);
        // Remembered before wrapping, since getting this same pointer back is how the test knows
        // that no wrapper was made.
        Shape* original = part.shape;
        ShapeRef wrapped(tvx::wrap_in_transform(part));
        EXPECT_EQ(wrapped.get() != original, c.wrapped) << c.name;
        if (c.wrapped) {
            EXPECT_EQ(wrapped->kind(), plat::physics::SHAPE_TRANSFORM) << c.name;
            EXPECT_EQ(wrapped->child(0), original) << c.name;
            // A count of 2 would mean that the wrapper took a reference of its own and the part's
            // was never given up, so the shape would outlive the wrapper.
            EXPECT_EQ(original->references(), 1) << c.name << ": the part's reference passed to the wrapper";
        }
    }
}

TEST(WrapInTransform, TranslationIsInPhysicsUnitsAndRotationFollowsTheEngineMatrix)
{
    // A quarter turn tells a rotation from its inverse: the two send x to opposite ends of y, so a
    // transposed conversion fails the y check below. The shift of 10 engine units becomes 0.1.
    Matrix4 placed = part_test_turned_about_z(90, {0, 0, 10});
    tvx::ShapePart part = tvx::make_box_part(placed, kUnitCube, 0.01f);
    ShapeRef wrapped(tvx::wrap_in_transform(part));
    const plat::physics::Transform& t = wrapped->child_transform(0);
    EXPECT_NEAR(t.translation.z, 0.1f, 1e-6f);
    // The engine's x axis (row 0 of the matrix) is where the layer sends x.
    const plat::physics::Vec3 x = t.rotate({1, 0, 0});
    EXPECT_NEAR(x.x, placed(0, 0), 1e-5f);
    EXPECT_NEAR(x.y, placed(0, 1), 1e-5f);
    EXPECT_NEAR(x.z, placed(0, 2), 1e-5f);
}

TEST(SweptShape, BulletBodiesKeepTheirShape)
{
    ShapeRef sphere(plat::physics::make_sphere(1.0f));
    // Compared by pointer, so a new sphere of the same radius would fail.
    EXPECT_EQ(tvx::make_swept_shape(sphere.get(), nullptr, 10.0f), sphere.get());
}

} // namespace
