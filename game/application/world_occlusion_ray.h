// The sound device's occlusion ray, cast through the World's physics world:
// it sees the bodies whose ray types include "sound", in the collision
// slots the scripts gave the sound device (every slot until they do).
#pragma once

#include "physics/ray_cast.h"
#include "physics/slot_mask.h"
#include "sound/occlusion.h"

#include <cstdint>
#include <optional>

namespace tvx {

class BodyTemplateDatabase;

class WorldOcclusionRay : public openal::OcclusionRay
{
  public:
    // Casts go through the caster the source answers (the application's
    // World's); the ray type "sound" is looked up in the run's body
    // templates.
    WorldOcclusionRay(BodyTemplateDatabase& body_templates, SphereCasterSource caster)
        : body_templates_(body_templates), caster_(std::move(caster))
    {}

    // The distance from `from` to the first blocking hit, or none.
    std::optional<float> cast(const Vector3& from, const Vector3& to) override;
    void set_slot_mask(const script::ScriptValueVector& slots) override;
    const SlotMask& slot_mask() const { return slots_; }

  private:
    BodyTemplateDatabase& body_templates_;
    SphereCasterSource caster_;
    SlotMask slots_ = SlotMask::all();
    // The ray-type bit of "sound", looked up on first use.
    std::uint32_t sound_mask_ = 0;
    bool looked_up_ = false;
};

} // namespace tvx
