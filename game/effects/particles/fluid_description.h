// What a fluid effect's `fluid` element says about its simulation: the
// fluid's values, its gravity, which bodies around the first spawn it meets
// and the particle groups and emitters every spawn adds. The definition
// reads it once, when it is read itself; every fluid world of the
// definition starts from it.
//
// Bad values: counts are clamped (max_particles to 0..65535, a group's num
// to the fluid's limit), values that are not finite keep their defaults;
// each is noted with the element it stands in.
#pragma once

#include "physics/slot_mask.h"
#include "platform/particle_physics/fluid.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tvx {

class XMLNode;

struct FluidParticleGroup
{
    std::int32_t num = 1;
    Vector3 velocity;
    Vector3 random_velocity;
    Vector3 position;
    Vector3 random_position;
};

struct FluidEmitterRecord
{
    // Engine units, in the effect's frame.
    Vector3 position;
    plat::effects::FluidEmitterDescriptor emitter;
};

// Receives a problem of the element being read.
using FluidProblemNote = std::function<void(const XMLNode& element, const std::string& text)>;

struct FluidDescription
{
    float particle_life_time = 1.0f;
    plat::effects::FluidDescriptor fluid;
    // Engine units per second squared.
    Vector3 gravity{0.0f, 0.0f, -981.0f};
    SlotMask slot_mask = SlotMask::all();
    float mirror_radius = 2000.0f;
    bool dynamic = true;
    bool collide_as_ray = true;
    std::int32_t max_mesh_vertices_soft = 500;
    std::int32_t max_mesh_vertices_hard = 1000;
    // Square engine units.
    float min_area = 5000.0f;
    std::vector<FluidParticleGroup> groups;
    std::vector<FluidEmitterRecord> emitters;
    // Whether the effects physics used hardware when the description was
    // read.
    bool hardware = false;

    // Defaults (a fluid without "fluid_properties" keeps 65535 particles and
    // SPH), then the element's children; problems go to the note.
    static FluidDescription read(const XMLNode& fluid, const FluidProblemNote& note = {});
};

} // namespace tvx
