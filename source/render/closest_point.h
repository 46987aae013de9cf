#pragma once
// The point of a triangle nearest to a given point, as the mesh-crawling
// unit mover asks for every triangle near a unit.

#include "utility/math/vector3.h"

namespace tvx {

// The unit vector along (T1 - T0) x (T2 - T0), or (0, 0, 0) when that cross
// product is shorter than 0.0001 (a degenerate triangle).
Vector3 triangle_normal(const Vector3* triangle);

// Writes to `out` the point of the triangle (three consecutive vertices)
// nearest to p: p is moved onto the triangle's plane along its normal, then
// pulled onto each edge it lies beyond. A degenerate triangle has no plane;
// p is then clamped edge by edge.
void closest_point_on_triangle(const Vector3* triangle, const Vector3& p, Vector3& out);

} // namespace tvx
