// Particle deflection: invisible force sources (spheres, planes, disks and
// three kinds of segments) that push the particles of deflection-updater
// effects. The global deflectors belong to the script global `Deflection`;
// each deflection definition's field keeps its own internal (particle to
// particle) and sampled (surface) deflectors and moves its particles.
//
// Contract:
// - Ids are stable while others come and go and are reused through a free
//   list; every operation validates an id first and does nothing with an
//   invalid one. Removing an id also drops its fades and bindings.
// - Per particle and step the work is bounded by the three list limits plus
//   one candidate per set.
// - A field forgets the particles of an instance that ends (pending and
//   tracked), so a pooled instance is never written afterwards.
#pragma once

#include "effects/particles/particle_effect.h"
#include "effects/particles/surface_cast.h"
#include "scene/debug_options.h"
#include "script/library.h"
#include "script/script_bound.h"
#include "script/script_value.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace tvx {

class XMLNode;

// One g in engine units per second squared.
inline constexpr float deflection_g = 982.0f;

enum class DeflectorKind : std::int32_t
{
    none = 0,
    sphere = 1,
    plane = 2,
    disk = 3,
    directional_ray = 4,
    radial_ray = 5,
    twist_ray = 6,
};

enum class DeflectorFalloff : std::int32_t
{
    quadratic = 0,
    linear = 1,
    constant = 2,
};

struct Deflector
{
    std::int32_t id = -1;
    DeflectorKind kind = DeflectorKind::none;
    DeflectorFalloff falloff = DeflectorFalloff::linear;
    Vector3 position;
    Vector3 axis{0.0f, 0.0f, 1.0f};
    float radius = 0.0f;
    float length = 0.0f;
    bool invert = false;
    float g_distance = 100.0f;
    float max_g = 2.0f;

    // Strength at p in units per second squared.
    float strength(const Vector3& p) const;
    // Unit push direction at p (the axis itself for planes, disks and
    // directional rays).
    Vector3 direction(const Vector3& p) const;
    Vector3 acceleration(const Vector3& p) const { return direction(p) * strength(p); }
};

class DeflectorSet
{
  public:
    struct Slot
    {
        std::int32_t index = 0;
        std::int32_t next = -1;
    };
    struct Fade
    {
        std::int32_t id = 0;
        float sustain = 0.0f;
        float decay = 0.0f;
        float start_g_distance = 0.0f;
        float start_time = 0.0f;
    };
    struct Binding
    {
        std::int32_t id = 0;
        script::ScriptValue object;
    };

    std::int32_t add(const Deflector& deflector);
    void remove(std::int32_t id);
    std::int32_t pick();
    void update(float dt);
    void clear();
    void add_fade(std::int32_t id, float sustain, float decay);
    void add_binding(std::int32_t id, const script::ScriptValue& object);
    bool valid(std::int32_t id) const
    {
        return id >= 0 && id < static_cast<std::int32_t>(slots.size()) && slots[id].next == -1;
    }
    // The deflector of a valid id.
    Deflector& at(std::int32_t id) { return deflectors[slots[id].index]; }
    std::int32_t count() const { return count_; }

    std::int32_t round_robin = 0;
    std::vector<Slot> slots;
    std::int32_t free_head = -2;
    std::vector<Deflector> deflectors;
    std::vector<Fade> fades;
    std::vector<Binding> bindings;
    float clock = 0.0f;

  private:
    std::int32_t count_ = 0;
};

struct DeflectionParameters
{
    bool internal_deflection = false;
    Deflector internal_template = [] {
        Deflector d;
        d.kind = DeflectorKind::sphere;
        d.g_distance = 200.0f;
        return d;
    }();
    std::int32_t max_particles = 200;
    Vector3 acceleration;
    float damping = 0.9f;
    std::int32_t global_limit = 3;
    std::int32_t internal_limit = 5;
    std::int32_t sampled_limit = 3;
    float fade_out_time = 0.5f;
};

struct DeflectionSamplingParameters
{
    bool sample = true;
    float ray_backstep = 100.0f;
    float ray_length = 700.0f;
    bool sphere_cast = false;
    float sphere_cast_radius = 10.0f;
    std::uint64_t slot_mask = ~std::uint64_t{0};
    float sample_period = 5.0f;
    float disk_radius = 150.0f;
    float g_distance = 50.0f;
    float max_g = 2.0f;
    float sustain = 0.0f;
    float decay = 5.0f;
};

// What one `deflection` element gives.
struct DeflectionSettings
{
    DeflectionParameters parameters;
    DeflectionSamplingParameters sampling;
};

// Reads the attributes of a `deflection` element over the settings (absent
// attributes keep their values, except slot_mask). Counts are taken as
// written; a number that is not finite is refused: the answer names the
// attribute, empty when all is well.
std::string read_deflection_settings(const XMLNode& element, DeflectionSettings& settings);

// The field's sampling casts (see surface_cast.h).
using DeflectionHit = SurfaceHit;
using DeflectionCast = SurfaceCast;

class DeflectionField
{
  public:
    struct Tracked
    {
        Particle* particle = nullptr;
        const ParticleSet* owner = nullptr;
        float start = 0.0f;
        float end = 0.0f;
        std::int32_t own_deflector = -1;
        std::vector<std::int32_t> global_ids;
        std::vector<std::int32_t> internal_ids;
        std::vector<std::int32_t> sampled_ids;
    };

    // global: the deflectors every field feels (the manager's).
    explicit DeflectionField(DeflectorSet& global) : global_(global) {}
    ~DeflectionField();
    void add_particle(Particle& particle, const ParticleSet* owner);
    // Forgets the particles of one set, pending and tracked.
    void remove_particles(const ParticleSet* owner);
    void step(float dt);
    std::size_t tracked_count() const { return tracked.size(); }
    std::size_t pending_count() const { return pending.size(); }

    DeflectorSet internal;
    DeflectorSet sampled;
    DeflectionParameters parameters;
    DeflectionSamplingParameters sampling;
    // Pending particles, earliest start first.
    std::vector<std::unique_ptr<Tracked>> pending;
    // Tracked particles, newest at the front.
    std::deque<std::unique_ptr<Tracked>> tracked;
    bool align = false;
    float sample_accumulator = 0.0f;
    std::int32_t sample_index = 0;
    float clock = 0.0f;
    // Casts for sampling; without one nothing is sampled.
    DeflectionCast cast;

  private:
    void drop(Tracked& record);
    void fade_out(Tracked& record);
    void integrate(Tracked& record, float dt);
    void sample_record(Tracked& record);
    DeflectorSet& global_;
};

// The script global `Deflection`: the global deflectors.
class DeflectionManager : public script::ScriptBound<DeflectionManager>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x2A46F84D;
    static constexpr const char* script_class_name = "DeflectionManager";
    static constexpr const char* script_signature_name = "<DeflectionManager>";

    static DeflectionManager* instance();
    // The global deflectors (made on first use, kept for the run).
    static DeflectorSet& global();
    static void update_global(float dt);
    static void clear_global();

    static void register_members(script::MemberTable& table);

    // The script members.
    script::ScriptValue add(const script::ScriptValueVector& args);
    void remove(float id);
    void set_g_distance(float id, float value);
    void set_max_g(float id, float value);
    void set_position(float id, const Vector3& position);

  private:
    DebugCommand debug_command_{"deflection", "Controls the deflectoin system."};
};

} // namespace tvx
