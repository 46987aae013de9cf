#pragma once
// A still animation holding the pose a unit had at one moment: the snapshot
// state captures it when entered and plays it, so that whatever the unit did
// is held and later blended away from. Bones flagged root in the animatable
// set are kept relative to the unit's root transform, the others relative to
// their parent object. A bone the unit has no object for holds the origin
// and the identity rotation.

#include "animation/animation.h"
#include "utility/math/gquat.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"

#include <vector>

namespace tvx::animation {

class AnimatedUnit;

class SnapshotAnimation : public AnimationBase
{
  public:
    static constexpr float snapshot_length = 10000.0f;

    // Fills the data from the unit's current objects.
    void capture(const AnimatableSet* set, AnimatedUnit* unit);

    const AnimatableSet* animatable_set() const override { return set; }
    // "<snapshot>".
    idstring name() const override;
    void evaluate(std::int32_t entry, std::int32_t channel, float time, GQuat& out) override;
    void evaluate_position(std::int32_t entry, std::int32_t channel, float time, Vector3& out) override;
    using AnimationBase::evaluate;
    float length() const override { return snapshot_length; }

    const AnimatableSet* set = nullptr;
    std::vector<Vector3> positions;
    std::vector<GQuat> rotations;
    Matrix4 root;
};

} // namespace tvx::animation
