// The six particle updaters: Euler integration with gravity, velocity keys
// per particle range, closed-form expressions of a particle's age, mini
// physics (bounces on sampled surfaces), a particle world and the deflection
// field. The last three share one simulation between the live instances of
// their definition.
#pragma once

#include "effects/particles/novodex_particle_parameters.h"
#include "effects/particles/particle_effect.h"
#include "effects/particles/surface_cast.h"
#include "utility/math_expression.h"
#include "utility/xml_node.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace tvx {

class DeflectionField;
class EffectManager;
struct DeflectionSettings;

// A surface the mini-physics updater's particles bounce on.
struct CollisionDisk
{
    Vector3 centre;
    Vector3 normal;
    float radius = 0.0f;
    float radius_squared = 0.0f;
    // -1 while the disk is in use.
    std::int32_t link = -1;
    float made_at = 0.0f;

    // Whether a particle of radius s at p touches the disk: p lies inside
    // the ball of radius + s around the centre and less than s above the
    // plane (a particle below it counts). The contact point is where the
    // line through p along the velocity (along -normal for a particle at
    // rest) meets the disk's plane; the contact normal is the disk's.
    bool contact(const Vector3& p, float s, const Vector3& v, Vector3& point) const;
    // On contact, writes the normal (when asked for), pushes a particle
    // nearer than max(s, 10) to the contact point out to that distance
    // along the normal, and reflects a velocity pointing into the disk.
    // True only when the velocity was reflected; the push-out happens
    // either way.
    bool bounce(Vector3& p, float s, Vector3& v, Vector3* normal) const;
};

struct MiniPhysicsSettings
{
    float elasticity = 0.5f;
    // 1 - velocity_damp.
    float damp_factor = 0.99f;
    // min_velocity squared.
    float min_velocity_squared = 100.0f;
    float max_bounce = 3.0f;
    float fade_out_time = 0.0f;
    script::idstring collision_effect;
    float collision_effect_filter = 0.0f;
    float collision_effect_quiet_time = 0.0f;
    float radius = 0.0f;
};

struct MiniPhysicsSampling
{
    std::int32_t max_objects = 5;
    float ray_backstep = 0.0f;
    float ray_length = 300.0f;
    std::uint64_t slot_mask = ~std::uint64_t{0};
    float disk_radius = 150.0f;
    std::int32_t sample_period = 10;
    float similar_position_threshold = 100.0f;
    float similar_normal_threshold = 0.7f;
    float life_time = 2.0f;
    float sphere_cast_radius = 10.0f;
    bool sphere_cast = false;
};

// The collision world shared by the instances of one mini-physics
// definition: a small cache of collision disks found by occasional casts
// along the velocity of a chosen particle. Disks age out after the life
// time (on the game timer), a new hit replaces a similar disk, and at most
// max_objects sampled disks are kept. Records are reused through a free
// list until the cache is cleared.
class MiniPhysicsWorld
{
  public:
    virtual ~MiniPhysicsWorld() = default;
    // A particle index to sample this frame, or -1 (always -1 without
    // particles). Forgets the disks older than the life time first.
    virtual std::int32_t pick_sample_particle(std::int32_t count, float dt, std::int32_t instances);
    // Casts along the particle's path (nothing for a particle at rest or
    // without a cast) and keeps a disk where it hits.
    virtual void sample(const Vector3& position, const Vector3& velocity);
    // Bounces the particle on every disk in use, in record order, each
    // taking the position and velocity the one before left. True when any
    // disk reflected it; the normal is that of the last disk touched.
    bool collide(Vector3& position, float radius, Vector3& velocity, Vector3& normal) const;
    // Plays the collision effect through the manager at the position, with
    // the contact normal as the spawn's second vector (its velocity), when the quiet time has passed since
    // the last one and the speed reaches the filter. An effect name the manager does not know plays nothing.
    virtual void play_collision_effect(const Vector3& position, const Vector3& velocity,
                                       const Vector3& normal);
    // Forgets every disk.
    void clear();
    // Disks in use (sampled or placed).
    std::size_t live_disks() const;

    Vector3 gravity;
    Vector3 gravity_step;
    MiniPhysicsSettings settings;
    MiniPhysicsSampling sampling;
    // Records of disks; link -1 marks one in use.
    std::vector<CollisionDisk> disks;
    // The first free record, -2 when none.
    std::int32_t free_head = -2;
    // Sampled disks (record index, game time made), oldest first.
    std::deque<std::pair<std::int32_t, float>> queue;
    bool sampled_once = false;
    // Finds surfaces (the manager's by default); unset, nothing is sampled.
    SurfaceCast cast;
    // The manager collision effects play through (the definition's).
    EffectManager* manager = nullptr;
    // The game time of the last collision effect; the first one is never
    // held back.
    float last_effect_time = -3.4028235e38f;
    // The debug option "show_mini_physics" as the last pick read it; while
    // on, each pick draws the sampled disks.
    bool debug_view = false;
    static constexpr std::uint32_t disk_debug_colour = 0xFFFFFFFFu;

  private:
    float now() const;
    std::int32_t add_disk(const Vector3& centre, const Vector3& normal, float radius);
    void free_disk(std::int32_t index);
};

