/*
 * Turns an upright, unscaled box into a flat six-point screen outline, measures how much of the
 * screen it covers and joins two outlines that cross. build_occluder_outline makes the points;
 * outline_screen_area sums triangles over them, through a chain of Cutters when the outline
 * reaches past the screen; join_outlines takes two crossings from outline_crossing_points and
 * builds a new outline on them. The fixed role of each point index and the one depth shared by an
 * outline's points tie these steps together. Failure shows as an outline left invalid or a false
 * return, which callers must test first.
 */
#include "render/occluder_outline.h"

#include "scene/camera.h"
#include "scene/object3d.h"

#include <algorithm>
#include <cmath>

namespace tvx {

namespace {

constexpr float outline_dent_epsilon = 0.00001f;
// A fraction of the segment's own length, not a screen distance; it keeps crossings that rounding
// puts just past an end point.
constexpr float outline_segment_slack = 0.00001f;

float outline_axis(const Vector3& p, int axis)
{
    return axis == 0 ? p.x : (axis == 1 ? p.y : p.z);
}

bool outline_same_point(const Vector3& a, const Vector3& b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

// x on the straight line from a to b at height y; a horizontal line gives
// its right end for right-side tests and its left end for left-side ones.
float outline_x_at(const Vector3& a, const Vector3& b, float y, bool right_side)
{
    const float dy = b.y - a.y;
    if (dy == 0.0f)
        return right_side ? std::max(a.x, b.x) : std::min(a.x, b.x);
    return a.x + (b.x - a.x) * ((y - a.y) / dy);
}

// The 2D cross product of (q - p) and (o - q).
float outline_turn(const Vector3& p, const Vector3& q, const Vector3& o)
{
    return (q.x - p.x) * (o.y - q.y) - (q.y - p.y) * (o.x - q.x);
}

// Falls back to the middle, 0.5, when the denominator is zero or the quotient is not finite, so an
// edge without width still yields a usable position.
float outline_ratio(float numerator, float denominator)
{
    if (denominator == 0.0f)
        return 0.5f;
    const float f = numerator / denominator;
    return std::isfinite(f) ? f : 0.5f;
}

} // namespace

float occluder_triangle_area(const Vector3& a, const Vector3& b, const Vector3& c)
{
    const float la = (b - a).length();
    const float lb = (c - b).length();
    const float lc = (a - c).length();
    const float s = 0.5f * (la + lb + lc);
    const float radicand = s * (s - la) * (s - lb) * (s - lc);
    // Rounding can make the product slightly negative for a flat triangle; the negated test
    // catches that and NaN before the square root.
    if (!(radicand > 0.0f))
        return 0.0f;
    return std::sqrt(radicand);
}

bool Cutter::kept(const Vector3& p) const
{
    const float v = outline_axis(p, axis_);
    return comparison_ == greater ? v > bound_ : v < bound_;
}

// Passes a triangle on whole, drops it or cuts it. One point inside leaves a triangle, two leave a
// quadrilateral; walking the edges in order keeps the winding.
void Cutter::take(const occluder::Triangle& triangle)
{
    const bool in[3] = {kept(triangle.points[0]), kept(triangle.points[1]), kept(triangle.points[2])};
    const int inside = int(in[0]) + int(in[1]) + int(in[2]);
    if (inside == 3) {
        next_->take(triangle);
        return;
    }
    if (inside == 0)
        return;
    // The kept polygon: three or four points.
    Vector3 polygon[4];
    int n = 0;
    for (int i = 0; i < 3; ++i) {
        const Vector3& a = triangle.points[i];
        const Vector3& b = triangle.points[(i + 1) % 3];
        if (in[i])
            polygon[n++] = a;
        if (in[i] != in[(i + 1) % 3]) {
            const float aa = outline_axis(a, axis_);
            // The ends lie on different sides, so the divisor is not zero. With a at 0, b at 2 and
            // the bound at 1, t is (0 - 1) / (0 - 2) = 0.5.
            const float t = (aa - bound_) / (aa - outline_axis(b, axis_));
            polygon[n++] = a + (b - a) * t;
        }
    }
    // The kept piece is convex, so a fan from its first point covers it without overlap.
    next_->take(occluder::Triangle{{polygon[0], polygon[1], polygon[2]}});
    if (n == 4)
        next_->take(occluder::Triangle{{polygon[0], polygon[2], polygon[3]}});
}

void AreaCollector::take(const occluder::Triangle& triangle)
{
    sum += occluder_triangle_area(triangle.points[0], triangle.points[1], triangle.points[2]);
}

OccluderOutline build_occluder_outline(const Camera& camera, const Object3D& object)
{
    OccluderOutline outline;
    const Matrix4& m = object.world;
    const Vector3 axes[3] = {m.row(0), m.row(1), m.row(2)};
    // Taking corners 4-7 as the upper face on screen depends on the local Z axis pointing up. The
    // negated comparison also turns away NaN.
    if (!(axes[2].z >= 0.7f))
        return outline;
    // The push below moves each bound by a distance along its axis, which is only right for axes
    // of about unit length.
    for (const Vector3& axis : axes)
        if (!(std::fabs(axis.length() - 1.0f) <= 0.01f))
            return outline;

    const BoundingVolume& volume = object.bounding_volume();
    float low[3] = {volume.min.x, volume.min.y, volume.min.z};
    float high[3] = {volume.max.x, volume.max.y, volume.max.z};
    const Vector3 D = -camera.world.row(2);
    const Vector3 E = camera.world.translation();

    // Push the near bounds so that the box starts about one unit in front
    // of the camera.
    float facing[3];
    Vector3 near_corner;
    float* near_corner_coordinates[3] = {&near_corner.x, &near_corner.y, &near_corner.z};
    for (int a = 0; a < 3; ++a) {
        // An axis pointing along the view direction has its low bound nearest the camera,
        // otherwise its high bound.
        facing[a] = axes[a].dot(D);
        *near_corner_coordinates[a] = facing[a] > 0.0f ? low[a] : high[a];
    }
    // How far the nearest corner falls short of the plane one unit ahead of the camera. A corner 3
    // units behind gives t = 3 + 1 = 4; with one axis straight along the view, its low bound moves
    // by 4 and ends one unit ahead.
    const float t = (E - m.transform_point(near_corner)).dot(D) + 1.0f;
    if (t > 0.0f) {
        for (int a = 0; a < 3; ++a) {
            if (facing[a] > 0.0f)
                low[a] += facing[a] * t;
            else
                high[a] += facing[a] * t;
        }
    }
    // The push can carry a near bound past the far one; then nothing of the box is left in front
    // of the camera.
    for (int a = 0; a < 3; ++a)
        if (!(low[a] <= high[a]))
            return outline;

    Vector3 corners[8];
    // All corners take the largest depth, which makes the outline flat. occluder_triangle_area
    // measures lengths in three dimensions, so differing depths would inflate the screen area.
    float deepest = -INFINITY;
    for (int i = 0; i < 8; ++i) {
        const Vector3 local{(i & 1) ? high[0] : low[0], (i & 2) ? high[1] : low[1],
                            (i & 4) ? high[2] : low[2]};
        corners[i] = camera.world_to_screen(m.transform_point(local));
        deepest = std::max(deepest, corners[i].z);
    }
    for (Vector3& c : corners)
        c.z = deepest;

    Vector3* P = outline.points;
    // Top face (corners 4-7) and bottom face (corners 0-3); the first
    // corner wins ties.
    int top = 4, top_right = 4, top_left = 4;
    int bottom = 0, bottom_right = 0, bottom_left = 0;
    for (int i = 5; i < 8; ++i) {
        if (corners[i].y < corners[top].y)
            top = i;
        if (corners[i].x > corners[top_right].x)
            top_right = i;
        if (corners[i].x < corners[top_left].x)
            top_left = i;
    }
    for (int i = 1; i < 4; ++i) {
        if (corners[i].y > corners[bottom].y)
            bottom = i;
        if (corners[i].x > corners[bottom_right].x)
            bottom_right = i;
        if (corners[i].x < corners[bottom_left].x)
            bottom_left = i;
    }
    P[0] = corners[top];
    P[1] = corners[top_right];
    P[5] = corners[top_left];
    P[3] = corners[bottom];
    P[2] = corners[bottom_right];
    P[4] = corners[bottom_left];

    // Remove dents.
    const float e = outline_dent_epsilon;
    // An upper side point that is not outside the line from the top to the lower side point
    // collapses into the top. With P0 (0, 0), P2 (1, 1) and P1 (0.4, 0.5), the line is at x 0.5,
    // so P1 becomes P0.
    if (!outline_same_point(P[1], P[0]) && P[1].x < outline_x_at(P[0], P[2], P[1].y, true) + e)
        P[1] = P[0];
    if (!outline_same_point(P[5], P[0]) && P[5].x > outline_x_at(P[0], P[4], P[5].y, false) - e)
        P[5] = P[0];
    // The lower points are tested against P1 and P5 as already adjusted above, so the two pairs
    // must stay in this order.
    if (!outline_same_point(P[2], P[3]) && P[2].x < outline_x_at(P[3], P[1], P[2].y, true) + e)
        P[2] = P[3];
    if (!outline_same_point(P[4], P[3]) && P[4].x > outline_x_at(P[3], P[5], P[4].y, false) - e)
        P[4] = P[3];

    // Degenerate ends.
    const bool top_degenerate = outline_same_point(P[0], P[5]) || outline_same_point(P[0], P[1]);
    const bool bottom_degenerate = outline_same_point(P[3], P[4]) || outline_same_point(P[3], P[2]);
    if (top_degenerate && bottom_degenerate) {
        P[0] = (P[5] + P[1]) * 0.5f;
        P[3] = (P[4] + P[2]) * 0.5f;
    } else if (top_degenerate) {
        // The top copies the bottom's relative position: with P4.x 0, P2.x 4 and P3.x 1 the ratio
        // is 0.25, so P0 lands a quarter of the way from P5 to P1.
        P[0] = P[5] + (P[1] - P[5]) * outline_ratio(P[3].x - P[4].x, P[2].x - P[4].x);
    } else if (bottom_degenerate) {
        P[3] = P[4] + (P[2] - P[4]) * outline_ratio(P[0].x - P[5].x, P[1].x - P[5].x);
    }
    outline.valid = true;
    return outline;
}

float outline_screen_area(const OccluderOutline& outline)
{
    if (!outline.valid)
        return 0.0f;
    const Vector3* P = outline.points;
    if (std::min(P[4].x, P[5].x) > 1.33f || std::max(P[1].x, P[2].x) < -1.33f || P[0].y > 1.0f ||
        P[3].y < -1.0f)
        return 0.0f;
    float smallest_x = P[0].x, largest_x = P[0].x;
    for (int i = 1; i < 6; ++i) {
        smallest_x = std::min(smallest_x, P[i].x);
        largest_x = std::max(largest_x, P[i].x);
    }
    if (largest_x < 1.33f && smallest_x > -1.33f && P[0].y > -1.0f && P[3].y < 1.0f) {
        // Fans from the screen centre, which may lie outside the outline. Edges seen with the
        // opposite turn count as negative, so the area between the centre and the outline cancels
        // out. The edge (0, -1) to (1, 0) has turn 1 and is added.
        const Vector3 o{0.0f, 0.0f, P[0].z};
        float area = 0.0f;
        for (int i = 0; i < 6; ++i) {
            const Vector3& a = P[i];
            const Vector3& b = P[(i + 1) % 6];
            const float piece = occluder_triangle_area(a, b, o);
            area += outline_turn(a, b, o) <= 0.0f ? -piece : piece;
        }
        return area;
    }
    // These pieces are summed without a sign, which works because the mean of a convex outline's
    // points lies inside it.
    Vector3 centre;
    for (int i = 0; i < 6; ++i)
        centre += P[i];
    centre = centre / 6.0f;
    AreaCollector sum;
    // Built from the last stage back, since each Cutter holds a plain pointer to the next;
    // triangles enter at lower and reach sum after four cuts.
    Cutter left(0, -1.0f, Cutter::greater, &sum);
    Cutter right(0, 1.0f, Cutter::less, &left);
    Cutter upper(1, -1.0f, Cutter::greater, &right);
    Cutter lower(1, 1.0f, Cutter::less, &upper);
    for (int i = 0; i < 6; ++i)
        lower.take(occluder::Triangle{{P[i], P[(i + 1) % 6], centre}});
    return sum.sum;
}

bool occluder_segment_intersection(const Vector3& a0, const Vector3& a1, const Vector3& b0, const Vector3& b1,
                                   Vector3& hit)
{
    const float dx = a1.x - a0.x, dy = a1.y - a0.y;
    const float ex = b1.x - b0.x, ey = b1.y - b0.y;
    const float den = dy * ex - dx * ey;
    if (den == 0.0f)
        return false;
    // For a from (0, 0) to (2, 0) and b from (1, -1) to (1, 1), den is -4 and t is -2 / -4 = 0.5,
    // which puts the hit at (1, 0).
    const float t = ((b0.y - a0.y) * ex - (b0.x - a0.x) * ey) / den;
    if (!(t >= -outline_segment_slack && t <= 1.0f + outline_segment_slack))
        return false;
    // The hit is projected onto b to get s. A nonzero den means b has length, so ee can divide.
    const float ee = ex * ex + ey * ey;
    const float s = ((a0.x - b0.x) * ex + (a0.y - b0.y) * ey + (dx * ex + dy * ey) * t) / ee;
    if (!(s >= -outline_segment_slack && s <= 1.0f + outline_segment_slack))
        return false;
    hit = {a0.x + dx * t, a0.y + dy * t, std::max(std::max(a0.z, a1.z), std::max(b0.z, b1.z))};
    return true;
}

bool outline_crossing_points(const OccluderOutline& a, const OccluderOutline& b, Vector3& first,
                             Vector3& second)
{
    if (!a.valid || !b.valid)
        return false;
    const float a_low = std::min(a.points[4].x, a.points[5].x),
                a_high = std::max(a.points[1].x, a.points[2].x);
    const float b_low = std::min(b.points[4].x, b.points[5].x),
                b_high = std::max(b.points[1].x, b.points[2].x);
    if (!(a_low < b_high && b_low < a_high))
        return false;
    // Strict comparisons: outlines that share a left or right limit are not treated as nested.
    if ((b_low > a_low && b_high < a_high) || (a_low > b_low && a_high < b_high))
        return false;
    Vector3 held[2];
    int count = 0;
    const auto distance = [](const Vector3& p, const Vector3& q) {
        const float x = p.x - q.x, y = p.y - q.y;
        return x * x + y * y;
    };
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) {
            Vector3 hit;
            if (!occluder_segment_intersection(a.points[i], a.points[(i + 1) % 6], b.points[j],
                                               b.points[(j + 1) % 6], hit))
                continue;
            // A crossing at a corner is found once for each adjoining edge, so hits within 0.01 of
            // a held one are the same point.
            bool seen = false;
            for (int k = 0; k < count; ++k)
                if (std::fabs(hit.x - held[k].x) <= 0.01f && std::fabs(hit.y - held[k].y) <= 0.01f &&
                    std::fabs(hit.z - held[k].z) <= 0.01f)
                    seen = true;
            if (seen)
                continue;
            if (count < 2) {
                held[count++] = hit;
                continue;
            }
            // A third point: keep the pair farthest apart.
            const float d01 = distance(held[0], held[1]);
            const float d0h = distance(held[0], hit);
            const float d1h = distance(held[1], hit);
            if (d0h > d01 && d0h >= d1h)
                held[1] = hit;
            else if (d1h > d01 && d1h > d0h)
                held[0] = hit;
        }
    }
    // The count stops at 2, so outlines with more crossings also succeed, with the pair kept
    // above.
    if (count != 2)
        return false;
    first = held[0];
    second = held[1];
    return true;
}

