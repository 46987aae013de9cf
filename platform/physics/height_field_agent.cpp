/*
 * Makes Bullet's contacts between convex bodies and height fields by standing a set of spheres in
 * for the body. For a registered pair of shape types the dispatcher asks a create function for an
 * agent, and the agent then runs whenever that pair is processed. It turns the convex shape into
 * spheres, moves their centres into the grid's space, asks collide_height_field_spheres for the
 * surface below them, and turns the answers back into world-space contacts. At most four of these
 * go into the agent's manifold. The create functions must live as long as the dispatcher that was
 * given their addresses.
 */
#include "platform/physics/height_field_agent_internal.h"

#include "platform/physics/height_field_shape.h"

#include <BulletCollision/CollisionDispatch/btActivatingCollisionAlgorithm.h>
#include <BulletCollision/CollisionDispatch/btCollisionObjectWrapper.h>
#include <BulletCollision/CollisionDispatch/btManifoldResult.h>
#include <BulletCollision/CollisionShapes/btMultiSphereShape.h>
#include <btBulletCollisionCommon.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace plat::physics {

namespace {

struct AgentSphere
{
    btVector3 centre; // the convex shape's own space
    btScalar radius;
};

// Points from -half to +half, spaced no wider than a cell (2 to 8 of them).
int height_field_agent_steps(btScalar half, btScalar cell)
{
    // Written as a negated test so that a NaN cell also gives just the two end points.
    if (!(cell > 0))
        return 2;
    // A half length of 1 with cells of 0.5 gives ceil(4) + 1 = 5 points, at -1, -0.5, 0, 0.5 and
    // 1. The upper clamp wins over the spacing: a half length of 5 asks for 21 points and gets 8,
    // about 1.43 apart.
    const btScalar count = std::ceil(2 * half / cell) + 1;
    return static_cast<int>(std::clamp<btScalar>(count, 2, 8));
}

// The spheres that stand for a convex shape; false for a kind the agent does
// not handle.
bool height_field_agent_spheres(const btCollisionShape& shape, btScalar cell, std::vector<AgentSphere>& out)
{
    // The caller passes the same vector on each call, so the last call's spheres have to go first.
    out.clear();
    switch (shape.getShapeType()) {
    case SPHERE_SHAPE_PROXYTYPE:
        out.push_back({btVector3(0, 0, 0), static_cast<const btSphereShape&>(shape).getRadius()});
        return true;
    case MULTI_SPHERE_SHAPE_PROXYTYPE: {
        const auto& multi = static_cast<const btMultiSphereShape&>(shape);
        for (int i = 0; i < multi.getSphereCount(); ++i)
            out.push_back({multi.getSpherePosition(i), multi.getSphereRadius(i)});
        // A long capsule also rests on the cells between its ends.
        if (multi.getSphereCount() == 2) {
            const btVector3 a = multi.getSpherePosition(0), b = multi.getSpherePosition(1);
            // The end spheres are already in the list, so the loop adds the inner points only: a
            // length of 2 over cells of 0.5 gives 5 steps and adds three spheres, at 1/4, 1/2 and
            // 3/4.
            const int steps = height_field_agent_steps((b - a).length() * btScalar(0.5), cell);
            // With unequal ends the smaller radius keeps the added spheres inside the hull of the
            // two.
            const btScalar r = std::min(multi.getSphereRadius(0), multi.getSphereRadius(1));
            for (int i = 1; i + 1 < steps; ++i)
                out.push_back({a.lerp(b, btScalar(i) / btScalar(steps - 1)), r});
        }
        return true;
    }
    case BOX_SHAPE_PROXYTYPE: {
        const auto& box = static_cast<const btBoxShape&>(shape);
        // The lattice spans the box without its margin and each sphere has the margin as its
        // radius, so together they reach the outer faces.
        const btVector3 h = box.getHalfExtentsWithoutMargin();
        const btScalar r = box.getMargin();
        int n[3];
        for (int axis = 0; axis < 3; ++axis)
            n[axis] = h[axis] > 0 ? height_field_agent_steps(h[axis], cell) : 1;
        // The points of a lattice over the box that lie on its surface.
        for (int i = 0; i < n[0]; ++i)
            for (int j = 0; j < n[1]; ++j)
                for (int k = 0; k < n[2]; ++k) {
                    // A 3 x 3 x 3 lattice keeps 26 of its 27 points. On an axis with a single
                    // point the index is both first and last, so a flat box keeps its whole
                    // lattice.
                    const bool surface =
                        i == 0 || i == n[0] - 1 || j == 0 || j == n[1] - 1 || k == 0 || k == n[2] - 1;
                    if (!surface)
                        continue;
                    const auto at = [](int index, int count, btScalar half) {
                        return count == 1 ? btScalar(0)
                                          : -half + 2 * half * btScalar(index) / btScalar(count - 1);
                    };
                    out.push_back({btVector3(at(i, n[0], h.x()), at(j, n[1], h.y()), at(k, n[2], h.z())), r});
                }
        return true;
    }
    case CONVEX_HULL_SHAPE_PROXYTYPE: {
        const auto& hull = static_cast<const btConvexHullShape&>(shape);
        const btVector3* points = hull.getUnscaledPoints();
        for (int i = 0; i < hull.getNumPoints(); ++i)
            out.push_back({points[i] * hull.getLocalScaling(), hull.getMargin()});
        return true;
    }
    default:
        return false;
    }
}

// One agent serves one pair of bodies and owns one manifold for its lifetime. The vectors are
// scratch space, kept as members so that their capacity is reused from call to call.
class HeightFieldAgent : public btActivatingCollisionAlgorithm
{
  public:
    HeightFieldAgent(const btCollisionAlgorithmConstructionInfo& ci, const btCollisionObjectWrapper* body0,
                     const btCollisionObjectWrapper* body1, bool swapped)
        : btActivatingCollisionAlgorithm(ci, body0, body1), swapped_(swapped)
    {
        // The manifold names the convex body first in either order. Normals point from the field
        // towards the convex body, and Bullet's result object compares the manifold's first body
        // with its own to see whether the two are swapped.
        const btCollisionObjectWrapper* convex = swapped ? body1 : body0;
        const btCollisionObjectWrapper* field = swapped ? body0 : body1;
        manifold_ = m_dispatcher->getNewManifold(convex->getCollisionObject(), field->getCollisionObject());
    }

