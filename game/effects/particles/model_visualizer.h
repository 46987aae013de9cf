// The model visualizer (`visualizer type="model"`): one copy of a model at
// every active assigned particle, turned by the particle's rotation, all
// copies of all instances of the visualizer drawn in one instanced batch.
// The model is the object `model` of a template unit of type `unit` that
// the visualizer spawns once (`data unit="..." model="..."`) and keeps
// hidden and disabled; `rotation_speed_controller` spins the copies (turns
// per second over the particle's life fraction) about the axis across their
// motion.
//
// Contract:
// - A particle without a rotation gets a random one on its first active
//   frame, kept in the particle (other visualizers of the effect see it).
// - The template unit is held as a script value: a unit deleted elsewhere
//   makes the visualizer spawn a new one at its next start, render or stop.
// - A type that cannot be spawned, a unit without the object `model`, or an
//   object that is no model with vertices, is reported once, naming the
//   type and the object; the visualizer then draws nothing.
// - Destroying the visualizer deletes its template unit from the World.
#pragma once

#include "effects/particles/particle_effect.h"
#include "render/model_instance_group.h"
#include "script/script_value.h"

#include <memory>
#include <vector>

namespace tvx {

class Model;

namespace EffectClasses {

class ModelVisualizer : public Visualizer
{
  public:
    class Instance : public VisualizerInstance
    {
      public:
        Instance(ModelVisualizer& visualizer, ParticleInstance& owner)
            : visualizer(&visualizer), owner(&owner)
        {}
        ~Instance() override { stop(); }
        void start(const EffectSpawn& spawn, const EffectParameters& parameters) override;
        void render(RenderDevice& device) override;
        void update() override;
        void stop() override;

        ModelVisualizer* visualizer;
        ParticleInstance* owner;
        ModelInstanceGroup::InstanceSet matrices;
        bool live = false;
    };

    // A new visualizer; never fails (without `unit` it draws nothing).
    static ModelVisualizer* parse(ParticleEffect& definition, const XMLNode& element);
    ~ModelVisualizer() override;
    VisualizerInstance* create_instance(ParticleInstance& instance) override;

    // Makes the group and the model valid when they are not (spawning the
    // template unit); false when there is still no model to draw.
    bool ensure_model();
    // The template unit's model while it lives, or null.
    Model* model_of_template() const;

    std::unique_ptr<ModelInstanceGroup> instance_group;
    script::ScriptValue model_object;
    script::ScriptValue template_unit;
    std::unique_ptr<FloatController> rotation_speed_controller;
    script::idstring unit;
    script::idstring model;
    std::vector<Instance*> live_instances;
    EffectManager* manager = nullptr;
    // A failure to get the model was reported (once per visualizer).
    bool reported_failure = false;
};

} // namespace EffectClasses

} // namespace tvx
