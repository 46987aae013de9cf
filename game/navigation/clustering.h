// Clustering by bearing: items seen from a centre are sorted by their
// bearing in the x-y plane, merged pairwise around the circle into a tree
// (the neighbouring pair of smallest angular span first), and the tree is
// cut into the largest subtrees within a member count and an angular
// width. Clusters come largest first; members nearest first.
#pragma once

#include "utility/math/vector3.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace tvx {

struct Cluster
{
    // Input indices of the members, nearest first.
    std::vector<std::int32_t> members;
    float mid_bearing = 0.0f;
    // From the centre to the nearest member.
    float distance = 0.0f;
    Vector3 direction;
    Vector3 position;
};

// 2 pi as a 32-bit float.
constexpr float cluster_full_turn = 6.2831855f;

// A child id that names no node.
constexpr std::int32_t cluster_no_child = std::numeric_limits<std::int32_t>::min();

// One node of the merge tree.
struct ClusterTreeNode
{
    // The node's index in the tree; a single item is -1 - its index.
    std::int32_t id;
    std::int32_t count;
    // The items covered, from first round the circle to last (last is below
    // first when the node wraps through the back).
    std::int32_t first;
    std::int32_t last;
    // The ids of the two nodes merged; cluster_no_child for none.
    std::int32_t left;
    std::int32_t right;
};

// Merges the items, given by their bearings in ascending order, pairwise
// round the circle: each time the neighbouring pair of the smallest span,
// the first in the sequence on equal spans; a NaN span is merged only when
// the sequence's first pair has it. The root is the last node; one item
// gives its own single node, none an empty tree. O(n log n).
std::vector<ClusterTreeNode> build_cluster_tree(const std::vector<float>& sorted_bearings);

// max_angle in degrees. A single item always makes one cluster, whatever
// the limits; NaN bearings sort last.
std::vector<Cluster> cluster_by_bearing(const std::vector<Vector3>& positions, const Vector3& centre,
                                        std::int32_t max_count, float max_angle_degrees);

} // namespace tvx