    ~HeightFieldAgent() override
    {
        if (manifold_)
            m_dispatcher->releaseManifold(manifold_);
    }

    void processCollision(const btCollisionObjectWrapper* body0, const btCollisionObjectWrapper* body1,
                          const btDispatcherInfo&, btManifoldResult* result) override
    {
        const btCollisionObjectWrapper* convex = swapped_ ? body1 : body0;
        const btCollisionObjectWrapper* field = swapped_ ? body0 : body1;
        // Has to come before the calls that add or refresh points, since both work on the manifold
        // set here.
        result->setPersistentManifold(manifold_);
        // ShapeFactory::set stores the owning Shape in the user pointer.
        const auto* shape = static_cast<const Shape*>(field->getCollisionShape()->getUserPointer());
        const HeightFieldInfo* info = shape ? height_field_info(*shape) : nullptr;
        // The smaller of the two spacings is the cell size, so points are dense enough for the
        // finer axis. On this early exit the old points are still refreshed, which drops those
        // that have moved apart.
        if (info == nullptr ||
            !height_field_agent_spheres(*convex->getCollisionShape(), std::min(info->scale.x, info->scale.z),
                                        spheres_)) {
            result->refreshContactPoints();
            return;
        }
        // Into the grid's space: the field's own (centred) space, then from
        // its grid origin.
        const btTransform to_field = field->getWorldTransform().inverse() * convex->getWorldTransform();
        // grid_origin is where sample (0, 0) lies in the centred space, so it is subtracted: with
        // an origin of x = -4, a centre at x = 1 becomes x = 5 on the grid.
        const Vec3& origin = shape->grid_origin();
        queries_.resize(spheres_.size());
        answers_.resize(spheres_.size());
        for (std::size_t i = 0; i < spheres_.size(); ++i) {
            const btVector3 p = to_field(spheres_[i].centre);
            queries_[i] = {float(p.x() - origin.x), float(p.y() - origin.y), float(p.z() - origin.z),
                           float(spheres_[i].radius)};
        }
        collide_height_field_spheres(*info, queries_.data(), queries_.size(), answers_.data());
        const btMatrix3x3& basis = field->getWorldTransform().getBasis();
        // Points are also made a little before touching, up to the distance at which the manifold
        // would drop them again.
        const btScalar reach = manifold_->getContactBreakingThreshold();
        contacts_.clear();
        for (std::size_t i = 0; i < spheres_.size(); ++i) {
            const HeightFieldSphereResult& a = answers_[i];
            // The no-contact answer is the largest float, about 3.4e38, so it fails this test, as
            // does a NaN.
            if (!(a.distance < 3.0e38f))
                continue;
            // The separation along the normal: the distance from the plane of
            // the triangle below.
            const btScalar radius = spheres_[i].radius;
            // distance + radius is the height of the centre above the surface, and normal.y turns
            // that into the distance from the triangle's plane. On a 45 degree slope a centre 1
            // above the ground with radius 0.5 has distance 0.5, so depth is 1 * 0.707 - 0.5 =
            // 0.207.
            const btScalar depth = (btScalar(a.distance) + radius) * btScalar(a.normal.y) - radius;
            if (!(depth < reach))
                continue;
            const btVector3 normal = basis * btVector3(a.normal.x, a.normal.y, a.normal.z);
            const btVector3 centre = convex->getWorldTransform()(spheres_[i].centre);
            // Going back radius + depth along the normal from the centre lands on the triangle's
            // plane.
            contacts_.push_back({normal, centre - normal * (radius + depth), depth});
        }
        // The manifold keeps four points: the deepest, and those that span
        // the widest area with it, so that a body wider than its points'
        // spacing stands on its whole footprint whatever order they come in.
        reduce_contacts();
        for (const Contact& c : contacts_)
            result->addContactPoint(c.normal, c.point, c.depth);
        result->refreshContactPoints();
    }

