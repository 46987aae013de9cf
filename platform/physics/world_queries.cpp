/*
 * Answers ray, sweep, overlap and box questions about a DynamicsWorld through Bullet, in terms of
 * the layer's WorldObjects. A query converts its input and runs a Bullet test with a callback that
 * lives for that one call; a null world gives an empty answer. A ray passes its hits to the
 * RayQuery as they come, and the replies can shorten the ray, while a sweep keeps the closest hit.
 * Box and sphere overlaps gather objects in maps keyed by serial, so the order of the result does
 * not depend on Bullet's walk.
 */
#include "platform/physics/world_queries.h"
#include "platform/physics/query_callback_internal.h"

#include <BulletCollision/CollisionDispatch/btCollisionObjectWrapper.h>
#include <BulletCollision/CollisionShapes/btHeightfieldTerrainShape.h>
#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace plat::physics {

namespace {

bool world_query_finite(const Vec3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

btVector3 world_query_bt(const Vec3& v)
{
    return btVector3(v.x, v.y, v.z);
}

Vec3 world_query_vec(const btVector3& v)
{
    return {v.x(), v.y(), v.z()};
}

// The up direction, in world space, of the height field that a shape is
// (or holds on a chain of single-child compounds); false for other shapes.
bool world_query_height_field_up(const btCollisionShape* shape, const btTransform& placement, btVector3& up)
{
    for (int depth = 0; shape != nullptr && depth < 16; ++depth) {
        if (shape->getShapeType() == TERRAIN_SHAPE_PROXYTYPE) {
            up = placement.getBasis() * btVector3(0, 1, 0);
            return true;
        }
        if (shape->getShapeType() != COMPOUND_SHAPE_PROXYTYPE)
            return false;
        const auto* compound = static_cast<const btCompoundShape*>(shape);
        // A compound with several children has no single up direction, so it does not count as a
        // height field.
        if (compound->getNumChildShapes() != 1)
            return false;
        // Transforms multiply down the chain, so each child's turn counts: a height field turned
        // 90 degrees about X has its up at (0, 0, 1).
        const btTransform child = placement * compound->getChildTransform(0);
        return world_query_height_field_up(compound->getChildShape(0), child, up);
    }
    return false;
}

// Feeds usable hits to the RayQuery and lets it decide how much of the ray is still of interest.
// The two share m_closestHitFraction: it starts at the query's own value and addSingleResult can
// only shrink it.
class WorldQueryRayCallback : public btCollisionWorld::RayResultCallback
{
  public:
    WorldQueryRayCallback(RayQuery& query, const btVector3& direction) : query_(query), direction_(direction)
    {
        m_closestHitFraction = query.initial_early_out();
        m_flags = 0; // normals face the ray's start
    }

    bool needsCollision(btBroadphaseProxy* proxy) const override
    {
        // The query alone decides here; Bullet's group and mask filter is not called. Objects
        // without a WorldObject are passed over.
        const auto* object = static_cast<const btCollisionObject*>(proxy->m_clientObject);
        WorldObject* mine = WorldObject::from_bullet(object);
        return mine != nullptr && query_.accepts(*mine);
    }

    btScalar addSingleResult(btCollisionWorld::LocalRayResult& result, bool normal_in_world_space) override
    {
        const btCollisionObject* object = result.m_collisionObject;
        WorldObject* mine = WorldObject::from_bullet(object);
        const btScalar fraction = result.m_hitFraction;
        // Equal fractions pass, so surfaces at the same distance can each be reported; the negated
        // test also drops NaN.
        if (mine == nullptr || !(fraction <= m_closestHitFraction))
            return m_closestHitFraction;
        // The normal may come in the object's own axes and is then turned to world space, where
        // the up test below needs it.
        btVector3 normal = normal_in_world_space
                               ? result.m_hitNormalLocal
                               : object->getWorldTransform().getBasis() * result.m_hitNormalLocal;
        RayHitRecord hit;
        btVector3 up;
        if (world_query_height_field_up(object->getCollisionShape(), object->getWorldTransform(), up)) {
            // One-sided: only a ray going down through the surface hits it.
            if (!(normal.dot(up) > 0) || !(direction_.dot(up) < 0))
                return m_closestHitFraction;
            hit.on_height_field = true;
        }
        const btScalar length = normal.length();
        // A near-zero normal is left as it is, since dividing by its length would blow up rounding
        // noise.
        if (length > btScalar(1e-12))
            normal /= length;
        hit.object = mine;
        hit.normal = world_query_vec(normal);
        hit.fraction = fraction;
        // Bullet may pass no shape info, as for a plain convex shape; shape_key then keeps its
        // default.
        if (result.m_localShapeInfo != nullptr)
            hit.shape_key = result.m_localShapeInfo->m_triangleIndex;
        // The query's answer can cut the ray but not lengthen it. With the limit at 0.8 and a hit
        // at 0.5, an answer of 0.5 drops everything beyond, while 1.0 leaves the limit at 0.8 and
        // later hits up to there still arrive.
        const float next = query_.add_hit(hit);
        if (std::isfinite(next) && next < m_closestHitFraction)
            m_closestHitFraction = next;
        // The base class's hasHit() goes by this pointer.
        m_collisionObject = object;
        return m_closestHitFraction;
    }

  private:
    RayQuery& query_;
    btVector3 direction_;
};

class WorldQuerySweepCallback : public AcceptedObjectsCallback<btCollisionWorld::ConvexResultCallback>
{
  public:
    explicit WorldQuerySweepCallback(RayQuery& filter) : AcceptedObjectsCallback(filter) {}

    btScalar addSingleResult(btCollisionWorld::LocalConvexResult& result, bool normal_in_world_space) override
    {
        // Strictly closer, so of two hits at the same fraction the first stays.
        if (!(result.m_hitFraction < m_closestHitFraction))
            return m_closestHitFraction;
        const btCollisionObject* object = result.m_hitCollisionObject;
        m_closestHitFraction = result.m_hitFraction;
        btVector3 normal = normal_in_world_space
                               ? result.m_hitNormalLocal
                               : object->getWorldTransform().getBasis() * result.m_hitNormalLocal;
        const btScalar length = normal.length();
        if (length > btScalar(1e-12))
            normal /= length;
        hit.hit = true;
        hit.object = WorldObject::from_bullet(object);
        hit.fraction = result.m_hitFraction;
        hit.normal = world_query_vec(normal);
        // Unlike the normal, this needs no transform: Bullet gives the point in world space
        // despite the field's name.
        hit.point = world_query_vec(result.m_hitPointLocal);
        return m_closestHitFraction;
    }

    SweepHit hit;

};

class WorldQueryOverlapCallback : public AcceptedObjectsCallback<btCollisionWorld::ContactResultCallback>
{
  public:
    explicit WorldQueryOverlapCallback(RayQuery& filter) : AcceptedObjectsCallback(filter) {}

    btScalar addSingleResult(btManifoldPoint& point, const btCollisionObjectWrapper* a, int, int,
                             const btCollisionObjectWrapper* b, int, int) override
    {
        // Bullet can also report points that are merely near. A distance of exactly 0 counts as an
        // overlap here, unlike in WorldQueryPairCallback.
        if (point.getDistance() > 0)
            return 0;
        // The probe can be on either side of the pair, so both sides are looked at.
        for (const btCollisionObjectWrapper* side : {a, b}) {
            const btCollisionObject* object = side->getCollisionObject();
            if (object == probe)
                continue;
            // An object can yield several contact points; emplace keeps one entry per serial.
            if (WorldObject* mine = WorldObject::from_bullet(object))
                found.emplace(mine->serial(), mine);
        }
        return 0;
    }

    // Must be set before the test runs, or the probe is not skipped.
    const btCollisionObject* probe = nullptr;
    std::map<std::uint64_t, WorldObject*> found;

};

class WorldQueryBoxCallback : public btBroadphaseAabbCallback
{
  public:
    WorldQueryBoxCallback(const btVector3& min, const btVector3& max) : min_(min), max_(max) {}

    bool process(const btBroadphaseProxy* proxy) override
    {
        // The tree's leaves are fattened: test the proxy's own box again.
        if (!TestAabbAgainstAabb2(proxy->m_aabbMin, proxy->m_aabbMax, min_, max_))
            return true;
        const auto* object = static_cast<const btCollisionObject*>(proxy->m_clientObject);
        if (WorldObject* mine = WorldObject::from_bullet(object))
            found.emplace(mine->serial(), mine);
        return true;
    }

    std::map<std::uint64_t, WorldObject*> found;

  private:
    btVector3 min_;
    btVector3 max_;
};

class WorldQueryPairCallback : public btCollisionWorld::ContactResultCallback
{
  public:
    btScalar addSingleResult(btManifoldPoint& point, const btCollisionObjectWrapper*, int, int,
                             const btCollisionObjectWrapper*, int, int) override
    {
        // Only penetration counts: a distance of -0.01 sets touching, 0 does not.
        if (point.getDistance() < 0)
            touching = true;
        return 0;
    }
    bool touching = false;
};

} // namespace

std::vector<WorldObject*> objects_in_box(const DynamicsWorld* world, const Vec3& min, const Vec3& max)
{
    std::vector<WorldObject*> out;
    if (world == nullptr || !world_query_finite(min) || !world_query_finite(max))
        return out;
    WorldQueryBoxCallback callback(world_query_bt(min), world_query_bt(max));
    world->bullet_world()->getBroadphase()->aabbTest(world_query_bt(min), world_query_bt(max), callback);
    out.reserve(callback.found.size());
    // std::map walks in rising serial order, so the same objects give the same list. The pointers
    // are borrowed, not owned.
    for (const auto& entry : callback.found)
        out.push_back(entry.second);
    return out;
}

bool shape_overlaps(const DynamicsWorld* world, const Shape& shape, const Transform& placement,
                    const WorldObject& object)
{
    if (world == nullptr || shape.bullet_shape() == nullptr || object.bullet_object() == nullptr)
        return false;
    // The probe is not added to the world; contactPairTest runs the narrow test on this one pair
    // directly.
    btCollisionObject probe;
    probe.setCollisionShape(shape.bullet_shape());
    const float* m = placement.rotation;
    // btMatrix3x3 takes its values by rows, so m[0], m[1], m[2] form the first row of the
    // rotation.
    probe.setWorldTransform(btTransform(btMatrix3x3(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]),
                                        world_query_bt(placement.translation)));
    WorldQueryPairCallback callback;
    world->bullet_world()->contactPairTest(&probe, object.bullet_object(), callback);
    return callback.touching;
}

