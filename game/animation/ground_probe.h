#pragma once
// How the foot modifiers ask the world about the ground: a straight ray from
// one point to another against a set of unit slots, answering the first hit.
// The world side implements it over its physics ray casts; the animation side
// never sees the physics world.

#include "utility/math/vector3.h"

#include <cstdint>
#include <string>

namespace tvx::animation {

struct GroundHit
{
    bool hit = false;
    Vector3 position;
    Vector3 normal;
};

class GroundProbe
{
  public:
    virtual ~GroundProbe() = default;
    // The first hit of the ray from `from` to `to` on bodies of the slots set
    // in slot_mask (bit n = slot n).
    virtual GroundHit cast(const Vector3& from, const Vector3& to, std::uint64_t slot_mask) = 0;
};

// Blank-separated slot numbers (only ' ' separates), each read as its leading
// decimal digits (0 when none); numbers outside 0 to 63 set nothing. A text
// without pieces gives default_mask.
std::uint64_t parse_slot_list(const std::string& text, std::uint64_t default_mask);

} // namespace tvx::animation