OccluderOutline join_outlines(const OccluderOutline& a, const OccluderOutline& b)
{
    OccluderOutline joined;
    Vector3 c0, c1;
    if (!outline_crossing_points(a, b, c0, c1))
        return joined;
    // Screen y grows downward, so U is the upper crossing and L the lower.
    const Vector3 U = c0.y <= c1.y ? c0 : c1;
    const Vector3 L = c0.y <= c1.y ? c1 : c0;
    const float a_left = std::min(a.points[4].x, a.points[5].x);
    const float b_left = std::min(b.points[4].x, b.points[5].x);
    // B supplies the right side when A lies on the left; else the left side.
    const bool b_right = !(a_left > b_left);
    const int upper = b_right ? 1 : 5;
    const int lower = b_right ? 2 : 4;
    // B's side points are pulled in between the crossings' heights; if no height is left between
    // them there is no side to add.
    Vector3 q1 = b.points[upper];
    q1.y = std::max(q1.y, U.y);
    Vector3 q2 = b.points[lower];
    q2.y = std::min(q2.y, L.y);
    if (q2.y <= q1.y)
        return joined;
    // Extends the line from a side point through a crossing until it meets A's P0-P3 line. When
    // the two points nearly coincide the ray has no length, the intersection fails and the
    // crossing itself is used.
    const auto toward = [&](const Vector3& from, const Vector3& target) {
        Vector3 d{target.x - from.x, target.y - from.y, 0.0f};
        const float length = std::sqrt(d.x * d.x + d.y * d.y);
        d = length < 0.0001f ? Vector3{} : d / length;
        const Vector3 end{from.x + d.x * 10000.0f, from.y + d.y * 10000.0f, from.z};
        Vector3 hit;
        if (occluder_segment_intersection(from, end, a.points[0], a.points[3], hit))
            return hit;
        return target;
    };
    const Vector3 T = toward(q1, U);
    const Vector3 W = toward(q2, L);
    // Also guarantees the ordered limits that std::clamp needs below.
    if (W.y <= T.y)
        return joined;
    const int kept_upper = b_right ? 5 : 1;
    const int kept_lower = b_right ? 4 : 2;
    Vector3* P = joined.points;
    P[0] = T;
    P[3] = W;
    P[upper] = q1;
    P[lower] = q2;
    P[kept_upper] = {a.points[kept_upper].x, std::clamp(a.points[kept_upper].y, T.y, W.y), 0.0f};
    P[kept_lower] = {a.points[kept_lower].x, std::clamp(a.points[kept_lower].y, T.y, W.y), 0.0f};
    // Each input is flat, so its first point gives its depth; the joined outline takes the farther
    // one.
    const float depth = std::max(a.points[0].z, b.points[0].z);
    for (Vector3& p : joined.points)
        p.z = depth;
    joined.valid = true;
    return joined;
}

} // namespace tvx
