#pragma once
// The parameters a render device is created and reset with, as every device
// reads them; a device's own parameters derive from this.

#include <utility>

namespace tvx {

class RenderDeviceParameters
{
  public:
    virtual ~RenderDeviceParameters() = default;
    virtual std::pair<float, float> resolution() const = 0;
    virtual bool windowed() const = 0;
    virtual int refresh_rate() const = 0;
};

} // namespace tvx
