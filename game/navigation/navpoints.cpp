/*
 * Stores way points in a list and links neighbours by index, so a point reaches its neighbour by
 * asking its owner for that index. Each add extends the open run that starts at open_run_start,
 * close_loop joins the ends of that run, and the next add then begins a new one. The
 * nearest-segment search follows the same next links, while comparisons between points go through
 * live_unit, so a unit that is gone counts as no unit.
 */
#include "navigation/navpoints.h"

#include "script/member_factory.h"
#include "script/script_vector3.h"
#include "script/static_member_set.h"
#include "world/units/unit.h"

#include <utility>

namespace tvx {

void Navpoint::register_members(script::MemberTable& table)
{
    script::add_member(table, "unit", &Navpoint::unit_value);
    script::add_member(table, "prev", &Navpoint::prev_point);
    script::add_member(table, "next", &Navpoint::next_point);
    script::add_member(table, "pos", &Navpoint::pos);
    script::add_member(table, "group", &Navpoint::group_name);
    script::add_member(table, "is_normal", &Navpoint::is_normal);
    script::add_member(table, "is_goal", &Navpoint::is_goal);
    script::add_member(table, "is_enter", &Navpoint::is_enter);
    script::add_member(table, "set_normal", &Navpoint::set_normal);
    script::add_member(table, "set_goal", &Navpoint::set_goal);
    script::add_member(table, "set_enter", &Navpoint::set_enter);
}

Unit* Navpoint::live_unit() const
{
    if (!unit.to_boolean())
        return nullptr;
    return script::value_cast_pointer<Unit>(unit);
}

script::ScriptValue Navpoint::unit_value()
{
    return unit.to_boolean() ? unit : script::ScriptValue();
}

// The link is -1 at the start of an open run, which point_at turns into null. A point outside a
// list has no owner and so no neighbours.
Navpoint* Navpoint::prev_point()
{
    return owner != nullptr ? owner->point_at(prev) : nullptr;
}

Navpoint* Navpoint::next_point()
{
    return owner != nullptr ? owner->point_at(next) : nullptr;
}

namespace {

// Units order by creation (stable from run to run, unlike addresses, and
// unique, unlike ids, which the server may give again); a gone or missing
// unit sorts first.
std::pair<bool, std::uint64_t> unit_key(const Navpoint& point)
{
    // The flag keeps a point without a unit apart from a unit whose serial is 0, because false
    // sorts before true whatever the number.
    const Unit* unit = point.live_unit();
    return unit != nullptr ? std::pair<bool, std::uint64_t>{true, unit->serial()}
                           : std::pair<bool, std::uint64_t>{false, 0};
}

} // namespace

// Objects of another class, and null, fall back to the base ordering. The tests run from unit to
// group and the first difference decides.
bool Navpoint::compare(LibraryHelper* other_object)
{
    auto* other =
        other_object != nullptr ? static_cast<Navpoint*>(other_object->cast(script_class_id)) : nullptr;
    if (other == nullptr)
        return LibraryHelper::compare(other_object);
    const auto a = unit_key(*this), b = unit_key(*other);
    if (a != b)
        return a < b;
    if (!(position.x == other->position.x))
        return position.x < other->position.x;
    if (!(position.y == other->position.y))
        return position.y < other->position.y;
    if (!(position.z == other->position.z))
        return position.z < other->position.z;
    // The index is compared as a signed number, so one with its top bit set sorts before 0.
    return static_cast<std::int32_t>(group.index()) < static_cast<std::int32_t>(other->group.index());
}

bool Navpoint::same_place(const Navpoint& other) const
{
    return live_unit() == other.live_unit() && position.x == other.position.x &&
           position.y == other.position.y && position.z == other.position.z && group == other.group;
}

void NavpointVector::register_members(script::MemberTable& table)
{
    script::add_member(table, "clear", &NavpointVector::clear);
    script::add_member(table, "add", &NavpointVector::add);
    script::add_member(table, "close_loop", &NavpointVector::close_loop);
    script::add_member(table, "size", &NavpointVector::size);
    script::add_member(table, "get", &NavpointVector::point_at);
    script::add_member(table, "back", &NavpointVector::back);
    script::add_member(table, "contains", &NavpointVector::contains);
    script::add_member(table, "copy", &NavpointVector::copy);
    script::add_member(table, "closest_segment", &NavpointVector::closest_segment);
}

void NavpointVector::clear()
{
    points.clear();
    open_run_start = -1;
}

// The new point is linked to its predecessor only while a run is open; otherwise it becomes the
// start of a run with both links at -1. The returned reference points into the deque, which
// push_back does not move.
Navpoint& NavpointVector::add(Unit* unit, const Vector3& position, script::idstring group)
{
    Navpoint point;
    point.owner = this;
    if (unit != nullptr)
        point.unit = script::ScriptValue(static_cast<script::LibraryHelper*>(unit));
    point.position = position;
    point.group = group;
    points.push_back(point);
    const std::int32_t last = static_cast<std::int32_t>(points.size()) - 1;
    if (open_run_start == -1) {
        open_run_start = last;
    } else {
        points[last - 1].next = last;
        points[last].prev = last - 1;
    }
    return points[last];
}

// With points 0, 1 and 2 in the open run, 0.prev becomes 2 and 2.next becomes 0; a point added
// afterwards gets index 3 and starts a run of its own. A run of one point links to itself, giving
// a zero-length segment. Without an open run nothing changes.
void NavpointVector::close_loop()
{
    if (open_run_start == -1)
        return;
    const std::int32_t last = static_cast<std::int32_t>(points.size()) - 1;
    points[open_run_start].prev = last;
    points[last].next = open_run_start;
    open_run_start = -1;
}

Navpoint* NavpointVector::point_at(int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= points.size())
        return nullptr;
    return &points[static_cast<std::size_t>(index)];
}

