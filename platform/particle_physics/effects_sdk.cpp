/*
 * Runs the effect scenes on Bullet: an Sdk owns scenes, a Scene owns actors and fluids, and an
 * Actor ties a rigid body to a compound of its shapes. A step takes two calls: simulate stores the
 * time, and fetch_results moves the bodies, reports new contacts and then steps the fluids, which
 * cast against the scene. Within a Bullet substep the world calls back into the Scene to combine
 * materials and to run the actors' limits and sleep timers. The pair filter, the materials and the
 * reports find an Actor through its body's user pointer.
 */
#include "platform/particle_physics/effects_sdk.h"

#include "platform/physics/physics_memory.h"

#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>
#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace plat::effects {

namespace {

// These five are shared by every Sdk of the process, not kept per kit. They outlive each kit, so a
// refusal that is set stays in force until it is cleared.
bool effects_hardware_claimed_flag = false;
bool effects_creation_refused_flag = false;
bool effects_scene_creation_refused_flag = false;
int effects_live_kits_count = 0;
// How many of the next create_mesh calls will read a damaged copy of their bytes; each such call
// takes one off.
int effects_damaged_meshes_count = 0;

// The nine rotation floats are row by row, the order btMatrix3x3 takes them in, and
// effects_from_bt writes them back as 3 * r + c. The rotation is passed on as it is, neither
// checked nor made orthonormal.
btTransform effects_to_bt(const Transform& t)
{
    const float* r = t.rotation;
    btMatrix3x3 basis(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]);
    return btTransform(basis, btVector3(t.translation.x, t.translation.y, t.translation.z));
}

Transform effects_from_bt(const btTransform& t)
{
    Transform out;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out.rotation[3 * r + c] = static_cast<float>(t.getBasis()[r][c]);
    out.translation = {static_cast<float>(t.getOrigin().x()), static_cast<float>(t.getOrigin().y()),
                       static_cast<float>(t.getOrigin().z())};
    return out;
}

// Tests for NaN and infinity only; a finite rotation that is skewed or scaled still passes.
bool effects_pose_finite(const Transform& t)
{
    for (float v : t.rotation)
        if (!std::isfinite(v))
            return false;
    return std::isfinite(t.translation.x) && std::isfinite(t.translation.y) && std::isfinite(t.translation.z);
}

// Puts the smaller group in the high half, so that both orders of a pair give one key: (3, 1) and
// (1, 3) both become 0x00010003.
std::uint32_t effects_pair_key(std::uint16_t a, std::uint16_t b)
{
    if (a > b)
        std::swap(a, b);
    return (std::uint32_t(a) << 16) | b;
}

// Needs the user pointer of each object to be an Actor or null. Objects without one give null, and
// callers must expect that.
Actor* effects_actor_of(const btCollisionObject* object)
{
    return object ? static_cast<Actor*>(object->getUserPointer()) : nullptr;
}

Vec3 effects_vec(const btVector3& v)
{
    return {static_cast<float>(v.x()), static_cast<float>(v.y()), static_cast<float>(v.z())};
}

// For 0.2 and 0.6 the minimum gives 0.2, the product 0.12, the maximum 0.6 and the average 0.4. A
// mode without a case of its own is averaged.
float effects_combine(int mode, float a, float b)
{
    switch (mode) {
    case COMBINE_MIN:
        return std::min(a, b);
    case COMBINE_MULTIPLY:
        return a * b;
    case COMBINE_MAX:
        return std::max(a, b);
    default:
        return 0.5f * (a + b);
    }
}

// The finite tests come with the sign tests because infinity would pass >= 0 alone. Values above 1
// are accepted.
bool effects_material_valid(const MaterialDescriptor& m)
{
    return std::isfinite(m.dynamic_friction) && std::isfinite(m.static_friction) &&
           std::isfinite(m.restitution) && m.dynamic_friction >= 0.0f && m.static_friction >= 0.0f &&
           m.restitution >= 0.0f;
}

// What Scene::material answers for an index it does not know. It has static storage, so the
// reference handed out stays valid.
const MaterialDescriptor effects_default_material{};

} // namespace

// Bullet's parts of an actor: the compound of its shapes and the shapes it
// made for them (cooked meshes keep their own).
struct Actor::Parts
{
    // Declared before the shapes it points to. The compound does not own its children: it holds
    // plain pointers into owned or into cooked meshes.
    std::unique_ptr<btCompoundShape> compound;
    std::vector<std::unique_ptr<btCollisionShape>> owned;
};

// The order matters: the body points to the compound, and the compound points to shapes that the
// cooked meshes own. Releasing a mesh may destroy its shape, so the meshes go last.
Actor::~Actor()
{
    body_.reset();
    parts_.reset();
    for (ShapeDescriptor& shape : shapes_)
        if (shape.mesh)
            shape.mesh->release();
}

// Only kinematic actors take a target; for others, or for a pose that is not finite, nothing
// changes. The body jumps to the pose at once, and the next step sees the way it came as motion.
void Actor::set_kinematic_target(const Transform& pose)
{
    if (!kinematic_ || !body_ || !effects_pose_finite(pose))
        return;
    // The pose before the move stays the interpolation pose, so that Bullet
    // derives the actor's velocity from the move.
    body_->setInterpolationWorldTransform(body_->getWorldTransform());
    body_->setWorldTransform(effects_to_bt(pose));
    // Forced, because without the argument Bullet ignores the call for static and kinematic
    // bodies.
    body_->activate(true);
}

