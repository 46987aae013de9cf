// The particle world of particle effects with a `novodex` element, on an FX
// scene of the effects physics: every particle flies as a small rigid actor
// (sphere, box or capsule) from its start time on, at most
// max_start_per_frame started a frame; the world copies each actor's
// position and velocity back into its particle every frame (engine units
// are 100 kit units; the FX scenes keep their origin at 0), ends particles
// whose end time passed or, with kill_sleeping, whose actor fell asleep,
// and keeps at most max_particles actors (the oldest end first, with the
// fade-out time; a start is refused above twice that). While the effects
// physics is about to restart every actor is released.
//
// Not done: mirroring the World's bodies into the scene (particles collide
// with each other only), spin, the "havok" and edgy box shapes (they fly as
// spheres), staging and collision effects.
#pragma once

#include "effects/particles/particle_updaters.h"
#include "physics/novodex_interface.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace tvx {

class NovodexFXScene;

struct NovodexParticleParameters
{
    float restitution = 0.5f;
    float static_friction = 0.5f;
    float dynamic_friction = 0.5f;
    float radius = 10.0f;
    bool internal_collision = false;
    // 0 box, 1 sphere, 2 capsule, 3 havok, 4 edgy box.
    std::int32_t shape = 1;
    Vector3 dimensions;
    std::int32_t max_particles = 200;
    float fade_out_time = 0.5f;
    float angular_damping = 0.05f;
    float linear_damping = 0.0f;
    float mass = 1.0f;
    bool kill_sleeping = true;
    std::int32_t max_start_per_frame = 50;

    // Each key present; counts clamped to 0..100000, values that are not
    // finite ignored, an unknown shape word leaves the shape.
    void load(const XMLNode& element);
};

class NovodexParticleWorld : public NovodexWorld, public ParticleWorld
{
  public:
    // now: the game time.
    NovodexParticleWorld(const NovodexParticleParameters& parameters, bool hardware, bool align,
                         std::function<float()> now);
    ~NovodexParticleWorld() override;

    void update() override;
    void mark_start() override {}
    void set_normal_align(bool align) override { align_ = align; }
    void add_particle(Particle& particle) override;
    void remove_particles(const ParticleSet& set) override;

    bool has_scene() const;
    std::size_t live_count() const { return live_.size(); }
    std::size_t queued_count() const { return queue_.size(); }

  private:
    struct Record
    {
        Particle* particle = nullptr;
        float start = 0.0f;
        float end = 0.0f;
        plat::effects::Actor* actor = nullptr;
        bool fresh = true;
    };
    void start(Record record);
    void end(Record& record, float fade, float now);
    void release(Record& record);
    void read_back(Record& record);

    NovodexParticleParameters parameters_;
    bool align_ = false;
    std::function<float()> now_;
    NovodexFXScene* scene_ = nullptr;
    plat::effects::Scene* kit_scene_ = nullptr;
    std::uint16_t group_ = 31;
    // Newest at the front.
    std::deque<Record> live_;
    // Waiting to start, in start order.
    std::deque<Record> queue_;
};

} // namespace tvx
