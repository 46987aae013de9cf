// What a particle effect's `novodex` elements say about its particle
// world: the particles' actors (shape, material, body values, limits,
// collision effects) and which bodies are mirrored around a spawn point.
// The effect's definition reads them once, every `novodex` child in order
// (a later one sets only the keys it has); every world it makes starts
// from them.
#pragma once

#include "physics/slot_mask.h"
#include "script/strings/id_string.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <functional>
#include <string>

namespace tvx {

class XMLNode;

// Hears of a value a `novodex` element gives that is not taken as written
// (the element, and what was done instead).
using ParticleWorldProblemNote = std::function<void(const XMLNode& element, const std::string& text)>;

struct NovodexParticleParameters
{
    enum Shape : std::int32_t
    {
        box = 0,
        sphere = 1,
        capsule = 2,
        havok = 3,
        edgy_box = 4,
    };

    float restitution = 0.5f;
    float static_friction = 0.5f;
    float dynamic_friction = 0.5f;
    float radius = 10.0f;
    bool internal_collision = false;
    std::int32_t shape = sphere;
    Vector3 dimensions;
    // Degrees per second.
    float spin_min = 0.0f;
    float spin_max = 0.0f;
    std::int32_t max_particles = 200;
    float fade_out_time = 0.5f;
    float angular_damping = 0.05f;
    float linear_damping = 0.0f;
    float mass = 1.0f;
    // Degrees per second; the files may leave it out: 400 is about the
    // kit's own limit.
    float max_angular_velocity = 400.0f;
    // Engine units and degrees per second; negative: the kit's own values.
    float sleep_linear_velocity = -100.0f;
    float sleep_angular_velocity = -57.29578f;
    bool kill_sleeping = true;
    script::idstring collision_effect;
    float collision_effect_filter = 0.0f;
    float collision_effect_quiet_time = 0.0f;
    float stage_time = 0.0f;
    std::int32_t max_start_per_frame = 50;
    script::idstring unit;
    script::idstring body;

    // Each key present; counts clamped to 0..100000, values that are not
    // finite ignored (both told to `note`, naming the key and the value),
    // an unknown shape word leaves the shape.
    void load(const XMLNode& element, const ParticleWorldProblemNote& note = {});
};

// Which bodies are mirrored around a spawn point.
struct NovodexParticleSampling
{
    SlotMask slot_mask = SlotMask::all();
    float mirror_radius = 300.0f;
    // Moving bodies are mirrored as moving (else every mirror is static).
    bool dynamic = true;

    // A mirror_radius that is not finite is ignored and told to `note`.
    void load(const XMLNode& element, const ParticleWorldProblemNote& note = {});
};

} // namespace tvx
