// Particle effects (`particle_effect`): a fixed number of particles set up
// from templates when an instance starts, moved every frame by the
// definition's one updater and drawn by its visualizers.
//
// Contract:
// - Particles are never created or destroyed while an instance runs: an
//   instance holds num_particles records, allocated once; inactive ones are
//   skipped. A definition never holds more than max_particles particles.
// - Instances are pooled per definition: release returns an instance to its
//   definition; a second release changes nothing.
// - An updater that shares a simulation between instances counts an
//   instance only once, however often end_instance is called for it, and
//   takes the instance's particles out of the shared simulation when it
//   ends.
// - The reader notes every problem (file, line and element named) and
//   answers null for a definition it cannot keep: counts out of range,
//   numbers that are not finite, particle ranges outside the particles, a
//   program that does not compile, no visualizer.
#pragma once

#include "effects/effect_classes.h"
#include "scene/controller.h"
#include "utility/math/matrix4.h"

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace tvx {

class XMLNode;

// One particle; the same record serves as a template.
struct Particle
{
    Vector3 position;
    Vector3 world_position;
    Vector3 velocity;
    Vector3 normal;
    // (0, 0, 0, 0): no rotation yet.
    GQuat rotation{0.0f, 0.0f, 0.0f, 0.0f};
    float birth = 0.0f;
    float death = 0.0f;
    float birth_variation = 0.0f;
    float death_variation = 0.0f;
    // Scales the movement over time; owned by the definition.
    FloatController* velocity_scaler = nullptr;
    // Free for the updater.
    std::int32_t updater_words[3] = {0, 0, 0};

    bool active_at(float t) const { return birth <= t && t < death; }
};

// The velocity scale of a particle at clock time t: its scaler's value, or
// 1 without a scaler or keys.
float velocity_scale(const Particle& particle, float t);

// The particles of one instance.
struct ParticleSet
{
    Particle* particles = nullptr;
    std::int32_t count = 0;
    std::int32_t capacity = 0;
    // Set by an updater that shares one simulation between instances.
    void* updater_data = nullptr;
    // The updater counted this set as a live instance (begin_instance ran and
    // end_instance has not yet).
    bool joined = false;
    // A collision effect of mini-physics particles made this set: its first
    // update plays no collision effects, so effects that play each other
    // cannot spawn without end within one frame.
    bool spawned_by_collision = false;
};

namespace EffectClasses {

class ParticleEffect;

class ParticleUpdater
{
  public:
    virtual ~ParticleUpdater() = default;
    virtual void begin_instance(ParticleSet& /*set*/, float /*t*/, const Vector3& /*spawn_position*/) {}
    virtual void end_instance(ParticleSet& /*set*/) {}
    virtual void init_particle(ParticleSet& /*set*/, Particle& /*particle*/, const Matrix4& /*frame*/,
                               float /*t*/)
    {}
    virtual void update(ParticleSet& set, const float& t, const float& dt, const Matrix4& frame) = 0;
    // Reads the updater's settings from the `particle_effect` element; false
    // (with a problem noted) when the definition cannot be kept.
    virtual bool parse(const XMLNode& /*element*/) { return true; }
    virtual bool finished() { return false; }
};

class VisualizerInstance;

class Visualizer
{
  public:
    virtual ~Visualizer() = default;
    virtual VisualizerInstance* create_instance(class ParticleInstance& instance) = 0;
    std::vector<std::int32_t> assigned_particles;
};

class VisualizerInstance
{
  public:
    virtual ~VisualizerInstance() = default;
    virtual void start(const EffectSpawn& spawn, const EffectParameters& parameters) = 0;
    virtual void render(RenderDevice& device) = 0;
    virtual void update() = 0;
    virtual void stop() = 0;
};

// A live particle effect.
class ParticleInstance : public EffectInstance
{
  public:
    static constexpr std::uint32_t particle_instance_type_id = 0x26D141DB;

    ParticleInstance(ParticleEffect& definition, Timer* timer);
    ~ParticleInstance() override;
    bool is_a(std::uint32_t id) const override
    {
        return id == particle_instance_type_id || EffectInstance::is_a(id);
    }
    std::uint32_t type_id() const override { return particle_instance_type_id; }

    void render(RenderDevice& device) override;
    void update() override;
    bool is_alive() override;
    void release() override;
    bool depth_sorted(Vector3& position) const override
    {
        position = frame.translation();
        return true;
    }

    void start(const EffectSpawn& spawn, const EffectParameters& parameters);
    // The clock's step of this frame: 0 while paused or at its target.
    float time_step() const;

    alignas(16) Matrix4 frame;
    script::ScriptValue attachment;
    bool finished = false;
    bool attached = false;
    float end_time = 0.0f;
    std::vector<std::unique_ptr<VisualizerInstance>> visualizers;
    EffectParameters parameters;
    std::vector<Particle> particle_array;
    ParticleSet particles;
    ParticleEffect* definition;
};

class ParticleEffect : public EffectProducer
{
  public:
    using Instance = ParticleInstance;

    // More particles than this make the reader refuse the definition.
    static constexpr std::int32_t max_particles = 65536;

    // The definition of one `particle_effect` element, or null (problems
    // noted in the manager).
    static ParticleEffect* parse(const XMLNode& element, EffectManager* manager);

    explicit ParticleEffect(EffectManager* manager) : manager(manager) {}
    ~ParticleEffect() override;
    EffectInstance* create_instance(const EffectSpawn& spawn, const EffectParameters& parameters,
                                    float start_time, Timer* timer, ViewPort* view_port) override;

    std::set<ParticleInstance*> live;
    std::vector<ParticleInstance*> pool;
    bool has_gravity = false;
    Vector3 gravity;
    bool gravity_align = false;
    bool align = false;
    bool normal_align = false;
    float time = 1.0f;
    float particle_start_variation = 0.0f;
    float particle_end_variation = 0.0f;
    Vector3 velocity_min;
    Vector3 velocity_max;
    Vector3 normal_jitter;
    std::int32_t num_particles = 1;
    std::int32_t capacity = 1;
    std::vector<Particle> templates;
    EffectManager* manager;
    std::unique_ptr<ParticleUpdater> updater;
    std::vector<std::unique_ptr<Visualizer>> visualizers;
    std::vector<std::unique_ptr<FloatController>> scalers;
};

// Reads `range` ("%i %i") or else `index` into first and last (last = first
// + 1 for equal numbers and for an index); false, leaving both unchanged,
// when the element has neither. The numbers are int32 (larger ones
// saturate); they come out wider so that one past the largest index is
// still a number, and the caller's bounds check refuses it.
bool read_particle_range(const XMLNode& element, std::int64_t& first, std::int64_t& last);

} // namespace EffectClasses

} // namespace tvx
