#include "modules/standard_game_modules.h"
#include "effects/effects_module.h"
#include "landscape/landscape_module.h"
#include "lightmaps/lightmaps_module.h"
#include "mass_units/mass_units_module.h"
#include "navigation/navigation_module.h"
#include "network/units/network_units_module.h"
#include "physics_effects/physics_effects_module.h"
#include "vehicles/vehicles_module.h"
#include "water/water_module.h"

namespace tvx {

const ModuleList& standard_game_modules()
{
    // The networked-unit tables come first: when the World deletes all its
    // units they are emptied before the mass units' pools and the physics
    // effects let go of theirs, so that no unit deleted on the way is
    // announced to the peers as unspawned.
    static const ModuleList modules = {
        &network_units_module(), &mass_units_module(), &landscape_module(),
        &water_module(),         &effects_module(),    &physics_effects_module(),
        &vehicles_module(),      &lightmaps_module(),  &navigation_module(),
    };
    return modules;
}

} // namespace tvx
