/*
 * Freezes a unit's current pose: capture stores one position and one rotation per entry of the
 * animatable set, and the evaluate methods hand these back by entry index, whatever channel or
 * time is asked for.
 */
#include "animation/snapshot_animation.h"

#include "animation/animation_definitions.h"
#include "animation/state_machine_instance.h"
#include "scene/object3d.h"

namespace tvx::animation {

idstring SnapshotAnimation::name() const
{
    static const idstring snapshot_name("<snapshot>");
    return snapshot_name;
}

void SnapshotAnimation::capture(const AnimatableSet* animatable_set, AnimatedUnit* unit)
{
    set = animatable_set;
    positions.clear();
    rotations.clear();
    if (set == nullptr || unit == nullptr)
        return;
    root.set_rotation_translation(unit->local_rotation(), unit->base_position());
    Matrix4 inverse_root = root;
    inverse_root.invert();
    for (const AnimatableEntry& entry : set->entries) {
        const Object3D* object = unit->find_object(entry.name);
        if (object == nullptr) {
            // An entry without an object still takes a slot, so that an index into the set stays
            // an index into both lists.
            positions.emplace_back();
            rotations.emplace_back();
            continue;
        }
        Matrix4 t = entry.root ? object->world * inverse_root : object->local;
        if (entry.root) {
            // Sets the fourth column to exact affine values, clearing rounding left by the
            // inversion.
            t.m[3] = 0.0f;
            t.m[7] = 0.0f;
            t.m[11] = 0.0f;
            t.m[15] = 1.0f;
        }
        GQuat q;
        q.set_from_matrix(t);
        positions.push_back(t.translation());
        rotations.push_back(q);
    }
}

void SnapshotAnimation::evaluate(std::int32_t entry, std::int32_t, float, GQuat& out)
{
    // An index out of range leaves out as the caller set it.
    if (entry >= 0 && std::size_t(entry) < rotations.size())
        out = rotations[std::size_t(entry)];
}

void SnapshotAnimation::evaluate_position(std::int32_t entry, std::int32_t, float, Vector3& out)
{
    if (entry >= 0 && std::size_t(entry) < positions.size())
        out = positions[std::size_t(entry)];
}

} // namespace tvx::animation
