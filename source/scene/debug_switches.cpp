/*
 * Resolves named booleans lazily and caches their addresses against one shared generation counter.
 * Installing a look-up bumps the counter, and each DebugSwitch compares its own copy with it
 * before reading.
 */
#include "scene/debug_switches.h"

#include "scene/debug_options.h"

#include <utility>

namespace tvx {

namespace {
SettingsSwitchLookup& installed_lookup()
{
    // Built on the first call, so code running during static initialisation can already install or
    // query a look-up.
    static SettingsSwitchLookup lookup;
    return lookup;
}
std::uint32_t g_sources_generation = 0;
} // namespace

void set_settings_switch_lookup(SettingsSwitchLookup lookup)
{
    installed_lookup() = std::move(lookup);
    debug_switch_sources_changed();
}

const bool* settings_switch_address(const std::string& name)
{
    const SettingsSwitchLookup& lookup = installed_lookup();
    return lookup ? lookup(name) : nullptr;
}

std::uint32_t debug_switch_sources_generation()
{
    return g_sources_generation;
}

void debug_switch_sources_changed()
{
    ++g_sources_generation;
}

bool DebugSwitch::on()
{
    if (!looked_up_ || generation_ != g_sources_generation) {
        // Set even when the name is not found, so a missing boolean is searched for once per
        // generation, not on each call.
        looked_up_ = true;
        generation_ = g_sources_generation;
        if (source_ == Source::settings) {
            address_ = settings_switch_address(name_);
        } else {
            DebugOptions* options = DebugOptions::instance();
            address_ = options != nullptr ? options->bool_address_by_name(name_) : nullptr;
        }
    }
    return address_ != nullptr && *address_;
}

} // namespace tvx
