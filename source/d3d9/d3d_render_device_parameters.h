#pragma once
// The parameters the Direct3D device is created and reset with, as the
// renderer settings file gives them.

#include "render/device/render_device_parameters.h"

#include <string>
#include <utility>

namespace tvx::wd3d {

class D3DRenderDeviceParameters : public RenderDeviceParameters
{
  public:
    std::pair<float, float> resolution() const override { return resolution_; }
    bool windowed() const override { return windowed_; }
    int refresh_rate() const override { return refresh_rate_; }

    int refresh_rate_ = 0;
    std::pair<float, float> resolution_{0.0f, 0.0f};
    std::string adapter_name;
    bool windowed_ = false;
    // The platform window the device presents to; null: none.
    void* native_window = nullptr;
};

} // namespace tvx::wd3d
