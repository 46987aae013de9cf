/*
 * Stores navigation nodes in the slots of one vector and answers position queries and path
 * searches over them. A node is named by its slot index in the links, the position index, the
 * grid, the free list, the obstacles and the jobs, so code that moves or drops a record must bring
 * all of these along. Removing a node only frees its slot; compact() later fills the gaps and
 * renumbers. Queries first let cover_grid() bring the grid up to date, then pick nodes from it,
 * and astar() joins two of them. A graph file is checked in full before it replaces the graph.
 */
#include "navigation/nav_graph.h"

#include "physics/body_template.h"
#include "scene/debug_lines.h"
#include "script/class_string.h"
#include "script/libraries/timer_manager.h"
#include "script/script_errors.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "script/static_member_set.h"
#include "script/strings/id_string.h"
#include "utility/archive.h"
#include "utility/virtual_file_system.h"
#include "world/script_typed_value.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tvx {

namespace {

// No root is taken: good for comparing distances, not for adding them up.
float nav_distance_squared(const Vector3& a, const Vector3& b)
{
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

bool nav_finite(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Entries keep the estimate they were pushed with, so that a node pushed
// again with a lower estimate never breaks the order of its older entries.
struct NavOpenLater
{
    bool operator()(const NavGraph::OpenEntry& a, const NavGraph::OpenEntry& b) const
    {
        // The standard heap functions keep the greatest element on top, so the reversed test puts
        // the lowest estimate there.
        return a.estimate > b.estimate;
    }
};

// Throws a plain runtime_error, which the range_error handler in read() lets through and load()
// turns into a script error.
[[noreturn]] void nav_refuse(const Archive& archive, const std::string& what)
{
    throw std::runtime_error("Navigation graph " + archive.name() + ": " + what);
}

} // namespace

int NavNode::find_link(std::uint32_t target) const
{
    // The returned place holds only until a link is removed, because removal moves the last link
    // into the gap.
    for (int k = 0; k < link_count; ++k)
        if (links[k].target == target)
            return k;
    return -1;
}

NavGraph::NavGraph(const NavGraphServices& services)
    : services_(services), caster_source_(services.sphere_caster)
{
    // Without body templates the masks keep the values they were declared with.
    if (services_.body_templates != nullptr)
        services_.body_templates->ray_type_masks("body", ray_type_include, ray_type_exclude);
}

// ---- Nodes and links ------------------------------------------------------

std::uint32_t NavGraph::create_node(NavNodeKind kind, const Vector3& position)
{
    // The slot freed last is used first, so a new node can have a lower index than older ones.
    std::uint32_t index;
    if (!free_slots_.empty()) {
        index = free_slots_.back();
        free_slots_.pop_back();
    } else {
        index = static_cast<std::uint32_t>(nodes_.size());
        nodes_.emplace_back();
    }
    NavNode& n = nodes_[index];
    // A reused record still holds the removed node's links, flags and search stamp, which must not
    // pass to the new node.
    n = NavNode{};
    n.kind = kind;
    n.position = position;
    // Kept apart from the position because the index entry is found again by this key, and after a
    // load with an offset the two differ.
    n.index_key = position;
    position_index_.emplace(position, index);
    grid_.insert({position, index});
    // The node is in the grid already; the rebuild over a larger area waits until a query calls
    // cover_grid(), so that many additions cost one rebuild.
    if (grid_.is_outside(position))
        grid_stale_ = true;
    // The bounds grow with each new node, and removing a node does not shrink them.
    bounds_min_.x = std::min(bounds_min_.x, position.x);
    bounds_min_.y = std::min(bounds_min_.y, position.y);
    bounds_min_.z = std::min(bounds_min_.z, position.z);
    bounds_max_.x = std::max(bounds_max_.x, position.x);
    bounds_max_.y = std::max(bounds_max_.y, position.y);
    bounds_max_.z = std::max(bounds_max_.z, position.z);
    return index;
}

std::uint32_t NavGraph::node_at(const Vector3& p) const
{
    // Several nodes can share a key; the first live one found is the answer.
    for (auto range = position_index_.equal_range(p); range.first != range.second; ++range.first)
        if (range.first->second < nodes_.size() && nodes_[range.first->second].live())
            return range.first->second;
    return no_node;
}

void NavGraph::link_nodes(std::uint32_t a, std::uint32_t b)
{
    // Nothing here checks for room in the two link lists, so the caller must, as add_link() does.
    // An existing link is left alone, with its flags.
    NavNode& first = nodes_[a];
    if (first.find_link(b) >= 0)
        return;
    first.links[first.link_count++] = {b, 0};
    NavNode& second = nodes_[b];
    second.links[second.link_count++] = {a, 0};
}

void NavGraph::make_one_way(std::uint32_t a, std::uint32_t b)
{
    // Opens a to b and blocks b to a, so a second call with the ends swapped turns the direction
    // round. The blocked link stays in the list, since links are kept in pairs, and a temporary
    // block on either side is not touched.
    const int ab = nodes_[a].find_link(b);
    if (ab >= 0)
        nodes_[a].links[ab].flags &= static_cast<std::uint8_t>(~nav_link_flags::one_way_block);
    const int ba = nodes_[b].find_link(a);
    if (ba >= 0)
        nodes_[b].links[ba].flags |= nav_link_flags::one_way_block;
}

NavGraph::PositionIndex::iterator NavGraph::index_entry(std::uint32_t i)
{
    // Nodes at the same place share a key, so the entry is told apart by its node index.
    for (auto range = position_index_.equal_range(nodes_[i].index_key); range.first != range.second;
         ++range.first)
        if (range.first->second == i)
            return range.first;
    return position_index_.end();
}

void NavGraph::remove_link_index(std::uint32_t owner, std::uint32_t target)
{
    NavNode& n = nodes_[owner];
    const int k = n.find_link(target);
    if (k < 0)
        return;
    // The last link fills the gap, which changes the order of the list. For the last link itself
    // this is a copy onto itself.
    n.links[k] = n.links[n.link_count - 1];
    --n.link_count;
}

void NavGraph::unlink_back(std::uint32_t i)
{
    // Edits the neighbours' lists and leaves the node's own one as it is; create_node() clears it
    // when the slot is used again.
    const NavNode& n = nodes_[i];
    for (int k = 0; k < n.link_count; ++k) {
        // A self-link would edit the list being walked.
        if (n.links[k].target != i && n.links[k].target < nodes_.size())
            remove_link_index(n.links[k].target, i);
    }
}

void NavGraph::remove_node_index(std::uint32_t i)
{
    // Removing a free node twice would list its slot twice.
    if (i >= nodes_.size() || !nodes_[i].live())
        return;
    NavNode& n = nodes_[i];
    const auto entry = index_entry(i);
    if (entry != position_index_.end())
        position_index_.erase(entry);
    grid_.remove(n.position, i);
    unlink_back(i);
    // The record stays where it is, so the indices of the other nodes hold until compact() runs.
    // This is what lets callers remove nodes inside a loop over the slots.
    n.kind = NavNodeKind::free;
    free_slots_.push_back(i);
}

void NavGraph::renumber(std::uint32_t from, std::uint32_t to)
{
    // The live record that was at `from` now sits at `to`; `to` was free, so
    // nothing else named it.
    NavNode& n = nodes_[to];
    // The moved node's own links lead to the nodes that name it, so the pairing of links saves a
    // search through the whole graph.
    for (int k = 0; k < n.link_count; ++k) {
        NavLink& link = n.links[k];
        if (link.target == from) {
            // A self-link has no second list to mend.
            link.target = to;
            continue;
        }
        if (link.target >= nodes_.size())
            continue;
        NavNode& other = nodes_[link.target];
        for (int j = 0; j < other.link_count; ++j)
            if (other.links[j].target == from)
                other.links[j].target = to;
    }
    // The entry is keyed by the node's key, which is not its position in a
    // graph loaded with an offset.
    for (auto range = position_index_.equal_range(n.index_key); range.first != range.second; ++range.first) {
        if (range.first->second == from) {
            range.first->second = to;
            break;
        }
    }
    grid_.replace_id(n.position, from, to);
    // The two records were swapped, so a list that still names the free one must follow it to its
    // new slot. Replacing only `from` would make such an entry name the live node.
    auto swap_id = [&](std::uint32_t& id) {
        if (id == from)
            id = to;
        else if (id == to)
            id = from;
    };
    for (std::uint32_t& id : free_slots_)
        swap_id(id);
    for (std::uint32_t& id : pending_static_)
        swap_id(id);
    for (auto& entry : unit_obstacles_)
        for (std::uint32_t& id : entry.second.corner_nodes)
            swap_id(id);
    for (NavJob& job : jobs_) {
        for (std::uint32_t& id : job.candidates)
            swap_id(id);
        for (std::uint32_t& id : job.corner_nodes)
            swap_id(id);
    }
}

void NavGraph::compact()
{
    temporary_blocks_.clear();
    // Shrinks from the end until no slot is free. With five nodes and slots 1 and 4 free, slot 4
    // is dropped, then the live node 3 moves into slot 1, and three nodes are left.
    while (!free_slots_.empty()) {
        const std::uint32_t last = static_cast<std::uint32_t>(nodes_.size() - 1);
        if (nodes_[last].live()) {
            const std::uint32_t s = free_slots_.back();
            free_slots_.pop_back();
            std::swap(nodes_[s], nodes_[last]);
            renumber(last, s);
            nodes_.pop_back();
        } else {
            nodes_.pop_back();
            // The dropped slot must leave the free list, or create_node() would hand out an index
            // past the end.
            const auto found = std::find(free_slots_.begin(), free_slots_.end(), last);
            if (found != free_slots_.end())
                free_slots_.erase(found);
        }
    }
    // Records that named dropped nodes name nothing now: a node appended
    // later takes the dropped index and is not theirs.
    const std::uint32_t count = static_cast<std::uint32_t>(nodes_.size());
    std::erase_if(pending_static_, [count](std::uint32_t id) { return id >= count; });
    auto forget_dropped = [count](std::uint32_t& id) {
        if (id >= count)
            id = no_node;
    };
    for (auto& entry : unit_obstacles_)
        for (std::uint32_t& id : entry.second.corner_nodes)
            forget_dropped(id);
    for (NavJob& job : jobs_) {
        for (std::uint32_t& id : job.candidates)
            forget_dropped(id);
        for (std::uint32_t& id : job.corner_nodes)
            forget_dropped(id);
    }
}

bool NavGraph::has_big_component(std::uint32_t i)
{
    // Walks outward over open links until five nodes are found, the start included: a chain of
    // four fails and one of five passes. Five entries are enough because the fifth find returns,
    // and stopping there keeps the test cheap in a large graph.
    std::uint32_t found[5] = {i};
    int count = 1;
    for (int at = 0; at < count; ++at) {
        const NavNode& n = nodes_[found[at]];
        for (int k = 0; k < n.link_count; ++k) {
            // A link with any flag set is closed and does not connect.
            if (n.links[k].flags != 0)
                continue;
            const std::uint32_t t = n.links[k].target;
            if (t >= nodes_.size() || std::find(found, found + count, t) != found + count)
                continue;
            found[count++] = t;
            if (count == 5)
                return true;
        }
    }
    return false;
}

bool NavGraph::usable(std::uint32_t i)
{
    // The range and the live test come first because the others read the record; the walk through
    // the neighbours costs most and comes last.
    return i < nodes_.size() && nodes_[i].live() && !nodes_[i].isolated && has_big_component(i);
}

void NavGraph::cover_grid()
{
    if (!grid_stale_)
        return;
    grid_stale_ = false;
    // Over the live nodes themselves: a loaded file's bounds need not hold
    // them.
    Vector3 low{FLT_MAX, FLT_MAX, FLT_MAX}, high{-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (const NavNode& n : nodes_) {
        if (!n.live())
            continue;
        low = {std::min(low.x, n.position.x), std::min(low.y, n.position.y), std::min(low.z, n.position.z)};
        high = {std::max(high.x, n.position.x), std::max(high.y, n.position.y),
                std::max(high.z, n.position.z)};
    }
    // No live node was found, so there is no area to cover and the old grid stays.
    if (low.x > high.x)
        return;
    // The new grid starts empty, so each live node is put in again.
    grid_ = PositionGrid(low, high, static_cast<std::int32_t>(nodes_.size()));
    for (std::uint32_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].live())
            grid_.insert({nodes_[i].position, i});
}

void NavGraph::rebuild_grid()
{
    // Takes the running bounds as they are, where cover_grid() measures the live nodes.
    grid_ = PositionGrid(bounds_min_, bounds_max_, static_cast<std::int32_t>(nodes_.size()));
    for (std::uint32_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].live())
            grid_.insert({nodes_[i].position, i});
}

std::size_t NavGraph::live_count() const
{
    // The size of the vector would count freed slots as well.
    return static_cast<std::size_t>(
        std::count_if(nodes_.begin(), nodes_.end(), [](const NavNode& n) { return n.live(); }));
}

// ---- Editing members ------------------------------------------------------

void NavGraph::add_link(const Vector3& a, const Vector3& b)
{
    // Indices are held rather than references, because creating the second node can move the
    // records. A position without a node gets a manual one, and that node stays even if the link
    // then finds no room.
    std::uint32_t na = node_at(a);
    if (na == no_node)
        na = create_node(NavNodeKind::manual, a);
    std::uint32_t nb = node_at(b);
    if (nb == no_node)
        nb = create_node(NavNodeKind::manual, b);
    if (nodes_[na].link_count >= NavNode::max_links || nodes_[nb].link_count >= NavNode::max_links)
        return;
    link_nodes(na, nb);
}

void NavGraph::remove_link(const Vector3& a, const Vector3& b)
{
    const std::uint32_t na = node_at(a), nb = node_at(b);
    if (na == no_node || nb == no_node)
        return;
    // Both directions go, while the two nodes stay, even if this was their last link.
    remove_link_index(na, nb);
    remove_link_index(nb, na);
}

void NavGraph::remove_node(const Vector3& p)
{
    const std::uint32_t n = node_at(p);
    if (n != no_node)
        remove_node_index(n);
}

void NavGraph::set_one_way(const Vector3& a, const Vector3& b)
{
    // Positions without a node are ignored here; unlike add_link(), no node is created.
    const std::uint32_t na = node_at(a), nb = node_at(b);
    if (na != no_node && nb != no_node)
        make_one_way(na, nb);
}

void NavGraph::clear_manual()
{
    // Removal moves no record, so the loop visits each slot safely; compacting once afterwards
    // closes the gaps.
    for (std::uint32_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].kind == NavNodeKind::manual)
            remove_node_index(i);
    compact();
}