// The rigid-particle world a particle-world effect runs on (the effect
// physics' particle scene): it takes particles and from then on writes their
// world position, velocity and normal while the effect physics steps it.
class ParticleWorld
{
  public:
    virtual ~ParticleWorld() = default;
    // An instance starts: its first particle mirrors the World's bodies
    // around itself unless it lies within the mirror radius of the last
    // centre mirrored.
    virtual void mark_start() = 0;
    virtual void add_particle(Particle& particle) = 0;
    // Forgets the particles of a set (pending ones included).
    virtual void remove_particles(const ParticleSet& set) = 0;
    // Whether the particles' normals follow their velocity.
    virtual void set_normal_align(bool) {}
};

namespace EffectClasses {

class EulerUpdater : public ParticleUpdater
{
  public:
    explicit EulerUpdater(ParticleEffect& definition);
    void update(ParticleSet& set, const float& t, const float& dt, const Matrix4& frame) override;

    ParticleEffect& definition;
    Vector3 gravity;
};

class VelocityUpdater : public ParticleUpdater
{
  public:
    struct Assignment
    {
        std::int64_t first = 0;
        std::int64_t last = 0;
        std::unique_ptr<Vector3Controller> controller;
    };
    explicit VelocityUpdater(ParticleEffect& definition) : definition(definition) {}
    void update(ParticleSet& set, const float& t, const float& dt, const Matrix4& frame) override;
    bool parse(const XMLNode& element) override;

    ParticleEffect& definition;
    std::vector<Assignment> assignments;
};

class CustomUpdater : public ParticleUpdater
{
  public:
    explicit CustomUpdater(ParticleEffect& definition) : definition(definition) {}
    void update(ParticleSet& set, const float& t, const float& dt, const Matrix4& frame) override;
    bool parse(const XMLNode& element) override;

    ParticleEffect& definition;
    MathExpression::Program position_program;
    MathExpression::Program gravity_program;
};

class MiniPhysicsUpdater : public ParticleUpdater
{
  public:
    MiniPhysicsUpdater(ParticleEffect& definition, std::unique_ptr<MiniPhysicsWorld> world);
    void begin_instance(ParticleSet& set, float t, const Vector3& spawn_position) override;
    void end_instance(ParticleSet& set) override;
    void init_particle(ParticleSet& set, Particle& particle, const Matrix4& frame, float t) override;
    void update(ParticleSet& set, const float& t, const float& dt, const Matrix4& frame) override;
    bool parse(const XMLNode& element) override;

    ParticleEffect& definition;
    std::unique_ptr<MiniPhysicsWorld> world;
    std::int32_t live_instances = 0;
    std::uint32_t last_frame = 0;
    bool seen_frame = false;
    std::int32_t sample_instance = 0;
    std::int32_t updated_in_frame = 0;
    // The frame number the per-frame work keys on (the timer manager's by
    // default).
    std::function<std::uint32_t()> frame_number;
};

class ParticleWorldUpdater : public ParticleUpdater
{
  public:
    // Makes the world from the parameters and the sampling the `novodex`
    // elements gave and the hardware flag.
    using Factory = std::function<std::unique_ptr<ParticleWorld>(
        const NovodexParticleParameters& parameters, const NovodexParticleSampling& sampling, bool hardware)>;
    ParticleWorldUpdater(ParticleEffect& definition, Factory factory)
        : definition(definition), factory(std::move(factory))
    {}
    void begin_instance(ParticleSet& set, float t, const Vector3& spawn_position) override;
    void end_instance(ParticleSet& set) override;
    void init_particle(ParticleSet& set, Particle& particle, const Matrix4& frame, float t) override;
    void update(ParticleSet&, const float&, const float&, const Matrix4&) override {}
    bool parse(const XMLNode& element) override;
    bool finished() override { return restart_pending && restart_pending(); }

    ParticleEffect& definition;
    Factory factory;
    std::function<bool()> restart_pending;
    // Read once from every `novodex` element, in order (the definition's
    // document is gone by the time an instance starts).
    NovodexParticleParameters parameters;
    NovodexParticleSampling sampling;
    std::unique_ptr<ParticleWorld> world;
    std::int32_t live_instances = 0;
    bool hardware = true;
};

class DeflectionUpdater : public ParticleUpdater
{
  public:
    explicit DeflectionUpdater(ParticleEffect& definition);
    ~DeflectionUpdater() override;
    void begin_instance(ParticleSet& set, float t, const Vector3& spawn_position) override;
    void end_instance(ParticleSet& set) override;
    void init_particle(ParticleSet& set, Particle& particle, const Matrix4& frame, float t) override;
    void update(ParticleSet& set, const float& t, const float& dt, const Matrix4& frame) override;
    bool parse(const XMLNode& element) override;

    ParticleEffect& definition;
    std::unique_ptr<DeflectionSettings> settings;
    std::unique_ptr<DeflectionField> field;
    std::int32_t live_instances = 0;
    std::uint32_t last_frame = 0;
    bool stepped_once = false;
    // The application's frame counter (the field steps once per frame).
    std::function<std::uint32_t()> frame_counter;
};

} // namespace EffectClasses

} // namespace tvx
