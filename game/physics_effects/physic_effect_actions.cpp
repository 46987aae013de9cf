// Physics-effect actions: force, push, linear and angular acceleration and
// damping, and the body and unit operations they act through.
#include "physics/physic.h"
#include "physics_effects/physic_effect_definitions.h"
#include "platform/physics/dynamics_world.h"
#include "utility/math/gquat.h"
#include "utility/xml_node.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"
#include "world/units/unit_mover.h"

#include <algorithm>
#include <cmath>

namespace tvx::physics_effects {

// Rejects NaN as well as both infinities in any component, so one bad result of an evaluated
// expression is dropped before it reaches a velocity or a force.
bool finite_vector(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// --- Body and unit operations ---------------------------------------------------

namespace {

// The body's own force operations also wait while the game does not
// advance.
bool physic_effect_body_takes_forces(const Body& body)
{
    return body.script_dynamic() && body.enabled();
}

// Visits a unit before its children, depth first. A disabled unit ends the walk for its whole
// subtree, so enabled children below it are not visited either.
void physic_effect_for_unit_tree(Unit& unit, const std::function<void(Unit&)>& f)
{
    if (!unit.enabled())
        return;
    f(unit);
    for (Unit* child : unit.children())
        if (child != nullptr)
            physic_effect_for_unit_tree(*child, f);
}

// A unit without a model yields an empty list, so callers can loop without a test of their own.
// They still check each entry for null.
std::vector<Body*> physic_effect_unit_bodies(Unit& unit)
{
    if (UnitModel* model = unit.model_instance())
        return model->body_list();
    return {};
}

} // namespace

// Despite its name this applies a force, not a speed: a is an acceleration, and multiplying by the
// mass makes light and heavy bodies respond alike. engine_to_physics rescales the length unit of
// a.
void push_velocity(Body& body, const Vector3& a)
{
    if (!finite_vector(a) || !physic_effect_body_takes_forces(body))
        return;
    body.apply_force(a * (body.mass() * engine_to_physics));
}

void push_velocity_at(Body& body, const Vector3& a, const Vector3& point)
{
    if (!finite_vector(a) || !finite_vector(point) || !physic_effect_body_takes_forces(body))
        return;
    body.apply_force_at(a * (body.mass() * engine_to_physics), point);
}

void push_angular(Body& body, const Vector3& alpha)
{
    if (!finite_vector(alpha) || !physic_effect_body_takes_forces(body))
        return;
    // Torque is the world-space inertia times the angular acceleration, the turning counterpart of
    // mass times acceleration. Angles carry no length, so engine_to_physics has no place here.
    const plat::physics::Vec3 torque = body.rigid_body()->world_inertia_times({alpha.x, alpha.y, alpha.z});
    body.apply_torque({torque.x, torque.y, torque.z});
}

// Spreads one acceleration over a unit and its enabled descendants. Bodies receive it as a force
// scaled by their own mass; a mover has a added to its velocity directly, and the point plays no
// part for it.
void add_velocity_recursive(Unit& unit, const Vector3& a, const Vector3* point)
{
    if (!finite_vector(a))
        return;
    physic_effect_for_unit_tree(unit, [&](Unit& u) {
        if (Mover* mover = u.mover())
            mover->velocity += a;
        for (Body* body : physic_effect_unit_bodies(u)) {
            if (body == nullptr)
                continue;
            if (point != nullptr)
                push_velocity_at(*body, a, *point);
            else
                push_velocity(*body, a);
        }
    });
}

// Here the argument is divided by a mover's mass, unlike in add_velocity_recursive, while bodies
// get it unchanged through their own velocity-change operations.
void apply_velocity_change_recursive(Unit& unit, const Vector3& force, const Vector3* point)
{
    if (!finite_vector(force))
        return;
    physic_effect_for_unit_tree(unit, [&](Unit& u) {
        // The mass test also keeps the division valid. Without a point the quotient is multiplied
        // by 100: a force of 10 on a mass of 50 adds 20, but 0.2 when a point is given.
        if (Mover* mover = u.mover(); mover != nullptr && mover->mass > 0.0f)
            mover->velocity += force / mover->mass * (point != nullptr ? 1.0f : 100.0f);
        for (Body* body : physic_effect_unit_bodies(u)) {
            if (body == nullptr)
                continue;
            if (point != nullptr)
                body->apply_velocity_change_at(force, *point);
            else
                body->apply_velocity_change(force);
        }
    });
}

void push_angular_recursive(Unit& unit, const Vector3& alpha)
{
    if (!finite_vector(alpha))
        return;
    physic_effect_for_unit_tree(unit, [&](Unit& u) {
        if (Mover* mover = u.mover())
            mover->velocity += alpha;
        for (Body* body : physic_effect_unit_bodies(u))
            if (body != nullptr)
                push_angular(*body, alpha);
    });
}

// --- Definitions ---------------------------------------------------------------

bool Action::load(const XMLNode& element, PhysicEffectManager& manager)
{
    // The derived load methods call this first, so name and share are read in one place. share
    // gets no default text; its present flag later decides whether it is evaluated at all.
    name = script::idstring(element.parameter(XMLKey("name")).str());
    manager.compile(element, "share", nullptr, share);
    return true;
}

namespace {

// Runs over the bodies joined to a body through enabled constraints.
void physic_effect_for_connected(Body& body, const std::function<void(Body&)>& f)
{
    // The body itself is left out because callers have already applied the full effect to it;
    // including it would add the shared part on top.
    std::vector<Body*> joined;
    body.collect_connected_bodies(joined);
    for (Body* b : joined)
        if (b != nullptr && b != &body)
            f(*b);
}

// The fraction of an effect passed on to joined bodies. An absent share counts as 0, which callers
// take as no spreading, so they skip collecting the joined bodies.
float physic_effect_share(PhysicEffectManager& manager, const Action& action)
{
    return action.share.present ? manager.evaluate_float(action.share) : 0.0f;
}

// --- Force ----------------------------------------------------------------------

class ForceAction : public Action
{
  public:
    bool load(const XMLNode& element, PhysicEffectManager& manager) override
    {
        Action::load(element, manager);
        manager.compile(element, "force", "", force);
        manager.compile(element, "at", nullptr, at);
        return true;
    }
    std::unique_ptr<ActionInstance> create_instance() const override;
    Expression force;
    Expression at;
};

class ForceActionInstance : public ActionInstance
{
  public:
    explicit ForceActionInstance(const ForceAction& a) : a_(a) {}
    // Expressions are evaluated anew at each application, so a changing value is followed. The
    // unit path reaches child units through the recursive helper and does not use share; only the
    // body path spreads over constraints.
    void apply_to_unit(PhysicEffectManager& m, Unit& unit, const EffectSource&) override
    {
        const Vector3 f = m.evaluate(a_.force);
        if (a_.at.present) {
            const Vector3 p = m.evaluate(a_.at);
            apply_velocity_change_recursive(unit, f, &p);
        } else {
            apply_velocity_change_recursive(unit, f, nullptr);
        }
    }
    void apply_to_body(PhysicEffectManager& m, Body& body, const EffectSource&) override
    {
        const Vector3 f = m.evaluate(a_.force);
        if (!finite_vector(f))
            return;
        if (a_.at.present)
            body.apply_velocity_change_at(f, m.evaluate(a_.at));
        else
            body.apply_velocity_change(f);
        // Each joined body gets the full fraction; it is not divided among them. With f = (0, 0,
        // 100) and a share of 0.25, every one gets (0, 0, 25), applied without the point even when
        // "at" is given.
        const float s = physic_effect_share(m, a_);
        if (s != 0.0f)
            physic_effect_for_connected(body, [&](Body& b) { b.apply_velocity_change(f * s); });
    }

  private:
    // A borrowed reference to the definition that created this instance: the definition must
    // outlive it. The other instance classes here hold theirs on the same terms.
    const ForceAction& a_;
};

std::unique_ptr<ActionInstance> ForceAction::create_instance() const
{
    return std::make_unique<ForceActionInstance>(*this);
}

// --- Push -------------------------------------------------------------------------

class PushAction : public Action
{
  public:
    bool load(const XMLNode& element, PhysicEffectManager& manager) override
    {
        Action::load(element, manager);
        manager.compile(element, "velocity", "0", velocity);
        manager.compile(element, "mass", "1", mass);
        manager.compile(element, "delay", "0", delay);
        manager.compile(element, "at", nullptr, at);
        // The exact text "0" (also the default) is a one-shot push that is
        // never culled.
        has_delay = element.parameter_or_default(XMLKey("delay"), "0").str() != "0";
        return true;
    }
    std::unique_ptr<ActionInstance> create_instance() const override;
    Expression velocity;
    Expression mass;
    Expression delay;
    Expression at;
    bool has_delay = false;
};

// Besides applying the push, keeps its timing. ready compares the clock with next_time_, and
// applied must be called after a push to move that time on or to mark the instance finished;
// without it the push would stay ready.
class PushActionInstance : public ActionInstance
{
  public:
    explicit PushActionInstance(const PushAction& a) : a_(a) {}
    void apply_to_unit(PhysicEffectManager& m, Unit& unit, const EffectSource&) override
    {
        const Vector3 v = m.evaluate(a_.velocity);
        const float mass = m.evaluate_float(a_.mass);
        if (!finite_vector(v) || !std::isfinite(mass))
            return;
        if (a_.at.present) {
            const Vector3 p = m.evaluate(a_.at);
            // An unusable point cancels the push altogether; it does not fall back to the push
            // without a point.
            if (finite_vector(p))
                unit.push_at(mass, v, p);
        } else {
            unit.push(mass, v);
        }
    }
    void apply_to_body(PhysicEffectManager& m, Body& body, const EffectSource&) override
    {
        const Vector3 v = m.evaluate(a_.velocity);
        const float mass = m.evaluate_float(a_.mass);
        if (!finite_vector(v) || !std::isfinite(mass))
            return;
        if (a_.at.present)
            body.push_at(mass, v, m.evaluate(a_.at));
        else
            body.push(mass, v);
        // share scales the velocity and leaves the mass alone: a push of mass 10 at speed 8 with a
        // share of 0.5 reaches joined bodies as mass 10 at speed 4.
        const float s = physic_effect_share(m, a_);
        if (s != 0.0f)
            physic_effect_for_connected(body, [&](Body& b) { b.push(mass, v * s); });
    }
    // The comparison is strict and next_time_ starts at 0, so the first push needs a clock above
    // zero.
    bool ready(PhysicEffectManager& m) override { return m.now() > next_time_; }
    void applied(PhysicEffectManager& m) override
    {
        // The delay is evaluated after each push, so intervals may vary. At time 12 a delay of 0.5
        // makes the push ready again once the clock passes 12.5. Zero, a negative value or NaN
        // ends the series.
        const float d = m.evaluate_float(a_.delay);
        if (d > 0.0f) {
            next_time_ = m.now() + d;
        } else {
            single_ = true;
            // Puts the next time far out of reach, so ready stays false for a finished instance
            // that is still being asked.
            next_time_ = m.now() + 1e10f;
        }
    }
    bool finished() const override { return single_; }
    // Depends on the delay's text, not its value: a delay written "0.0" also pushes once, but such
    // an instance does not claim this exemption.
    bool never_culled() const override { return !a_.has_delay; }

  private:
    const PushAction& a_;
    float next_time_ = 0.0f;
    bool single_ = false;
};

std::unique_ptr<ActionInstance> PushAction::create_instance() const
{
    return std::make_unique<PushActionInstance>(*this);
}

// --- Acceleration -------------------------------------------------------------------

void physic_effect_accelerate_connected(Body& body, const Vector3& a, const Vector3* point)
{
    // Joined bodies get the same acceleration, not the same force, since push_velocity multiplies
    // by each body's own mass.
    physic_effect_for_connected(body, [&](Body& b) {
        if (point != nullptr)
            push_velocity_at(b, a, *point);
        else
            push_velocity(b, a);
    });
}

class AccelerationAction : public Action
{
  public:
    bool load(const XMLNode& element, PhysicEffectManager& manager) override
    {
        Action::load(element, manager);
        manager.compile(element, "acceleration", "", acceleration);
        manager.compile(element, "at", nullptr, at);
        return true;
    }
    std::unique_ptr<ActionInstance> create_instance() const override;
    Expression acceleration;
    Expression at;
};

class AccelerationActionInstance : public ActionInstance
{
  public:
    explicit AccelerationActionInstance(const AccelerationAction& a) : a_(a) {}
    void apply_to_unit(PhysicEffectManager& m, Unit& unit, const EffectSource&) override
    {
        const Vector3 a = m.evaluate(a_.acceleration);
        if (a_.at.present) {
            const Vector3 p = m.evaluate(a_.at);
            add_velocity_recursive(unit, a, &p);
        } else {
            add_velocity_recursive(unit, a, nullptr);
        }
    }
    void apply_to_body(PhysicEffectManager& m, Body& body, const EffectSource&) override
    {
        const Vector3 a = m.evaluate(a_.acceleration);
        // Declared outside the branch because the shared push below acts at the same point; "at"
        // is evaluated once for both.
        Vector3 p;
        if (a_.at.present) {
            p = m.evaluate(a_.at);
            push_velocity_at(body, a, p);
        } else {
            push_velocity(body, a);
        }
        const float s = physic_effect_share(m, a_);
        if (s != 0.0f)
            physic_effect_accelerate_connected(body, a * s, a_.at.present ? &p : nullptr);
    }

  private:
    const AccelerationAction& a_;
};

std::unique_ptr<ActionInstance> AccelerationAction::create_instance() const
{
    return std::make_unique<AccelerationActionInstance>(*this);
}

class RotAccelerationAction : public Action
{
  public:
    bool load(const XMLNode& element, PhysicEffectManager& manager) override
    {
        Action::load(element, manager);
        manager.compile(element, "acceleration", "", acceleration);
        return true;
    }
    std::unique_ptr<ActionInstance> create_instance() const override;
    Expression acceleration;
};

class RotAccelerationActionInstance : public ActionInstance
{
  public:
    explicit RotAccelerationActionInstance(const RotAccelerationAction& a) : a_(a) {}
    void apply_to_unit(PhysicEffectManager& m, Unit& unit, const EffectSource&) override
    {
        push_angular_recursive(unit, m.evaluate(a_.acceleration));
    }
    void apply_to_body(PhysicEffectManager& m, Body& body, const EffectSource&) override
    {
        push_angular(body, m.evaluate(a_.acceleration));
    }

  private:
    const RotAccelerationAction& a_;
};

std::unique_ptr<ActionInstance> RotAccelerationAction::create_instance() const
{
    return std::make_unique<RotAccelerationActionInstance>(*this);
}

// --- Damp ---------------------------------------------------------------------------

class DampAction : public Action
{
  public:
    // time and max_acceleration have default texts. The remaining attributes are optional, and
    // their presence selects which corrections damp makes; line and plane matter only together
    // with position.
    bool load(const XMLNode& element, PhysicEffectManager& manager) override
    {
        Action::load(element, manager);
        manager.compile(element, "time", "1", time);
        manager.compile(element, "velocity", nullptr, velocity);
        manager.compile(element, "position", nullptr, position);
        manager.compile(element, "angular_velocity", nullptr, angular_velocity);
        manager.compile(element, "up", nullptr, up);
        manager.compile(element, "forward", nullptr, forward);
        manager.compile(element, "line", nullptr, line);
        manager.compile(element, "plane", nullptr, plane);
        manager.compile(element, "max_acceleration", "2000", max_acceleration);
        manager.compile(element, "at", nullptr, at);
        return true;
    }
    std::unique_ptr<ActionInstance> create_instance() const override;
    Expression time, velocity, position, angular_velocity, up, forward, line, plane, max_acceleration, at;
};

// Caps the length and keeps the direction. (300, 400, 0) has length 500, so a limit of 100 scales
// it by 0.2 to (60, 80, 0).
Vector3 physic_effect_limited(const Vector3& a, float limit)
{
    const float length = a.length();
    if (length <= limit)
        return a;
    // Reached only by a tiny vector that still exceeds the limit, as with a limit of zero;
    // returning zero avoids dividing by a length close to zero.
    if (length < 0.0001f)
        return {};
    return a * (limit / length);
}

// Gives the zero vector for input too short to have a direction. orient relies on this to
// recognise a degenerate frame.
Vector3 physic_effect_normalised(const Vector3& v)
{
    const float length = v.length();
    return length < 0.0001f ? Vector3{} : v * (1.0f / length);
}

// The state of one damped thing: a unit or a body.
struct DampTarget
{
    // Exactly one of unit and body is set, by apply_to_unit or apply_to_body. The methods
    // dereference the other pointer without a further test, so a target with neither is invalid.
    Unit* unit = nullptr;
    Body* body = nullptr;
    Vector3 position() const { return unit ? base_position(*unit) : body->position(); }
    GQuat rotation() const { return unit ? base_rotation(*unit) : body->rotation(); }
    Vector3 velocity() const { return unit ? unit->velocity() : body->velocity(); }
    void set_velocity(const Vector3& v) const
    {
        if (!finite_vector(v))
            return;
        if (body != nullptr) {
            body->set_velocity(v);
            return;
        }
        // Writes only the unit's own bodies. Child units are not visited here, whereas the
        // steering path reaches them through add_velocity_recursive.
        for (Body* b : physic_effect_unit_bodies(*unit))
            if (b != nullptr && b->enabled())
                b->set_velocity(v);
    }
    void set_angular_velocity(const Vector3& w) const
    {
        if (!finite_vector(w))
            return;
        if (body != nullptr) {
            if (body->enabled())
                body->set_angular_velocity(w);
            return;
        }
        for (Body* b : physic_effect_unit_bodies(*unit))
            if (b != nullptr && b->enabled())
                b->set_angular_velocity(w);
    }
    Vector3 angular_velocity() const
    {
        if (body != nullptr)
            return body->angular_velocity();
        if (unit->has_active_mover())
            return {};
        // The first body stands for the whole unit. The empty test must come before front(), which
        // is undefined on an empty vector.
        const std::vector<Body*> bodies = physic_effect_unit_bodies(*unit);
        return bodies.empty() || bodies.front() == nullptr ? Vector3{} : bodies.front()->angular_velocity();
    }
};

class DampActionInstance : public ActionInstance
{
  public:
    explicit DampActionInstance(const DampAction& a) : a_(a) {}
    void apply_to_unit(PhysicEffectManager& m, Unit& unit, const EffectSource&) override
    {
        DampTarget t;
        t.unit = &unit;
        damp(m, t);
    }
    void apply_to_body(PhysicEffectManager& m, Body& body, const EffectSource&) override
    {
        DampTarget t;
        t.body = &body;
        damp(m, t);
    }

  private:
    // Applies the corrections in a fixed order: position, velocity, orientation, angular velocity.
    // A response time of zero sets velocities outright, so a later correction replaces an earlier
    // one of the same kind; a positive time steers by acceleration instead.
    void damp(PhysicEffectManager& m, const DampTarget& t)
    {
        // dt is a divisor further down, so a zero step ends the work here. The negated comparison
        // catches NaN too, as does the one for time.
        const float dt = m.step_length();
        if (!(dt > 0.0f))
            return;
        float time = m.evaluate_float(a_.time);
        // A negative response time would make the steering diverge.
        if (!(time > 0.0f))
            time = 0.0f;
        // Aims for the speed that would cover the offset in the response time. From rest, 200
        // units away with time 2, the target speed is 100, tau is 1 and steer_velocity asks for an
        // acceleration of 200.
        if (a_.position.present) {
            const Vector3 d = m.evaluate(a_.position) - t.position();
            const Vector3 v = t.velocity();
            Vector3 dd = d;
            Vector3 free;
            // Corrects only the offset across the line, and free carries over the present speed
            // along it so that sliding is not braked. The projection is right only for l of unit
            // length, as it is not normalised here. line takes precedence over plane.
            if (a_.line.present) {
                const Vector3 l = m.evaluate(a_.line);
                dd = d - l * l.dot(d);
                free = l * l.dot(v);
            } else if (a_.plane.present) {
                // The reverse case: only the offset along the normal is corrected. With n = (0, 0,
                // 1) and d = (3, 4, 5), dd is (0, 0, 5) and free keeps the x and y speed. n must
                // have unit length.
                const Vector3 n = m.evaluate(a_.plane);
                dd = n * n.dot(d);
                free = v - n * n.dot(v);
            }
            // Closes half the offset in one step: 10 units at dt = 0.02 gives a speed of 250,
            // which covers 5.
            if (time == 0.0f)
                t.set_velocity(dd * (0.5f / dt) + free);
            else
                steer_velocity(m, t, dd * (1.0f / time) + free, time * 0.5f);
        }
        if (a_.velocity.present) {
            const Vector3 v = m.evaluate(a_.velocity);
            if (time == 0.0f)
                t.set_velocity(v);
            else
                steer_velocity(m, t, v, time);
        }
        if (a_.up.present || a_.forward.present)
            orient(m, t, time, dt);
        if (a_.angular_velocity.present) {
            const Vector3 w = m.evaluate(a_.angular_velocity);
            if (time == 0.0f)
                t.set_angular_velocity(w);
            else
                steer_angular(t, w, time);
        }
    }

    // tau must be positive, since it is a divisor; damp handles a zero time before calling. The
    // gain is 2 / tau, so the speed error is worked off faster than tau alone suggests.
    void steer_velocity(PhysicEffectManager& m, const DampTarget& t, const Vector3& target, float tau)
    {
        const Vector3 a = (target - t.velocity()) * (1.0f / (0.5f * tau));
        const float amax = m.evaluate_float(a_.max_acceleration);
        const bool has_at = a_.at.present;
        const Vector3 p = has_at ? m.evaluate(a_.at) : Vector3{};
        // For a unit the plain limit applies and share is not used.
        if (t.unit != nullptr) {
            add_velocity_recursive(*t.unit, physic_effect_limited(a, amax), has_at ? &p : nullptr);
            return;
        }
        Body& body = *t.body;
        const float s = physic_effect_share(m, a_);
        float r = 1.0f;
        // Ratio of the connected mass to the body's own; the mass test protects the division.
        // Without a share it stays 1 and the limit below is unchanged.
        if (s != 0.0f && body.mass() > 0.0f)
            r = body.connected_mass() / body.mass();
        // Raises the body's own limit for the joined mass that share does not accelerate directly.
        // With a connected mass of 40, a body of 10 and a share of 0.25, r is 4 and r2 is 3 * 0.75
        // + 1 = 3.25, so a limit of 2000 becomes 6500. A share of 1 gives r2 = 1.
        const float r2 = (r - 1.0f) * (1.0f - s) + 1.0f;
        const Vector3 own = physic_effect_limited(a, amax * r2);
        const Vector3 shared = physic_effect_limited(a * s, amax);
        if (has_at)
            push_velocity_at(body, own, p);
        else
            push_velocity(body, own);
        if (s != 0.0f)
            physic_effect_accelerate_connected(body, shared, has_at ? &p : nullptr);
    }

    // Unlike steer_velocity this has no acceleration limit and uses tau undivided. tau must be
    // positive.
    void steer_angular(const DampTarget& t, const Vector3& w, float tau)
    {
        const Vector3 alpha = (w - t.angular_velocity()) * (1.0f / tau);
        if (t.unit != nullptr)
            push_angular_recursive(*t.unit, alpha);
        else
            push_angular(*t.body, alpha);
    }

    // Builds a target frame from up and forward, finds the turn still missing and steers the spin
    // towards it. Row 1 of the matrix is forward and row 2 is up; a direction not given is taken
    // from the current rotation.
    void orient(PhysicEffectManager& m, const DampTarget& t, float time, float dt)
    {
        const GQuat current = t.rotation();
        const Matrix4 cm = current.to_matrix();
        Vector3 u = a_.up.present ? m.evaluate(a_.up) : cm.row(2);
        Vector3 f = a_.forward.present ? m.evaluate(a_.forward) : cm.row(1);
        // A given up is kept as it is and forward is bent to be perpendicular to it; otherwise
        // forward is kept and up bends. The kept vector enters the matrix unnormalised, so it must
        // have unit length.
        if (a_.up.present)
            f = physic_effect_normalised(f - u * u.dot(f));
        else
            u = physic_effect_normalised(u - f * f.dot(u));
        // A degenerate frame (up along forward, or a zero direction) has no
        // orientation to steer to.
        if (f.length() < 0.0001f || u.length() < 0.0001f)
            return;
        Matrix4 target = Matrix4::identity();
        // With forward (0, 1, 0) and up (0, 0, 1) this gives (1, 0, 0); swapping the operands
        // would mirror the frame, which is then no rotation.
        target.set_row(0, f.cross(u));
        target.set_row(1, f);
        target.set_row(2, u);
        GQuat q;
        q.set_from_matrix(target);
        GQuat inverse = current;
        inverse.invert();
        GQuat relative = q * inverse;
        if (time == 0.0f) {
            Vector3 axis;
            float angle = 0.0f;
            relative.to_axis_angle(axis, angle);
            t.set_angular_velocity(axis * (angle / dt));
            return;
        }
        // q and -q describe the same rotation. Taking the one with w >= 0 selects the shorter way
        // round and keeps h within a quarter turn.
        if (relative.w < 0.0f)
            relative = GQuat{-relative.x, -relative.y, -relative.z, -relative.w};
        // h is half the remaining angle. The clamp is needed because rounding can leave w just
        // above 1, where acos returns NaN.
        const float h = std::acos(std::clamp(relative.w, -1.0f, 1.0f));
        Vector3 w;
        if (h > 0.0001f) {
            const Vector3 axis = physic_effect_normalised({relative.x, relative.y, relative.z});
            // The first term caps the speed at half a turn per response time; the second slows the
            // approach. With 90 degrees left, h = 0.785 and dt = 0.02, the second is 15.7, so a
            // time of 1 limits the spin to 3.14.
            w = axis * std::min(3.14159265f / time, 0.4f * h / dt);
        }
        // Two steps as tau makes the spin close about half its gap to w in each step, independent
        // of the response time, which has already shaped w.
        steer_angular(t, w, 2.0f * dt);
    }

    const DampAction& a_;
};

std::unique_ptr<ActionInstance> DampAction::create_instance() const
{
    return std::make_unique<DampActionInstance>(*this);
}

} // namespace

// Matches the element name exactly, including case, and returns null for an unknown one. The
// caller owns the result and must call load on it before create_instance, as a fresh action has no
// compiled expressions.
std::unique_ptr<Action> make_physic_action(const std::string& element_name)
{
    if (element_name == "force")
        return std::make_unique<ForceAction>();
    if (element_name == "push")
        return std::make_unique<PushAction>();
    if (element_name == "accelerate")
        return std::make_unique<AccelerationAction>();
    if (element_name == "rot_accelerate")
        return std::make_unique<RotAccelerationAction>();
    if (element_name == "damp")
        return std::make_unique<DampAction>();
    if (element_name == "water")
        return make_physic_water_action();
    return nullptr;
}

} // namespace tvx::physics_effects
