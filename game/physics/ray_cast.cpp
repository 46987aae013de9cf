/*
 * Answers ray, sphere and ballistic queries against the physics world and fills in a hit record
 * with engine-unit positions. A cast is either one segment or a curved path cut into segments, and
 * both end in the same segment routine. That routine picks a straight ray or a sphere sweep by the
 * radius, and both take their objects through the query's filter. A collector object carries the
 * filter and the nearest hit between the physics kit and the query. Landscapes get a separate
 * sphere sweep whose result competes with the kit's by fraction along the segment.
 */
#include "physics/ray_cast.h"

#include "physics/landscape_shape.h"
#include "physics/physic.h"
#include "platform/physics/world_queries.h"
#include "scene/debug_lines.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tvx {

namespace {

bool ray_cast_finite(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

float ray_cast_length(const Vector3& v)
{
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

// Weighting both ends, instead of adding a scaled difference to a, gives exactly a at f = 0 and
// exactly b at f = 1 for finite points.
Vector3 ray_cast_lerp(const Vector3& a, const Vector3& b, float f)
{
    return {(1.0f - f) * a.x + f * b.x, (1.0f - f) * a.y + f * b.y, (1.0f - f) * a.z + f * b.z};
}

// The landscape shape of a landscape body; null for every other object.
const LandscapeShape* ray_cast_landscape_of(const Physic& physic)
{
    return physic.is_body() ? static_cast<const Body&>(physic).landscape_shape() : nullptr;
}

// The quaternion must have unit length, or the result is not a pure rotation. A quarter turn about
// z, q = (0, 0, 0.7071, 0.7071), takes (1, 0, 0) to (0, 1, 0): ty is 1.414, x becomes 1 - 0.7071 *
// 1.414 = 0 and y becomes 0.7071 * 1.414 = 1.
plat::physics::Vec3 ray_cast_rotate(const plat::physics::Quat& q, const plat::physics::Vec3& v)
{
    // v + 2 w (u x v) + 2 u x (u x v), u the quaternion's vector part.
    const float tx = 2.0f * (q.y * v.z - q.z * v.y);
    const float ty = 2.0f * (q.z * v.x - q.x * v.z);
    const float tz = 2.0f * (q.x * v.y - q.y * v.x);
    return {v.x + q.w * tx + (q.y * tz - q.z * ty), v.y + q.w * ty + (q.z * tx - q.x * tz),
            v.z + q.w * tz + (q.x * ty - q.y * tx)};
}

// A sphere swept over the landscape bodies of the world that the filter
// accepts, each by its shape's own sphere cast (the ray of the sphere's
// lowest point, one-sided). Keeps the nearest hit below the fraction given.
bool ray_cast_sweep_landscapes(const plat::physics::DynamicsWorld* world, float radius,
                               const plat::physics::Vec3& a, const plat::physics::Vec3& b,
                               plat::physics::RayQuery& filter, float& fraction, plat::physics::Vec3& normal,
                               Physic*& hit_physic)
{
    // The box holds the sphere at both ends and so everywhere between. With a.x = 2, b.x = -1 and
    // radius 0.5 it spans x from -1.5 to 2.5.
    const plat::physics::Vec3 lo{std::min(a.x, b.x) - radius, std::min(a.y, b.y) - radius,
                                 std::min(a.z, b.z) - radius};
    const plat::physics::Vec3 hi{std::max(a.x, b.x) + radius, std::max(a.y, b.y) + radius,
                                 std::max(a.z, b.z) + radius};
    bool found = false;
    for (plat::physics::WorldObject* object : plat::physics::objects_in_box(world, lo, hi)) {
        Physic* physic = physic_of(*object);
        const LandscapeShape* shape = physic != nullptr ? ray_cast_landscape_of(*physic) : nullptr;
        if (shape == nullptr || !filter.accepts(*object))
            continue;
        // World to the grid's own space: undo the body's placement, then
        // move the shape's centre back to the grid's origin.
        const plat::physics::Vec3 p = object->position();
        const plat::physics::Quat r = object->rotation();
        // For a unit quaternion the conjugate is the inverse, so no division is needed.
        const plat::physics::Quat inverse{-r.x, -r.y, -r.z, r.w};
        const plat::physics::Vec3 centre = plat::physics::height_field_centre_offset(shape->info());
        // The order matters: the position comes off before the inverse rotation, and the centre
        // offset is added last because it is measured along the shape's own axes.
        auto to_grid = [&](const plat::physics::Vec3& w) {
            const plat::physics::Vec3 local = ray_cast_rotate(inverse, {w.x - p.x, w.y - p.y, w.z - p.z});
            return plat::physics::Vec3{local.x + centre.x, local.y + centre.y, local.z + centre.z};
        };
        plat::physics::HeightFieldHit hit;
        hit.fraction = fraction;
        // The strict comparison leaves an earlier hit in place on a tie and also turns away a
        // fraction that is not a number. The fraction, normal and object are then replaced
        // together, so they describe one hit.
        if (!shape->cast_sphere(to_grid(a), to_grid(b), radius, hit) || !(hit.fraction < fraction))
            continue;
        found = true;
        fraction = hit.fraction;
        // A normal is a direction: it takes the body's rotation but not its position.
        normal = ray_cast_rotate(r, hit.normal);
        hit_physic = physic;
    }
    return found;
}

// The straight ray's collector: keeps the nearest blocking hit and, when
// asked, the pass-through hits.
class RayCastCollector : public plat::physics::RayQuery
{
  public:
    // A straight ray may collect pass-through hits. The kit's sphere sweep uses blocking_only with
    // skip_landscapes, and the landscape sweep uses blocking_only alone.
    RayCastCollector(const RayCast& query, bool collect_passed, bool blocking_only = false,
                     bool skip_landscapes = false)
        : query_(query), collect_passed_(collect_passed), blocking_only_(blocking_only),
          skip_landscapes_(skip_landscapes)
    {}

    bool accepts(const plat::physics::WorldObject& object) override
    {
        const Physic* physic = physic_of(object);
        return physic != nullptr && query_.accepts(*physic) && (!blocking_only_ || physic->ray_response() == 0) &&
               !(skip_landscapes_ && ray_cast_landscape_of(*physic) != nullptr);
    }

    // Returns the cut-off fraction, which only a blocking hit lowers. Hits may come in any order:
    // after a pass-through at 0.4, a blocking hit at 0.3 moves the cut-off to 0.3 but leaves the
    // 0.4 entry in the list, so cast_segment has to filter the list afterwards.
    float add_hit(const plat::physics::RayHitRecord& record) override
    {
        // Written as a negated test so that a fraction that is not a number is refused too. An
        // equal fraction gets through, so of two blocking hits at the same distance the later one
        // is kept.
        if (!(record.fraction <= early_out))
            return early_out;
        Physic* physic = physic_of(*record.object);
        if (physic == nullptr)
            return early_out;
        const std::uint32_t response = physic->ray_response();
        if (response == 0) {
            hit = true;
            hit_physic = physic;
            normal = record.normal;
            fraction = record.fraction;
            early_out = record.fraction;
        } else if (response == 1 && collect_passed_) {
            passed.push_back({physic, record.fraction, record.normal});
        }
        return early_out;
    }

    struct Passed
    {
        Physic* physic;
        float fraction;
        plat::physics::Vec3 normal;
    };

    float early_out = 1.0f;
    bool hit = false;
    Physic* hit_physic = nullptr;
    plat::physics::Vec3 normal;
    float fraction = 1.0f;
    std::vector<Passed> passed;

  private:
    // Held by reference: the query has to outlive the collector.
    const RayCast& query_;
    bool collect_passed_;
    bool blocking_only_;
    bool skip_landscapes_;
};

} // namespace

plat::physics::DynamicsWorld* RayCast::physics_world() const
{
    return caster != nullptr ? caster->world() : nullptr;
}

RayCastLines* RayCast::lines() const
{
    return caster != nullptr ? caster->lines() : nullptr;
}

// Changes the end points and the mode only; filters, radius and the invalid flag keep their values
// when a query is reused.
void RayCast::set_segment_points(const Vector3& segment_from, const Vector3& segment_to)
{
    from = segment_from;
    to = segment_to;
    mode = mode_straight;
}

void RayCast::set_ballistic(const Vector3& start, const Vector3& start_velocity, float path_length)
{
    from = start;
    velocity = start_velocity;
    length = path_length;
    mode = mode_ballistic;
}

// Every test can only refuse, so an object must pass them all. Objects without a unit skip the
// ignore_unit and slot tests.
bool RayCast::accepts(const Physic& physic) const
{
    if (physic.ray_response() == 2)
        return false;
    // Stays null for an object that is not a body, so a set target_body refuses such objects
    // further down.
    const Body* body = physic.is_body() ? static_cast<const Body*>(&physic) : nullptr;
    if (body != nullptr && body == ignore_body)
        return false;
    if (Unit* unit = physic.unit()) {
        if (unit == ignore_unit)
            return false;
        if (caster != nullptr && !caster->unit_in_slot_mask(unit, slot_mask))
            return false;
    }
    // One shared include bit is enough, and one shared exclude bit refuses. With include 1 and
    // exclude 4, a mask of 3 is accepted and 5 is refused; a mask of 0 is refused whatever the
    // include bits are.
    const std::uint32_t mask = physic.body_template().ray_type_mask;
    if ((ray_type_include & mask) == 0 || (ray_type_exclude & mask) != 0)
        return false;
    if (target_body != nullptr && body != target_body)
        return false;
    if (target_unit != nullptr && physic.unit() != target_unit)
        return false;
    return true;
}

RayCast::Hit RayCast::cast() const
{
    // The flag is read here alone; direct calls of cast_segment or cast_ballistic do not look at
    // it.
    if (invalid)
        return {};
    if (mode == mode_ballistic)
        return cast_ballistic();
    return cast_segment(from, to);
}

// The result carries the segment's end points even on a miss, and callers tell a hit by its hit
// flag.
RayCast::Hit RayCast::cast_segment(const Vector3& segment_from, const Vector3& segment_to) const
{
    Hit result;
    result.from = segment_from;
    result.to = segment_to;
    plat::physics::DynamicsWorld* world = physics_world();
    if (world == nullptr || !ray_cast_finite(segment_from) || !ray_cast_finite(segment_to))
        return result;
    const plat::physics::Vec3 a = to_physics_vector(segment_from);
    const plat::physics::Vec3 b = to_physics_vector(segment_to);

    Physic* hit_physic = nullptr;
    float fraction = 1.0f;
    plat::physics::Vec3 normal;
    if (sphere_cast_radius == 0.0f) {
        const bool collect = reporter_ != nullptr && passed_.to_boolean();
        RayCastCollector collector(*this, collect);
        plat::physics::cast_ray(world, a, b, collector);
        if (!collector.passed.empty()) {
            std::vector<RayCastCollector::Passed> kept;
            // Drops what lies at or behind the blocking hit. Without one the cut-off is still 1,
            // so an object met exactly at the segment's end is dropped as well.
            for (const auto& p : collector.passed)
                if (p.fraction < collector.early_out)
                    kept.push_back(p);
            // Stable, so objects at equal fractions keep the order in which the kit reported them.
            std::stable_sort(kept.begin(), kept.end(),
                             [](const auto& x, const auto& y) { return x.fraction < y.fraction; });
            if (!kept.empty()) {
                const Vector3 d = segment_to - segment_from;
                const float len = ray_cast_length(d);
                const Vector3 ray = len < 0.0001f ? Vector3{} : d * (1.0f / len);
                std::vector<RayPassRecord> records;
                records.reserve(kept.size());
                for (const auto& p : kept) {
                    RayPassRecord r;
                    r.physic = p.physic;
                    r.unit = p.physic->unit();
                    r.fraction = p.fraction;
                    r.position = ray_cast_lerp(segment_from, segment_to, p.fraction);
                    r.distance = ray_cast_length(r.position - segment_from);
                    r.ray = ray;
                    r.normal = {p.normal.x, p.normal.y, p.normal.z};
                    records.push_back(r);
                }
                // Every record is made before the first report: a passed
                // function may delete objects that later records name.
                reporter_->report(*this, records);
            }
        }
        if (collector.hit) {
            hit_physic = collector.hit_physic;
            fraction = collector.fraction;
            normal = collector.normal;
        }
    } else {
        // Sphere casts meet blocking objects only: landscapes through their
        // own sphere cast, everything else through the kit's sweep.
        const float radius = std::fabs(sphere_cast_radius * engine_to_physics);
        // Landscapes are left out here because they are swept separately below.
        RayCastCollector filter(*this, false, true, true);
        const plat::physics::SweepHit sweep = plat::physics::sweep_sphere(world, radius, a, b, filter);
        if (sweep.hit && sweep.fraction < 1.0f && sweep.object != nullptr) {
            Physic* physic = physic_of(*sweep.object);
            if (physic != nullptr && physic->ray_response() == 0) {
                hit_physic = physic;
                fraction = sweep.fraction;
                normal = sweep.normal;
            }
        }
        if (std::isfinite(radius) && radius > 0.0f) {
            RayCastCollector landscapes(*this, false, true);
            // Starts from the kit's fraction, so a landscape wins only when strictly nearer:
            // against a sweep hit at 0.6, a landscape at 0.4 replaces it and one at 0.7 does not.
            ray_cast_sweep_landscapes(world, radius, a, b, landscapes, fraction, normal, hit_physic);
        }
    }
    if (hit_physic == nullptr)
        return result;
    result.hit = true;
    result.physic = hit_physic;
    // An object that is not a body is taken to be a phantom; a further kind of Physic would need
    // its own branch here.
    if (hit_physic->is_body())
        result.body = static_cast<Body*>(hit_physic);
    else
        result.phantom = static_cast<Phantom*>(hit_physic);
    result.unit = hit_physic->unit();
    result.fraction = fraction;
    result.distance = ray_cast_length(segment_from - segment_to) * fraction;
    // This point lies on the segment itself, so for a sphere cast it is the sphere's centre at the
    // hit, not the point of contact.
    result.position = ray_cast_lerp(segment_from, segment_to, fraction);
    result.normal = {normal.x, normal.y, normal.z};
    return result;
}

// Walks the path segment by segment until something blocks or the length is used up. Fraction,
// distance, from and to in the result belong to the last segment, not to the whole path, and
// pass-through objects are likewise reported per segment.
RayCast::Hit RayCast::cast_ballistic() const
{
    const RayCastLines* switches = this->lines();
    DebugLines* lines = switches != nullptr ? switches->ballistic_lines() : nullptr;
    const bool show = lines != nullptr && switches->show_ballistics();
    // The lines of the last drawn cast go when the switch goes off.
    if (caster != nullptr) {
        // Clears once, on the first cast after drawing stops; drew_ballistics lives in the caster
        // because queries are short-lived.
        if (!show && caster->drew_ballistics && lines != nullptr)
            lines->clear();
        caster->drew_ballistics = show;
    }

    Vector3 p = from;
    Vector3 v = velocity;
    float remaining = length;
    // How far, in engine units, the acceleration may carry the path off a straight line within one
    // segment. It grows by a tenth each time (12, 13.2, 14.52), so later segments get coarser and
    // fewer are needed.
    float step = 12.0f;
    if (!ray_cast_finite(p) || !ray_cast_finite(v) || !std::isfinite(remaining) || !ray_cast_finite(gravity) ||
        !ray_cast_finite(wind_speed) || !std::isfinite(drag))
        return {};
    for (int segment = 0; remaining > 0.0f && segment < max_ballistic_segments; ++segment) {
        Vector3 a = gravity + (wind_speed - v) * drag;
        const float v2 = v.x * v.x + v.y * v.y + v.z * v.z;
        if (v2 != 0.0f) {
            // Takes out the part of the acceleration along the velocity and keeps the part across
            // it. With v = (100, 0, 0), no wind and drag 1, a = (-100, 0, -982) gives along = -1
            // and leaves (0, 0, -982). From rest there is no direction to project on, so the whole
            // acceleration stays.
            const float along = (a.x * v.x + a.y * v.y + a.z * v.z) / v2;
            a = a - v * along;
        }
        const float speed = std::sqrt(v2);
        const float accel = ray_cast_length(a);
        if (speed == 0.0f && accel == 0.0f)
            return {}; // nothing moves: the path never gets anywhere
        const float t_len = speed > 0.0f ? remaining / speed : std::numeric_limits<float>::max();
        // Solves accel * t * t / 2 = step for t. At 982 with step 12 this is about 0.156 seconds;
        // at speed 1000 and 500 units remaining t_len is 0.5, so the bend decides. Without
        // acceleration the huge value lets t_len win, and one segment covers the rest.
        const float t_c = accel == 0.0f ? 3.4028235e38f : std::sqrt(2.0f * step / accel);
        const float dt = t_len < t_c ? t_len : t_c;
        const Vector3 next = p + v * dt + a * (dt * dt * 0.5f);
        const Vector3 next_v = v + a * dt;
        // Large inputs can overflow within a step; the cast then ends as a miss.
        if (!ray_cast_finite(next) || !ray_cast_finite(next_v))
            return {};
        Hit hit = cast_segment(p, next);
        if (show) {
            if (hit.hit) {
                lines->add_line(p, hit.position, 0xFFFFFFFFu);
            } else {
                lines->add_line(p, next, 0xFFFFFFFFu);
                // A vertical tick 20 units high marks the end of each segment that hit nothing.
                lines->add_line(next + Vector3{0, 0, 10}, next - Vector3{0, 0, 10}, 0xFFFFFFFFu);
            }
        }
        // dt equals t_len when the remaining length set the step, so this was the final segment
        // and its result is returned even as a miss.
        if (hit.hit || dt == t_len)
            return hit;
        // The straight distance between the segment's ends is what counts against the length, not
        // the arc between them.
        const float moved = ray_cast_length(next - p);
        remaining -= moved;
        p = next;
        v = next_v;
        step *= 1.1f;
    }
    return {};
}

} // namespace tvx
