#include "platform/physics/constraint.h"

#include <btBulletDynamicsCommon.h>

#include <cmath>

namespace plat::physics {

namespace {

bool constraint_finite(const Vec3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

bool constraint_finite(float f)
{
    return std::isfinite(f);
}

btVector3 constraint_bt(const Vec3& v)
{
    return btVector3(v.x, v.y, v.z);
}

// A frame at the point whose first axis is the direction (unit length).
btTransform constraint_frame(const btVector3& origin, const btVector3& direction)
{
    btVector3 y, z;
    btPlaneSpace1(direction, y, z);
    btMatrix3x3 basis(direction.x(), y.x(), z.x(), direction.y(), y.y(), z.y(), direction.z(), y.z(), z.z());
    return btTransform(basis, origin);
}

// A frame whose first axis is the direction and second the given one made
// perpendicular to it (any perpendicular when parallel).
btTransform constraint_frame(const btVector3& origin, const btVector3& direction, btVector3 second)
{
    second -= direction * direction.dot(second);
    if (second.length2() < btScalar(1e-8))
        return constraint_frame(origin, direction);
    second.normalize();
    const btVector3 third = direction.cross(second);
    btMatrix3x3 basis(direction.x(), second.x(), third.x(), direction.y(), second.y(), third.y(), direction.z(),
                      second.z(), third.z());
    return btTransform(basis, origin);
}

// Keeps the distance between two points of two bodies at its length (one
// constraint row along the line between the points).
class PelmDistanceConstraint : public btTypedConstraint
{
  public:
    PelmDistanceConstraint(btRigidBody& a, btRigidBody& b, const btVector3& in_a, const btVector3& in_b,
                           btScalar length)
        : btTypedConstraint(D6_CONSTRAINT_TYPE, a, b), in_a_(in_a), in_b_(in_b), length_(length)
    {}

    void getInfo1(btConstraintInfo1* info) override
    {
        info->m_numConstraintRows = 1;
        info->nub = 5;
    }

    void getInfo2(btConstraintInfo2* info) override
    {
        const btTransform& ta = m_rbA.getCenterOfMassTransform();
        const btTransform& tb = m_rbB.getCenterOfMassTransform();
        const btVector3 wa = ta * in_a_;
        const btVector3 wb = tb * in_b_;
        btVector3 d = wa - wb;
        const btScalar len = d.length();
        const btVector3 n = len > btScalar(1e-6) ? d / len : btVector3(1, 0, 0);
        const btVector3 ra = wa - ta.getOrigin();
        const btVector3 rb = wb - tb.getOrigin();
        const btVector3 ja = ra.cross(n);
        const btVector3 jb = rb.cross(n);
        for (int i = 0; i < 3; ++i) {
            info->m_J1linearAxis[i] = n[i];
            info->m_J1angularAxis[i] = ja[i];
            info->m_J2linearAxis[i] = -n[i];
            info->m_J2angularAxis[i] = -jb[i];
        }
        const btScalar erp = has_erp_ ? erp_ : info->erp;
        info->m_constraintError[0] = info->fps * erp * (length_ - len);
        info->cfm[0] = cfm_;
        info->m_lowerLimit[0] = -SIMD_INFINITY;
        info->m_upperLimit[0] = SIMD_INFINITY;
    }

    void setParam(int num, btScalar value, int) override
    {
        if (num == BT_CONSTRAINT_ERP || num == BT_CONSTRAINT_STOP_ERP) {
            erp_ = value;
            has_erp_ = true;
        } else if (num == BT_CONSTRAINT_CFM || num == BT_CONSTRAINT_STOP_CFM) {
            cfm_ = value;
        }
    }

    btScalar getParam(int num, int) const override
    {
        return num == BT_CONSTRAINT_CFM || num == BT_CONSTRAINT_STOP_CFM ? cfm_ : erp_;
    }

  private:
    btVector3 in_a_;
    btVector3 in_b_;
    btScalar length_;
    btScalar erp_ = 0.2f;
    bool has_erp_ = false;
    btScalar cfm_ = 0.0f;
};

// A motor is a spring of constant k with damping d pulling the joint to its
// target, its force at most the motor's largest: over a step h, the mass m
// it drives moving at v with the error e from the target is given the speed
//   (m v + h k e) / (m + h d + h h k)
// (implicit in the speed, so stable for any stiffness). The kit's term for
// the spring is its softness 1 / k.
btScalar constraint_motor_speed(btScalar spring_constant, btScalar damping, btScalar step, btScalar mass,
                                btScalar speed, btScalar error)
{
    const btScalar k = std::fmax(spring_constant, btScalar(0));
    const btScalar d = std::fmax(damping, btScalar(0));
    const btScalar hold = mass + step * d + step * step * k;
    return hold > 0 ? (mass * speed + step * k * error) / hold : btScalar(0);
}

// Whether a spring and its damping move anything at all.
bool constraint_motor_acts(btScalar spring_constant, btScalar damping)
{
    return spring_constant > 0 || damping > 0;
}

btScalar constraint_sliding_mass(const btRigidBody& a, const btRigidBody& b)
{
    const btScalar inverse = a.getInvMass() + b.getInvMass();
    return inverse > SIMD_EPSILON ? 1 / inverse : 0;
}

// How a joint coordinate moved since the last step, per second; angles take
// the short way round.
class ConstraintMotion
{
  public:
    btScalar speed(btScalar position, btScalar step, bool angle)
    {
        btScalar moved = has_last_ ? position - last_ : btScalar(0);
        if (angle)
            moved = btNormalizeAngle(moved);
        last_ = position;
        has_last_ = true;
        return step > 0 ? moved / step : btScalar(0);
    }
    void forget() { has_last_ = false; }

  private:
    btScalar last_ = 0;
    bool has_last_ = false;
};

// The mass a turn of b against a about the line through the pivot along
// the axis meets: each dynamic body turns about that line, its own inertia
// about the axis grown by its mass times the square of its centre's
// distance from the line.
btScalar constraint_turning_mass(const btRigidBody& a, const btRigidBody& b, const btVector3& pivot,
                                 const btVector3& axis)
{
    btScalar inverse = 0;
    for (const btRigidBody* body : {&a, &b}) {
        const btScalar inverse_inertia = axis.dot(body->getInvInertiaTensorWorld() * axis);
        if (body->getInvMass() <= SIMD_EPSILON || inverse_inertia <= SIMD_EPSILON)
            continue;
        btVector3 out = body->getCenterOfMassPosition() - pivot;
        out -= axis * axis.dot(out);
        inverse += 1 / (1 / inverse_inertia + out.length2() / body->getInvMass());
    }
    return inverse > SIMD_EPSILON ? 1 / inverse : 0;
}

// The rows of a constraint's solver information that follow its first
// `rows` rows, for the joint's own rows behind rows of ours.
btTypedConstraint::btConstraintInfo2 constraint_rows_after(const btTypedConstraint::btConstraintInfo2& info,
                                                           int rows)
{
    btTypedConstraint::btConstraintInfo2 rest = info;
    const int skip = rows * info.rowskip;
    rest.m_J1linearAxis += skip;
    rest.m_J1angularAxis += skip;
    rest.m_J2linearAxis += skip;
    rest.m_J2angularAxis += skip;
    rest.m_constraintError += skip;
    rest.cfm += skip;
    rest.m_lowerLimit += skip;
    rest.m_upperLimit += skip;
    return rest;
}

// A hinge with a motor: the pivot is held and the other two turns are
// locked as in every hinge, and before each solve the motor is given the
// speed the spring and its damping ask for this step, never pushing harder
// than its largest force. With friction, one more row about the axis
// resists the turn (it asks for no turning at all, with at most the
// friction's impulse a step), so the motor has that much less to turn
// with. The friction row comes first, so that the hinge's own rows (the
// pivot, the locked turns, the limits and the motor) have the last word in
// every pass of the solver.
class PelmPoweredHinge : public btHingeConstraint
{
  public:
    PelmPoweredHinge(btRigidBody& a, btRigidBody& b, const btTransform& frame_a, const btTransform& frame_b)
        : btHingeConstraint(a, b, frame_a, frame_b)
    {}

    // The largest impulse a step the friction gives against the turn.
    void set_friction(btScalar impulse) { friction_ = std::fmax(impulse, btScalar(0)); }

    void getInfo1(btConstraintInfo1* info) override
    {
        btHingeConstraint::getInfo1(info);
        if (info->m_numConstraintRows > 0 && friction_ > 0)
            info->m_numConstraintRows += 1;
    }

    void set_motor(btScalar target, btScalar spring_constant, btScalar damping, btScalar max_force)
    {
        target_ = target;
        spring_constant_ = spring_constant;
        damping_ = damping;
        max_force_ = std::fmax(max_force, btScalar(0));
        enableMotor(constraint_motor_acts(spring_constant, damping));
    }
    void forget_motion() { motion_.forget(); }

    void getInfo2(btConstraintInfo2* info) override
    {
        const btScalar step = info->fps > 0 ? 1 / info->fps : 0;
        const btScalar angle = getHingeAngle();
        const btScalar speed = motion_.speed(angle, step, true);
        const btTransform frame = getRigidBodyA().getCenterOfMassTransform() * getAFrame();
        const btScalar mass = constraint_turning_mass(getRigidBodyA(), getRigidBodyB(), frame.getOrigin(),
                                                      frame.getBasis().getColumn(2));
        const btScalar wanted = constraint_motor_speed(spring_constant_, damping_, step, mass, speed,
                                                       btNormalizeAngle(target_ - angle));
        // The angle and its limits are those the hinge reports, as for the
        // limited hinge.
        setMotorTargetVelocity(wanted);
        setMaxMotorImpulse(max_force_ * step);
        if (!(friction_ > 0)) {
            btHingeConstraint::getInfo2(info);
            return;
        }
        const btVector3 axis = frame.getBasis().getColumn(2);
        for (int i = 0; i < 3; ++i) {
            info->m_J1angularAxis[i] = axis[i];
            info->m_J2angularAxis[i] = -axis[i];
        }
        info->m_constraintError[0] = 0;
        info->cfm[0] = 0;
        info->m_lowerLimit[0] = -friction_;
        info->m_upperLimit[0] = friction_;
        // The hinge's own rows follow the friction row.
        btConstraintInfo2 joint = constraint_rows_after(*info, 1);
        btHingeConstraint::getInfo2(&joint);
    }

  private:
    btScalar target_ = 0;
    btScalar spring_constant_ = 0;
    btScalar damping_ = 0;
    btScalar max_force_ = 0;
    btScalar friction_ = 0;
    ConstraintMotion motion_;
};

// A sliding joint with a motor: the bodies keep their relative orientation
// and slide along the axis only, within the limits; before each solve the
// motor is given the speed the spring and its damping ask for this step.
class PelmPoweredSlider : public btSliderConstraint
{
  public:
    PelmPoweredSlider(btRigidBody& a, btRigidBody& b, const btTransform& frame_a, const btTransform& frame_b)
        : btSliderConstraint(a, b, frame_a, frame_b, true)
    {}

    void set_motor(btScalar target, btScalar spring_constant, btScalar damping, btScalar max_force)
    {
        target_ = target;
        spring_constant_ = spring_constant;
        damping_ = damping;
        setMaxLinMotorForce(std::fmax(max_force, btScalar(0)));
        setPoweredLinMotor(constraint_motor_acts(spring_constant, damping));
    }
    void forget_motion() { motion_.forget(); }

    void getInfo2(btConstraintInfo2* info) override
    {
        calculateTransforms(getRigidBodyA().getCenterOfMassTransform(),
                            getRigidBodyB().getCenterOfMassTransform());
        const btScalar step = info->fps > 0 ? 1 / info->fps : 0;
        const btScalar position = getLinearPos();
        const btScalar speed = motion_.speed(position, step, false);
        const btScalar wanted = constraint_motor_speed(
            spring_constant_, damping_, step, constraint_sliding_mass(getRigidBodyA(), getRigidBodyB()),
            speed, target_ - position);
        setTargetLinMotorVelocity(wanted);
        btSliderConstraint::getInfo2(info);
    }

  private:
    btScalar target_ = 0;
    btScalar spring_constant_ = 0;
    btScalar damping_ = 0;
    ConstraintMotion motion_;
};

// A ragdoll joint with rows of its own that act on the turn of the bodies
// against each other: the joint holds its pivot and keeps its cone, plane
// and twist limits exactly as the plain ragdoll does, and three more rows,
// one about each world axis, act on the turn beside them.
// - With a motor, the rows turn the bodies towards the target orientation:
//   before each solve every row is given the turning speed the spring and
//   its damping ask for this step about its axis, never pushing harder than
//   the largest force. The target the motor turns to is the joint's own,
//   which the joint brings within its limits, so the motor does not push
//   against them.
// - With friction, the rows resist any turn: they ask for no turning at
//   all, with at most the friction's impulse a step.
// The joint's own motor stays off: switched on, it would take the place of
// the limits. The turning rows come first, so that the joint's own rows
// (the pivot and the limits) have the last word in every pass of the
// solver. With neither motor nor friction the joint is the plain one.
class PelmRagdoll : public btConeTwistConstraint
{
  public:
    PelmRagdoll(btRigidBody& a, btRigidBody& b, const btTransform& frame_a, const btTransform& frame_b)
        : btConeTwistConstraint(a, b, frame_a, frame_b)
    {}

    void set_motor(btScalar spring_constant, btScalar damping, btScalar max_force)
    {
        motor_ = constraint_motor_acts(spring_constant, damping);
        spring_constant_ = spring_constant;
        damping_ = damping;
        max_force_ = std::fmax(max_force, btScalar(0));
    }

    // The largest impulse a step the friction gives against the turn.
    void set_friction(btScalar impulse) { friction_ = std::fmax(impulse, btScalar(0)); }

    void getInfo1(btConstraintInfo1* info) override
    {
        btConeTwistConstraint::getInfo1(info);
        if (info->m_numConstraintRows > 0 && turns())
            info->m_numConstraintRows += turning_rows;
    }

    void getInfo2(btConstraintInfo2* info) override
    {
        if (!turns()) {
            btConeTwistConstraint::getInfo2(info);
            return;
        }
        const btScalar step = info->fps > 0 ? 1 / info->fps : 0;
        const btTransform frame_a = getRigidBodyA().getCenterOfMassTransform() * getAFrame();
        const btTransform frame_b = getRigidBodyB().getCenterOfMassTransform() * getBFrame();
        btVector3 turn(0, 0, 0);
        if (motor_) {
            // The target is reached when b's frame turned by it is a's: the
            // turn left for b to make, in world space, the short way round.
            btQuaternion left =
                frame_a.getRotation() * getMotorTarget().inverse() * frame_b.getRotation().inverse();
            if (left.getW() < 0)
                left = -left;
            const btScalar angle = 2 * std::acos(std::fmin(left.getW(), btScalar(1)));
            turn = btVector3(left.getX(), left.getY(), left.getZ());
            turn = turn.length2() > btScalar(1e-12) ? turn.normalized() * angle : btVector3(0, 0, 0);
        }
        const btVector3 spin = getRigidBodyB().getAngularVelocity() - getRigidBodyA().getAngularVelocity();
        const btVector3 pivot = frame_a.getOrigin();
        const btScalar most = motor_ ? max_force_ * step : friction_;
        for (int row = 0; row < turning_rows; ++row) {
            btVector3 axis(0, 0, 0);
            axis[row] = 1;
            const int at = row * info->rowskip;
            for (int i = 0; i < 3; ++i) {
                info->m_J1angularAxis[at + i] = -axis[i];
                info->m_J2angularAxis[at + i] = axis[i];
            }
            btScalar wanted = 0;
            if (motor_) {
                // The turn is made about the pivot: the bodies' centres
                // swing round it, so their masses count with their
                // distances.
                const btScalar mass = constraint_turning_mass(getRigidBodyA(), getRigidBodyB(), pivot, axis);
                wanted = constraint_motor_speed(spring_constant_, damping_, step, mass, spin[row], turn[row]);
            }
            info->m_constraintError[at] = wanted;
            info->cfm[at] = 0;
            info->m_lowerLimit[at] = -most;
            info->m_upperLimit[at] = most;
        }
        // The joint's own rows follow the turning ones.
        btConstraintInfo2 joint = constraint_rows_after(*info, turning_rows);
        btConeTwistConstraint::getInfo2(&joint);
    }

  private:
    bool turns() const { return motor_ || friction_ > 0; }

    static constexpr int turning_rows = 3;
    bool motor_ = false;
    btScalar spring_constant_ = 0;
    btScalar damping_ = 0;
    btScalar max_force_ = 0;
    btScalar friction_ = 0;
};

} // namespace

std::unique_ptr<Constraint> Constraint::create(RigidBody& a, RigidBody& b, const ConstraintInfo& info)
{
    if (&a == &b)
        return nullptr;
    for (const Vec3& v : {info.pivot, info.pivot_a, info.pivot_b, info.axis, info.twist_axis, info.plane_axis,
                          info.target_axis})
        if (!constraint_finite(v))
            return nullptr;
    for (float f : {info.min_angle, info.max_angle, info.twist_min, info.twist_max, info.plane_min,
                    info.plane_max, info.cone, info.min_limit, info.max_limit, info.friction, info.target_angle,
                    info.target_position, info.spring_constant, info.max_force, info.damping, info.step,
                    info.restore_stiffness, info.restore_damping, info.breaking_threshold})
        if (!constraint_finite(f))
            return nullptr;
    btRigidBody& ra = *a.bullet_body();
    btRigidBody& rb = *b.bullet_body();
    const btTransform ta_inv = ra.getCenterOfMassTransform().inverse();
    const btTransform tb_inv = rb.getCenterOfMassTransform().inverse();
    const btVector3 pivot = constraint_bt(info.pivot);
    btVector3 axis = constraint_bt(info.axis);
    const bool needs_axis = info.kind != CONSTRAINT_BALL_AND_SOCKET && info.kind != CONSTRAINT_STIFF_SPRING &&
                            info.kind != CONSTRAINT_RAGDOLL && info.kind != CONSTRAINT_POWERED_RAGDOLL;
    if (axis.length2() <= btScalar(1e-12)) {
        if (needs_axis)
            return nullptr;
        axis = btVector3(0, 0, 1);
    }
    axis.normalize();
    const btScalar step = info.step > 0.0f ? info.step : btScalar(1.0 / 30.0);

    std::unique_ptr<Constraint> made(new Constraint());
    made->kind_ = info.kind;
    made->a_ = &a;
    made->b_ = &b;
    made->motor_target_ = info.kind == CONSTRAINT_POWERED_PRISMATIC ? info.target_position : info.target_angle;
    made->motor_spring_ = info.spring_constant;
    made->motor_max_force_ = info.max_force;
    made->motor_damping_ = info.damping;

    switch (info.kind) {
    case CONSTRAINT_BALL_AND_SOCKET:
        made->constraint_ = std::make_unique<btPoint2PointConstraint>(ra, rb, ta_inv * pivot, tb_inv * pivot);
        break;
    case CONSTRAINT_HINGE:
    case CONSTRAINT_LIMITED_HINGE:
    case CONSTRAINT_POWERED_HINGE: {
        // Bullet's hinge turns about the frames' third axis.
        btVector3 y, z;
        btPlaneSpace1(axis, y, z);
        const btMatrix3x3 basis(y.x(), z.x(), axis.x(), y.y(), z.y(), axis.y(), y.z(), z.z(), axis.z());
        const btTransform frame(basis, pivot);
        // Bullet measures the second body against the first: the bodies go
        // in swapped, so that angles and positions are those of a against b.
        std::unique_ptr<btHingeConstraint> hinge;
        if (info.kind == CONSTRAINT_POWERED_HINGE) {
            // The powered hinge is built as the limited hinge, with its
            // limits (equal limits hold the angle there) and its friction;
            // the motor drives the angle within them.
            auto powered = std::make_unique<PelmPoweredHinge>(rb, ra, tb_inv * frame, ta_inv * frame);
            powered->setLimit(info.min_angle, info.max_angle);
            if (info.friction > 0.0f)
                powered->set_friction(info.friction * step);
            hinge = std::move(powered);
        } else {
            hinge = std::make_unique<btHingeConstraint>(rb, ra, tb_inv * frame, ta_inv * frame);
        }
        if (info.kind == CONSTRAINT_LIMITED_HINGE) {
            hinge->setLimit(info.min_angle, info.max_angle);
            // Friction: a motor that holds the joint still with at most
            // the friction's impulse a step.
            if (info.friction > 0.0f)
                hinge->enableAngularMotor(true, 0.0f, info.friction * step);
        }
        made->constraint_ = std::move(hinge);
        if (info.kind == CONSTRAINT_POWERED_HINGE)
            made->apply_motor();
        break;
    }
    case CONSTRAINT_STIFF_SPRING: {
        const btVector3 pa = constraint_bt(info.pivot_a);
        const btVector3 pb = constraint_bt(info.pivot_b);
        made->constraint_ =
            std::make_unique<PelmDistanceConstraint>(ra, rb, ta_inv * pa, tb_inv * pb, (pa - pb).length());
        break;
    }
    case CONSTRAINT_RAGDOLL:
    case CONSTRAINT_POWERED_RAGDOLL: {
        btVector3 twist = constraint_bt(info.twist_axis);
        if (twist.length2() <= btScalar(1e-12))
            return nullptr;
        twist.normalize();
        // The twist range is centred by turning the frames by its middle;
        // the plane limits narrow the cone symmetrically (the cone-twist
        // joint has no one-sided plane).
        btTransform frame = constraint_frame(pivot, twist, constraint_bt(info.plane_axis));
        const btScalar middle = (info.twist_min + info.twist_max) * btScalar(0.5);
        btTransform frame_b = frame;
        frame_b.setBasis(frame.getBasis() * btMatrix3x3(btQuaternion(btVector3(1, 0, 0), middle)));
        // The powered joint's target orientation.
        btQuaternion target = btQuaternion::getIdentity();
        if (info.kind == CONSTRAINT_POWERED_RAGDOLL) {
            if (info.has_target_rotation) {
                target = btQuaternion(info.target_rotation.x, info.target_rotation.y, info.target_rotation.z,
                                      info.target_rotation.w);
            } else {
                btVector3 turn = constraint_bt(info.target_axis);
                if (turn.length2() <= btScalar(1e-12))
                    turn = btVector3(0, 0, 1);
                target = btQuaternion(turn.normalized(), info.target_angle);
            }
            if (target.length2() > btScalar(1e-12))
                target.normalize();
            else
                target = btQuaternion::getIdentity();
        }
        auto joint = std::make_unique<PelmRagdoll>(ra, rb, ta_inv * frame_b, tb_inv * frame);
        const btScalar half_twist = std::fabs(info.twist_max - info.twist_min) * btScalar(0.5);
        const btScalar plane = std::fmin(std::fabs(info.plane_min), std::fabs(info.plane_max));
        const btScalar swing2 = std::fmin(info.cone, SIMD_HALF_PI - plane > 0 ? SIMD_HALF_PI - plane : info.cone);
        joint->setLimit(info.cone, swing2, half_twist);
        if (info.kind == CONSTRAINT_POWERED_RAGDOLL) {
            // The target the joint keeps, brought within the limits, is the
            // one the motor turns to.
            joint->setMotorTargetInConstraintSpace(target);
            joint->set_motor(info.spring_constant, info.damping, info.max_force);
        } else if (info.friction > 0.0f) {
            // Friction: rows that hold the turn still with at most the
            // friction's impulse a step.
            joint->set_friction(info.friction * step);
        }
        made->constraint_ = std::move(joint);
        break;
    }
    case CONSTRAINT_PRISMATIC:
    case CONSTRAINT_POWERED_PRISMATIC: {
        // Bullet's slider moves along the frames' first axis.
        const btTransform frame = constraint_frame(pivot, axis);
        std::unique_ptr<btSliderConstraint> slider;
        if (info.kind == CONSTRAINT_POWERED_PRISMATIC)
            slider = std::make_unique<PelmPoweredSlider>(rb, ra, tb_inv * frame, ta_inv * frame);
        else
            slider = std::make_unique<btSliderConstraint>(rb, ra, tb_inv * frame, ta_inv * frame, true);
        slider->setLowerLinLimit(info.min_limit);
        slider->setUpperLinLimit(info.max_limit);
        slider->setLowerAngLimit(0);
        slider->setUpperAngLimit(0);
        if (info.kind == CONSTRAINT_PRISMATIC && info.friction > 0.0f) {
            slider->setPoweredLinMotor(true);
            slider->setTargetLinMotorVelocity(0);
            slider->setMaxLinMotorForce(info.friction);
        }
        made->constraint_ = std::move(slider);
        if (info.kind == CONSTRAINT_POWERED_PRISMATIC)
            made->apply_motor();
        break;
    }
    default:
        return nullptr;
    }

    // Soft wrapper: the joint is corrected by a small part of its error a
    // step and gives way under load.
    if (info.restore_stiffness >= 0.0f || info.restore_damping >= 0.0f) {
        made->soft_ = true;
        made->soft_stiffness_ = info.restore_stiffness > 0.0f ? info.restore_stiffness : 0.01f;
        made->soft_damping_ = info.restore_damping > 0.0f ? info.restore_damping : 0.001f;
        const btScalar erp = std::fmin(std::fmax(made->soft_stiffness_, btScalar(1e-4)), btScalar(1));
        // The softness grows as the stiffness falls.
        const btScalar cfm = std::fmax(made->soft_damping_, btScalar(0)) / erp;
        for (int axis_index = -1; axis_index < 6; ++axis_index) {
            if (axis_index == -1 &&
                (info.kind == CONSTRAINT_POWERED_PRISMATIC || info.kind == CONSTRAINT_RAGDOLL ||
                 info.kind == CONSTRAINT_POWERED_RAGDOLL || info.kind == CONSTRAINT_PRISMATIC))
                continue;
            if (axis_index >= 0 && (info.kind == CONSTRAINT_BALL_AND_SOCKET || info.kind == CONSTRAINT_STIFF_SPRING))
                break;
            if (axis_index >= 0 && axis_index != 5 &&
                (info.kind == CONSTRAINT_HINGE || info.kind == CONSTRAINT_LIMITED_HINGE ||
                 info.kind == CONSTRAINT_POWERED_HINGE))
                continue;
            made->constraint_->setParam(BT_CONSTRAINT_ERP, erp, axis_index);
            made->constraint_->setParam(BT_CONSTRAINT_STOP_ERP, erp, axis_index);
            made->constraint_->setParam(BT_CONSTRAINT_CFM, cfm, axis_index);
            made->constraint_->setParam(BT_CONSTRAINT_STOP_CFM, cfm, axis_index);
        }
    }
    // Breakable wrapper: the joint lets go once holding it needs an
    // impulse above the limit.
    if (info.breaking_threshold > 0.0f) {
        made->breaking_limit_ = info.breaking_threshold * info.breaking_threshold;
        made->constraint_->setBreakingImpulseThreshold(made->breaking_limit_);
    }
    return made;
}

Constraint::~Constraint()
{
    remove_from_world();
}

bool Constraint::broken() const
{
    return breaking_limit_ > 0.0f && !constraint_->isEnabled();
}

bool Constraint::add_to(DynamicsWorld& world)
{
    if (world_ == &world)
        return true;
    if (world_ != nullptr)
        return false;
    // The collision filter decides whether the two bodies collide.
    // A joint starts from rest in its new world.
    if (kind_ == CONSTRAINT_POWERED_HINGE)
        static_cast<PelmPoweredHinge*>(constraint_.get())->forget_motion();
    else if (kind_ == CONSTRAINT_POWERED_PRISMATIC)
        static_cast<PelmPoweredSlider*>(constraint_.get())->forget_motion();
    world.bullet_world()->addConstraint(constraint_.get(), false);
    world_ = &world;
    return true;
}

void Constraint::remove_from_world()
{
    if (world_ == nullptr)
        return;
    world_->bullet_world()->removeConstraint(constraint_.get());
    world_ = nullptr;
}

void Constraint::apply_motor()
{
    if (kind_ == CONSTRAINT_POWERED_HINGE)
        static_cast<PelmPoweredHinge*>(constraint_.get())
            ->set_motor(motor_target_, motor_spring_, motor_damping_, motor_max_force_);
    else if (kind_ == CONSTRAINT_POWERED_PRISMATIC)
        static_cast<PelmPoweredSlider*>(constraint_.get())
            ->set_motor(motor_target_, motor_spring_, motor_damping_, motor_max_force_);
}

void Constraint::set_motor_target_angle(float radians)
{
    if (kind_ != CONSTRAINT_POWERED_HINGE || !std::isfinite(radians))
        return;
    motor_target_ = radians;
    apply_motor();
}

void Constraint::set_motor_spring_constant(float value)
{
    if (kind_ != CONSTRAINT_POWERED_HINGE || !std::isfinite(value))
        return;
    motor_spring_ = value;
    apply_motor();
}

void Constraint::set_motor_max_force(float value)
{
    if (kind_ != CONSTRAINT_POWERED_HINGE || !std::isfinite(value))
        return;
    motor_max_force_ = value;
    apply_motor();
}

} // namespace plat::physics