Vec3 Actor::linear_velocity() const
{
    const btVector3& v = body_->getLinearVelocity();
    return {static_cast<float>(v.x()), static_cast<float>(v.y()), static_cast<float>(v.z())};
}

// A NaN or an infinity in one component makes the sum non-finite, so one test covers all three.
// Infinities of opposite sign add up to NaN and are caught too. Static and kinematic bodies are
// left alone, as their motion does not come from the solver.
void Actor::set_linear_velocity(const Vec3& v)
{
    if (body_->isStaticOrKinematicObject() || !std::isfinite(v.x + v.y + v.z))
        return;
    body_->setLinearVelocity(btVector3(v.x, v.y, v.z));
    // A sleeping body is not moved by Bullet, so the new velocity would have no effect until
    // something else woke it.
    body_->activate(true);
}

void Actor::set_angular_velocity(const Vec3& v)
{
    if (body_->isStaticOrKinematicObject() || !std::isfinite(v.x + v.y + v.z))
        return;
    body_->setAngularVelocity(btVector3(v.x, v.y, v.z));
    body_->activate(true);
}

// Both values are taken or neither: one that is not finite leaves the old pair in place. Finite
// values are held to 0 to 1.
void Actor::set_damping(float linear, float angular)
{
    if (std::isfinite(linear) && std::isfinite(angular))
        body_->setDamping(std::clamp(linear, 0.0f, 1.0f), std::clamp(angular, 0.0f, 1.0f));
}

bool Actor::sleeping() const
{
    return !body_->isStaticOrKinematicObject() && body_->getActivationState() == ISLAND_SLEEPING;
}

Vec3 Actor::angular_velocity() const
{
    return effects_vec(body_->getAngularVelocity());
}

// Runs once per Bullet substep of h seconds, after the solver. It first caps the spin and then
// advances the actor's own sleep timer, so the slowness test sees the capped spin.
void Actor::after_substep(float h)
{
    if (body_->isStaticOrKinematicObject())
        return;
    // A negative limit means no limit, while 0 stops all spin. Scaling the vector keeps its axis:
    // at speed 20 with a limit of 5 it is multiplied by 0.25. The division is sound because speed
    // is above a limit of at least 0.
    if (max_angular_velocity_ >= 0.0f) {
        const btVector3 w = body_->getAngularVelocity();
        const btScalar speed = w.length();
        if (speed > max_angular_velocity_)
            body_->setAngularVelocity(w * (max_angular_velocity_ / speed));
    }
    // Without a wake-up counter the sleeping is left to Bullet's own deactivation.
    if (wake_up_counter_ <= 0.0f || body_->getActivationState() == ISLAND_SLEEPING)
        return;
    const bool slow = body_->getLinearVelocity().length() < sleep_linear_ &&
                      body_->getAngularVelocity().length() < sleep_angular_;
    // One fast substep puts the whole time back, so only an unbroken slow stretch leads to sleep.
    // With a counter of 0.5 and substeps of 0.125 the timer goes 0.375, 0.25, 0.125, 0, and the
    // body sleeps on the fourth.
    if (!slow) {
        sleep_timer_ = wake_up_counter_;
        return;
    }
    sleep_timer_ -= h;
    if (sleep_timer_ > 0.0f)
        return;
    // The rest of the motion is cleared so that a body woken later does not carry on with its old
    // drift.
    body_->setLinearVelocity(btVector3(0, 0, 0));
    body_->setAngularVelocity(btVector3(0, 0, 0));
    // Must be the forced call: create_actor put the body in DISABLE_DEACTIVATION, and Bullet's
    // plain setActivationState does not change a body in that state.
    body_->forceActivationState(ISLAND_SLEEPING);
}

Transform Actor::global_pose() const
{
    return body_ ? effects_from_bt(body_->getWorldTransform()) : Transform::identity();
}

namespace {

// The scene's Bullet world: after the contacts of a substep are found their
// materials are combined the scene's way, and after the substep the
// actors' limits and sleep timers run.
class EffectsDynamicsWorld : public btDiscreteDynamicsWorld
{
  public:
    EffectsDynamicsWorld(Scene& scene, btDispatcher* dispatcher, btBroadphaseInterface* broadphase,
                         btConstraintSolver* solver, btCollisionConfiguration* configuration)
        : btDiscreteDynamicsWorld(dispatcher, broadphase, solver, configuration), scene_(scene)
    {}
    void performDiscreteCollisionDetection() override
    {
        // The base call fills the manifolds with Bullet's own friction and restitution. The
        // combining has to follow it, and the solver, which runs later in the substep, then uses
        // the scene's values.
        btDiscreteDynamicsWorld::performDiscreteCollisionDetection();
        combine(scene_);
    }
    // Must be set before the first step, since it is called without a test and an empty
    // std::function throws. Scene::Parts sets it right after making the world.
    std::function<void(Scene&)> combine;

  private:
    Scene& scene_;
};

} // namespace

