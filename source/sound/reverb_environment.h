#pragma once
// A reverb environment: the EAX 4 reverb block plus the echo settings and the
// range that milieu points take from it.
#include "platform/sound/efx_reverb.h"

#include <string>
#include <vector>

namespace tvx {
class XMLNode;
}

namespace openal {

struct Environment
{
    std::string name;
    plat::sound::EaxReverb reverb;
    float echo_distance = 500.0f;
    float echo_gain = 1.0f;
    float milieu_range = 1000.0f;

    // Writes the block to the reverb slot; false when reverb is not heard.
    bool select() const;

    // Linear mix toward `target` by t (0 = this, 1 = target): floats mix,
    // millibel levels mix and truncate toward zero; the environment index
    // and flags are the target's.
    Environment blend_to(const Environment& target, float t) const;
};

// The device's environments: the standard ones and those the sound
// configuration defines, and the one applied to the reverb last. Lookups
// find the first environment of a name. While `audible` is false (no
// reverb on the device) selecting and blending change only the current
// record.
class EnvironmentList
{
  public:
    // The environment index of defined and blended environments.
    static constexpr std::uint32_t custom_index = 26;

    // The standard environments, and a current record without a name,
    // with a zero reverb block.
    EnvironmentList();

    // Position of the first environment of that name; -1 when none.
    int index_of(const std::string& name) const;
    const Environment* find(const std::string& name) const;
    // The current record becomes that environment and goes to the reverb;
    // an unknown name changes nothing.
    void select(const std::string& name);
    // The current record moves a fraction t of the way to that environment
    // (its name at once) and goes to the reverb; an unknown name changes
    // nothing.
    void blend_to(const std::string& name, float t);
    // Replaces the list from an "environments" element: the standard
    // environments ("include_eax_defaults", default true; otherwise only
    // "generic"), then each "environment" child, built on its "parent"
    // ("generic" when absent). The current environment is selected again
    // when its name is still defined.
    void load(const tvx::XMLNode& element);

    Environment current;
    std::vector<Environment> environments;
    bool audible = false;

  private:
    void apply();
};

// The standard environments by EAX environment index (0 generic .. 25
// psychotic), with a milieu range of 500; an index outside them gives the
// default environment with an empty name.
constexpr int preset_count = 26;
Environment preset_environment(int index);

} // namespace openal
