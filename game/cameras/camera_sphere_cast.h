#pragma once
// What the collision controllers of target cameras need of the world: one
// sphere cast and the masks of named ray types. The world installs its
// caster; until it does (and in tools without a world) a caster that never
// hits is used, so cameras simply do not collide.

#include "utility/math/vector3.h"

#include <cstdint>
#include <string>

namespace tvx {

struct CameraSphereCast
{
    Vector3 from;
    Vector3 to;
    float radius = 0.0f;
    std::uint32_t include_mask = 0;
    std::uint32_t exclude_mask = 0;
    std::uint64_t slot_mask = ~std::uint64_t{0};
};

struct CameraCastHit
{
    bool hit = false;
    // Along the cast, 0 at its start and 1 at its end.
    float fraction = 1.0f;
    // The surface normal at the hit, facing the cast's start.
    Vector3 normal;
};

class CameraSphereCaster
{
  public:
    virtual ~CameraSphereCaster() = default;
    // The first obstacle along the cast; a cast shorter than 0.0001 hits
    // nothing.
    virtual CameraCastHit cast(const CameraSphereCast& query) = 0;
    // The mask of one ray type; 0 for an unknown name.
    virtual std::uint32_t ray_type_mask(const std::string& name) = 0;
};

// Never hits; every ray type is bit 1.
class NullCameraSphereCaster : public CameraSphereCaster
{
  public:
    CameraCastHit cast(const CameraSphereCast&) override { return {}; }
    std::uint32_t ray_type_mask(const std::string&) override { return 1u; }
};

// The caster of the running world, or the null caster.
CameraSphereCaster& camera_sphere_caster();
// Installs a caster (not owned); null restores the null caster.
void set_camera_sphere_caster(CameraSphereCaster* caster);

} // namespace tvx
