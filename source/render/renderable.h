#pragma once
// The base of everything drawn: one render call per frame with the device.

#include "scene/persistent_object.h"

#include <cstdint>

namespace tvx {

class RenderDevice;

class Renderable
{
  public:
    virtual ~Renderable() = default;
    virtual bool is_a(std::uint32_t id) const
    {
        return id == type_ids::renderable || id == type_ids::event_publisher;
    }
    virtual std::uint32_t type_id() const { return type_ids::renderable; }
    virtual void render(RenderDevice& device) = 0;
};

} // namespace tvx
