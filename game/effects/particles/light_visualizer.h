// The light visualizer (`visualizer type="light"`): every active assigned
// particle asks the effect light pool for an omni light at its position.
#pragma once

#include "effects/particles/effect_light_pool.h"
#include "effects/particles/particle_effect.h"

#include <memory>
#include <vector>

namespace tvx {

namespace EffectClasses {

class LightVisualizer : public Visualizer
{
  public:
    class Instance : public VisualizerInstance
    {
      public:
        Instance(LightVisualizer& visualizer, ParticleInstance& owner)
            : visualizer(&visualizer), owner(&owner)
        {}
        ~Instance() override { stop(); }
        void start(const EffectSpawn& spawn, const EffectParameters& parameters) override;
        void render(RenderDevice&) override {}
        void update() override;
        void stop() override;

        LightVisualizer* visualizer;
        ParticleInstance* owner;
        std::vector<EffectLightRequest> requests;
    };

    static LightVisualizer* parse(ParticleEffect& definition, const XMLNode& element);
    VisualizerInstance* create_instance(ParticleInstance& instance) override
    {
        return new Instance(*this, instance);
    }
    // The light pool of the effect manager that read the visualizer; null
    // when it has none, and then no light is handed out.
    EffectLightPool* pool() const;

    Vector3 color_min{1.0f, 1.0f, 1.0f};
    Vector3 color_max{1.0f, 1.0f, 1.0f};
    float multiplier_min = 1.0f;
    float multiplier_max = 1.0f;
    float far_range_min = 5000.0f;
    float far_range_max = 5000.0f;
    std::int32_t light_flags = 4;
    std::unique_ptr<Vector3Controller> color_controller;
    std::unique_ptr<FloatController> multiplier_controller;
    std::unique_ptr<FloatController> far_range_controller;
    EffectManager* manager = nullptr;
};

} // namespace EffectClasses

} // namespace tvx
