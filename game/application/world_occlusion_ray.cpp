/*
 * Answers how far a sound's path runs before something blocks it, by casting a plain ray against
 * bodies of the "sound" ray type.
 */
#include "application/world_occlusion_ray.h"

#include "physics/body_template.h"
#include "physics/ray_cast.h"

namespace tvx {

std::optional<float> WorldOcclusionRay::cast(const Vector3& from, const Vector3& to)
{
    // A separate flag marks the lookup as done, so a mask of 0 is not looked up again.
    if (!looked_up_) {
        sound_mask_ = body_templates_.ray_type_mask("sound");
        looked_up_ = true;
    }
    RayCast query;
    query.caster = caster_ ? caster_() : nullptr;
    query.set_segment_points(from, to);
    query.ray_type_include = sound_mask_;
    query.slot_mask = slots_;
    const RayCast::Hit hit = query.cast();
    if (!hit.hit)
        return std::nullopt;
    return hit.distance;
}

void WorldOcclusionRay::set_slot_mask(const script::ScriptValueVector& slots)
{
    slots_ = SlotMask::from_arguments(slots.data(), slots.size());
}

} // namespace tvx
