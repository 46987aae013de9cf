/*
 * Exercises a 2D transform that reads and writes rotation and scale in the local matrix of a scene
 * node. Changes within a small tolerance are dropped, and applied ones set the node's dirty flag,
 * so the tests read that flag to tell the two apart. Angles are in degrees, and later steps in a
 * test build on the state left by earlier ones.
 */
#include "gui/object2d.h"

#include <gtest/gtest.h>

#include <cmath>

#include "scene/object3d.h"

namespace {

using gui::Object2D;
using tvx::Vector3;

// A bare node moved through the transform base.
class Object2DTest : public ::testing::Test
{
  protected:
    Object2DTest() : object(&node) { node.dirty = false; }

    // Clears the flag, runs the change and answers whether it set it.
    template <class Change> bool marks_changed(Change change)
    {
        node.dirty = false;
        change();
        return node.dirty;
    }

    // Declared before object, which is given its address, so that it is built first and destroyed
    // last.
    tvx::Object3D node;
    Object2D object;
};

constexpr float transform_test_eps = 1e-5f;

TEST_F(Object2DTest, PositionSnapsTowardZeroAndIgnoresTinyMoves)
{
    object.set_pixel_snap(true);
    object.set_position({1.7f, -1.7f, 0.5f});
    // Snapping cuts off the fraction on all three axes: -1.7 becomes -1, where rounding down would
    // give -2.
    EXPECT_EQ(object.position().x, 1.0f);
    EXPECT_EQ(object.position().y, -1.0f);
    EXPECT_EQ(object.position().z, 0.0f);

    object.set_pixel_snap(false);
    // The offsets from the stored (1, -1, 0) are about 0.001 at most, so nothing is written. The
    // next call moves x by 0.002 and gets through.
    EXPECT_FALSE(marks_changed([&] { object.set_position({1.0009f, -0.9991f, 0.001f}); }));
    EXPECT_EQ(object.position().x, 1.0f);
    EXPECT_TRUE(marks_changed([&] { object.set_position({1.002f, -1.0f, 0.0f}); }));
    EXPECT_TRUE(marks_changed([&] { object.move({1.0f, 0.0f, 0.0f}); }));
    EXPECT_NEAR(object.position().x, 2.002f, transform_test_eps);
    EXPECT_FALSE(marks_changed([&] { object.move({0.0005f, 0.0005f, 0.0f}); }));
}

TEST_F(Object2DTest, RotationAndScaleTolerances)
{
    struct Case
    {
        const char* what;
        float degrees;
        bool rotates;
    };
    // 0.01 radians is about 0.573 degrees.
    const Case cases[] = {{"half a degree is dropped", 0.5f, false},
                          {"0.6 degrees turns", 0.6f, true},
                          {"a negative turn", -10.0f, true},
                          {"nothing", 0.0f, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Turns add up over the cases, from 0 to 0.6 and then -9.4 degrees, so each is measured
        // from the angle before it.
        const float before = object.rotation();
        EXPECT_EQ(marks_changed([&] { object.rotate(c.degrees); }), c.rotates);
        EXPECT_NEAR(object.rotation() - before, c.rotates ? c.degrees : 0.0f, 1e-3f);
    }
    object.set_rotation(0.0f);
    EXPECT_FALSE(marks_changed([&] { object.set_rotation(0.5f); }));
    EXPECT_FALSE(marks_changed([&] { object.set_scale(1.0009f, 0.9991f); }));
    EXPECT_FALSE(marks_changed([&] { object.scale(1.0005f, 0.9995f); }));
    EXPECT_TRUE(marks_changed([&] { object.set_scale(1.0f, 1.01f); }));
}

TEST_F(Object2DTest, SetRotationKeepsScalesAndPosition)
{
    object.set_position({3.0f, 4.0f, 0.25f});
    object.set_scale(2.0f, 3.0f);
    object.set_rotation(90.0f);
    const tvx::Matrix4& m = node.local;
    // The rows are the scaled axes. At 90 degrees row 0 is 2 * (cos, sin) = (0, 2) and row 1 is 3
    // * (-sin, cos) = (-3, 0).
    EXPECT_NEAR(m(0, 0), 0.0f, transform_test_eps);
    EXPECT_NEAR(m(0, 1), 2.0f, transform_test_eps);
    EXPECT_NEAR(m(1, 0), -3.0f, transform_test_eps);
    EXPECT_NEAR(m(1, 1), 0.0f, transform_test_eps);
    EXPECT_NEAR(object.scale_x(), 2.0f, transform_test_eps);
    EXPECT_NEAR(object.scale_y(), 3.0f, transform_test_eps);
    EXPECT_NEAR(object.rotation(), 90.0f, 1e-3f);
    EXPECT_EQ(object.position().x, 3.0f);
    EXPECT_EQ(object.position().z, 0.25f);

    // Scaling multiplies the axes in place and keeps the angle.
    object.scale(2.0f, 1.0f);
    EXPECT_NEAR(object.scale_x(), 4.0f, transform_test_eps);
    EXPECT_NEAR(object.scale_y(), 3.0f, transform_test_eps);
    EXPECT_NEAR(object.rotation(), 90.0f, 1e-3f);
}

TEST_F(Object2DTest, ComposeDropsShearAndZeroAxisReadsAngleZero)
{
    // An x axis of zero length has no direction, so the angle reads as exactly 0.
    node.local.set_row(0, {0.0f, 0.0f, 0.0f});
    EXPECT_EQ(object.rotation(), 0.0f);

    // This row is about 1.118 long and leans off the x axis. set_scale rebuilds the matrix from
    // the angle and the two scales, so the 5 on z does not survive.
    node.local.set_row(0, {1.0f, 0.5f, 0.0f});
    node.local.set_row(2, {0.0f, 0.0f, 5.0f});
    object.set_scale(1.0f, 2.0f);
    EXPECT_EQ(node.local(2, 2), 1.0f) << "the z scale is lost";
    EXPECT_NEAR(object.scale_x(), 1.0f, transform_test_eps);
}

TEST(Object2DTypes, AnswersItsTypeIdAndName)
{
    tvx::Object3D node;
    Object2D object(&node);
    EXPECT_TRUE(object.is_a(0xFABD111E));
    EXPECT_FALSE(object.is_a(0xC953D8EB));
    EXPECT_EQ(object.type_name(), "<Object2D>");
    EXPECT_EQ(object.type_id(), 0xFABD111Eu);
    // The count is exact, so adding or removing a member means updating it here.
    EXPECT_EQ(object.member_set()->size(), 10u);
}

} // namespace
