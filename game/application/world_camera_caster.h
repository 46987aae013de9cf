// The target cameras' sphere casts, cast through the World's physics world:
// the collision controllers see the bodies whose ray types they ask for,
// in the collision slots they name.
#pragma once

#include "cameras/camera_sphere_cast.h"

namespace tvx {

class WorldCameraSphereCaster : public CameraSphereCaster
{
  public:
    CameraCastHit cast(const CameraSphereCast& query) override;
    // The mask the run's body-template database gives the ray type; 0 while
    // there is no database or the type is unknown.
    std::uint32_t ray_type_mask(const std::string& name) override;
};

} // namespace tvx
