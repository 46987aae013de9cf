#pragma once
// Screen-space outlines of occluder objects, the pure geometry behind the
// occluder set: building an outline from an object's box for a camera,
// measuring its visible screen area, and joining two overlapping outlines.
//
// An outline is six points (screen x, screen y, view depth) in the
// convention of Camera::world_to_screen (x to the right, y growing
// downward): P0 the topmost, P3 the bottommost, P1 and P2 the upper and
// lower right points, P4 and P5 the lower and upper left points; walking
// P0 ... P5 goes around it. Points may coincide. An invalid outline takes
// part in nothing.

#include "utility/math/vector3.h"
#include "utility/collector.h"

struct OccluderOutline
{
    tvx::Vector3 points[6];
    bool valid = false;
};

namespace tvx {

class Camera;
class Object3D;

namespace occluder {
struct Triangle
{
    Vector3 points[3];
};
} // namespace occluder

// Clips the triangles it takes against one screen bound (coordinate[axis]
// against sign x 1.0; a point on the bound counts as outside) and hands the
// kept pieces to the next collector.
class Cutter : public Collector<occluder::Triangle>
{
  public:
    enum Comparison
    {
        greater,
        less
    };
    Cutter(int axis, float sign, Comparison comparison, Collector<occluder::Triangle>* next)
        : axis_(axis), bound_(sign * 1.0f), comparison_(comparison), next_(next)
    {}
    void take(const occluder::Triangle& triangle) override;

  private:
    bool kept(const Vector3& p) const;

    int axis_;
    float bound_;
    Comparison comparison_;
    Collector<occluder::Triangle>* next_;
};

// Sums the areas of the triangles it takes.
class AreaCollector : public Collector<occluder::Triangle>
{
  public:
    void take(const occluder::Triangle& triangle) override;
    float sum = 0.0f;
};

// Heron's formula on the three-dimensional side lengths; never negative or
// not a number.
float occluder_triangle_area(const Vector3& a, const Vector3& b, const Vector3& c);

// The outline of the object's local box for the camera; invalid for an
// object that is not upright (world Z axis z below 0.7) or not unscaled
// (an axis length more than 0.01 from 1), or a box the camera stands in.
OccluderOutline build_occluder_outline(const Camera& camera, const Object3D& object);

// The outline's visible screen area (0 when invalid or off screen).
float outline_screen_area(const OccluderOutline& outline);

// Two-dimensional intersection of segments a0-a1 and b0-b1 (x and y), with
// the largest depth of the four ends; false for parallel segments.
bool occluder_segment_intersection(const Vector3& a0, const Vector3& a1, const Vector3& b0, const Vector3& b1,
                                   Vector3& hit);

// The two points where the outlines' edges cross; false unless there are
// exactly two (or when one outline lies horizontally inside the other).
bool outline_crossing_points(const OccluderOutline& a, const OccluderOutline& b, Vector3& first,
                             Vector3& second);

// One outline around both, or an invalid outline when they cannot be
// joined.
OccluderOutline join_outlines(const OccluderOutline& a, const OccluderOutline& b);

} // namespace tvx
