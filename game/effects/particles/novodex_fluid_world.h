// The fluid world of fluid effects on the effect scenes: a fluid of our own
// solver in a mirror scene of the effects physics, read from the effect's
// `fluid` element. Every spawn places the element's particle groups and
// starts its emitters at the spawn frame (at most nine emitters live; the
// oldest goes first); the scene steps the fluid each frame, and before
// each step the world grows the buffer the fluid writes its particles into
// (50 records, then twice plus 50 whenever more than 80 percent are used,
// never past the particle limit plus 50). Fluid positions are absolute:
// engine positions x 0.01.
//
// Bad values: counts are clamped (max_particles to 0..65535, a group's num
// to the fluid's limit), values that are not finite keep their defaults.
#pragma once

#include "effects/fluid_effect.h"
#include "physics/novodex_interface.h"
#include "platform/effects_physics/fluid.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace tvx {

class NovodexFluidScene;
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

struct FluidDescription
{
    float particle_life_time = 1.0f;
    plat::effects::FluidDescriptor fluid;
    // Engine units per second squared.
    Vector3 gravity{0.0f, 0.0f, -981.0f};
    float mirror_radius = 2000.0f;
    bool dynamic = true;
    bool collide_as_ray = true;
    float min_area = 5000.0f;
    std::vector<FluidParticleGroup> groups;
    std::vector<FluidEmitterRecord> emitters;
    bool hardware = false;

    // Defaults (a fluid without "fluid_properties" keeps 65535 particles and
    // SPH), then the element's children.
    static FluidDescription read(const XMLNode& fluid);
};

class NovodexFluidWorld : public NovodexWorld, public FluidWorld
{
  public:
    static constexpr std::size_t max_emitters = 9;

    // On the hardware mirror scene when the description asks for hardware
    // and the interface has it, else on a software one; empty (no fluid)
    // without an interface or a scene.
    explicit NovodexFluidWorld(FluidDescription description);
    ~NovodexFluidWorld() override;

    // Grows the write buffer (every frame, before the scenes step).
    void update() override;
    void add_emitter(const Matrix4& frame) override;
    std::size_t particle_count() const override;
    const FluidParticle* particles() const override;
    float particle_lifetime() const override { return description_.particle_life_time; }

    bool has_fluid() const { return fluid_ != nullptr && scene_alive(); }
    std::uint32_t capacity() const { return static_cast<std::uint32_t>(buffer_.size()); }
    std::size_t emitter_count() const { return emitters_.size(); }
    const FluidDescription& description() const { return description_; }

  private:
    bool scene_alive() const;
    void finish_step() const;

    FluidDescription description_;
    NovodexFluidScene* scene_ = nullptr;
    plat::effects::Scene* kit_scene_ = nullptr;
    plat::effects::Fluid* fluid_ = nullptr;
    std::uint32_t count_ = 0;
    std::vector<plat::effects::FluidParticleRecord> buffer_;
    std::deque<plat::effects::FluidEmitter*> emitters_;
    std::uint32_t random_state_ = 0x9E3779B9u;
};

// Makes the fluid world of a `fluid` element (the effect manager's factory);
// null while the effects physics does not run.
std::unique_ptr<FluidWorld> make_novodex_fluid_world(const XMLNode& fluid, const Vector3& around);

} // namespace tvx
