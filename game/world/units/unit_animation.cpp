/*
 * Carries the requests of a unit's animation state machine over to the unit and to its World.
 * Queries read the unit or its scene model at the time of the call, so nothing is cached here: the
 * only state is the reference to the unit and the ground probe built on it. Effects and decals
 * first look up the World and then the system that serves them, and are dropped when either is
 * absent. The two setters that return a bool instead report whether their target was found.
 */
#include "world/units/unit_animation.h"

#include "render_setup/effect_surface_parameters.h"
#include "scene/debug_lines.h"
#include "utility/math/matrix4.h"
#include "world/stats_blocks/stats_block.h"
#include "world/systems/decals/decal_system.h"
#include "world/units/unit.h"
#include "world/units/unit_script_members.h"
#include "world/world.h"
#include "world/world_effect_player.h"

#include <cstdlib>

namespace tvx {

// The probe gets a function instead of a caster: the unit is asked for its sphere caster when that
// function runs, not during construction. Both members refer to the unit, so it must outlive this
// object.
UnitAnimation::UnitAnimation(Unit& unit)
    : unit_(unit), ground_probe_([&unit] { return unit.sphere_caster(); })
{}

script::ScriptValue UnitAnimation::unit_script_value()
{
    return unit_.script_value();
}

animation::Animator* UnitAnimation::animator()
{
    // The model instance can be absent, so callers must be ready for null here and in find_object.
    return unit_.model_instance() != nullptr ? unit_.model_instance()->animator() : nullptr;
}

Object3D* UnitAnimation::find_object(script::idstring object_name)
{
    return unit_.model_instance() != nullptr ? unit_.model_instance()->find_object(object_name) : nullptr;
}

Matrix4 UnitAnimation::world_matrix()
{
    return unit_.world_matrix();
}

GQuat UnitAnimation::local_rotation()
{
    return unit_.local_rotation();
}

Vector3 UnitAnimation::base_position()
{
    // Read from the local matrix, as local_rotation is local too, so it need not equal the
    // translation of world_matrix().
    return unit_.local_matrix().translation();
}

void UnitAnimation::rumble(std::uint32_t side, float amplitude, float duration)
{
    unit_.rumble(static_cast<int>(side), amplitude, duration);
}

bool UnitAnimation::set_effect_surface(script::idstring surface, script::idstring effect, float spawn_rate,
                                       float sustain, float release)
{
    UnitModel* model = unit_.model_instance();
    const script::ScriptValue value = model != nullptr
                                          ? model->part_value(script::idstring("effect_surface"), surface)
                                          : script::ScriptValue();
    // The void test comes first because only a value that holds something has a type to cast
    // through. Null therefore covers a missing model, an unknown surface and a part that is not an
    // effect surface.
    auto* parameters = value.is_void() ? nullptr
                                       : static_cast<EffectSurfaceParameters*>(value.type()->cast_to_class_id(
                                             value.payload(), EffectSurfaceParameters::script_class_id));
    if (parameters == nullptr)
        return false;
    // A default-constructed name means "keep the current effect"; the spawn rate and the fade
    // below are applied either way.
    if (effect != script::idstring())
        parameters->effect = effect;
    parameters->set_spawn_rate(spawn_rate);
    // The fade belongs to the surface, whose class lives above the World.
    value.member(script::idstring("fade_out"))
        .invoke({script::ScriptValue(sustain), script::ScriptValue(release)});
    return true;
}

void UnitAnimation::play_effect(script::idstring effect, const Vector3& position, const Vector3& velocity,
                                const Vector3& normal)
{
    World* world = unit_.world();
    WorldEffectPlayer* player = world != nullptr ? world->system<WorldEffectPlayer>() : nullptr;
    if (player == nullptr)
        return;
    EffectRequest spawn;
    spawn.position = position;
    spawn.second = velocity;
    spawn.direction = normal;
    player->play_effect(effect, spawn, script::ScriptValue(), 0);
}

void UnitAnimation::play_physic_effect(const std::vector<script::ScriptValue>& arguments)
{
    if (World* world = unit_.world())
        world->play_physic_effect(arguments);
}

void UnitAnimation::place_decal(script::idstring decal, const Vector3& position, std::uint64_t slot_mask)
{
    World* world = unit_.world();
    DecalSystem* decals = world != nullptr ? world->system<DecalSystem>() : nullptr;
    if (decals == nullptr)
        return;
    SlotMask slots;
    // The 64-bit mask is split into two 32-bit halves: 0x0000000500000003 gives low = 3 and high =
    // 5. The shift has to happen before the narrowing cast, or the upper half would be lost.
    slots.low = static_cast<std::uint32_t>(slot_mask);
    slots.high = static_cast<std::uint32_t>(slot_mask >> 32);
    decals->add_decal(decal, position, {0.0f, 0.0f, 1.0f}, {}, {}, slots);
}

void UnitAnimation::set_control(script::idstring sound, script::idstring parameter, float value)
{
    unit_members::set_control(unit_, sound, parameter, value);
}

// Trigger sounds play through the unit's own playing step: a source object
// the model lacks starts nothing.
void UnitAnimation::set_control_by_id(script::idstring sound, script::idstring source, float /*value*/)
{
    unit_.play_cue_on(sound, source, {});
}

void UnitAnimation::set_control_for(script::idstring sound, float value)
{
    // The caller names no source object, so the unit's own source for this sound is used.
    set_control_by_id(sound, unit_.cue_source(sound), value);
}

bool UnitAnimation::set_statsblock_value(script::idstring statsblock, script::idstring key,
                                         const std::string& text)
{
    StatsBlock* block = unit_.statsblock(unit_.find_statsblock(statsblock));
    if (block == nullptr)
        return false;
    const std::int32_t index = block->find_value(key);
    if (index < 0)
        return false;
    // The stored type of the value decides how the text is read, so writing never changes that
    // type.
    switch (block->value_type(index)) {
    case StatsBlock::type_boolean:
        // Only the exact text "true" sets true; "True" or "1" sets false.
        block->set_from_bool(index, text == "true");
        return true;
    case StatsBlock::type_number:
        // Parsing stops at the first character that does not fit: "2.5x" stores 2.5, and text
        // without a leading number stores 0.
        block->set_from_number(index, std::strtof(text.c_str(), nullptr));
        return true;
    case StatsBlock::type_string:
        block->set_from_string(index, text);
        return true;
    default:
        return true;
    }
}

void UnitAnimation::draw_test_sphere(const Vector3& position)
{
    if (DebugLines* lines = debug_lines(0))
        lines->add_sphere(position, 200.0f, 0xFFFFFFFFu, 20, 2);
}

std::int32_t UnitAnimation::airborn()
{
    return unit_.airborne_frames();
}

} // namespace tvx
