/*
 * Builds a top-down list of links from an end object and converts between local and world
 * transforms along it. Reading a pose refreshes the locals, update_world multiplies them down the
 * chain, and update_local recovers locals from world matrices the caller has changed. The state
 * flag lets a repeated conversion return early, but changing a matrix through the accessors does
 * not set it, so world edits belong between update_world and update_local.
 */
#include "animation/object_chain.h"

#include "animation/animation_definitions.h"
#include "animation/animation_mixer.h"
#include "animation/state_machine_instance.h"
#include "scene/object3d.h"

#include <deque>
#include <utility>

namespace tvx::animation {

ObjectChain::ObjectChain(AnimatedUnit* unit, Object3D* end, const AnimatableSet* set)
{
    std::deque<std::pair<Object3D*, std::int32_t>> found;
    // A parent loop cannot be built in the scene graph, but the walk is
    // bounded all the same.
    std::size_t guard = 0;
    // The walk goes upwards but inserts at the front, so link 0 is the topmost object and the last
    // link is the end object. It stops at the first object the unit does not return for that name.
    for (Object3D* object = end; object != nullptr && guard < 4096; object = object->parent, ++guard) {
        if (unit != nullptr && unit->find_object(object->name) != object)
            break;
        std::int32_t bone = set != nullptr ? set->index_of(object->name) : -1;
        if (bone != -1)
            animated = true;
        found.emplace_front(object, bone);
    }
    // One slot per bone of the set, with -1 for bones that are not on this chain.
    link_index_by_bone.assign(set != nullptr ? std::size_t(set->entry_count()) : 0u, -1);
    links.reserve(found.size());
    for (const auto& [object, bone] : found) {
        Link link;
        link.local = object->local;
        link.offset = Matrix4::identity();
        link.inverse_offset = link.offset;
        link.inverse_offset.invert();
        link.offset_flag = !(link.offset == Matrix4::identity());
        link.chain_world = object->world;
        link.world = object->world;
        link.bone_index = bone;
        link.object = object;
        if (bone >= 0 && std::size_t(bone) < link_index_by_bone.size())
            link_index_by_bone[std::size_t(bone)] = static_cast<std::int32_t>(links.size());
        links.push_back(link);
    }
    state = local_current;
}

void ObjectChain::read_pose(const std::vector<BonePose>& pose)
{
    // Objects that are no bones, or whose pose record is not valid, fall back to their scene
    // transform. World matrices stay stale until update_world, which overwrites any world edits
    // not yet converted.
    for (Link& link : links) {
        if (link.bone_index >= 0 && std::size_t(link.bone_index) < pose.size() &&
            pose[std::size_t(link.bone_index)].valid != 0) {
            const BonePose& record = pose[std::size_t(link.bone_index)];
            link.local.set_rotation_translation(record.rotation, record.position);
        } else {
            link.local = link.object->local;
        }
    }
    state = local_current;
}

void ObjectChain::update_world()
{
    if (state == world_current)
        return;
    for (std::size_t i = 0; i < links.size(); ++i) {
        Link& link = links[i];
        // The top link hangs from its scene parent's world matrix, as that parent is not part of
        // the chain.
        if (i == 0)
            link.chain_world =
                link.object->parent != nullptr ? link.local * link.object->parent->world : link.local;
        else
            link.chain_world = link.local * links[i - 1].chain_world;
        link.world = link.chain_world;
    }
    state = world_current;
}

void ObjectChain::update_local()
{
    if (state == local_current)
        return;
    for (std::size_t i = 0; i < links.size(); ++i) {
        Link& link = links[i];
        // Going top-down, the link above already holds its edited world matrix here. World
        // positions below an edit therefore stay put and the locals absorb it: with links at x 10
        // and 13, moving the first to 12 changes the second's local x from 3 to 1, if neither is
        // rotated.
        link.chain_world = link.world;
        Matrix4 above;
        if (i == 0) {
            if (link.object->parent == nullptr) {
                link.local = link.chain_world;
                continue;
            }
            above = link.object->parent->world;
        } else {
            above = links[i - 1].chain_world;
        }
        // Since world = local x above, the local is world x inverse(above); the order of the
        // factors matters.
        above.invert();
        link.local = link.chain_world * above;
    }
    state = local_current;
}

} // namespace tvx::animation
