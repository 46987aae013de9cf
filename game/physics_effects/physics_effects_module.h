#pragma once
// The physics effects as a game module: their World system on the context's
// effects folder, culling by where the World was last drawn from.
#include "game_module/game_module.h"

namespace tvx {

const GameModule& physics_effects_module();

} // namespace tvx
