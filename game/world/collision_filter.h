// The World's collision filter: for every pair that the broad phase brings
// together it reads what the program attached to the two world objects
// (its Body or Phantom, a phantom's kind and partners) and decides whether
// they may collide. Two bodies follow Physic::can_collide_with; a phantom
// decides by its kind. It holds no state and allocates nothing.
#pragma once

#include "platform/physics/dynamics_world.h"

#include <cstdint>
#include <memory>

namespace tvx {

namespace phantom_kinds {
constexpr int mover_collision = 3;
constexpr int mover_push = 4;
constexpr int point_sweep = 5;
constexpr int vehicle = 7;
constexpr int sphere_caster = 8;
} // namespace phantom_kinds

// The filter word of the rays a vehicle's wheels cast: they meet only
// bodies that collide with wheels.
constexpr std::uint32_t wheel_ray_filter_info = 0xF0000000u;

class Mover;

class CollisionFilter : public plat::physics::PairFilter
{
  public:
    bool can_collide(const plat::physics::WorldObject& a, const plat::physics::WorldObject& b) override;
};

// A phantom that only queries and never enters the physics world (a mover's
// capsule casts, a vehicle's wheel rays): it carries the kind, mover and
// filter word the pair test reads, so the query meets exactly what the same
// phantom in the world would.
class CollisionQueryPhantom
{
  public:
    explicit CollisionQueryPhantom(int kind, Mover* mover = nullptr, std::uint32_t filter_info = 0);
    CollisionQueryPhantom(const CollisionQueryPhantom&) = delete;
    CollisionQueryPhantom& operator=(const CollisionQueryPhantom&) = delete;
    ~CollisionQueryPhantom();

    // Whether the pair test lets the phantom meet the world object.
    bool accepts(const plat::physics::WorldObject& object) const;
    const plat::physics::WorldObject& object() const;

  private:
    std::unique_ptr<plat::physics::Phantom> phantom_;
};

} // namespace tvx