// The scene's Bullet world, and the pair filter that applies the group
// tables.
struct Scene::Parts : btOverlapFilterCallback
{
    // The dispatcher is built from the configuration, which works because the configuration is
    // declared first. Members below must keep that order.
    explicit Parts(Scene& owner) : scene(owner), dispatcher(&configuration)
    {
        auto effects_world =
            std::make_unique<EffectsDynamicsWorld>(owner, &dispatcher, &broadphase, &solver, &configuration);
        effects_world->combine = [](Scene& s) { s.combine_materials(); };
        world = std::move(effects_world);
        // This replaces Bullet's default group and mask test altogether, so
        // needBroadphaseCollision has to make that test itself.
        world->getPairCache()->setOverlapFilterCallback(this);
        // Bullet calls this after each substep. The second argument becomes the world's user info,
        // from which the callback gets its Scene back.
        world->setInternalTickCallback(
            [](btDynamicsWorld* w, btScalar h) {
                static_cast<Scene*>(w->getWorldUserInfo())->after_substep(static_cast<float>(h));
            },
            &owner);
    }
    // The world goes while the dispatcher, broadphase and solver it refers to still exist; its
    // destructor uses the first two to clean up its proxies.
    ~Parts() override { world.reset(); }

    // Bullet asks this when a pair of bounding boxes is about to enter the pair cache. A pair
    // refused here never gets a manifold, so it has no contacts and no reports. Changes to the
    // group tables act on pairs that are added afterwards.
    bool needBroadphaseCollision(btBroadphaseProxy* p0, btBroadphaseProxy* p1) const override
    {
        // Bullet's usual rule: each side's mask must accept the other side's group. It keeps
        // static bodies from being paired with one another.
        if ((p0->m_collisionFilterGroup & p1->m_collisionFilterMask) == 0 ||
            (p1->m_collisionFilterGroup & p0->m_collisionFilterMask) == 0)
            return false;
        const Actor* a = effects_actor_of(static_cast<const btCollisionObject*>(p0->m_clientObject));
        const Actor* b = effects_actor_of(static_cast<const btCollisionObject*>(p1->m_clientObject));
        if (!a || !b)
            return true;
        // A pair flag of 1 switches collision off for two actor groups; report_contacts looks for
        // 2, so reported pairs still collide.
        if (scene.group_pair_flags(a->group(), b->group()) == 1)
            return false;
        // Only the first shape of each actor is asked for its group; the groups of further shapes
        // play no part in the filter.
        if (!a->shapes().empty() && !b->shapes().empty() &&
            !scene.group_collision(a->shapes().front().group, b->shapes().front().group))
            return false;
        return true;
    }

    Scene& scene;
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher;
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    std::unique_ptr<btDiscreteDynamicsWorld> world;
    // The fluid triangles: kept out of the world, so that only the fluids'
    // casts meet them.
    std::vector<int> fluid_indices;
    std::unique_ptr<btTriangleIndexVertexArray> fluid_mesh;
    std::unique_ptr<btBvhTriangleMeshShape> fluid_shape;
    std::unique_ptr<btCollisionObject> fluid_object;
};

Scene::Scene(const SceneDescriptor& descriptor) : descriptor_(descriptor)
{
    // All bits set: every group collides with every other until set_group_collision clears a pair.
    std::fill(std::begin(group_collision_), std::end(group_collision_), 0xffffffffu);
    // Comes before Parts, whose construction makes the scene's first Bullet objects. Parts in turn
    // must exist before set_gravity, which reaches for the world.
    plat::physics::install_memory_hooks();
    parts_ = std::make_unique<Parts>(*this);
    set_gravity(descriptor.gravity);
}

// Keeps a copy beside Bullet's, because the fluids are stepped outside the world and are handed
// gravity_. A vector with a component that is not finite is ignored and the old gravity stays.
void Scene::set_gravity(const Vec3& g)
{
    if (!std::isfinite(g.x) || !std::isfinite(g.y) || !std::isfinite(g.z))
        return;
    gravity_ = g;
    parts_->world->setGravity(btVector3(g.x, g.y, g.z));
}

Fluid* Scene::create_fluid(const FluidDescriptor& descriptor)
{
    // Held by pointer, so the address given to the caller stays good when the list grows. The
    // scene remains the owner until release_fluid or its own end.
    fluids_.push_back(std::make_unique<Fluid>(descriptor));
    return fluids_.back().get();
}

void Scene::release_fluid(Fluid* fluid)
{
    fluids_.erase(std::remove_if(fluids_.begin(), fluids_.end(),
                                 [fluid](const std::unique_ptr<Fluid>& f) { return f.get() == fluid; }),
                  fluids_.end());
}

