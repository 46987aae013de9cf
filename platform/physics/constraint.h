// Constraints between two rigid bodies of the physics layer: ball and
// socket, hinges (free, limited, powered), stiff springs, ragdoll joints
// (plain and powered), prismatic joints (plain and powered), with the soft
// wrapper (the joint gives way and is slowly restored) and the breakable
// wrapper (the joint lets go for good once an impulse over its limit was
// needed to hold it).
//
// Contract:
// - Pivots and axes are given in world space (physics units) and taken into
//   each body's own frame from the bodies' poses at creation.
// - A constraint knows its world: it is in at most one, added and removed
//   through add_to / remove_from_world. Broken constraints stay in their
//   world, inactive, until remove_broken takes them out.
// - A constraint holds raw references to its two bodies: the owner removes
//   and destroys it before either body goes.
// - Creation refuses (null) identical bodies, non-finite values, a zero
//   axis and an unknown kind.
#pragma once

#include "platform/physics/dynamics_world.h"

#include <memory>

class btTypedConstraint;

namespace plat::physics {

enum ConstraintKind : int
{
    CONSTRAINT_BALL_AND_SOCKET = 0,
    CONSTRAINT_HINGE = 1,
    CONSTRAINT_LIMITED_HINGE = 2,
    CONSTRAINT_POWERED_HINGE = 3,
    CONSTRAINT_STIFF_SPRING = 4,
    CONSTRAINT_RAGDOLL = 5,
    CONSTRAINT_POWERED_RAGDOLL = 6,
    CONSTRAINT_PRISMATIC = 7,
    CONSTRAINT_POWERED_PRISMATIC = 8,
};

struct ConstraintInfo
{
    int kind = CONSTRAINT_BALL_AND_SOCKET;
    Vec3 pivot;   // world space
    Vec3 pivot_a; // stiff spring ends, world space
    Vec3 pivot_b;
    Vec3 axis{0.0f, 0.0f, 1.0f};       // hinge and slide axis
    Vec3 twist_axis{0.0f, 1.0f, 0.0f}; // ragdoll
    Vec3 plane_axis{0.0f, 0.0f, 1.0f};
    // Radians.
    float min_angle = 0.0f;
    float max_angle = 0.0f;
    float twist_min = 0.0f;
    float twist_max = 0.0f;
    float plane_min = 0.0f;
    float plane_max = 0.0f;
    float cone = 0.0f;
    // Physics units.
    float min_limit = 0.0f;
    float max_limit = 0.0f;
    float friction = 0.0f;
    // Motors: the target (radians or physics units), the spring constant
    // (the motor's stiffness), the largest force and the damping. A motor
    // pulls its joint to the target as a spring of that constant with that
    // damping, never with more than the largest force; with neither spring
    // nor damping it does nothing.
    float target_angle = 0.0f;
    float target_position = 0.0f;
    Quat target_rotation;
    bool has_target_rotation = false;
    Vec3 target_axis{0.0f, 0.0f, 1.0f};
    float spring_constant = 1000.0f;
    float max_force = 1000.0f;
    float damping = 0.0f;
    // The time of one step (friction and motors act per step).
    float step = 1.0f / 30.0f;
    // Soft wrapper: both below 0 means none; a value of 0 keeps the wrapper's
    // own default (stiffness 0.01, damping 0.001).
    float restore_stiffness = -1.0f;
    float restore_damping = -1.0f;
    // Breakable wrapper when above 0.
    float breaking_threshold = 0.0f;
};

class Constraint
{
  public:
    // Null when the constraint cannot be built (see the contract).
    static std::unique_ptr<Constraint> create(RigidBody& a, RigidBody& b, const ConstraintInfo& info);
    ~Constraint();
    Constraint(const Constraint&) = delete;
    Constraint& operator=(const Constraint&) = delete;

    int kind() const { return kind_; }
    RigidBody& body_a() const { return *a_; }
    RigidBody& body_b() const { return *b_; }
    bool soft() const { return soft_; }
    float soft_stiffness() const { return soft_stiffness_; }
    float soft_damping() const { return soft_damping_; }
    bool breakable() const { return breaking_limit_ > 0.0f; }
    // The squared threshold: the impulse needed to break the joint.
    float breaking_limit() const { return breaking_limit_; }
    bool broken() const;

    DynamicsWorld* world() const { return world_; }
    bool in_world() const { return world_ != nullptr; }
    // Refused (false) when in another world already.
    bool add_to(DynamicsWorld& world);
    void remove_from_world();

    // The motor of a powered hinge (other kinds: nothing changes).
    void set_motor_target_angle(float radians);
    void set_motor_spring_constant(float value);
    void set_motor_max_force(float value);
    float motor_target_angle() const { return motor_target_; }
    float motor_spring_constant() const { return motor_spring_; }
    float motor_max_force() const { return motor_max_force_; }

    btTypedConstraint* bullet_constraint() const { return constraint_.get(); }

  private:
    Constraint() = default;
    void apply_motor();

    int kind_ = 0;
    RigidBody* a_ = nullptr;
    RigidBody* b_ = nullptr;
    DynamicsWorld* world_ = nullptr;
    bool soft_ = false;
    float soft_stiffness_ = 0.0f;
    float soft_damping_ = 0.0f;
    float breaking_limit_ = 0.0f;
    float motor_target_ = 0.0f;
    float motor_spring_ = 0.0f;
    float motor_max_force_ = 0.0f;
    float motor_damping_ = 0.0f;
    std::unique_ptr<btTypedConstraint> constraint_;
};

} // namespace plat::physics
