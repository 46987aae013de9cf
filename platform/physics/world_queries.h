// Queries of a rigid-body world between steps: rays with a per-hit handler
// and an early-out fraction, swept spheres that keep the closest blocking
// contact, and sphere overlaps.
//
// Contract:
// - Lengths are physics units; fractions run from 0 at the start to 1 at the
//   end of the segment.
// - The query's filter sees every world object the cast meets (its root
//   object, never a child shape) before any hit of it is reported.
// - Height fields are one-sided: a ray hits one only where it passes from
//   above the surface to below it. Hits from below are dropped before the
//   handler sees them.
// - Normals are unit vectors in world space; a ray's normal faces the ray's
//   start, a height field's points up out of the surface.
// - A segment whose end points are not finite, or a world of null, hits
//   nothing; nothing is cast at all. A segment of zero length hits nothing.
#pragma once

#include "platform/physics/dynamics_world.h"

#include <cstdint>
#include <vector>

namespace plat::physics {

struct RayHitRecord
{
    WorldObject* object = nullptr; // the root world object hit
    Vec3 normal;
    float fraction = 1.0f;
    // The hit lies on a height field (the object's shape, or the one child
    // on its chain of single-child compounds).
    bool on_height_field = false;
    // Child index or triangle key within the object's shape; -1 when none.
    std::int32_t shape_key = -1;
};

class RayQuery
{
  public:
    virtual ~RayQuery() = default;
    // Whether the query may meet this object at all.
    virtual bool accepts(const WorldObject& object) = 0;
    // Called for every hit of an accepted object whose fraction lies below
    // the current early-out; answers the new early-out (the hit's fraction
    // to stop at it, the current early-out to go on through it).
    virtual float add_hit(const RayHitRecord& hit) = 0;
    // The early-out the cast starts with.
    virtual float initial_early_out() const { return 1.0f; }
};

void cast_ray(const DynamicsWorld* world, const Vec3& from, const Vec3& to, RayQuery& query);

struct SweepHit
{
    bool hit = false;
    WorldObject* object = nullptr;
    float fraction = 1.0f;
    Vec3 normal; // pointing from the object towards the sphere
    Vec3 point;
};

// Sweeps a sphere of the radius (its magnitude; a radius of 0 or a
// non-finite one hits nothing) from one point to the other and answers the
// closest contact with an object that the filter accepts. The filter's
// add_hit is not called. A sphere that already overlaps an object at the
// start does not hit that object.
SweepHit sweep_sphere(const DynamicsWorld* world, float radius, const Vec3& from, const Vec3& to, RayQuery& filter);

// The world objects that a sphere overlaps now, by creation order, that the
// filter accepts (add_hit is not called).
std::vector<WorldObject*> overlap_sphere(const DynamicsWorld* world, const Vec3& centre, float radius,
                                         RayQuery& filter);

// Bullet's own closest-hit ray test on the same world, without any filter
// of ours: the yardstick of our ray casts. True on a hit, with its fraction.
bool reference_closest_ray(const DynamicsWorld* world, const Vec3& from, const Vec3& to, float& fraction);

} // namespace plat::physics