// Replaces the fluid triangles as a whole. The bytes are read into locals first, so a failed read
// leaves the old triangles working.
bool Scene::load_fluid_triangles(MemoryReadBuffer& in, std::string& error)
{
    FluidCookingValues values;
    std::vector<Vec3> triangles;
    if (!read_cooked_fluid_triangles(in, values, triangles, error))
        return false;
    Parts& p = *parts_;
    // Bullet's mesh reads straight from fluid_triangles_ and fluid_indices without copying them.
    // Whatever points there has to go before the arrays change, and the user goes before the used:
    // object, shape, mesh.
    p.fluid_object.reset();
    p.fluid_shape.reset();
    p.fluid_mesh.reset();
    fluid_triangles_ = std::move(triangles);
    fluid_cooking_values_ = values;
    const std::size_t n = fluid_triangles_.size();
    // An empty set is a success. The object stays null, which tells cast_ray and fetch_results
    // that there are no fluid triangles.
    if (n == 0)
        return true;
    // The vertices already come three to a triangle, so each is its own index: 6 vertices give
    // indices 0 to 5 and 2 triangles. Bullet's mesh array wants indices all the same.
    p.fluid_indices.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        p.fluid_indices[i] = static_cast<int>(i);
    btIndexedMesh part;
    part.m_numTriangles = static_cast<int>(n / 3);
    part.m_triangleIndexBase = reinterpret_cast<const unsigned char*>(p.fluid_indices.data());
    part.m_triangleIndexStride = 3 * sizeof(int);
    part.m_numVertices = static_cast<int>(n);
    // PHY_FLOAT with this stride needs Vec3 to begin with its three floats. From here on neither
    // array may be resized while the mesh exists.
    part.m_vertexBase = reinterpret_cast<const unsigned char*>(fluid_triangles_.data());
    part.m_vertexStride = sizeof(Vec3);
    part.m_indexType = PHY_INTEGER;
    part.m_vertexType = PHY_FLOAT;
    p.fluid_mesh = std::make_unique<btTriangleIndexVertexArray>();
    p.fluid_mesh->addIndexedMesh(part, PHY_INTEGER);
    p.fluid_shape = std::make_unique<btBvhTriangleMeshShape>(p.fluid_mesh.get(), true, true);
    p.fluid_object = std::make_unique<btCollisionObject>();
    p.fluid_object->setCollisionShape(p.fluid_shape.get());
    p.fluid_object->setCollisionFlags(btCollisionObject::CF_STATIC_OBJECT);
    return true;
}

// Finds the nearest hit on the segment among the actors and the fluid triangles. Up to three casts
// share the same ends, so their hit fractions compare directly: 0.25 beats 0.4. A segment of
// practically no length hits nothing, and hit is left untouched when the answer is false.
bool Scene::cast_ray(const Vec3& from, const Vec3& to, FluidHit& hit) const
{
    const btVector3 a(from.x, from.y, from.z);
    const btVector3 b(to.x, to.y, to.z);
    if (!(a - b).fuzzyZero()) {
        // Each cast below is a callback of its own, so that a farther hit of
        // one never replaces a nearer hit of another.
        const auto take_nearer = [](btCollisionWorld::ClosestRayResultCallback& result,
                                    const btCollisionWorld::ClosestRayResultCallback& other) {
            // On equal fractions the hit already held stays.
            if (other.hasHit() &&
                (!result.hasHit() || other.m_closestHitFraction < result.m_closestHitFraction)) {
                result.m_closestHitFraction = other.m_closestHitFraction;
                result.m_collisionObject = other.m_collisionObject;
                result.m_hitNormalWorld = other.m_hitNormalWorld;
                result.m_hitPointWorld = other.m_hitPointWorld;
            }
        };
        btCollisionWorld::ClosestRayResultCallback result(a, b);
        // The default cast misses boxes from starts within their margin,
        // where fluid particles rest; this one never meets a hull, whose
        // margin is 0, so scenes with hulls cast the default way as well.
        result.m_flags |= btTriangleRaycastCallback::kF_UseGjkConvexCastRaytest;
        parts_->world->rayTest(a, b, result);
        if (hull_actors_ > 0) {
            btCollisionWorld::ClosestRayResultCallback hulls(a, b);
            parts_->world->rayTest(a, b, hulls);
            take_nearer(result, hulls);
        }
        if (const btCollisionObject* triangles = parts_->fluid_object.get()) {
            btCollisionWorld::ClosestRayResultCallback own(a, b);
            btTransform start, end;
            start.setIdentity();
            start.setOrigin(a);
            end.setIdentity();
            end.setOrigin(b);
            // The object is not in the world, so rayTest cannot find it and it is cast against
            // singly. The cast takes transforms for its ends; only their origins differ.
            btCollisionWorld::rayTestSingle(start, end, const_cast<btCollisionObject*>(triangles),
                                            triangles->getCollisionShape(), triangles->getWorldTransform(),
                                            own);
            take_nearer(result, own);
        }
        if (result.hasHit()) {
            hit.point = {static_cast<float>(result.m_hitPointWorld.x()),
                         static_cast<float>(result.m_hitPointWorld.y()),
                         static_cast<float>(result.m_hitPointWorld.z())};
            const btVector3 n = result.m_hitNormalWorld.normalized();
            hit.normal = {static_cast<float>(n.x()), static_cast<float>(n.y()), static_cast<float>(n.z())};
            // The fluid triangles are a plain collision object, not a rigid body, so the upcast
            // gives null: they count as static and their surface velocity is zero.
            const btRigidBody* body = btRigidBody::upcast(result.m_collisionObject);
            hit.is_static = body == nullptr || body->isStaticObject();
            const btVector3 v = body != nullptr ? body->getLinearVelocity() : btVector3(0, 0, 0);
            hit.surface_velocity = {static_cast<float>(v.x()), static_cast<float>(v.y()),
                                    static_cast<float>(v.z())};
            return true;
        }
    }
    return false;
}

