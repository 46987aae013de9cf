#pragma once
// A reverb environment: the EAX 4 reverb block plus the echo settings and the
// range that milieu points take from it.
#include "platform/sound/efx_reverb.h"

#include <string>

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

// The standard environments by EAX environment index (0 generic .. 25
// psychotic), with a milieu range of 500; an index outside them gives the
// default environment with an empty name.
constexpr int preset_count = 26;
Environment preset_environment(int index);

} // namespace openal
