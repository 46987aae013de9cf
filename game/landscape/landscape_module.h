#pragma once
// The landscape as a game module: its World system (decals on the run's decal
// definitions) and its scene-model part.
#include "game_module/game_module.h"

namespace tvx {

const GameModule& landscape_module();

} // namespace tvx
