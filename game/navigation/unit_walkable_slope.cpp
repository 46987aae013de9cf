/*
 * Keeps a unit's own slope limit as a component under one shared key: setting goes through ensure
 * and overwrites the cosine, while reading only looks the component up.
 */
#include "navigation/unit_walkable_slope.h"

#include "world/units/unit.h"

namespace tvx {

UnitComponentKey UnitWalkableSlope::key()
{
    static const UnitComponentKey slope = UnitComponentKey::of("walkable_slope");
    return slope;
}

void set_walkable_slope(Unit& unit, float slope_cos)
{
    unit.components().ensure<UnitWalkableSlope>(UnitWalkableSlope::key()).cos = slope_cos;
}

const UnitWalkableSlope* walkable_slope_of(const Unit& unit)
{
    return unit.components().find_as<UnitWalkableSlope>(UnitWalkableSlope::key());
}

} // namespace tvx
