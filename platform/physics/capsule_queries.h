// Queries of an upright capsule (its axis along z) in a rigid-body world
// between steps: a swept capsule that keeps the closest contact, and the
// deepest overlap of a capsule at rest. Character movers are built on them.
//
// Contract:
// - Lengths are physics units; the capsule is `radius` thick around the
//   segment from (0, 0, -half_height) to (0, 0, +half_height) about its
//   centre.
// - The filter sees every world object before any contact with it counts;
//   its add_hit is never called.
// - A sweep ignores objects that the capsule overlaps at its start (ask
//   deepest_capsule_overlap for those); a sweep of zero length hits nothing.
// - Normals are unit vectors pointing from the object towards the capsule.
// - Non-finite points, a radius of 0 or less, a negative half height or a
//   null world give no contact; nothing is cast.
#pragma once

#include "platform/physics/world_queries.h"

#include <vector>

namespace plat::physics {

SweepHit sweep_capsule(const DynamicsWorld* world, float half_height, float radius, const Vec3& from,
                       const Vec3& to, RayQuery& filter);

// Every accepted object the sweep meets, with its closest contact, by
// fraction.
std::vector<SweepHit> sweep_capsule_all(const DynamicsWorld* world, float half_height, float radius,
                                        const Vec3& from, const Vec3& to, RayQuery& filter);

struct CapsuleOverlap
{
    bool overlapping = false;
    WorldObject* object = nullptr;
    float depth = 0.0f; // how far the capsule reaches into the object
    Vec3 normal;        // the way out, from the object towards the capsule
    Vec3 point;
};

// The deepest contact of a capsule centred at `centre` with an accepted
// object, when it reaches deeper than `tolerance`.
CapsuleOverlap deepest_capsule_overlap(const DynamicsWorld* world, float half_height, float radius,
                                       const Vec3& centre, float tolerance, RayQuery& filter);

} // namespace plat::physics
