// The foot modifiers' ground probe, cast through the World's physics world:
// a straight ray with every setting of the ray cast at its default except
// the unit slots the modifier names.
#pragma once

#include "animation/ground_probe.h"

namespace tvx {

class WorldGroundProbe : public animation::GroundProbe
{
  public:
    // The first blocking hit between the points; no hit without a physics
    // world.
    animation::GroundHit cast(const Vector3& from, const Vector3& to, std::uint64_t slot_mask) override;
};

} // namespace tvx