void NavGraph::clear_static()
{
    // Works as clear_manual() does, for the placed nodes.
    for (std::uint32_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].kind == NavNodeKind::placed)
            remove_node_index(i);
    compact();
}

float NavGraph::game_time() const
{
    // A clock that was set goes before the "game" timer. With neither, the time stays 0, and a
    // block of zero or more seconds does not run out.
    if (game_clock_)
        return game_clock_();
    ChildTimer* timer = services_.timers != nullptr ? services_.timers->timer("game") : nullptr;
    return timer != nullptr ? timer->time() : 0.0f;
}

void NavGraph::disable_temporary(const Vector3& a, const Vector3& b, float seconds)
{
    const std::uint32_t na = node_at(a), nb = node_at(b);
    if (na == no_node || nb == no_node)
        return;
    // Both directions are blocked, each if it exists. Any flag closes a link for the search, so
    // nothing needs to be removed and restored.
    const int ab = nodes_[na].find_link(nb);
    if (ab >= 0)
        nodes_[na].links[ab].flags |= nav_link_flags::temporary_block;
    const int ba = nodes_[nb].find_link(na);
    if (ba >= 0)
        nodes_[nb].links[ba].flags |= nav_link_flags::temporary_block;
    // The reversed comparison keeps the block that expires soonest at the front, where update_at()
    // looks. The entry is added even when the two nodes are not linked, and then has no effect.
    temporary_blocks_.push_back({na, nb, game_time() + seconds});
    std::push_heap(temporary_blocks_.begin(), temporary_blocks_.end(),
                   [](const TemporaryBlock& x, const TemporaryBlock& y) { return x.expiry > y.expiry; });
}

