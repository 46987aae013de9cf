#include "navigation/clustering.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tvx {

namespace {

constexpr std::int32_t no_child = std::numeric_limits<std::int32_t>::min();

struct Item
{
    float bearing;
    std::int32_t input;
    float distance_squared;
};

struct TreeNode
{
    std::int32_t id, count, first, last, left, right;
};

struct Range
{
    float mid;
    std::int32_t first, last;
};

float span(const std::vector<Item>& items, std::int32_t first, std::int32_t last)
{
    float s = items[last].bearing - items[first].bearing;
    if (last < first)
        s += cluster_full_turn;
    return s;
}

} // namespace

std::vector<Cluster> cluster_by_bearing(const std::vector<Vector3>& positions, const Vector3& centre,
                                        std::int32_t max_count, float max_angle_degrees)
{
    std::vector<Cluster> clusters;
    const float max_angle = max_angle_degrees * 0.017453292f;
    std::vector<Item> items;
    items.reserve(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const float dx = positions[i].x - centre.x, dy = positions[i].y - centre.y,
                    dz = positions[i].z - centre.z;
        items.push_back({std::atan2(dy, dx), static_cast<std::int32_t>(i), dx * dx + dy * dy + dz * dz});
    }
    if (items.empty())
        return clusters;
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return !std::isnan(a.bearing) && (std::isnan(b.bearing) || a.bearing < b.bearing);
    });
    const std::int32_t n = static_cast<std::int32_t>(items.size());

    // The tree: merged nodes only (a single item is {id -1 - index}), but
    // with one item the tree is that item's node.
    std::vector<TreeNode> tree;
    if (n == 1) {
        tree.push_back({-1, 1, 0, 0, no_child, no_child});
    } else {
        std::vector<TreeNode> sequence;
        sequence.reserve(items.size());
        for (std::int32_t i = 0; i < n; ++i)
            sequence.push_back({-1 - i, 1, i, i, no_child, no_child});
        while (sequence.size() >= 2) {
            const std::size_t length = sequence.size();
            std::size_t best = 0;
            float best_span = span(items, sequence[0].first, sequence[1].last);
            for (std::size_t j = 1; j < length; ++j) {
                const std::size_t k = (j + 1) % length;
                const float s = span(items, sequence[j].first, sequence[k].last);
                if (s < best_span) {
                    best_span = s;
                    best = j;
                }
            }
            const std::size_t k = (best + 1) % length;
            const TreeNode merged{static_cast<std::int32_t>(tree.size()),
                                  sequence[best].count + sequence[k].count,
                                  sequence[best].first,
                                  sequence[k].last,
                                  sequence[best].id,
                                  sequence[k].id};
            tree.push_back(merged);
            sequence[best] = merged;
            sequence.erase(sequence.begin() + static_cast<std::ptrdiff_t>(k));
        }
    }

    std::vector<Range> ranges;
    std::vector<std::int32_t> stack{static_cast<std::int32_t>(tree.size()) - 1};
    while (!stack.empty()) {
        const std::int32_t id = stack.back();
        stack.pop_back();
        if (id < 0) {
            const std::int32_t i = -1 - id;
            ranges.push_back({items[i].bearing, i, i});
            continue;
        }
        const TreeNode& node = tree[static_cast<std::size_t>(id)];
        const float s = span(items, node.first, node.last);
        const bool within = node.count <= max_count && (s <= max_angle || std::isnan(s));
        // A node without children is emitted as it is.
        if (within || node.left == no_child || node.right == no_child) {
            const float wrap = node.last < node.first ? cluster_full_turn : 0.0f;
            ranges.push_back({(items[node.first].bearing + items[node.last].bearing + wrap) * 0.5f,
                              node.first, node.last});
        } else {
            stack.push_back(node.left);
            stack.push_back(node.right);
        }
    }
    std::stable_sort(ranges.begin(), ranges.end(), [n](const Range& a, const Range& b) {
        auto key = [n](const Range& r) { return -(r.last - r.first + (r.last < r.first ? n : 0)); };
        return key(a) < key(b);
    });

    for (const Range& range : ranges) {
        std::int32_t m = range.last - range.first + 1;
        if (m <= 0)
            m += n;
        std::vector<std::int32_t> members;
        for (std::int32_t k = 0; k < m; ++k)
            members.push_back((range.first + k) % n);
        std::stable_sort(members.begin(), members.end(), [&](std::int32_t a, std::int32_t b) {
            return items[a].distance_squared < items[b].distance_squared;
        });
        Cluster cluster;
        cluster.mid_bearing = range.mid;
        cluster.distance = std::sqrt(items[members.front()].distance_squared);
        cluster.direction = {std::cos(range.mid), std::sin(range.mid), 0.0f};
        cluster.position = {centre.x + cluster.direction.x * cluster.distance,
                            centre.y + cluster.direction.y * cluster.distance,
                            centre.z + 0.0f * cluster.distance};
        for (std::int32_t member : members)
            cluster.members.push_back(items[member].input);
        clusters.push_back(std::move(cluster));
    }
    return clusters;
}

} // namespace tvx
