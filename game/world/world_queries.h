// The World's spatial queries for scripts: straight and ballistic ray casts
// with their result tables, and slot masks.
#pragma once

#include "physics/ray_cast.h"
#include "physics/slot_mask.h"
#include "script/script_value.h"

namespace tvx {

class StatsBlock;
class Unit;

// Whether the unit's slot is in the mask (the ray casts' unit slot test).
bool world_unit_in_slot_mask(const Unit* unit, const SlotMask& mask);

} // namespace tvx