void cast_ray(const DynamicsWorld* world, const Vec3& from, const Vec3& to, RayQuery& query)
{
    if (world == nullptr || !world_query_finite(from) || !world_query_finite(to))
        return;
    const btVector3 a = world_query_bt(from);
    const btVector3 b = world_query_bt(to);
    // Bullet normalises the ray's direction, and a zero length would make that a division by zero.
    if ((b - a).length2() <= btScalar(0))
        return;
    // Fractions run along the whole segment: on a ray from x = 0 to x = 10, a hit at x = 4 has
    // fraction 0.4.
    WorldQueryRayCallback callback(query, b - a);
    world->bullet_world()->rayTest(a, b, callback);
}

SweepHit sweep_sphere(const DynamicsWorld* world, float radius, const Vec3& from, const Vec3& to, RayQuery& filter)
{
    // The sign is dropped, so -0.5 sweeps as 0.5; overlap_sphere refuses a negative radius
    // instead.
    radius = std::fabs(radius);
    if (world == nullptr || !std::isfinite(radius) || radius <= 0.0f || !world_query_finite(from) ||
        !world_query_finite(to))
        return {};
    const btVector3 a = world_query_bt(from);
    const btVector3 b = world_query_bt(to);
    if ((b - a).length2() <= btScalar(0))
        return {};
    btSphereShape sphere(radius);
    // Both ends keep the identity rotation, so the sweep is a pure translation.
    btTransform start = btTransform::getIdentity();
    start.setOrigin(a);
    btTransform end = btTransform::getIdentity();
    end.setOrigin(b);
    WorldQuerySweepCallback callback(filter);
    world->bullet_world()->convexSweepTest(&sphere, start, end, callback);
    return callback.hit;
}

