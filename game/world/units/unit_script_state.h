#pragma once
// The script-side state of a unit: what its script members keep beyond the
// unit's own fields (sounds, callbacks, timers, mass-unit data, the
// occlusion record). Made on the first member that needs it.
#include "physics/slot_mask.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace tvx {

class Sound;
class Timer;
class Unit;

struct UnitScriptState
{
    explicit UnitScriptState(Unit& unit) : owner(&unit) {}
    ~UnitScriptState();
    UnitScriptState(const UnitScriptState&) = delete;
    UnitScriptState& operator=(const UnitScriptState&) = delete;

    // Drops the editor-id map's entry when it names the owner.
    void release_editor_id();

    Unit* owner;
    // Sounds by (cue, source object name); owned. The same sounds by cue.
    std::map<std::pair<script::idstring, script::idstring>, Sound*> sounds_by_key;
    std::multimap<script::idstring, Sound*> sounds_by_cue;

    // Listeners watched for collision reports, with the records' settings
    // and the partners (bodies, units) heard from within the quiet time, with
    // the game time they were last heard. Partners are only compared.
    struct CollisionFrom
    {
        script::idstring listener;
        SlotMask slots = SlotMask::all();
        float minimum_speed = 0.0f;
        float quiet_time = 0.0f;
        script::ScriptValue callback;
        // By creation serial (the unit's, or the body's rigid body's).
        std::vector<std::pair<std::uint64_t, double>> body_partners;
        std::vector<std::pair<std::uint64_t, double>> unit_partners;
    };
    std::vector<CollisionFrom> collision_from;

    script::ScriptValue mass_unit_data;
    bool rumble_enabled = true;
};

// Takes the sound off the object it plays at (before that object goes).
void detach_unit_sound(Sound* sound);

} // namespace tvx
