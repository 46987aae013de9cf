#pragma once
// The visual effects as a game module: the effect and effect-surface World
// systems on the context's effects folder, the cloth, merge-patch and effect-
// surface scene-model parts, the global deflectors (script global
// "Deflection", stepped every running frame, emptied at each main-script
// start).
#include "game_module/game_module.h"

namespace tvx {

const GameModule& effects_module();

} // namespace tvx
