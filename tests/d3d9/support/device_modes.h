#pragma once
// The windowed modes the device tests open, and a look at what they drew.

#include "d3d9/d3d_render_device_parameters.h"
#include "d3d9/display_adapters.h"
#include "platform/d3d9/layer.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace d3d9_test {

// A windowed 60 Hz mode of `width` x `height` on `adapter`; with no name on
// the first adapter the layer lists (the OpenGL one unless a test installed
// another layer), or an empty name when there is none.
inline tvx::wd3d::D3DRenderDeviceParameters windowed_mode(float width, float height, std::string adapter = {})
{
    tvx::wd3d::D3DRenderDeviceParameters parameters;
    parameters.resolution_ = {width, height};
    parameters.windowed_ = true;
    parameters.refresh_rate_ = 60;
    if (adapter.empty()) {
        std::vector<tvx::wd3d::AdapterInfo> adapters;
        tvx::wd3d::enumerate_adapters(adapters);
        if (!adapters.empty())
            adapter = adapters[0].description;
    }
    parameters.adapter_name = std::move(adapter);
    return parameters;
}

// The A8R8G8B8 value at (x, y) of a back buffer `width` pixels wide and
// `height` high, read through the layer.
inline std::uint32_t back_buffer_pixel(plat::d3d9::GraphicsDevice& layer, int width, int height, int x, int y)
{
    std::vector<std::uint8_t> pixels(std::size_t(width) * std::size_t(height) * 4);
    layer.read_back_buffer(pixels.data(), std::uint32_t(width) * 4);
    std::uint32_t value;
    std::memcpy(&value, &pixels[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4], 4);
    return value;
}

} // namespace d3d9_test
