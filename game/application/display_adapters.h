#pragma once
// Display adapters and their modes as the render device layer enumerates them.
// Until the render device layer exists this is the application's own small
// version over the window layer (one adapter per SDL display).

#include <string>
#include <utility>
#include <vector>

namespace tvx::wd3d {

struct DisplayModeInfo
{
    float width = 0;
    float height = 0;
    int refresh_rate = 0;
};

struct AdapterInfo
{
    std::string name;
    std::string driver;
    std::vector<DisplayModeInfo> modes;
};

// Every adapter with its modes. Throws std::runtime_error "Could not initialize
// Direct3D." when the display system cannot start.
void enumerate_adapters(std::vector<AdapterInfo>& adapters);

// Removes from every adapter the modes narrower or lower than the given size.
void remove_display_modes(std::vector<AdapterInfo>& adapters, std::pair<float, float> minimum);

// True when no adapter has a display mode (also for an empty list).
bool adapters_have_no_modes(const std::vector<AdapterInfo>& adapters);

} // namespace tvx::wd3d
