// Which bodies an effect world mirrors into its scene around a spawn point.
#pragma once

#include "utility/collector.h"

namespace tvx {

class Body;
class BodyFinder;

// The bodies the finder's query meets, nearest its centre first: those of
// the units it accepts (slot mask, ignored unit) and the level's own
// bodies, which belong to no unit (the ground, the walls and the props a
// world file loads). Particles and fluids meet the level as much as its
// units; only unit bodies would leave them falling through the ground.
void find_mirror_bodies(BodyFinder& finder, Collector<Body*>& out);

} // namespace tvx
