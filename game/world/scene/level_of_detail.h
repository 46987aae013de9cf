#pragma once
// What the culling manager asks of a level-of-detail set among the objects
// of a group: the set is registered in place of its children (its bounds
// are its root's), and a view pass draws or collects the child the set
// selects, not the set itself. Its model children are culled and lit
// through the set: the group marks them culled-by-group, and the set hands
// its light record on to them.

#include <vector>

namespace tvx {
class Model;
class Renderable;
class RenderSettings;
} // namespace tvx

namespace tvx::culling_manager {

class LevelOfDetail
{
  public:
    virtual ~LevelOfDetail() = default;
    // The child to draw now, or null. With use_cache the last choice is
    // answered as it stands (a pass that must not change the owner's level
    // of detail, such as the shadow casters'); without, the choice is made
    // for the camera of the settings and lowers the owner's wanted level.
    virtual Renderable* select_lod(bool use_cache, const RenderSettings* settings) = 0;
    // The children that are models, in entry order.
    virtual std::vector<Model*> lod_models() const = 0;
};

} // namespace tvx::culling_manager
