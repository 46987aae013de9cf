// What the decal database asks of the level: the units whose bodies meet a
// sphere round a hit, the unit of the first body along a segment, and the
// spawning of a decal type's unit. The decal system installs one of these
// on its database while it lives, so that hits decorate units' decal
// surfaces (their meshes and their landscapes), not only the level's own.
//
// Contract:
// - Units are reported with their scene-model instance's decal surfaces in
//   list order; a unit without an instance has none.
// - The lists answered stay valid until the next query of the same kind.
// - The sphere is a touching sphere: a unit counts when one of its bodies
//   in the masked slots lies within the radius grown by the unit's bounding
//   sphere (a landscape body always counts), each unit once, in the order
//   the physics world's broad phase reports them.
// - The ray is a straight cast over the masked slots; a first body that
//   belongs to no unit, or no body at all, answers null.
#pragma once

#include "render_setup/decal_database.h"

#include <deque>

namespace tvx {

class World;

class WorldDecalAdapter : public DecalWorld
{
  public:
    explicit WorldDecalAdapter(World& world) : world_(world) {}

    std::vector<DecalUnit*> units_in_sphere(const Vector3& centre, float radius, std::uint64_t slots) override;
    DecalUnit* first_unit_on_ray(const Vector3& from, const Vector3& to, std::uint64_t slots) override;
    // Spawned with nil script data; the unit is not kept.
    void spawn_unit(script::idstring type, const Vector3& position, const GQuat& rotation) override;

  private:
    World& world_;
    std::deque<DecalUnit> sphere_units_;
    DecalUnit ray_unit_;
};

} // namespace tvx
