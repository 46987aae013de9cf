// Convex hulls of point sets through qhull (re-entrant libqhull_r).
#pragma once

#include "platform/physics/physics_shape.h"

#include <array>
#include <vector>

namespace plat::physics {

struct ConvexHull
{
    // The points on the hull, each once.
    std::vector<Vec3> vertices;
    // Triangles into vertices, wound counter-clockwise seen from outside.
    std::vector<std::array<int, 3>> triangles;
    // One outward plane per hull facet.
    std::vector<Plane> planes;
};

// The hull of the points; false (out emptied) when there is none: fewer
// than four points, all points in a plane, non-finite coordinates, or any
// other qhull failure. qhull's messages are not printed.
bool compute_convex_hull(const std::vector<Vec3>& points, ConvexHull& out);

} // namespace plat::physics