// Goes over the manifolds between contact detection and solving, and overwrites the friction and
// restitution of every contact point. It has to run in each substep, as the choice between static
// and dynamic friction follows the present sliding speed.
void Scene::combine_materials()
{
    btDispatcher* dispatcher = parts_->world->getDispatcher();
    for (int i = 0; i < dispatcher->getNumManifolds(); ++i) {
        btPersistentManifold* m = dispatcher->getManifoldByIndexInternal(i);
        const Actor* a = effects_actor_of(m->getBody0());
        const Actor* b = effects_actor_of(m->getBody1());
        if (!a || !b)
            continue;
        const MaterialDescriptor& ma = material(a->material());
        const MaterialDescriptor& mb = material(b->material());
        // When two materials ask for different modes, the one with the larger mode value wins, so
        // the result does not depend on which body comes first.
        const int friction_mode = std::max(ma.friction_combine, mb.friction_combine);
        const int restitution_mode = std::max(ma.restitution_combine, mb.restitution_combine);
        const float restitution = effects_combine(restitution_mode, ma.restitution, mb.restitution);
        const float sliding = effects_combine(friction_mode, ma.dynamic_friction, mb.dynamic_friction);
        const float sticking = effects_combine(friction_mode, ma.static_friction, mb.static_friction);
        const auto* ra = btRigidBody::upcast(m->getBody0());
        const auto* rb = btRigidBody::upcast(m->getBody1());
        for (int k = 0; k < m->getNumContacts(); ++k) {
            btManifoldPoint& p = m->getContactPoint(k);
            btVector3 relative(0, 0, 0);
            // Each point's velocity includes the body's spin, and so needs the point relative to
            // the centre of mass.
            if (ra && rb)
                relative =
                    ra->getVelocityInLocalPoint(p.getPositionWorldOnA() - ra->getCenterOfMassPosition()) -
                    rb->getVelocityInLocalPoint(p.getPositionWorldOnB() - rb->getCenterOfMassPosition());
            // Taking out the part along the normal leaves the sliding speed. A relative velocity
            // of (3, -4, 0) on a normal of (0, 1, 0) leaves (3, 0, 0), a speed of 3. Below
            // kStickingSpeed the static friction applies, otherwise the dynamic one.
            const btVector3 tangential = relative - p.m_normalWorldOnB * relative.dot(p.m_normalWorldOnB);
            p.m_combinedRestitution = restitution;
            p.m_combinedFriction = tangential.length() < kStickingSpeed ? sticking : sliding;
        }
    }
}

void Scene::after_substep(float h)
{
    for (Actor* a : actors_)
        a->after_substep(h);
}

// Gives the lowest free index from 1 up, or 0 when the descriptor is invalid or no index is left.
// The table is kept sorted by index, and the search relies on that: with 1, 2 and 4 taken it stops
// at 4 and gives 3.
std::uint16_t Scene::create_material(const MaterialDescriptor& descriptor)
{
    if (!effects_material_valid(descriptor))
        return 0;
    std::uint16_t index = 1;
    for (const auto& entry : materials_) {
        if (entry.first != index)
            break;
        ++index;
    }
    // With all of 1 to 65535 taken, the 16-bit index has wrapped round to 0.
    if (index == 0)
        return 0;
    auto at = std::lower_bound(materials_.begin(), materials_.end(), index,
                               [](const auto& entry, std::uint16_t i) { return entry.first < i; });
    materials_.insert(at, {index, descriptor});
    return index;
}

// Actors store the index and not the material, so those still using it get the default from now
// on, or the new material once create_material hands the index out again.
void Scene::release_material(std::uint16_t index)
{
    materials_.erase(std::remove_if(materials_.begin(), materials_.end(),
                                    [index](const auto& entry) { return entry.first == index; }),
                     materials_.end());
}

// The reference may point into the table, so it must not be kept across a create or release of a
// material.
const MaterialDescriptor& Scene::material(std::uint16_t index) const
{
    for (const auto& entry : materials_)
        if (entry.first == index)
            return entry.second;
    return effects_default_material;
}

// Each body leaves the world before its actor is deleted, as the world holds plain pointers to
// bodies. The world itself goes last.
Scene::~Scene()
{
    for (Actor* a : actors_) {
        parts_->world->removeRigidBody(a->body_.get());
        delete a;
    }
    actors_.clear();
    parts_.reset();
}

