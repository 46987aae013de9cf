// Clustering by bearing: items seen from a centre are sorted by their
// bearing in the x-y plane, merged pairwise around the circle into a tree
// (the neighbouring pair of smallest angular span first), and the tree is
// cut into the largest subtrees within a member count and an angular
// width. Clusters come largest first; members nearest first.
#pragma once

#include "utility/math/vector3.h"

#include <cstdint>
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

// max_angle in degrees. A single item always makes one cluster, whatever
// the limits; NaN bearings sort last.
std::vector<Cluster> cluster_by_bearing(const std::vector<Vector3>& positions, const Vector3& centre,
                                        std::int32_t max_count, float max_angle_degrees);

} // namespace tvx
