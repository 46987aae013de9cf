#include <gtest/gtest.h>

#include "render/closest_point.h"

using tvx::Vector3;

namespace {

struct ClosestPointCase
{
    const char* what;
    Vector3 triangle[3];
    Vector3 point;
    Vector3 expected;
};

// A triangle in the plane z = 3, so that the projection must go onto the
// triangle's own plane, not the parallel plane through the origin.
constexpr Vector3 raised[3] = {{0, 0, 3}, {4, 0, 3}, {0, 4, 3}};

const ClosestPointCase closest_point_cases[] = {
    {"above the inside", {raised[0], raised[1], raised[2]}, {1, 1, 10}, {1, 1, 3}},
    {"below the inside", {raised[0], raised[1], raised[2]}, {1, 1, -5}, {1, 1, 3}},
    {"on the triangle", {raised[0], raised[1], raised[2]}, {1, 2, 3}, {1, 2, 3}},
    {"beyond edge T0-T1", {raised[0], raised[1], raised[2]}, {2, -3, 7}, {2, 0, 3}},
    {"beyond the hypotenuse", {raised[0], raised[1], raised[2]}, {3, 3, 3}, {2, 2, 3}},
    {"beyond vertex T1", {raised[0], raised[1], raised[2]}, {9, -1, 0}, {4, 0, 3}},
    {"beyond vertex T0", {raised[0], raised[1], raised[2]}, {-2, -2, 3}, {0, 0, 3}},
    {"beyond vertex T2", {raised[0], raised[1], raised[2]}, {-1, 9, 3}, {0, 4, 3}},
    // Collinear vertices: no normal, so every edge test fires and the point
    // is clamped edge by edge; the last edge (T2 to T0) leaves it at its
    // middle.
    {"degenerate triangle", {{0, 0, 0}, {2, 0, 0}, {4, 0, 0}}, {1, 5, 0}, {2, 0, 0}},
    // Edges of length zero clamp to their start instead of dividing by zero.
    {"all vertices equal", {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, {5, 5, 5}, {1, 1, 1}},
};

} // namespace

TEST(ClosestPointOnTriangle, TableOfPoints)
{
    for (const ClosestPointCase& c : closest_point_cases) {
        SCOPED_TRACE(c.what);
        Vector3 out{-99, -99, -99};
        tvx::closest_point_on_triangle(c.triangle, c.point, out);
        EXPECT_NEAR(out.x, c.expected.x, 1e-5f);
        EXPECT_NEAR(out.y, c.expected.y, 1e-5f);
        EXPECT_NEAR(out.z, c.expected.z, 1e-5f);
    }
}

TEST(ClosestPointOnTriangle, NormalIsUnitOrZero)
{
    const Vector3 small[3] = {{0, 0, 0}, {0.005f, 0, 0}, {0, 0.005f, 0}};
    const Vector3 n = tvx::triangle_normal(small);
    EXPECT_EQ(n.x, 0.0f);
    EXPECT_EQ(n.y, 0.0f);
    EXPECT_EQ(n.z, 0.0f);
    const Vector3 turned[3] = {{0, 0, 0}, {0, 3, 0}, {3, 0, 0}};
    const Vector3 down = tvx::triangle_normal(turned);
    EXPECT_FLOAT_EQ(down.z, -1.0f);
}
