// NavGraph: static nodes and their automatic linking, the link tests cast
// through the physics world, and the queued unit-obstacle jobs.
#include "navigation/nav_graph.h"
#include "navigation/unit_walkable_slope.h"

#include "physics/body_template.h"
#include "script/member_factory.h"
#include "utility/problem_list.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace tvx {

namespace {

// Truncation toward zero as the x86 conversion does it: NaN and values
// beyond the 32-bit range give INT32_MIN.
std::int64_t nav_truncate(float value)
{
    // The test is negated so that NaN, which fails both comparisons, also ends here. -2147483904
    // is the next float below -2147483648, so INT32_MIN itself still converts normally.
    if (!(value > -2147483904.0f && value < 2147483648.0f))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int64_t>(value);
}

// A vector shorter than 0.0001 becomes zero instead of being divided by almost nothing. Its dot
// product with any finite direction is then 0, so coincident nodes count as neither aligned nor
// opposed in link_alignment.
Vector3 nav_normalized(const Vector3& v)
{
    const float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (length < 0.0001f)
        return {0.0f, 0.0f, 0.0f};
    return {v.x / length, v.y / length, v.z / length};
}

float nav_dot(const Vector3& a, const Vector3& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

float nav_length_squared(const Vector3& v)
{
    return nav_dot(v, v);
}

// Whether some point of the segment a-b (x and y) lies on the right of or on
// every edge of the triangle: the parameter range [0, 1] clipped against
// the three edges stays non-empty.
bool nav_segment_in_triangle(const Vector3& a, const Vector3& b, const Vector3& v0, const Vector3& v1,
                             const Vector3& v2)
{
    // Only corners running clockwise, with x to the right and y up, have their inside on the right
    // of every edge. The caller's corner order therefore matters.
    const Vector3* corners[3] = {&v0, &v1, &v2};
    float t_min = 0.0f, t_max = 1.0f;
    const float dx = b.x - a.x, dy = b.y - a.y;
    for (int e = 0; e < 3; ++e) {
        const Vector3& vi = *corners[e];
        const Vector3& vj = *corners[(e + 1) % 3];
        const float ex = vj.x - vi.x, ey = vj.y - vi.y;
        // Along the segment the side value is f0 + t * fd, and it is zero or negative on the right
        // of the edge. For the edge (0,0) to (0,10) and the segment (-5,5) to (5,5), f0 is 50 and
        // fd is -100, so the segment enters at t = 0.5.
        const float f0 = ex * (a.y - vi.y) - ey * (a.x - vi.x);
        const float fd = ex * dy - ey * dx;
        // The segment runs parallel to the edge, so its side never changes and one check of f0
        // decides. This also keeps the divisions below away from zero.
        if (fd == 0.0f) {
            if (f0 > 0.0f)
                return false;
        } else if (fd > 0.0f) {
            // The side value grows along the segment, so this is where it leaves the allowed side;
            // in the other branch it falls, and the same quotient is where it enters.
            t_max = std::min(t_max, -f0 / fd);
        } else {
            t_min = std::max(t_min, -f0 / fd);
        }
        // Equality passes: a segment that only touches the triangle at one point counts as
        // crossing it.
        if (t_min > t_max)
            return false;
    }
    return true;
}

// A value that tests false gives null, and the corner casts of an obstacle job then ignore no
// unit.
Unit* nav_live_unit(const script::ScriptValue& unit)
{
    if (!unit.to_boolean())
        return nullptr;
    return script::value_cast_pointer<Unit>(unit);
}

} // namespace

// ---- Casts ----------------------------------------------------------------

NavCastHit NavGraph::raw_cast(const Vector3& from, const Vector3& to, float radius, const SlotMask& mask,
                              std::uint32_t include, std::uint32_t exclude, const Unit* ignore) const
{
    RayCast query;
    if (caster_source_)
        query.caster = caster_source_();
    NavCastHit result;
    // With no caster every cast reports a miss. The clearance tests then pass, but walk_test_with
    // finds no ground at its first sample, so can_link still refuses the link.
    if (query.caster == nullptr)
        return result;
    query.slot_mask = mask;
    query.ray_type_include = include;
    query.ray_type_exclude = exclude;
    query.sphere_cast_radius = radius;
    query.ignore_unit = const_cast<Unit*>(ignore);
    query.set_segment_points(from, to);
    const RayCastHit hit = query.cast();
    result.hit = hit.hit;
    result.position = hit.position;
    result.normal = hit.normal;
    result.unit = hit.unit;
    return result;
}

NavCastHit NavGraph::nav_cast(const Vector3& from, const Vector3& to, float radius, const Unit* ignore) const
{
    return raw_cast(from, to, radius, slot_mask, ray_type_include, ray_type_exclude, ignore);
}

Vector3 NavGraph::slam(const Vector3& p) const
{
    // Slamming uses the "body" ray type and slam_slot_mask, not the ray types and mask of the link
    // tests, so changing those settings does not move where points land.
    std::uint32_t include = 1, exclude = 0;
    if (services_.body_templates != nullptr)
        services_.body_templates->ray_type_masks("body", include, exclude);
    const Vector3 below{p.x, p.y, p.z - slam_down};
    // The ray runs from slam_up above the point to slam_down below it. With slam_up 100, slam_down
    // 500 and a point at z 20, it goes from 120 to -480, and a miss returns the point at -480.
    const NavCastHit hit =
        raw_cast({p.x, p.y, p.z + slam_up}, below, 0.0f, slam_slot_mask, include, exclude, nullptr);
    return hit.hit ? hit.position : below;
}

bool NavGraph::ray_heights_clear(float radius, const Vector3& a, const Vector3& b, bool both_ways) const
{
    // The heights are spread evenly from ray_height_low to ray_height_high: the defaults 50, 180
    // and 5 give 50, 82.5, 115, 147.5 and 180. A count of 1 uses the low height alone, which
    // avoids dividing 0 by 0, and a count of 0 or less passes without a cast.
    for (std::int32_t i = 0; i < ray_count; ++i) {
        const float t = ray_count == 1 ? 0.0f : static_cast<float>(i) / static_cast<float>(ray_count - 1);
        const float h = (1.0f - t) * ray_height_low + t * ray_height_high;
        const Vector3 lift{0.0f, 0.0f, h};
        if (nav_cast(a + lift, b + lift, radius).hit)
            return false;
        // The reverse cast rejects the pair when a body is hit from either end, not just from a.
        if (both_ways && nav_cast(b + lift, a + lift, radius).hit)
            return false;
    }
    return true;
}

bool NavGraph::walk_test(const Vector3& a, const Vector3& b) const
{
    return walk_test_with(a, b);
}

bool NavGraph::walk_test_with(const Vector3& a, const Vector3& b) const
{
    // This is the height of the last walkable ground, which the next sample is measured against.
    // Both end heights carry walk_sphere_radius, while the heights between them come straight from
    // the hits.
    float level = a.z + walk_sphere_radius;
    const float distance = std::sqrt(nav_length_squared(b - a));
    // A tiny step length would take samples without end.
    const std::int64_t n = std::min(nav_truncate(distance / walk_step_length + 2.0f), max_walk_samples);
    // A step length of 0 makes the quotient infinite or NaN, which nav_truncate turns into
    // INT32_MIN, so the test passes here without a cast.
    if (n < 1)
        return true;
    // cos 60 degrees, unless the ground's unit carries a limit of its own.
    const float default_walkable_cos = 0.5f;
    for (std::int64_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(n + 1);
        const Vector3 p = a * (1.0f - t) + b * t;
        const float s = p.z + ray_height_low;
        const NavCastHit hit = nav_cast({p.x, p.y, s}, {p.x, p.y, s - 350.0f}, walk_sphere_radius);
        // The drop is measured from the start of the cast, not from the line between the nodes.
        // With ray_height_low 50 and walk_max_drop 100, ground more than 50 below the line already
        // fails.
        if (!hit.hit || s - hit.position.z > walk_max_drop)
            return false;
        // The last sample is compared by the height of b itself, so that the final step onto the
        // node is tested too; its cast must still find ground.
        const float z = i == n - 1 ? b.z + walk_sphere_radius : hit.position.z;
        const float rise = z - level;
        if (rise > walk_max_step || rise < -walk_max_drop)
            return false;
        const UnitWalkableSlope* own = hit.unit != nullptr ? walkable_slope_of(*hit.unit) : nullptr;
        const float walkable_cos = own != nullptr ? own->cos : default_walkable_cos;
        // Ground that is too steep does not move the level, so its rises add up. With
        // walk_max_step 30, steep samples each 20 higher than the last fail at the second one
        // (40), while walkable ground rising the same way passes.
        if (hit.normal.z >= walkable_cos)
            level = z;
    }
    return true;
}

bool NavGraph::can_link(std::uint32_t a, std::uint32_t b)
{
    const NavNode& na = nodes_[a];
    const NavNode& nb = nodes_[b];
    // A link takes a slot in both nodes, so a full node at either end rules it out.
    if (na.link_count >= NavNode::max_links || nb.link_count >= NavNode::max_links)
        return false;
    // Rays run first, then sphere casts in both directions, then the walk test, and the first
    // failure skips the rest. The rays and the walk test go from a to b only, so the answer for
    // (b, a) can differ.
    return ray_heights_clear(0.0f, na.position, nb.position, false) &&
           ray_heights_clear(sphere_cast_radius, na.position, nb.position, true) &&
           walk_test_with(na.position, nb.position);
}

// Gives the largest cosine between the direction to b and the open links of a that are no longer
// than the way to b, or -1 when there are none. With a at the origin, a link to (100,0) and b at
// (200,20), it is about 0.995; that is above the default limit of 0.8, so callers skip b as
// already served in that direction.
float NavGraph::link_alignment(std::uint32_t a, std::uint32_t b) const
{
    const NavNode& na = nodes_[a];
    const Vector3 to_b = nodes_[b].position - na.position;
    const Vector3 d = nav_normalized(to_b);
    const float reach = nav_length_squared(to_b);
    float best = -1.0f;
    bool any = false;
    for (int k = 0; k < na.link_count; ++k) {
        if (na.links[k].flags != 0 || na.links[k].target >= nodes_.size())
            continue;
        const Vector3 to_c = nodes_[na.links[k].target].position - na.position;
        // A longer link does not count, so a far neighbour cannot keep out a nearer node in the
        // same direction.
        if (nav_length_squared(to_c) > reach)
            continue;
        const float dot = nav_dot(nav_normalized(to_c), d);
        if (!any || dot > best)
            best = dot;
        any = true;
    }
    return any ? best : -1.0f;
}

// ---- Static nodes ---------------------------------------------------------

std::uint32_t NavGraph::add_static(const Vector3& p)
{
    // Slamming needs both distances to be set. The node is then created at the landing point, so
    // that is the position it is named by, not p.
    const Vector3 placed = slam_up != 0.0f && slam_down != 0.0f ? slam(p) : p;
    const std::uint32_t index = create_node(NavNodeKind::placed, placed);
    pending_static_.push_back(index);
    return index;
}

void NavGraph::autolink(std::uint32_t i)
{
    if (i >= nodes_.size() || !nodes_[i].live())
        return;
    cover_grid();
    std::vector<std::uint32_t> ids;
    grid_.query_sphere(nodes_[i].position, autolink_distance, ids);
    for (std::uint32_t c : sorted_query(ids, nodes_[i].position)) {
        if (c == i || !nodes_[c].live())
            continue;
        // Checked afresh for each candidate, because every link made in this loop can rule out
        // later candidates in the same direction.
        if (link_alignment(i, c) > autolink_max_cos)
            continue;
        // When two pending nodes are near each other, the second one's turn finds the link the
        // first one made.
        if (nodes_[i].find_link(c) >= 0 || nodes_[c].isolated)
            continue;
        // Both directions are tested because climbing is stricter than dropping: by default a
        // sudden ledge of 60 is within walk_max_drop (100) going down but beyond walk_max_step
        // (30) going up.
        const bool ab = can_link(i, c);
        const bool ba = can_link(c, i);
        if (!ab && !ba)
            continue;
        link_nodes(i, c);
        if (!ba)
            make_one_way(i, c);
        if (!ab)
            make_one_way(c, i);
    }
}

// Floods from the seed along open links and then removes every live node it did not reach, manual
// and dynamic ones included. Links are followed in their open direction only, so a node that leads
// to the seed but cannot be reached from it goes too. The seed must be a valid index.
void NavGraph::prune_unreachable(std::uint32_t seed)
{
    // A new generation number makes all older stamps stale, so no pass is needed to clear them.
    const std::uint32_t generation = ++generation_;
    std::vector<std::uint32_t> stack{seed};
    nodes_[seed].stamp = generation;
    while (!stack.empty()) {
        const NavNode& n = nodes_[stack.back()];
        stack.pop_back();
        for (int k = 0; k < n.link_count; ++k) {
            if (n.links[k].flags != 0 || n.links[k].target >= nodes_.size())
                continue;
            NavNode& t = nodes_[n.links[k].target];
            if (t.stamp == generation)
                continue;
            t.stamp = generation;
            stack.push_back(n.links[k].target);
        }
    }
    for (std::uint32_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].live() && nodes_[i].stamp != generation)
            remove_node_index(i);
}