void NavGraph::update()
{
    // The time matters to the blocks alone, so the clock is not asked when there are none.
    update_at(temporary_blocks_.empty() ? 0.0f : game_time());
}

void NavGraph::update_at(float now)
{
    // One call ends at most one block, and only after its expiry has passed; a second one that is
    // due waits for the next call.
    if (!temporary_blocks_.empty() && now > temporary_blocks_.front().expiry) {
        std::pop_heap(temporary_blocks_.begin(), temporary_blocks_.end(),
                      [](const TemporaryBlock& x, const TemporaryBlock& y) { return x.expiry > y.expiry; });
        const TemporaryBlock block = temporary_blocks_.back();
        temporary_blocks_.pop_back();
        if (block.a < nodes_.size() && block.b < nodes_.size()) {
            const int ab = nodes_[block.a].find_link(block.b);
            // When the link has been removed in the meantime there is no flag left to clear.
            if (ab >= 0) {
                nodes_[block.a].links[ab].flags &=
                    static_cast<std::uint8_t>(~nav_link_flags::temporary_block);
                const int ba = nodes_[block.b].find_link(block.a);
                if (ba >= 0)
                    nodes_[block.b].links[ba].flags &=
                        static_cast<std::uint8_t>(~nav_link_flags::temporary_block);
            }
        }
    }
    // The number of steps is fixed before the loop: as many as there are jobs, and 30 at most.
    // They go to the front job until it is done, so with three jobs waiting the first may take all
    // three steps, and a lone job advances one step a call.
    const std::size_t steps = std::min<std::size_t>(jobs_.size(), 30);
    for (std::size_t i = 0; i < steps && !jobs_.empty(); ++i)
        if (run_job_step(jobs_.front()))
            jobs_.pop_front();
}

