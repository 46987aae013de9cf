#include "render/closest_point.h"

namespace tvx {

Vector3 triangle_normal(const Vector3* triangle)
{
    const Vector3 n = (triangle[1] - triangle[0]).cross(triangle[2] - triangle[0]);
    const float length = n.length();
    if (!(length >= 0.0001f))
        return {};
    return n / length;
}

void closest_point_on_triangle(const Vector3* triangle, const Vector3& p, Vector3& out)
{
    const Vector3 n = triangle_normal(triangle);
    // The plane through T0, so that a point above the inside of the triangle
    // lands on it (not on the parallel plane through the origin).
    Vector3 q = p - n * n.dot(p - triangle[0]);
    for (int edge = 0; edge < 3; ++edge) {
        const Vector3& a = triangle[edge];
        const Vector3& b = triangle[(edge + 1) % 3];
        const Vector3& c = triangle[(edge + 2) % 3];
        const Vector3 e = b - a;
        const Vector3 f = c - a;
        const Vector3 g = q - a;
        if (f.cross(e).dot(g.cross(e)) <= 0.0f) {
            const float ee = e.dot(e);
            float t = ee > 0.0f ? g.dot(e) / ee : 0.0f;
            if (t > 1.0f)
                t = 1.0f;
            if (!(t >= 0.0f))
                t = 0.0f;
            q = a + e * t;
        }
    }
    out = q;
}

} // namespace tvx
