/*
 * Keeps a unit's water contact in a component that is created by the first write.
 * set_water_contact turns a water level into a depth from 0 to 1 and stores it with the flow and
 * the surface; the callback setter writes to the same component. The getters, which the script
 * members also use, only look the component up and fall back to dry, still and no surface. Water
 * collisions do not run script directly: the call is packed with its arguments and pushed on the
 * World's queue.
 */
#include "water/water_unit_state.h"

#include "physics/physic.h"
#include "scene/callback_queue.h"
#include "script/static_member_set.h"
#include "water/water_surface_system.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"
#include "world/units/unit_mover.h"
#include "world/world.h"

namespace tvx {

namespace {

UnitWaterState& water_state(Unit& unit)
{
    return unit.components().ensure<UnitWaterState>(UnitWaterState::key());
}

void water_unit_collision_members(script::MemberTable& table)
{
    script::add_member(table, "set_water_collision_callback", &set_water_collision_callback);
}

void water_unit_surface_members(script::MemberTable& table)
{
    // Asks the unit's model for a part value by name and does not touch the stored contact, unlike
    // "in_water_surface" below. A unit without a model answers an empty value.
    script::add_member(table, "water_surface", [](Unit& unit, script::idstring name) {
        UnitModel* model = unit.model_instance();
        return model != nullptr ? model->part_value(script::idstring("water_surface"), name)
                                : script::ScriptValue();
    });
}

void water_unit_contact_members(script::MemberTable& table)
{
    script::add_member(table, "water_depth", [](Unit& unit) { return water_depth(unit); });
    script::add_member(table, "water_velocity",
                       [](Unit& unit) -> const Vector3& { return water_velocity(unit); });
    script::add_member(table, "in_water_surface", [](Unit& unit) { return water_surface_of_unit(unit); });
}

} // namespace

UnitComponentKey UnitWaterState::key()
{
    static const UnitComponentKey water = UnitComponentKey::of("water");
    return water;
}

const UnitWaterState* water_state_of(const Unit& unit)
{
    return unit.components().find_as<UnitWaterState>(UnitWaterState::key());
}

void set_water_contact(Unit& unit, float level, const Vector3& water_velocity,
                       const script::ScriptValue& surface)
{
    UnitWaterState& state = water_state(unit);
    state.velocity = water_velocity;
    state.surface = surface;
    const Mover* mover = unit.mover();
    if (mover == nullptr) {
        // Without a mover there is no height to measure the level against, so the depth is fixed
        // at half whatever the level is.
        state.depth = 0.5f;
        return;
    }
    const float h = mover->height;
    // The bottom of the mover, taking position plus mover_height as its middle. With z 10,
    // mover_height 1 and h 2 the base is 10, so a level of 11.5 gives a depth of 0.75.
    const float base = unit.applied_position().z + unit.mover_height() - h * 0.5f;
    // Written as a negated test so that a NaN height lands here too, along with zero and negative
    // ones, and never reaches the division.
    if (!(h > 0.0f)) {
        // A mover without height is under water or not.
        state.depth = level > base ? 1.0f : 0.0f;
        return;
    }
    const float depth = (level - base) / h;
    // NaN fails both range tests, so the self-comparison catches it and makes it 0; the stored
    // depth thus stays within 0 to 1.
    state.depth = depth > 1.0f ? 1.0f : (depth < 0.0f || !(depth == depth) ? 0.0f : depth);
}

float water_depth(const Unit& unit)
{
    const UnitWaterState* state = water_state_of(unit);
    return state != nullptr ? state->depth : 0.0f;
}

const Vector3& water_velocity(const Unit& unit)
{
    // Static because the function returns a reference, which must outlive the call.
    static const Vector3 still;
    const UnitWaterState* state = water_state_of(unit);
    return state != nullptr ? state->velocity : still;
}

const script::ScriptValue& water_surface_of_unit(const Unit& unit)
{
    static const script::ScriptValue none;
    const UnitWaterState* state = water_state_of(unit);
    return state != nullptr ? state->surface : none;
}

void set_water_collision_callback(Unit& unit, const script::ScriptValue& callback)
{
    water_state(unit).collision_callback = callback;
}

void call_water_collision_callback(Unit& unit, script::idstring tag, Body* body,
                                   script::idstring surface_name, bool in_water, const Vector3& position,
                                   const Vector3& normal, const Vector3& velocity)
{
    const UnitWaterState* state = water_state_of(unit);
    if (!unit.enabled() || state == nullptr || !state->collision_callback.to_boolean())
        return;
    World* world = unit.world();
    if (world == nullptr)
        return;
    ScriptCall call(state->collision_callback);
    // The order of these calls fixes the order of the script's arguments: tag, unit, body, surface
    // name, in_water, position, normal, velocity.
    call.text(tag.str()).unit(&unit).body(body).text(surface_name.str()).arguments.emplace_back(in_water);
    world->callback_queue().push(call.vector(position).vector(normal).vector(velocity));
}

void install_water_unit_members()
{
    // Each group keeps the place among the Unit's members scripts have
    // always found it in.
    install_unit_members("water.collision", &water_unit_collision_members, "set_body_collision_callback");
    install_unit_members("water.surface", &water_unit_surface_members, "effect_surface");
    install_unit_members("water.contact", &water_unit_contact_members, "find_units_quick");
}

} // namespace tvx
