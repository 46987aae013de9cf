#pragma once
// The vehicles as a game module: the scene-model part "vehicle".
#include "game_module/game_module.h"

namespace tvx {

const GameModule& vehicles_module();

} // namespace tvx
