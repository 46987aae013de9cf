#pragma once
// Occlusion of sounds by level geometry: a ray from the listener to the sound
// and how far before the sound it is stopped give a raw occlusion, smoothed
// over evaluations and turned into an obstruction level in millibels.
//
// The ray goes through the small OcclusionRay interface: the application
// installs one that casts through the World's physics world (sound sits
// below the World and knows nothing of it); the plane-wall caster below
// answers from a list of walls, for tests and tools without a World.
#include "script/script_value.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace openal {

// Casts the occlusion ray; the hit's distance from `from`, or none.
class OcclusionRay
{
  public:
    virtual ~OcclusionRay() = default;
    virtual std::optional<float> cast(const tvx::Vector3& from, const tvx::Vector3& to) = 0;
    // The collision slots the ray sees, as the script named them (slot
    // numbers or tables of them; none: every slot). Casters without slots
    // ignore them.
    virtual void set_slot_mask(const tvx::script::ScriptValueVector& /*slots*/) {}
};

// Stand-in ray caster: infinite walls, each the plane at coordinate `at` on
// one axis (0 = x, 1 = y, 2 = z).
class PlaneWallRay : public OcclusionRay
{
  public:
    struct Wall
    {
        int axis = 0;
        float at = 0.0f;
    };
    std::vector<Wall> walls;
    std::optional<float> cast(const tvx::Vector3& from, const tvx::Vector3& to) override;
};

struct OcclusionState
{
    float smoothed = -1.0f; // negative: no value yet
    std::int32_t countdown = 0;
    bool inverted = false;
};

class Occlusion
{
  public:
    static constexpr std::int32_t interval = 3;

    float maximum_attenuation = 0.9683772f;
    float near = 300.0f;
    float far = 1000.0f;
    float hit_padding = 50.0f;

    // m decibels: 1 - 10^(-m/20), at most full (1) and never below 0, so a
    // negative value cannot boost the sound.
    void set_maximum(float decibels);
    void set_range(float near_distance, float far_distance);

    // The range factor for a sound at distance d: 0 before near, rising to 1
    // at far; with far not beyond near, 1 from near on.
    float range_factor(float d) const;

    // Evaluates one sound: updates the state (smoothing 0.8 old / 0.2 new,
    // countdown reset) and answers the obstruction in millibels (0 or below).
    std::int32_t evaluate(const tvx::Vector3& listener, const tvx::Vector3& position, OcclusionState& state,
                          OcclusionRay& ray) const;

    // Millibels of an occlusion amount in 0..1.
    std::int32_t level_millibels(float occlusion) const;
};

} // namespace openal
