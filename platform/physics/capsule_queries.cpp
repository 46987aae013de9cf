/*
 * Sweeps an upright capsule through the Bullet world, or tests one at rest, and turns the contacts
 * Bullet reports into plain result records. Each query rejects unusable input first, then builds a
 * capsule on the stack and hands it to Bullet together with a collector. Bullet calls the
 * collector's addSingleResult during the test, and the query reads the collected result once the
 * test has returned. The two sweeps differ in what they do with the closest fraction: one lowers
 * it at each hit it keeps, the other leaves it alone.
 */
#include "platform/physics/capsule_queries.h"
#include "platform/physics/query_callback_internal.h"

#include <BulletCollision/CollisionDispatch/btCollisionObjectWrapper.h>
#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <cmath>

namespace plat::physics {

namespace {

bool capsule_query_finite(const Vec3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// A half height of 0 passes and gives a sphere. Infinity would satisfy the comparisons with 0, so
// finiteness is tested separately.
bool capsule_query_shape_ok(float half_height, float radius)
{
    return std::isfinite(half_height) && std::isfinite(radius) && radius > 0.0f && half_height >= 0.0f;
}

class CapsuleSweepCallback : public AcceptedObjectsCallback<btCollisionWorld::ConvexResultCallback>
{
  public:
    explicit CapsuleSweepCallback(RayQuery& filter) : AcceptedObjectsCallback(filter) {}

    btScalar addSingleResult(btCollisionWorld::LocalConvexResult& result, bool normal_in_world_space) override
    {
        // Equal fractions and NaN fail this test too, so the first of two equally close hits
        // stays. After a hit at 0.4, one at 0.5 is dropped.
        if (!(result.m_hitFraction < m_closestHitFraction))
            return m_closestHitFraction;
        const btCollisionObject* object = result.m_hitCollisionObject;
        // A normal is a direction, so only the object's rotation is applied, not its translation.
        btVector3 normal = normal_in_world_space
                               ? result.m_hitNormalLocal
                               : object->getWorldTransform().getBasis() * result.m_hitNormalLocal;
        const btScalar length = normal.length();
        // Tested before any state changes: a hit without a usable normal must not lower the
        // closest fraction, or it would hide a valid hit behind it.
        if (!(length > btScalar(1e-12)))
            return m_closestHitFraction;
        normal /= length;
        m_closestHitFraction = result.m_hitFraction;
        hit.hit = true;
        hit.object = WorldObject::from_bullet(object);
        hit.fraction = result.m_hitFraction;
        hit.normal = {normal.x(), normal.y(), normal.z()};
        // Despite its name, Bullet fills this member with a world-space point in a sweep, so it
        // needs no transform.
        hit.point = {result.m_hitPointLocal.x(), result.m_hitPointLocal.y(), result.m_hitPointLocal.z()};
        return m_closestHitFraction;
    }

    SweepHit hit;

};

// Returns the closest fraction unlowered, so that Bullet goes on reporting objects behind those
// already found.
class CapsuleSweepAllCallback : public AcceptedObjectsCallback<btCollisionWorld::ConvexResultCallback>
{
  public:
    explicit CapsuleSweepAllCallback(RayQuery& filter) : AcceptedObjectsCallback(filter) {}

    btScalar addSingleResult(btCollisionWorld::LocalConvexResult& result, bool normal_in_world_space) override
    {
        const btCollisionObject* object = result.m_hitCollisionObject;
        WorldObject* mine = WorldObject::from_bullet(object);
        btVector3 normal = normal_in_world_space
                               ? result.m_hitNormalLocal
                               : object->getWorldTransform().getBasis() * result.m_hitNormalLocal;
        const btScalar length = normal.length();
        // The object is the key for merging hits below, and sweep_capsule_all calls serial() on it
        // when sorting, so null must not enter the list.
        if (mine == nullptr || !(length > btScalar(1e-12)))
            return m_closestHitFraction;
        normal /= length;
        SweepHit hit;
        hit.hit = true;
        hit.object = mine;
        hit.fraction = result.m_hitFraction;
        hit.normal = {normal.x(), normal.y(), normal.z()};
        hit.point = {result.m_hitPointLocal.x(), result.m_hitPointLocal.y(), result.m_hitPointLocal.z()};
        // One contact per object: its closest.
        for (SweepHit& known : hits)
            if (known.object == mine) {
                // An object of several parts or triangles can report more than once: fractions 0.7
                // and then 0.3 leave one entry at 0.3.
                if (hit.fraction < known.fraction)
                    known = hit;
                return m_closestHitFraction;
            }
        hits.push_back(hit);
        return m_closestHitFraction;
    }

    std::vector<SweepHit> hits;

};

// Keeps the deepest contact. best.depth is also the threshold to beat, and the query presets it to
// the tolerance.
class CapsuleOverlapCallback : public AcceptedObjectsCallback<btCollisionWorld::ContactResultCallback>
{
  public:
    explicit CapsuleOverlapCallback(RayQuery& filter) : AcceptedObjectsCallback(filter) {}

    btScalar addSingleResult(btManifoldPoint& point, const btCollisionObjectWrapper* a, int, int,
                             const btCollisionObjectWrapper* b, int, int) override
    {
        // Bullet's distance is negative when shapes overlap: -0.03 becomes a depth of 0.03. With a
        // tolerance of 0.01, that contact is kept and a later one of 0.02 is not.
        const float depth = -static_cast<float>(point.getDistance());
        if (!(depth > best.depth))
            return 0;
        // The normal on b points from b towards a.
        const bool probe_is_a = a->getCollisionObject() == probe;
        const btCollisionObject* other = probe_is_a ? b->getCollisionObject() : a->getCollisionObject();
        WorldObject* mine = WorldObject::from_bullet(other);
        if (mine == nullptr)
            return 0;
        // Bullet may pass the probe on either side, so the normal is flipped when the probe is b,
        // to point towards the capsule in both cases.
        btVector3 normal = probe_is_a ? point.m_normalWorldOnB : -point.m_normalWorldOnB;
        const btScalar length = normal.length();
        if (!(length > btScalar(1e-12)))
            return 0;
        normal /= length;
        const btVector3 at = probe_is_a ? point.getPositionWorldOnB() : point.getPositionWorldOnA();
        best.overlapping = true;
        best.object = mine;
        best.depth = depth;
        best.normal = {normal.x(), normal.y(), normal.z()};
        best.point = {at.x(), at.y(), at.z()};
        return 0;
    }

    // Must be set before the contact test, since the sides are told apart by comparing with it.
    const btCollisionObject* probe = nullptr;
    CapsuleOverlap best;

};

} // namespace

SweepHit sweep_capsule(const DynamicsWorld* world, float half_height, float radius, const Vec3& from,
                       const Vec3& to, RayQuery& filter)
{
    if (world == nullptr || !capsule_query_shape_ok(half_height, radius) || !capsule_query_finite(from) ||
        !capsule_query_finite(to))
        return {};
    const btVector3 a(from.x, from.y, from.z);
    const btVector3 b(to.x, to.y, to.z);
    if ((b - a).length2() <= btScalar(0))
        return {};
    // Bullet takes the full distance between the cap centres: half height 0.5 and radius 0.3 give
    // 1.0 here and a capsule 1.6 tall.
    btCapsuleShapeZ capsule(radius, 2.0f * half_height);
    btTransform start = btTransform::getIdentity();
    start.setOrigin(a);
    btTransform end = btTransform::getIdentity();
    end.setOrigin(b);
    CapsuleSweepCallback callback(filter);
    world->bullet_world()->convexSweepTest(&capsule, start, end, callback, 0.0f);
    return callback.hit;
}

std::vector<SweepHit> sweep_capsule_all(const DynamicsWorld* world, float half_height, float radius,
                                        const Vec3& from, const Vec3& to, RayQuery& filter)
{
    if (world == nullptr || !capsule_query_shape_ok(half_height, radius) || !capsule_query_finite(from) ||
        !capsule_query_finite(to))
        return {};
    const btVector3 a(from.x, from.y, from.z);
    const btVector3 b(to.x, to.y, to.z);
    if ((b - a).length2() <= btScalar(0))
        return {};
    btCapsuleShapeZ capsule(radius, 2.0f * half_height);
    btTransform start = btTransform::getIdentity();
    start.setOrigin(a);
    btTransform end = btTransform::getIdentity();
    end.setOrigin(b);
    CapsuleSweepAllCallback callback(filter);
    world->bullet_world()->convexSweepTest(&capsule, start, end, callback, 0.0f);
    // Equal fractions are ordered by serial, so the result does not hang on Bullet's reporting
    // order: (0.5, serial 9), (0.2, serial 4), (0.5, serial 3) come out as serials 4, 3, 9.
    std::stable_sort(callback.hits.begin(), callback.hits.end(), [](const SweepHit& x, const SweepHit& y) {
        if (x.fraction != y.fraction)
            return x.fraction < y.fraction;
        return x.object->serial() < y.object->serial();
    });
    return callback.hits;
}

CapsuleOverlap deepest_capsule_overlap(const DynamicsWorld* world, float half_height, float radius,
                                       const Vec3& centre, float tolerance, RayQuery& filter)
{
    if (world == nullptr || !capsule_query_shape_ok(half_height, radius) || !capsule_query_finite(centre))
        return {};
    btCapsuleShapeZ capsule(radius, 2.0f * half_height);
    // The probe is not added to the world; it only lends the test a shape and a placement. It
    // keeps a pointer to the capsule, which must outlive the test.
    btCollisionObject probe;
    probe.setCollisionShape(&capsule);
    btTransform placement = btTransform::getIdentity();
    placement.setOrigin(btVector3(centre.x, centre.y, centre.z));
    probe.setWorldTransform(placement);
    CapsuleOverlapCallback callback(filter);
    callback.probe = &probe;
    // A NaN threshold would reject every contact, so a tolerance that is not finite, like a
    // negative one, counts as 0.
    callback.best.depth = std::isfinite(tolerance) && tolerance > 0.0f ? tolerance : 0.0f;
    world->bullet_world()->contactTest(&probe, callback);
    // Without an accepted contact, best.depth still holds the tolerance, so a fresh result is
    // returned to report a depth of 0.
    if (!callback.best.overlapping)
        return {};
    return callback.best;
}

} // namespace plat::physics
