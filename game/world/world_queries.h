// The World's spatial queries for scripts: straight and ballistic ray casts
// with their result tables, and slot masks.
//
// Script arguments of a ray cast come in three forms: keyed (the first
// argument a string: key, value pairs), positional straight (from, to,
// passed, an optional ray-type string, then slots) and positional ballistic
// (from, velocity, length, gravity, wind speed, drag, passed, an optional
// ray-type string, then slots). Unusable arguments (none, too few, an
// unknown key, a key without its value) make the query invalid, and the
// cast answers nil without touching the physics world; a value of the wrong
// kind is a script error.
#pragma once

#include "physics/ray_cast.h"
#include "physics/slot_mask.h"
#include "script/script_value.h"

namespace tvx {

class BodyTemplateDatabase;
class StatsBlock;
class Unit;

// Whether the unit's slot is in the mask (the ray casts' unit slot test).
bool world_unit_in_slot_mask(const Unit* unit, const SlotMask& mask);

// Fills the query from script arguments; marks it invalid when they cannot
// be used. Ray-type names are looked up in the templates handed in (null:
// every name selects nothing).
void ray_cast_from_script(RayCast& query, const script::ScriptValueVector& args, bool ballistic,
                          BodyTemplateDatabase* templates);
// Casts the query: nil without a blocking hit, else a new script-owned
// result table (`body`, `unit`, `distance`, `position`, `ray`, `normal`).
// Pass-through objects are handed to the query's passed function, one
// result table each, nearest first.
script::ScriptValue ray_cast_to_script(RayCast& query);
// The result tables' template (made on first use, never deleted).
const StatsBlock& ray_cast_result_template();

} // namespace tvx
