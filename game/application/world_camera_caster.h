// The target cameras' sphere casts, cast through the World's physics world:
// the collision controllers see the bodies whose ray types they ask for,
// in the collision slots they name.
#pragma once

#include "cameras/camera_sphere_cast.h"
#include "physics/ray_cast.h"

namespace tvx {

class BodyTemplateDatabase;

class WorldCameraSphereCaster : public CameraSphereCaster
{
  public:
    // The ray types are looked up in the run's body-template database;
    // casts go through the caster the source answers (the application's
    // World's).
    WorldCameraSphereCaster(BodyTemplateDatabase& body_templates, SphereCasterSource caster)
        : body_templates_(body_templates), caster_(std::move(caster))
    {}

    CameraCastHit cast(const CameraSphereCast& query) override;
    // The mask the body-template database gives the ray type; 0 when the
    // type is unknown.
    std::uint32_t ray_type_mask(const std::string& name) override;

  private:
    BodyTemplateDatabase& body_templates_;
    SphereCasterSource caster_;
};

} // namespace tvx
