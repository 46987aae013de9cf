// Particle visualizers that show real units instead of sprites:
// - `visualizer type="unit"` (UnitVisualizer) gives every active assigned
//   particle a unit of its own for the particle's life, taken from the
//   particle unit pool, and moves and turns it with the particle; the unit
//   goes back to the pool (disabled) when the particle dies or the effect
//   stops, so an effect that plays again reuses its units.
// - `visualizer type="unit_spawner"` (UnitSpawnVisualizer) spawns units at
//   its particles at a rate per particle and keeps no reference to them.
// - `visualizer type="simple_unit"` (SimpleUnitVisualizer) takes one unit
//   per particle from the pool when the effect starts, out of the World's
//   unit manager (not updated, counted or found there) but enabled, and
//   draws only its object `model` at the particle while the particle
//   lives; the model carries the culling-group mark, so that only the
//   visualizer draws it. The models are drawn by a renderable of the
//   instance that owns a culling group of its own in the World's culling
//   manager, bounded by a box of +-`culling_radius` (1000 by default)
//   around the spawn: the World's culling draws it while that box is in
//   view and not hidden by an occluder, and it then draws each copy that
//   the camera's planes and the occluder set let through by the model's own
//   bounds. Without a World the effect draws the models itself, with the
//   same tests.
//
// Contract:
// - A slot holds its unit only as a script value: a unit a script deletes
//   while its particle lives leaves the slot empty; the next frame takes a
//   new unit.
// - A visualizer without `unit` is noted by the reader and left out; a type
//   the World cannot spawn is reported once by the pool, and the particles
//   then show no units.
// - An instance that stops or is destroyed gives every unit it holds back
//   to the pool.
#pragma once

#include "effects/particles/particle_effect.h"
#include "render/renderable.h"
#include "scene/object3d.h"
#include "script/script_value.h"

#include <memory>
#include <vector>

namespace tvx {

class ParticleUnitPool;

namespace culling_manager {
class Group;
} // namespace culling_manager

namespace EffectClasses {

// The slot rotations a unit-carrying visualizer gives its units.
struct ParticleUnitOrientation
{
    bool velocity = false;
    bool particle = false;
    bool normal = false;
    // Radians about the facing direction (velocity and frame rotations).
    float roll = 0.0f;

    // Reads `orientation` and `roll` of a `data` element.
    void read(const XMLNode& data);
    // After reading: velocity when no flag is set.
    void settle()
    {
        if (!velocity && !particle && !normal)
            velocity = true;
    }
    // The particle's own rotation when `particle` is set, else the velocity
    // rotation when `velocity` is set, else the frame rotation.
    GQuat slot_rotation(const Particle& p, const Matrix4& frame) const;
    GQuat velocity_rotation(const Vector3& velocity) const;
    GQuat frame_rotation(const Matrix4& frame) const;
};

class UnitVisualizer : public Visualizer
{
  public:
    class Instance : public VisualizerInstance
    {
      public:
        Instance(UnitVisualizer& visualizer, ParticleInstance& owner) : visualizer(&visualizer), owner(&owner)
        {}
        ~Instance() override { stop(); }
        void start(const EffectSpawn& spawn, const EffectParameters& parameters) override;
        void render(RenderDevice&) override {}
        void update() override;
        void stop() override;

        UnitVisualizer* visualizer;
        ParticleInstance* owner;
        std::vector<script::ScriptValue> units;
    };

    // A new visualizer, or null (noted) when it names no unit type.
    static UnitVisualizer* parse(ParticleEffect& definition, const XMLNode& element);
    VisualizerInstance* create_instance(ParticleInstance& instance) override
    {
        return new Instance(*this, instance);
    }
    ParticleUnitPool* pool() const;

    script::idstring unit;
    ParticleUnitOrientation orientation;
    EffectManager* manager = nullptr;
};

class SimpleUnitVisualizer : public Visualizer
{
  public:
    class Instance : public VisualizerInstance
    {
      public:
        Instance(SimpleUnitVisualizer& visualizer, ParticleInstance& owner)
            : visualizer(&visualizer), owner(&owner)
        {}
        ~Instance() override;
        void start(const EffectSpawn& spawn, const EffectParameters& parameters) override;
        // Without a World's culling group: draws the models as the model
        // group would.
        void render(RenderDevice& device) override;
        void update() override;
        void stop() override;
        // Draws the live slots' models that the current camera and occluder
        // set let through.
        void draw_models(RenderDevice& device);

        // The drawable that owns the culling group of the models.
        class ModelGroup : public RenderableObject3D, public Renderable
        {
          public:
            ModelGroup(Instance& owner, float radius);
            ~ModelGroup() override;
            ModelGroup(const ModelGroup&) = delete;
            ModelGroup& operator=(const ModelGroup&) = delete;
            bool is_a(std::uint32_t id) const override { return RenderableObject3D::is_a(id); }
            std::uint32_t type_id() const override { return RenderableObject3D::type_id(); }
            Clonable* clone() const override { return nullptr; }
            const BoundingVolume& bounding_volume() const override { return volume; }
            void render(RenderDevice& device) override { owner->draw_models(device); }

            Instance* owner;
            BoundingVolume volume;
            // In the World's culling manager; null without one.
            std::unique_ptr<culling_manager::Group> group;
        };
        // Made with a culling group at the first start in a World.
        std::unique_ptr<ModelGroup> model_group;

        SimpleUnitVisualizer* visualizer;
        ParticleInstance* owner;
        std::vector<script::ScriptValue> units;
        // The slot's model object while its particle lives (held as a script
        // value: a unit deleted elsewhere leaves none).
        std::vector<script::ScriptValue> models;
        std::vector<Matrix4> transforms;
        BoundingVolume model_bounds;
        // Where the culling box of the whole effect stands.
        Matrix4 placement;
    };

    // A new visualizer, or null (noted) when it names no unit type.
    static SimpleUnitVisualizer* parse(ParticleEffect& definition, const XMLNode& element);
    VisualizerInstance* create_instance(ParticleInstance& instance) override
    {
        return new Instance(*this, instance);
    }
    ParticleUnitPool* pool() const;

    script::idstring unit;
    script::idstring model;
    float culling_radius = 1000.0f;
    ParticleUnitOrientation orientation;
    EffectManager* manager = nullptr;
};

class UnitSpawnVisualizer : public Visualizer
{
  public:
    class Instance : public VisualizerInstance
    {
      public:
        Instance(UnitSpawnVisualizer& visualizer, ParticleInstance& owner)
            : visualizer(&visualizer), owner(&owner)
        {}
        void start(const EffectSpawn& spawn, const EffectParameters& parameters) override;
        void render(RenderDevice&) override {}
        void update() override;
        void stop() override {}

        UnitSpawnVisualizer* visualizer;
        ParticleInstance* owner;
        std::vector<float> next_spawn;
    };

    // A new visualizer, or null (noted) when it names no unit type.
    static UnitSpawnVisualizer* parse(ParticleEffect& definition, const XMLNode& element);
    VisualizerInstance* create_instance(ParticleInstance& instance) override
    {
        return new Instance(*this, instance);
    }

    script::idstring unit;
    // Seconds of particle age between two spawns (0: one every frame).
    float spawn_interval = 0.0f;
    EffectManager* manager = nullptr;
    // A failed spawn was reported (once per visualizer).
    bool reported_failure = false;
};

} // namespace EffectClasses

} // namespace tvx
