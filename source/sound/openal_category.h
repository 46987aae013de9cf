#pragma once
// The sound categories of the OpenAL device and the control ramps it runs.

#include "script/strings/id_string.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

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

// The device's categories by name, made on first use, and the control ramps
// pending on them and on sound objects. Times are the device's wall clock.
class CategoryControls
{
  public:
    // The category of that name, made with gain 1 and pitch 1 on first use.
    Category& category(tvx::script::idstring name);
    // The category names in the order the names were first interned.
    std::vector<tvx::script::idstring> category_names() const;

    // A ramp of a category's control from `now`; it replaces a ramp of the
    // same category and control.
    void add_category_ramp(Category& category, tvx::script::idstring control, float from, float to,
                           float duration, float now);
    // A ramp of a sound object's control (the instance handle, or -1 for
    // every instance, is passed on) from `now`; it replaces a ramp of the
    // same sound and control.
    void add_sound_ramp(tvx::Sound* sound, tvx::script::idstring control, float from, float to,
                        float duration, std::int32_t instance, float now);
    // Drops every ramp of that sound object.
    void remove_sound_ramps(const tvx::Sound* sound);
    void clear_ramps() { ramps_.clear(); }
    // Applies each ramp at `now`; a ramp past its end applies its end value
    // once more and is removed.
    void update(float now);
    const std::vector<ControlRamp>& ramps() const { return ramps_; }

  private:
    // Replaces the first ramp that `same` accepts, or appends.
    template <typename Same> void replace_ramp(const ControlRamp& ramp, Same same);

    std::map<tvx::script::idstring, std::unique_ptr<Category>> categories_;
    std::vector<ControlRamp> ramps_;
};

} // namespace openal
