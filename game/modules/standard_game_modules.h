#pragma once
// The game's module list: every game library that installs itself into the
// application, in the order they install themselves (their World systems
// come after the engine's own in this order). A new subsystem adds its
// module here, and nowhere in the World, the units or the application.
#include "game_module/game_module.h"

namespace tvx {

const ModuleList& standard_game_modules();

} // namespace tvx