void NavGraph::build_static(const Vector3& seed)
{
    // The seed must match a node's position exactly; otherwise nothing is built and the pending
    // nodes stay queued for a later call.
    const std::uint32_t seed_node = node_at(seed);
    if (seed_node == no_node)
        return;
    rebuild_grid();
    grid_stale_ = false;
    // The list is taken over before linking, and the clear leaves the member certainly empty, so a
    // second build does not link the same nodes again.
    const std::vector<std::uint32_t> pending = std::move(pending_static_);
    pending_static_.clear();
    for (std::uint32_t i : pending)
        autolink(i);
    prune_unreachable(seed_node);
    if (nodes_[seed_node].link_count == 0) {
        char where[96];
        std::snprintf(where, sizeof where, "[x:%g y:%g z:%g]", static_cast<double>(seed.x),
                      static_cast<double>(seed.y), static_cast<double>(seed.z));
        report_problem(std::string("Navigation graph build: no node could be linked to the seed at ") +
                       where + " (no ground or no room between the nodes); the graph holds only the seed.");
    }
}

// ---- Unit obstacles -------------------------------------------------------

bool NavGraph::crosses_footprint(const Vector3 corners[4], const Vector3& a, const Vector3& b)
{
    // The four corners are split along the diagonal from corner 0 to corner 2. Only x and y count,
    // so callers must deal with links that pass above or below.
    return nav_segment_in_triangle(a, b, corners[0], corners[1], corners[2]) ||
           nav_segment_in_triangle(a, b, corners[0], corners[2], corners[3]);
}