// ---- Debug drawing --------------------------------------------------------

std::uint32_t NavGraph::half_colour(std::uint32_t colour)
{
    // Halves the four bytes at once. The shift pushes each byte's lowest bit into its neighbour's
    // top bit, which the mask clears: 0xFF8040FF becomes 0x7FC0207F and then 0x7F40207F.
    return (colour >> 1) & 0x7F7F7F7Fu;
}

void NavGraph::debug_draw(NavNodeKind kind, std::uint32_t colour, const Vector3& reference, DebugLines& lines)
{
    cover_grid();
    std::vector<std::uint32_t> ids;
    grid_.query_sphere(reference, debug_draw_distance, ids);
    // Lines are raised by the low ray height, the same lift best_in_ring() gives its rays.
    const Vector3 lift{0.0f, 0.0f, ray_height_low};
    for (std::uint32_t i : ids) {
        if (i >= nodes_.size() || nodes_[i].kind != kind || nodes_[i].isolated)
            continue;
        const NavNode& n = nodes_[i];
        // Half the colour marks a node that reaches fewer than five nodes and that the searches
        // therefore pass over.
        lines.add_sphere(n.position, 40.0f, has_big_component(i) ? colour : half_colour(colour), 20, 2);
        for (int k = 0; k < n.link_count; ++k) {
            const std::uint32_t t = n.links[k].target;
            if (t >= nodes_.size())
                continue;
            const NavNode& other = nodes_[t];
            // Each pair once: from the higher kind, or the lower index.
            if (!(n.kind > other.kind || (n.kind == other.kind && i < t)))
                continue;
            // The full colour means open both ways and half the colour open one way; a pair closed
            // both ways is not drawn. A missing back link counts as closed.
            const int back = other.find_link(i);
            const bool forward_open = n.links[k].flags == 0;
            const bool back_open = back >= 0 && other.links[back].flags == 0;
            if (!forward_open && !back_open)
                continue;
            lines.add_line(n.position + lift, other.position + lift,
                           forward_open && back_open ? colour : half_colour(colour));
        }
    }
}

// ---- Path search ----------------------------------------------------------

float NavGraph::nav_cost(const Vector3& p, const Vector3& q)
{
    // The distance in the plane plus twice the height difference, so climbing is dear: 300 by 400
    // across and 100 up costs 500 + 200 = 700. No detour is cheaper than the direct value, so the
    // unweighted estimate does not exceed the true cost.
    const float dx = p.x - q.x, dy = p.y - q.y;
    return std::sqrt(dx * dx + dy * dy) + 2.0f * std::fabs(p.z - q.z);
}

std::uint32_t NavGraph::best_in_ring(const Vector3& p, float inner, float outer, bool with_ray)
{
    cover_grid();
    std::vector<std::uint32_t> ids;
    grid_.query_ring(p, inner, outer, ids);
    std::uint32_t best = no_node;
    float best_distance = 0.0f;
    const Vector3 lift{0.0f, 0.0f, ray_height_low};
    for (std::uint32_t id : ids) {
        // Nodes in a small component are left out because a path that starts there could hardly
        // lead anywhere.
        if (id >= nodes_.size() || nodes_[id].isolated || !has_big_component(id))
            continue;
        const float d = nav_distance_squared(nodes_[id].position, p);
        // Tested before the ray, so that a cast is made only for a node that would become the
        // best. On equal distances the earlier one stays.
        if (best != no_node && !(d < best_distance))
            continue;
        // Both ends are lifted off the ground by the low ray height; a hit means the node cannot
        // be seen from the point.
        if (with_ray && nav_cast(p + lift, nodes_[id].position + lift, 0.0f).hit)
            continue;
        best = id;
        best_distance = d;
    }
    return best;
}

std::uint32_t NavGraph::find_start_node(const Vector3& p)
{
    // A usable node exactly at the point is taken without a ray.
    const std::uint32_t exact = node_at(p);
    if (exact != no_node && usable(exact))
        return exact;
    // The rings are searched outward and the first one with a visible node ends the search, which
    // spares the casts further out. Beyond 1600 nothing is found.
    const float rings[4] = {0.0f, 400.0f, 800.0f, 1600.0f};
    for (int r = 0; r < 3; ++r) {
        const std::uint32_t found = best_in_ring(p, rings[r], rings[r + 1], true);
        if (found != no_node)
            return found;
    }
    return no_node;
}

