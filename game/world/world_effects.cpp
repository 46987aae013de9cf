// The World's effects: reading the script's loosely typed argument lists
// and choosing the effect manager's operation.

#include "world/world.h"

#include "script/class_string.h"
#include "script/member_factory.h"
#include "script/number_conversion.h"
#include "script/script_errors.h"
#include "script/script_rotation.h"
#include "script/script_vector3.h"
#include "script/libraries/timer.h"

#include <cmath>

namespace tvx {

namespace {

using script::ScriptValue;
using script::ScriptValueVector;

bool world_effect_is_number(const ScriptValue& value)
{
    return script::ClassNumber::is(value);
}

// The cast goes through the value's class and T's class id, so a value of another class can be
// probed without a script error. Nil is answered first with null.
template <class T> T* world_effect_object(const ScriptValue& value)
{
    if (value.is_void())
        return nullptr;
    return static_cast<T*>(value.type()->cast_to_class_id(value.payload(), T::script_class_id));
}

} // namespace

// --- Visual effects ---------------------------------------------------------------

std::int32_t World::play_effect_simple(script::idstring name, const Vector3& position)
{
    WorldEffectPlayer* player = system<WorldEffectPlayer>();
    if (player == nullptr)
        return -1;
    EffectRequest spawn;
    spawn.position = position;
    // The empty value and mode 0 ask for no particular view port: the effect shows everywhere.
    return player->play_effect(name, spawn, ScriptValue(), 0);
}

void World::stop_effect(std::int32_t id)
{
    // The player's answer is dropped, so a script cannot tell a stopped effect from an id that was
    // no longer live.
    if (WorldEffectPlayer* player = system<WorldEffectPlayer>())
        player->stop_effect(id);
}

std::int32_t World::play_effect_from(const ScriptValueVector& values, std::size_t first,
                                     const ScriptValue& view_port, int view_port_mode)
{
    // Looked up before any argument is read, so in a World without a player the values are not
    // converted and cannot raise an error.
    WorldEffectPlayer* player = system<WorldEffectPlayer>();
    if (player == nullptr)
        return -1;
    // Callers must make sure that `first` and `first + 1` exist; only the options after them are
    // bounded by the loop.
    const script::idstring name = values[first].to_idstring();
    EffectRequest spawn;
    spawn.position = script::value_cast<Vector3>(values[first + 1]);
    // Once set it stays set, so a second nil is itself stored as a parameter.
    bool parameters = false;
    for (std::size_t i = first + 2; i < values.size(); ++i) {
        const ScriptValue& value = values[i];
        // The place among the options decides what a vector is: the first
        // option is the direction, the second the second vector.
        const std::size_t option = i - (first + 2);
        if (parameters) {
            spawn.parameters.push_back(value);
        } else if (value.is_void()) {
            // Every value after nil is a spawn parameter.
            parameters = true;
        } else if (script::ClassVector3::is(value)) {
            const Vector3 v = script::value_cast<Vector3>(value);
            // The place counts every option, not just vectors. With the options timer, v, the
            // vector has place 1 and becomes the second vector, and the direction keeps its
            // default of (0, 0, 1). From place 2 on, vectors are dropped.
            if (option == 0)
                spawn.direction = normalised(v);
            else if (option == 1)
                spawn.second = v;
        } else if (script::ClassQuaternion::is(value)) {
            spawn.rotation = script::value_cast<GQuat>(value);
            spawn.has_rotation = true;
        } else if (world_effect_object<Object3D>(value) != nullptr) {
            // Objects are tried before timers, and a value that is neither changes nothing in the
            // request.
            spawn.object = value;
        } else if (Timer* timer = world_effect_object<Timer>(value)) {
            spawn.timer = timer;
        }
    }
    return player->play_effect(name, spawn, view_port, view_port_mode);
}

std::int32_t World::play_effect(const ScriptValueVector& values)
{
    if (values.size() < 2)
        return -1;
    return play_effect_from(values, 0, ScriptValue(), 0);
}

std::int32_t World::play_effect_viewport(const ScriptValueVector& values)
{
    // The view port at index 0 pushes the name to 1 and the position to 2, so three values are the
    // minimum.
    if (values.size() < 3)
        return 0;
    return play_effect_from(values, 1, values[0], 1);
}

std::int32_t World::play_effect_exclude_viewport(const ScriptValueVector& values)
{
    if (values.size() < 3)
        return 0;
    // Differs from play_effect_viewport only in the mode, which hides the effect in the given view
    // port.
    return play_effect_from(values, 1, values[0], 2);
}

// --- Physics effects ----------------------------------------------------------------

void World::stop_physic_effect(const ScriptValue& which)
{
    // A number names one effect by id and a string goes by name; other kinds do nothing here and
    // count as not playing in is_playing_physic_effect.
    if (world_effect_is_number(which))
        services_->stop_physic_effect(script::truncate_to_int(which.to_number()));
    else if (script::ClassString::is(which))
        services_->stop_physic_effects_named(which.to_idstring());
}

bool World::is_playing_physic_effect(const ScriptValue& which)
{
    if (world_effect_is_number(which))
        return services_->is_playing_physic_effect(script::truncate_to_int(which.to_number()));
    if (script::ClassString::is(which))
        return services_->is_playing_physic_effect_named(which.to_idstring());
    return false;
}

void World::set_physic_effect_parameter(const ScriptValueVector& values)
{
    // A wrong count is ignored without an error. Of the three values, the second is the
    // parameter's number, so a script's 1 reaches the services as index 0.
    if (values.size() != 3)
        return;
    // Scripts count parameters from 1.
    const std::int32_t index = script::truncate_to_int(values[1].to_number() - 1.0f);
    // Anything but a number is taken as an effect name.
    if (world_effect_is_number(values[0]))
        services_->set_physic_effect_parameter(script::truncate_to_int(values[0].to_number()), index,
                                               values[2]);
    else
        services_->set_physic_effect_parameter_named(values[0].to_idstring(), index, values[2]);
}

} // namespace tvx