namespace {

// Obstacle keys: a unit's script handle, which names the unit itself
// (every value of it, before and after the unit is deleted, carries the
// same one) whether or not the unit is networked; for no unit at all, one
// key of its own. Both lie outside the range of handles.
constexpr std::int64_t nav_no_unit_key = std::int64_t{1} << 40;

std::int64_t nav_unit_key(const script::ScriptValue& unit)
{
    return unit.is_void() ? nav_no_unit_key : (std::int64_t{1} << 41) + unit.payload();
}

// The live unit a value names; a value that is neither nil, a unit nor a
// deleted object raises the argument's type error.
const Unit* nav_unit_argument(const script::ScriptValue& unit)
{
    if (unit.to_boolean() || (!unit.is_void() && !unit.type()->holds_object_handle()))
        return script::value_cast_pointer<Unit>(unit);
    return nullptr;
}

} // namespace

void NavGraph::add_dynamic(const script::ScriptValue& unit, const Vector3& c0, const Vector3& c1,
                           const Vector3& c2, const Vector3& c3)
{
    // Called only for its type check, so that a wrong argument raises its error before a job is
    // queued.
    nav_unit_argument(unit);
    const Vector3 corners[4] = {c0, c1, c2, c3};
    queue_add_obstacle(nav_unit_key(unit), unit, corners);
}