bool NavGraph::astar(std::uint32_t s, std::uint32_t g, const std::vector<std::uint32_t>& avoid, float weight)
{
    if (s >= nodes_.size() || g >= nodes_.size())
        return false;
    // Records are not reset between searches. One whose stamp differs from this number has not
    // been reached yet, and its cost, parent and closed mark are left over from before.
    const std::uint32_t generation = ++generation_;
    const Vector3 goal = nodes_[g].position;
    // Nodes to avoid are marked as closed already, so the search does not enter them. The start
    // and the goal are exempt, and an index outside the graph is skipped.
    for (std::uint32_t a : avoid) {
        if (a >= nodes_.size() || a == s || a == g)
            continue;
        nodes_[a].stamp = generation;
        nodes_[a].closed = 1;
    }
    NavNode& start = nodes_[s];
    start.stamp = generation;
    start.parent = no_node;
    start.cost = 0.0f;
    start.estimate = nav_cost(start.position, goal) * weight;
    start.closed = 0;
    // A member serves as the open list, so that its memory is kept from one search to the next.
    std::vector<OpenEntry>& open = open_list_;
    open.clear();
    open.push_back({start.estimate, s});
    std::int32_t expanded = 0;
    while (!open.empty()) {
        // Counts the entries taken out, outdated ones included. Reaching the limit ends the search
        // as if there were no path.
        if (expanded >= max_search_nodes)
            break;
        ++expanded;
        std::pop_heap(open.begin(), open.end(), NavOpenLater{});
        const std::uint32_t cur = open.back().node;
        open.pop_back();
        // Tested when the goal is taken out and not when it is first reached, so a cheaper way
        // found in between still counts.
        if (cur == g) {
            open.clear();
            return true;
        }
        NavNode& from = nodes_[cur];
        // A node pushed again at a lower cost leaves its older entry in the heap. The cheaper one
        // came out first and closed the node, so this one is outdated.
        if (from.closed)
            continue;
        from.closed = 1;
        for (int k = 0; k < from.link_count; ++k) {
            // A one-way block and a temporary block close the link alike.
            if (from.links[k].flags != 0)
                continue;
            const std::uint32_t t = from.links[k].target;
            if (t >= nodes_.size() || !nodes_[t].live())
                continue;
            NavNode& to = nodes_[t];
            const float cost = nav_cost(to.position, from.position) + from.cost;
            // First visit in this search: the old cost must not be compared, so the record is
            // claimed before it is filled in.
            if (to.stamp != generation) {
                to.stamp = generation;
                to.closed = 0;
            } else if (to.closed || !(cost < to.cost)) {
                // A closed node is not opened again, so with a weight above 1 the path can be
                // somewhat longer than the shortest.
                continue;
            }
            to.parent = cur;
            to.cost = cost;
            // The weight applies to the remaining way only: at 1.4, a cost of 300 so far and 500
            // to go give 300 + 700 = 1000. Higher weights pull the search toward the goal.
            to.estimate = nav_cost(to.position, goal) * weight + cost;
            open.push_back({to.estimate, t});
            std::push_heap(open.begin(), open.end(), NavOpenLater{});
        }
    }
    open.clear();
    return false;
}

void NavGraph::search(const Vector3& start, const Vector3& goal, const std::vector<std::uint32_t>& avoid,
                      std::vector<Vector3>& out)
{
    const std::uint32_t s = find_start_node(start);
    const std::uint32_t g = find_start_node(goal);
    // On failure here and below, nothing is added to the output.
    if (s == no_node || g == no_node)
        return;
    // The second try weighs the remaining way so heavily that it runs almost straight for the
    // goal. It can succeed where the first one hit the node limit, at the price of a less direct
    // path.
    if (!astar(s, g, avoid, 1.4f) && !astar(s, g, avoid, 100.0f))
        return;
    // The output may already hold points; only those added from here on are reversed.
    const std::size_t first = out.size();
    out.push_back(goal);
    // The parent chain is never longer than the graph.
    std::size_t guard = 0;
    // The parents lead from the goal back to the start, hence the goal first, the start last and
    // the reversal at the end. A start or goal that lies on a node appears twice, once as the
    // point given and once as the node.
    for (std::uint32_t n = g;; n = nodes_[n].parent) {
        out.push_back(nodes_[n].position);
        if (n == s || ++guard > nodes_.size() || nodes_[n].parent >= nodes_.size())
            break;
    }
    out.push_back(start);
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

// ---- Queries --------------------------------------------------------------

std::vector<std::uint32_t> NavGraph::sorted_query(const std::vector<std::uint32_t>& ids,
                                                  const Vector3& to) const
{
    // Each distance is worked out once and carried along, rather than again in every comparison.
    std::vector<std::pair<float, std::uint32_t>> keyed;
    keyed.reserve(ids.size());
    for (std::uint32_t id : ids)
        if (id < nodes_.size())
            keyed.emplace_back(nav_distance_squared(nodes_[id].position, to), id);
    // Equally distant nodes keep the order in which the grid gave them.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::uint32_t> sorted;
    sorted.reserve(keyed.size());
    for (const auto& k : keyed)
        sorted.push_back(k.second);
    return sorted;
}

script::ScriptVector* NavGraph::positions_vector(const std::vector<std::uint32_t>& ids, bool skip_isolated)
{
    auto* result = new script::ScriptVector(true);
    for (std::uint32_t id : ids) {
        // Ids outside the graph are passed over, so the result can be shorter than the list of
        // ids.
        if (id >= nodes_.size() || (skip_isolated && nodes_[id].isolated))
            continue;
        result->elements.push_back(script::ClassVector3::make_value(nodes_[id].position));
    }
    return result;
}

script::ScriptVector* NavGraph::manual_nodes()
{
    // In slot order, which can change when compact() moves nodes.
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].kind == NavNodeKind::manual)
            ids.push_back(i);
    return positions_vector(ids, false);
}

script::ScriptVector* NavGraph::neighbors(const Vector3& p)
{
    std::vector<std::uint32_t> ids;
    const std::uint32_t n = node_at(p);
    // Links are listed whatever their flags, so a neighbour behind a blocked link is included. A
    // point without a node gives an empty vector.
    if (n != no_node)
        for (int k = 0; k < nodes_[n].link_count; ++k)
            ids.push_back(nodes_[n].links[k].target);
    return positions_vector(ids, false);
}

script::ScriptValue NavGraph::find_close(const Vector3& p, const script::ScriptValue& with_ray)
{
    const std::uint32_t exact = node_at(p);
    if (exact != no_node && usable(exact))
        return script::ClassVector3::make_value(nodes_[exact].position);
    // Reaches one ring further than find_start_node(), to 5000, and the caller chooses whether
    // walls matter. The empty value means that no ring held a usable node.
    const float rings[5] = {0.0f, 400.0f, 800.0f, 1600.0f, 5000.0f};
    for (int r = 0; r < 4; ++r) {
        const std::uint32_t found = best_in_ring(p, rings[r], rings[r + 1], with_ray.to_boolean());
        if (found != no_node)
            return script::ClassVector3::make_value(nodes_[found].position);
    }
    return {};
}

script::ScriptVector* NavGraph::find_sphere(const Vector3& centre, float radius)
{
    cover_grid();
    std::vector<std::uint32_t> ids;
    grid_.query_sphere(centre, radius, ids);
    // Nearest first and without isolated nodes. The component size is not tested, so nodes that
    // find_close() rejects can appear.
    return positions_vector(sorted_query(ids, centre), true);
}

