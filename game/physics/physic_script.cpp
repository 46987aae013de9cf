// The script classes Physic, Body and Phantom: their member tables and the
// members that are not plain accessors.
#include "physics/physic.h"

#include "physics/ray_cast.h"
#include "physics/slot_mask.h"
#include "scene/landscape_interface.h"
#include "script/script_rotation.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "script/static_member_set.h"

#include <set>

namespace tvx {

namespace {

// What the overlap queries collect from each overlapping object.
enum class PhysicScriptExtract
{
    bodies,
    phantoms,
};

// What a physics object's unit reads as in scripts: the host whose world
// holds the object, else the host it was made for, knows units.
const PhysicsHost* physic_script_host(const Physic& physic)
{
    // Null when the object has neither, so callers have to test the answer.
    return physic.world() != nullptr ? physic.world() : physic.host();
}

} // namespace

// ------------------------------------------------------------------ host

script::ScriptValue PhysicsHost::unit_script_value(Unit* unit) const
{
    // Scripts get the same void value for no unit and for a host without a converter, so they
    // cannot tell the two apart.
    if (unit == nullptr || !unit_values_.to_value)
        return {};
    return unit_values_.to_value(unit);
}

Unit* PhysicsHost::script_value_unit(const script::ScriptValue& value) const
{
    // The converter gets the value as it is, void included, and decides what to accept. Without
    // one, no value can be recognised as a unit: void still means no unit, and anything else
    // raises a script error.
    if (unit_values_.from_value)
        return unit_values_.from_value(value);
    if (!value.is_void())
        throw script::TSError("Value is not of type <Unit> it is of type " + value.type_name());
    return nullptr;
}

// ------------------------------------------------------------------ Physic

script::ScriptValue Physic::script_unit() const
{
    // An object without a host reads as having no unit, even if unit_ is set, because only a host
    // can turn a unit into a script value.
    const PhysicsHost* host = physic_script_host(*this);
    return host != nullptr ? host->unit_script_value(unit_) : script::ScriptValue();
}

// These strings are the names scripts use, so changing one breaks the scripts that call it. Body
// and Phantom run this function first and then add their own members, so an entry made here
// reaches both classes.
void Physic::register_members(script::MemberTable& table)
{
    using script::add_member;
    add_member(table, "name", &Physic::script_name);
    add_member(table, "tag", &Physic::script_tag);
    add_member(table, "set_tag", &Physic::script_set_tag);
    add_member(table, "unit", &Physic::script_unit);
    add_member(table, "position", &Physic::position);
    add_member(table, "rotation", &Physic::rotation);
    add_member(table, "is_body", &Physic::script_is_body);
    add_member(table, "is_phantom", &Physic::script_is_phantom);
    add_member(table, "ray_mode", &Physic::ray_mode);
}

// ------------------------------------------------------------------ Body

void Body::script_set_keyframed(const script::ScriptValueVector& args)
{
    // A call without arguments means true, so set_keyframed() and set_keyframed(true) do the same.
    // Only a first argument that reads as false makes the body dynamic, and further arguments are
    // ignored.
    if (!args.empty() && !args[0].to_boolean())
        set_dynamic();
    else
        set_keyframed(true);
}

// replace takes a reference, so a null body from a script has to stop here; the call then does
// nothing.
void Body::script_replace(Body* other)
{
    if (other != nullptr)
        replace(*other);
}

void Body::script_set_enter_water_effect(script::idstring effect)
{
    template_.enter_water_effect = effect;
    // The id is reset together with the name, as the number stored until now was not set for the
    // new effect.
    template_.enter_water_effect_id = -1;
}

void Body::script_set_exit_water_effect(script::idstring effect)
{
    template_.exit_water_effect = effect;
    // Reset for the same reason as the id of the enter effect; the two effects keep separate names
    // and ids.
    template_.exit_water_effect_id = -1;
}

script::ScriptValue Body::script_constrained_bodies()
{
    // Bodies are joined through their unit's scene model; without one the
    // list is empty.
    auto* list = new script::ScriptVector(true);
    // The value is made before the list is filled, so the list has a holder while the bodies are
    // collected. Scripts get a list even when no body is joined, never a void value.
    script::ScriptValue out(list);
    std::vector<Body*> joined;
    collect_connected_bodies(joined);
    for (Body* body : joined)
        list->push_back(script::ScriptValue(static_cast<script::LibraryHelper*>(body)));
    return out;
}

script::ScriptValue Body::script_landscape() const
{
    // Landscapes that scripts see are script objects of their own.
    auto* helper = dynamic_cast<script::LibraryHelper*>(landscape_);
    // dynamic_cast answers null for a null pointer too, so void covers both a body without a
    // landscape and a landscape that is no script object.
    return helper != nullptr ? script::ScriptValue(helper) : script::ScriptValue();
}

// Void clears the setting, and a unit value replaces it. A value of another type raises an error
// before the setter is called, so the setting in force stays as it was.
void Body::script_set_disable_collision_with_unit(const script::ScriptValue& unit)
{
    const PhysicsHost* host = physic_script_host(*this);
    // Without a host there is nothing to convert a unit value with. Clearing still works, and
    // other values get the same error text as in PhysicsHost::script_value_unit.
    if (host == nullptr) {
        if (!unit.is_void())
            throw script::TSError("Value is not of type <Unit> it is of type " + unit.type_name());
        set_disable_collision_with_unit(nullptr);
        return;
    }
    set_disable_collision_with_unit(host->script_value_unit(unit));
}

void Body::register_members(script::MemberTable& table)
{
    using script::add_member;
    Physic::register_members(table);
    add_member(table, "dynamic", &Body::script_dynamic);
    add_member(table, "keyframed", &Body::script_keyframed);
    add_member(table, "fixed", &Body::script_fixed);
    add_member(table, "set_dynamic", &Body::script_set_dynamic);
    add_member(table, "set_keyframed", &Body::script_set_keyframed);
    add_member(table, "set_fixed", &Body::script_set_fixed);
    add_member(table, "activate_tag", &Body::script_activate_tag);
    add_member(table, "deactivate_tag", &Body::script_deactivate_tag);
    // Given a getter and a setter, unlike the entries with one function.
    add_member(table, "enabled", &Body::script_enabled, &Body::script_set_enabled);
    add_member(table, "enable_with_no_velocity", &Body::script_enable_with_no_velocity);
    add_member(table, "center_of_mass", &Body::center_of_mass);
    add_member(table, "velocity", &Body::velocity);
    add_member(table, "animated_velocity", &Body::animated_velocity);
    add_member(table, "animated_angular_velocity", &Body::animated_angular_velocity);
    add_member(table, "set_velocity", &Body::set_velocity);
    add_member(table, "set_position", &Body::set_position);
    add_member(table, "mass", &Body::mass);
    add_member(table, "set_mass", &Body::set_mass);
    add_member(table, "push", &Body::push);
    add_member(table, "push_at", &Body::push_at);
    add_member(table, "replace", &Body::script_replace);
    add_member(table, "set_collision_effect", &Body::set_collision_effect);
    // The template argument picks the BodyTemplate field that the member is for. A new number
    // setting of this kind needs an entry with its own field here, not a function of its own.
    add_member(table, "set_collision_effect_filter",
               &Body::script_set_template_number<&BodyTemplate::collision_effect_filter>);
    add_member(table, "set_collision_script_tag", &Body::set_collision_script_tag);
    add_member(table, "set_collision_script_filter",
               &Body::script_set_template_number<&BodyTemplate::collision_script_filter>);
    add_member(table, "set_collision_script_quiet_time",
               &Body::script_set_template_number<&BodyTemplate::collision_script_quiet_time>);
    add_member(table, "set_collision_effect_quiet_time",
               &Body::script_set_template_number<&BodyTemplate::collision_effect_quiet_time>);
    // Has its own function, unlike the filters and script tags around it, because setting the
    // effect writes two template fields, the name and the id.
    add_member(table, "set_enter_water_effect", &Body::script_set_enter_water_effect);
    add_member(table, "set_enter_water_effect_filter",
               &Body::script_set_template_number<&BodyTemplate::enter_water_effect_filter>);
    add_member(table, "set_enter_water_script_tag",
               &Body::script_set_template_name<&BodyTemplate::enter_water_script_tag>);
    add_member(table, "set_enter_water_script_filter",
               &Body::script_set_template_number<&BodyTemplate::enter_water_script_filter>);
    add_member(table, "set_exit_water_effect", &Body::script_set_exit_water_effect);
    add_member(table, "set_exit_water_effect_filter",
               &Body::script_set_template_number<&BodyTemplate::exit_water_effect_filter>);
    add_member(table, "set_exit_water_script_tag",
               &Body::script_set_template_name<&BodyTemplate::exit_water_script_tag>);
    add_member(table, "set_exit_water_script_filter",
               &Body::script_set_template_number<&BodyTemplate::exit_water_script_filter>);
    add_member(table, "in_water", &Body::in_water);
    add_member(table, "constrained_bodies", &Body::script_constrained_bodies);
    add_member(table, "landscape", &Body::script_landscape);
    add_member(table, "add_ray_type", &Body::add_ray_type);
    add_member(table, "remove_ray_type", &Body::remove_ray_type);
    add_member(table, "has_ray_type", &Body::has_ray_type);
    // Registered through the script_ function, since the argument arrives as a script value and
    // needs the host to become a unit.
    add_member(table, "set_disable_collision_with_unit", &Body::script_set_disable_collision_with_unit);
    add_member(table, "apply_force", &Body::apply_force);
    add_member(table, "apply_force_at", &Body::apply_force_at);
    add_member(table, "apply_torque", &Body::apply_torque);
    add_member(table, "apply_lin_impulse", &Body::apply_lin_impulse);
    add_member(table, "apply_lin_impulse_at", &Body::apply_lin_impulse_at);
    add_member(table, "apply_ang_impulse", &Body::apply_ang_impulse);
}

// ------------------------------------------------------------------ Phantom

namespace {

// Walks the phantom's overlaps once and filters them by slot, then by kind or by unit. Take a unit
// with three bodies and one phantom overlapping: asking for bodies lists three objects, for
// phantoms one, and for units a single entry.
script::ScriptValue physic_script_overlaps(const Phantom& phantom, const script::ScriptValueVector& slots,
                                           PhysicScriptExtract what, bool units)
{
    const SlotMask mask = SlotMask::from_arguments(slots.data(), slots.size());
    auto* result = new script::ScriptVector(true);
    script::ScriptValue out(result);
    // A disabled phantom answers an empty list, not void, so scripts can loop over the result
    // without a test.
    if (!phantom.enabled())
        return out;
    // Holds units or physics objects, depending on what is asked for, which is why the pointers
    // are untyped. One call never mixes the two.
    std::set<const void*> seen;
    PhysicsHost* host = phantom.world();
    // Without a caster the slots cannot be looked up, so the mask is not applied and the overlaps
    // of each slot pass.
    const SphereCaster* caster = host->sphere_caster();
    for (Physic* other : phantom.overlapping()) {
        // Objects without a unit, or whose unit's slot is not in the
        // mask, are left out.
        Unit* unit = other->unit();
        if (unit == nullptr || (caster != nullptr && !caster->unit_in_slot_mask(unit, mask)))
            continue;
        if (units) {
            // A unit with several overlapping bodies or phantoms is
            // listed once.
            if (!seen.insert(unit).second)
                continue;
            // A host without a converter gives void here, and such units are left out, so the list
            // holds no void entries.
            script::ScriptValue value = host->unit_script_value(unit);
            if (!value.is_void())
                result->push_back(value);
            continue;
        }
        const bool wanted = what == PhysicScriptExtract::bodies ? other->is_body() : !other->is_body();
        // The kind is tested first, so objects of the other kind never enter the set. An object
        // that is reported twice is listed once.
        if (!wanted || !seen.insert(other).second)
            continue;
        result->push_back(script::ScriptValue(static_cast<script::LibraryHelper*>(other)));
    }
    return out;
}

} // namespace

// Lists bodies one by one, so a unit can stand behind several entries of the result.
script::ScriptValue Phantom::get_overlapping_bodies(const script::ScriptValueVector& slots)
{
    return physic_script_overlaps(*this, slots, PhysicScriptExtract::bodies, false);
}

script::ScriptValue Phantom::get_overlapping_phantoms(const script::ScriptValueVector& slots)
{
    return physic_script_overlaps(*this, slots, PhysicScriptExtract::phantoms, false);
}

script::ScriptValue Phantom::get_overlapping_units(const script::ScriptValueVector& slots)
{
    // The kind passed here has no effect: with units asked for, the loop moves on before it looks
    // at the kind. A unit that overlaps only with a phantom is therefore listed too.
    return physic_script_overlaps(*this, slots, PhysicScriptExtract::bodies, true);
}

// The three queries take the whole argument list, so a script can name several slots in one call,
// and they are turned into one mask.
void Phantom::register_members(script::MemberTable& table)
{
    using script::add_member;
    Physic::register_members(table);
    add_member(table, "get_overlapping_bodies", &Phantom::get_overlapping_bodies);
    add_member(table, "get_overlapping_phantoms", &Phantom::get_overlapping_phantoms);
    add_member(table, "get_overlapping_units", &Phantom::get_overlapping_units);
    // Registered here and in Body separately, each with its own functions, as the shared Physic
    // table has no entry of this name.
    add_member(table, "enabled", &Phantom::script_enabled, &Phantom::script_set_enabled);
}

} // namespace tvx
