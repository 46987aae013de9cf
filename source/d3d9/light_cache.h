#pragma once
// Device light slots of engine lights. A light gets the next free slot on
// its first request and keeps it until it is released (its destructor) or
// the device is reset; every request uploads the light's parameters to its
// slot. Omni and clipped-omni lights become point lights, directional
// lights directional ones; other kinds have no device light (the slot stays
// assigned and the answer is no_slot).

#include "d3d9/shader_context.h"

#include <cstdint>
#include <map>
#include <vector>

namespace tvx {
class Light;
}

namespace tvx::wd3d {

class LightCache
{
  public:
    static constexpr std::uint32_t no_slot = 0xFFFFFFFF;

    explicit LightCache(ShaderContext* context) : context_(context) {}

    std::uint32_t light_slot(const Light& light);
    void release_light(const Light* light);
    // Forgets every slot (device reset).
    void release_for_reset();

    // The record uploaded for a light (no Direct3D call), for tests.
    static bool light_record(const Light& light, bool ready, plat::d3d9::Light* record);

  private:
    ShaderContext* context_;
    std::map<const Light*, std::uint32_t> slots_;
    std::vector<std::uint32_t> free_list_;
    std::uint32_t next_free_ = 0;
};

} // namespace tvx::wd3d
