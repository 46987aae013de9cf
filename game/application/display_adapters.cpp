/*
 * Copies the platform's displays and modes into the renderer's adapter list, then filters that
 * list by a minimum size. Enumeration must come first because it replaces the whole list.
 */
#include "application/display_adapters.h"

#include "platform/window/video.h"

#include <stdexcept>

namespace tvx::wd3d {

void enumerate_adapters(std::vector<AdapterInfo>& adapters)
{
    adapters.clear();
    std::vector<plat::DisplayAdapter> displays;
    try {
        displays = plat::list_display_adapters();
    } catch (const std::exception&) {
        // The list was cleared before the query, so it is empty when this is thrown.
        throw std::runtime_error("Could not initialize Direct3D.");
    }
    for (const plat::DisplayAdapter& display : displays) {
        AdapterInfo info;
        info.name = display.name;
        info.driver = display.driver;
        for (const plat::DisplayMode& mode : display.modes)
            info.modes.push_back({mode.width, mode.height, mode.refresh_rate});
        adapters.push_back(std::move(info));
    }
}

void remove_display_modes(std::vector<AdapterInfo>& adapters, std::pair<float, float> minimum)
{
    for (AdapterInfo& adapter : adapters) {
        std::vector<DisplayModeInfo> kept;
        for (const DisplayModeInfo& mode : adapter.modes) {
            // One short side is enough to drop a mode: a minimum of 800 by 600 rejects 1024 by 500
            // but keeps 800 by 600.
            if (mode.width < minimum.first || mode.height < minimum.second)
                continue;
            kept.push_back(mode);
        }
        adapter.modes.swap(kept);
    }
}

bool adapters_have_no_modes(const std::vector<AdapterInfo>& adapters)
{
    // An empty adapter list also answers true.
    for (const AdapterInfo& adapter : adapters)
        if (!adapter.modes.empty())
            return false;
    return true;
}

} // namespace tvx::wd3d
