/*
 * Runs a foot probe as a RayCast between two points, fetching the caster anew for each cast and
 * copying position and normal only on a hit.
 */
#include "world/world_ground_probe.h"

#include "physics/ray_cast.h"

namespace tvx {

animation::GroundHit WorldGroundProbe::cast(const Vector3& from, const Vector3& to, std::uint64_t slot_mask)
{
    RayCast query;
    query.caster = caster_ ? caster_() : nullptr;
    query.set_segment_points(from, to);
    // Bits 0 to 31 go into the low half and 32 to 63 into the high one.
    query.slot_mask.low = static_cast<std::uint32_t>(slot_mask);
    query.slot_mask.high = static_cast<std::uint32_t>(slot_mask >> 32);
    const RayCast::Hit hit = query.cast();
    animation::GroundHit ground;
    ground.hit = hit.hit;
    if (hit.hit) {
        ground.position = hit.position;
        ground.normal = hit.normal;
    }
    return ground;
}

} // namespace tvx