void NavGraph::remove_dynamic(const script::ScriptValue& unit)
{
    nav_unit_argument(unit);
    queue_remove_obstacles(nav_unit_key(unit));
}

void NavGraph::queue_add_obstacle(std::int64_t unit_key, const script::ScriptValue& unit,
                                  const Vector3 corners[4])
{
    NavJob job;
    job.kind = 0;
    job.unit = unit;
    job.unit_key = unit_key;
    for (int k = 0; k < 4; ++k)
        job.corners[k] = corners[k];
    jobs_.push_back(std::move(job));
}

// Jobs run from the front of the queue, so a removal queued after an add finds the record which
// that add has stored.
void NavGraph::queue_remove_obstacles(std::int64_t unit_key)
{
    NavJob job;
    job.kind = 1;
    job.unit_key = unit_key;
    jobs_.push_back(std::move(job));
}

bool NavGraph::ray_and_sphere_clear(const Vector3& a, const Vector3& b, const Unit* ignore) const
{
    const Vector3 lift{0.0f, 0.0f, ray_height_low};
    return !nav_cast(a + lift, b + lift, 0.0f, ignore).hit &&
           !nav_cast(a + lift, b + lift, sphere_cast_radius, ignore).hit;
}

bool NavGraph::run_job_step(NavJob& job)
{
    if (job.kind == 1) {
        job_remove(job);
        return true;
    }
    job_add_step(job);
    return job.step >= 7;
}

