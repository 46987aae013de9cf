/*
 * Matches reverb and echo to where the listener stands. The tree takes the finite points, boxes
 * them and inserts them one by one, cutting a crowded leaf into 27 equal cells; nodes hold indices
 * into the tree's point list, so that list must stay unchanged after construction. A nearest
 * search visits close cells first and skips boxes that cannot beat the best point so far.
 * Milieu::update runs that search once, eases the echo settings toward the result and returns the
 * reverb step for its caller to carry out.
 */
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

// A node without children is a leaf. A split moves its indices down, so each index sits in exactly
// one leaf and inner nodes hold none.
struct MilieuTree::Node
{
    tvx::Vector3 min;
    tvx::Vector3 max;
    std::vector<std::size_t> points;
    // Mutable: the nearest search keeps children sorted nearest-first for
    // the last position asked, which makes the next search cheaper.
    mutable std::vector<std::unique_ptr<Node>> children;

    tvx::Vector3 centre() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2, (min.z + max.z) / 2}; }
    // Clamping p into the box gives the box's closest spot, so a p inside yields 0. With x from 0
    // to 3 and p.x = 5, x adds 2 * 2 = 4.
    float box_distance_squared(const tvx::Vector3& p) const
    {
        const tvx::Vector3 q{std::clamp(p.x, min.x, max.x), std::clamp(p.y, min.y, max.y),
                             std::clamp(p.z, min.z, max.z)};
        return distance_squared(p, q);
    }
    std::size_t count() const
    {
        std::size_t n = 1;
        for (const auto& c : children)
            n += c->count();
        return n;
    }
    // A lone leaf counts as 1 while insert numbers the root 0, so a max_depth of 8 allows at most
    // 9 here.
    int depth() const
    {
        int d = 0;
        for (const auto& c : children)
            d = std::max(d, c->depth());
        return d + 1;
    }
};

namespace {

// Needs at least one index, because it reads front(); insert calls it just after adding one.
bool all_coincide(const std::vector<MilieuPoint>& all, const std::vector<std::size_t>& indices)
{
    const tvx::Vector3& first = all[indices.front()].position;
    for (std::size_t i : indices) {
        const tvx::Vector3& p = all[i].position;
        if (p.x != first.x || p.y != first.y || p.z != first.z)
            return false;
    }
    return true;
}

// Puts point `index` into the leaf below `node` whose box centre is nearest
// (the first of equal ones), splitting that leaf into 3 x 3 x 3 children
// once it holds more than the leaf size.
void insert(const std::vector<MilieuPoint>& all, MilieuTree::Node& node, std::size_t index, int depth)
{
    const tvx::Vector3& p = all[index].position;
    MilieuTree::Node* leaf = &node;
    while (!leaf->children.empty()) {
        MilieuTree::Node* nearest = leaf->children.front().get();
        float nearest_d2 = distance_squared(nearest->centre(), p);
        for (const auto& child : leaf->children) {
            const float d2 = distance_squared(child->centre(), p);
            if (d2 < nearest_d2) {
                nearest_d2 = d2;
                nearest = child.get();
            }
        }
        leaf = nearest;
        ++depth;
    }
    leaf->points.push_back(index);
    // A leaf deep enough, or one whose points all share one position, stays
    // a leaf: splitting could never separate them.
    if (leaf->points.size() <= MilieuTree::leaf_size || depth >= MilieuTree::max_depth ||
        all_coincide(all, leaf->points))
        return;
    std::vector<std::size_t> taken = std::move(leaf->points);
    leaf->points.clear();
    const tvx::Vector3 size{leaf->max.x - leaf->min.x, leaf->max.y - leaf->min.y, leaf->max.z - leaf->min.z};
    // A side from 0 to 9 gives cells 0..3, 3..6 and 6..9. On a side of no length the three centres
    // coincide, and the first cell gets the points.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) {
                auto child = std::make_unique<MilieuTree::Node>();
                child->min = {leaf->min.x + i * size.x / 3, leaf->min.y + j * size.y / 3,
                              leaf->min.z + k * size.z / 3};
                child->max = {leaf->min.x + (i + 1) * size.x / 3, leaf->min.y + (j + 1) * size.y / 3,
                              leaf->min.z + (k + 1) * size.z / 3};
                leaf->children.push_back(std::move(child));
            }
    // The leaf has children by now, so each index goes at least one level down; a child that
    // overfills splits again in the same way.
    for (std::size_t i : taken)
        insert(all, *leaf, i, depth);
}

} // namespace

