/*
 * Passes on what physics raises to the object that can answer it: clock questions go to the game
 * timer, effects to the World's effect player, collision and activation reports to the unit, and
 * water reports to the World's systems. Each handler that takes a unit accepts null. The object
 * keeps nothing between calls but its references to the timer manager and the World, so both must
 * outlive it.
 */
#include "world/units/unit_physics_events.h"

#include "physics/slot_mask.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "world/units/unit.h"
#include "world/world.h"
#include "world/world_effect_player.h"

namespace tvx {

float UnitPhysicsEvents::game_time() const
{
    return timers_.game().time();
}

float UnitPhysicsEvents::game_time_step() const
{
    return timers_.game().delta_time();
}

std::int32_t UnitPhysicsEvents::effect_id(script::idstring name)
{
    // The player is looked up on every call, so a World without one answers -1 here; play_effect
    // makes the same check itself and then does nothing.
    const WorldEffectPlayer* player = world_.system<WorldEffectPlayer>();
    return player != nullptr ? player->effect_id(name) : -1;
}

// The effect starts at the contact, facing along its normal; the World's
// effect manager keeps it alive by itself, so its id is not kept.
void UnitPhysicsEvents::play_effect(std::int32_t id, const Vector3& position, const Vector3& normal)
{
    WorldEffectPlayer* player = world_.system<WorldEffectPlayer>();
    if (player == nullptr)
        return;
    EffectRequest request;
    request.position = position;
    request.direction = normal;
    player->play_effect_id(id, request);
}

bool UnitPhysicsEvents::unit_in_slot_mask(Unit* unit, const SlotMask& mask)
{
    // A null unit passes every mask. The high half is widened before the shift, since shifting a
    // 32-bit value by 32 is undefined; high 1 and low 2 join to 0x100000002.
    return unit == nullptr || unit->in_slot_mask(static_cast<std::uint64_t>(mask.high) << 32 | mask.low);
}

void UnitPhysicsEvents::body_collision(Unit* unit, script::idstring tag, Body* body, Unit* other_unit,
                                       Body* other_body, const Vector3& position, const Vector3& normal,
                                       float speed)
{
    if (unit != nullptr)
        unit->call_body_collision_callback(tag, body, other_unit, other_body, position, normal, speed);
}

void UnitPhysicsEvents::body_activation(Unit* unit, script::idstring tag, Body* body, bool activated)
{
    if (unit != nullptr)
        unit->call_body_activation_callback(tag, body, activated);
}

void UnitPhysicsEvents::water_collision(Unit* unit, script::idstring tag, Body* body,
                                        script::idstring surface, bool entering, const Vector3& position,
                                        const Vector3& normal, const Vector3& velocity)
{
    // What a unit does in water is its World's water systems' to say.
    World* world = unit != nullptr ? unit->world() : nullptr;
    // The World comes from the unit, not from world_, so a unit that answers no World drops the
    // report.
    if (world == nullptr)
        return;
    for (const auto& system : world->systems())
        system->unit_water_collision(*unit, tag, body, surface, entering, position, normal, velocity);
}

void UnitPhysicsEvents::request_update(Unit* unit, int frames)
{
    if (unit != nullptr && unit->model_instance() != nullptr)
        unit->model_instance()->request_update(frames);
}

void UnitPhysicsEvents::update_active_state(Unit* unit)
{
    if (unit != nullptr && unit->model_instance() != nullptr)
        unit->model_instance()->update_active_state();
}

void UnitPhysicsEvents::refresh_constraints(Unit* unit)
{
    if (unit != nullptr && unit->model_instance() != nullptr)
        unit->model_instance()->refresh_constraints();
}

void UnitPhysicsEvents::collect_connected_bodies(Unit* unit, Body* body, std::vector<Body*>& out)
{
    // Without a unit or a model instance, out keeps whatever the caller had in it.
    if (unit != nullptr && unit->model_instance() != nullptr)
        unit->model_instance()->collect_connected_bodies(body, out);
}

} // namespace tvx
