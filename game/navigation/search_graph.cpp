/*
 * Turns links given by scripts into a graph that can be searched for shortest paths. Links create
 * nodes on demand and leave them pending; a build then cuts off all but the largest linked group
 * and spreads the rest over a flat x/y grid. Path and neighbour requests first snap their points
 * to nodes through one grid cell, so they need a build, and nodes added later can't be snapped to
 * before the next one. Builds and path searches share each node's stamp and parent fields, kept
 * apart by a rising pass number.
 */
#include "navigation/search_graph.h"

#include "script/class_string.h"
#include "script/script_errors.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "script/static_member_set.h"

#include <cmath>
#include <limits>

namespace tvx {

namespace {

std::int32_t truncate_index(float value)
{
    // Converting NaN or a float outside the 32-bit range to an integer is undefined in C++, so
    // such values give the lowest integer instead. -2147483904 is the next float below the lowest
    // integer, so the strict comparison still lets -2147483648 itself through.
    if (!(value > -2147483904.0f && value < 2147483648.0f))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::int32_t clamp_to(std::int32_t index, std::int32_t count)
{
    if (index < 0)
        return 0;
    return index >= count ? count - 1 : index;
}

bool graph_finite(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

float graph_distance(const Vector3& a, const Vector3& b)
{
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

float graph_distance_squared(const Vector3& a, const Vector3& b)
{
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

// An extent of zero (every node on one line) counts as 1, so that the
// snapping and the cell formulas give fraction 0 instead of 0 / 0.
float graph_extent(float low, float high)
{
    const float e = high - low;
    return e == 0.0f ? 1.0f : e;
}

} // namespace

void SearchGraph::register_members(script::MemberTable& table)
{
    script::add_member(table, "add_link", &SearchGraph::add_link);
    script::add_member(table, "build", &SearchGraph::build);
    script::add_member(table, "search", &SearchGraph::search);
    script::add_member(table, "neighbors", &SearchGraph::neighbors);
    script::add_member(table, "find_close", &SearchGraph::find_close);
    script::add_member(table, "find_sphere", &SearchGraph::find_sphere);
}

std::int32_t SearchGraph::node_at(const Vector3& p) const
{
    if (!graph_finite(p))
        return -1;
    const auto found = node_by_position_.find(p);
    return found != node_by_position_.end() ? found->second : -1;
}

std::int32_t SearchGraph::add_node(const Vector3& p)
{
    // With at most 32768 nodes the highest index is 32767, the largest a 16-bit link can hold.
    if (!graph_finite(p) || static_cast<std::int32_t>(nodes_.size()) >= max_nodes)
        return -1;
    const std::int32_t index = static_cast<std::int32_t>(nodes_.size());
    Node node;
    node.position = p;
    nodes_.push_back(node);
    node_by_position_.emplace(p, index);
    bounds_min_.x = std::min(bounds_min_.x, p.x);
    bounds_min_.y = std::min(bounds_min_.y, p.y);
    bounds_min_.z = std::min(bounds_min_.z, p.z);
    bounds_max_.x = std::max(bounds_max_.x, p.x);
    bounds_max_.y = std::max(bounds_max_.y, p.y);
    bounds_max_.z = std::max(bounds_max_.z, p.z);
    // Until the next build files this entry in the grid, the node can be linked by its exact
    // position but not snapped to.
    pending_.push_back({p, static_cast<std::uint32_t>(index)});
    return index;
}

void SearchGraph::add_link(const Vector3& from, const Vector3& to, bool both_ways)
{
    std::int32_t a = node_at(from);
    if (a < 0)
        a = add_node(from);
    std::int32_t b = node_at(to);
    if (b < 0)
        b = add_node(to);
    // A full graph or a non-finite end makes no node: the link is dropped
    // like a link to a full list.
    if (a < 0 || b < 0)
        return;
    // References are taken only once both ends exist, because add_node may grow nodes_ and move
    // the nodes in memory.
    Node& first = nodes_[a];
    // Each end has its own limit, so a two-way link may be kept in one direction only. Repeated
    // links aren't merged and take a slot each.
    if (first.link_count < max_links)
        first.links[first.link_count++] = static_cast<std::int16_t>(b);
    if (both_ways) {
        Node& second = nodes_[b];
        if (second.link_count < max_links)
            second.links[second.link_count++] = static_cast<std::int16_t>(a);
    }
}

void SearchGraph::build()
{
    keep_largest_component();
    if (!nodes_.empty())
        build_grid();
}

// Numbers the groups by flood fill, with an explicit stack so that long chains don't need deep
// recursion. Links are followed in their own direction only, so a node that merely points into an
// earlier group starts a group of its own.
void SearchGraph::keep_largest_component()
{
    const std::uint32_t pass = take_pass();
    std::int32_t group = 0;
    std::int32_t largest = -1;
    std::int32_t largest_size = 0;
    std::vector<std::int32_t> stack;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].stamp == pass)
            continue;
        std::int32_t size = 0;
        stack.assign(1, static_cast<std::int32_t>(i));
        while (!stack.empty()) {
            Node& node = nodes_[stack.back()];
            stack.pop_back();
            // A node may be pushed once for each link that leads to it before its first visit;
            // this check counts it once.
            if (node.stamp == pass)
                continue;
            node.stamp = pass;
            node.parent = group;
            ++size;
            for (int k = 0; k < node.link_count; ++k)
                stack.push_back(node.links[k]);
        }
        if (size > largest_size) {
            largest_size = size;
            largest = group;
        }
        ++group;
    }
    // The kept group's nodes make the grid, in index order; a second build
    // therefore starts from every node still in the graph, not from what
    // was added since the first.
    pending_.clear();
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        Node& node = nodes_[i];
        // Dropped nodes lose their links but keep their place in nodes_, because links and the
        // position map refer to nodes by index.
        if (node.parent != largest)
            node.link_count = 0;
        else
            pending_.push_back({node.position, static_cast<std::uint32_t>(i)});
    }
}

// Grid corner (ix, iy) touches the four cells from (ix - 1, iy - 1) to (ix, iy). Border corners
// touch fewer: corner (0, 0) fills only cell (0, 0).
void SearchGraph::add_to_cells_around(std::int32_t ix, std::int32_t iy, const GridEntry& entry)
{
    for (std::int32_t cx = ix - 1; cx <= ix; ++cx)
        for (std::int32_t cy = iy - 1; cy <= iy; ++cy)
            if (cx >= 0 && cx < columns_ && cy >= 0 && cy < rows_)
                cells_[static_cast<std::size_t>(cy) * columns_ + cx].push_back(entry);
}

void SearchGraph::build_grid()
{
    // Aims at about three nodes per cell and splits the longer cell side each time. For 30 nodes
    // over 100 by 100 the target is 10, and the grid grows through 2x1, 2x2, 3x2 and 3x3 to 4x3.
    const std::int64_t target = static_cast<std::int64_t>(pending_.size()) / 3;
    columns_ = 1;
    rows_ = 1;
    while (std::int64_t(columns_) * rows_ < target) {
        const float w = (bounds_max_.x - bounds_min_.x) / static_cast<float>(columns_);
        const float h = (bounds_max_.y - bounds_min_.y) / static_cast<float>(rows_);
        if (w < h)
            ++rows_;
        else
            ++columns_;
    }
    // The grid keeps its own copy of the bounds: links added after the build may widen bounds_min_
    // and bounds_max_, which would otherwise shift the cells away from the entries already filed
    // in them.
    grid_min_ = bounds_min_;
    grid_max_ = bounds_max_;
    cells_.assign(static_cast<std::size_t>(columns_) * rows_, {});
    const float ex = graph_extent(grid_min_.x, grid_max_.x);
    const float ey = graph_extent(grid_min_.y, grid_max_.y);
    std::vector<std::uint8_t> marked(static_cast<std::size_t>(columns_ + 1) * (rows_ + 1), 0);
    for (const GridEntry& entry : pending_) {
        // Adding 0.5 before the floor picks the nearest corner. With 4 columns over x from 0 to
        // 100, x = 30 gives 1.2 + 0.5 = 1.7, so corner 1, and the node goes into columns 0 and 1.
        const std::int32_t ix = truncate_index(
            std::floor((entry.position.x - grid_min_.x) / ex * static_cast<float>(columns_) + 0.5f));
        const std::int32_t iy = truncate_index(
            std::floor((entry.position.y - grid_min_.y) / ey * static_cast<float>(rows_) + 0.5f));
        if (ix >= 0 && ix <= columns_ && iy >= 0 && iy <= rows_)
            marked[static_cast<std::size_t>(iy) * (columns_ + 1) + ix] = 1;
        add_to_cells_around(ix, iy, entry);
    }
    // Corners that no node rounded to borrow one found nearby, so that a snap reading a single
    // cell finds a node even in a sparse area.
    for (std::int32_t ix = 0; ix <= columns_; ++ix)
        for (std::int32_t iy = 0; iy <= rows_; ++iy)
            if (!marked[static_cast<std::size_t>(iy) * (columns_ + 1) + ix])
                add_to_cells_around(ix, iy, corner_search(ix, iy));
    pending_.clear();
}

// Searches square rings of cells around the corner and returns the entry closest in x and y from
// the first ring that holds one; later rings are not compared. The result is a copy, since the
// caller pushes it into the same cell lists that were searched.
SearchGraph::GridEntry SearchGraph::corner_search(std::int32_t ix, std::int32_t iy) const
{
    const float px =
        grid_min_.x + static_cast<float>(ix) / static_cast<float>(columns_) * (grid_max_.x - grid_min_.x);
    const float py =
        grid_min_.y + static_cast<float>(iy) / static_cast<float>(rows_) * (grid_max_.y - grid_min_.y);
    const GridEntry* best = nullptr;
    float best_distance = 0.0f;
    auto visit = [&](std::int32_t cx, std::int32_t cy) {
        if (cx < 0 || cx >= columns_ || cy < 0 || cy >= rows_)
            return;
        for (const GridEntry& entry : cells_[static_cast<std::size_t>(cy) * columns_ + cx]) {
            const float dx = entry.position.x - px, dy = entry.position.y - py;
            const float d = dx * dx + dy * dy;
            if (best == nullptr || d < best_distance) {
                best = &entry;
                best_distance = d;
            }
        }
    };
    // Past the ring that covers the whole grid nothing more can be seen.
    const std::int32_t last_ring = std::min<std::int32_t>(9999, columns_ + rows_ + 1);
    for (std::int32_t r = 0; r <= last_ring; ++r) {
        // Ring 0 is the four cells touching the corner; ring 1 is the border of a 4 by 4 block, 12
        // cells.
        const std::int32_t x0 = ix - 1 - r, x1 = ix + r;
        const std::int32_t y0 = iy - 1 - r, y1 = iy + r;
        for (std::int32_t cy = y0; cy <= y1; ++cy) {
            if (cy == y0 || cy == y1) {
                for (std::int32_t cx = x0; cx <= x1; ++cx)
                    visit(cx, cy);
            } else {
                visit(x0, cy);
                visit(x1, cy);
            }
        }
        if (best != nullptr)
            return *best;
    }
    return GridEntry{Vector3{0.0f, 0.0f, 0.0f}, 0};
}

std::int32_t SearchGraph::nearest_node(const Vector3& p) const
{
    if (columns_ < 1 || rows_ < 1)
        return -1;
    // Cuts off instead of rounding, because a cell is wanted here and not a corner: with 4 columns
    // over 0 to 100, x = 30 gives 1.2, so column 1. A point just outside the grid uses a border
    // cell.
    const std::int32_t cx = clamp_to(truncate_index((p.x - grid_min_.x) * static_cast<float>(columns_) /
                                                    graph_extent(grid_min_.x, grid_max_.x)),
                                     columns_);
    const std::int32_t cy = clamp_to(truncate_index((p.y - grid_min_.y) * static_cast<float>(rows_) /
                                                    graph_extent(grid_min_.y, grid_max_.y)),
                                     rows_);
    std::int32_t best = -1;
    float best_distance = 0.0f;
    for (const GridEntry& entry : cells_[static_cast<std::size_t>(cy) * columns_ + cx]) {
        const float d = graph_distance_squared(entry.position, p);
        if (best < 0 || d < best_distance) {
            best = static_cast<std::int32_t>(entry.node);
            best_distance = d;
        }
    }
    return best;
}

std::vector<std::int32_t> SearchGraph::sphere_query(const Vector3& c, float r) const
{
    std::vector<std::int32_t> result;
    if (columns_ < 1 || rows_ < 1 || !(r >= 0.0f))
        return result;
    const float ex = graph_extent(grid_min_.x, grid_max_.x);
    const float ey = graph_extent(grid_min_.y, grid_max_.y);
    const std::int32_t x0 =
        clamp_to(truncate_index((c.x - r - grid_min_.x) * static_cast<float>(columns_) / ex), columns_);
    const std::int32_t x1 =
        clamp_to(truncate_index((c.x + r - grid_min_.x) * static_cast<float>(columns_) / ex), columns_);
    const std::int32_t y0 =
        clamp_to(truncate_index((c.y - r - grid_min_.y) * static_cast<float>(rows_) / ey), rows_);
    const std::int32_t y1 =
        clamp_to(truncate_index((c.y + r - grid_min_.y) * static_cast<float>(rows_) / ey), rows_);
    // The test against this is strict: with r = 5 a node exactly 5 away fails 25 < 25, and a
    // radius of 0 finds nothing.
    const float rr = r * r;
    // A node is filed in up to four cells; the set drops the repeats and puts the indices in
    // ascending order.
    std::set<std::int32_t> found;
    for (std::int32_t cx = x0; cx <= x1; ++cx)
        for (std::int32_t cy = y0; cy <= y1; ++cy)
            for (const GridEntry& entry : cells_[static_cast<std::size_t>(cy) * columns_ + cx])
                if (graph_distance_squared(entry.position, c) < rr)
                    found.insert(static_cast<std::int32_t>(entry.node));
    result.assign(found.begin(), found.end());
    return result;
}

void SearchGraph::heap_push(std::int16_t node)
{
    // Each entry keeps the estimate it was pushed with: a node whose
    // estimate improves is pushed again, and comparing the nodes' current
    // estimates instead would let its older entries break the heap's order
    // and the search return a longer path.
    open_.push_back({nodes_[node].f, node});
    std::size_t at = open_.size() - 1;
    while (at > 0) {
        const std::size_t parent = (at - 1) / 2;
        if (!(open_[parent].f > open_[at].f))
            break;
        std::swap(open_[parent], open_[at]);
        at = parent;
    }
}

// Needs a non-empty heap. The last entry takes the root's place and sinks towards the smaller
// child: popping 1 from 1, 3, 2, 5 leaves 2, 3, 5.
std::int16_t SearchGraph::heap_pop()
{
    const std::int16_t top = open_.front().node;
    open_.front() = open_.back();
    open_.pop_back();
    std::size_t at = 0;
    for (;;) {
        const std::size_t left = 2 * at + 1, right = left + 1;
        std::size_t smallest = at;
        if (left < open_.size() && open_[left].f < open_[smallest].f)
            smallest = left;
        if (right < open_.size() && open_[right].f < open_[smallest].f)
            smallest = right;
        if (smallest == at)
            break;
        std::swap(open_[at], open_[smallest]);
        at = smallest;
    }
    return top;
}

// The estimate is the straight distance to the goal, which no route along links can undercut, so
// the route is settled when the goal is popped, not when it is first reached. Equal s and t give a
// path of one node.
bool SearchGraph::find_path(std::int32_t s, std::int32_t t, const std::vector<Vector3>& avoided,
                            std::vector<std::int32_t>& path)
{
    path.clear();
    const std::int32_t count = static_cast<std::int32_t>(nodes_.size());
    if (s < 0 || t < 0 || s >= count || t >= count)
        return false;
    // A stamp equal to the pass marks a node's g, f, parent and closed as belonging to this
    // search; with any other stamp they are leftovers, so nothing has to be reset between
    // searches.
    const std::uint32_t pass = take_pass();
    const Vector3 goal = nodes_[t].position;
    for (const Vector3& p : avoided) {
        const std::int32_t n = node_at(p);
        // Avoided nodes count as already closed, which keeps the loop below from entering them.
        // Start and goal are exempt, and a position that matches no node is ignored.
        if (n >= 0 && n != s && n != t) {
            nodes_[n].stamp = pass;
            nodes_[n].closed = true;
        }
    }
    Node& start = nodes_[s];
    start.stamp = pass;
    start.parent = -1;
    start.g = 0.0f;
    start.f = graph_distance(start.position, goal);
    start.closed = false;
    open_.clear();
    heap_push(static_cast<std::int16_t>(s));
    bool found = false;
    while (!open_.empty()) {
        const std::int32_t u = heap_pop();
        if (u == t) {
            found = true;
            break;
        }
        Node& from = nodes_[u];
        // An improved node sits in the heap more than once; its cheapest entry comes out first and
        // closes it, so the later ones are skipped.
        if (from.closed)
            continue;
        from.closed = true;
        for (int k = 0; k < from.link_count; ++k) {
            const std::int32_t v = from.links[k];
            Node& to = nodes_[v];
            const float g = graph_distance(to.position, from.position) + from.g;
            if (to.stamp == pass) {
                if (to.closed)
                    continue;
                // A node first reached at cost 10 and now at 7 takes the new cost and parent and
                // is pushed again beside its old entry.
                if (g < to.g) {
                    to.g = g;
                    to.parent = u;
                    to.f = g + graph_distance(to.position, goal);
                    heap_push(static_cast<std::int16_t>(v));
                }
            } else {
                to.stamp = pass;
                to.parent = u;
                to.g = g;
                to.closed = false;
                to.f = g + graph_distance(to.position, goal);
                heap_push(static_cast<std::int16_t>(v));
            }
        }
    }
    open_.clear();
    if (!found)
        return false;
    for (std::int32_t n = t; n >= 0; n = nodes_[n].parent) {
        path.push_back(n);
        // A parent chain is never longer than the graph.
        if (static_cast<std::int32_t>(path.size()) > count)
            return path.clear(), false;
        if (n == s)
            break;
    }
    std::reverse(path.begin(), path.end());
    return true;
}

std::vector<Vector3> SearchGraph::path_positions(const Vector3& start, const Vector3& goal,
                                                 const std::vector<Vector3>& avoided)
{
    std::vector<Vector3> positions;
    if (nodes_.empty())
        return positions;
    const std::int32_t s = nearest_node(start);
    const std::int32_t t = nearest_node(goal);
    std::vector<std::int32_t> path;
    if (!find_path(s, t, avoided, path))
        return positions;
    // The caller's own points surround the node positions: a path through 3 nodes gives 5 points,
    // and two points that snap to the same node give 3.
    positions.push_back(start);
    for (std::int32_t n : path)
        positions.push_back(nodes_[n].position);
    positions.push_back(goal);
    return positions;
}

script::ScriptValue SearchGraph::search(const script::ScriptValueVector& args)
{
    // Too few arguments give an empty value, while a search that finds no route gives an empty
    // vector.
    if (args.size() < 2)
        return {};
    const Vector3 start = script::ClassVector3::cast(args[0]);
    const Vector3 goal = script::ClassVector3::cast(args[1]);
    std::vector<Vector3> avoided;
    for_each_avoid_option(
        args, 2,
        [&](const Vector3& centre, float radius) {
            // find_path takes avoided places as node positions, so a sphere is replaced by the
            // positions of the nodes inside it. A single point has an effect only if it equals a
            // node's position.
            for (std::int32_t n : sphere_query(centre, radius))
                avoided.push_back(nodes_[n].position);
        },
        [&](const Vector3& p) { avoided.push_back(p); });
    auto* result = new script::ScriptVector(true);
    for (const Vector3& p : path_positions(start, goal, avoided))
        result->elements.push_back(script::ClassVector3::make_value(p));
    return script::ScriptValue(static_cast<script::LibraryHelper*>(result));
}

script::ScriptValue SearchGraph::neighbors(const Vector3& p)
{
    if (nodes_.empty())
        return {};
    auto* result = new script::ScriptVector(true);
    const std::int32_t n = nearest_node(p);
    if (n >= 0) {
        // Only outgoing links are listed; a node that links here one way is not included.
        const Node& node = nodes_[n];
        for (int k = 0; k < node.link_count; ++k)
            result->elements.push_back(script::ClassVector3::make_value(nodes_[node.links[k]].position));
    }
    return script::ScriptValue(static_cast<script::LibraryHelper*>(result));
}

Vector3 SearchGraph::find_close(const Vector3& p)
{
    // Before a build there is no node to snap to, and the answer is the origin, which looks the
    // same as a node placed there.
    const std::int32_t n = nearest_node(p);
    return n >= 0 ? nodes_[n].position : Vector3{0.0f, 0.0f, 0.0f};
}

script::ScriptVector* SearchGraph::find_sphere(const Vector3& centre, float radius)
{
    auto* result = new script::ScriptVector(true);
    for (std::int32_t n : sphere_query(centre, radius))
        result->elements.push_back(script::ClassVector3::make_value(nodes_[n].position));
    return result;
}

} // namespace tvx
