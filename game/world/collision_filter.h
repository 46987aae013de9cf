// The World's collision filter: for every pair that the broad phase brings
// together it reads what the program attached to the two world objects
// (its Body or Phantom, a phantom's kind and partners) and decides whether
// they may collide. Two bodies follow Physic::can_collide_with; a phantom
// decides by its kind. It holds no state and allocates nothing.
#pragma once

#include "platform/physics/dynamics_world.h"

namespace tvx {

namespace phantom_kinds {
constexpr int mover_collision = 3;
constexpr int mover_push = 4;
constexpr int point_sweep = 5;
constexpr int vehicle = 7;
constexpr int sphere_caster = 8;
} // namespace phantom_kinds

// Answers the unit a mover belongs to (the kind-3 rule); null by default,
// until movers exist.
using MoverUnitLookup = class Unit* (*)(void* mover);

class CollisionFilter : public plat::physics::PairFilter
{
  public:
    bool can_collide(const plat::physics::WorldObject& a, const plat::physics::WorldObject& b) override;
    static void set_mover_unit_lookup(MoverUnitLookup lookup);
};

} // namespace tvx
