#pragma once
// Display adapters and their modes, as the graphics layer lists them, and
// the lookup of the configured adapter by name.

#include "platform/d3d9/layer.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tvx::wd3d {

struct DisplayModeInfo
{
    float width = 0;
    float height = 0;
    std::uint32_t refresh_rate = 0;
};

struct AdapterInfo
{
    std::string description;
    std::string driver;
    std::vector<DisplayModeInfo> modes;
};

// One record per adapter, in adapter order, each with its X8R8G8B8 modes in
// the layer's order (duplicates kept; modes the layer fails to give are
// skipped). Makes and releases a graphics factory of its own; throws
// tvx::RenderAPIException "Could not initialize Direct3D." without one.
void enumerate_adapters(std::vector<AdapterInfo>& adapters);

// Removes from every adapter the modes narrower or lower than the minimum.
void remove_display_modes(std::vector<AdapterInfo>& adapters, std::pair<float, float> minimum);

// True when no adapter has a display mode (also for an empty list).
bool adapters_have_no_modes(const std::vector<AdapterInfo>& adapters);

// The ordinal of the first adapter whose description, or else whose display
// device name, equals `name` (case-sensitive), copying its identifier when
// `identifier` is not null; -1 when none does.
std::int32_t find_adapter(plat::d3d9::Direct3D& direct3d, const std::string& name,
                          plat::d3d9::AdapterIdentifier* identifier);

} // namespace tvx::wd3d
