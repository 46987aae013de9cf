/*
 * Casts a camera's sphere query as a physics ray with a radius and copies the hit into the
 * cameras' own result type.
 */
#include "application/world_camera_caster.h"

#include "physics/body_template.h"
#include "physics/ray_cast.h"

namespace tvx {

CameraCastHit WorldCameraSphereCaster::cast(const CameraSphereCast& query)
{
    // Ends less than 0.0001 apart give no usable direction, so they count as no hit.
    if ((query.to - query.from).length_squared() < 1e-8f)
        return {};
    RayCast ray;
    ray.caster = caster_ ? caster_() : nullptr;
    ray.set_segment_points(query.from, query.to);
    ray.sphere_cast_radius = query.radius;
    ray.ray_type_include = query.include_mask;
    ray.ray_type_exclude = query.exclude_mask;
    // The 64-bit mask is split in two: bit 32 of the query becomes bit 0 of the high half.
    ray.slot_mask.low = static_cast<std::uint32_t>(query.slot_mask);
    ray.slot_mask.high = static_cast<std::uint32_t>(query.slot_mask >> 32);
    const RayCast::Hit hit = ray.cast();
    CameraCastHit out;
    if (hit.hit) {
        out.hit = true;
        out.fraction = hit.fraction;
        out.normal = hit.normal;
    }
    return out;
}

std::uint32_t WorldCameraSphereCaster::ray_type_mask(const std::string& name)
{
    return body_templates_.ray_type_mask(name);
}

} // namespace tvx