// Each call does one step: 1 places the corners and gathers nearby nodes, 2 blocks links across
// the footprint, 3 creates and joins the corner nodes, and 4 to 7 link one corner each to the
// surroundings. Nodes can disappear between steps, so stored indices are checked again before use.
void NavGraph::job_add_step(NavJob& job)
{
    ++job.step;
    if (job.step == 1) {
        if (slam_up != 0.0f && slam_down != 0.0f)
            for (Vector3& c : job.corners)
                c = slam(c);
        job.centre = (job.corners[0] + job.corners[1] + job.corners[2] + job.corners[3]) * 0.25f;
        float largest = 0.0f;
        for (const Vector3& c : job.corners)
            largest = std::max(largest, std::sqrt(nav_length_squared(c - job.centre)));
        // On level ground, a link no longer than autolink_distance that crosses the footprint has
        // its nearer end within half its length of the crossing, so this radius finds at least one
        // end. A square of side 200 gives about 141 + 800 = 941 by default.
        job.radius = largest + autolink_distance * 0.5f;
        job.candidates.clear();
        cover_grid();
        grid_.query_sphere(job.centre, job.radius, job.candidates);
        return;
    }
    if (job.step == 2) {
        for (std::uint32_t n : job.candidates) {
            if (n >= nodes_.size() || !nodes_[n].live())
                continue;
            for (int k = 0; k < nodes_[n].link_count; ++k) {
                const std::uint32_t t = nodes_[n].links[k].target;
                if (t >= nodes_.size())
                    continue;
                const Vector3& a = nodes_[n].position;
                const Vector3& b = nodes_[t].position;
                if (!crosses_footprint(job.corners, a, b))
                    continue;
                float top = std::max(a.z, b.z), bottom = std::min(a.z, b.z);
                for (const Vector3& c : job.corners) {
                    top = std::max(top, c.z);
                    bottom = std::min(bottom, c.z);
                }
                // A height span above 100 may mean that the link passes over or under the
                // obstacle, so casts decide. A flat link at 400 over a footprint at 0 stays open
                // if they are clear; one at 60 is blocked without a cast.
                if (top - bottom > 100.0f && ray_and_sphere_clear(a, b, nullptr))
                    continue;
                nodes_[n].links[k].flags |= nav_link_flags::obstacle_block;
                // The back link is flagged as well, since the other end may lie outside the query
                // and never be visited itself.
                const int back = nodes_[t].find_link(n);
                if (back >= 0)
                    nodes_[t].links[back].flags |= nav_link_flags::obstacle_block;
            }
        }
        return;
    }
    const Unit* unit = nav_live_unit(job.unit);
    if (job.step == 3) {
        for (int k = 0; k < 4; ++k) {
            job.corner_nodes[k] = create_node(NavNodeKind::dynamic, job.corners[k]);
            job.corner_linked[k] = 0;
        }
        const Vector3 lift{0.0f, 0.0f, ray_height_low};
        // Only neighbouring corners are joined, as a ring around the unit; a diagonal would lead
        // through the footprint.
        for (int k = 0; k < 4; ++k) {
            const int j = (k + 1) % 4;
            const Vector3& ck = job.corners[k];
            const Vector3& cj = job.corners[j];
            const float dz = std::fabs(ck.z - cj.z);
            if (dz > 100.0f)
                continue;
            // The unit itself is ignored here, so that its own body does not cut the ring around
            // it.
            if (nav_cast(ck + lift, cj + lift, sphere_cast_radius, unit).hit ||
                nav_cast(cj + lift, ck + lift, sphere_cast_radius, unit).hit)
                continue;
            // The walk is tested from the lower corner to the higher one, the harder way under the
            // default limits, because the link is then open in both directions.
            if (dz > 20.0f && !(ck.z > cj.z ? walk_test_with(cj, ck) : walk_test_with(ck, cj)))
                continue;
            link_nodes(job.corner_nodes[k], job.corner_nodes[j]);
        }
        job.candidates = sorted_query(job.candidates, job.centre);
        return;
    }
    const int k = static_cast<int>(job.step) - 4;
    if (k < 0 || k > 3)
        return;
    const std::uint32_t q = job.corner_nodes[k];
    const Vector3 ck = job.corners[k];
    // Only the first 20 sorted candidates are tried, which bounds the casts of one step; rejected
    // candidates use up this allowance too.
    const std::size_t limit = std::min<std::size_t>(job.candidates.size(), 20);
    for (std::size_t i = 0; i < limit; ++i) {
        const std::uint32_t c = job.candidates[i];
        // Candidates found in the first step may be gone by now, and so may
        // the corner itself: a removed corner takes no links.
        if (c == q || c >= nodes_.size() || !nodes_[c].live() || q >= nodes_.size() || !nodes_[q].live())
            continue;
        const NavNode& nc = nodes_[c];
        if (std::fabs(nc.position.z - ck.z) > 100.0f || nc.link_count >= NavNode::max_links ||
            nodes_[q].link_count >= NavNode::max_links || nc.isolated ||
            link_alignment(q, c) > autolink_max_cos)
            continue;
        // No unit is ignored here, so the obstacle's own body keeps a corner from linking to nodes
        // hidden behind it.
        if (!ray_and_sphere_clear(nc.position, ck, nullptr))
            continue;
        if (std::fabs(nc.position.z - ck.z) > 20.0f && !walk_test_with(nc.position, ck))
            continue;
        link_nodes(q, c);
        job.corner_linked[k] = 1;
    }
    if (job.step != 7)
        return;
    // The record is stored even when no corner found a link, because job_remove needs it to find
    // the corner nodes and the blocked links.
    UnitObstacle record;
    record.centre = job.centre;
    record.radius = job.radius;
    for (int i = 0; i < 4; ++i)
        record.corner_nodes[i] = job.corner_nodes[i];
    record.unit = job.unit;
    unit_obstacles_.emplace(job.unit_key, std::move(record));
    // A corner removed while the job ran may have been dropped by a
    // compaction since.
    auto corner_live = [this, &job](int i) {
        return job.corner_nodes[i] < nodes_.size() && nodes_[job.corner_nodes[i]].live();
    };
    // A corner without an outside link still counts when it is linked to a corner already marked,
    // and marks set here help the corners after it. If only corner 3 found a node and the ring is
    // whole, 0 passes through 3, 1 through 0 and 2 through 1.
    for (int i = 0; i < 4; ++i) {
        if (job.corner_linked[i] || !corner_live(i))
            continue;
        for (int j = 0; j < 4; ++j)
            if (j != i && job.corner_linked[j] && corner_live(j) &&
                nodes_[job.corner_nodes[j]].find_link(job.corner_nodes[i]) >= 0)
                job.corner_linked[i] = 1;
        if (!job.corner_linked[i])
            nodes_[job.corner_nodes[i]].isolated = 1;
    }
}

