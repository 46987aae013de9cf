#pragma once
// What the device's shader objects draw with: the graphics layer's device,
// the state cache, the caps, and the frame counter. States normally go
// through the cache (sent to the layer at the next flush, and only when they
// changed); with `direct_states` every request goes straight to the layer,
// which is how the cache's savings are measured. `requested` and `sent`
// count state requests and the calls that reached the layer.

#include "d3d9/device_state_cache.h"
#include "platform/d3d9/layer.h"

#include <cstdint>

namespace tvx {
struct Matrix4;
class RenderSettings;
}

namespace tvx::wd3d {

class LightCache;

struct ShaderContext
{
    plat::d3d9::GraphicsDevice* layer = nullptr;
    DeviceStateCache* cache = nullptr;
    // The device light slots of engine lights; null: no light reaches the
    // fixed-function pipeline.
    LightCache* lights = nullptr;
    plat::d3d9::DeviceCaps caps;
    // The record of the frame being drawn (camera, global light, ambient,
    // technique); null: the shaders take their defaults.
    const RenderSettings* settings = nullptr;
    std::uint32_t frame = 0;
    // Set once the device has been reset for good (its point lights use the
    // ranged attenuation).
    bool ready = false;
    bool direct_states = false;
    // The device's switch that keeps user clip planes out of draws (and
    // atoms from being culled by them).
    bool occlusion_disabled = false;
    // The current render target's size and the view port (x, y, width,
    // height, relative), for the shaders' engine variables.
    float target_width = 1.0f, target_height = 1.0f;
    float view_port[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    std::uint64_t requested = 0;
    std::uint64_t sent = 0;

    void set_render_state(std::uint32_t state, std::uint32_t value);
    void set_stage_state(std::uint32_t stage, std::uint32_t type, std::uint32_t value);
    void set_sampler_state(std::uint32_t sampler, std::uint32_t type, std::uint32_t value);
    // Sends what the cache holds pending (render, stage and sampler states).
    void flush();
    // Sends the device's default render, stage (eight stages) and sampler
    // (sixteen samplers) states and records them in the cache as applied, as
    // after a device creation.
    void restore_default_states();
};

// The layer's matrix of an engine matrix (both row-vector, row-major).
plat::d3d9::Matrix layer_matrix(const Matrix4& matrix);

} // namespace tvx::wd3d
