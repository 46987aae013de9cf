/*
 * Describes one region of the world and finds what lies in it, in two stages: a broad-phase box
 * gathers candidates, then a finer test can settle each. The setters store the region in engine
 * units, and for cones, cylinders and capsules set_axis derives the unit axis and squared sizes
 * that contains reads. run asks coarse_box for the box and hands the bodies it meets to the
 * caller's function. intersects works in physics units with a probe shape made on its first call
 * and then kept, so the region must be set before that call.
 */
#include "physics/body_finder.h"

#include "physics/physic.h"
#include "physics/ray_cast.h"
#include "platform/physics/convex_hull.h"
#include "platform/physics/world_queries.h"
#include "scene/debug_lines.h"

#include <algorithm>
#include <cmath>

namespace tvx {

namespace {

float body_finder_dot(const Vector3& a, const Vector3& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// std::fmin returns the other operand when one is NaN, so a NaN component gives way to a valid
// one.
Vector3 body_finder_min(const Vector3& a, const Vector3& b)
{
    return {std::fmin(a.x, b.x), std::fmin(a.y, b.y), std::fmin(a.z, b.z)};
}

Vector3 body_finder_max(const Vector3& a, const Vector3& b)
{
    return {std::fmax(a.x, b.x), std::fmax(a.y, b.y), std::fmax(a.z, b.z)};
}

// The eight points around a centre on the circle of radius r across the
// axis d, at 45-degree steps.
void body_finder_circle(const Vector3& centre, const Vector3& d, float r, std::vector<plat::physics::Vec3>& out)
{
    // The start vector must not be parallel to d, or removing its part along d would leave
    // nothing. For d = (1, 0, 0) the y branch gives (1, 1, 0), and the projection below turns it
    // into (0, 1, 0).
    Vector3 u = d;
    if (std::fabs(d.x) < 0.01f)
        u.x = 1.0f;
    else if (std::fabs(d.y) < 0.01f)
        u.y = 1.0f;
    else
        u.x = 0.0f;
    u = u - d * body_finder_dot(u, d);
    const float len = std::sqrt(body_finder_dot(u, u));
    u = len < 0.0001f ? Vector3{} : u * (1.0f / len);
    const Vector3 w{d.y * u.z - d.z * u.y, d.z * u.x - d.x * u.z, d.x * u.y - d.y * u.x};
    const float c[8] = {1.0f, 0.7071f, 0.0f, -0.7071f, -1.0f, -0.7071f, 0.0f, 0.7071f};
    const float s[8] = {0.0f, 0.7071f, 1.0f, 0.7071f, 0.0f, -0.7071f, -1.0f, -0.7071f};
    for (int k = 0; k < 8; ++k)
        out.push_back(to_physics_vector(centre + (w * c[k] + u * s[k]) * r));
}

} // namespace

// The finder owns the reference to the probe shape from build_probe. Copying is deleted, so two
// finders cannot release the same one.
BodyFinder::~BodyFinder()
{
    if (probe_shape_ != nullptr)
        probe_shape_->release();
}

plat::physics::DynamicsWorld* BodyFinder::physics_world() const
{
    return caster != nullptr ? caster->world() : nullptr;
}

bool BodyFinder::unit_in_slot_mask(const Unit* unit) const
{
    return caster == nullptr || caster->unit_in_slot_mask(unit, slot_mask);
}

// Needs position, end and radius already stored. Ends closer than 0.0001 give a zero axis, which
// also avoids the division; every point then has t = 0, so a cone or cylinder contains nothing.
void BodyFinder::set_axis()
{
    radius_squared = radius * radius;
    const Vector3 d = end - position;
    length_squared = body_finder_dot(d, d);
    const float len = std::sqrt(length_squared);
    axis = len >= 0.0001f ? d * (1.0f / len) : Vector3{};
}

void BodyFinder::set_sphere(const Vector3& centre, float r, Kind sphere_kind)
{
    kind = sphere_kind;
    position = centre;
    radius = r;
    radius_squared = r * r;
}

void BodyFinder::set_cone(const Vector3& apex, const Vector3& base_centre, float base_radius)
{
    kind = cone;
    position = apex;
    end = base_centre;
    radius = base_radius;
    set_axis();
}

void BodyFinder::set_cylinder(const Vector3& a, const Vector3& b, float r)
{
    kind = cylinder;
    position = a;
    end = b;
    radius = r;
    set_axis();
}

void BodyFinder::set_capsule(const Vector3& a, const Vector3& b, float r)
{
    kind = capsule;
    position = a;
    end = b;
    radius = r;
    set_axis();
}

void BodyFinder::set_box(const Vector3& minimum, const Vector3& maximum)
{
    kind = box;
    box_min = minimum;
    box_max = maximum;
}

// Takes a snapshot: if the object moves later, this must be called again. The inverse matrix lets
// contains test a world point in the object's own space, while the forward one places the volume
// for coarse_box and build_probe.
void BodyFinder::set_object(const Object3D& object)
{
    kind = bounding_volume;
    volume = object.bounding_volume();
    world_matrix = object.world;
    inverse_world_matrix = object.world;
    inverse_world_matrix.invert();
}

bool BodyFinder::contains(const Vector3& p, float extra_radius) const
{
    const Vector3 rel = p - position;
    const float t = body_finder_dot(rel, axis);
    const Vector3 q = rel - axis * t;
    const float q2 = body_finder_dot(q, q);
    switch (kind) {
    case sphere:
        return body_finder_dot(rel, rel) <= radius_squared;
    case cone:
        // t > 0 comes first because it guards the division and makes the squared length test
        // valid. The ratio compares squared slopes: with length 4 and base radius 3 the limit is
        // 9/16, so at t = 2 a point 1 off the axis (1/4) is inside and one 2 off (4/4) is outside.
        return t > 0.0f && t * t < length_squared && q2 / (t * t) < radius_squared / length_squared;
    case box:
        // Points on the faces count as inside. Bounds with minimum above maximum hold nothing,
        // which is the state of a finder whose box was never set.
        return box_min.x <= p.x && p.x <= box_max.x && box_min.y <= p.y && p.y <= box_max.y && box_min.z <= p.z &&
               p.z <= box_max.z;
    case bounding_volume:
        return volume.inside(inverse_world_matrix.transform_point(p));
    case touching_sphere:
        return std::sqrt(body_finder_dot(rel, rel)) <= radius + extra_radius;
    case capsule: {
        const float d1 = body_finder_dot(rel, rel);
        const Vector3 to_end = p - end;
        const float d2 = body_finder_dot(to_end, to_end);
        // A point at least the segment's length from one end is measured against the other end,
        // the rest against the axis line. With length 4 and radius 1, a point 0.5 past the end on
        // the axis has d1 = 20.25 >= 16, and d2 = 0.25 accepts it.
        if (d1 >= length_squared)
            return d2 <= radius_squared;
        if (d2 >= length_squared)
            return d1 <= radius_squared;
        return q2 <= radius_squared;
    }
    case cylinder:
        return t > 0.0f && t * t < length_squared && q2 < radius_squared;
    case broad_sphere:
    case all:
        return true;
    default:
        return false;
    }
}

bool BodyFinder::coarse_box(Vector3& minimum, Vector3& maximum) const
{
    // The shapes test squared distances against the radius squared, so a
    // negative radius holds what its magnitude holds.
    const float reach = std::fabs(radius);
    const Vector3 r{reach, reach, reach};
    switch (kind) {
    case sphere:
    case touching_sphere:
    case broad_sphere:
        minimum = position - r;
        maximum = position + r;
        return true;
    case cone:
        // The apex is a point and gets no padding; only the base is widened. Apex (0, 0, 0), base
        // centre (0, 0, 10) and radius 3 give (-3, -3, 0) to (3, 3, 13), which is larger than the
        // cone but cuts none of it off.
        minimum = body_finder_min(position, end - r);
        maximum = body_finder_max(position, end + r);
        return true;
    case cylinder:
    case capsule:
        minimum = body_finder_min(position - r, end - r);
        maximum = body_finder_max(position + r, end + r);
        return true;
    case box:
        minimum = box_min;
        maximum = box_max;
        return true;
    case bounding_volume: {
        const bool has_box = (volume.flags & BoundingVolume::box_valid) != 0;
        const bool has_sphere = (volume.flags & BoundingVolume::sphere_valid) != 0;
        if (!has_box && !has_sphere)
            return false;
        if (!has_box) {
            const Vector3 c = world_matrix.translation();
            const Vector3 s{volume.radius, volume.radius, volume.radius};
            minimum = c - s;
            maximum = c + s;
            return true;
        }
        // Rotation can make any corner the extreme one, so all eight are transformed before taking
        // bounds. The bits of i pick max over min for x, y and z: i = 5 is max.x, min.y, max.z.
        for (int i = 0; i < 8; ++i) {
            const Vector3 corner = world_matrix.transform_point({(i & 1) ? volume.max.x : volume.min.x,
                                                                (i & 2) ? volume.max.y : volume.min.y,
                                                                (i & 4) ? volume.max.z : volume.min.z});
            minimum = i == 0 ? corner : body_finder_min(minimum, corner);
            maximum = i == 0 ? corner : body_finder_max(maximum, corner);
        }
        return true;
    }
    default:
        return false;
    }
}

void BodyFinder::run(const plat::physics::DynamicsWorld* world, const std::function<void(Body*)>& add) const
{
    if (world == nullptr || kind == none)
        return;
    if (kind == all) {
        // The bodies of the simulation islands: the active ones, then the
        // sleeping ones. Fixed bodies belong to no island and are left out.
        const std::vector<plat::physics::RigidBody*> rigid = world->rigid_bodies();
        for (const bool active : {true, false})
            for (plat::physics::RigidBody* r : rigid)
                if (r->motion_type() != plat::physics::MOTION_FIXED && r->is_active() == active)
                    if (Body* body = body_of(*r))
                        add(body);
        return;
    }
    Vector3 lo, hi;
    if (!coarse_box(lo, hi))
        return;
    // Collected first, so that the function may start another query.
    const std::vector<plat::physics::WorldObject*> found =
        plat::physics::objects_in_box(world, to_physics_vector(lo), to_physics_vector(hi));
    // The list holds plain pointers that are read after earlier calls of add, so add must not
    // destroy bodies still waiting in it. Objects that belong to no Body are skipped.
    for (plat::physics::WorldObject* object : found)
        if (Body* body = body_of(*object))
            add(body);
}

void BodyFinder::build_probe()
{
    using namespace plat::physics;
    // Failure is the starting state, so each early return below, or an exception, leaves a probe
    // that touches nothing.
    probe_ = Probe::fail_all;
    probe_translation_ = {};
    std::vector<Vec3> points;
    switch (kind) {
    case sphere:
    case touching_sphere:
        // A radius of 0 is a point (a segment for the capsule); a negative
        // one spans what its magnitude spans, as the point test does. The
        // kit makes no shape of a radius that is not finite.
        if (!std::isfinite(radius))
            return;
        probe_shape_ = make_sphere(std::fabs(radius) * engine_to_physics);
        // The sphere is made about its own origin, so its place goes into the translation.
        // Capsules and hulls carry world positions in their points and keep a zero translation.
        probe_translation_ = to_physics_vector(position);
        probe_ = Probe::shape;
        return;
    case capsule:
        if (!std::isfinite(radius))
            return;
        probe_shape_ =
            make_capsule(to_physics_vector(position), to_physics_vector(end), std::fabs(radius) * engine_to_physics);
        probe_ = Probe::shape;
        return;
    case cone:
        points.push_back(to_physics_vector(position));
        // Nine points in all: the apex and an octagon inscribed in the base circle. The hull
        // therefore lies slightly within the round cone, at about 0.92 of the radius in the middle
        // of an octagon side.
        body_finder_circle(end, axis, radius, points);
        break;
    case cylinder: {
        std::vector<Vec3> at_start, at_end;
        body_finder_circle(position, axis, radius, at_start);
        body_finder_circle(end, axis, radius, at_end);
        for (int k = 0; k < 8; ++k) {
            points.push_back(at_start[static_cast<std::size_t>(k)]);
            points.push_back(at_end[static_cast<std::size_t>(k)]);
        }
        break;
    }
    case bounding_volume:
        if ((volume.flags & BoundingVolume::box_valid) == 0) {
            // A sphere alone: the sphere about the object's origin (the
            // corners of a box that is not valid bound nothing).
            if ((volume.flags & BoundingVolume::sphere_valid) == 0 || !(volume.radius > 0.0f) ||
                !std::isfinite(volume.radius))
                return;
            probe_shape_ = make_sphere(volume.radius * engine_to_physics);
            probe_translation_ = to_physics_vector(world_matrix.translation());
            probe_ = Probe::shape;
            return;
        }
        for (int i = 0; i < 8; ++i)
            points.push_back(to_physics_vector(world_matrix.transform_point(
                {(i & 1) ? volume.max.x : volume.min.x, (i & 2) ? volume.max.y : volume.min.y,
                 (i & 4) ? volume.max.z : volume.min.z})));
        break;
    case box:
    case broad_sphere:
    case all:
        // These kinds have no finer overlap test, so each body that run delivers is accepted.
        probe_ = Probe::pass_all;
        return;
    default:
        return;
    }
    ConvexHull hull;
    if (!compute_convex_hull(points, hull))
        return; // a flat or degenerate region touches nothing
    probe_shape_ = make_convex_vertices(hull.vertices, hull.planes, 0.05f);
    probe_ = Probe::shape;
}

// The setters do not reset probe_, so a region changed after the first call would still be tested
// with the old shape. A body without a rigid body overlaps only when the probe passes everything.
bool BodyFinder::intersects(const Body& body, const plat::physics::DynamicsWorld* world)
{
    if (probe_ == Probe::unbuilt) {
        try {
            build_probe();
        } catch (const std::invalid_argument&) {
            probe_ = Probe::fail_all; // a degenerate region touches nothing
        }
    }
    if (probe_ == Probe::pass_all)
        return true;
    if (probe_ == Probe::fail_all || probe_shape_ == nullptr || body.rigid_body() == nullptr)
        return false;
    plat::physics::Transform placement;
    placement.translation = probe_translation_;
    return plat::physics::shape_overlaps(world, *probe_shape_, placement, *body.rigid_body());
}

void draw_physics_box(const plat::physics::Vec3& minimum, const plat::physics::Vec3& maximum,
                      std::uint32_t colour, DebugLines& lines)
{
    const Vector3 lo = to_engine_vector(minimum);
    const Vector3 hi = to_engine_vector(maximum);
    Vector3 corner[8];
    for (int i = 0; i < 8; ++i)
        corner[i] = {(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z};
    // Linking a corner only to those with one more bit set draws each edge once: corner 0 links to
    // 1, 2 and 4, corner 7 to none, twelve lines in total.
    for (int i = 0; i < 8; ++i)
        for (int bit : {1, 2, 4})
            if ((i & bit) == 0)
                lines.add_line(corner[i], corner[i | bit], colour);
}

} // namespace tvx