// Checks all shapes before it touches the scene or takes a mesh reference, so every early null
// return leaves nothing behind: the shapes made so far go with parts. The scene owns the actor it
// returns.
Actor* Scene::create_actor(const ActorDescriptor& descriptor)
{
    if (descriptor.shapes.empty() || !effects_pose_finite(descriptor.global_pose))
        return nullptr;
    auto parts = std::make_unique<Actor::Parts>();
    parts->compound = std::make_unique<btCompoundShape>();
    std::vector<ShapeDescriptor> shapes;
    for (const ShapeDescriptor* d : descriptor.shapes) {
        if (!d || !effects_pose_finite(d->local_pose))
            return nullptr;
        btCollisionShape* child = nullptr;
        switch (d->type) {
        case SHAPE_DESC_SPHERE:
            // Written as a negated comparison so that NaN, for which every comparison is false, is
            // refused too.
            if (!(d->radius > 0.0f) || !std::isfinite(d->radius))
                return nullptr;
            parts->owned.push_back(std::make_unique<btSphereShape>(d->radius));
            child = parts->owned.back().get();
            break;
        case SHAPE_DESC_BOX:
            if (!(d->half_extents.x >= 0.0f && d->half_extents.y >= 0.0f && d->half_extents.z >= 0.0f) ||
                !std::isfinite(d->half_extents.x + d->half_extents.y + d->half_extents.z))
                return nullptr;
            parts->owned.push_back(std::make_unique<btBoxShape>(
                btVector3(d->half_extents.x, d->half_extents.y, d->half_extents.z)));
            child = parts->owned.back().get();
            break;
        case SHAPE_DESC_CAPSULE:
            if (!(d->radius > 0.0f) || !(d->height >= 0.0f) || !std::isfinite(d->radius + d->height))
                return nullptr;
            // Bullet's height runs between the centres of the two end spheres, along the local y
            // axis: radius 0.5 and height 1 make a capsule 2 tall. A height of 0 is allowed.
            parts->owned.push_back(std::make_unique<btCapsuleShape>(d->radius, d->height));
            child = parts->owned.back().get();
            break;
        case SHAPE_DESC_CONVEX:
        case SHAPE_DESC_TRIANGLE_MESH:
            if (!d->mesh || !d->mesh->bullet_shape())
                return nullptr;
            // The shape stays the mesh's own and may be shared by several actors, so it is not put
            // in owned.
            child = d->mesh->bullet_shape();
            break;
        default:
            return nullptr;
        }
        parts->compound->addChildShape(effects_to_bt(d->local_pose), child);
        shapes.push_back(*d);
    }
    // The kinematic flag wins over a mass. An actor with no body, or with a mass that is not
    // finite and positive, becomes static.
    const bool kinematic = descriptor.body && (descriptor.body->flags & BODY_FLAG_KINEMATIC) != 0;
    // A body that is not kinematic and has a mass moves on its own (debris).
    const bool dynamic =
        descriptor.body && !kinematic && descriptor.body->mass > 0.0f && std::isfinite(descriptor.body->mass);
    btVector3 inertia(0, 0, 0);
    if (dynamic)
        parts->compound->calculateLocalInertia(descriptor.body->mass, inertia);
    // A mass of 0 is how Bullet knows a body that forces do not move; it serves static and
    // kinematic actors alike.
    btRigidBody::btRigidBodyConstructionInfo info(dynamic ? descriptor.body->mass : 0.0f, nullptr,
                                                  parts->compound.get(), inertia);
    auto body = std::make_unique<btRigidBody>(info);
    body->setWorldTransform(effects_to_bt(descriptor.global_pose));
    // Both poses start equal, so the first step does not read the placing of the actor as
    // movement.
    body->setInterpolationWorldTransform(body->getWorldTransform());
    if (kinematic) {
        body->setCollisionFlags(body->getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
        // A kinematic body is moved from outside, and Bullet must not put it to sleep between two
        // targets.
        body->setActivationState(DISABLE_DEACTIVATION);
    } else if (!dynamic) {
        body->setCollisionFlags(body->getCollisionFlags() | btCollisionObject::CF_STATIC_OBJECT);
    }
    // The actor keeps its meshes for as long as it lives.
    for (ShapeDescriptor& shape : shapes)
        if (shape.mesh)
            shape.mesh->add_ref();
    auto* actor = new Actor();
    actor->hull_ = std::any_of(shapes.begin(), shapes.end(),
                               [](const ShapeDescriptor& d) { return d.type == SHAPE_DESC_CONVEX; });
    // cast_ray makes its second world cast only while this count is above 0, so release_actor has
    // to take off what is added here.
    hull_actors_ += actor->hull_ ? 1 : 0;
    actor->kinematic_ = kinematic;
    // An actor has a single material, that of its first shape; combine_materials looks no further.
    actor->material_ = shapes.front().material;
    if (dynamic) {
        const BodyDescriptor& d = *descriptor.body;
        body->setDamping(std::isfinite(d.linear_damping) ? std::clamp(d.linear_damping, 0.0f, 1.0f) : 0.0f,
                         std::isfinite(d.angular_damping) ? std::clamp(d.angular_damping, 0.0f, 1.0f) : 0.0f);
        const Vec3& v = d.linear_velocity;
        const Vec3& w = d.angular_velocity;
        if (std::isfinite(v.x + v.y + v.z))
            body->setLinearVelocity(btVector3(v.x, v.y, v.z));
        if (std::isfinite(w.x + w.y + w.z))
            body->setAngularVelocity(btVector3(w.x, w.y, w.z));
        if (std::isfinite(d.max_angular_velocity))
            actor->max_angular_velocity_ = d.max_angular_velocity;
        if (d.wake_up_counter > 0.0f && std::isfinite(d.wake_up_counter)) {
            // The body's own sleep timer replaces Bullet's deactivation.
            body->setActivationState(DISABLE_DEACTIVATION);
            actor->wake_up_counter_ = d.wake_up_counter;
            actor->sleep_timer_ = d.wake_up_counter;
            // A threshold that is negative or not finite falls back to the constant, while 0 is
            // kept and means the body never counts as slow.
            actor->sleep_linear_ = d.sleep_linear_velocity >= 0.0f && std::isfinite(d.sleep_linear_velocity)
                                       ? d.sleep_linear_velocity
                                       : kSleepLinearVelocity;
            actor->sleep_angular_ =
                d.sleep_angular_velocity >= 0.0f && std::isfinite(d.sleep_angular_velocity)
                    ? d.sleep_angular_velocity
                    : kSleepAngularVelocity;
        }
    }
    actor->shapes_ = std::move(shapes);
    actor->parts_ = std::move(parts);
    actor->body_ = std::move(body);
    // The shapes and the user pointer must be in place before addRigidBody, because adding a body
    // can already run the pair filter. With no user pointer the filter would let the pair through
    // without asking the group tables.
    actor->body_->setUserPointer(actor);
    parts_->world->addRigidBody(actor->body_.get());
    actors_.push_back(actor);
    return actor;
}

// A pointer that is not in the list is only compared, never followed, so null or another scene's
// actor does nothing.
void Scene::release_actor(Actor* actor)
{
    auto it = std::find(actors_.begin(), actors_.end(), actor);
    if (it == actors_.end())
        return;
    actors_.erase(it);
    hull_actors_ -= actor->hull_ ? 1 : 0;
    // Pairs with this actor are forgotten. Otherwise a new actor at the same address could pass
    // for one already touching and its first contact would go unreported.
    for (auto t = touching_.begin(); t != touching_.end();)
        t = (t->first == actor || t->second == actor) ? touching_.erase(t) : std::next(t);
    parts_->world->removeRigidBody(actor->body_.get());
    delete actor;
}

// Keeps one entry per unordered pair, so setting a pair again replaces its value. Pairs never set
// read as 0.
void Scene::set_group_pair_flags(std::uint16_t a, std::uint16_t b, int value)
{
    const std::uint32_t key = effects_pair_key(a, b);
    for (auto& entry : pair_flags_)
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    pair_flags_.emplace_back(key, value);
}

int Scene::group_pair_flags(std::uint16_t a, std::uint16_t b) const
{
    const std::uint32_t key = effects_pair_key(a, b);
    for (const auto& entry : pair_flags_)
        if (entry.first == key)
            return entry.second;
    return 0;
}

// Sets the bit in both rows, so the table stays symmetric and group_collision need read only one:
// for groups 1 and 3, bit 3 of row 1 and bit 1 of row 3. Groups from 32 up have no bit; they are
// ignored here and always collide.
void Scene::set_group_collision(std::uint16_t a, std::uint16_t b, bool collide)
{
    if (a >= 32 || b >= 32)
        return;
    if (collide) {
        group_collision_[a] |= 1u << b;
        group_collision_[b] |= 1u << a;
    } else {
        group_collision_[a] &= ~(1u << b);
        group_collision_[b] &= ~(1u << a);
    }
}

bool Scene::group_collision(std::uint16_t a, std::uint16_t b) const
{
    if (a >= 32 || b >= 32)
        return true;
    return (group_collision_[a] & (1u << b)) != 0;
}

// Only notes the time; nothing moves until fetch_results. A second call before that replaces the
// first time and does not add to it. A time that is negative or not finite becomes 0, and the
// fetch then steps nothing.
void Scene::simulate(float dt)
{
    pending_step_ = std::isfinite(dt) && dt > 0.0f ? dt : 0.0f;
    running_ = true;
}

// Does the step noted by simulate and answers the injected error, once. Without a simulate before
// it, it answers 0 and leaves that error waiting.
int Scene::fetch_results()
{
    if (!running_)
        return 0;
    running_ = false;
    if (pending_step_ > 0.0f) {
        parts_->world->stepSimulation(pending_step_, descriptor_.max_steps, descriptor_.time_step);
        ++steps_taken_;
        report_contacts();
        if (!fluids_.empty()) {
            const float h = descriptor_.time_step > 0.0f ? descriptor_.time_step : 1.0f / 60.0f;
            fluid_clock_ += pending_step_;
            int steps = 0;
            // The fluids keep a clock of their own in fixed substeps of h, and what is left
            // carries over. With h 0.02 and 2 steps at most, 0.05 gives 2 steps and keeps 0.01;
            // 0.07 gives 2 steps, leaves 0.03 and is reset to 0. At least one step is allowed,
            // whatever max_steps says.
            while (fluid_clock_ >= h && steps < std::max(1, descriptor_.max_steps)) {
                fluid_clock_ -= h;
                ++steps;
            }
            // Time beyond the last substep allowed is dropped.
            if (fluid_clock_ >= h)
                fluid_clock_ = 0.0f;
            // Without actors or fluid triangles there is nothing to hit.
            FluidCollider collide;
            if (!actors_.empty() || parts_->fluid_object)
                collide = [this](const Vec3& from, const Vec3& to, FluidHit& hit) {
                    return cast_ray(from, to, hit);
                };
            for (const std::unique_ptr<Fluid>& fluid : fluids_) {
                for (int i = 0; i < steps; ++i)
                    fluid->step(h, gravity_, collide);
                // Written even when no substep was due.
                fluid->write();
            }
        }
    }
    pending_step_ = 0.0f;
    const int error = injected_error_;
    injected_error_ = 0;
    return error;
}

// Compares the touching pairs with those of the last call and reports the new ones. It runs once
// per fetch, after all substeps, so a touch that began and ended in between is not seen. Only
// pairs whose groups carry flag 2 are followed.
void Scene::report_contacts()
{
    std::set<std::pair<const Actor*, const Actor*>> now;
    struct Started
    {
        Actor* a;
        Actor* b;
        ContactStream stream;
    };
    std::vector<Started> started;
    btDispatcher* dispatcher = parts_->world->getDispatcher();
    for (int i = 0; i < dispatcher->getNumManifolds(); ++i) {
        const btPersistentManifold* m = dispatcher->getManifoldByIndexInternal(i);
        // A manifold exists as soon as two bounding boxes overlap, so one without points is not a
        // touch.
        if (m->getNumContacts() == 0)
            continue;
        Actor* a = effects_actor_of(m->getBody0());
        Actor* b = effects_actor_of(m->getBody1());
        if (!a || !b || group_pair_flags(a->group(), b->group()) != 2)
            continue;
        const std::pair<const Actor*, const Actor*> key(a, b);
        now.insert(key);
        if (touching_.count(key) == 0) {
            const btManifoldPoint& p = m->getContactPoint(0);
            ContactStream stream;
            stream.has_point = true;
            stream.point = effects_vec((p.getPositionWorldOnA() + p.getPositionWorldOnB()) * btScalar(0.5));
            // Bullet's normal points from the second body to the first.
            stream.normal = effects_vec(p.m_normalWorldOnB);
            started.push_back({a, b, stream});
        }
    }
    // Updated even with no report set, so a report set later hears only of touches that start
    // after it. The notifications wait until the walk over Bullet's manifolds is done.
    touching_ = std::move(now);
    if (!report_)
        return;
    for (const Started& s : started) {
        // Holds the contact's point and normal only while its notification runs; it is emptied
        // after the last one.
        current_contact_ = s.stream;
        report_->on_contact_notify(*s.a, *s.b, CONTACT_START_TOUCH);
    }
    current_contact_ = ContactStream{};
}

// Null for another version or while creation is refused, with the reason sent to output if there
// is one. The caller ends the kit with release.
Sdk* Sdk::create(std::uint32_t version, OutputStream* output, const SdkDescriptor& descriptor)
{
    if (version != kSdkVersion || effects_creation_refused_flag) {
        if (output)
            output->report_error(1, "the effects kit could not be created", __FILE__, __LINE__);
        return nullptr;
    }
    plat::physics::install_memory_hooks();
    auto* sdk = new Sdk();
    sdk->output_ = output;
    sdk->descriptor_ = descriptor;
    ++effects_live_kits_count;
    return sdk;
}

// Scenes not yet released go with the kit, and their actors give back their mesh references. A
// mesh the caller still holds a reference to lives on.
Sdk::~Sdk()
{
    for (Scene* s : scenes_)
        delete s;
    --effects_live_kits_count;
}

// The kit deletes itself, so the pointer is dead after this call.
void Sdk::release()
{
    delete this;
}

int Sdk::hardware_version() const
{
    return effects_hardware_claimed_flag ? 1 : 0;
}

void Sdk::set_parameter(int parameter, float value)
{
    for (auto& entry : parameters_)
        if (entry.first == parameter) {
            entry.second = value;
            return;
        }
    parameters_.emplace_back(parameter, value);
}

// A parameter never set reads as 0, the same as one set to 0.
float Sdk::parameter(int parameter) const
{
    for (const auto& entry : parameters_)
        if (entry.first == parameter)
            return entry.second;
    return 0.0f;
}

Scene* Sdk::create_scene(const SceneDescriptor& descriptor)
{
    if (effects_scene_creation_refused_flag)
        return nullptr;
    auto* scene = new Scene(descriptor);
    scenes_.push_back(scene);
    return scene;
}

void Sdk::release_scene(Scene* scene)
{
    auto it = std::find(scenes_.begin(), scenes_.end(), scene);
    if (it == scenes_.end())
        return;
    scenes_.erase(it);
    delete scene;
}

CookedMesh* Sdk::create_mesh(MemoryReadBuffer& in, std::string& error)
{
    if (effects_damaged_meshes_count > 0) {
        --effects_damaged_meshes_count;
        // A copy is changed, so the caller's bytes stay whole and its read position does not move.
        // One bit of the middle byte is flipped: of 100 bytes, byte 50.
        std::vector<std::uint8_t> damaged(in.data() + in.position(),
                                          in.data() + in.position() + in.remaining());
        if (!damaged.empty())
            damaged[damaged.size() / 2] ^= 0x10;
        MemoryReadBuffer damaged_in(damaged.data(), damaged.size());
        return read_cooked_mesh(damaged_in, error);
    }
    // Only a mesh that was really made is counted; on null the reason is in error.
    CookedMesh* mesh = read_cooked_mesh(in, error);
    if (mesh)
        ++live_meshes_;
    return mesh;
}

// Gives back the caller's reference. The mesh may live on, because each actor using it holds
// references of its own; live_meshes_ therefore counts what callers hold.
void Sdk::release_mesh(CookedMesh* mesh)
{
    if (!mesh)
        return;
    --live_meshes_;
    mesh->release();
}

void Sdk::set_hardware_claimed(bool claimed)
{
    effects_hardware_claimed_flag = claimed;
}

bool Sdk::hardware_claimed()
{
    return effects_hardware_claimed_flag;
}

void Sdk::set_creation_refused(bool refused)
{
    effects_creation_refused_flag = refused;
}

void Sdk::set_scene_creation_refused(bool refused)
{
    effects_scene_creation_refused_flag = refused;
}

// Replaces the number still outstanding and does not add to it; 0 or less turns the damage off.
void Sdk::damage_next_cooked_meshes(int n)
{
    effects_damaged_meshes_count = n > 0 ? n : 0;
}

int Sdk::live_kits()
{
    return effects_live_kits_count;
}

} // namespace plat::effects