MilieuTree::MilieuTree(std::vector<MilieuPoint> points) : points_(std::move(points))
{
    // Points with a non-finite coordinate could never be nearest; drop them.
    std::erase_if(points_, [](const MilieuPoint& p) {
        return !std::isfinite(p.position.x) || !std::isfinite(p.position.y) || !std::isfinite(p.position.z);
    });
    if (points_.empty())
        return;
    // The root is a leaf around every point; the points go in one by one.
    root_ = std::make_unique<Node>();
    // The box must be final before the first insert, since each split cuts its cells from it.
    root_->min = root_->max = points_.front().position;
    for (const MilieuPoint& point : points_) {
        const tvx::Vector3& p = point.position;
        root_->min = {std::min(root_->min.x, p.x), std::min(root_->min.y, p.y), std::min(root_->min.z, p.z)};
        root_->max = {std::max(root_->max.x, p.x), std::max(root_->max.y, p.y), std::max(root_->max.z, p.z)};
    }
    for (std::size_t i = 0; i < points_.size(); ++i)
        insert(points_, *root_, i, 0);
}

// Defined here because destroying root_ needs the complete Node, which the header only declares.
MilieuTree::~MilieuTree() = default;

std::size_t MilieuTree::node_count() const
{
    return root_ ? root_->count() : 0;
}

int MilieuTree::depth() const
{
    return root_ ? root_->depth() : 0;
}

static void search(const std::vector<MilieuPoint>& points, const MilieuTree::Node& node,
                   const tvx::Vector3& p, const MilieuPoint*& best, float& best_d2)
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
    // Near cells first shrink best_d2 early, so more of the later boxes fail the test below. This
    // reorders the tree even in a const search, so searches of one tree must not overlap.
    std::stable_sort(node.children.begin(), node.children.end(), [&](const auto& a, const auto& b) {
        return distance_squared(a->centre(), p) < distance_squared(b->centre(), p);
    });
    // With a best point 5 away (25), a box 6 away (36) is skipped with its whole subtree.
    for (const auto& child : node.children)
        if (child->box_distance_squared(p) <= best_d2)
            search(points, *child, p, best, best_d2);
}

const MilieuPoint* MilieuTree::nearest(const tvx::Vector3& position, float* distance) const
{
    // An empty tree leaves *distance unwritten, so callers must check the returned pointer first.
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
    // Only the nearest point is tested against its own range; out of range, the default applies
    // even if a farther point's range would reach the listener.
    const MilieuPoint& target = (found && d < found->range) ? *found : default_point;
    // Each update covers a tenth of the remaining gap: from 500 toward 1000 gives 550, then 595.
    constexpr float t = 0.1f;
    auto mix = [](float a, float b) { return (1 - t) * a + t * b; };
    current.position = {mix(current.position.x, target.position.x),
                        mix(current.position.y, target.position.y),
                        mix(current.position.z, target.position.z)};
    current.echo_distance = mix(current.echo_distance, target.echo_distance);
    current.echo_gain = mix(current.echo_gain, target.echo_gain);
    tvx::Vector3 dir{mix(current.echo_direction.x, target.echo_direction.x),
                     mix(current.echo_direction.y, target.echo_direction.y),
                     mix(current.echo_direction.z, target.echo_direction.z)};
    // Mixing shortens the direction, so it is scaled back to unit length; one too short to divide
    // by becomes zero. From zero toward (1, 0, 0), the mix (0.1, 0, 0) becomes (1, 0, 0) at once.
    const float length = std::sqrt(dir.x * dir.x + dir.y * dir.y + dir.z * dir.z);
    current.echo_direction =
        length < 0.0001f ? tvx::Vector3{} : tvx::Vector3{dir.x / length, dir.y / length, dir.z / length};
    current.environment = target.environment;
    // The name switches at once, unlike the mixed values, and restarts the fade, even one still
    // under way.
    if (current.environment != before)
        blend_timer = 0.0f;
    blend_timer += 0.1f;
    step.environment = current.environment;
    if (blend_timer < 1.0f) {
        step.action = MilieuStep::blend;
        step.amount = blend_timer;
    } else if (blend_timer < 2.0f) {
        step.action = MilieuStep::select;
        // Parking the timer at 2 makes the selection happen once: the next update reaches 2.1 and
        // answers none until the environment changes.
        blend_timer = 2.0f;
    }
    return step;
}

} // namespace openal