std::vector<WorldObject*> overlap_sphere(const DynamicsWorld* world, const Vec3& centre, float radius,
                                         RayQuery& filter)
{
    std::vector<WorldObject*> out;
    if (world == nullptr || !world_query_finite(centre) || !std::isfinite(radius) || radius <= 0.0f)
        return out;
    // Shape and probe live on the stack for this one call and do not join the world.
    btSphereShape sphere(radius);
    btCollisionObject probe;
    probe.setCollisionShape(&sphere);
    btTransform placement = btTransform::getIdentity();
    placement.setOrigin(world_query_bt(centre));
    probe.setWorldTransform(placement);
    WorldQueryOverlapCallback callback(filter);
    callback.probe = &probe;
    world->bullet_world()->contactTest(&probe, callback);
    out.reserve(callback.found.size());
    for (const auto& entry : callback.found)
        out.push_back(entry.second);
    return out;
}

bool reference_closest_ray(const DynamicsWorld* world, const Vec3& from, const Vec3& to, float& fraction)
{
    if (world == nullptr)
        return false;
    const btVector3 a = world_query_bt(from);
    const btVector3 b = world_query_bt(to);
    // Bullet's own callback has no RayQuery filter and no one-sided rule for height fields, so the
    // answer can differ from cast_ray's. fraction is written only on a hit.
    btCollisionWorld::ClosestRayResultCallback callback(a, b);
    world->bullet_world()->rayTest(a, b, callback);
    if (!callback.hasHit())
        return false;
    fraction = callback.m_closestHitFraction;
    return true;
}

} // namespace plat::physics
