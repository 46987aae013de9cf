#pragma once
// The navigation as a game module: the script global "ScriptOpt".
#include "game_module/game_module.h"

namespace tvx {

const GameModule& navigation_module();

} // namespace tvx
