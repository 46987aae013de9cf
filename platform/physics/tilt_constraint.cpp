/*
 * Holds a chassis's roll near a target basis through a Bullet six-degree constraint whose other
 * side is the fixed world. The constructor measures the chassis's frame once; set_world_basis
 * later swaps the world side and keeps the measured one. world_ records which world holds the
 * constraint, and joining and leaving go by it.
 */
#include "platform/physics/tilt_constraint.h"

#include <btBulletDynamicsCommon.h>

#include <cmath>

namespace plat::physics {

namespace {

constexpr float tilt_roll_limit = 0.01f;
constexpr float tilt_basis_tolerance = 1e-3f;

bool tilt_unit(const Vec3& v)
{
    // l is the squared length, so the tolerance allows about half as much on the length itself:
    // 1.0004 squares to 1.0008 and passes, 1.001 squares to 1.002 and fails.
    const float l = v.x * v.x + v.y * v.y + v.z * v.z;
    return std::isfinite(l) && std::fabs(l - 1.0f) < tilt_basis_tolerance;
}

float tilt_dot(const Vec3& a, const Vec3& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

btTransform tilt_world_frame(const Vec3& s, const Vec3& f, const Vec3& u)
{
    // The basis's columns are the frame's axes.
    btMatrix3x3 basis(s.x, f.x, u.x, s.y, f.y, u.y, s.z, f.z, u.z);
    return btTransform(basis, btVector3(0, 0, 0));
}

// The chassis's own frame expressed in its centre-of-mass frame (rotation
// only: translation is free).
btTransform tilt_chassis_frame(const RigidBody& chassis)
{
    const Quat q = chassis.rotation();
    const btQuaternion pose(q.x, q.y, q.z, q.w);
    const btQuaternion mass_frame = chassis.bullet_body()->getCenterOfMassTransform().getRotation();
    // Undoing the mass frame's turn leaves the offset between the two: if both are turned alike,
    // the result is the identity.
    return btTransform(mass_frame.inverse() * pose, btVector3(0, 0, 0));
}

} // namespace

TiltConstraint::TiltConstraint(RigidBody& chassis) : chassis_(chassis)
{
    const btTransform in_chassis = tilt_chassis_frame(chassis);
    constraint_ = std::make_unique<btGeneric6DofConstraint>(*chassis.bullet_body(), in_chassis, true);
    constraint_->setFrames(tilt_world_frame(side_, forward_, up_), in_chassis);
    // Lower above upper leaves an axis free.
    constraint_->setLinearLowerLimit(btVector3(1, 1, 1));
    constraint_->setLinearUpperLimit(btVector3(-1, -1, -1));
    // Angular limits go by the frame's columns: forward is column 1, so the middle value limits
    // roll.
    constraint_->setAngularLowerLimit(btVector3(1, -tilt_roll_limit, 1));
    constraint_->setAngularUpperLimit(btVector3(-1, tilt_roll_limit, -1));
}

TiltConstraint::~TiltConstraint()
{
    // The world keeps a raw pointer to the constraint, so it must let go before constraint_ is
    // freed.
    remove_from_world();
}

bool TiltConstraint::add_to(DynamicsWorld& world)
{
    if (world_ == &world)
        return true;
    if (world_ != nullptr)
        return false;
    world.bullet_world()->addConstraint(constraint_.get(), true);
    chassis_.bullet_body()->activate();
    world_ = &world;
    return true;
}

void TiltConstraint::remove_from_world()
{
    if (world_ == nullptr)
        return;
    world_->bullet_world()->removeConstraint(constraint_.get());
    // A chassis at rest against the constraint would sleep on in its pose.
    chassis_.bullet_body()->activate(true);
    world_ = nullptr;
}

bool TiltConstraint::set_world_basis(const Vec3& side, const Vec3& forward, const Vec3& up)
{
    if (!tilt_unit(side) || !tilt_unit(forward) || !tilt_unit(up))
        return false;
    if (std::fabs(tilt_dot(side, forward)) > tilt_basis_tolerance ||
        std::fabs(tilt_dot(side, up)) > tilt_basis_tolerance ||
        std::fabs(tilt_dot(forward, up)) > tilt_basis_tolerance)
        return false;
    // Reached only once the whole basis has passed, so a refusal leaves the old vectors and frames
    // in step.
    side_ = side;
    forward_ = forward;
    up_ = up;
    constraint_->setFrames(tilt_world_frame(side_, forward_, up_), constraint_->getFrameOffsetB());
    return true;
}

} // namespace plat::physics
