// The unit's sound playback: the sounds it makes for its cues from its type's
// sound banks, kept by cue and source object, and the script members that
// play, control and stop them. Members with an instance handle act on any
// sound of the device that owns the handle.
#include "scene/object3d.h"
#include "sound/sound_device.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"
#include "world/units/unit_script_members.h"
#include "world/units/unit_script_state.h"

namespace tvx {

namespace {

using script::ScriptValueVector;

// Parameters start after the arguments the caller has used: play passes 1 and play_at 2. With
// nothing left the list is empty.
std::vector<script::idstring> unit_sound_parameters(const ScriptValueVector& args, std::size_t first)
{
    std::vector<script::idstring> parameters;
    for (std::size_t i = first; i < args.size(); ++i)
        parameters.push_back(args[i].to_idstring());
    return parameters;
}

Sound* unit_sound_of_handle(const Unit& unit, int handle)
{
    SoundDevice* device = unit.sound_device();
    return device != nullptr ? device->instance_sound(handle) : nullptr;
}

// Calls act on every sound the unit made for the cue (none before it made any).
template <class Act> void for_sounds_of_cue(Unit& unit, script::idstring cue, Act&& act)
{
    UnitScriptState* state = unit.existing_script_state();
    if (state == nullptr)
        return;
    // One cue can have several sounds, one for each key it was made with, so the whole range is
    // visited.
    const auto range = state->sounds_by_cue.equal_range(cue);
    for (auto it = range.first; it != range.second; ++it)
        act(*it->second);
}

} // namespace

void detach_unit_sound(Sound* sound)
{
    if (sound != nullptr)
        sound->set_output(nullptr);
}

UnitScriptState::~UnitScriptState()
{
    // The state owns its sounds. They are deleted through sounds_by_key alone, because
    // sounds_by_cue holds the same pointers and deleting through both would free each sound twice.
    release_editor_id();
    for (auto& entry : sounds_by_key)
        delete entry.second;
}

void Unit::add_sound_bank(script::idstring bank)
{
    if (SoundDevice* device = sound_device())
        device->add_soundbank(bank);
    // The bank is kept even when there is no device. The order of this list is the order in which
    // sound_for tries the banks.
    sound_banks.push_back(bank);
}

// Makes a sound at most once for a pair of cue and key, then returns the same one. Playing a cue
// at objects "a" and "b" thus gives two sounds, each with its own output.
Sound* Unit::sound_for(script::idstring cue, script::idstring key)
{
    UnitScriptState& state = script_state();
    const auto found = state.sounds_by_key.find({cue, key});
    if (found != state.sounds_by_key.end())
        return found->second;
    SoundDevice* device = sound_device();
    if (device == nullptr)
        return nullptr;
    Sound* made = nullptr;
    for (script::idstring bank : sound_banks) {
        // The first bank that can make the cue wins, so an earlier bank hides a later one with the
        // same cue. A failure is not remembered, and a bank added afterwards is tried on the next
        // call.
        made = device->make_bank(bank, cue);
        if (made != nullptr)
            break;
    }
    if (made == nullptr)
        return nullptr;
    // The first output is the cue's usual source, not the key; play_cue_on replaces it with the
    // object asked for.
    made->set_output(model_ != nullptr ? model_->find_object(cue_source(cue)) : nullptr);
    // Both maps must get the sound: this one for reuse and ownership, the next so that calls by
    // cue find it.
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
    // Reached when there is no source table or the table lacks the cue.
    return default_sound_source;
}

int Unit::play_cue_on(script::idstring cue, script::idstring object,
                      const std::vector<script::idstring>& parameters)
{
    Sound* sound = sound_for(cue, object);
    if (sound == nullptr)
        return 0;
    Object3D* at = model_ != nullptr ? model_->find_object(object) : nullptr;
    // Returns 0 without starting, though the sound made above stays cached for a later call.
    if (at == nullptr)
        return 0;
    // Set before each start, since disable_rendering_permanent may have cleared the output since
    // the last one.
    sound->set_output(at);
    return sound->start(&parameters);
}

int Unit::play_cue(script::idstring cue, const std::vector<script::idstring>& parameters)
{
    // The source object also serves as the key, so plain plays of a cue reuse one sound while its
    // source stays the same.
    return play_cue_on(cue, cue_source(cue), parameters);
}

namespace unit_members {

int play(Unit& unit, const ScriptValueVector& args)
{
    if (args.empty())
        return 0;
    return unit.play_cue(args[0].to_idstring(), unit_sound_parameters(args, 1));
}

int play_at(Unit& unit, const ScriptValueVector& args)
{
    if (args.size() < 2)
        return 0;
    return unit.play_cue_on(args[0].to_idstring(), args[1].to_idstring(), unit_sound_parameters(args, 2));
}

bool is_playing(Unit& unit, script::idstring cue)
{
    bool playing = false;
    // True as soon as one sound of the cue plays; the remaining ones are then not asked.
    for_sounds_of_cue(unit, cue, [&](Sound& sound) { playing = playing || sound.is_playing(-1); });
    return playing;
}

bool is_playing_id(Unit& unit, int handle)
{
    Sound* sound = unit_sound_of_handle(unit, handle);
    return sound != nullptr && sound->is_playing(handle);
}

void set_control(Unit& unit, script::idstring cue, script::idstring control, float value)
{
    for_sounds_of_cue(unit, cue, [&](Sound& sound) { sound.set_control(control, value, -1); });
}

void set_control_for_new(Unit& unit, script::idstring cue, script::idstring control, float value)
{
    if (Sound* sound = unit.sound_for(cue, script::idstring()))
        sound->set_control(control, value, -2);
}

void set_control_id(Unit& unit, int handle, script::idstring control, float value)
{
    if (Sound* sound = unit_sound_of_handle(unit, handle))
        sound->set_control(control, value, handle);
}

void set_control_ramp(Unit& unit, script::idstring cue, script::idstring control, float from, float to,
                      float duration)
{
    for_sounds_of_cue(unit, cue,
                      [&](Sound& sound) { sound.set_control_ramp(control, from, to, duration, -1); });
}

void set_control_ramp_id(Unit& unit, int handle, script::idstring control, float from, float to,
                         float duration)
{
    if (Sound* sound = unit_sound_of_handle(unit, handle))
        sound->set_control_ramp(control, from, to, duration, handle);
}

void set_ambient(Unit& unit, script::idstring cue, bool on)
{
    // Uses the same key as play_cue, and makes the sound if needed, so ambient can be set before
    // the first play and applies to the sound that play_cue will start.
    if (Sound* sound = unit.sound_for(cue, unit.cue_source(cue)))
        sound->set_ambient(on);
}

void stop(Unit& unit, script::idstring cue)
{
    for_sounds_of_cue(unit, cue, [](Sound& sound) { sound.stop(-1); });
    // The model instance is told as well, even when the unit itself made no sound for the cue.
    if (UnitModel* model = unit.model_instance())
        model->stop(cue);
}

void stop_id(Unit& unit, int handle)
{
    if (Sound* sound = unit_sound_of_handle(unit, handle))
        sound->stop(handle);
}

void stop_all(Unit& unit)
{
    UnitScriptState* state = unit.existing_script_state();
    if (state == nullptr)
        return;
    // Each sound has one entry in this map, so each is stopped once. The entries stay, and later
    // plays reuse the sounds.
    for (auto& entry : state->sounds_by_key)
        entry.second->stop(-1);
}

} // namespace unit_members

} // namespace tvx
