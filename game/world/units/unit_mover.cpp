/*
 * Moves a unit's capsule through the physics world and lets it walk, fall, slide and push bodies.
 * Parameters read from XML build a mover; each update then turns velocity, gravity and pending
 * acceleration into a target, and move_to works towards it with short capsule casts, first along
 * the ground and then up or down. What the vertical part finds decides whether the mover stands,
 * and that state steers the next step's slope handling and damping. Positions and velocities are
 * kept in engine units, while the casts work in kit units, a hundredth of that scale.
 */
#include "world/units/unit_mover.h"

#include "physics/body_template.h"
#include "physics/physic.h"
#include "physics/ray_cast.h"
#include "platform/physics/capsule_queries.h"
#include "scene/debug_lines.h"
#include "utility/math/matrix4.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "utility/xml_node.h"
#include "world/units/unit.h"

#include <cmath>
#include <stdexcept>

namespace tvx {

namespace {

// Changes the type and not the scale: callers multiply by 0.01 before going to the kit and by 100
// after coming back.
plat::physics::Vec3 mover_kit_vec(const Vector3& v)
{
    return {v.x, v.y, v.z};
}

Vector3 mover_engine_vec(const plat::physics::Vec3& v)
{
    return {v.x, v.y, v.z};
}

// Only bodies that take part in mover collisions and do not belong to the
// mover's own unit block the capsule (the collision filter's mover rule);
// bodies of the ignore set never do.
class MoverCastFilter : public plat::physics::RayQuery
{
  public:
    // Both arguments are held by reference, so they must outlive the filter, and a body put into
    // the ignore set is skipped from the next query on.
    MoverCastFilter(const CollisionQueryPhantom& phantom, const std::set<const Body*>& ignore)
        : phantom_(phantom), ignore_(ignore)
    {}
    bool accepts(const plat::physics::WorldObject& object) override
    {
        const auto* body = object.is_phantom() ? nullptr : static_cast<const Body*>(object.properties.body);
        return body != nullptr && ignore_.count(body) == 0 && phantom_.accepts(object);
    }
    float add_hit(const plat::physics::RayHitRecord& hit) override { return hit.fraction; }

  private:
    const CollisionQueryPhantom& phantom_;
    const std::set<const Body*>& ignore_;
};

// Bodies pushed by movers (the collision filter's push rule): every body
// with the push flag, the mover's own unit's among them; only the capsule's
// movement casts pass through the unit's own bodies.
class MoverPushFilter : public plat::physics::RayQuery
{
  public:
    explicit MoverPushFilter(const CollisionQueryPhantom& phantom) : phantom_(phantom) {}
    bool accepts(const plat::physics::WorldObject& object) override
    {
        const auto* body = object.is_phantom() ? nullptr : static_cast<const Body*>(object.properties.body);
        return body != nullptr && phantom_.accepts(object);
    }
    float add_hit(const plat::physics::RayHitRecord& hit) override { return hit.fraction; }

