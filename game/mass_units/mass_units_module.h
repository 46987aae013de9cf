#pragma once
// The mass units as a game module: the World system "mass_units" and the script global "MassUnitManager".
#include "game_module/game_module.h"

namespace tvx {

const GameModule& mass_units_module();

} // namespace tvx
