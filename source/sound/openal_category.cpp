// The sound categories: their gain and pitch controls.
#include "sound/openal_category.h"

#include <algorithm>
#include <cmath>

namespace openal {

using tvx::script::idstring;

const idstring& Category::gain_control()
{
    static const idstring name("gain");
    return name;
}

const idstring& Category::pitch_control()
{
    static const idstring name("pitch");
    return name;
}

// ------------------------------------------------------------ Category

void Category::set_control(idstring control, float value)
{
    if (control == gain_control())
        gain = value <= -50.0f ? 0.0f : std::pow(10.0f, value * 0.05f);
    else if (control == pitch_control())
        pitch = std::exp2(value * 0.083333336f);
}

float Category::get_control(idstring control) const
{
    if (control == gain_control()) {
        if (gain == 0.0f)
            return -100.0f;
        if (gain == 1.0f)
            return 0.0f;
        return 20.0f * std::log10(gain);
    }
    if (control == pitch_control())
        return 12.0f * std::log2(pitch);
    return -1.0f;
}

float Category::voice_gain(float own) const
{
    return std::clamp(own * gain, 0.0f, 1.0f);
}

float Category::voice_pitch(float own) const
{
    return std::clamp(own * pitch, 0.0f, 2.0f);
}

} // namespace openal
