#pragma once
// Named boolean debug switches for code below the application: the
// application's settings booleans (such as "show_water"), reached through a
// look-up the application installs, and the booleans of the debug-options
// object (such as "show_mini_physics"). A DebugSwitch looks its boolean up
// by name on first use, keeps the address and reads through it; it looks
// again only after a source was replaced (a look-up installed or withdrawn,
// a debug-options object made or destroyed), so a kept address never
// outlives its block. With no such boolean the switch reads off.

#include <cstdint>
#include <functional>
#include <string>

namespace tvx {

// The address of the settings boolean of that name, or null when there is
// none (the address must stay valid until the look-up is replaced).
using SettingsSwitchLookup = std::function<const bool*(const std::string& name)>;

// Installs the look-up (an empty function withdraws it).
void set_settings_switch_lookup(SettingsSwitchLookup lookup);
// The settings boolean of that name; null without a look-up or a boolean.
const bool* settings_switch_address(const std::string& name);

// Counts replacements of the switch sources.
std::uint32_t debug_switch_sources_generation();
void debug_switch_sources_changed();

class DebugSwitch
{
  public:
    enum class Source
    {
        settings,
        debug_options
    };

    DebugSwitch(const char* name, Source source) : name_(name), source_(source) {}

    // The boolean's current value; false when there is none.
    bool on();

  private:
    const char* name_;
    Source source_;
    const bool* address_ = nullptr;
    bool looked_up_ = false;
    std::uint32_t generation_ = 0;
};

} // namespace tvx
