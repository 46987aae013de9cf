// The foot modifiers' ground probe, cast through the World's physics world:
// a straight ray with every setting of the ray cast at its default except
// the unit slots the modifier names.
#pragma once

#include "animation/ground_probe.h"
#include "physics/ray_cast.h"

namespace tvx {

class WorldGroundProbe : public animation::GroundProbe
{
  public:
    // The ray-cast service is asked for on each cast (a unit's World may go
    // before the unit).
    explicit WorldGroundProbe(SphereCasterSource caster) : caster_(std::move(caster)) {}

    // The first blocking hit between the points; no hit without a caster or
    // a physics world.
    animation::GroundHit cast(const Vector3& from, const Vector3& to, std::uint64_t slot_mask) override;

  private:
    SphereCasterSource caster_;
};

} // namespace tvx
