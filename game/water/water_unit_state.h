#pragma once
// The water of a unit: how deep it stands in water, the water's flow there,
// the water surface it is in, and the script callback its bodies' water
// contacts call. The water action of the physics effects sets the contact
// each step; a unit that water never reached keeps no state (it answers a
// depth of 0, no flow and no surface).
//
// The unit's script members "set_water_collision_callback",
// "water_surface", "water_depth", "water_velocity" and "in_water_surface"
// are the water library's (install_water_unit_members).
#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "utility/math/vector3.h"
#include "world/units/unit_component.h"

namespace tvx {

class Body;
class Unit;

class UnitWaterState : public UnitComponent
{
  public:
    // The components' key of the kind ("water").
    static UnitComponentKey key();

    script::ScriptValue collision_callback;
    // 0 (dry) to 1 (under water).
    float depth = 0.0f;
    Vector3 velocity;
    // Nil while the unit is in no water surface, or after it went away.
    script::ScriptValue surface;
};

// The unit's water state; null while water never reached it.
const UnitWaterState* water_state_of(const Unit& unit);

// The water at the unit, from the water action of the physics effects: the
// water's level, its flow and the surface the unit is in (nil for the water
// of an action's own plane, or none). A unit without a mover stands half in
// it; one with a mover as deep as the level reaches up its height.
void set_water_contact(Unit& unit, float level, const Vector3& water_velocity,
                       const script::ScriptValue& surface);
float water_depth(const Unit& unit);
const Vector3& water_velocity(const Unit& unit);
const script::ScriptValue& water_surface_of_unit(const Unit& unit);

void set_water_collision_callback(Unit& unit, const script::ScriptValue& callback);
// Queues the unit's water callback on its World's callback queue; nothing
// for a disabled unit, a unit without a callback or outside a World.
void call_water_collision_callback(Unit& unit, script::idstring tag, Body* body,
                                   script::idstring surface_name, bool in_water, const Vector3& position,
                                   const Vector3& normal, const Vector3& velocity);

// Binds the water's members of the Unit's script table (once per process).
void install_water_unit_members();

} // namespace tvx
