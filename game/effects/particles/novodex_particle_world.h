// The particle world of particle effects with a `novodex` element, on an FX
// scene of the effects physics: every particle flies as a small rigid actor
// (sphere, box, capsule, edgy box or the shape of a unit type's body) with a
// random orientation and spin, bouncing off the World's bodies that the
// world mirrors into its scene around the spawn points.
//
// Particles wait in a start queue (earliest start first) and, with a stage
// time, then in a staging queue where the world moves them itself for that
// time; at most max_start_per_frame start a frame. The world copies each
// actor's position, velocity and orientation back into its particle every
// frame, ends particles whose end time passed or, with kill_sleeping, whose
// actor fell asleep, and keeps at most max_particles actors (the oldest end
// first, with the fade-out time; a start is refused above twice that).
// Collision effects play at the contacts the scene reports, at most one per
// quiet time. While the effects physics is about to restart every actor is
// released.
//
// Scenes: a hardware world shares the two hardware FX scenes and moves to
// the emptier one when its own fills up; the scenes it used before keep
// their particles until the last one ends. Every scene has an origin (the
// first spawn point of an empty scene, at height 0) that positions in it
// are taken relative to, mirrors and contact points included.
//
// Random draws (spin axis and speed, orientation axis and angle) come from
// the engine's C runtime generator, in that order.
#pragma once

#include "effects/particles/novodex_particle_parameters.h"
#include "effects/particles/particle_updaters.h"
#include "physics/novodex_interface.h"
#include "physics/slot_mask.h"
#include "script/strings/id_string.h"
#include "utility/collector.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace tvx {

class Body;
class EffectManager;
class NovodexFXScene;
class NovodexInterface;
class NovodexMirrorScene;
class Unit;
class World;

// Mirrors the bodies a query finds into a scene: bodies kept out of the
// effects physics (novodex_disabled, or no_collision without
// novodex_exclusive) are skipped, and at most 201 are taken.
class SampleCollector : public Collector<Body*>
{
  public:
    SampleCollector(NovodexMirrorScene& scene, bool dynamic) : scene_(scene), dynamic_(dynamic) {}
    void take(Body* const& body) override;
    std::int32_t taken() const { return count_; }

    static constexpr std::int32_t kMostBodies = 201;

  private:
    NovodexMirrorScene& scene_;
    bool dynamic_;
    std::int32_t count_ = 0;
};

// What a particle world reaches of the game.
struct NovodexParticleServices
{
    // The game timer's time and its step of the frame.
    std::function<float()> now;
    std::function<float()> step;
    // The bodies mirrored, and the unit type of the "havok" shape (none: no
    // mirrors, and that shape makes no actor).
    World* world = nullptr;
    // Where collision effects play (none: they do not).
    EffectManager* effects = nullptr;
    // The effects physics whose scenes the particles fly in, while it runs
    // (none, or answering null: no scene).
    std::function<NovodexInterface*()> scenes;
};

class NovodexParticleWorld : public NovodexWorld, public ParticleWorld, public plat::effects::ContactReport
{
  public:
    // One particle of the world on its way through the queues.
    struct ParticleActorRecord
    {
        Particle* particle = nullptr;
        float start = 0.0f;
        float end = 0.0f;
        plat::effects::Actor* actor = nullptr;
        bool fresh = true;

        // Ends the particle within fade seconds of now (never later than it
        // would): the record's and the particle's times move together; 0
        // ends both at once.
        void end_with(float fade, float now);
    };

    NovodexParticleWorld(bool hardware, NovodexParticleServices services);
    ~NovodexParticleWorld() override;

    void configure(const NovodexParticleParameters& parameters, const NovodexParticleSampling& sampling);

    void update() override;
    void mark_start() override { sample_pending_ = true; }
    void set_normal_align(bool align) override { align_ = align; }
    void add_particle(Particle& particle) override;
    void remove_particles(const ParticleSet& set) override;
    void on_contact_notify(plat::effects::Actor& first, plat::effects::Actor& second,
                           std::uint32_t events) override;

    void mirror_around(const Vector3& position);
    void rebalance_scene();

    bool has_scene() const;
    NovodexFXScene* scene() const { return current_.scene; }
    std::uint16_t group() const { return current_.group; }
    std::size_t live_count() const { return current_.live.size(); }
    std::size_t queued_count() const { return start_queue_.size(); }
    std::size_t staged_count() const { return staging_.size(); }
    std::size_t old_scene_count() const { return old_scenes_.size(); }
    // Live records of the current scene, newest first.
    const std::deque<ParticleActorRecord>& live() const { return current_.live; }
    const NovodexParticleParameters& parameters() const { return parameters_; }
    bool sample_centre_valid() const { return sample_centre_valid_; }
    const Vector3& sample_centre() const { return sample_centre_; }
    Unit* template_unit() const { return template_unit_.get(); }

  private:
    NovodexInterface* scenes() const;
    struct SceneRecord
    {
        NovodexFXScene* scene = nullptr;
        plat::effects::Scene* kit = nullptr;
        std::deque<ParticleActorRecord> live;
        std::uint16_t material = 0;
        bool has_material = false;
        std::uint16_t group = 31;
    };

    float now() const;
    bool scene_alive(const SceneRecord& record) const;
    void acquire_scene();
    void release_scene(SceneRecord& record);
    void turn_on_contact_reports(SceneRecord& record);
    void recentre_scene(const Vector3& position);
    void start_particle(ParticleActorRecord record);
    bool make_shape(std::vector<std::unique_ptr<plat::effects::ShapeDescriptor>>& shapes);
    plat::effects::CookedMesh* edgy_box_mesh();
    Body* template_body();
    std::uint16_t material_index();
    void read_back(SceneRecord& record);
    void release_oldest(SceneRecord& record);
    void release_back(SceneRecord& record);
    void pop_start_queue();

    NovodexParticleServices services_;
    SceneRecord current_;
    NovodexParticleParameters parameters_;
    NovodexParticleSampling sampling_;
    // A heap, earliest start on top.
    std::vector<ParticleActorRecord> start_queue_;
    std::deque<ParticleActorRecord> staging_;
    bool hardware_ = false;
    std::vector<SceneRecord> old_scenes_;
    bool sample_pending_ = false;
    bool sample_centre_valid_ = false;
    Vector3 sample_centre_;
    bool align_ = false;
    float last_effect_time_ = -3.4028235e38f;
    std::unique_ptr<Unit> template_unit_;
    Body* template_body_ = nullptr;
    bool template_tried_ = false;
};

} // namespace tvx
