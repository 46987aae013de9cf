// The script members of the sound device (the global "Sound") and of sound
// objects. Integer arguments are truncated toward zero; numbers outside the
// 32-bit range give -2147483648. Sound ids default to -1 (every instance of
// the sound); "set_control_for_new" defaults to -2 (instances started later).
#include "sound/sound_device.h"

#include "scene/object3d.h"
#include "script/member_factory.h"
#include "script/script_errors.h"
#include "script/script_value.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"

namespace tvx {

using script::add_member;
using script::ScriptValue;

// The pointers name virtual methods, so a call on the proxy runs the proxy's override and reaches
// whichever device is its target at that moment. Methods missing from this table, such as update,
// clear and set_listener, are not registered for scripts here.
void SoundDevice::register_members(script::MemberTable& table)
{
    add_member(table, "add_soundbank", &SoundDevice::add_soundbank);
    add_member(table, "flush_wavebank", &SoundDevice::flush_wavebank);
    add_member(table, "enable_headphones", &SoundDevice::enable_headphones);
    add_member(table, "pause", &SoundDevice::pause);
    add_member(table, "set_volume", &SoundDevice::set_volume);
    add_member(table, "get_volume", &SoundDevice::get_volume);
    add_member(table, "make", &SoundDevice::script_make);
    add_member(table, "make_bank", &SoundDevice::script_make_bank);
    add_member(table, "set_control", &SoundDevice::set_control);
    add_member(table, "set_control_ramp", &SoundDevice::set_control_ramp);
    add_member(table, "set_variable", &SoundDevice::set_variable);
    add_member(table, "categories", &SoundDevice::categories);
    add_member(table, "set_noise_level", &SoundDevice::set_noise_level);
    add_member(table, "set_environment", &SoundDevice::set_environment);
    add_member(table, "num_environments", &SoundDevice::num_environments);
    add_member(table, "environment_name", &SoundDevice::environment_name);
    add_member(table, "environment_parameter", &SoundDevice::environment_parameter);
    add_member(table, "load_milieu", &SoundDevice::load_milieu);
    add_member(table, "clear_milieu", &SoundDevice::clear_milieu);
    add_member(table, "add_milieu_point", &SoundDevice::add_milieu_point);
    add_member(table, "build_milieu", &SoundDevice::build_milieu);
    add_member(table, "set_default_environment", &SoundDevice::set_default_environment);
    add_member(table, "set_occlusion_range", &SoundDevice::set_occlusion_range);
    add_member(table, "set_occlusion_slot_mask", &SoundDevice::set_occlusion_slot_mask);
    // The wrapper is bound instead of listener_position because it returns a Vector3 by value
    // rather than a reference.
    add_member(table, "listener_position", &SoundDevice::script_listener_position);
    add_member(table, "load", &SoundDevice::script_load);
}

// make is virtual, so the ownership mark is set here once, whichever device creates the sound. C++
// code that calls make directly bypasses this mark.
Sound* SoundDevice::script_make(script::idstring sound)
{
    Sound* made = make(sound);
    if (made)
        made->script_owned = true;
    return made;
}

Sound* SoundDevice::script_make_bank(script::idstring bank, script::idstring sound)
{
    Sound* made = make_bank(bank, sound);
    // The device may have no such sound; the null then goes back to the script as it is.
    if (made)
        made->script_owned = true;
    return made;
}

// The value after a method pointer stands in for a trailing id that the script leaves out. For
// example, stop() without arguments becomes stop(-1).
void Sound::register_members(script::MemberTable& table)
{
    const script::ScriptValueVector every{ScriptValue(-1.0f)};
    // play takes the script's whole argument vector as its keywords, so it has no id to default.
    add_member(table, "play", &Sound::play);
    add_member(table, "set_position", &Sound::set_position);
    add_member(table, "set_velocity", &Sound::set_velocity);
    add_member(table, "stop", &Sound::stop, every);
    add_member(table, "set_output", &Sound::script_set_output);
    add_member(table, "set_ambient", &Sound::set_ambient);
    add_member(table, "set_control", &Sound::set_control, every);
    // Binds the same method as set_control; only the default id differs, so a control name and the
    // value 1 arrive as set_control(name, 1, -2).
    add_member(table, "set_control_for_new", &Sound::set_control, {ScriptValue(-2.0f)});
    add_member(table, "set_control_ramp", &Sound::set_control_ramp, every);
    add_member(table, "is_playing", &Sound::is_playing, every);
    add_member(table, "switch_sound", &Sound::switch_sound, every);
    add_member(table, "last_queued_wave", &Sound::last_queued_wave, every);
    add_member(table, "last_queued_cue", &Sound::last_queued_cue, every);
}

// Converts the script value to the Object3D pointer that the virtual set_output takes, so
// implementations of set_output deal only with a pointer.
void Sound::script_set_output(const ScriptValue& output)
{
    set_output(script::value_cast_pointer<Object3D>(output));
}

// Allocates anew on each call, so what a script adds to one result does not show up in the next.
script::ScriptVector* NilSoundDevice::categories()
{
    return new script::ScriptVector(true);
}

} // namespace tvx
