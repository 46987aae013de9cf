/*
 * Lists the display adapters with their modes, narrows that list by a minimum size and looks an
 * adapter up by name. The list belongs to the caller: enumeration fills it, removal edits it in
 * place, and the emptiness test then tells whether a usable mode is left. The name lookup works
 * apart from the list and asks the factory it is given.
 */
#include "d3d9/display_adapters.h"

#include "d3d9/d3d_errors.h"

namespace tvx::wd3d {

void enumerate_adapters(std::vector<AdapterInfo>& adapters)
{
    std::unique_ptr<plat::d3d9::Direct3D> direct3d = plat::d3d9::create_direct3d();
    if (!direct3d)
        throw RenderAPIException("Could not initialize Direct3D.");
    // The old list survives when no factory can be made. Clearing before the resize matters too,
    // since reused records would keep their modes and get the new ones appended.
    adapters.clear();
    adapters.resize(direct3d->adapter_count());
    for (std::uint32_t ordinal = 0; ordinal < adapters.size(); ++ordinal) {
        plat::d3d9::AdapterIdentifier identifier;
        direct3d->adapter_identifier(ordinal, &identifier);
        AdapterInfo& info = adapters[ordinal];
        info.description = identifier.description;
        info.driver = identifier.driver;
        const std::uint32_t count = direct3d->adapter_mode_count(ordinal, plat::d3d9::Format::x8r8g8b8);
        for (std::uint32_t j = 0; j < count; ++j) {
            plat::d3d9::DisplayMode mode;
            // After a skipped mode, positions in the list no longer match the layer's mode
            // numbers: if mode 1 of 3 fails, entry 1 holds mode 2.
            if (plat::d3d9::failed(direct3d->enum_adapter_modes(ordinal, plat::d3d9::Format::x8r8g8b8, j, &mode)))
                continue;
            info.modes.push_back({float(mode.width), float(mode.height), mode.refresh_rate});
        }
    }
}

void remove_display_modes(std::vector<AdapterInfo>& adapters, std::pair<float, float> minimum)
{
    for (AdapterInfo& adapter : adapters) {
        std::vector<DisplayModeInfo> kept;
        // A mode must reach the minimum in both directions, and equality is enough: with 800 x 600
        // as minimum, 800 x 600 stays and 1024 x 500 goes.
        for (const DisplayModeInfo& mode : adapter.modes)
            if (!(mode.width < minimum.first || mode.height < minimum.second))
                kept.push_back(mode);
        adapter.modes.swap(kept);
    }
}

bool adapters_have_no_modes(const std::vector<AdapterInfo>& adapters)
{
    for (const AdapterInfo& adapter : adapters)
        if (!adapter.modes.empty())
            return false;
    return true;
}

std::int32_t find_adapter(plat::d3d9::Direct3D& direct3d, const std::string& name,
                          plat::d3d9::AdapterIdentifier* identifier)
{
    const std::uint32_t count = direct3d.adapter_count();
    for (std::uint32_t ordinal = 0; ordinal < count; ++ordinal) {
        plat::d3d9::AdapterIdentifier found;
        // An adapter that cannot be identified is passed over but still uses up its ordinal, so
        // the result stays the layer's own number.
        if (plat::d3d9::failed(direct3d.adapter_identifier(ordinal, &found)))
            continue;
        if (name == found.description || name == found.device_name) {
            if (identifier)
                *identifier = found;
            return static_cast<std::int32_t>(ordinal);
        }
    }
    return -1;
}

} // namespace tvx::wd3d
