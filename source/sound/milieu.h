#pragma once
// Milieu points: positions in the level naming a reverb environment with echo
// settings and a range. A point tree answers the point nearest to the
// listener; the milieu follows it, blending its echo settings each update
// and cross-fading the reverb over nine steps before switching at the tenth.
#include "sound/echo.h"
#include "utility/math/vector3.h"

#include <memory>
#include <string>
#include <vector>

namespace openal {

struct MilieuPoint
{
    tvx::Vector3 position;
    float echo_distance = 500.0f;
    std::string environment;
    tvx::Vector3 echo_direction;
    float echo_gain = 1.0f;
    float range = 1000.0f;
};

class MilieuTree
{
  public:
    static constexpr std::size_t leaf_size = 40;
    // Splits stop at this depth whatever the leaf holds (and never happen
    // for a leaf whose points share one position), so crowded spots end up
    // in one leaf instead of splitting for ever.
    static constexpr int max_depth = 8;

    explicit MilieuTree(std::vector<MilieuPoint> points);
    ~MilieuTree();
    MilieuTree(const MilieuTree&) = delete;
    MilieuTree& operator=(const MilieuTree&) = delete;

    // The nearest point, or null when the tree is empty; `distance` receives
    // its distance.
    const MilieuPoint* nearest(const tvx::Vector3& position, float* distance = nullptr) const;
    std::size_t size() const { return points_.size(); }
    int depth() const;
    // Every node of the tree, leaves (empty ones too) and inner nodes.
    std::size_t node_count() const;

    struct Node;

  private:
    std::vector<MilieuPoint> points_;
    std::unique_ptr<Node> root_;
};

// What the reverb should do after a milieu update.
struct MilieuStep
{
    enum Action
    {
        none,
        blend,
        select
    } action = none;
    float amount = 0.0f; // blend amount toward `environment`
    std::string environment;
};

class Milieu
{
  public:
    MilieuPoint current;
    MilieuPoint default_point;
    // Progress of the reverb cross-fade; from 0, so the first environment
    // met is faded in and then selected like any later change.
    float blend_timer = 0.0f;

    // One update with the listener at `listener`; without a tree nothing
    // changes.
    MilieuStep update(const MilieuTree* tree, const tvx::Vector3& listener);
    EchoSettings echo() const
    {
        return EchoSettings{current.echo_distance, current.echo_direction, current.echo_gain};
    }
};

} // namespace openal