script::ScriptVector* NavGraph::find_cylinder(const Vector3& base, float radius, float height)
{
    cover_grid();
    std::vector<std::uint32_t> ids;
    grid_.query_cylinder(base, radius, height, ids);
    // Sorted by the distance to the base point, not to the cylinder's axis.
    return positions_vector(sorted_query(ids, base), true);
}

script::ScriptValue NavGraph::search_member(const script::ScriptValueVector& args)
{
    // Too few arguments give the empty value, whereas a search that fails gives an empty vector.
    if (args.size() < 2)
        return {};
    const Vector3 start = script::ClassVector3::cast(args[0]);
    const Vector3 goal = script::ClassVector3::cast(args[1]);
    std::vector<std::uint32_t> avoid;
    // The arguments from the third on name what to avoid: a sphere adds the nodes within it, a
    // point adds the node exactly there. A point without a node adds an index that astar() skips.
    for_each_avoid_option(
        args, 2,
        [&](const Vector3& centre, float radius) {
            // Needed before the sphere query, since the grid may not yet cover nodes added since
            // the last one.
            cover_grid();
            grid_.query_sphere(centre, radius, avoid);
        },
        [&](const Vector3& p) { avoid.push_back(node_at(p)); });
    std::vector<Vector3> path;
    search(start, goal, avoid, path);
    auto* result = new script::ScriptVector(true);
    for (const Vector3& p : path)
        result->elements.push_back(script::ClassVector3::make_value(p));
    return script::ScriptValue(static_cast<script::LibraryHelper*>(result));
}

// ---- Settings -------------------------------------------------------------

script::ScriptValue NavGraph::set_slot_mask(const script::ScriptValueVector& args)
{
    slot_mask = SlotMask::from_arguments(args.data(), args.size());
    return {};
}

script::ScriptValue NavGraph::set_slam_slot_mask(const script::ScriptValueVector& args)
{
    slam_slot_mask = SlotMask::from_arguments(args.data(), args.size());
    return {};
}

void NavGraph::set_ray_type(const std::string& types)
{
    // Both masks are replaced together. Without body templates they stay as they are.
    if (services_.body_templates != nullptr)
        services_.body_templates->ray_type_masks(types, ray_type_include, ray_type_exclude);
}

void NavGraph::set_ray_height(float low, float high, int count)
{
    // The low height also lifts the rays of best_in_ring() and the debug lines.
    ray_height_low = low;
    ray_height_high = high;
    ray_count = count;
}

void NavGraph::set_slam(float up, float down)
{
    slam_up = up;
    slam_down = down;
}

void NavGraph::set_autolink(float distance, float max_cos)
{
    autolink_distance = distance;
    autolink_max_cos = max_cos;
}

void NavGraph::set_walk_test_parameters(float step_length, float max_step, float max_drop,
                                        float sphere_radius)
{
    walk_step_length = step_length;
    walk_max_step = max_step;
    walk_max_drop = max_drop;
    walk_sphere_radius = sphere_radius;
}

// ---- The graph file -------------------------------------------------------

void NavGraph::write(Archive& archive)
{
    // Closes the gaps first, so that only live nodes are written and the links, saved as plain
    // indices, match the order of the records.
    compact();
    archive.write_u32(file_version);
    archive.write_u32(static_cast<std::uint32_t>(nodes_.size()));
    for (const NavNode& n : nodes_) {
        // A record takes 1 + 1 + 12 = 14 bytes, and 5 more for each link: a node with two links
        // takes 24.
        archive.write_u8(static_cast<std::uint8_t>(n.kind));
        archive.write_u8(static_cast<std::uint8_t>(n.link_count));
        archive.write_f32(n.position.x);
        archive.write_f32(n.position.y);
        archive.write_f32(n.position.z);
        for (int k = 0; k < n.link_count; ++k) {
            archive.write_u32(n.links[k].target);
            archive.write_u8(n.links[k].flags);
        }
    }
    archive.write_u32(static_cast<std::uint32_t>(position_index_.size()));
    // An entry takes 16 bytes. The key is saved apart from the node's position because the two can
    // differ.
    for (const auto& entry : position_index_) {
        archive.write_f32(entry.first.x);
        archive.write_f32(entry.first.y);
        archive.write_f32(entry.first.z);
        archive.write_u32(entry.second);
    }
    // The fields carry no names or tags, so their order from here to the end must stay that of
    // read().
    grid_.write(archive);
    for (const Vector3* v : {&bounds_min_, &bounds_max_}) {
        archive.write_f32(v->x);
        archive.write_f32(v->y);
        archive.write_f32(v->z);
    }
    for (const SlotMask* mask : {&slot_mask, &slam_slot_mask}) {
        archive.write_u32(mask->low);
        archive.write_u32(mask->high);
    }
    archive.write_u32(ray_type_include);
    archive.write_u32(ray_type_exclude);
    for (float f : {slam_up, slam_down, autolink_distance, autolink_max_cos, ray_height_low, ray_height_high})
        archive.write_f32(f);
    archive.write_i32(ray_count);
    // The step length comes last here, while set_walk_test_parameters() takes it first; read()
    // relies on this order.
    for (float f : {sphere_cast_radius, walk_max_step, walk_max_drop, walk_step_length})
        archive.write_f32(f);
}

