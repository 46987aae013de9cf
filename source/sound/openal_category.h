#pragma once
// The sound categories of the OpenAL device and the control ramps it runs.

#include "script/strings/id_string.h"

#include <cstdint>

namespace tvx {
class Sound;
}

namespace openal {

// A shared volume and pitch knob for every sound of one category name.
// Controls: "gain" in decibels (stored as a linear factor; -50 dB and below
// is silence) and "pitch" in semitones (stored as a frequency ratio). Other
// control names are ignored when set and read as -1.
class Category
{
  public:
    explicit Category(tvx::script::idstring category_name) : name(category_name) {}

    // The control names "gain" and "pitch", which sound objects and their
    // instances answer too.
    static const tvx::script::idstring& gain_control();
    static const tvx::script::idstring& pitch_control();

    void set_control(tvx::script::idstring control, float value);
    float get_control(tvx::script::idstring control) const;

    // What a voice with its own gain or pitch factor sends to OpenAL: the
    // product with this category's factor, gain limited to 0..1 and pitch
    // to 0..2.
    float voice_gain(float own) const;
    float voice_pitch(float own) const;

    tvx::script::idstring name;
    float gain = 1.0f;
    float pitch = 1.0f;
};

// One pending control ramp, of a category or of a sound object.
struct ControlRamp
{
    tvx::Sound* sound = nullptr;
    Category* category = nullptr;
    tvx::script::idstring control;
    float start_value = 0.0f;
    float end_value = 0.0f;
    float duration = 0.0f;
    std::int32_t instance = -1;
    float start_time = 0.0f;
};

} // namespace openal
