// Fluids of the effect scenes: particles of a liquid moved by our own
// solver, since the rigid-body kit has none. A fluid lives in a Scene
// (Scene::create_fluid) and is stepped with it in fixed substeps of the
// scene's time step (at most max_steps per frame); it collides with the
// scene's actors by casting each particle's path of a substep as a ray
// (from half a rest spacing behind it).
//
// Method 1 (SPH) makes particles interact: density from the poly6 kernel,
// pressure stiffness x (density - rest density) (never below 0, so that
// particles do not clump) along the spiky kernel's gradient and viscosity along the viscosity kernel's
// Laplacian, with neighbours found in a uniform grid of kernel-sized cells. Method 2 moves every particle
// alone. Both add gravity and the external acceleration, damp the velocity by (1 - damping x h) (never below
// 0) and limit the speed to three rest spacings per substep.
//
// Our values for what the descriptor leaves to the kit: 50 particles per
// metre at rest (spacing 0.02), kernel radius 1.2 spacings, rest density
// 1000, particle mass rest density x spacing^3, collision distance 0.1
// spacing. At a hit a particle goes to the hit point plus the normal x the
// collision distance; its normal velocity (relative to the surface) becomes
// -restitution x itself and its tangential velocity x (1 - adhesion):
// static values against static actors, dynamic ones against moving ones.
//
// Lives: a particle's life counts down each substep and the particle goes
// when it reaches 0 (the last particle takes its place); a life of 0 at
// birth never ends. The count never exceeds max_particles (at most 65535):
// additions beyond it are refused. After the frame's substeps the fluid
// writes min(count, capacity) records into the write buffer it was handed.
// Every run is single-threaded and in index order, so results repeat.
#pragma once

#include "platform/physics/physics_shape.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace plat::effects {

using plat::physics::Transform;
using plat::physics::Vec3;

constexpr int FLUID_METHOD_SPH = 1;
constexpr int FLUID_METHOD_NO_INTERACTION = 2;
constexpr std::uint32_t kFluidParticleLimit = 65535;

struct FluidDescriptor
{
    std::uint32_t max_particles = 32767;
    int method = FLUID_METHOD_SPH;
    float stiffness = 20.0f;
    float viscosity = 6.0f;
    float damping = 0.0f;
    Vec3 external_acceleration;
    float static_restitution = 0.5f;
    float static_adhesion = 0.05f;
    float dynamic_restitution = 0.5f;
    float dynamic_adhesion = 0.5f;
    // Kept; mirrors are never pushed, so they change nothing.
    float reaction_smoothing = 0.75f;
    float reaction_scaling = 0.5f;
    // Ours (see the file comment).
    float rest_spacing = 0.02f;
    float rest_density = 1000.0f;
};

// One particle, also the 32-byte write record: position (kit units),
// velocity, remaining life (seconds), density.
struct FluidParticleRecord
{
    Vec3 position;
    Vec3 velocity;
    float life = 0.0f;
    float density = 0.0f;
};
static_assert(sizeof(FluidParticleRecord) == 32, "fluid write records are 32 bytes");

constexpr int FLUID_EMITTER_CONSTANT_PRESSURE = 1;
constexpr int FLUID_EMITTER_CONSTANT_FLOW_RATE = 2;
constexpr int FLUID_EMITTER_SHAPE_RECTANGULAR = 1;
constexpr int FLUID_EMITTER_SHAPE_ELLIPSE = 2;

// Emits along the local z axis of its pose, from points spread over the
// rectangle or ellipse of the two half dimensions in its local xy plane.
struct FluidEmitterDescriptor
{
    Transform pose;
    int type = FLUID_EMITTER_CONSTANT_PRESSURE;
    std::uint32_t max_particles = 100;
    int shape = FLUID_EMITTER_SHAPE_RECTANGULAR;
    float dimension_x = 0.0f;
    float dimension_y = 0.0f;
    Vec3 random_position;
    // Radians.
    float random_angle = 0.0f;
    float velocity = 1.0f;
    // Particles per second for the constant flow rate.
    float rate = 100.0f;
    float particle_lifetime = 0.0f;
    std::uint32_t flags = 0x19;
};

// What a particle's path ran into.
struct FluidHit
{
    Vec3 point;
    Vec3 normal;
    Vec3 surface_velocity;
    bool is_static = true;
};
using FluidCollider = std::function<bool(const Vec3& from, const Vec3& to, FluidHit& hit)>;

class Fluid;

class FluidEmitter
{
  public:
    const FluidEmitterDescriptor& descriptor() const { return descriptor_; }
    // Particles of this emitter alive now.
    std::uint32_t live() const { return live_; }

  private:
    friend class Fluid;
    FluidEmitterDescriptor descriptor_;
    std::uint32_t live_ = 0;
    float owed_ = 0.0f;
};

class Fluid
{
  public:
    explicit Fluid(const FluidDescriptor& descriptor);
    ~Fluid();
    Fluid(const Fluid&) = delete;
    Fluid& operator=(const Fluid&) = delete;

    const FluidDescriptor& descriptor() const { return descriptor_; }
    // Adds particles while there is room; answers how many were added.
    // Particles whose values are not finite are skipped.
    std::uint32_t add_particles(const FluidParticleRecord* particles, std::uint32_t count);
    FluidEmitter* create_emitter(const FluidEmitterDescriptor& descriptor);
    void release_emitter(FluidEmitter* emitter);
    std::size_t emitter_count() const { return emitters_.size(); }
    // Where the records go after each frame: at most capacity of them, the
    // number written stored in *count. A null buffer writes nothing.
    void set_write_data(FluidParticleRecord* buffer, std::uint32_t capacity, std::uint32_t* count);

    // One substep of h seconds under gravity; a null collider hits nothing.
    void step(float h, const Vec3& gravity, const FluidCollider& collide);
    // Writes the records into the write buffer.
    void write() const;

    std::uint32_t particle_count() const { return static_cast<std::uint32_t>(particles_.size()); }
    const std::vector<FluidParticleRecord>& particles() const { return particles_; }

  private:
    void emit(float h);
    void compute_sph_accelerations(std::vector<Vec3>& out, float h);
    void remove(std::size_t index);
    Vec3 collide_path(FluidParticleRecord& p, Vec3 next, const FluidCollider& collide) const;
    float random_unit();

    FluidDescriptor descriptor_;
    std::vector<FluidParticleRecord> particles_;
    std::vector<FluidEmitter*> owners_;
    std::vector<std::unique_ptr<FluidEmitter>> emitters_;
    FluidParticleRecord* write_buffer_ = nullptr;
    std::uint32_t write_capacity_ = 0;
    std::uint32_t* write_count_ = nullptr;
    std::uint32_t random_state_ = 0x2545F491u;
    std::vector<Vec3> accelerations_;
    std::vector<std::uint32_t> order_;
    std::vector<std::uint64_t> keys_;
};

} // namespace plat::effects
