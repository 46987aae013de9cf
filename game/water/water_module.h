#pragma once
// The water as a game module: the World system "water_surfaces".
#include "game_module/game_module.h"

namespace tvx {

const GameModule& water_module();

} // namespace tvx
