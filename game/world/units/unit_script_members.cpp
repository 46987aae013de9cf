// The unit's built-in script members: their table (in the fixed order every
// unit type's table starts with), bound against the unit's own functions,
// and the members of identity, state, placement, pushes, bodies, queries,
// linking, timers and reports that do more than call one of them.
#include "world/units/unit_script_members.h"
#include "animation/state_machine_instance.h"
#include "physics/physic.h"
#include "physics/slot_mask.h"
#include "render/model.h"
#include "render_setup/decal_surface.h"
#include "scene/object3d.h"
#include "script/libraries/script_xml_node.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "script/script_errors.h"
#include "script/script_rotation.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "script/static_member_set.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/units/unit_model.h"
#include "world/units/unit_mover.h"
#include "world/units/unit_script_state.h"
#include "world/world.h"
#include "world/world_body_queries.h"
#include "world/world_queries.h"

#include <algorithm>
#include <cmath>

namespace tvx {

namespace unit_members {

namespace {

using script::idstring;
using script::ScriptValue;
using script::ScriptValueVector;

// One map from editor id to unit, shared by set_editor_id, Unit::find_by_editor_id and
// UnitScriptState::release_editor_id. It is a function-local static, so it exists from the first
// call on, whatever the order in which other statics start. The unit pointers are not owned: an
// entry has to be erased before its unit is destroyed, or a lookup would answer a dangling
// pointer.
std::map<std::int32_t, Unit*>& unit_members_editor_ids()
{
    static std::map<std::int32_t, Unit*> ids;
    return ids;
}

// ---------------------------------------------------------------- identity and state

void set_editor_id(Unit& unit, int id)
{
    // The state removes the unit's entry when the unit goes.
    unit.script_state();
    auto& ids = unit_members_editor_ids();
    // Only the unit's own entry goes: a later unit given the same id keeps it.
    const auto old = ids.find(unit.editor_id);
    if (old != ids.end() && old->second == &unit)
        ids.erase(old);
    unit.editor_id = id;
    // The id -1 stands for no id: it is stored in the unit but gets no entry in the map. An id
    // already in use passes to the latest unit. If A and then B are given 5, the map finds B,
    // while A still holds 5 in its editor_id; the ownership test above then keeps B's entry when A
    // changes its id.
    if (id != -1)
        ids[id] = &unit;
}

void set_slot(Unit& unit, int slot)
{
    // The unit manager keeps 64 slot lists.
    if (slot < 0 || slot > 63)
        throw script::TSError("[Unit::set_slot] Slot out of range");
    // Only 0 to 63 get this far. A slot of -1 or 64 has already thrown, so the unit keeps the slot
    // it had.
    unit.set_slot(slot);
}

bool in_slot(Unit& unit, const ScriptValueVector& args)
{
    // The mask is built from the script's arguments on each call, then asked whether it holds the
    // slot the unit is in now.
    return SlotMask::from_arguments(args.data(), args.size()).has(unit.slot());
}

bool rumble_enabled(Unit& unit)
{
    // Reads the state only if there is one. A unit without it counts as enabled, so asking does
    // not have to create it; set_rumble_enabled does create it, because it needs a place to store
    // the flag.
    const UnitScriptState* state = unit.existing_script_state();
    return state != nullptr ? state->rumble_enabled : true;
}

// Answers null when the unit has no type element. The const is cast away only to fit the parameter
// of wrap.
ScriptXMLNode* script_data(Unit& unit)
{
    // A script object over the type's element; the element stays the type's.
    return unit.script_data != nullptr ? ScriptXMLNode::wrap(const_cast<XMLNode*>(unit.script_data))
                                       : nullptr;
}

ScriptValue mass_unit_data(const Unit& unit)
{
    // As with rumble_enabled, a unit without script state is answered for without making one: it
    // gives an empty value, the same as if nothing had been stored.
    const UnitScriptState* state = unit.existing_script_state();
    return state != nullptr ? state->mass_unit_data : ScriptValue();
}

std::string network_sync(Unit& unit)
{
    // A unit without unit data answers the same "none" as one whose sync value is 0, so a script
    // cannot tell the two apart.
    if (unit.unit_data == nullptr)
        return "none";
    // The value is compared as a plain integer, so one outside 0 to 4 falls to the default and
    // answers "unknown" instead of failing.
    switch (static_cast<std::int32_t>(unit.unit_data->sync)) {
    case 0:
        return "none";
    case 1:
        return "spawn";
    case 2:
        return "bodies";
    case 3:
        return "client";
    case 4:
        return "husk";
    default:
        return "unknown";
    }
}

// ---------------------------------------------------------------- movers

ScriptValue can_activate_mover(Unit& unit, idstring mover_name, float distance)
{
    // Filled in by the unit's own test. A refusal answers an empty value and success answers this
    // vector, so the script gets the verdict and the position from one result.
    Vector3 out;
    if (!unit.can_activate_mover(mover_name, distance, out))
        return {};
    return script::ClassVector3::make_value(out);
}

// Shared by mover and mover_by_name, so that a missing mover becomes an empty typed value in both.
// The cast picks the LibraryHelper base, the form in which script objects are put into a
// ScriptValue here.
TypedScriptValue<script_class_names::Mover> mover_value(Mover* mover)
{
    if (mover == nullptr)
        return {};
    return TypedScriptValue<script_class_names::Mover>(
        ScriptValue(static_cast<script::LibraryHelper*>(mover)));
}

TypedScriptValue<script_class_names::Mover> mover(Unit& unit)
{
    return mover_value(unit.mover());
}

TypedScriptValue<script_class_names::Mover> mover_by_name(Unit& unit, idstring mover_name)
{
    // An unknown name gives no entry, and an entry may hold no mover; both end as null and so as
    // an empty value. The entry keeps ownership, since get() only lends the pointer.
    const Unit::MoverEntry* entry = unit.mover_entry(mover_name);
    return mover_value(entry != nullptr ? entry->mover.get() : nullptr);
}

// ---------------------------------------------------------------- bodies, phantoms and constraints

int num_bodies(Unit& unit)
{
    // Counts the same body_list that body_by_index reads, so the usable indices run from 0 to this
    // answer minus one. Without a model the count is 0 and a script's loop over the bodies does
    // nothing.
    UnitModel* model = unit.model_instance();
    return model != nullptr ? static_cast<int>(model->body_list().size()) : 0;
}

Body* body(Unit& unit, idstring name)
{
    // Null for a unit without a model. Callers have to test the answer, as switch_body_on_with and
    // switch_body_off do below.
    UnitModel* model = unit.model_instance();
    return model != nullptr ? model->body(name) : nullptr;
}

Body* body_by_index(Unit& unit, int index)
{
    UnitModel* model = unit.model_instance();
    if (model == nullptr)
        return nullptr;
    // Held in a local so that the bounds test and the read use the same list. With three bodies, 0
    // to 2 answer a body, while -1 and 3 answer null. The sign is tested before the cast, because
    // a negative int turns into a huge size_t.
    const std::vector<Body*> list = model->body_list();
    if (index < 0 || static_cast<std::size_t>(index) >= list.size())
        return nullptr;
    return list[static_cast<std::size_t>(index)];
}

int get_body_index(Unit& unit, idstring name)
{
    // Without a model the answer is -1, which body_by_index turns into null, so a script may pass
    // the result straight on.
    UnitModel* model = unit.model_instance();
    return model != nullptr ? model->get_body_index(name) : -1;
}

int num_phantoms(Unit& unit)
{
    UnitModel* model = unit.model_instance();
    return model != nullptr ? static_cast<int>(model->phantoms().size()) : 0;
}

Phantom* phantom(Unit& unit, idstring name)
{
    UnitModel* model = unit.model_instance();
    return model != nullptr ? model->phantom(name) : nullptr;
}

Phantom* phantom_by_index(Unit& unit, int index)
{
    // The model is tested first, since the bounds test already calls through it. The phantoms are
    // held by unique pointers, so the script is lent a plain pointer that is good only as long as
    // the model keeps the phantom.
    UnitModel* model = unit.model_instance();
    if (model == nullptr || index < 0 || static_cast<std::size_t>(index) >= model->phantoms().size())
        return nullptr;
    return model->phantoms()[static_cast<std::size_t>(index)].get();
}

int get_phantom_index(Unit& unit, idstring name)
{
    // Uses the same -1 for a missing model as get_body_index, and phantom_by_index rejects it in
    // the same way.
    UnitModel* model = unit.model_instance();
    return model != nullptr ? model->get_phantom_index(name) : -1;
}

// Puts the body of the name back into the World's physics, at its object,
// with the velocity of its object's motion or at rest.
void switch_body_on_with(Unit& unit, idstring name, bool keep_velocity)
{
    Body* found = body(unit, name);
    World* world = unit.world();
    // Nothing happens when no body has the name, when the body is already in a world, when the
    // unit has no world, or when that world has no kit_world. The order matters: each pointer is
    // tested before it is used. Because of the second case, switching on twice does not restart a
    // moving body.
    if (found == nullptr || found->world() != nullptr || world == nullptr || world->kit_world() == nullptr)
        return;
    // The flag is the only difference between two script members: switch_body_on passes true,
    // switch_body_on_with_no_velocity passes false.
    found->set_enabled(true, keep_velocity);
}

void switch_body_off(Unit& unit, idstring name)
{
    Body* found = body(unit, name);
    // The mirror of the test for switching on: only a body that is in a world is taken out, so a
    // repeated call does nothing.
    if (found != nullptr && found->world() != nullptr)
        found->set_enabled(false, true);
}

// A member reaching the scene-model instance: nothing (or the fallback
// answer) for a unit without one.
template <class Answer, class Call> Answer with_model(Unit& unit, Answer fallback, Call&& call)
{
    // The answer type is deduced from the fallback, and the result of the call is converted to it.
    // The fallback therefore needs the exact type wanted: with a bare nullptr the answer would be
    // of the null pointer's own type.
    UnitModel* model = unit.model_instance();
    return model != nullptr ? call(*model) : fallback;
}

// The form for calls without an answer, chosen by the number of arguments: two here, three for the
// form above.
template <class Call> void with_model(Unit& unit, Call&& call)
{
    if (UnitModel* model = unit.model_instance())
        call(*model);
}

void make_limited_hinge(Unit& unit, const ScriptValueVector& args)
{
    // The count is checked before the model is looked up, so a script with the wrong number of
    // arguments gets the error even on a unit that has no model.
    if (args.size() != 8)
        throw script::TSError("[ConstraintManager] Need 8 arguments to make a limited hinge.");
    with_model(unit, [&](UnitModel& model) { model.make_limited_hinge(args); });
}

// ---------------------------------------------------------------- queries and linking

script::ScriptVector* find_bodies_in_sphere(Unit& unit, const Vector3& centre, float sphere_radius)
{
    // A new vector is made for each call. When the sphere touches no body it is answered empty,
    // not null, so a script can walk the result without testing it first.
    auto* out = new script::ScriptVector(true);
    for (Body* found : unit.find_bodies_in_sphere(centre, sphere_radius))
        out->push_back(ScriptValue(static_cast<script::LibraryHelper*>(found)));
    return out;
}

TypedScriptValue<script_class_names::StatsBlock> raycast_with(Unit& unit, const ScriptValueVector& args,
                                                              bool ballistic)
{
    RayCast query;
    query.caster = unit.sphere_caster();
    World* world = unit.world();
    // Fills the query from the script's arguments. A unit in no world passes null for the body
    // templates. This has to come before ignore_unit is set below, as otherwise the arguments
    // could replace it.
    ray_cast_from_script(query, args, ballistic, world != nullptr ? world->body_templates() : nullptr);
    // The unit never finds itself, whatever the arguments said.
    query.ignore_unit = &unit;
    return TypedScriptValue<script_class_names::StatsBlock>(ray_cast_to_script(query));
}

// The World's body queries with the unit as their first argument.
ScriptValueVector with_unit_first(Unit& unit, const ScriptValueVector& args)
{
    // Builds a new list, since the script's own is const: arguments (a, b) become (unit, a, b).
    // The find_units, find_bodies and find_units_quick members all go through here, so they can
    // use the World's functions unchanged.
    ScriptValueVector all;
    all.reserve(args.size() + 1);
    all.push_back(ScriptValue(static_cast<script::LibraryHelper*>(&unit)));
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// The number of arguments picks the form: none answers false; one is the child; two are an object
// name and the child; three or more add the name of the child's object and, optionally, the keep
// flag. Note that the child is the first argument in the short form but the second in the others.
bool link(Unit& unit, const ScriptValueVector& args)
{
    if (args.empty())
        return false;
    if (args.size() == 1) {
        Unit* child = script::value_cast<Unit*>(args[0]);
        if (child == &unit) {
            // Linking a unit to itself takes it off its parent.
            unit.unlink();
            return true;
        }
        return unit.link(child);
    }
    // From two arguments on, the first one is read as the name of an object of this unit and no
    // longer as a unit. The test for linking a unit to itself belongs to the one-argument form
    // only.
    const script::idstring object_name = args[0].to_idstring();
    Unit* child = script::value_cast<Unit*>(args[1]);
    if (args.size() == 2)
        return unit.link_to_object(object_name, child);
    // The child's object of the third name is placed on the named object;
    // arguments past the keep flag are ignored.
    const script::idstring child_object_name = args[2].to_idstring();
    // Three arguments leave keep false; a fourth is read as a boolean. The size is tested first,
    // so args[3] is never read past the end.
    const bool keep = args.size() > 3 && args[3].to_boolean();
    return unit.link_coinciding(object_name, child, child_object_name, keep);
}

} // namespace

} // namespace unit_members

// ---------------------------------------------------------------- state

UnitScriptState& Unit::script_state()
{
    // The state is made on the first request and the same object is answered afterwards, so
    // calling this also has the effect of creating it. Code that only wants to look uses
    // existing_script_state and handles null.
    if (!script_state_)
        script_state_.reset(new UnitScriptState(*this));
    return *script_state_;
}

void UnitScriptStateDeleter::operator()(UnitScriptState* state) const
{
    // The delete is kept in this file, where UnitScriptState is a complete type and its destructor
    // runs. Code that only knows the forward declaration can then still own one through this
    // deleter.
    delete state;
}

const std::vector<std::unique_ptr<Body>>& UnitModel::bodies() const
{
    // The function answers a reference, so the empty list has to outlive the call; being static,
    // one list serves every call.
    static const std::vector<std::unique_ptr<Body>> none;
    return none;
}

const std::vector<std::unique_ptr<Phantom>>& UnitModel::phantoms() const
{
    // The same arrangement for phantoms. For a model that answers this list, num_phantoms gives 0
    // and phantom_by_index gives null for every index.
    static const std::vector<std::unique_ptr<Phantom>> none;
    return none;
}

Unit* Unit::find_by_editor_id(std::int32_t id)
{
    // Finds the unit that was given the id last, if it still has the entry. An unknown id answers
    // null, and so does -1, because set_editor_id never enters it.
    const auto& ids = unit_members::unit_members_editor_ids();
    const auto found = ids.find(id);
    return found == ids.end() ? nullptr : found->second;
}

void UnitScriptState::release_editor_id()
{
    auto& ids = unit_members::unit_members_editor_ids();
    // Looks up the id the owner holds now, so the owner and its editor_id must still be intact
    // when this runs.
    const auto entry = ids.find(owner->editor_id);
    // The entry goes only if it still points at the owner. If A and then B were given id 5,
    // releasing A leaves B findable under 5.
    if (entry != ids.end() && entry->second == owner)
        ids.erase(entry);
}

// ---------------------------------------------------------------- table

void Unit::register_builtin_methods(script::MemberTable* table)
{
    namespace um = unit_members;
    using script::add_member;
    using script::idstring;
    using script::ScriptValue;
    using script::ScriptValueVector;
    using Surface = TypedScriptValue<script_class_names::EffectSurface>;
    using DecalSurface = TypedScriptValue<script_class_names::DecalSurfaceBase>;
    // Each entry binds a script name either to a member of Unit, to a function of unit_members, or
    // to a small lambda. Entries with two functions are read and written under one name, the
    // getter coming first. The order of the calls is the order of the table, so a new member must
    // not simply be put in between.
    script::MemberTable& t = *table;
    add_member(t, "play", um::play);
    add_member(t, "play_at", um::play_at);
    add_member(t, "is_playing", um::is_playing);
    add_member(t, "is_playing_id", um::is_playing_id);
    add_member(t, "set_control", um::set_control);
    add_member(t, "set_control_for_new", um::set_control_for_new);
    add_member(t, "set_control_id", um::set_control_id);
    add_member(t, "set_control_ramp", um::set_control_ramp);
    add_member(t, "set_control_ramp_id", um::set_control_ramp_id);
    add_member(t, "set_ambient", um::set_ambient);
    add_member(t, "stop", um::stop);
    add_member(t, "stop_id", um::stop_id);
    add_member(t, "stop_all", um::stop_all);
    add_member(t, "release_animation", um::release_animation);
    // This and the similar lambdas below go through with_model, so on a unit without a model the
    // call is quietly ignored instead of raising a script error.
    add_member(t, "set_animations_enabled", [](Unit& u, bool on) {
        um::with_model(u, [&](UnitModel& m) { m.set_animations_enabled(on); });
    });
    add_member(t, "set_animatable_enabled", [](Unit& u, idstring group, bool on) {
        um::with_model(u, [&](UnitModel& m) { m.set_animatable_enabled(group, on); });
    });
    add_member(t, "set_sweeper_active", [](Unit& u, idstring group, bool on) {
        um::with_model(u, [&](UnitModel& m) { m.set_sweeper_active(group, on); });
    });
    add_member(t, "add_collision_from", um::add_collision_from);
    add_member(t, "remove_collision_from", um::remove_collision_from);
    add_member(t, "reset_collision_from", um::reset_collision_from);
    add_member(t, "set_body_collision_callback", &Unit::set_body_collision_callback);
    add_member(t, "set_body_activation_callback", &Unit::set_body_activation_callback);
    add_member(t, "clear_body_activation_callbacks", &Unit::clear_body_activation_callbacks);
    add_member(t, "add_body_activation_callback", &Unit::add_body_activation_callback);
    add_member(t, "remove_body_activation_callback", &Unit::remove_body_activation_callback);
    add_member(t, "can_activate_mover", um::can_activate_mover, {ScriptValue(10.0f)});
    add_member(t, "activate_mover", &Unit::activate_mover,
               {script::ClassVector3::make_value(Vector3{0.0f, 0.0f, 0.0f})});
    // The script gets the number 0 as the answer, whether or not there was a mover to kill.
    add_member(t, "kill_mover", [](Unit& u) {
        u.kill_mover();
        return 0;
    });
    add_member(t, "mover", um::mover);
    add_member(t, "mover_by_name", um::mover_by_name);
    // Writing goes through um::set_slot and not straight to Unit::set_slot, so that a slot outside
    // 0 to 63 raises a script error.
    add_member(t, "slot", &Unit::slot, um::set_slot);
    add_member(t, "in_slot", um::in_slot);
    add_member(t, "rumble", &Unit::rumble);
    // Uses script_state, which creates the state when needed, because the flag has to be stored
    // even if nothing else has asked for the state yet.
    add_member(t, "set_rumble_enabled", [](Unit& u, bool on) { u.script_state().rumble_enabled = on; });
    add_member(t, "rumble_enabled", um::rumble_enabled);
    add_member(t, "editor_id", [](Unit& u) { return static_cast<int>(u.editor_id); });
    add_member(t, "set_editor_id", um::set_editor_id);
    add_member(t, "id", &Unit::id);
    // The deactivate and activate members only flip this flag. The enabled member further down is
    // separate and goes through Unit::set_enabled.
    add_member(t, "deactivate", [](Unit& u) { u.active = false; });
    add_member(t, "activate", [](Unit& u) { u.active = true; });
    add_member(t, "active", [](Unit& u) { return u.active; });
    add_member(t, "type", [](Unit& u) { return std::string(u.type.str()); });
    add_member(t, "name", [](Unit& u) { return std::string(u.name.str()); });
    add_member(t, "script_data", um::script_data);
    add_member(t, "find_statsblock", &Unit::find_statsblock);
    add_member(t, "statsblock", &Unit::statsblock);
    // The scene-model description's records.
    add_member(t, "author", [](Unit& u) { return um::records(u).author; });
    add_member(t, "last_export_source", [](Unit& u) { return um::records(u).last_export_source; });
    add_member(t, "geometry_memory_use", [](Unit& u) { return um::records(u).geometry_memory_use; });
    add_member(t, "nr_models", um::nr_models);
    add_member(t, "is_model_instance", um::is_model_instance);
    add_member(t, "is_visible", um::is_visible);
    add_member(t, "model_name", um::model_name);
    add_member(t, "vertex_count", um::vertex_count);
    add_member(t, "triangle_count", um::triangle_count);
    add_member(t, "atom_count", um::atom_count);
    add_member(t, "index_list", um::index_list);
    add_member(t, "tarvex_filename", [](Unit& u) { return um::records(u).model_file; });
    add_member(t, "material_filename", [](Unit& u) { return um::records(u).material_file; });
    add_member(t, "used_texture_names", um::used_texture_names);
    add_member(t, "used_texture_categories", um::used_texture_categories);
    add_member(t, "used_texture_checker", um::used_texture_checker);
    add_member(t, "used_texture_memory_sizes", um::used_texture_memory_sizes);
    add_member(t, "used_texture_atlases", um::used_texture_atlases);
    // Accepted so that scripts may call it, but it does nothing; debug_callback below is the same.
    add_member(t, "unit_test", [](Unit&) {});
    // Writing replaces the field as it is given, with no range check and no further work in the
    // unit.
    add_member(
        t, "radius", [](const Unit& u) { return u.radius; }, [](Unit& u, float value) { u.radius = value; });
    add_member(t, "set_driving", &Unit::set_driving);
    add_member(t, "move", &Unit::move);
    add_member(t, "warp_to", &Unit::warp_to);
    add_member(t, "warp_to_floor", &Unit::warp_to_floor);
    add_member(t, "rotate_with", &Unit::rotate_with);
    add_member(t, "set_rotation", &Unit::set_rotation);
    add_member(t, "set_position", &Unit::set_position);
    add_member(t, "position", &Unit::world_position);
    add_member(t, "rotation", &Unit::world_rotation);
    add_member(t, "airborn", &Unit::airborne_frames);
    add_member(t, "push", &Unit::push);
    add_member(t, "push_sphere", &Unit::push_sphere);
    add_member(t, "push_at", &Unit::push_at);
    add_member(t, "push_rnd", &Unit::push_rnd);
    add_member(t, "push_cone", &Unit::push_cone);
    add_member(t, "num_bodies", um::num_bodies);
    add_member(t, "body", um::body);
    add_member(t, "body_by_index", um::body_by_index);
    add_member(t, "get_body_index", um::get_body_index);
    add_member(t, "num_phantoms", um::num_phantoms);
    add_member(t, "phantom", um::phantom);
    add_member(t, "phantom_by_index", um::phantom_by_index);
    add_member(t, "get_phantom_index", um::get_phantom_index);
    add_member(t, "find_bodies_in_sphere", um::find_bodies_in_sphere);
    add_member(t, "set_velocity", &Unit::set_velocity);
    add_member(t, "add_velocity", &Unit::add_velocity);
    add_member(t, "velocity", &Unit::velocity);
    add_member(t, "gravity", &Unit::gravity, &Unit::set_gravity);
    add_member(t, "switch_body_on", [](Unit& u, idstring name) { um::switch_body_on_with(u, name, true); });
    add_member(t, "switch_body_on_with_no_velocity",
               [](Unit& u, idstring name) { um::switch_body_on_with(u, name, false); });
    add_member(t, "switch_body_off", um::switch_body_off);
    add_member(t, "enable_constraint", [](Unit& u, idstring name) {
        um::with_model(u, [&](UnitModel& m) { m.enable_constraint(name); });
    });
    add_member(t, "disable_constraint", [](Unit& u, idstring name) {
        um::with_model(u, [&](UnitModel& m) { m.disable_constraint(name); });
    });
    add_member(
        t, "configure_constraint", [](Unit& u, idstring name, idstring parameter, ScriptVariant value) {
            um::with_model(u, [&](UnitModel& m) { m.configure_constraint(name, parameter, value.value); });
        });
    add_member(t, "remove_constraint", [](Unit& u, idstring name) {
        um::with_model(u, [&](UnitModel& m) { m.remove_constraint(name); });
    });
    // False may mean that the constraint is missing or that the unit has no model;
    // is_constraint_enabled answers the same way.
    add_member(t, "has_constraint", [](Unit& u, idstring name) {
        return um::with_model(u, false, [&](UnitModel& m) { return m.has_constraint(name); });
    });
    add_member(t, "is_constraint_enabled", [](Unit& u, idstring name) {
        return um::with_model(u, false, [&](UnitModel& m) { return m.is_constraint_enabled(name); });
    });
    add_member(t, "make_limited_hinge", um::make_limited_hinge);
    // The names link and link2 are bound to the same function, so a change to its argument forms
    // affects scripts using either.
    add_member(t, "link", um::link);
    add_member(t, "link2", um::link);
    add_member(t, "unlink", &Unit::unlink);
    add_member(t, "get_object", [](Unit& u, idstring object) {
        // The cast gives the fallback the type Object3D*, from which with_model takes its answer
        // type.
        return um::with_model(u, static_cast<Object3D*>(nullptr),
                              [&](UnitModel& m) { return m.find_object(object); });
    });
    add_member(t, "get_objects", um::get_objects);
    add_member(t, "get_objects_by_type", um::get_objects_by_type);
    // The kind of part is fixed to "effect_surface" and the script supplies only the name. Without
    // a model the answer is an empty typed value.
    add_member(t, "effect_surface", [](Unit& u, idstring name) {
        return um::with_model(u, Surface(), [&](UnitModel& m) {
            return Surface(m.part_value(idstring("effect_surface"), name));
        });
    });
    add_member(t, "material", &Unit::material);
    add_member(t, "disable_rendering_permanent", um::disable_rendering_permanent);
    add_member(
        t, "separate", [](const Unit& u) { return u.separate; }, [](Unit& u, bool on) { u.separate = on; });
    add_member(
        t, "separate_distance", [](const Unit& u) { return u.separate_distance; },
        [](Unit& u, float distance) { u.separate_distance = distance; });
    add_member(t, "anim_play", um::anim_play);
    add_member(t, "anim_play_to", um::anim_play_to);
    add_member(t, "anim_set_time", um::anim_set_time);
    add_member(t, "anim_time", um::anim_time);
    add_member(t, "anim_stop", um::anim_stop);
    add_member(t, "anim_is_playing", um::anim_is_playing);
    add_member(t, "anim_is_playing_to", um::anim_is_playing_to);
    add_member(t, "anim_playing_to", um::anim_playing_to);
    add_member(t, "anim_playing_speed", um::anim_playing_speed);
    add_member(t, "anim_length", um::anim_length);
    add_member(t, "anim_groups", um::anim_groups);
    add_member(t, "enabled", &Unit::enabled, &Unit::set_enabled);
    add_member(t, "visible", &Unit::visible, &Unit::set_visible);
    add_member(t, "set_object_visibility", [](Unit& u, idstring object, bool on) {
        um::with_model(u, [&](UnitModel& m) { m.set_object_visibility(object, on); });
    });
    add_member(t, "visibility", [](Unit& u, idstring group) {
        return um::with_model(u, false, [&](UnitModel& m) { return m.visibility(group); });
    });
    add_member(t, "set_visibility", [](Unit& u, idstring group, bool on) {
        um::with_model(u, [&](UnitModel& m) { m.set_visibility(group, on); });
    });
    add_member(t, "activate_graphic_group", [](Unit& u, idstring group) {
        um::with_model(u, [&](UnitModel& m) { m.activate_graphic_group(group); });
    });
    // Without a state machine nothing is played and the answer is empty.
    add_member(t, "play_state", [](Unit& u, idstring state) {
        return u.state_machine() != nullptr ? u.state_machine()->play(state) : std::string();
    });
    add_member(t, "play_redirect", [](Unit& u, idstring state) {
        return u.state_machine() != nullptr ? u.state_machine()->play_redirect(state) : std::string();
    });
    add_member(t, "anim_state_machine", um::anim_state_machine);
    // The raycast and ballistic_raycast members share raycast_with, including its rule that the
    // unit never hits itself; only the last flag differs.
    add_member(t, "raycast",
               [](Unit& u, const ScriptValueVector& args) { return um::raycast_with(u, args, false); });
    add_member(t, "ballistic_raycast",
               [](Unit& u, const ScriptValueVector& args) { return um::raycast_with(u, args, true); });
    // The script leaves the unit out of its arguments, and with_unit_first puts it in front, where
    // the World's query expects it. The search runs through the unit's own sphere caster.
    add_member(t, "find_units", [](Unit& u, const ScriptValueVector& args) {
        return tvx::script_find_units(u.sphere_caster(), um::with_unit_first(u, args), "find_units");
    });
    add_member(t, "find_bodies", [](Unit& u, const ScriptValueVector& args) {
        return tvx::script_find_bodies(u.sphere_caster(), um::with_unit_first(u, args), "find_bodies");
    });
    add_member(t, "find_units_quick", [](Unit& u, const ScriptValueVector& args) {
        return tvx::script_find_units_quick(u.sphere_caster(), um::with_unit_first(u, args),
                                            "find_units_quick");
    });
    // A null timer is kept (the getter answers nil); the update reads the
    // game timer meanwhile.
    add_member(t, "timer", &Unit::timer_setting);
    add_member(t, "set_timer", &Unit::set_timer);
    add_member(t, "animation_timer", &Unit::animation_timer_setting);
    add_member(t, "set_animation_timer", &Unit::set_animation_timer);
    add_member(t, "bounding_sphere_radius", [](Unit& u) { return um::records(u).bounding_sphere_radius; });
    // Reading never creates the script state, but writing does, even when the value written is
    // empty. The value is taken by copy and then moved into the state.
    add_member(t, "mass_unit_data", um::mass_unit_data,
               [](Unit& u, ScriptValue value) { u.script_state().mass_unit_data = std::move(value); });
    add_member(t, "debug_callback", [](Unit&) {});
    add_member(t, "decal_surface", [](Unit& u) {
        return um::with_model(u, DecalSurface(), [](UnitModel& m) {
            // Only the first surface is answered. An empty list is tested before front() is
            // called, which would be undefined on it, and a null first entry also gives the empty
            // value.
            const std::vector<DecalSurfaceBase*> surfaces = m.decal_surfaces();
            return surfaces.empty() || surfaces.front() == nullptr
                       ? DecalSurface()
                       : DecalSurface(surfaces.front()->script_value());
        });
    });
    // After the render templates changed (a reload, another quality level):
    // every model of the unit picks its templates again.
    add_member(t, "update_render_templates", [](Unit& u) {
        um::with_model(u, [](UnitModel& m) {
            // The list holds Object3D pointers, so each is cast to Model before use; a null entry
            // or an object of another class fails the cast and is skipped.
            for (Object3D* object : m.get_objects_by_type(idstring("model")))
                if (auto* model = dynamic_cast<Model*>(object))
                    model->resolve_render_templates();
        });
    });
    add_member(t, "network_sync", um::network_sync);
    add_member(t, "set_animation_lod", &Unit::set_animation_lod);
    add_member(t, "occluded", &Unit::occluded);
    add_member(t, "occlusion_time", [](Unit& u) {
        // Called for its effect on the unit, with its answer dropped. It has to come first: in the
        // other order the script would get the occlusion time as it stood before the test.
        u.occluded();
        return u.occlusion_time();
    });
    // The members the game's libraries bind (water, vehicles, ...) go in
    // their places among these.
    add_installed_unit_members(t);
}

} // namespace tvx
