// The sound categories: their gain and pitch controls and their ramps.
#include "sound/openal_category.h"

#include "sound/sound_device.h"

#include <algorithm>
#include <cmath>

namespace openal {

using tvx::script::idstring;

// The name is built on the first call and shared afterwards, so the reference stays valid for
// later callers.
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
    // -20 dB is stored as 0.1 and +20 dB as 10; the limit to 1 comes only in voice_gain. For
    // pitch, 12 semitones give a ratio of 2.
    if (control == gain_control())
        gain = value <= -50.0f ? 0.0f : std::pow(10.0f, value * 0.05f);
    else if (control == pitch_control())
        pitch = std::exp2(value * 0.083333336f);
}

float Category::get_control(idstring control) const
{
    if (control == gain_control()) {
        // Zero has no logarithm, so silence reads as -100 dB whatever was set: -60 comes back as
        // -100.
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
    // An own gain of 0.5 with a category gain of 4 gives 2, which is sent as 1.
    return std::clamp(own * gain, 0.0f, 1.0f);
}

float Category::voice_pitch(float own) const
{
    return std::clamp(own * pitch, 0.0f, 2.0f);
}

// ------------------------------------------------------------ CategoryControls

Category& CategoryControls::category(idstring name)
{
    // Ramps keep raw pointers to categories, so an entry must stay in place once made.
    std::unique_ptr<Category>& slot = categories_[name];
    if (!slot)
        slot = std::make_unique<Category>(name);
    return *slot;
}

std::vector<idstring> CategoryControls::category_names() const
{
    std::vector<idstring> names;
    for (const auto& entry : categories_)
        names.push_back(entry.first);
    return names;
}

// Both add functions go through here, which keeps at most one ramp per target and control. The new
// one joins at the back, so it is applied after the others.
template <typename Same> void CategoryControls::replace_ramp(const ControlRamp& ramp, Same same)
{
    auto found = std::find_if(ramps_.begin(), ramps_.end(), same);
    if (found != ramps_.end())
        ramps_.erase(found);
    ramps_.push_back(ramp);
}

void CategoryControls::add_category_ramp(Category& category, idstring control, float from, float to,
                                         float duration, float now)
{
    ControlRamp ramp;
    ramp.category = &category;
    ramp.control = control;
    ramp.start_value = from;
    ramp.end_value = to;
    ramp.duration = duration;
    ramp.start_time = now;
    replace_ramp(ramp, [&](const ControlRamp& other) {
        return !other.sound && other.category == &category && other.control == control;
    });
}

void CategoryControls::add_sound_ramp(tvx::Sound* sound, idstring control, float from, float to,
                                      float duration, std::int32_t instance, float now)
{
    ControlRamp ramp;
    ramp.sound = sound;
    ramp.control = control;
    ramp.start_value = from;
    ramp.end_value = to;
    ramp.duration = duration;
    ramp.instance = instance;
    ramp.start_time = now;
    // The instance is not compared: a ramp for one instance also replaces that of another instance
    // of the same sound.
    replace_ramp(ramp, [&](const ControlRamp& other) {
        return other.sound && other.sound == sound && other.control == control;
    });
}

// Ramps hold the sound as a raw pointer, so its ramps must go before it is destroyed. Category
// ramps have a null sound, so null must not be passed.
void CategoryControls::remove_sound_ramps(const tvx::Sound* sound)
{
    std::erase_if(ramps_, [sound](const ControlRamp& ramp) { return ramp.sound == sound; });
}

void CategoryControls::update(float now)
{
    // Applying a sound ramp may call back into the device (a sound that
    // removes its ramps): walk by index over a list that may shrink.
    for (std::size_t i = 0; i < ramps_.size();) {
        // A copy, because the entry may be erased below or by the sound's callback while its
        // values are still needed.
        ControlRamp ramp = ramps_[i];
        float t = (now - ramp.start_time) / ramp.duration;
        // Written as a negation so that NaN, from a zero duration at the start time itself, also
        // counts as finished.
        bool finished = !(t <= 1.0f);
        // From -20 to 0 over 2 seconds, half a second in, t is 0.25 and the value -15.
        float value = finished ? ramp.end_value : (1.0f - t) * ramp.start_value + t * ramp.end_value;
        // Erased before the value is applied, so a callback already finds it gone; the next ramp
        // moves into slot i, which therefore does not advance.
        if (finished)
            ramps_.erase(ramps_.begin() + static_cast<std::ptrdiff_t>(i));
        else
            ++i;
        if (ramp.category)
            ramp.category->set_control(ramp.control, value);
        else if (ramp.sound)
            ramp.sound->set_control(ramp.control, value, ramp.instance);
    }
}

} // namespace openal
