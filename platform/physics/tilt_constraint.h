// Keeps a vehicle's chassis from rolling: a constraint between the world's
// fixed frame and the chassis that leaves every translation and the
// rotations about the side and up axes free and holds the rotation about
// the forward axis within 0.01 radians of a target basis.
//
// Contract:
// - The target basis (side, forward, up; world space) may be rewritten at
//   any time, in the world or not. A basis whose vectors are not finite,
//   not of unit length or not at right angles is refused (false) and the
//   previous one stays: a degenerate frame would feed the solver NaNs.
// - The chassis side of the constraint is the chassis's own frame.
// - The constraint takes itself out of its world when destroyed; the
//   chassis must outlive it.
#pragma once

#include "platform/physics/dynamics_world.h"

#include <memory>

class btGeneric6DofConstraint;

namespace plat::physics {

class TiltConstraint
{
  public:
    explicit TiltConstraint(RigidBody& chassis);
    ~TiltConstraint();
    TiltConstraint(const TiltConstraint&) = delete;
    TiltConstraint& operator=(const TiltConstraint&) = delete;

    bool in_world() const { return world_ != nullptr; }
    DynamicsWorld* world() const { return world_; }
    // Refused (false) when in another world already.
    bool add_to(DynamicsWorld& world);
    void remove_from_world();

    bool set_world_basis(const Vec3& side, const Vec3& forward, const Vec3& up);
    Vec3 side() const { return side_; }
    Vec3 forward() const { return forward_; }
    Vec3 up() const { return up_; }

  private:
    RigidBody& chassis_;
    DynamicsWorld* world_ = nullptr;
    Vec3 side_{1.0f, 0.0f, 0.0f};
    Vec3 forward_{0.0f, 1.0f, 0.0f};
    Vec3 up_{0.0f, 0.0f, 1.0f};
    std::unique_ptr<btGeneric6DofConstraint> constraint_;
};

} // namespace plat::physics
