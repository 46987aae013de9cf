/*
 * Lends units to particles and takes them back, so that replayed effects reuse units. acquire
 * works back through a type's idle list until a usable unit turns up, and otherwise asks the World
 * to spawn one; release disables a unit and files it again; clear empties both sets. Since units
 * are held as script values, each of these resolves and tests a value before touching its unit.
 */
#include "effects/particles/particle_unit_pool.h"

#include "effects/effect_surface_scene_part.h"
#include "scene_models/scene_model_instance.h"
#include "utility/problem_list.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/world.h"

namespace tvx {

namespace {

// A unit that is neither being destroyed nor about to be.
bool lasting(const Unit* unit)
{
    return unit != nullptr && !unit->doomed() && !unit->destroying();
}

} // namespace

Unit* particle_unit_of(const script::ScriptValue& value)
{
    if (value.is_void())
        return nullptr;
    return static_cast<Unit*>(value.type()->cast_to_class_id(value.payload(), Unit::script_class_id));
}

script::ScriptValue ParticleUnitPool::acquire(script::idstring type, const Vector3& position,
                                              const GQuat& rotation, bool unmanaged)
{
    std::vector<script::ScriptValue>& list = idle_[unmanaged ? 1 : 0][type];
    while (!list.empty()) {
        // The value leaves the list before its unit is tested, so the continue drops a stale one
        // and each pass shortens the list.
        script::ScriptValue value = std::move(list.back());
        list.pop_back();
        Unit* unit = particle_unit_of(value);
        // A unit whose management changed since it came back is not handed
        // out from this set.
        if (!lasting(unit) || unit->removed() != unmanaged)
            continue;
        unit->apply_position(position);
        unit->apply_rotation(rotation);
        unit->set_enabled(true);
        return value;
    }
    World* w = world ? world() : nullptr;
    if (w == nullptr)
        return {};
    Unit* unit = w->spawn_unit(type, position, rotation, script::ScriptValue());
    if (unit == nullptr) {
        // insert answers true for a type's first failure alone; clear does not reset this set.
        if (reported_.insert(type).second)
            report_problem("particle units: unit type '" + type.str() +
                           "' cannot be spawned; its particles show no units");
        return {};
    }
    ++spawned_;
    if (unmanaged)
        w->unit_manager().unmanage_unit(*unit);
    return script::ScriptValue(static_cast<script::LibraryHelper*>(unit));
}

void ParticleUnitPool::release(const script::ScriptValue& value)
{
    Unit* unit = particle_unit_of(value);
    if (!lasting(unit))
        return;
    unit->set_enabled(false);
    if (auto* instance = dynamic_cast<SceneModelInstance*>(unit->model_instance()))
        restart_effect_surfaces(*instance);
    // The name the unit was spawned with, whatever a script renamed it to.
    const script::idstring type = unit->unit_data != nullptr ? unit->unit_data->name : unit->name;
    idle_[unit->removed() ? 1 : 0][type].push_back(value);
}

void ParticleUnitPool::clear()
{
    idle_[0].clear();
    // Swapping the map out first leaves idle_[1] empty while units are deleted, so a release set
    // off by a deletion cannot disturb the loop below.
    IdleUnits unmanaged;
    unmanaged.swap(idle_[1]);
    World* w = nullptr;
    // Each value is looked at only now: one deletion may take other units
    // with it (its children).
    for (const auto& [type, list] : unmanaged)
        for (const script::ScriptValue& value : list) {
            Unit* unit = particle_unit_of(value);
            if (!lasting(unit))
                continue;
            // The World is looked up once a live unit needs deleting; without one the remaining
            // values are simply forgotten.
            if (w == nullptr)
                w = world ? world() : nullptr;
            if (w == nullptr)
                return;
            w->delete_unit(*unit);
        }
}

std::size_t ParticleUnitPool::idle_count(script::idstring type, bool unmanaged) const
{
    const IdleUnits& units = idle_[unmanaged ? 1 : 0];
    auto found = units.find(type);
    return found == units.end() ? 0 : found->second.size();
}

} // namespace tvx
