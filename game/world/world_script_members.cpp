// The World's script members: the scene manager's, then the World's own in
// their fixed order, the systems' members in their places. Each member is
// bound here or in its system's own file, with nothing of it on the World
// but what native callers use too.
#include "physics/ray_cast.h"
#include "physics/script_slot_mask.h"
#include "script/libraries/script_xml_node.h"
#include "script/script_rotation.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "script/static_member_set.h"
#include "world/systems/constraints/constraint_system.h"
#include "world/systems/culling/culling_system.h"
#include "world/systems/decals/decal_system.h"
#include "world/units/unit.h"
#include "world/world.h"
#include "world/world_body_queries.h"
#include "world/world_queries.h"

namespace tvx {

using script::idstring;
using script::ScriptValue;
using script::ScriptValueVector;

namespace {

// The script's shape word "sphere" put before its arguments.
ScriptValueVector world_member_sphere(const ScriptValueVector& args)
{
    // The caller's arguments are const, so the shape word goes into a new list. Arguments (a, b)
    // become ("sphere", a, b), and an empty list becomes just ("sphere").
    ScriptValueVector all;
    all.reserve(args.size() + 1);
    all.push_back(script::ClassString::make_value(std::string("sphere")));
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// Both ray casts come through here and differ only in the flag, which selects the positional form
// the arguments are read as. The query is new for each call, so nothing carries over from one cast
// to the next.
TypedScriptValue<script_class_names::StatsBlock>
world_member_ray_cast(World& world, const ScriptValueVector& args, bool ballistic)
{
    RayCast query;
    // The caster is set before the arguments are read, as ray_cast_to_script is handed nothing but
    // the query and must find in it all that the cast needs.
    query.caster = world.sphere_caster();
    ray_cast_from_script(query, args, ballistic, world.body_templates());
    return TypedScriptValue<script_class_names::StatsBlock>(ray_cast_to_script(query));
}

// The effect members: the World's effect services read the script's values.
void register_world_effect_members(script::MemberTable& table)
{
    using script::add_member;
    // Asks the systems in the World's order, and the first value that is not void wins. When no
    // system knows the name the script gets an empty typed value, not an error.
    add_member(table, "effect_surface", [](World& world, idstring name) {
        for (const auto& system : world.systems())
            if (ScriptValue found = system->script_object("effect_surface", name); !found.is_void())
                return TypedScriptValue<script_class_names::EffectSurface>(found);
        return TypedScriptValue<script_class_names::EffectSurface>();
    });
    add_member(table, "play_effect_simple",
               [](World& world, idstring effect, const Vector3& position) -> int {
                   return world.play_effect_simple(effect, position);
               });
    add_member(table, "play_effect",
               [](World& world, const ScriptValueVector& args) -> int { return world.play_effect(args); });
    // With fewer than three arguments the answer is 0 and the World is not called. The exclude
    // variant below keeps the same rule, while play_effect hands on whatever it gets.
    add_member(table, "play_effect_viewport", [](World& world, const ScriptValueVector& args) -> int {
        return args.size() < 3 ? 0 : world.play_effect_viewport(args);
    });
    add_member(table, "play_effect_exclude_viewport", [](World& world, const ScriptValueVector& args) -> int {
        return args.size() < 3 ? 0 : world.play_effect_exclude_viewport(args);
    });
    add_member(table, "stop_effect", [](World& world, int id) { world.stop_effect(id); });
    // A void id becomes -1 here, not the 0 that the viewport members answer for too few arguments,
    // so a script has to test the two kinds of id differently.
    add_member(table, "play_physic_effect", [](World& world, const ScriptValueVector& args) -> int {
        const ScriptValue id = world.play_physic_effect(args);
        return id.is_void() ? -1 : static_cast<int>(id.to_number());
    });
    add_member(table, "stop_physic_effect",
               [](World& world, ScriptVariant effect) { world.stop_physic_effect(effect.value); });
    add_member(table, "is_playing_physic_effect", [](World& world, ScriptVariant effect) {
        return world.is_playing_physic_effect(effect.value);
    });
    add_member(table, "set_physic_effect_parameter",
               [](World& world, const ScriptValueVector& args) { world.set_physic_effect_parameter(args); });
}

// World methods whose parameters a script can supply directly are bound as they are. The lambdas
// are there where something must be adapted first: a pointer turned into a reference, or a result
// wrapped in its script class.
void register_world_unit_members(script::MemberTable& table)
{
    using script::add_member;
    // The listed value stands in for the last parameter, so a script that leaves it out passes
    // true.
    add_member(table, "preload_unit", &World::preload_unit, {script::ClassBoolean::make_value(true)});
    add_member(table, "load_textures", &World::load_textures);
    add_member(table, "unload_textures", &World::unload_textures);
    // Script data is optional: left out, it reaches the World as a void value.
    add_member(
        table, "spawn_unit",
        [](World& world, idstring type, const Vector3& position, const GQuat& rotation,
           ScriptValue script_data) { return world.spawn_unit(type, position, rotation, script_data); },
        {ScriptValue()});
    // The World's delete_unit takes a reference, so a null unit has to be stopped here. The call
    // then does nothing.
    add_member(table, "delete_unit", [](World& world, Unit* unit) {
        if (unit != nullptr)
            world.delete_unit(*unit);
    });
    add_member(table, "delete_all_units", &World::delete_all_units);
    // The script receives a pointer to the World's own manager, not a copy. The cast to the
    // LibraryHelper base comes first because the script value is built from that pointer type.
    add_member(table, "unit_manager", [](World& world) {
        return TypedScriptValue<script_class_names::UnitManager>(
            ScriptValue(static_cast<script::LibraryHelper*>(&world.unit_manager())));
    });
}

// The sphere members are shorthands: they put the shape word in front and call the same search as
// the general members. find_units_in_sphere(a, b) thus runs the search of
// find_units_quick("sphere", a, b). All of them search through the World's sphere caster.
void register_world_query_members(script::MemberTable& table)
{
    using script::add_member;
    add_member(table, "find_units_in_sphere", [](World& world, const ScriptValueVector& args) {
        return script_find_units_quick(world.sphere_caster(), world_member_sphere(args),
                                       "find_units_in_sphere");
    });
    // This one uses the search of find_units, not the quick one behind find_units_in_sphere, so
    // the two sphere members are not interchangeable.
    add_member(table, "find_units_with_body_in_sphere", [](World& world, const ScriptValueVector& args) {
        return script_find_units(world.sphere_caster(), world_member_sphere(args),
                                 "find_units_with_body_in_sphere");
    });
    add_member(table, "find_bodies_in_sphere", [](World& world, const ScriptValueVector& args) {
        return script_find_bodies(world.sphere_caster(), world_member_sphere(args), "find_bodies_in_sphere");
    });
    add_member(table, "find_units", [](World& world, const ScriptValueVector& args) {
        return script_find_units(world.sphere_caster(), args, "find_units");
    });
    add_member(table, "find_units_quick", [](World& world, const ScriptValueVector& args) {
        return script_find_units_quick(world.sphere_caster(), args, "find_units_quick");
    });
    add_member(table, "find_bodies", [](World& world, const ScriptValueVector& args) {
        return script_find_bodies(world.sphere_caster(), args, "find_bodies");
    });
    add_member(table, "find_phantoms", [](World& world, const ScriptValueVector& args) {
        return script_find_phantoms(world.sphere_caster(), args);
    });
    add_member(table, "body", &World::body);
    add_member(table, "raycast", [](World& world, const ScriptValueVector& args) {
        return world_member_ray_cast(world, args, false);
    });
    add_member(table, "ballistic_raycast", [](World& world, const ScriptValueVector& args) {
        return world_member_ray_cast(world, args, true);
    });
    add_member(table, "enable_body_group", &World::enable_body_group);
    // The mask is built from the arguments alone; the World is only there because each member of
    // this table is called on one.
    add_member(table, "make_slot_mask", [](World&, const ScriptValueVector& args) {
        return TypedScriptValue<script_class_names::SlotMask>(
            script::ClassSlotMask::make_value(SlotMask::from_arguments(args.data(), args.size())));
    });
}

} // namespace

// The order of these calls is the order of the members in the table. The installed systems'
// members must come last, since each set is placed after a member it names, and that member has to
// be in the table by then.
void World::register_members(script::MemberTable& table)
{
    using script::add_member;
    SceneManager::register_members(table);
    register_decal_members(table);
    // Wraps the address of the World's own script data, so the script works on that object and not
    // on a copy.
    add_member(table, "script_data", [](World& world) { return ScriptXMLNode::wrap(&world.script_data()); });
    add_member(table, "gravity", &World::gravity, &World::set_gravity);
    register_constraint_members(table);
    register_world_effect_members(table);
    register_world_unit_members(table);
    register_world_query_members(table);
    register_culling_members(table);
    add_member(table, "havok_delta_time", [](World& world) { return world.simulated_time_this_frame(); });
    // What the game's libraries installed goes in its places (a table filled
    // before any is installed gets them as they are installed).
    add_installed_world_system_members(table);
}

} // namespace tvx