void NavGraph::job_remove(NavJob& job)
{
    auto range = unit_obstacles_.equal_range(job.unit_key);
    for (auto it = range.first; it != range.second; ++it) {
        const UnitObstacle& record = it->second;
        Vector3 footprint[4];
        for (int k = 0; k < 4; ++k) {
            const std::uint32_t c = record.corner_nodes[k];
            if (c < nodes_.size()) {
                // The position is read before the node is removed, since the footprint is rebuilt
                // from the corner nodes and not kept in the record.
                footprint[k] = nodes_[c].position;
                if (nodes_[c].kind == NavNodeKind::dynamic)
                    remove_node_index(c);
            }
        }
        cover_grid();
        std::vector<std::uint32_t> ids;
        // The centre and radius are those the add job searched with, so the same area is covered.
        grid_.query_sphere(record.centre, record.radius, ids);
        for (std::uint32_t n : ids) {
            if (n >= nodes_.size() || !nodes_[n].live())
                continue;
            for (int k = 0; k < nodes_[n].link_count; ++k) {
                NavLink& link = nodes_[n].links[k];
                if (!(link.flags & nav_link_flags::obstacle_block) || link.target >= nodes_.size())
                    continue;
                const Vector3& a = nodes_[n].position;
                const Vector3& b = nodes_[link.target].position;
                // A link reopens only if the way is clear now, which keeps it blocked where
                // another body stands. The unit's own body is not ignored, so it should have left
                // before this job runs: the record is erased afterwards.
                if (!crosses_footprint(footprint, a, b) || !ray_and_sphere_clear(a, b, nullptr))
                    continue;
                // Only the obstacle bit is cleared: flags of 5 (one-way and obstacle) become 1,
                // and the one-way block stays.
                link.flags &= static_cast<std::uint8_t>(~nav_link_flags::obstacle_block);
                const int back = nodes_[link.target].find_link(n);
                if (back >= 0)
                    nodes_[link.target].links[back].flags &=
                        static_cast<std::uint8_t>(~nav_link_flags::obstacle_block);
            }
        }
    }
    unit_obstacles_.erase(range.first, range.second);
}

} // namespace tvx
