#include "effects/particles/particle_unit_pool.h"

#include "effects/effect_surface_scene_part.h"
#include "scene_models/scene_model_instance.h"
#include "utility/problem_list.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/world.h"

namespace tvx {

Unit* particle_unit_of(const script::ScriptValue& value)
{
    if (value.is_void())
        return nullptr;
    return static_cast<Unit*>(value.type()->cast_to_class_id(value.payload(), Unit::script_class_id));
}

ParticleUnitPool::~ParticleUnitPool()
{
    clear();
}

script::ScriptValue ParticleUnitPool::acquire(script::idstring type, const Vector3& position,
                                              const GQuat& rotation)
{
    std::vector<script::ScriptValue>& list = idle_[type];
    while (!list.empty()) {
        script::ScriptValue value = std::move(list.back());
        list.pop_back();
        Unit* unit = particle_unit_of(value);
        if (unit == nullptr || unit->doomed() || unit->removed())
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
        if (reported_.insert(type).second)
            report_problem("particle units: unit type '" + type.str() +
                           "' cannot be spawned; its particles show no units");
        return {};
    }
    ++spawned_;
    return script::ScriptValue(static_cast<script::LibraryHelper*>(unit));
}

void ParticleUnitPool::release(const script::ScriptValue& value)
{
    Unit* unit = particle_unit_of(value);
    if (unit == nullptr || unit->doomed() || unit->removed())
        return;
    unit->set_enabled(false);
    if (auto* instance = dynamic_cast<SceneModelInstance*>(unit->model_instance()))
        restart_effect_surfaces(*instance);
    // The name the unit was spawned with, whatever a script renamed it to.
    idle_[unit->unit_data != nullptr ? unit->unit_data->name : unit->name].push_back(value);
}

void ParticleUnitPool::clear()
{
    std::map<script::idstring, std::vector<script::ScriptValue>> idle;
    idle.swap(idle_);
    World* w = world ? world() : nullptr;
    if (w == nullptr)
        return;
    for (auto& [type, list] : idle)
        for (const script::ScriptValue& value : list)
            if (Unit* unit = particle_unit_of(value); unit != nullptr && !unit->doomed() && !unit->removed())
                w->delete_unit(*unit);
}

std::size_t ParticleUnitPool::idle_count(script::idstring type) const
{
    auto found = idle_.find(type);
    return found == idle_.end() ? 0 : found->second.size();
}

} // namespace tvx
