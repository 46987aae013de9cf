#pragma once
// The networked units as a game module: their World system.
#include "game_module/game_module.h"

namespace tvx {

const GameModule& network_units_module();

} // namespace tvx
