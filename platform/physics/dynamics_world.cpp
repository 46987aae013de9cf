/*
 * Puts rigid bodies and phantoms on top of Bullet and steps them in a world. A world object owns
 * its Bullet object and is reached back from it through the user pointer, which is how the contact
 * hook, the pair filter and the overlap query get from Bullet to the layer's types. A rigid body
 * keeps two frames: callers speak of the shape's frame, Bullet holds the principal frame, and the
 * pose methods convert through principal_ and its inverse. The world keeps plain pointers to
 * objects its callers own, so object and world clear the link between them whichever dies first.
 * During a step, contacts are appended to a list and activity changes are worked out afterwards;
 * callers fetch both with the take methods.
 */
#include "platform/physics/dynamics_world.h"
#include "platform/physics/height_field_agent_internal.h"

#include "platform/physics/physics_memory.h"

#include <BulletCollision/CollisionDispatch/btCollisionObjectWrapper.h>
#include <BulletCollision/CollisionShapes/btEmptyShape.h>
#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <cmath>

namespace plat::physics {

namespace {

// Serials are the keys of the world's maps, so walking bodies_ or phantoms_ gives creation order
// whatever order the objects were added in.
std::uint64_t dynamics_world_next_serial = 1;

bool dynamics_finite(const Vec3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

bool dynamics_finite(const Quat& q)
{
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

btVector3 to_bt(const Vec3& v)
{
    return btVector3(v.x, v.y, v.z);
}

Vec3 from_bt(const btVector3& v)
{
    return {v.x(), v.y(), v.z()};
}

btQuaternion to_bt(const Quat& q)
{
    // Bullet expects unit rotations, so any usable length is accepted and scaled: (0, 0, 0, 2)
    // becomes (0, 0, 0, 1). A quaternion of length 1e-6 or less has no direction worth keeping and
    // becomes the identity instead of dividing by almost zero.
    btQuaternion r(q.x, q.y, q.z, q.w);
    const btScalar len = r.length();
    if (len > btScalar(1e-6))
        r /= len;
    else
        r = btQuaternion::getIdentity();
    return r;
}

Quat from_bt(const btQuaternion& q)
{
    return {q.x(), q.y(), q.z(), q.w()};
}

btTransform to_bt(const Transform& t)
{
    // The nine floats are row-major, which is the order btMatrix3x3 takes its arguments in;
    // from_bt writes them back as 3 * row + col.
    const float* m = t.rotation;
    btMatrix3x3 basis(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
    return btTransform(basis, to_bt(t.translation));
}

Transform from_bt(const btTransform& t)
{
    Transform r;
    const btMatrix3x3& b = t.getBasis();
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            r.rotation[3 * row + col] = b[row][col];
    r.translation = from_bt(t.getOrigin());
    return r;
}

// Havok damping is a rate; Bullet's a fraction lost per second.
btScalar dynamics_bullet_damping(float rate)
{
    if (!std::isfinite(rate) || rate <= 0.0f)
        return 0;
    // Bullet scales velocity by (1 - d)^dt, so d = 1 - e^-rate leaves e^-rate of it after one
    // second, the same decay the rate describes. A rate of 0.05 gives about 0.0488. The result
    // stays within 0 to 1 however large the rate is.
    return btScalar(1.0 - std::exp(-static_cast<double>(rate)));
}

// Friction and restitution combine as the geometric mean, as the game's
// material values were tuned for.
btScalar dynamics_combined_friction(const btCollisionObject* a, const btCollisionObject* b)
{
    // For 0.5 against 0.8 this gives sqrt(0.4), about 0.63. The absolute value keeps the root real
    // when one factor is negative.
    return btSqrt(btFabs(a->getFriction() * b->getFriction()));
}

btScalar dynamics_combined_restitution(const btCollisionObject* a, const btCollisionObject* b)
{
    return btSqrt(btFabs(a->getRestitution() * b->getRestitution()));
}

// Records each new contact point of two rigid bodies of which one listens.
bool dynamics_contact_added(btManifoldPoint& cp, const btCollisionObjectWrapper* w0, int, int,
                            const btCollisionObjectWrapper* w1, int, int)
{
    // Bullet also calls this for points it refreshes, whose life time has grown past zero.
    // Skipping those keeps a lasting contact from giving the same event again on every step.
    if (cp.getLifeTime() != 0)
        return false;
    WorldObject* a = WorldObject::from_bullet(w0->getCollisionObject());
    WorldObject* b = WorldObject::from_bullet(w1->getCollisionObject());
    if (!a || !b || a->is_phantom() || b->is_phantom() || !a->world() || a->world() != b->world())
        return false;
    // The casts rest on the phantom test above: an object that is not a phantom is a RigidBody.
    auto* ra = static_cast<RigidBody*>(a);
    auto* rb = static_cast<RigidBody*>(b);
    if (!ra->contact_listening() && !rb->contact_listening())
        return false;
    ContactEvent e;
    e.a = ra;
    e.b = rb;
    // Halfway between the two surfaces.
    e.position = from_bt((cp.getPositionWorldOnA() + cp.getPositionWorldOnB()) * btScalar(0.5));
    e.normal = from_bt(cp.m_normalWorldOnB);
    const Vec3 va = ra->point_velocity(e.position);
    const Vec3 vb = rb->point_velocity(e.position);
    // The normal points from b to a, so b's velocity relative to a along it is positive when the
    // two close in. With b at rest, a falling at (0, 0, -3) and a normal of (0, 0, 1), the speed
    // is (0 - -3) * 1 = 3.
    e.approach_speed = (vb.x - va.x) * e.normal.x + (vb.y - va.y) * e.normal.y + (vb.z - va.z) * e.normal.z;
    // Appending to the list is the whole effect; neither the contact point nor a body is altered
    // while Bullet is in the middle of its step.
    a->world()->record_contact(e);
    return false;
}

void dynamics_install_globals()
{
    // The hooks are process-wide Bullet globals, so they are set once. Both the world's and the
    // world object's constructor call this, because either may be made first, and the memory hooks
    // have to be in place before that constructor allocates its own Bullet objects.
    static const bool installed = [] {
        install_memory_hooks();
        gContactAddedCallback = dynamics_contact_added;
        gCalculateCombinedFrictionCallback = dynamics_combined_friction;
        gCalculateCombinedRestitutionCallback = dynamics_combined_restitution;
        return true;
    }();
    (void)installed;
}

} // namespace

// ---------------------------------------------------------------------------

WorldObject::WorldObject(bool phantom, Shape* shape) : phantom_(phantom), serial_(dynamics_world_next_serial++)
{
    dynamics_install_globals();
    // Either way there is one reference for shape_ to take over: the one the new empty shape comes
    // with, or the one added here to the caller's shape, which leaves the caller's own reference
    // alone.
    if (!shape)
        shape = make_empty();
    else
        shape->add_ref();
    shape_ = ShapeRef(shape);
}

WorldObject::~WorldObject() = default;

WorldObject* WorldObject::from_bullet(const btCollisionObject* object)
{
    // Gives null for a Bullet object whose user pointer was not set, so callers test the result
    // before using it.
    return object ? static_cast<WorldObject*>(object->getUserPointer()) : nullptr;
}

namespace {

// The frame the object's shape is given in. A rigid body's Bullet object sits
// at its principal frame (centre of mass and principal axes); its own frame
// is that times the inverse placement.
btTransform dynamics_object_frame(const WorldObject& object, const btCollisionObject& bullet)
{
    // Undoes the product that set_position_and_rotation stores. With the centre of mass at (0, 0,
    // 1) in the shape's frame and an unrotated Bullet body at (0, 0, 5), the shape's frame is at
    // (0, 0, 4). A phantom has no principal frame, so its Bullet transform is the answer as it is.
    if (const auto* body = dynamic_cast<const RigidBody*>(&object))
        return bullet.getWorldTransform() * to_bt(body->principal_frame()).inverse();
    return bullet.getWorldTransform();
}

} // namespace

Vec3 WorldObject::position() const
{
    return from_bt(dynamics_object_frame(*this, *object_).getOrigin());
}

Quat WorldObject::rotation() const
{
    return from_bt(dynamics_object_frame(*this, *object_).getRotation());
}

void WorldObject::shape_box(Vec3& min, Vec3& max) const
{
    btVector3 lo, hi;
    shape_->bullet_shape()->getAabb(btTransform::getIdentity(), lo, hi);
    min = from_bt(lo);
    max = from_bt(hi);
}

// ---------------------------------------------------------------------------

struct RigidBody::Parts
{
    // Declared before the body so that it is destroyed after it, since the body points to this
    // shape. It is null while the principal frame is the identity and the body uses the shared
    // shape directly.
    std::unique_ptr<btCompoundShape> principal_shape;
    std::unique_ptr<btRigidBody> body;
};

namespace {

// Decides whether a body can do without a compound; the small tolerances let rounding left by the
// diagonalisation still count as the identity.
bool dynamics_is_identity(const Transform& t)
{
    static const Transform identity;
    for (int i = 0; i < 9; ++i)
        if (std::fabs(t.rotation[i] - identity.rotation[i]) > 1e-6f)
            return false;
    return std::fabs(t.translation.x) < 1e-7f && std::fabs(t.translation.y) < 1e-7f &&
           std::fabs(t.translation.z) < 1e-7f;
}

Transform dynamics_inverse(const Transform& t)
{
    // Bullet inverts a transform by transposing its basis, so the rotation has to be orthonormal.
    return from_bt(to_bt(t).inverse());
}

} // namespace

// Leaves the Bullet body and object_ null. make_world_body has to fill both before any other
// method is used.
RigidBody::RigidBody() : WorldObject(false, nullptr), parts_(std::make_unique<Parts>()) {}

RigidBody::RigidBody(Shape* shape, const RigidBodyInfo& info)
    : WorldObject(false, shape), parts_(std::make_unique<Parts>())
{
    // Principal axes: the inertia tensor is diagonalised and the centre of
    // mass moved to the body's origin; the shape hangs in a compound at the
    // inverse placement.
    btMatrix3x3 tensor(info.inertia[0], info.inertia[1], info.inertia[2], info.inertia[3], info.inertia[4],
                       info.inertia[5], info.inertia[6], info.inertia[7], info.inertia[8]);
    bool tensor_finite = true;
    for (float v : info.inertia)
        tensor_finite = tensor_finite && std::isfinite(v);
    btMatrix3x3 rot = btMatrix3x3::getIdentity();
    if (tensor_finite)
        tensor.diagonalize(rot, btScalar(1e-6), 32);
    else
        tensor = btMatrix3x3::getIdentity();
    // Bullet stores the inverses of the moments, and a negative one would make a torque turn the
    // body the wrong way, hence the absolute values.
    local_inertia_ = {std::fabs(tensor[0][0]), std::fabs(tensor[1][1]), std::fabs(tensor[2][2])};
    principal_ = from_bt(btTransform(rot, dynamics_finite(info.centre_of_mass) ? to_bt(info.centre_of_mass)
                                                                                 : btVector3(0, 0, 0)));
    principal_inverse_ = dynamics_inverse(principal_);
    // A mass that is not finite becomes 0, which apply_mass_for_motion_type treats as infinite.
    mass_ = std::isfinite(info.mass) ? info.mass : 0.0f;

    btCollisionShape* collision_shape = shape_->bullet_shape();
    // The child sits at the inverse placement: a centre of mass at (0, 0, 1) puts the shape at (0,
    // 0, -1), so the centre lands on the Bullet body's origin, where Bullet takes it to be. The
    // compound needs no bounding tree for its single child.
    if (!dynamics_is_identity(principal_)) {
        parts_->principal_shape = std::make_unique<btCompoundShape>(false, 1);
        parts_->principal_shape->addChildShape(to_bt(principal_inverse_), collision_shape);
        collision_shape = parts_->principal_shape.get();
    }
    btRigidBody::btRigidBodyConstructionInfo ci(mass_ > 0 ? mass_ : 0, nullptr, collision_shape,
                                                to_bt(local_inertia_));
    ci.m_linearDamping = dynamics_bullet_damping(info.linear_damping);
    ci.m_angularDamping = dynamics_bullet_damping(info.angular_damping);
    ci.m_friction = std::isfinite(info.friction) ? info.friction : 0.5f;
    ci.m_restitution = std::isfinite(info.restitution) ? info.restitution : 0.0f;
    parts_->body = std::make_unique<btRigidBody>(ci);
    object_ = parts_->body.get();
    // The cast to WorldObject* comes before the conversion to void*, because from_bullet casts
    // back to exactly that type.
    object_->setUserPointer(static_cast<WorldObject*>(this));
    filter_info = info.filter_info;
    // Needs the Bullet body, mass_ and local_inertia_ to be set already.
    apply_mass_for_motion_type();
    // Bad values are replaced before the call, since the setter would refuse them and leave the
    // pose unwritten.
    set_position_and_rotation(dynamics_finite(info.position) ? info.position : Vec3{},
                              dynamics_finite(info.rotation) ? info.rotation : Quat{});
}

std::unique_ptr<RigidBody> RigidBody::make_world_body()
{
    // Uses new because the constructor is private, where std::make_unique cannot reach it.
    std::unique_ptr<RigidBody> body(new RigidBody());
    btRigidBody::btRigidBodyConstructionInfo ci(0, nullptr, body->shape_->bullet_shape());
    body->parts_->body = std::make_unique<btRigidBody>(ci);
    body->object_ = body->parts_->body.get();
    body->object_->setUserPointer(static_cast<WorldObject*>(body.get()));
    body->mass_ = 0.0f;
    body->motion_type_ = MOTION_FIXED;
    body->apply_mass_for_motion_type();
    return body;
}

RigidBody::~RigidBody()
{
    // Done while the Bullet body still exists: parts_ is destroyed after this, and the world and
    // Bullet would otherwise keep pointers to a dead body.
    if (world_)
        world_->remove(*this);
}

btRigidBody* RigidBody::bullet_body() const
{
    return parts_->body.get();
}

void RigidBody::apply_mass_for_motion_type()
{
    btRigidBody* b = parts_->body.get();
    // Clears both type bits and keeps the others, among them the contact callback bit that
    // set_contact_listening sets.
    int flags = b->getCollisionFlags() & ~(btCollisionObject::CF_KINEMATIC_OBJECT | btCollisionObject::CF_STATIC_OBJECT);
    if (motion_type_ == MOTION_DYNAMIC && mass_ > 0.0f) {
        b->setMassProps(mass_, to_bt(local_inertia_));
    } else {
        // setMassProps(0) marks the body static: the flags are set after it.
        b->setMassProps(0, btVector3(0, 0, 0));
        if (motion_type_ == MOTION_KEYFRAMED)
            flags |= btCollisionObject::CF_KINEMATIC_OBJECT;
        else if (motion_type_ == MOTION_FIXED)
            flags |= btCollisionObject::CF_STATIC_OBJECT;
    }
    // The flags were worked out before setMassProps, so writing them back also removes the static
    // mark from a dynamic body of mass 0: it stays dynamic with an inverse mass of 0.
    b->setCollisionFlags(flags);
    // The world-space inverse inertia is a cached product and has to be rebuilt from the new
    // moments.
    b->updateInertiaTensor();
    // The state is forced because the plain setter in Bullet refuses to leave
    // DISABLE_DEACTIVATION. The last branch relies on that: a keyframed body made dynamic in mode
    // 2 gets ACTIVE_TAG and may fall asleep again.
    if (motion_type_ == MOTION_KEYFRAMED)
        b->forceActivationState(DISABLE_DEACTIVATION);
    else if (motion_type_ == MOTION_FIXED)
        b->forceActivationState(ISLAND_SLEEPING); // what Bullet gives a static body it adds
    else if (motion_type_ == MOTION_DYNAMIC && deactivation_mode_ == 1)
        b->forceActivationState(DISABLE_DEACTIVATION);
    else if (motion_type_ == MOTION_DYNAMIC && b->getActivationState() == DISABLE_DEACTIVATION)
        b->forceActivationState(ACTIVE_TAG);
}

void RigidBody::enable_continuous_collision()
{
    Vec3 lo, hi;
    shape_box(lo, hi);
    // For a box measuring 2 by 4 by 1 this is 0.5, which gives a motion threshold of 0.25 and a
    // sphere radius of 0.4.
    const float smallest = std::min({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z}) * 0.5f;
    // Written as a negated test so that NaN is turned away too. A flat shape, or one without
    // finite bounds, leaves the body's settings as they were.
    if (!(std::isfinite(smallest) && smallest > 0.0f))
        return;
    btRigidBody* b = parts_->body.get();
    b->setCcdMotionThreshold(smallest * 0.5f);
    b->setCcdSweptSphereRadius(smallest * 0.8f);
}

bool RigidBody::continuous_collision() const
{
    // A threshold of 0 is Bullet's default and means off, so the threshold doubles as the switch.
    return parts_->body->getCcdMotionThreshold() > 0.0f;
}

void RigidBody::set_motion_type(int kit_motion_type)
{
    // Any number other than 6 and 7 counts as dynamic; 3, for example, becomes 1.
    if (kit_motion_type != MOTION_KEYFRAMED && kit_motion_type != MOTION_FIXED)
        kit_motion_type = MOTION_DYNAMIC;
    if (kit_motion_type == motion_type_)
        return;
    // Kept in a local because remove sets world_ to null.
    DynamicsWorld* w = world_;
    // Bullet files bodies as static or moving when they are added.
    if (w)
        w->remove(*this);
    motion_type_ = kit_motion_type;
    apply_mass_for_motion_type();
    // add also takes a new was_active_, so a change of activity that comes from the new type alone
    // is not reported as an activation event.
    if (w)
        w->add(*this);
}

float RigidBody::inverse_mass() const
{
    return parts_->body->getInvMass();
}

void RigidBody::set_mass(float mass)
{
    if (!std::isfinite(mass))
        return;
    // Moments grow in proportion to mass: going from 2 to 6 gives f = 3 and triples them. With 0
    // on either side there is no ratio, so the moments stay, and a body set to 0 and later to 5
    // returns with those it had before.
    if (mass_ > 0.0f && mass > 0.0f) {
        const float f = mass / mass_;
        local_inertia_ = {local_inertia_.x * f, local_inertia_.y * f, local_inertia_.z * f};
    }
    mass_ = mass > 0.0f ? mass : 0.0f;
    apply_mass_for_motion_type();
}

bool RigidBody::is_active() const
{
    return parts_->body->isActive();
}

void RigidBody::activate()
{
    // Bullet's activate uses the state setter that respects DISABLE_DEACTIVATION, so keyframed
    // bodies and those in mode 1 remain permanently awake rather than becoming able to sleep.
    if (motion_type_ != MOTION_FIXED)
        parts_->body->activate(true);
}

void RigidBody::put_to_sleep()
{
    if (world_ == nullptr || motion_type_ != MOTION_DYNAMIC || deactivation_mode_ == 1)
        return;
    // was_active_ is left alone, so if the body is still asleep after the next step, that step
    // records the change.
    parts_->body->forceActivationState(ISLAND_SLEEPING);
}

void RigidBody::set_deactivation_mode(int mode)
{
    // Any value other than 1 counts as 2. The mode is stored for keyframed and fixed bodies as
    // well, and apply_mass_for_motion_type applies mode 1 when such a body becomes dynamic.
    deactivation_mode_ = mode == 1 ? 1 : 2;
    if (motion_type_ != MOTION_DYNAMIC)
        return;
    if (deactivation_mode_ == 1) {
        parts_->body->forceActivationState(DISABLE_DEACTIVATION);
    } else {
        // This also wakes a sleeping body, and with the timer at zero it has to stay slow for
        // Bullet's full waiting time before it sleeps.
        parts_->body->forceActivationState(ACTIVE_TAG);
        parts_->body->setDeactivationTime(0);
    }
}

bool RigidBody::set_position_and_rotation(const Vec3& position, const Quat& rotation)
{
    if (!dynamics_finite(position) || !dynamics_finite(rotation))
        return false;
    btTransform shape_frame(to_bt(rotation), to_bt(position));
    // The caller gives the shape's pose and Bullet needs the principal one. With the centre of
    // mass at (0, 0, 1), placing an unrotated body at (5, 0, 0) puts the Bullet body at (5, 0, 1).
    // Velocities are not touched.
    btTransform t = shape_frame * to_bt(principal_);
    btRigidBody* b = parts_->body.get();
    b->setWorldTransform(t);
    // Otherwise the next step turns a teleport of a keyframed body into a
    // velocity.
    b->setInterpolationWorldTransform(t);
    // Without this, queries and pairs would use the box of the old place until the next step.
    if (world_)
        world_->update_bounds(*this);
    return true;
}

bool RigidBody::set_centre_of_mass(const Vec3& point)
{
    if (!dynamics_finite(point) || !parts_->body)
        return false;
    btRigidBody* b = parts_->body.get();
    // Both the shape's frame and the old centre have to be read before principal_ and the
    // transform change, as they are what the new pose and velocity are worked out from.
    const btTransform shape_frame = b->getWorldTransform() * to_bt(principal_inverse_);
    const btVector3 old_centre = b->getCenterOfMassPosition();
    principal_.translation = point;
    principal_inverse_ = dynamics_inverse(principal_);
    if (parts_->principal_shape) {
        parts_->principal_shape->updateChildTransform(0, to_bt(principal_inverse_));
    } else {
        // The body used the shared shape directly until now. That shape may serve other bodies, so
        // the offset goes into a compound of this body's own.
        parts_->principal_shape = std::make_unique<btCompoundShape>(false, 1);
        parts_->principal_shape->addChildShape(to_bt(principal_inverse_), shape_->bullet_shape());
        // The pairs of the body's old shape keep collision algorithms made
        // for it: they go with it.
        if (world_ && b->getBroadphaseHandle())
            world_->bullet_world()->getBroadphase()->getOverlappingPairCache()->cleanProxyFromPairs(
                b->getBroadphaseHandle(), world_->bullet_world()->getDispatcher());
        b->setCollisionShape(parts_->principal_shape.get());
    }
    const btTransform t = shape_frame * to_bt(principal_);
    // The pose is written before setCenterOfMassTransform, which for a kinematic body copies the
    // current world transform into the interpolation one. With the new pose already there, the
    // shift is not read as motion by the next step.
    b->setWorldTransform(t);
    b->setInterpolationWorldTransform(t);
    b->setCenterOfMassTransform(t);
    // The material keeps its motion: the new centre moves as its point did.
    const btVector3 velocity =
        b->getLinearVelocity() + b->getAngularVelocity().cross(t.getOrigin() - old_centre);
    // With a spin of (0, 0, 2) and the centre moved by (1, 0, 0), the cross product adds (0, 2,
    // 0), the speed that point of the body already had.
    b->setLinearVelocity(velocity);
    b->setInterpolationLinearVelocity(velocity);
    b->updateInertiaTensor();
    if (world_)
        world_->update_bounds(*this);
    return true;
}

void RigidBody::align_principal_axes()
{
    // Without a compound the principal frame is already the identity, so there is nothing to turn.
    if (!parts_->body || !parts_->principal_shape)
        return;
    btRigidBody* b = parts_->body.get();
    // Taken with the old inverse; after principal_ changes, the shape's placement could no longer
    // be recovered from the Bullet transform.
    const btTransform shape_frame = b->getWorldTransform() * to_bt(principal_inverse_);
    Transform aligned;
    aligned.translation = principal_.translation;
    principal_ = aligned;
    principal_inverse_ = dynamics_inverse(principal_);
    parts_->principal_shape->updateChildTransform(0, to_bt(principal_inverse_));
    // The centre of mass stays where it is: so do the velocities.
    const btTransform t = shape_frame * to_bt(principal_);
    b->setWorldTransform(t);
    b->setInterpolationWorldTransform(t);
    b->setCenterOfMassTransform(t);
    b->updateInertiaTensor();
    if (world_)
        world_->update_bounds(*this);
}

Vec3 RigidBody::linear_velocity() const
{
    return from_bt(parts_->body->getLinearVelocity());
}

Vec3 RigidBody::angular_velocity() const
{
    return from_bt(parts_->body->getAngularVelocity());
}

Vec3 RigidBody::world_inertia_times(const Vec3& v) const
{
    // I_world = R diag(I_local) R^T, with the local moments from the
    // inverse diagonal Bullet keeps.
    const btMatrix3x3& r = parts_->body->getWorldTransform().getBasis();
    // Bullet stores 0 for an axis of infinite inertia, so the loop tests for it before dividing.
    // An inverse of 0.25 and a component of 3 give 3 / 0.25 = 12.
    const btVector3 inverse = parts_->body->getInvInertiaDiagLocal();
    btVector3 local = r.transpose() * to_bt(v);
    for (int i = 0; i < 3; ++i)
        local[i] = inverse[i] != btScalar(0) ? local[i] / inverse[i] : btScalar(0);
    return from_bt(r * local);
}

Vec3 RigidBody::world_inverse_inertia_times(const Vec3& v) const
{
    return from_bt(parts_->body->getInvInertiaTensorWorld() * to_bt(v));
}

bool RigidBody::set_linear_velocity(const Vec3& v)
{
    if (!dynamics_finite(v))
        return false;
    parts_->body->setLinearVelocity(to_bt(v));
    // Bullet keeps the interpolation velocity separately; setting both stops it from holding the
    // old value until the next step.
    parts_->body->setInterpolationLinearVelocity(to_bt(v));
    return true;
}

bool RigidBody::set_angular_velocity(const Vec3& w)
{
    if (!dynamics_finite(w))
        return false;
    parts_->body->setAngularVelocity(to_bt(w));
    parts_->body->setInterpolationAngularVelocity(to_bt(w));
    return true;
}

Vec3 RigidBody::centre_of_mass_world() const
{
    return from_bt(parts_->body->getCenterOfMassPosition());
}

Vec3 RigidBody::point_velocity(const Vec3& point) const
{
    const btRigidBody* b = parts_->body.get();
    // Bullet wants the offset from the centre of mass in world axes, not a point in the body's
    // frame, and adds the spin's share at that offset to the linear velocity.
    return from_bt(b->getVelocityInLocalPoint(to_bt(point) - b->getCenterOfMassPosition()));
}

bool RigidBody::apply_force(const Vec3& f)
{
    if (!dynamics_finite(f))
        return false;
    // Forces add up until the next step integrates them and Bullet clears them, so a lasting force
    // is applied again before each step. The impulse methods change the velocity at once.
    parts_->body->applyCentralForce(to_bt(f));
    return true;
}

bool RigidBody::apply_force_at(const Vec3& f, const Vec3& world_point)
{
    if (!dynamics_finite(f) || !dynamics_finite(world_point))
        return false;
    btRigidBody* b = parts_->body.get();
    // The offset from the centre of mass is what turns part of the force into torque; a point at
    // the centre gives none.
    b->applyForce(to_bt(f), to_bt(world_point) - b->getCenterOfMassPosition());
    return true;
}

bool RigidBody::apply_torque(const Vec3& t)
{
    if (!dynamics_finite(t))
        return false;
    parts_->body->applyTorque(to_bt(t));
    return true;
}

bool RigidBody::apply_linear_impulse(const Vec3& impulse)
{
    if (!dynamics_finite(impulse))
        return false;
    // The velocity changes by impulse times inverse mass: 10 on a mass of 5 adds 2. A body with an
    // inverse mass of 0 does not react.
    parts_->body->applyCentralImpulse(to_bt(impulse));
    return true;
}

bool RigidBody::apply_impulse_at(const Vec3& impulse, const Vec3& world_point)
{
    if (!dynamics_finite(impulse) || !dynamics_finite(world_point))
        return false;
    btRigidBody* b = parts_->body.get();
    b->applyImpulse(to_bt(impulse), to_bt(world_point) - b->getCenterOfMassPosition());
    return true;
}

bool RigidBody::apply_angular_impulse(const Vec3& impulse)
{
    if (!dynamics_finite(impulse))
        return false;
    parts_->body->applyTorqueImpulse(to_bt(impulse));
    return true;
}

void RigidBody::set_contact_listening(bool on)
{
    // The flag and the Bullet bit are set together: Bullet calls the contact hook when either body
    // of a pair has the bit, and the hook then checks contact_listening_.
    contact_listening_ = on;
    btRigidBody* b = parts_->body.get();
    int flags = b->getCollisionFlags();
    if (on)
        flags |= btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK;
    else
        flags &= ~btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK;
    b->setCollisionFlags(flags);
}

// ---------------------------------------------------------------------------

Phantom::Phantom(Shape* shape, const Vec3& position, const Quat& rotation) : WorldObject(true, shape)
{
    object_ = new btCollisionObject();
    object_->setCollisionShape(shape_->bullet_shape());
    // Contacts are still found for the phantom, but the solver does not push anything apart
    // because of them.
    object_->setCollisionFlags(object_->getCollisionFlags() | btCollisionObject::CF_NO_CONTACT_RESPONSE);
    object_->setUserPointer(static_cast<WorldObject*>(this));
    set_transform(dynamics_finite(position) ? position : Vec3{}, dynamics_finite(rotation) ? rotation : Quat{});
}

Phantom::~Phantom()
{
    // The world must let go first, as it and Bullet's broad phase hold pointers to the object
    // deleted next.
    if (world_)
        world_->remove(*this);
    delete object_;
}

bool Phantom::set_transform(const Vec3& position, const Quat& rotation)
{
    if (!dynamics_finite(position) || !dynamics_finite(rotation))
        return false;
    object_->setWorldTransform(btTransform(to_bt(rotation), to_bt(position)));
    if (world_)
        world_->update_bounds(*this);
    return true;
}

// ---------------------------------------------------------------------------

namespace {

// Bullet asks this callback in place of its own group and mask test, so the groups passed when
// objects are added do not decide which pairs are made. The filter is read from the world at each
// question, so a newly set one applies to pairs made from then on; refilter brings an object's
// existing pairs under it.
class DynamicsOverlapFilter : public btOverlapFilterCallback
{
  public:
    explicit DynamicsOverlapFilter(DynamicsWorld& world) : world_(world) {}
    bool needBroadphaseCollision(btBroadphaseProxy* p0, btBroadphaseProxy* p1) const override
    {
        WorldObject* a = WorldObject::from_bullet(static_cast<btCollisionObject*>(p0->m_clientObject));
        WorldObject* b = WorldObject::from_bullet(static_cast<btCollisionObject*>(p1->m_clientObject));
        // Objects that do not belong to the layer cannot be shown to the pair filter and are let
        // through.
        if (!a || !b)
            return true;
        PairFilter* f = world_.pair_filter();
        return !f || f->can_collide(*a, *b);
    }

  private:
    DynamicsWorld& world_;
};

} // namespace

// Ordered by dependence. Members are destroyed in reverse, so the Bullet world goes before the
// solver, broad phase, dispatcher and configuration it points to.
struct DynamicsWorld::Parts
{
    std::unique_ptr<btDefaultCollisionConfiguration> configuration;
    HeightFieldAgents height_field_agents;
    std::unique_ptr<btCollisionDispatcher> dispatcher;
    std::unique_ptr<btDbvtBroadphase> broadphase;
    std::unique_ptr<btSequentialImpulseConstraintSolver> solver;
    std::unique_ptr<btDiscreteDynamicsWorld> world;
    std::unique_ptr<DynamicsOverlapFilter> filter;
};

DynamicsWorld::DynamicsWorld(const WorldInfo& info) : info_(info), parts_(std::make_unique<Parts>())
{
    dynamics_install_globals();
    parts_->configuration = std::make_unique<btDefaultCollisionConfiguration>();
    parts_->dispatcher = std::make_unique<btCollisionDispatcher>(parts_->configuration.get());
    // Installed before any object can be added, because a pair keeps the collision algorithm it
    // was first given.
    parts_->height_field_agents.install(*parts_->dispatcher);
    parts_->broadphase = std::make_unique<btDbvtBroadphase>();
    parts_->solver = std::make_unique<btSequentialImpulseConstraintSolver>();
    parts_->world = std::make_unique<btDiscreteDynamicsWorld>(parts_->dispatcher.get(), parts_->broadphase.get(),
                                                              parts_->solver.get(), parts_->configuration.get());
    parts_->filter = std::make_unique<DynamicsOverlapFilter>(*this);
    parts_->world->getPairCache()->setOverlapFilterCallback(parts_->filter.get());
    if (!dynamics_finite(info_.gravity))
        info_.gravity = Vec3{};
    parts_->world->setGravity(to_bt(info_.gravity));
}

DynamicsWorld::~DynamicsWorld()
{
    // remove erases the entry it is given, which ends each loop, and clears world_, so that an
    // object destroyed later does not call into a world that is gone.
    while (!phantoms_.empty())
        remove(*phantoms_.begin()->second);
    while (!bodies_.empty())
        remove(*bodies_.begin()->second);
}

void DynamicsWorld::set_gravity(const Vec3& g)
{
    if (!dynamics_finite(g))
        return;
    info_.gravity = g;
    parts_->world->setGravity(to_bt(g));
}

bool DynamicsWorld::add(RigidBody& body)
{
    // Refuses a body that is already in this world as well as one in another.
    if (body.world_)
        return false;
    btRigidBody* b = body.bullet_body();
    parts_->world->addRigidBody(b);
    body.world_ = this;
    bodies_[body.serial()] = &body;
    // Read after Bullet has added the body, so that joining the world does not itself count as an
    // activation change.
    body.was_active_ = body.is_active();
    return true;
}

bool DynamicsWorld::remove(RigidBody& body)
{
    if (body.world_ != this)
        return false;
    parts_->world->removeRigidBody(body.bullet_body());
    body.world_ = nullptr;
    bodies_.erase(body.serial());
    return true;
}

bool DynamicsWorld::add(Phantom& phantom)
{
    if (phantom.world_)
        return false;
    parts_->world->addCollisionObject(phantom.bullet_object(), btBroadphaseProxy::SensorTrigger,
                                      btBroadphaseProxy::AllFilter);
    phantom.world_ = this;
    phantoms_[phantom.serial()] = &phantom;
    return true;
}

bool DynamicsWorld::remove(Phantom& phantom)
{
    if (phantom.world_ != this)
        return false;
    parts_->world->removeCollisionObject(phantom.bullet_object());
    phantom.world_ = nullptr;
    phantoms_.erase(phantom.serial());
    return true;
}

void DynamicsWorld::refilter(WorldObject& object)
{
    if (object.world_ != this)
        return;
    // Bullet asks the pair filter only when a pair is made, and keeps a pair
    // while the boxes overlap: the object leaves the broad phase and comes
    // back, so that every pair of it is made (and filtered) again.
    btCollisionObject* o = object.bullet_object();
    // Goes straight to Bullet and past add and remove: world_, the maps and was_active_ stay as
    // they are. The groups have to match those that add uses.
    if (object.is_phantom()) {
        parts_->world->removeCollisionObject(o);
        parts_->world->addCollisionObject(o, btBroadphaseProxy::SensorTrigger, btBroadphaseProxy::AllFilter);
    } else {
        auto* b = static_cast<RigidBody&>(object).bullet_body();
        parts_->world->removeRigidBody(b);
        parts_->world->addRigidBody(b);
    }
}

void DynamicsWorld::add_step_handler(StepHandler& handler)
{
    // A handler added twice is kept once, so it does not run twice in a step.
    if (std::find(step_handlers_.begin(), step_handlers_.end(), &handler) == step_handlers_.end())
        step_handlers_.push_back(&handler);
}

void DynamicsWorld::remove_step_handler(StepHandler& handler)
{
    step_handlers_.erase(std::remove(step_handlers_.begin(), step_handlers_.end(), &handler), step_handlers_.end());
}

void DynamicsWorld::step(float dt)
{
    // A refused dt skips the handlers as well and records nothing.
    if (!std::isfinite(dt) || dt <= 0.0f)
        return;
    // Runs over a copy, so a handler may add or remove handlers from before_step. Such a change
    // counts from the next step: one removed now still runs if its turn is yet to come, and must
    // therefore still exist.
    for (StepHandler* handler : std::vector<StepHandler*>(step_handlers_))
        handler->before_step(dt);
    // With 0 as the maximum number of substeps Bullet makes a single step of just this dt, instead
    // of cutting time into fixed steps and carrying a remainder over to the next call.
    parts_->world->stepSimulation(dt, 0, dt);
    // Activation changes, by creation order.
    for (auto& [serial, body] : bodies_) {
        // Compares with the state at the end of the last step, so a body that slept and woke in
        // between gives no event.
        const bool active = body->is_active();
        if (active != body->was_active_) {
            body->was_active_ = active;
            activations_.push_back({body, active});
        }
    }
}

std::vector<ContactEvent> DynamicsWorld::take_contact_events()
{
    // The swap hands over the list and leaves an empty one. Events from several steps pile up
    // until they are taken, and they hold plain pointers, so the bodies they name must still exist
    // when they are read.
    std::vector<ContactEvent> out;
    out.swap(contacts_);
    return out;
}

std::vector<ActivationEvent> DynamicsWorld::take_activation_events()
{
    std::vector<ActivationEvent> out;
    out.swap(activations_);
    return out;
}

std::vector<Phantom*> DynamicsWorld::phantoms() const
{
    std::vector<Phantom*> out;
    for (auto& [serial, p] : phantoms_)
        out.push_back(p);
    return out;
}

std::vector<RigidBody*> DynamicsWorld::rigid_bodies() const
{
    std::vector<RigidBody*> out;
    for (auto& [serial, b] : bodies_)
        out.push_back(b);
    return out;
}

std::vector<WorldObject*> DynamicsWorld::overlapping(const Phantom& phantom) const
{
    std::vector<WorldObject*> out;
    if (phantom.world() != this)
        return out;
    struct Collect : btCollisionWorld::ContactResultCallback
    {
        const btCollisionObject* self = nullptr;
        std::vector<WorldObject*>* found = nullptr;
        btScalar addSingleResult(btManifoldPoint& cp, const btCollisionObjectWrapper* w0, int, int,
                                 const btCollisionObjectWrapper* w1, int, int) override
        {
            // Bullet also reports points that are still a small gap apart; a distance of exactly 0
            // counts as overlapping.
            if (cp.getDistance() > 0)
                return 0;
            // Bullet may pass the phantom as either side of the pair.
            const btCollisionObject* other =
                w0->getCollisionObject() == self ? w1->getCollisionObject() : w0->getCollisionObject();
            // A pair can yield several points, so an object already in the list is not added
            // again.
            if (WorldObject* o = WorldObject::from_bullet(other))
                if (std::find(found->begin(), found->end(), o) == found->end())
                    found->push_back(o);
            return 0;
        }
    } collect;
    collect.self = phantom.bullet_object();
    collect.found = &out;
    // Tests the phantom where it stands now, without waiting for a step, and without asking the
    // pair filter: an object the filter keeps apart from the phantom can still be listed.
    parts_->world->contactTest(phantom.bullet_object(), collect);
    std::sort(out.begin(), out.end(), [](WorldObject* a, WorldObject* b) { return a->serial() < b->serial(); });
    return out;
}

void DynamicsWorld::update_bounds(WorldObject& object)
{
    // An object outside this world has no box in its broad phase to update, so it is ignored.
    if (object.world_ == this)
        parts_->world->updateSingleAabb(object.bullet_object());
}

btDiscreteDynamicsWorld* DynamicsWorld::bullet_world() const
{
    return parts_->world.get();
}

} // namespace plat::physics
