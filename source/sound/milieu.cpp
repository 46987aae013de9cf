#include "sound/milieu.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace openal {
namespace {

float distance_squared(const tvx::Vector3& a, const tvx::Vector3& b)
{
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

} // namespace

struct MilieuTree::Node
{
    tvx::Vector3 min;
    tvx::Vector3 max;
    std::vector<std::size_t> points;
    // Mutable: the nearest search keeps children sorted nearest-first for
    // the last position asked, which makes the next search cheaper.
    mutable std::vector<std::unique_ptr<Node>> children;

    tvx::Vector3 centre() const
    {
        return {(min.x + max.x) / 2, (min.y + max.y) / 2, (min.z + max.z) / 2};
    }
    float box_distance_squared(const tvx::Vector3& p) const
    {
        const tvx::Vector3 q{std::clamp(p.x, min.x, max.x), std::clamp(p.y, min.y, max.y),
                             std::clamp(p.z, min.z, max.z)};
        return distance_squared(p, q);
    }
    int depth() const
    {
        int d = 0;
        for (const auto& c : children)
            d = std::max(d, c->depth());
        return d + 1;
    }
};

static std::unique_ptr<MilieuTree::Node> build_node(const std::vector<MilieuPoint>& all,
                                                    std::vector<std::size_t> indices, int depth)
{
    auto node = std::make_unique<MilieuTree::Node>();
    node->min = node->max = all[indices.front()].position;
    for (std::size_t i : indices) {
        const auto& p = all[i].position;
        node->min = {std::min(node->min.x, p.x), std::min(node->min.y, p.y), std::min(node->min.z, p.z)};
        node->max = {std::max(node->max.x, p.x), std::max(node->max.y, p.y), std::max(node->max.z, p.z)};
    }
    if (indices.size() <= MilieuTree::leaf_size || depth >= MilieuTree::max_depth) {
        node->points = std::move(indices);
        return node;
    }
    auto cell = [&](float v, float lo, float hi) {
        if (!(hi > lo))
            return 0;
        return std::clamp(static_cast<int>((v - lo) / (hi - lo) * 3.0f), 0, 2);
    };
    std::vector<std::size_t> cells[27];
    for (std::size_t i : indices) {
        const auto& p = all[i].position;
        const int c = cell(p.x, node->min.x, node->max.x) + 3 * cell(p.y, node->min.y, node->max.y) +
                      9 * cell(p.z, node->min.z, node->max.z);
        cells[c].push_back(i);
    }
    for (auto& c : cells)
        if (c.size() == indices.size()) {
            // Every point in one cell: they cannot be told apart, keep a leaf.
            node->points = std::move(indices);
            return node;
        }
    for (auto& c : cells)
        if (!c.empty())
            node->children.push_back(build_node(all, std::move(c), depth + 1));
    return node;
}

MilieuTree::MilieuTree(std::vector<MilieuPoint> points) : points_(std::move(points))
{
    // Points with a non-finite coordinate could never be nearest; drop them.
    std::erase_if(points_, [](const MilieuPoint& p) {
        return !std::isfinite(p.position.x) || !std::isfinite(p.position.y) || !std::isfinite(p.position.z);
    });
    if (points_.empty())
        return;
    std::vector<std::size_t> all(points_.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = i;
    root_ = build_node(points_, std::move(all), 0);
}

MilieuTree::~MilieuTree() = default;

int MilieuTree::depth() const
{
    return root_ ? root_->depth() : 0;
}

static void search(const std::vector<MilieuPoint>& points, const MilieuTree::Node& node, const tvx::Vector3& p,
                   const MilieuPoint*& best, float& best_d2)
{
    for (std::size_t i : node.points) {
        const float d2 = distance_squared(points[i].position, p);
        if (d2 < best_d2) {
            best_d2 = d2;
            best = &points[i];
        }
    }
    if (node.children.empty())
        return;
    std::stable_sort(node.children.begin(), node.children.end(), [&](const auto& a, const auto& b) {
        return distance_squared(a->centre(), p) < distance_squared(b->centre(), p);
    });
    for (const auto& child : node.children)
        if (child->box_distance_squared(p) <= best_d2)
            search(points, *child, p, best, best_d2);
}

const MilieuPoint* MilieuTree::nearest(const tvx::Vector3& position, float* distance) const
{
    if (!root_)
        return nullptr;
    const MilieuPoint* best = nullptr;
    float best_d2 = FLT_MAX;
    search(points_, *root_, position, best, best_d2);
    if (distance)
        *distance = std::sqrt(best_d2);
    return best;
}

MilieuStep Milieu::update(const MilieuTree* tree, const tvx::Vector3& listener)
{
    MilieuStep step;
    if (!tree)
        return step;
    const std::string before = current.environment;
    float d = 0.0f;
    const MilieuPoint* found = tree->nearest(listener, &d);
    const MilieuPoint& target = (found && d < found->range) ? *found : default_point;
    constexpr float t = 0.1f;
    auto mix = [](float a, float b) { return (1 - t) * a + t * b; };
    current.position = {mix(current.position.x, target.position.x), mix(current.position.y, target.position.y),
                        mix(current.position.z, target.position.z)};
    current.echo_distance = mix(current.echo_distance, target.echo_distance);
    current.echo_gain = mix(current.echo_gain, target.echo_gain);
    tvx::Vector3 dir{mix(current.echo_direction.x, target.echo_direction.x),
                     mix(current.echo_direction.y, target.echo_direction.y),
                     mix(current.echo_direction.z, target.echo_direction.z)};
    const float length = std::sqrt(dir.x * dir.x + dir.y * dir.y + dir.z * dir.z);
    current.echo_direction = length < 0.0001f ? tvx::Vector3{} : tvx::Vector3{dir.x / length, dir.y / length, dir.z / length};
    current.environment = target.environment;
    if (current.environment != before)
        blend_timer = 0.0f;
    blend_timer += 0.1f;
    step.environment = current.environment;
    if (blend_timer < 1.0f) {
        step.action = MilieuStep::blend;
        step.amount = blend_timer;
    } else if (blend_timer < 2.0f) {
        step.action = MilieuStep::select;
        blend_timer = 2.0f;
    }
    return step;
}

} // namespace openal
