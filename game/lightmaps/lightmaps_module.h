#pragma once
// The lightmap baking as a game module: the scenes' model locker and the
// script globals "RadiosityGenerator" and "LightmapManager" (whose entries go
// at each main-script start).
#include "game_module/game_module.h"

namespace tvx {

const GameModule& lightmaps_module();

} // namespace tvx
