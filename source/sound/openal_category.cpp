// Categories, control ramps and the per-frame update of the OpenAL device.
#include "sound/openal_device.h"

#include "scene/object3d.h"

#include "script/script_vector.h"
#include "utility/script_libraries/timer_manager.h"

#include <AL/al.h>

#include <algorithm>
#include <cmath>

namespace openal {

using tvx::script::idstring;

namespace {

const idstring& gain_name()
{
    static const idstring name("gain");
    return name;
}

const idstring& pitch_name()
{
    static const idstring name("pitch");
    return name;
}

} // namespace

// ------------------------------------------------------------ Category

void Category::set_control(idstring control, float value)
{
    if (control == gain_name())
        gain = value <= -50.0f ? 0.0f : std::pow(10.0f, value * 0.05f);
    else if (control == pitch_name())
        pitch = std::exp2(value * 0.083333336f);
}

float Category::get_control(idstring control) const
{
    if (control == gain_name()) {
        if (gain == 0.0f)
            return -100.0f;
        if (gain == 1.0f)
            return 0.0f;
        return 20.0f * std::log10(gain);
    }
    if (control == pitch_name())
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

// ------------------------------------------------------------ Device

Category& Device::category(idstring category_name)
{
    std::unique_ptr<Category>& slot = categories_[category_name];
    if (!slot)
        slot = std::make_unique<Category>(category_name);
    return *slot;
}

void Device::set_volume(idstring category_name, float db)
{
    category(category_name).set_control(gain_name(), db);
}

float Device::get_volume(idstring category_name)
{
    return category(category_name).get_control(gain_name());
}

void Device::set_control(idstring category_name, idstring control, float value)
{
    category(category_name).set_control(control, value);
}

float Device::get_control(idstring category_name, idstring control)
{
    return category(category_name).get_control(control);
}

void Device::set_control_ramp(idstring category_name, idstring control, float from, float to, float duration)
{
    if (duration == 0.0f) {
        set_control(category_name, control, to);
        return;
    }
    Category* target = &category(category_name);
    auto same = std::find_if(ramps_.begin(), ramps_.end(), [&](const ControlRamp& ramp) {
        return !ramp.sound && ramp.category == target && ramp.control == control;
    });
    if (same != ramps_.end())
        ramps_.erase(same);
    ControlRamp ramp;
    ramp.category = target;
    ramp.control = control;
    ramp.start_value = from;
    ramp.end_value = to;
    ramp.duration = duration;
    ramp.start_time = wall_clock();
    ramps_.push_back(ramp);
}

void Device::add_control_ramp(tvx::Sound* sound, idstring control, float from, float to, float duration,
                              std::int32_t instance)
{
    auto same = std::find_if(ramps_.begin(), ramps_.end(), [&](const ControlRamp& ramp) {
        return ramp.sound && ramp.sound == sound && ramp.control == control;
    });
    if (same != ramps_.end())
        ramps_.erase(same);
    ControlRamp ramp;
    ramp.sound = sound;
    ramp.control = control;
    ramp.start_value = from;
    ramp.end_value = to;
    ramp.duration = duration;
    ramp.instance = instance;
    ramp.start_time = wall_clock();
    ramps_.push_back(ramp);
}

void Device::remove_control_ramps(tvx::Sound* sound)
{
    std::erase_if(ramps_, [sound](const ControlRamp& ramp) { return ramp.sound == sound; });
}

void Device::update_control_ramps()
{
    // Applying a sound ramp may call back into the device (a sound that
    // removes its ramps): walk by index over a list that may shrink.
    for (std::size_t i = 0; i < ramps_.size();) {
        ControlRamp ramp = ramps_[i];
        float t = (wall_now_ - ramp.start_time) / ramp.duration;
        bool finished = !(t <= 1.0f);
        float value = finished ? ramp.end_value : (1.0f - t) * ramp.start_value + t * ramp.end_value;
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

tvx::script::ScriptVector* Device::categories()
{
    auto* vector = new tvx::script::ScriptVector(true);
    for (const auto& entry : categories_)
        vector->push_back(tvx::script::ScriptValue(entry.first.str()));
    return vector;
}

float Device::wall_clock() const
{
    return tvx::TimerManager::instance()->wall().time();
}

void Device::update()
{
    ++update_count_;
    tvx::ChildTimer& game_animation = tvx::TimerManager::instance()->game_animation();
    now_ = game_animation.time();
    delta_time_ = game_animation.delta_time();
    wall_now_ = wall_clock();
    update_listener();
    update_milieu();
    update_instances();
    update_control_ramps();
    run_events();
    update_ambient();
    wave_memory_.update([this](const Wave& wave) {
        for (const auto& entry : playing_)
            if (entry.second->uses_wave(&wave))
                return true;
        return false;
    });
}

void Device::update_listener()
{
    // Without a listener object the listener sits at the origin looking along
    // +Y with +Z up. A listener object's world matrix places it: its Y axis is
    // the view direction and its Z axis is up, so OpenAL (right-handed) puts
    // the object's X axis on the listener's right. The world matrix is read
    // as the scene's last update left it.
    const tvx::Matrix4 world = listener_ != nullptr ? listener_->world : tvx::Matrix4{};
    listener_position_ = world.translation();
    const tvx::Vector3 forward = world.row(1);
    const tvx::Vector3 up = world.row(2);
    const ALfloat orientation[6] = {forward.x, forward.y, forward.z, up.x, up.y, up.z};
    alListener3f(AL_POSITION, listener_position_.x, listener_position_.y, listener_position_.z);
    alListenerfv(AL_ORIENTATION, orientation);
}

} // namespace openal
