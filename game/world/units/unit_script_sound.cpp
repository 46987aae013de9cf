// The unit's sound playback: the sounds it makes for its cues from its type's
// sound banks, kept by cue and source object, and the script members that
// play, control and stop them. Members with an instance handle act on any
// sound of the device that owns the handle.
#include "scene/object3d.h"
#include "sound/sound_device.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"
#include "world/units/unit_script_state.h"

namespace tvx {

namespace {

using script::ScriptValueVector;

std::vector<script::idstring> unit_sound_parameters(const ScriptValueVector& args, std::size_t first)
{
    std::vector<script::idstring> parameters;
    for (std::size_t i = first; i < args.size(); ++i)
        parameters.push_back(args[i].to_idstring());
    return parameters;
}

Sound* unit_sound_of_handle(int handle)
{
    SoundDevice* device = SoundDevice::instance();
    return device != nullptr ? device->instance_sound(handle) : nullptr;
}

} // namespace

void detach_unit_sound(Sound* sound)
{
    if (sound != nullptr)
        sound->set_output(nullptr);
}

UnitScriptState::~UnitScriptState()
{
    release_editor_id();
    for (auto& entry : sounds_by_key)
        delete entry.second;
}

void Unit::add_sound_bank(script::idstring bank)
{
    if (SoundDevice* device = SoundDevice::instance())
        device->add_soundbank(bank);
    sound_banks.push_back(bank);
}

// The sound of the cue for the key, made from the first bank that holds the
// cue and stored; null when no bank holds it (nothing is stored then).
Sound* Unit::sound_for(script::idstring cue, script::idstring key)
{
    UnitScriptState& state = script_state();
    const auto found = state.sounds_by_key.find({cue, key});
    if (found != state.sounds_by_key.end())
        return found->second;
    SoundDevice* device = SoundDevice::instance();
    if (device == nullptr)
        return nullptr;
    Sound* made = nullptr;
    for (script::idstring bank : sound_banks) {
        made = device->make_bank(bank, cue);
        if (made != nullptr)
            break;
    }
    if (made == nullptr)
        return nullptr;
    made->set_output(model_ != nullptr ? model_->find_object(cue_source(cue)) : nullptr);
    state.sounds_by_key.emplace(std::make_pair(cue, key), made);
    state.sounds_by_cue.emplace(cue, made);
    return made;
}

script::idstring Unit::cue_source(script::idstring cue) const
{
    if (cue_sources != nullptr) {
        const auto found = cue_sources->find(cue);
        if (found != cue_sources->end())
            return found->second;
    }
    return default_sound_source;
}

int Unit::play_cue_on(script::idstring cue, script::idstring object,
                      const std::vector<script::idstring>& parameters)
{
    Sound* sound = sound_for(cue, object);
    if (sound == nullptr)
        return 0;
    Object3D* at = model_ != nullptr ? model_->find_object(object) : nullptr;
    if (at == nullptr)
        return 0;
    sound->set_output(at);
    return sound->start(&parameters);
}

int Unit::play_cue(script::idstring cue, const std::vector<script::idstring>& parameters)
{
    return play_cue_on(cue, cue_source(cue), parameters);
}

int Unit::script_play(const ScriptValueVector& args)
{
    if (args.empty())
        return 0;
    return play_cue(args[0].to_idstring(), unit_sound_parameters(args, 1));
}

int Unit::script_play_at(const ScriptValueVector& args)
{
    if (args.size() < 2)
        return 0;
    return play_cue_on(args[0].to_idstring(), args[1].to_idstring(), unit_sound_parameters(args, 2));
}

bool Unit::script_is_playing(script::idstring cue)
{
    if (!script_state_)
        return false;
    const auto range = script_state_->sounds_by_cue.equal_range(cue);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second->is_playing(-1))
            return true;
    return false;
}

bool Unit::script_is_playing_id(int handle)
{
    Sound* sound = unit_sound_of_handle(handle);
    return sound != nullptr && sound->is_playing(handle);
}

void Unit::script_set_control(script::idstring cue, script::idstring control, float value)
{
    if (!script_state_)
        return;
    const auto range = script_state_->sounds_by_cue.equal_range(cue);
    for (auto it = range.first; it != range.second; ++it)
        it->second->set_control(control, value, -1);
}

void Unit::script_set_control_for_new(script::idstring cue, script::idstring control, float value)
{
    if (Sound* sound = sound_for(cue, script::idstring()))
        sound->set_control(control, value, -2);
}

void Unit::script_set_control_id(int handle, script::idstring control, float value)
{
    if (Sound* sound = unit_sound_of_handle(handle))
        sound->set_control(control, value, handle);
}

void Unit::script_set_control_ramp(script::idstring cue, script::idstring control, float from, float to,
                                   float duration)
{
    if (!script_state_)
        return;
    const auto range = script_state_->sounds_by_cue.equal_range(cue);
    for (auto it = range.first; it != range.second; ++it)
        it->second->set_control_ramp(control, from, to, duration, -1);
}

void Unit::script_set_control_ramp_id(int handle, script::idstring control, float from, float to,
                                      float duration)
{
    if (Sound* sound = unit_sound_of_handle(handle))
        sound->set_control_ramp(control, from, to, duration, handle);
}

void Unit::script_set_ambient(script::idstring cue, bool on)
{
    if (Sound* sound = sound_for(cue, cue_source(cue)))
        sound->set_ambient(on);
}

void Unit::script_stop(script::idstring cue)
{
    if (script_state_) {
        const auto range = script_state_->sounds_by_cue.equal_range(cue);
        for (auto it = range.first; it != range.second; ++it)
            it->second->stop(-1);
    }
    if (model_ != nullptr)
        model_->stop(cue);
}

void Unit::script_stop_id(int handle)
{
    if (Sound* sound = unit_sound_of_handle(handle))
        sound->stop(handle);
}

void Unit::script_stop_all()
{
    if (!script_state_)
        return;
    for (auto& entry : script_state_->sounds_by_key)
        entry.second->stop(-1);
}

} // namespace tvx