    btScalar calculateTimeOfImpact(btCollisionObject*, btCollisionObject*, const btDispatcherInfo&,
                                   btManifoldResult*) override
    {
        // A fraction of 1 leaves the whole step to the body: this agent never shortens it.
        return 1;
    }

    void getAllContactManifolds(btManifoldArray& manifolds) override
    {
        if (manifold_)
            manifolds.push_back(manifold_);
    }

  private:
    struct Contact
    {
        btVector3 normal; // world space, up from the field
        btVector3 point;  // on the field's surface
        btScalar depth;   // negative when the body reaches below the surface
    };

    // Keeps at most four contacts: the deepest first, then each one that
    // adds the most to the span of those kept.
    void reduce_contacts()
    {
        if (contacts_.size() <= 4)
            return;
        // Entries before kept are chosen and those from kept on are still candidates; keep swaps a
        // candidate over the border, so nothing is lost or taken twice.
        std::size_t kept = 0;
        const auto keep = [this, &kept](std::size_t best) {
            std::swap(contacts_[kept], contacts_[best]);
            ++kept;
        };
        std::size_t deepest = 0;
        for (std::size_t i = 1; i < contacts_.size(); ++i)
            if (contacts_[i].depth < contacts_[deepest].depth)
                deepest = i;
        keep(deepest);
        while (kept < 4) {
            std::size_t best = kept;
            // Starts below zero so that a span of 0, from points that coincide, can still be
            // chosen.
            btScalar best_span = -1;
            for (std::size_t i = kept; i < contacts_.size(); ++i) {
                const btVector3& p = contacts_[i].point;
                btScalar span = 0;
                if (kept == 1) {
                    span = (p - contacts_[0].point).length2();
                } else {
                    // Sums twice the area of the triangles the candidate forms with each pair of
                    // kept points. With (0, 0) and (2, 0) kept, a candidate at (1, 1) scores 2 and
                    // one at (1, 3) scores 6 and wins.
                    for (std::size_t a = 0; a < kept; ++a)
                        for (std::size_t b = a + 1; b < kept; ++b)
                            span += (contacts_[a].point - p).cross(contacts_[b].point - p).length();
                }
                if (span > best_span) {
                    best_span = span;
                    best = i;
                }
            }
            keep(best);
        }
        contacts_.resize(4);
    }

    btPersistentManifold* manifold_ = nullptr;
    bool swapped_;
    std::vector<AgentSphere> spheres_;
    std::vector<HeightFieldSphere> queries_;
    std::vector<HeightFieldSphereResult> answers_;
    std::vector<Contact> contacts_;
};

class HeightFieldAgentFunc : public btCollisionAlgorithmCreateFunc
{
  public:
    explicit HeightFieldAgentFunc(bool swapped) { m_swapped = swapped; }

    btCollisionAlgorithm* CreateCollisionAlgorithm(btCollisionAlgorithmConstructionInfo& ci,
                                                   const btCollisionObjectWrapper* body0,
                                                   const btCollisionObjectWrapper* body1) override
    {
        // The dispatcher provides the memory, so the agent is built in place there and is not to
        // be released with delete.
        void* memory = ci.m_dispatcher1->allocateCollisionAlgorithm(sizeof(HeightFieldAgent));
        return new (memory) HeightFieldAgent(ci, body0, body1, m_swapped);
    }
};

} // namespace

struct HeightFieldAgents::Funcs
{
    HeightFieldAgentFunc convex_first{false};
    HeightFieldAgentFunc field_first{true};
};

HeightFieldAgents::HeightFieldAgents() : funcs_(std::make_unique<Funcs>()) {}

// Defined here because unique_ptr needs the complete Funcs to destroy it.
HeightFieldAgents::~HeightFieldAgents() = default;

void HeightFieldAgents::install(btCollisionDispatcher& dispatcher)
{
    // The dispatcher looks up the ordered pair of types, so both orders are registered, each with
    // the function that knows which side the field is on. Capsules arrive as multi-sphere shapes.
    for (int kind : {SPHERE_SHAPE_PROXYTYPE, MULTI_SPHERE_SHAPE_PROXYTYPE, BOX_SHAPE_PROXYTYPE,
                     CONVEX_HULL_SHAPE_PROXYTYPE}) {
        dispatcher.registerCollisionCreateFunc(kind, TERRAIN_SHAPE_PROXYTYPE, &funcs_->convex_first);
        dispatcher.registerCollisionCreateFunc(TERRAIN_SHAPE_PROXYTYPE, kind, &funcs_->field_first);
    }
}

} // namespace plat::physics
