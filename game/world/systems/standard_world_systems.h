// The engine's own world systems.
#pragma once

#include "world/world_system.h"

namespace tvx {

class DecalDatabase;

// Installs, in this order: "decals" (on the decal database given),
// "constraints" and "culling". Their script members have fixed places in
// the World's own table, so they add none through the registry.
void install_standard_world_systems(WorldSystemRegistry& registry, DecalDatabase& decals);

// A registry of the standard systems on the decal database given: what a
// World made without a registry of its own gets (tools and tests).
WorldSystemRegistry standard_world_systems(DecalDatabase& decals);

} // namespace tvx
