// The World's script members: the scene manager's, then the World's own in
// their fixed order.
#include "physics/script_slot_mask.h"
#include "script/script_rotation.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "script/static_member_set.h"
#include "script/libraries/script_xml_node.h"
#include "world/systems/constraints/constraint_system.h"
#include "world/systems/culling/culling_system.h"
#include "world/systems/decals/decal_system.h"
#include "world/units/unit.h"
#include "world/world.h"

namespace tvx {

using script::ScriptValue;
using script::ScriptValueVector;

void World::register_members(script::MemberTable& table)
{
    using script::add_member;
    SceneManager::register_members(table);
    add_member(table, "project_decal", &World::script_project_decal);
    add_member(table, "pick_decal_effect", &World::script_pick_decal_effect);
    add_member(table, "script_data", &World::script_script_data);
    add_member(table, "gravity", &World::gravity, &World::set_gravity);
    add_member(table, "release_constraint", &World::script_release_constraint);
    add_member(table, "disable_constraint", &World::script_disable_constraint);
    add_member(table, "configure_constraint", &World::script_configure_constraint_value);
    add_member(table, "enable_constraint", &World::script_enable_constraint);
    add_member(table, "has_constraint", &World::script_has_constraint);
    add_member(table, "is_constraint_enabled", &World::script_is_constraint_enabled);
    add_member(table, "effect_surface", &World::script_effect_surface);
    add_member(table, "water_surface", &World::script_water_surface);
    add_member(table, "play_effect_simple", &World::script_play_effect_simple);
    add_member(table, "play_effect", &World::script_play_effect);
    add_member(table, "play_effect_viewport", &World::script_play_effect_viewport);
    add_member(table, "play_effect_exclude_viewport", &World::script_play_effect_exclude_viewport);
    add_member(table, "stop_effect", &World::script_stop_effect);
    add_member(table, "play_physic_effect", &World::script_play_physic_effect);
    add_member(table, "stop_physic_effect", &World::script_stop_physic_effect);
    add_member(table, "is_playing_physic_effect", &World::script_is_playing_physic_effect);
    add_member(table, "set_physic_effect_parameter", &World::script_set_physic_effect_parameter);
    add_member(table, "preload_unit", &World::preload_unit, {script::ClassBoolean::make_value(true)});
    add_member(table, "load_textures", &World::load_textures);
    add_member(table, "unload_textures", &World::unload_textures);
    add_member(table, "spawn_unit", &World::script_spawn_unit, {ScriptValue()});
    add_member(table, "delete_unit", &World::script_delete_unit);
    add_member(table, "delete_all_units", &World::delete_all_units);
    add_member(table, "unit_manager", &World::script_unit_manager);
    add_member(table, "find_units_in_sphere", &World::script_find_units_in_sphere);
    add_member(table, "find_units_with_body_in_sphere", &World::script_find_units_with_body_in_sphere);
    add_member(table, "find_bodies_in_sphere", &World::script_find_bodies_in_sphere);
    add_member(table, "find_units", &World::script_find_units);
    add_member(table, "find_units_quick", &World::script_find_units_quick);
    add_member(table, "find_bodies", &World::script_find_bodies);
    add_member(table, "find_phantoms", &World::script_find_phantoms);
    add_member(table, "body", &World::body);
    add_member(table, "raycast", &World::script_typed_raycast);
    add_member(table, "ballistic_raycast", &World::script_typed_ballistic_raycast);
    add_member(table, "enable_body_group", &World::enable_body_group);
    add_member(table, "make_slot_mask", &World::script_typed_make_slot_mask);
    add_member(table, "set_in_view_options", &World::script_set_in_view_options, {ScriptValue(15000.0f)});
    add_member(table, "in_view", &World::script_in_view);
    add_member(table, "occluded", &World::script_occluded);
    add_member(table, "havok_delta_time", &World::script_havok_delta_time);
}

script::idstring World::script_project_decal(const ScriptValueVector& args)
{
    DecalSystem* decals = system<DecalSystem>();
    return decals ? decals->project_decal(args) : script::idstring();
}

script::idstring World::script_pick_decal_effect(const ScriptValueVector& args)
{
    DecalSystem* decals = system<DecalSystem>();
    return decals ? decals->pick_decal_effect(args) : script::idstring();
}

ScriptXMLNode* World::script_script_data()
{
    return ScriptXMLNode::wrap(&script_data_root_);
}

void World::script_configure_constraint_value(script::idstring name, script::idstring parameter,
                                              ScriptVariant value)
{
    if (ConstraintSystem* constraints = system<ConstraintSystem>())
        constraints->configure(name, parameter, value.value);
}

void World::script_enable_constraint(script::idstring name)
{
    if (ConstraintSystem* constraints = system<ConstraintSystem>())
        constraints->enable(name);
}

void World::script_disable_constraint(script::idstring name)
{
    if (ConstraintSystem* constraints = system<ConstraintSystem>())
        constraints->disable(name);
}

bool World::script_has_constraint(script::idstring name)
{
    ConstraintSystem* constraints = system<ConstraintSystem>();
    return constraints && constraints->has_constraint(name);
}

bool World::script_is_constraint_enabled(script::idstring name)
{
    ConstraintSystem* constraints = system<ConstraintSystem>();
    return constraints && constraints->is_enabled(name);
}

void World::script_release_constraint(script::idstring name)
{
    if (ConstraintSystem* constraints = system<ConstraintSystem>())
        constraints->release(name);
}

void World::script_set_in_view_options(float near_distance, float margin, float far_distance)
{
    if (CullingSystem* culling = system<CullingSystem>())
        culling->set_in_view_options(near_distance, margin, far_distance);
}

bool World::script_in_view(const Vector3& position)
{
    CullingSystem* culling = system<CullingSystem>();
    return !culling || culling->in_view(position);
}

bool World::script_occluded(const Vector3& position, float radius)
{
    CullingSystem* culling = system<CullingSystem>();
    return culling && culling->occluded(position, radius);
}

TypedScriptValue<script_class_names::EffectSurface> World::script_effect_surface(script::idstring)
{
    return {};
}

ScriptValue World::script_water_surface(script::idstring)
{
    return {};
}

int World::script_play_effect_simple(script::idstring effect, const Vector3& position)
{
    return play_effect_simple(effect, position);
}

int World::script_play_effect(const ScriptValueVector& args)
{
    return play_effect(args);
}

int World::script_play_effect_viewport(const ScriptValueVector& args)
{
    return args.size() < 3 ? 0 : play_effect_viewport(args);
}

int World::script_play_effect_exclude_viewport(const ScriptValueVector& args)
{
    return args.size() < 3 ? 0 : play_effect_exclude_viewport(args);
}

void World::script_stop_effect(int id)
{
    stop_effect(id);
}

int World::script_play_physic_effect(const ScriptValueVector& args)
{
    const ScriptValue id = play_physic_effect(args);
    return id.is_void() ? -1 : static_cast<int>(id.to_number());
}

void World::script_stop_physic_effect(ScriptVariant effect)
{
    stop_physic_effect(effect.value);
}

bool World::script_is_playing_physic_effect(ScriptVariant effect)
{
    return is_playing_physic_effect(effect.value);
}

void World::script_set_physic_effect_parameter(const ScriptValueVector& args)
{
    set_physic_effect_parameter(args);
}

Unit* World::script_spawn_unit(script::idstring type, const Vector3& position, const GQuat& rotation,
                               ScriptValue script_data)
{
    return spawn_unit(type, position, rotation, script_data);
}

void World::script_delete_unit(Unit* unit)
{
    if (unit != nullptr)
        delete_unit(*unit);
}

TypedScriptValue<script_class_names::UnitManager> World::script_unit_manager()
{
    return TypedScriptValue<script_class_names::UnitManager>(
        ScriptValue(static_cast<script::LibraryHelper*>(&unit_manager_)));
}

TypedScriptValue<script_class_names::StatsBlock> World::script_typed_raycast(const ScriptValueVector& args)
{
    return TypedScriptValue<script_class_names::StatsBlock>(script_raycast(args));
}

TypedScriptValue<script_class_names::StatsBlock>
World::script_typed_ballistic_raycast(const ScriptValueVector& args)
{
    return TypedScriptValue<script_class_names::StatsBlock>(script_ballistic_raycast(args));
}

TypedScriptValue<script_class_names::SlotMask>
World::script_typed_make_slot_mask(const ScriptValueVector& args)
{
    return TypedScriptValue<script_class_names::SlotMask>(script_make_slot_mask(args));
}

} // namespace tvx