Navpoint* NavpointVector::back()
{
    return points.empty() ? nullptr : &points.back();
}

bool NavpointVector::contains(const Navpoint& point)
{
    for (const Navpoint& p : points)
        if (p.same_place(point))
            return true;
    return false;
}

NavpointVector* NavpointVector::copy()
{
    auto* result = new NavpointVector(true);
    result->points = points;
    // Links are looked up through the owner, so the copied points must name the new list, or their
    // neighbours would come from the old one.
    for (Navpoint& p : result->points)
        p.owner = result;
    return result;
}

// t is how far along a-b the foot of the perpendicular from p lies, 0 at a and 1 at b; outside
// that range the nearer end is used. For a (0,0,0), b (10,0,0) and p (4,3,0), t is 40 / 100 = 0.4,
// the foot is (4,0,0) and the result is 9.
float point_segment_distance_squared(const Vector3& p, const Vector3& a, const Vector3& b)
{
    const Vector3 d = b - a;
    const Vector3 pa = p - a;
    const float t =
        static_cast<float>((pa.x * d.x + pa.y * d.y + pa.z * d.z) / (d.x * d.x + d.y * d.y + d.z * d.z));
    auto squared = [](const Vector3& v) { return v.x * v.x + v.y * v.y + v.z * v.z; };
    if (t <= 0.0f)
        return squared(pa);
    if (t >= 1.0f)
        return squared(p - b);
    // Equal ends give 0 / 0, and NaN fails both tests above, so it is passed on to the caller.
    if (!(t == t))
        return t;
    const Vector3 c{a.x + t * d.x, a.y + t * d.y, a.z + t * d.z};
    return squared(p - c);
}

Navpoint* NavpointVector::closest_segment(const Vector3& p)
{
    float best = 3.4028235e38f;
    Navpoint* result = nullptr;
    for (Navpoint& point : points) {
        // The last way point of an open run has no segment.
        if (point.next < 0 || static_cast<std::size_t>(point.next) >= points.size())
            continue;
        const float d = point_segment_distance_squared(p, point.position, points[point.next].position);
        // Strictly less, so the earlier point wins a tie and a NaN distance is passed over.
        if (d < best) {
            best = d;
            result = &point;
        }
    }
    return result;
}

} // namespace tvx
