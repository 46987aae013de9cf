/*
 * Wraps a physics ray or sphere cast in a SurfaceCast function that asks its source for the caster
 * on each call and reports the hit's position, normal and size.
 */
#include "effects/particles/surface_cast.h"

#include "physics/physic.h"
#include "physics/ray_cast.h"

namespace tvx {

SurfaceCast world_surface_cast(std::function<SphereCaster*()> source)
{
    return [source = std::move(source)](const Vector3& from, const Vector3& to, float sphere_radius,
                                        std::uint64_t slot_mask, SurfaceHit& hit) {
        SphereCaster* caster = source ? source() : nullptr;
        if (caster == nullptr)
            return false;
        RayCast ray;
        ray.caster = caster;
        // The 64-bit mask is handed over in two halves, so bit 35 of slot_mask becomes bit 3 of
        // the high word.
        ray.slot_mask.low = static_cast<std::uint32_t>(slot_mask);
        ray.slot_mask.high = static_cast<std::uint32_t>(slot_mask >> 32);
        ray.sphere_cast_radius = sphere_radius;
        ray.set_segment_points(from, to);
        const RayCastHit found = ray.cast();
        // On a miss the caller's hit is left as it was.
        if (!found.hit)
            return false;
        hit.point = found.position;
        hit.normal = found.normal;
        hit.size = found.physic != nullptr ? found.physic->bounding_radius() : 0.0f;
        return true;
    };
}

} // namespace tvx
