#pragma once
// The steepest ground navigation graphs may walk on a unit, as the cosine
// of the slope, for a unit with a limit of its own (the graphs' walk test
// takes 60 degrees on others).
#include "world/units/unit_component.h"

namespace tvx {

class Unit;

class UnitWalkableSlope : public UnitComponent
{
  public:
    // The components' key of the kind ("walkable_slope").
    static UnitComponentKey key();
    float cos = 0.5f;
};

// Gives the unit a limit of its own.
void set_walkable_slope(Unit& unit, float slope_cos);
// The unit's own limit; null when it has none.
const UnitWalkableSlope* walkable_slope_of(const Unit& unit);

} // namespace tvx
