#pragma once
// A run of a unit's scene objects from an end object (a foot, a hand) up to
// the top of the unit's hierarchy, with a local and a world transform per
// object. The local transforms come from the blended pose for objects that
// are bones of the animatable set and from the objects themselves otherwise.
// Users read the pose, turn local transforms into world ones, read or change
// the world transforms and turn them back; the chain remembers which of the
// two is current so that each conversion runs only when needed.
//
// Matrices are row-vector form (v' = v x M, translation in row 3).

#include "utility/math/matrix4.h"

#include <cstdint>
#include <vector>

namespace tvx {
class Object3D;
}

namespace tvx::animation {

class AnimatableSet;
class AnimatedUnit;
struct BonePose;

class ObjectChain
{
  public:
    struct Link
    {
        Matrix4 local;
        // Always the identity here; kept so that callers can multiply by it.
        Matrix4 offset;
        Matrix4 inverse_offset;
        bool offset_flag = false;
        Matrix4 chain_world;
        Matrix4 world;
        std::int32_t bone_index = -1;
        Object3D* object = nullptr;
    };

    enum State : std::uint32_t
    {
        world_current = 0,
        local_current = 1
    };

    // Walks up from `end` while the unit (when given) answers each object's
    // name with that very object. A null end gives an empty chain.
    ObjectChain(AnimatedUnit* unit, Object3D* end, const AnimatableSet* set);

    void read_pose(const std::vector<BonePose>& pose);
    void update_world();
    void update_local();

    Matrix4& world(std::size_t i) { return links[i].world; }
    Matrix4& local(std::size_t i) { return links[i].local; }
    std::size_t size() const { return links.size(); }
    bool empty() const { return links.empty(); }
    // The link of a bone of the set; -1 when none (or out of the set).
    std::int32_t link_of_bone(std::int32_t bone) const
    {
        return bone >= 0 && std::size_t(bone) < link_index_by_bone.size()
                   ? link_index_by_bone[std::size_t(bone)]
                   : -1;
    }

    std::vector<std::int32_t> link_index_by_bone;
    std::vector<Link> links;
    std::uint32_t state = local_current;
    bool animated = false;
};

} // namespace tvx::animation
