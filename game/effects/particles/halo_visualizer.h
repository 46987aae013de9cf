// The halo visualizer (`visualizer type="halo"`): every active assigned
// particle becomes one textured, coloured, rotating billboard; all halo
// instances of one billboard key are drawn by one billboard group.
#pragma once

#include "effects/particles/particle_effect.h"
#include "render/billboard_group.h"
#include "utility/math/vector2.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tvx {

// A Vector2 given as two numbers, or as "paramN": the N-th effect
// parameter's x and y.
struct ParamVector2
{
    Vector2 value{100.0f, 100.0f};
    std::int32_t parameter = -1;
    // Reads the attribute; false when absent.
    bool read(const XMLNode& element, const char* key);
    Vector2 resolve(const EffectParameters& parameters) const;
};

namespace EffectClasses {

class HaloVisualizer : public Visualizer
{
  public:
    // Most frames a uv element may walk.
    static constexpr std::int32_t max_frames = 4096;

    class Instance : public VisualizerInstance
    {
      public:
        Instance(HaloVisualizer& visualizer, ParticleInstance& owner);
        void start(const EffectSpawn& spawn, const EffectParameters& parameters) override;
        void render(RenderDevice& device) override;
        void update() override;
        void stop() override {}

        HaloVisualizer* visualizer;
        ParticleInstance* owner;
        BillboardGroup* billboard_group = nullptr;
        std::vector<float> angle;
        std::vector<float> angle_offset;
        std::vector<Vector2> sizes;
        std::vector<Vector2> uv_offsets;
        std::vector<std::uint8_t> opacities;
        bool has_uv_offsets = false;
        bool has_opacities = false;
        std::vector<BillboardGroup::Billboard> billboards;
    };

    static HaloVisualizer* parse(ParticleEffect& definition, const XMLNode& element);
    VisualizerInstance* create_instance(ParticleInstance& instance) override
    {
        return new Instance(*this, instance);
    }

    Vector2 origo{0.5f, 0.5f};
    Vector2 frame_start{0.0f, 0.0f};
    Vector2 frame_size{1.0f, 1.0f};
    std::vector<Vector2> uv_frames;
    std::int32_t num_frames = 0;
    ParamVector2 size_min;
    ParamVector2 size_max;
    bool uniform_size = true;
    std::uint8_t opacity_min = 255;
    std::uint8_t opacity_max = 255;
    float rotation_speed_min = 0.0f;
    float rotation_speed_max = 0.0f;
    std::uint32_t color = 0xFFFFFFFFu;
    std::unique_ptr<FloatController> rotation_controller;
    std::unique_ptr<FloatController> rotation_speed_controller;
    std::unique_ptr<FloatController> opacity_controller;
    std::unique_ptr<Vector3Controller> color_controller;
    std::unique_ptr<Vector2Controller> uv_controller;
    std::unique_ptr<Vector2Controller> size_controller;
    bool use_normals = false;
    BillboardKey billboard_key;
    EffectManager* manager = nullptr;
};

} // namespace EffectClasses

} // namespace tvx
