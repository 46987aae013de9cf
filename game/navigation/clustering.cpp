/*
 * Groups positions by the direction in which they lie from a centre. cluster_by_bearing() sorts
 * the items by bearing and hands the bearings to build_cluster_tree(), which joins neighbours
 * round the circle until one root is left. The tree is then walked down from the root, and a
 * subtree that meets both limits becomes a range. Tree and ranges count in sorted positions; the
 * input index kept in each item translates back at the very end.
 */
#include "navigation/clustering.h"

#include <algorithm>
#include <cmath>

namespace tvx {

namespace {

struct Item
{
    // Radians from atan2, between -pi and pi.
    float bearing;
    std::int32_t input;
    // Left squared, as the order of distances is the same; the root is taken once per cluster.
    float distance_squared;
};

struct Range
{
    // Can exceed pi for a range that wraps, which the sine and cosine do not mind.
    float mid;
    std::int32_t first, last;
};

// The angle from one item forward to another. From bearing 3.0 to -3.0 the difference is -6.0, and
// the full turn makes it 0.283, the short way through the back.
float span(const std::vector<float>& bearings, std::int32_t first, std::int32_t last)
{
    float s = bearings[static_cast<std::size_t>(last)] - bearings[static_cast<std::size_t>(first)];
    if (last < first)
        s += cluster_full_turn;
    return s;
}

// A candidate merge of the sequence node in a slot with its successor.
struct Candidate
{
    float span;
    std::int32_t slot;
    // The slot's version at the time of the push; a different one on popping marks the entry as
    // stale.
    std::uint32_t version;
};

// The heap's order: the smallest span on top, the earliest slot on ties.
bool after(const Candidate& a, const Candidate& b)
{
    if (a.span != b.span)
        return a.span > b.span;
    return a.slot > b.slot;
}

} // namespace

std::vector<ClusterTreeNode> build_cluster_tree(const std::vector<float>& bearings)
{
    const std::int32_t n = static_cast<std::int32_t>(bearings.size());
    std::vector<ClusterTreeNode> tree;
    if (n == 0)
        return tree;
    if (n == 1) {
        // The caller finds the root at the tree's size less one, here 0, and not by this node's id
        // of -1.
        tree.push_back({-1, 1, 0, 0, cluster_no_child, cluster_no_child});
        return tree;
    }
    tree.reserve(static_cast<std::size_t>(n) - 1);
    // The circular sequence as a list over slots. Slot i starts as item i;
    // a merge keeps the first node's slot and drops the second's, so the
    // slots left keep the sequence's order and a slot's index tells its
    // place (the head is the lowest slot left).
    std::vector<ClusterTreeNode> node(static_cast<std::size_t>(n));
    std::vector<std::int32_t> next(static_cast<std::size_t>(n));
    std::vector<std::int32_t> prev(static_cast<std::size_t>(n));
    std::vector<std::uint32_t> version(static_cast<std::size_t>(n), 0);
    for (std::int32_t i = 0; i < n; ++i) {
        // Item 0 gets id -1 and item 2 gets -3, so items cannot clash with tree indices, which
        // start at 0.
        node[static_cast<std::size_t>(i)] = {-1 - i, 1, i, i, cluster_no_child, cluster_no_child};
        next[static_cast<std::size_t>(i)] = (i + 1) % n;
        prev[static_cast<std::size_t>(i)] = (i + n - 1) % n;
    }
    auto span_at = [&](std::int32_t j) {
        return span(bearings, node[static_cast<std::size_t>(j)].first,
                    node[static_cast<std::size_t>(next[static_cast<std::size_t>(j)])].last);
    };
    // Candidates with a NaN span never win over the head's (below), so they
    // stay out of the heap.
    std::vector<Candidate> heap;
    // Enough for n first offers and at most two more for each merge.
    heap.reserve(3 * static_cast<std::size_t>(n));
    auto offer = [&](std::int32_t j) {
        const float s = span_at(j);
        if (std::isnan(s))
            return;
        heap.push_back({s, j, version[static_cast<std::size_t>(j)]});
        std::push_heap(heap.begin(), heap.end(), after);
    };
    for (std::int32_t j = 0; j < n; ++j)
        offer(j);
    std::int32_t head = 0;
    for (std::int32_t length = n; length >= 2; --length) {
        // The scan over the sequence starts from the head's span and takes
        // a later one only when strictly smaller: a NaN at the head stays.
        std::int32_t j = head;
        // A head whose span is a number has a current entry in the heap, so the loop below finds a
        // match before the heap is empty.
        if (!std::isnan(span_at(head))) {
            for (;;) {
                std::pop_heap(heap.begin(), heap.end(), after);
                const Candidate c = heap.back();
                heap.pop_back();
                if (c.version == version[static_cast<std::size_t>(c.slot)]) {
                    j = c.slot;
                    break;
                }
            }
        }
        const std::int32_t k = next[static_cast<std::size_t>(j)];
        const ClusterTreeNode& a = node[static_cast<std::size_t>(j)];
        const ClusterTreeNode& b = node[static_cast<std::size_t>(k)];
        // Built in full before slot j is overwritten, because a and b refer into the same array.
        const ClusterTreeNode merged{static_cast<std::int32_t>(tree.size()), a.count + b.count, a.first, b.last,
                                     a.id, b.id};
        tree.push_back(merged);
        node[static_cast<std::size_t>(j)] = merged;
        // Slot k leaves the sequence; its heap entries go stale.
        ++version[static_cast<std::size_t>(k)];
        const std::int32_t after_k = next[static_cast<std::size_t>(k)];
        next[static_cast<std::size_t>(j)] = after_k;
        prev[static_cast<std::size_t>(after_k)] = j;
        // The last node has merged with the head across the wrap and stays in its high slot, so
        // the next slot becomes the head: with four items, merging 3 and 0 moves it to 1.
        if (k == head)
            head = after_k;
        if (length > 2) {
            // The spans that end or start at the merged node change.
            ++version[static_cast<std::size_t>(j)];
            offer(j);
            const std::int32_t before = prev[static_cast<std::size_t>(j)];
            ++version[static_cast<std::size_t>(before)];
            offer(before);
        }
    }
    return tree;
}

std::vector<Cluster> cluster_by_bearing(const std::vector<Vector3>& positions, const Vector3& centre,
                                        std::int32_t max_count, float max_angle_degrees)
{
    std::vector<Cluster> clusters;
    const float max_angle = max_angle_degrees * 0.017453292f;
    std::vector<Item> items;
    items.reserve(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        // Height counts in the distance but not in the bearing.
        const float dx = positions[i].x - centre.x, dy = positions[i].y - centre.y,
                    dz = positions[i].z - centre.z;
        items.push_back({std::atan2(dy, dx), static_cast<std::int32_t>(i), dx * dx + dy * dy + dz * dz});
    }
    if (items.empty())
        return clusters;
    // A plain < would find a NaN equivalent to every number, which is no valid order for the sort.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return !std::isnan(a.bearing) && (std::isnan(b.bearing) || a.bearing < b.bearing);
    });
    const std::int32_t n = static_cast<std::int32_t>(items.size());
    std::vector<float> bearings;
    bearings.reserve(items.size());
    for (const Item& item : items)
        bearings.push_back(item.bearing);
    const std::vector<ClusterTreeNode> tree = build_cluster_tree(bearings);

    std::vector<Range> ranges;
    std::vector<std::int32_t> stack{static_cast<std::int32_t>(tree.size()) - 1};
    while (!stack.empty()) {
        const std::int32_t id = stack.back();
        stack.pop_back();
        if (id < 0) {
            const std::int32_t i = -1 - id;
            ranges.push_back({bearings[static_cast<std::size_t>(i)], i, i});
            continue;
        }
        const ClusterTreeNode& node = tree[static_cast<std::size_t>(id)];
        const float s = span(bearings, node.first, node.last);
        // A NaN span is judged by the member count alone.
        const bool within = node.count <= max_count && (s <= max_angle || std::isnan(s));
        // A node without children is emitted as it is.
        if (within || node.left == cluster_no_child || node.right == cluster_no_child) {
            // Bearings 2.9 and -2.7 give (2.9 - 2.7 + 6.283) / 2 = 3.24, the middle at the back
            // rather than 0.1 at the front.
            const float wrap = node.last < node.first ? cluster_full_turn : 0.0f;
            ranges.push_back({(bearings[static_cast<std::size_t>(node.first)] +
                               bearings[static_cast<std::size_t>(node.last)] + wrap) *
                                  0.5f,
                              node.first, node.last});
        } else {
            // The right child is popped first. This decides the order of equally large clusters,
            // since the sort below is stable.
            stack.push_back(node.left);
            stack.push_back(node.right);
        }
    }
    std::stable_sort(ranges.begin(), ranges.end(), [n](const Range& a, const Range& b) {
        // The negated member count less one, so that large ranges sort first. With n = 10, the
        // range 8 to 1 gives 1 - 8 + 10 = 3 for its four members.
        auto key = [n](const Range& r) { return -(r.last - r.first + (r.last < r.first ? n : 0)); };
        return key(a) < key(b);
    });

    for (const Range& range : ranges) {
        std::int32_t m = range.last - range.first + 1;
        // Zero counts as wrapped too: 5 to 4 out of 10 gives 4 - 5 + 1 = 0 and means all ten.
        if (m <= 0)
            m += n;
        std::vector<std::int32_t> members;
        members.reserve(static_cast<std::size_t>(m));
        for (std::int32_t k = 0; k < m; ++k)
            members.push_back((range.first + k) % n);
        std::stable_sort(members.begin(), members.end(), [&](std::int32_t a, std::int32_t b) {
            return items[static_cast<std::size_t>(a)].distance_squared <
                   items[static_cast<std::size_t>(b)].distance_squared;
        });
        Cluster cluster;
        cluster.mid_bearing = range.mid;
        cluster.distance = std::sqrt(items[static_cast<std::size_t>(members.front())].distance_squared);
        cluster.direction = {std::cos(range.mid), std::sin(range.mid), 0.0f};
        // Lies at the centre's height on the middle bearing, as far out as the nearest member, and
        // so need not coincide with a member.
        cluster.position = {centre.x + cluster.direction.x * cluster.distance,
                            centre.y + cluster.direction.y * cluster.distance,
                            centre.z + 0.0f * cluster.distance};
        cluster.members.reserve(members.size());
        for (std::int32_t member : members)
            cluster.members.push_back(items[static_cast<std::size_t>(member)].input);
        clusters.push_back(std::move(cluster));
    }
    return clusters;
}

} // namespace tvx