  private:
    const CollisionQueryPhantom& phantom_;
};

Vector3 mover_flat_direction(const Vector3& from, const Vector3& to)
{
    // The height difference is dropped, so a push stays level however high on the capsule the
    // contact lies.
    return Vector3{to.x - from.x, to.y - from.y, 0.0f}.normalized();
}

// The heading of a rotation: its x axis made horizontal, z straight up.
GQuat mover_heading_only(const GQuat& q)
{
    const Matrix4 m = q.to_matrix();
    Vector3 x = m.row(0);
    const Vector3 up{0.0f, 0.0f, 1.0f};
    // Taking away the part along up leaves the level part: an x axis of (0.6, 0, 0.8) becomes
    // (0.6, 0, 0) and then (1, 0, 0).
    x = (x - up * x.dot(up)).normalized();
    Matrix4 r;
    r.set_row(0, x);
    // The order of the cross product matters: up cross x gives the y axis of a right-handed set,
    // the reverse would mirror it.
    r.set_row(1, up.cross(x));
    r.set_row(2, up);
    GQuat out;
    out.set_from_rotation_matrix(r);
    return out;
}

} // namespace

// --- Parameters -------------------------------------------------------------------

std::unique_ptr<MoverData> MoverData::create(const XMLNode& element)
{
    // An element without a type gets the capsule mover. A type that matches neither name gives a
    // null pointer, not an error, so callers have to check.
    const script::idstring type = element.idstring_parameter("type", script::idstring("havok"));
    std::unique_ptr<MoverData> data;
    if (type == script::idstring("havok"))
        data = std::make_unique<CapsuleMoverData>();
    else if (type == script::idstring("mesh"))
        data = std::make_unique<MeshCrawlerMoverData>();
    if (!data)
        return nullptr;
    data->read(element);
    return data;
}

void MoverData::read(const XMLNode& element)
{
    // For a capsule x is the full width and z the full height. Mover's constructor keeps half of x
    // as radius and z minus x as height, the straight part between the round ends: 60 wide and 180
    // high gives radius 30 and height 120. If z is not above x, the height is 0 and the shape is a
    // sphere.
    element.read_vector3_parameter(size, "size");
    element.read_float_parameter(mass, "mass");
    name = element.idstring_parameter("name", script::idstring());
}

void CapsuleMoverData::read(const XMLNode& element)
{
    MoverData::read(element);
    element.read_float_parameter(push_force, "push_force");
    // Both floor angles stay in degrees here; the CapsuleMover constructor turns them into
    // cosines, so a larger value there means a flatter floor.
    element.read_float_parameter(max_floor_angle, "max_floor_angle");
    element.read_float_parameter(max_hard_floor_angle, "max_hard_floor_angle");
    element.read_float_parameter(floor_timer_limit, "floor_timer_limit");
}

std::unique_ptr<Mover> CapsuleMoverData::create_mover(Unit* unit, const Vector3& position,
                                                      PhysicsHost* host) const
{
    return std::make_unique<CapsuleMover>(*this, unit, position, host);
}

// --- Mover ------------------------------------------------------------------------

Mover::Mover(const MoverData& data, Unit* unit, const Vector3& start)
    : name(data.name), position(start), mass(data.mass), radius(data.size.x / 2.0f),
      height(data.size.z - data.size.x > 0.0f ? data.size.z - data.size.x : 0.0f), unit_(unit)
{}

// Takes over the motion alone; name, mass, size and unit remain this mover's own. The position is
// set directly, with no cast on the way.
void Mover::copy_state(const Mover& other)
{
    position = other.position;
    velocity = other.velocity;
    gravity = other.gravity;
    pending_acceleration = other.pending_acceleration;
}

// --- Capsule mover ----------------------------------------------------------------

CapsuleMover::CapsuleMover(const CapsuleMoverData& data, Unit* unit, const Vector3& start, PhysicsHost* host)
    : ScriptBound(data, unit, start), host_(host != nullptr ? host->handle() : nullptr),
      push_force_(data.push_force), kit_height_(height * 0.01f), kit_radius_(radius * 0.01f),
      push_out_limit_(radius * 0.01f), collision_phantom_(phantom_kinds::mover_collision, this),
      push_phantom_(phantom_kinds::mover_push), floor_cosine_(std::cos(data.max_floor_angle * 0.017453292f)),
      hard_floor_cosine_(std::cos(data.max_hard_floor_angle * 0.017453292f)),
      floor_timer_limit_(data.floor_timer_limit)
{
    // A mover lives in the World's physics world: without one the unit
    // factory made it out of order.
    if (host_ == nullptr)
        throw std::logic_error("capsule mover: no World to move in");
    // The stuck test measures from this place until the mover rises, lands or gets far enough
    // away.
    reference_position_ = start;
}

void CapsuleMover::register_members(script::MemberTable& table)
{
    script::add_member(table, "standing_normal", &CapsuleMover::script_standing_normal);
}

plat::physics::DynamicsWorld* CapsuleMover::kit_world() const
{
    // The handle is read again at each call because the host behind it may be null. Sweeps then
    // report no hit, so the mover travels unhindered, and push_pass returns at once.
    PhysicsHost* host = *host_;
    return host != nullptr ? host->kit_world() : nullptr;
}

float CapsuleMover::game_time() const
{
    PhysicsHost* host = *host_;
    return host != nullptr ? host->events().game_time() : 0.0f;
}

float CapsuleMover::time_ratio() const
{
    // The game timer's step over the unit timer's: bodies live on game time.
    if (unit() == nullptr)
        return 1.0f;
    // A game step of 0.02 against a unit step of 0.04 gives 0.5. A stopped unit timer gives 1,
    // which avoids dividing by zero.
    const float own = unit()->timer().delta_time();
    const float game = unit()->timers().game().delta_time();
    return own > 0.0f && std::isfinite(game / own) ? game / own : 1.0f;
}

bool CapsuleMover::is_on_floor() const
{
    // The sign of the velocity matters as well: a mover just given upward speed is off the floor
    // at once, though standing_ still holds the result of the last move.
    return standing_ && velocity.z < 0.0f;
}

bool CapsuleMover::overlap_correctable(const Body* body) const
{
    // Chooses who gives way in an overlap. For these bodies the mover is shifted out directly;
    // move_to puts others in the ignore set and steers away from them.
    return body == nullptr || body->fixed() || (body->body_template().flags & body_flags::editable) != 0;
}

void CapsuleMover::update(float dt, const Vector3& displacement, const GQuat& wanted)
{
    rotation = wanted;
    // Must be set before any cast, since classify_floor advances its timer by this step.
    last_time_step_ = dt;
    if (dt != 0.0f && std::isfinite(dt)) {
        ++step_count_;
        const Vector3 p0 = position;
        const Vector3 a = pending_acceleration;
        // Taken and cleared before the move, so an acceleration added while the step runs is kept
        // for the next one.
        pending_acceleration = Vector3{};
        // The correction is not added to the target below. It is only subtracted from the push
        // velocity, so it has to be part of the displacement already.
        const Vector3 correction = pending_correction;
        pending_correction = Vector3{};
        // Half the step squared, the distance factor of a constant acceleration: a step of 0.1
        // gives 0.005, so a gravity of -1000 lowers the target by 5.
        const float s = dt * dt * 0.5f;
        Vector3 target = p0 + displacement + velocity * dt + a * s + gravity * s;
        // A target that is not finite (a wild displacement or velocity)
        // moves nothing; the velocity starts again from rest.
        if (!std::isfinite(target.x) || !std::isfinite(target.y) || !std::isfinite(target.z)) {
            target = p0;
            velocity = Vector3{};
        }
        // Bodies are pushed with the velocity the mover walks at. A
        // correction of the placement is made within one step whatever its
        // size, so counted as velocity it would throw what the mover touches
        // at many metres a second.
        Vector3 aim = target - p0;
        if (std::isfinite(correction.x) && std::isfinite(correction.y) && std::isfinite(correction.z))
            aim -= correction;
        aim_velocity_ = aim / dt;
        step_start_ = p0;
        move_to(target);
        // The length is squared, so the limit is a distance of 1. A shorter step skips the pass
        // and leaves pushed_before_ as it was.
        if ((position - p0).length_squared() > 1.0f)
            push_pass(p0, position);
        if (is_on_floor()) {
            // Damping works on the speed relative to the floor, so a mover on a moving platform
            // settles at the platform's speed: 150 on a floor moving at 50 becomes 100 when damp
            // is 0.5. The exponential makes two half steps damp as much as one whole step.
            const float damp = std::exp(-ground_damping_ * dt);
            velocity.x = (velocity.x - floor_velocity_.x) * damp + floor_velocity_.x;
            velocity.y = (velocity.y - floor_velocity_.y) * damp + floor_velocity_.y;
            // Pulls z towards -100 instead of 0. It thus stays negative on the ground, which
            // is_on_floor needs.
            velocity.z = (velocity.z + 100.0f) * damp - 100.0f;
            velocity += a * dt;
            if (floor_angular_velocity_.z * floor_angular_velocity_.z > 1e-6f) {
                GQuat turn;
                turn.set_axis_angle({0.0f, 0.0f, 1.0f}, dt * floor_angular_velocity_.z);
                rotation = rotation * turn;
            }
        } else {
            // In the air the whole velocity decays towards zero and gravity is added; on the floor
            // gravity does not enter the velocity.
            velocity = velocity * std::exp(-air_damping_ * dt) + gravity * dt + a * dt;
        }
    }
    // Also runs when the time step is zero, so a wanted rotation is always reduced to its heading.
    rotation = mover_heading_only(rotation);
}

MoverCastResult CapsuleMover::cast(const Vector3& from, const Vector3& to)
{
    // Halved until the pieces are at most 0.05 long; the first piece that
    // hits ends the cast. A cast longer than 4096 pieces is cut short there,
    // so that a wild displacement cannot stall the frame.
    constexpr int most_pieces = 4096;
    Vector3 end = to;
    const float length = (to - from).length();
    if (!std::isfinite(length)) {
        MoverCastResult none;
        none.reached = from;
        return none;
    }
    // A length of 1 is halved five times, to 32 pieces of 0.03125. A zero length still makes one
    // piece, so overlaps at the start are found.
    int pieces = 1;
    float piece = length;
    while (piece > 0.05f && pieces < most_pieces) {
        pieces *= 2;
        piece *= 0.5f;
    }
    if (piece > 0.05f) {
        // The cut cast reaches 4096 times 0.05, or 204.8 kit units, in the same direction.
        end = from + (to - from) * (0.05f * most_pieces / length);
        piece = 0.05f;
    }
    const Vector3 step = (end - from) / static_cast<float>(pieces);
    MoverCastResult r;
    for (int i = 0; i < pieces; ++i) {
        const Vector3 a = from + step * static_cast<float>(i);
        // The last piece ends exactly at the end point, so rounding in the steps cannot leave the
        // cast short.
        const Vector3 b = i + 1 == pieces ? end : from + step * static_cast<float>(i + 1);
        // The fraction of a hit is a share of this piece, not of the whole cast. Callers should
        // take the place from reached and use the fraction for its sign.
        r = cast_piece(a, b);
        if (r.hit)
            return r;
    }
    return r;
}

DebugLines* CapsuleMover::collision_lines() const
{
    PhysicsHost* host = *host_;
    SphereCaster* caster = host != nullptr ? host->sphere_caster() : nullptr;
    const RayCastLines* lines = caster != nullptr ? caster->lines() : nullptr;
    return lines != nullptr && lines->show_collision_mover() ? lines->raycast_lines() : nullptr;
}

MoverCastResult CapsuleMover::cast_piece(const Vector3& from, const Vector3& to)
{
    MoverCastResult r = sweep_piece(from, to);
    // Switched on, a miss draws its way in blue; a hit draws the normal at
    // the contact point in red, kit radius long, and the way to where the
    // capsule stopped in blue.
    if (DebugLines* lines = collision_lines()) {
        if (r.hit) {
            lines->add_line(r.point * 100.0f, (r.point + r.normal * kit_radius_) * 100.0f, 0xFFFF0000u);
            lines->add_line(from * 100.0f, r.reached * 100.0f, 0xFF0000FFu);
        } else {
            lines->add_line(from * 100.0f, to * 100.0f, 0xFF0000FFu);
        }
    }
    return r;
}

MoverCastResult CapsuleMover::sweep_piece(const Vector3& from, const Vector3& to)
{
    ++cast_count_;
    MoverCastResult r;
    // The result starts as a miss that arrives at the end, which is also the answer when there is
    // no world.
    r.reached = to;
    plat::physics::DynamicsWorld* world = kit_world();
    if (world == nullptr)
        return r;
    MoverCastFilter filter(collision_phantom_, ignore_);
    const float half = kit_height_ * 0.5f;
    // Overlap at the start first: the sweep does not see it.
    const plat::physics::CapsuleOverlap overlap =
        plat::physics::deepest_capsule_overlap(world, half, kit_radius_, mover_kit_vec(from), 1e-4f, filter);
    if (overlap.overlapping) {
        r.hit = true;
        // The filter refuses objects without a body, so a hit carries a body that is not null.
        r.body = static_cast<Body*>(overlap.object->properties.body);
        r.point = mover_engine_vec(overlap.point);
        r.normal = mover_engine_vec(overlap.normal);
        // A negative fraction marks an overlap and holds its depth in kit units: 0.03 deep gives
        // -0.03. The callers branch on this sign.
        r.fraction = -overlap.depth;
        r.reached = from;
        classify_floor(r);
        return r;
    }
    const plat::physics::SweepHit hit = plat::physics::sweep_capsule(
        world, half, kit_radius_, mover_kit_vec(from), mover_kit_vec(to), filter);
    // A contact right at the end of the piece counts as a miss, and the negated comparison also
    // turns away a fraction that is not a number.
    if (!hit.hit || !(hit.fraction < 1.0f) || !std::isfinite(hit.fraction))
        return r;
    r.hit = true;
    r.body = static_cast<Body*>(hit.object->properties.body);
    r.point = mover_engine_vec(hit.point);
    r.normal = mover_engine_vec(hit.normal);
    r.fraction = hit.fraction;
    r.reached = from + (to - from) * hit.fraction;
    classify_floor(r);
    return r;
}

// Sorts a contact by the z of its normal into walkable, steep but bearable for a while, and no
// floor. The timer moves on each hit, not once per step, so several contacts in one step, or a
// call of find_free_position, advance it too.
void CapsuleMover::classify_floor(MoverCastResult& r)
{
    float walk_cosine = floor_cosine_;
    if (r.body != nullptr && r.body->body_template().walk_angle_given)
        walk_cosine = r.body->body_template().walk_cosine;
    const float nz = r.normal.z;
    const float dt = last_time_step_;
    if (nz > hard_floor_cosine_ && nz > walk_cosine) {
        r.floor = true;
        floor_timer_ -= dt;
        // The timer is bounded here alone and may grow past 1 on steep ground. The next walkable
        // contact brings it back to at most 1, which limits how long recovery takes.
        floor_timer_ = floor_timer_ < 0.0f ? 0.0f : (floor_timer_ > 1.0f ? 1.0f : floor_timer_);
    } else if (nz > hard_floor_cosine_) {
        // This branch implies that walk_cosine is above hard_floor_cosine_, so the divisor is
        // positive. With cosines 0.7 and 0.5 and a normal z of 0.6, the timer gains 1.5 times dt.
        floor_timer_ += ((nz - hard_floor_cosine_) / (walk_cosine - hard_floor_cosine_) + 1.0f) * dt;
        r.floor = floor_timer_ <= floor_timer_limit_;
    } else {
        r.floor = false;
        floor_timer_ += 2.0f * dt;
    }
}

// Splits the way into a level part h and a vertical part v and resolves them one after the other
// in kit units, with at most four contacts each. Standing is decided afresh by the vertical part.
void CapsuleMover::move_to(const Vector3& target)
{
    const Vector3 start = position * 0.01f;
    const Vector3 end = target * 0.01f;
    Vector3 h{end.x - start.x, end.y - start.y, 0.0f};
    Vector3 v{0.0f, 0.0f, end.z - start.z};
    if (standing_ && standing_normal_.z != 0.0f) {
        const Vector3& n = standing_normal_;
        // The height gained by following the floor plane over h. With a normal of (-0.6, 0, 0.8)
        // and h of 0.1 along x it is 0.075. Uphill, h is tilted along the slope and scaled by 0.1
        // / 0.175, so climbing is slower, and v gives up the rise. Downhill, the negative rise
        // goes to v, which keeps the mover on the slope.
        const float rise = (h.x * n.x + h.y * n.y) / -n.z;
        if (rise >= 0.0f) {
            const float l = h.length() + rise;
            const float f = l > 0.0f ? rise / l : 0.0f;
            h = Vector3{h.x, h.y, rise} * (1.0f - f);
            v.z -= rise;
        } else {
            v.z += rise;
        }
    }
    const Vector3 wanted_h = h;

    ignore_.clear();
    Vector3 c = start;
    std::vector<Vector3> planes;
    bool pushed = false;
    for (int contact = 0; contact < 4; ++contact) {
        const Vector3 e = c + h;
        // Kept because a cast may advance several pieces before it meets an overlap, and an
        // ignored body makes the mover start again from here.
        const Vector3 cast_start = c;
        MoverCastResult r = cast(c, e);
        c = r.reached;
        if (!r.hit)
            break;
        // A small gap along the normal keeps the next cast from starting in contact with the same
        // surface; the rest of the way is then measured from the new place.
        c += r.normal * 0.0001f;
        h = e - c;
        Vector3 n = r.normal;
        // Unless the mover is rising, ground too steep to stand on acts as an upright wall, so
        // walking cannot climb it. A normal of (-0.8, 0, 0.6) becomes (-1, 0, 0).
        if (!r.floor && velocity.z <= 0.0f) {
            n = Vector3{n.x, n.y, 0.0f}.normalized(1e-12f);
            h.z = 0.0f;
        }
        planes.push_back(n);
        if (r.body != nullptr && r.body->motion_type() == motion_types::dynamic)
            apply_collision_force(r);
        if (r.fraction < 0.0f) {
            if (overlap_correctable(r.body)) {
                Vector3 correction = n * -r.fraction;
                // One contact shifts the mover by at most the capsule's radius, however deep the
                // overlap.
                if (correction.length() > push_out_limit_)
                    correction = correction.normalized(1e-12f) * push_out_limit_;
                c += correction;
            } else {
                // The body is skipped for the rest of this part and the cast begins again. Motion
                // into it is removed and its depth is added to h, so the mover leaves by a normal
                // cast that other bodies can still stop.
                ignore_.insert(r.body);
                c = cast_start;
                if (h.dot(n) < 0.0f)
                    h -= n * h.dot(n);
                pushed = true;
                h += n * -r.fraction;
            }
        }
        // Removing the motion into one plane can bring back motion into an earlier one, as in a
        // sharp corner, so the planes are gone through until nothing changes, at most five times.
        for (int pass = 0; pass < 5; ++pass) {
            bool changed = false;
            for (const Vector3& p : planes) {
                const float d = h.dot(p);
                if (d < 1e-6f) {
                    h -= p * d;
                    changed = changed || d != 0.0f;
                }
            }
            if (!changed)
                break;
        }
        // Ends the level part once sliding leads nowhere or backwards, which would make the mover
        // shake in corners. After an ignored overlap going backwards is the way out, so it is
        // allowed.
        if (h.dot(wanted_h) <= 0.0f && !pushed)
            break;
    }

    // A body ignored on the level part must count again here, since it may be the floor.
    ignore_.clear();
    was_standing_ = standing_;
    standing_ = false;
    if (v.z > 0.0f) {
        // Going up restarts the stuck clock, so the time of a rise does not count as being wedged.
        reference_time_ = game_time();
        reference_position_ = position;
    }
    for (int contact = 0; contact < 4; ++contact) {
        const Vector3 e = c + v;
        const Vector3 cast_start = c;
        MoverCastResult r = cast(c, e);
        c = r.reached;
        if (!r.hit)
            break;
        // A mover that stood is lifted straight up; a gap along the normal would make it creep
        // down a slope step by step.
        if (was_standing_)
            c.z += 0.0001f;
        else
            c += r.normal * 0.0001f;
        v = e - c;
        const Vector3& n = r.normal;
        if (r.fraction >= 0.0f) {
            if (r.floor) {
                land(r);
                break;
            }
            // Slides along a surface that is no floor and drops the speed into it. Under a ceiling
            // with normal (0, 0, -1), an upward speed of 300 becomes 0.
            v -= n * v.dot(n);
            if (velocity.dot(n) < 0.0f)
                velocity -= n * velocity.dot(n);
        } else if (overlap_correctable(r.body)) {
            Vector3 correction = n * -r.fraction;
            if (correction.length() > push_out_limit_)
                correction = correction.normalized(1e-12f) * push_out_limit_;
            c += correction;
        } else {
            // Treated as on the level part, except that such a body can still carry the mover if
            // the contact counts as floor.
            ignore_.insert(r.body);
            c = cast_start;
            if (v.dot(n) < 0.0f)
                v -= n * v.dot(n);
            v += n * -r.fraction;
            if (r.floor) {
                land(r);
                break;
            }
        }
    }
    position = c * 100.0f;
    if (standing_) {
        reference_time_ = game_time();
        reference_position_ = position;
    } else if (is_stuck()) {
        // A mover wedged without a floor counts as standing on flat ground, so it does not hang in
        // a falling state for good.
        standing_ = true;
        standing_normal_ = {0.0f, 0.0f, 1.0f};
    }
}

bool CapsuleMover::is_stuck()
{
    // The limit is 20 units, squared. Asking has a side effect: going beyond it moves the
    // reference and restarts the clock, so being stuck means staying within 20 units for more than
    // half a second of game time.
    if ((reference_position_ - position).length_squared() > 400.0f) {
        reference_position_ = position;
        reference_time_ = game_time();
        return false;
    }
    return game_time() - reference_time_ > 0.5f;
}

void CapsuleMover::land(const MoverCastResult& r)
{
    standing_ = true;
    standing_normal_ = r.normal;
    // Cleared first, so that stepping from a moving platform onto still ground does not leave the
    // old floor's speed in the damping.
    floor_velocity_ = Vector3{};
    floor_angular_velocity_ = Vector3{};
    Body* body = r.body;
    const float k = time_ratio();
    if (body != nullptr && !body->fixed() &&
        (body->body_template().flags & body_flags::give_standing_velocity) != 0 &&
        body->rigid_body() != nullptr) {
        // The rigid body's velocity at the contact point.
        const Vector3 w = mover_engine_vec(body->rigid_body()->angular_velocity());
        const Vector3 centre = mover_engine_vec(body->rigid_body()->centre_of_mass_world());
        // The spin adds to the linear velocity: turning at 2 about z, a point 3 along x from the
        // centre gains 6 along y.
        const Vector3 at =
            mover_engine_vec(body->rigid_body()->linear_velocity()) + w.cross(r.point - centre);
        // Squared again: floors slower than 0.5 kit units a second, or 50 engine units, count as
        // still.
        if (at.length_squared() > 0.25f) {
            floor_velocity_ = at * 100.0f * k;
            floor_angular_velocity_ = w * k;
        }
    }
    if (body != nullptr && (body->body_template().flags & body_flags::get_standing_weight) != 0) {
        body->apply_velocity_change_at(gravity * 0.01f * mass, r.point * 100.0f);
        // The impact is given on first contact only; a mover that already stood would otherwise
        // strike the body again at each step.
        if (!was_standing_)
            body->push_at(mass, velocity * k, r.point * 100.0f);
    }
}

void CapsuleMover::push_body(Body& body, const Vector3& d, float k)
{
    const float m = push_force_ * mass;
    const Vector3 walk = aim_velocity_ * k;
    const Vector3 kick = d * 500.0f * k;
    // A push gives a body at rest the velocity change 2m / (M + m) times
    // the push's velocity. A body that already moves along the push is only
    // brought up to that, never beyond: a touch lasts several contacts and
    // frames before the physics world moves the body away, and pushed at
    // each of them the body would gain without limit.
    const float own = body.mass();
    float scale = 1.0f;
    if (own > 0.0f && m > 0.0f) {
        // For a body of mass 150 and m of 50 the factor is 0.5, so a push of 500 asks for 250. If
        // the body already moves at 100 that way, scale is 0.6 and supplies the missing 150. A
        // body moving against the push gets it in full.
        const Vector3 change = (walk + kick) * (2.0f * m / (own + m));
        const float wanted = change.length();
        if (wanted > 0.0f && std::isfinite(wanted)) {
            const float already = body.velocity().dot(change / wanted);
            if (already >= wanted)
                return;
            if (already > 0.0f)
                scale = (wanted - already) / wanted;
        }
    }
    body.push(m, walk * scale);
    body.push(m, kick * scale);
}

void CapsuleMover::apply_collision_force(const MoverCastResult& r)
{
    Body* body = r.body;
    const Vector3 point = r.point * 100.0f;
    // The flag governs the shove alone; the body is told of the collision in either case. The
    // caller has already made sure that there is a body.
    if ((body->body_template().flags & body_flags::collision_force_from_mover) != 0)
        push_body(*body, mover_flat_direction(step_start_, point), time_ratio());
    body->collide_with_mover(unit(), point, r.normal);
}

void CapsuleMover::push_pass(const Vector3& from, const Vector3& to)
{
    plat::physics::DynamicsWorld* world = kit_world();
    if (world == nullptr)
        return;
    MoverPushFilter filter(push_phantom_);
    const float k = time_ratio();
    std::set<std::uint64_t> touched;
    const float half = kit_height_ * 0.5f;
    // Every body in the capsule's way is pushed when its touch begins: one
    // touched in the previous pass too is only remembered.
    const std::vector<plat::physics::SweepHit> hits = plat::physics::sweep_capsule_all(
        world, half, kit_radius_, mover_kit_vec(from * 0.01f), mover_kit_vec(to * 0.01f), filter);
    for (const plat::physics::SweepHit& hit : hits) {
        Body* body = static_cast<Body*>(hit.object->properties.body);
        // Serials are remembered instead of pointers, since the address of a destroyed body may be
        // used again by a later pass.
        const std::uint64_t serial = body->rigid_body()->serial();
        // The insert has to come first: it records a body that was touched before as well.
        // Otherwise a lasting touch would be forgotten and pushed again every second pass.
        if (!touched.insert(serial).second || pushed_before_.count(serial) != 0)
            continue;
        const Vector3 point = mover_engine_vec(hit.point) * 100.0f;
        push_body(*body, mover_flat_direction(from, point), k);
        body->collide_with_mover(unit(), point, mover_engine_vec(hit.normal));
    }
    // Bodies not met in this pass drop out, so touching them later counts as a new touch.
    pushed_before_ = std::move(touched);
}

// Looks for a place without overlap near the mover and does not move it. The out position receives
// the last place tried even on failure, so the return value has to be checked.
bool CapsuleMover::find_free_position(float max_distance, Vector3* out)
{
    Vector3 c = position * 0.01f;
    float moved = 0.0f;
    for (int i = 0; i < 4; ++i) {
        // A cast from a place to itself asks what the capsule overlaps there.
        MoverCastResult r = cast_piece(c, c);
        if (!r.hit) {
            if (out != nullptr)
                *out = c * 100.0f;
            return true;
        }
        c += r.normal * 0.001f;
        if (r.fraction < 0.0f) {
            Vector3 correction = r.normal * -r.fraction;
            if (correction.length() > push_out_limit_)
                correction = correction.normalized(1e-12f) * push_out_limit_;
            // Converted to engine units to match max_distance: a correction of 0.05 counts as 5.
            // The sum is checked after the shift, and a fourth correction is not tested again, so
            // it ends in false.
            moved += correction.length() / 0.01f;
            c += correction;
            if (moved > max_distance)
                break;
        }
    }
    if (out != nullptr)
        *out = c * 100.0f;
    return false;
}

} // namespace tvx
