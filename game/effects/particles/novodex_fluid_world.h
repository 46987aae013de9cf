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
// The first spawn of a world mirrors the bodies around it into the scene
// (mirror_around): every body within the mirror radius of a unit in the
// sample's slots or of the level itself (find_mirror_bodies), unless the
// effects physics is off for it, it is not solid (with collide_as_ray: its
// rays pass or ignore it; else it has no collision and is not exclusive to
// the effects physics) or its surface is smaller than min_area. Until the
// scene has been baked, static mirrors become the fluid's own collision
// triangles: the sample's two mesh vertex limits say up to how many
// collected triangle corners primitives (soft) and meshes (hard) are still
// added to them; past those, primitives become hulls and meshes are left
// out.
//
// The description comes from the fluid effect's definition, which reads it
// once; each world keeps its own copy.
#pragma once

#include "effects/fluid_effect.h"
#include "effects/particles/fluid_description.h"
#include "physics/novodex_interface.h"
#include "physics/slot_mask.h"
#include "platform/particle_physics/fluid.h"
#include "utility/collector.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace tvx {

class Body;
class NovodexFluidScene;
class SphereCaster;

class NovodexFluidWorld : public NovodexWorld, public FluidWorld
{
  public:
    static constexpr std::size_t max_emitters = 9;

    // The scenes: the effects physics while it runs (answering null once it
    // is gone). On its hardware mirror scene when the description asks for
    // hardware and the interface has it, else on a software one; empty (no
    // fluid) without an interface or a scene.
    NovodexFluidWorld(std::function<NovodexInterface*()> scenes, FluidDescription description);
    ~NovodexFluidWorld() override;

    // Mirrors the bodies around the position (engine units) that the
    // caster's physics world holds into the scene, then bakes the scene's
    // collected triangles. Nothing without a fluid or a caster.
    void mirror_around(const Vector3& position, SphereCaster* caster);
    // Grows the write buffer (every frame, before the scenes step).
    void update() override;
    void add_emitter(const Matrix4& frame) override;
    std::size_t particle_count() const override;
    const FluidParticle* particles() const override;
    float particle_lifetime() const override { return description_.particle_life_time; }

    bool has_fluid() const { return fluid_ != nullptr && scene_alive(); }
    std::uint32_t capacity() const { return static_cast<std::uint32_t>(buffer_.size()); }
    std::size_t emitter_count() const { return emitters_.size(); }
    NovodexFluidScene* scene() const { return scene_; }
    const FluidDescription& description() const { return description_; }

  private:
    NovodexInterface* scenes() const;
    bool scene_alive() const;
    void finish_step() const;

    std::function<NovodexInterface*()> scenes_;
    FluidDescription description_;
    NovodexFluidScene* scene_ = nullptr;
    plat::effects::Scene* kit_scene_ = nullptr;
    plat::effects::Fluid* fluid_ = nullptr;
    std::uint32_t count_ = 0;
    std::vector<plat::effects::FluidParticleRecord> buffer_;
    std::deque<plat::effects::FluidEmitter*> emitters_;
};

// Hands the bodies a fluid's sample finds to its scene: the ones that pass
// the sample's rules are mirrored, moving when the sample is dynamic and the
// body is not fixed.
class SampleFluidCollector : public Collector<Body*>
{
  public:
    SampleFluidCollector(NovodexFluidScene& scene, bool dynamic, bool collide_as_ray, float min_area)
        : scene_(scene), dynamic_(dynamic), collide_as_ray_(collide_as_ray), min_area_(min_area)
    {}
    void take(Body* const& body) override;

  private:
    NovodexFluidScene& scene_;
    bool dynamic_;
    bool collide_as_ray_;
    float min_area_;
};

// The surface area of a body's collision shape (square engine units).
float fluid_body_area(const Body& body);

// Makes the fluid world of a fluid definition's description for a first
// spawn at around (the effect manager's factory), mirroring the bodies
// around it that the caster finds; null while the effects physics does not
// run.
std::unique_ptr<FluidWorld> make_novodex_fluid_world(std::function<NovodexInterface*()> scenes,
                                                     const FluidDescription& description,
                                                     const Vector3& around, SphereCaster* caster);

} // namespace tvx
