/*
 * Answers the decal database's questions about the level by running body and ray queries on the
 * world and putting the decal surfaces of the units found into records the adapter owns. The
 * database gets pointers to those records, not to the units. Sphere and ray answers have separate
 * storage, so a ray query leaves the last sphere answer intact.
 */
#include "world/systems/decals/world_decal_adapter.h"

#include "physics/body_finder.h"
#include "physics/ray_cast.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"
#include "world/world.h"
#include "world/world_body_queries.h"

namespace tvx {

namespace {

SlotMask decal_adapter_mask(std::uint64_t slots)
{
    // The cast keeps the low 32 bits and the shift brings down the high 32, undoing
    // decal_slot_bits: 0x0000000200000001 gives low 1 and high 2.
    return {static_cast<std::uint32_t>(slots), static_cast<std::uint32_t>(slots >> 32)};
}

void decal_adapter_fill(DecalUnit& out, const Unit& unit)
{
    const UnitModel* model = unit.model_instance();
    out.decal_surfaces = model != nullptr ? model->decal_surfaces() : std::vector<DecalSurfaceBase*>();
}

class DecalAdapterUnits : public Collector<Unit*>
{
  public:
    void take(Unit* const& unit) override
    {
        if (unit != nullptr)
            units.push_back(unit);
    }
    std::vector<Unit*> units;
};

} // namespace

std::vector<DecalUnit*> WorldDecalAdapter::units_in_sphere(const Vector3& centre, float radius,
                                                           std::uint64_t slots)
{
    BodyFinder finder;
    finder.caster = world_.sphere_caster();
    finder.set_sphere(centre, radius, BodyFinder::touching_sphere);
    finder.slot_mask = decal_adapter_mask(slots);
    finder.units_by_bodies = true;
    DecalAdapterUnits found;
    find_units_from_bodies(finder, found);
    sphere_units_.clear();
    std::vector<DecalUnit*> out;
    out.reserve(found.units.size());
    for (Unit* unit : found.units) {
        // A deque leaves its elements in place when it grows at the end, so the pointers already
        // in out stay good; a vector could move the records and leave them dangling.
        decal_adapter_fill(sphere_units_.emplace_back(), *unit);
        out.push_back(&sphere_units_.back());
    }
    return out;
}

DecalUnit* WorldDecalAdapter::first_unit_on_ray(const Vector3& from, const Vector3& to, std::uint64_t slots)
{
    RayCast query;
    query.caster = world_.sphere_caster();
    query.set_segment_points(from, to);
    query.slot_mask = decal_adapter_mask(slots);
    const RayCast::Hit hit = query.cast();
    if (!hit.hit || hit.unit == nullptr)
        return nullptr;
    decal_adapter_fill(ray_unit_, *hit.unit);
    return &ray_unit_;
}

void WorldDecalAdapter::spawn_unit(script::idstring type, const Vector3& position, const GQuat& rotation)
{
    world_.spawn_unit(type, position, rotation, script::ScriptValue());
}

} // namespace tvx