void NavGraph::read(Archive& archive, const Vector3& offset)
{
    auto read_vector = [&archive]() {
        Vector3 v;
        v.x = archive.read_f32();
        v.y = archive.read_f32();
        v.z = archive.read_f32();
        return v;
    };
    auto left = [&archive]() { return archive.size() - archive.position(); };
    // Everything is read into locals, so a file that is refused halfway leaves the current graph
    // and settings untouched.
    std::vector<NavNode> nodes;
    std::multimap<Vector3, std::uint32_t, PositionLess> index;
    PositionGrid grid;
    Vector3 bounds[2];
    // Starts from the current values, which stay for what an older file does not contain; the same
    // holds for the heights and the ray count below.
    SlotMask masks[2] = {slot_mask, slam_slot_mask};
    std::uint32_t types[2];
    float settings[4];
    float heights[2] = {ray_height_low, ray_height_high};
    std::int32_t count = ray_count;
    float walk[4];
    try {
        const std::uint32_t version = archive.read_u32();
        const std::uint32_t node_count = archive.read_u32();
        // Each node record takes at least 14 bytes.
        if (std::int64_t(node_count) * 14 > left())
            nav_refuse(archive, "node count " + std::to_string(node_count) + " is past the end of the data");
        // The count has been held against the remaining data in 64 bits, where the product cannot
        // wrap, so a wrong one is refused before it asks for memory.
        nodes.resize(node_count);
        for (std::uint32_t i = 0; i < node_count; ++i) {
            NavNode& n = nodes[i];
            const std::uint8_t kind = archive.read_u8();
            // Read as signed: a byte of 200 becomes -56 and fails the lower limit.
            const std::int8_t links = static_cast<std::int8_t>(archive.read_u8());
            n.position = read_vector();
            const std::string where = "node " + std::to_string(i);
            if (kind < 1 || kind > 3)
                nav_refuse(archive, where + " has kind " + std::to_string(kind) + " (expected 1 to 3)");
            if (links < 0 || links > NavNode::max_links)
                nav_refuse(archive, where + " has " + std::to_string(links) + " links (expected 0 to 20)");
            if (!nav_finite(n.position))
                nav_refuse(archive, where + " has a position that is not finite");
            n.kind = static_cast<NavNodeKind>(kind);
            n.link_count = links;
            for (int k = 0; k < links; ++k) {
                n.links[k].target = archive.read_u32();
                n.links[k].flags = archive.read_u8();
                // Compared with the full count and not with the nodes read so far, as links may
                // lead forward.
                if (n.links[k].target >= node_count)
                    nav_refuse(archive, where + " links to node " + std::to_string(n.links[k].target) +
                                            ", which does not exist");
            }
        }
        // Links come in pairs: removal takes a node out of the lists of the
        // nodes it links to, so a link without its back link would outlive
        // its target and name a record that compaction drops.
        for (std::uint32_t i = 0; i < node_count; ++i) {
            const NavNode& n = nodes[i];
            for (int k = 0; k < n.link_count; ++k) {
                const std::uint32_t t = n.links[k].target;
                // A self-link is its own partner.
                if (t == i)
                    continue;
                // find_link() gives the first link to t, so another place means that an earlier
                // one leads there too.
                if (n.find_link(t) != k)
                    nav_refuse(archive, "node " + std::to_string(i) + " links to node " + std::to_string(t) +
                                            " twice");
                if (nodes[t].find_link(i) < 0)
                    nav_refuse(archive, "node " + std::to_string(i) + " links to node " + std::to_string(t) +
                                            ", which does not link back");
            }
        }
        const std::uint32_t index_count = archive.read_u32();
        // An entry takes 16 bytes, three floats and an index.
        if (std::int64_t(index_count) * 16 > left())
            nav_refuse(archive, "position index count " + std::to_string(index_count) +
                                    " is past the end of the data");
        // Each node is named by exactly one entry, which removal and
        // compaction find by the node's key.
        std::vector<std::uint32_t> entry_of(node_count, no_node);
        for (std::uint32_t i = 0; i < index_count; ++i) {
            const Vector3 key = read_vector();
            const std::uint32_t node = archive.read_u32();
            const std::string where = "position index entry " + std::to_string(i);
            if (node >= node_count)
                nav_refuse(archive, where + " names node " + std::to_string(node) + ", which does not exist");
            if (entry_of[node] != no_node)
                nav_refuse(archive, where + " names node " + std::to_string(node) + ", which entry " +
                                        std::to_string(entry_of[node]) + " names already");
            if (!nav_finite(key))
                nav_refuse(archive, where + " is not finite");
            // Two finite numbers can still add up to infinity.
            if (!nav_finite(key + offset))
                nav_refuse(archive, where + " is not finite once moved by the offset");
            entry_of[node] = i;
            // The node's key and the index entry must hold the same moved value, or index_entry()
            // would not find the entry. The position stays as the file has it.
            nodes[node].index_key = key + offset;
            index.emplace(key + offset, node);
        }
        for (std::uint32_t i = 0; i < node_count; ++i)
            if (entry_of[i] == no_node)
                nav_refuse(archive, "node " + std::to_string(i) + " has no position index entry");
        grid.read(archive);
        // One item a node, as for the index: removal takes out one item,
        // and a second would name the node's record after it is gone.
        std::vector<std::uint8_t> in_grid(node_count, 0);
        for (const PositionGrid::Cell& cell : grid.cells())
            for (const PositionGrid::Item& item : cell)
                if (item.id >= node_count)
                    nav_refuse(archive,
                               "the grid names node " + std::to_string(item.id) + ", which does not exist");
                else if (!(item.position == nodes[item.id].position))
                    nav_refuse(archive, "the grid holds node " + std::to_string(item.id) +
                                            " away from where the node stands");
                else if (in_grid[item.id]++ != 0)
                    nav_refuse(archive, "the grid holds node " + std::to_string(item.id) + " twice");
        for (std::uint32_t i = 0; i < node_count; ++i)
            if (in_grid[i] == 0)
                nav_refuse(archive, "node " + std::to_string(i) + " is not in the grid");
        // Removal looks for an item in the cell of its position; a file whose
        // own arithmetic put an item in a neighbouring cell is mended.
        grid.resettle();
        bounds[0] = read_vector();
        bounds[1] = read_vector();
        // A NaN bound would stay for good: std::min and std::max in create_node() return their
        // first argument when the comparison fails.
        for (const Vector3& v : bounds)
            if (std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.z))
                nav_refuse(archive, "the bounds are not numbers");
        masks[0].low = archive.read_u32();
        masks[0].high = archive.read_u32();
        // Version 1 has no slam mask.
        if (version >= 2) {
            masks[1].low = archive.read_u32();
            masks[1].high = archive.read_u32();
        }
        types[0] = archive.read_u32();
        types[1] = archive.read_u32();
        for (float& f : settings)
            f = archive.read_f32();
        // Version 1 has a vector in this place, whose z is the low ray height. All three floats
        // must be read to reach the fields behind it.
        if (version != 1) {
            heights[0] = archive.read_f32();
            heights[1] = archive.read_f32();
            count = archive.read_i32();
        } else {
            heights[0] = read_vector().z;
        }
        for (float& f : walk)
            f = archive.read_f32();
    } catch (const std::range_error&) {
        // A read past the end arrives here as a range_error. The refusals above are plain runtime
        // errors and keep their own text.
        nav_refuse(archive, "the data ends early");
    }
    // From here on the file is accepted and takes the place of the old graph.
    nodes_ = std::move(nodes);
    position_index_ = std::move(index);
    grid_ = std::move(grid);
    // A loaded grid need not cover its nodes; if one lies outside, the next query rebuilds it.
    grid_stale_ = std::any_of(nodes_.begin(), nodes_.end(),
                              [this](const NavNode& n) { return grid_.is_outside(n.position); });
    // The loaded records are all live, so no slot is free. The other lists emptied below name
    // nodes by their indices in the old graph.
    free_slots_.clear();
    temporary_blocks_.clear();
    bounds_min_ = bounds[0];
    bounds_max_ = bounds[1];
    pending_static_.clear();
    // No search has stamped the new records, so the count can start over.
    generation_ = 0;
    slot_mask = masks[0];
    slam_slot_mask = masks[1];
    ray_type_include = types[0];
    ray_type_exclude = types[1];
    slam_up = settings[0];
    slam_down = settings[1];
    autolink_distance = settings[2];
    autolink_max_cos = settings[3];
    ray_height_low = heights[0];
    ray_height_high = heights[1];
    ray_count = count;
    sphere_cast_radius = walk[0];
    walk_max_step = walk[1];
    walk_max_drop = walk[2];
    walk_step_length = walk[3];
    // Unfinished jobs hold old indices as well and are dropped, not started again.
    jobs_.clear();
    // The obstacles' corner nodes went with the old graph.
    unit_obstacles_.clear();
}

void NavGraph::save(const std::string& file)
{
    Archive archive = VirtualFileSystem::open_file(file, "w");
    if (!archive.has_store()) {
        // The graph is compacted even when no file could be opened, so the node indices come out
        // the same either way.
        compact();
        return;
    }
    write(archive);
}

script::ScriptValue NavGraph::load(const script::ScriptValueVector& args)
{
    if (args.empty())
        return {};
    const std::string file = script::idstring(args[0].to_string()).str();
    // Without a second argument the keys are not moved.
    const Vector3 offset = args.size() > 1 ? script::ClassVector3::cast(args[1]) : Vector3{};
    Archive archive = VirtualFileSystem::open_file(file, "r");
    // A file that cannot be opened leaves the graph as it is and raises no error, unlike one with
    // bad contents.
    if (!archive.has_store())
        return {};
    try {
        read(archive, offset);
    } catch (const std::runtime_error& error) {
        // Passes the message on as a script error, so the calling script learns which record was
        // refused.
        throw script::TSError(error.what());
    }
    return {};
}

// ---- Script binding -------------------------------------------------------

void NavGraph::register_members(script::MemberTable& table)
{
    // Binds the names that scripts call to the members; renaming a string here breaks the scripts
    // that use it.
    script::add_member(table, "add_link", &NavGraph::add_link);
    script::add_member(table, "remove_link", &NavGraph::remove_link);
    script::add_member(table, "remove_node", &NavGraph::remove_node);
    script::add_member(table, "set_one_way", &NavGraph::set_one_way);
    script::add_member(table, "clear_manual", &NavGraph::clear_manual);
    script::add_member(table, "add_static", &NavGraph::add_static_member);
    script::add_member(table, "build_static", &NavGraph::build_static);
    script::add_member(table, "clear_static", &NavGraph::clear_static);
    // The unit is taken as the script value itself: it still names the unit
    // once the unit is deleted.
    using UnitArgument = TypedScriptValue<script_class_names::Unit>;
    script::add_member(table, "add_dynamic",
                       [](NavGraph& graph, const UnitArgument& unit, const Vector3& c0, const Vector3& c1,
                          const Vector3& c2,
                          const Vector3& c3) { graph.add_dynamic(unit.value, c0, c1, c2, c3); });
    script::add_member(table, "remove_dynamic",
                       [](NavGraph& graph, const UnitArgument& unit) { graph.remove_dynamic(unit.value); });
    script::add_member(table, "disable_temporary", &NavGraph::disable_temporary);
    script::add_member(table, "manual_nodes", &NavGraph::manual_nodes);
    script::add_member(table, "neighbors", &NavGraph::neighbors);
    script::add_member(table, "find_close", &NavGraph::find_close);
    script::add_member(table, "find_sphere", &NavGraph::find_sphere);
    script::add_member(table, "find_cylinder", &NavGraph::find_cylinder);
    script::add_member(table, "search", &NavGraph::search_member);
    script::add_member(table, "set_slot_mask", &NavGraph::set_slot_mask);
    script::add_member(table, "set_slam_slot_mask", &NavGraph::set_slam_slot_mask);
    script::add_member(table, "set_ray_type", &NavGraph::set_ray_type);
    script::add_member(table, "set_ray_height", &NavGraph::set_ray_height);
    script::add_member(table, "set_sphere_cast_radius", &NavGraph::set_sphere_cast_radius);
    script::add_member(table, "set_slam", &NavGraph::set_slam);
    script::add_member(table, "set_autolink", &NavGraph::set_autolink);
    // The default belongs to the last parameter, the sphere radius, so a script may give the first
    // three alone.
    script::add_member(table, "set_walk_test_parameters", &NavGraph::set_walk_test_parameters,
                       {script::ScriptValue(0.0f)});
    script::add_member(table, "set_max_search_nodes", &NavGraph::set_max_search_nodes);
    script::add_member(table, "save", &NavGraph::save);
    script::add_member(table, "load", &NavGraph::load);
}

} // namespace tvx
