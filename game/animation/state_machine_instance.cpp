/*
 * Runs one unit's side of a shared state machine: the current state and play record of each
 * segment, the global values and the modifier modes live here, while the definition decides what
 * plays. Construction binds the machine and starts its default state; later updates and play
 * requests pass through the definition, and the other script calls work on the playing records,
 * globals or modifiers. Triggers are first queued, then fired by a flush as callbacks, effects,
 * sounds or changes to this instance. A callback may destroy the instance, so a shared alive flag
 * is tested before going on.
 */
#include "animation/state_machine_instance.h"

#include "animation/animation_definitions.h"
#include "animation/animation_mixer.h"
#include "animation/animator.h"
#include "animation/modifier.h"
#include "scene/object3d.h"
#include "script/class_string.h"
#include "script/static_member_set.h"

#include <cstdlib>

namespace tvx::animation {

// Defined where modifier.h is included, so that the modifier instance held by an entry is a
// complete type when the entry is destroyed.
ModifierEntry::ModifierEntry() = default;
ModifierEntry::~ModifierEntry() = default;

// ------------------------------------------------------------- unit trigger

UnitTrigger::UnitTrigger(AnimatedUnit* unit, StateMachineInstance* owner)
    : unit_(unit), unit_value_(unit != nullptr ? unit->unit_script_value() : script::ScriptValue()),
      owner_(owner)
{}

// Only queues a copy of the record; its effects happen when TriggerQueue::flush passes it to fire.
// This keeps script callbacks from running in the middle of whatever raised the trigger.
void UnitTrigger::trigger(const TriggerRecord& record)
{
    // A trigger without a live unit value or without an owner is dropped, not kept for later.
    if (unit_value_.to_boolean() && owner_ != nullptr)
        owner_->trigger_queue.records.push_back(record);
}

namespace {

// Calls a member of an object when both exist; nothing otherwise.
void unit_trigger_call_member(const script::ScriptValue& object, idstring member_name,
                              const script::ScriptValueVector& arguments)
{
    if (!object.to_boolean())
        return;
    // A missing member counts as nothing to call, so a callback name the object does not define is
    // passed over silently.
    const script::ScriptValue function = object.member(member_name, false);
    if (function.to_boolean())
        function.invoke(arguments);
}

} // namespace

// Carries out one record. The callback runs first because it may end everything else; the
// remaining actions are independent of each other, except that a refused effect surface stops
// those after it.
void UnitTrigger::fire(const TriggerRecord& record)
{
    if (!unit_value_.to_boolean() || unit_ == nullptr)
        return;
    AnimatedUnit& unit = *unit_;
    // Copies: a callback may destroy the unit, the owner and this trigger.
    const script::ScriptValue unit_value = unit_value_;
    // The flag is shared with the owner, whose destructor sets it to false. Holding a copy here
    // keeps it readable after this trigger is gone.
    const std::shared_ptr<bool> alive = owner_alive_;
    // An empty or unknown object name leaves target null, and the unit's own matrix then stands in
    // for the object's.
    Object3D* target = record.object.empty() ? nullptr : unit.find_object(record.object);
    const Matrix4 unit_matrix = unit.world_matrix();
    const Matrix4 object_matrix = target != nullptr ? target->world : unit_matrix;
    const Vector3 position = object_matrix.translation();

    if (!record.callback.empty()) {
        script::ScriptValueVector arguments{unit_value};
        // The unit is the first argument in both cases. Without arguments of its own the record
        // adds its name, giving (unit, name); with arguments a and b the call gets (unit, a, b).
        if (record.arguments.empty())
            arguments.push_back(script::ClassString::make_value(record.name));
        else
            arguments.insert(arguments.end(), record.arguments.begin(), record.arguments.end());
        // With a class name, that member of the unit is called without arguments and its result is
        // the object that receives the callback. Without one, the instance's callback object
        // receives it.
        if (!record.class_name.empty()) {
            const script::ScriptValue member = unit_value.member(record.class_name, false);
            if (member.to_boolean())
                unit_trigger_call_member(member.invoke({}), record.callback, arguments);
        } else if (owner_ != nullptr) {
            unit_trigger_call_member(owner_->callback_object, record.callback, arguments);
        }
        // Nothing below may run once the callback has destroyed the owner or the unit: both this
        // trigger's fields and the unit reference could dangle.
        if (!*alive || !unit_value.to_boolean())
            return;
    }

    // An effect without a surface is played once at the position. With a surface it is handed to
    // set_effect_surface further down instead, so the two branches exclude each other.
    if (!record.effect.empty() && record.effect_surface.empty()) {
        MathExpression& context = trigger_expression_context();
        // The variables are written only when at least one of the two formulas has a program;
        // constants do not read them.
        if (!record.normal.program.items.empty() || !record.velocity.program.items.empty()) {
            auto& values = context.values();
            // x, y and z are the object's matrix rows, ux, uy and uz the unit's, and p is the
            // position. When no object was found both sets are equal.
            const Vector3 written[7] = {object_matrix.row(0),
                                        object_matrix.row(1),
                                        object_matrix.row(2),
                                        unit_matrix.row(0),
                                        unit_matrix.row(1),
                                        unit_matrix.row(2),
                                        position};
            const char* names[7] = {"x", "y", "z", "ux", "uy", "uz", "p"};
            for (int i = 0; i < 7; ++i) {
                const int index = context.find_variable(names[i]);
                // The expression context is shared, so a name it does not declare, or one without
                // a value slot, is skipped.
                if (index >= 0 && std::size_t(index) < values.size())
                    values[std::size_t(index)] = written[i];
            }
        }
        // A formula without program items holds its result in constant, so it needs no evaluation.
        const Vector3 normal = record.normal.program.items.empty()
                                   ? record.normal.program.constant
                                   : context.evaluate_vector3(record.normal.program);
        const Vector3 velocity = record.velocity.program.items.empty()
                                     ? record.velocity.program.constant
                                     : context.evaluate_vector3(record.velocity.program);
        unit.play_effect(record.effect, position, velocity, normal);
    }

    if (!record.effect_surface.empty()) {
        // A false result ends the whole record: its decal, sound, modifier and global changes are
        // then skipped too.
        if (!unit.set_effect_surface(record.effect_surface, record.effect, record.spawnrate, record.sustain,
                                     record.release))
            return;
    }
    if (!record.decal.empty())
        unit.place_decal(record.decal, position, record.slot_mask);
    if (!record.physic_effect.empty()) {
        // The effect's name comes first, then what it acts on: the found object, or the unit when
        // there is none.
        script::ScriptValueVector arguments{script::ClassString::make_value(record.physic_effect)};
        if (target != nullptr)
            arguments.push_back(script::ScriptValue(static_cast<script::LibraryHelper*>(target)));
        else
            arguments.push_back(unit_value);
        unit.play_physic_effect(arguments);
    }
    if (record.rumble)
        unit.rumble(record.rumble_side, record.amplitude, record.duration);
    // The most specific form wins: a named parameter with its value, else a source id, else the
    // sound alone. The last two pass 0.
    if (!record.sound.empty()) {
        if (!record.parameter.empty())
            unit.set_control(record.sound, record.parameter, record.value);
        else if (!record.source.empty())
            unit.set_control_by_id(record.sound, record.source, 0.0f);
        else
            unit.set_control_for(record.sound, 0.0f);
    }
    if (owner_ != nullptr) {
        // The order matters when one record names the same modifier more than once: the last
        // switch stands, so allow overrides forbid and forbid overrides force.
        const std::pair<idstring, std::int32_t> switches[3] = {
            {record.force_modifier, ModifierEntry::forced},
            {record.forbid_modifier, ModifierEntry::forbidden},
            {record.allow_modifier, ModifierEntry::allowed}};
        for (const auto& [modifier_name, mode] : switches)
            if (!modifier_name.empty())
                if (ModifierEntry* entry = owner_->modifier_entry(modifier_name))
                    entry->mode = mode;
        if (!record.set_global.empty())
            owner_->set_global_value(record.set_global.str(), record.value);
        // Here rate is the blend factor, not a speed per second: a global of 2 with value 10 and
        // rate 0.25 becomes 0.75 * 2 + 0.25 * 10 = 4.
        if (!record.set_global_soft.empty())
            owner_->blend_global_value(record.set_global_soft.str(), record.value, record.rate);
    }
    if (!record.set_statsblock.empty())
        unit.set_statsblock_value(record.set_statsblock, record.statsblock_key, record.statsblock_value);
    if (record.test)
        unit.draw_test_sphere(position);
}

// Fires the queued records in the order they came in.
void TriggerQueue::flush(UnitTrigger& trigger)
{
    if (records.empty())
        return;
    std::vector<TriggerRecord> taken;
    // The records are moved out first, because a callback may queue new triggers or destroy the
    // queue while the loop runs. New ones wait for the next flush.
    taken.swap(records);
    const std::shared_ptr<bool> alive = trigger.owner_alive();
    for (const TriggerRecord& record : taken) {
        // Tested before each record, since the one before it may have destroyed the owner, and the
        // trigger with it.
        if (!*alive)
            return;
        trigger.fire(record);
    }
}

// ------------------------------------------------------------------ instance

StateMachineInstance::StateMachineInstance(StateMachine& machine, AnimatedUnit& animated_unit)
    : unit(&animated_unit), unit_trigger(&animated_unit, this)
{
    // The mixer and the animation sets must be in place before bind, which may already play the
    // default state. A unit without an animator skips this and the listener setup below.
    if (Animator* animator = animated_unit.animator()) {
        animation_set = &animator->animation_set();
        animatable_set = animation_set->animatable_set;
        mixer = &animator->mixer();
    }
    bind(machine);
    if (mixer != nullptr) {
        mixer->trigger_listener = &unit_trigger;
        // The mixer's own listener is set after bind, so animations that are already playing,
        // including those bind started, are given the listener one by one.
        for (const auto& [index, layer] : mixer->layers())
            for (const auto& playing : layer.instances)
                playing->listener = &unit_trigger;
    }
}

// The alive flag is cleared first so that a fire or flush further up the call stack stops. The
// mixer is still used here and must therefore exist until this destructor has run.
StateMachineInstance::~StateMachineInstance()
{
    *unit_trigger.owner_alive() = false;
    if (mixer != nullptr) {
        // The mixer outlives this instance's modifiers only as a list.
        mixer->trigger_listener = nullptr;
        // Playing animations go on in the mixer after this instance is gone, so their pointers to
        // its unit trigger have to be cleared.
        for (const auto& [index, layer] : mixer->layers())
            for (const auto& playing : layer.instances)
                playing->listener = nullptr;
        // The entries own their modifier instances, so the running ones are taken out of the mixer
        // before they are freed.
        for (const auto& entry : modifier_entries)
            if (entry->running)
                mixer->remove_modifier(entry->instance.get());
    }
}

void StateMachineInstance::register_members(script::MemberTable& t)
{
    using script::add_member;
    using C = StateMachineInstance;
    add_member(t, "play", &C::play);
    add_member(t, "play_redirect", &C::play_redirect);
    add_member(t, "set_speed", &C::set_speed);
    add_member(t, "set_speed_soft", &C::set_speed_soft);
    add_member(t, "get_speed", &C::get_speed);
    add_member(t, "set_parameter", &C::set_parameter);
    add_member(t, "set_parameter_soft", &C::set_parameter_soft);
    add_member(t, "get_parameter", &C::get_parameter);
    add_member(t, "set_global", &C::set_global);
    add_member(t, "set_global_soft", &C::set_global_soft);
    add_member(t, "get_global", &C::get_global);
    add_member(t, "segment_state", &C::segment_state);
    add_member(t, "is_playing", &C::is_playing);
    add_member(t, "force_modifier", &C::force_modifier);
    add_member(t, "forbid_modifier", &C::forbid_modifier);
    add_member(t, "allow_modifier", &C::allow_modifier);
    add_member(t, "get_modifier", &C::get_modifier);
    add_member(t, "reset", &C::reset);
    add_member(t, "enabled", &C::enabled);
    add_member(t, "set_enabled", &C::set_enabled);
    add_member(t, "set_callback_object", &C::set_callback_object);
    add_member(t, "disable_blocking", &C::disable_blocking);
    add_member(t, "disable_exit_keys", &C::disable_exit_keys);
    // These two are second names: add_modifier forces and remove_modifier forbids. Neither returns
    // a modifier to the allowed mode; allow_modifier does that.
    add_member(t, "add_modifier", &C::force_modifier);
    add_member(t, "remove_modifier", &C::forbid_modifier);
}

// Starts over on a machine: no current states, fresh records and default globals. Pointers to
// earlier state records or globals are invalid afterwards.
void StateMachineInstance::bind(StateMachine& machine)
{
    first_play = true;
    definition = &machine;
    const std::size_t segments = machine.segment_names.size();
    current_states.assign(segments, nullptr);
    state_instances.clear();
    state_instances.reserve(segments);
    // One record per segment, each with this instance as its owner, so that a segment number
    // indexes both vectors.
    for (std::size_t i = 0; i < segments; ++i)
        state_instances.emplace_back(this);
    // A copy, so changing a global on one unit leaves the shared machine and other units alone. It
    // has to precede the first play, which may already depend on the values.
    globals = machine.global_defaults;
    if (State* first = machine.find_state(machine.default_state))
        machine.play(*this, first);
}

void StateMachineInstance::update(float dt)
{
    // While disabled, time does not advance for the states; they keep their place until the
    // instance is enabled again.
    if (enabled_ && definition != nullptr)
        definition->update_instance(*this, dt);
}

// Accepts any number: out of range gives null, including the -1 that segment_index returns for an
// unknown name.
State* StateMachineInstance::current_state(std::int32_t segment) const
{
    return segment >= 0 && std::size_t(segment) < current_states.size() ? current_states[std::size_t(segment)]
                                                                        : nullptr;
}

StateInstance* StateMachineInstance::state_instance(std::int32_t segment)
{
    return segment >= 0 && std::size_t(segment) < state_instances.size()
               ? &state_instances[std::size_t(segment)]
               : nullptr;
}

// Looks only at the state's main segment, the first in its list. A state with segments {2, 0} that
// has been replaced in 2 counts as not playing, even if it still runs in 0.
StateInstance* StateMachineInstance::playing_instance(State* state)
{
    if (state == nullptr || current_state(state->main_segment()) != state)
        return nullptr;
    return state_instance(state->main_segment());
}

// Returns the name of the state the definition reports, or an empty string when it reports none or
// the instance is disabled.
std::string StateMachineInstance::play(idstring state_name)
{
    if (!enabled_ || definition == nullptr)
        return {};
    State* result = definition->play_by_name(*this, state_name);
    return result != nullptr ? result->name.str() : std::string();
}

std::string StateMachineInstance::play_redirect(idstring request)
{
    if (!enabled_ || definition == nullptr)
        return {};
    State* result = definition->play_redirect(*this, request);
    return result != nullptr ? result->name.str() : std::string();
}

// Goes through the state's virtual set_rate rather than writing the rate, so that a kind can do
// its own work. An unknown state or one that is not playing is ignored.
void StateMachineInstance::set_speed(std::string state_name, float speed)
{
    State* state = definition != nullptr ? definition->find_state(idstring(state_name)) : nullptr;
    if (StateInstance* record = playing_instance(state))
        state->set_rate(*record, speed);
}

void StateMachineInstance::set_speed_soft(std::string state_name, float speed, float factor)
{
    State* state = definition != nullptr ? definition->find_state(idstring(state_name)) : nullptr;
    // Factor 0 keeps the present rate and 1 takes the new speed: rate 1, speed 2 and factor 0.25
    // give 1.25. The step depends on how often it is called, not on elapsed time.
    if (StateInstance* record = playing_instance(state))
        state->set_rate(*record, (1.0f - factor) * record->rate + factor * speed);
}

// The result is also 0 for a state that is not playing, so it cannot be told from a rate of 0;
// is_playing can.
float StateMachineInstance::get_speed(std::string state_name)
{
    State* state = definition != nullptr ? definition->find_state(idstring(state_name)) : nullptr;
    const StateInstance* record = playing_instance(state);
    return record != nullptr ? record->rate : 0.0f;
}

namespace {

// Parameters are stored by variable number, so the name is resolved first. A variable that exists
// but is no parameter of this record gives null, and callers then change nothing.
std::pair<std::int32_t, float>* state_machine_find_param(StateMachine& machine, StateInstance& record,
                                                         const std::string& parameter)
{
    const std::int32_t index = machine.variables().find_variable(parameter);
    if (index < 0)
        return nullptr;
    for (auto& param : record.params)
        if (param.first == index)
            return &param;
    return nullptr;
}

bool state_machine_is_string(const script::ScriptValue& value)
{
    return script::ClassString::is(value);
}

} // namespace

// Takes the state's name followed by name and value pairs. The values belong to the playing
// record, so calls for a state that is not playing have no effect.
void StateMachineInstance::set_parameter(const script::ScriptValueVector& arguments)
{
    if (arguments.empty() || definition == nullptr)
        return;
    StateInstance* record = playing_instance(definition->find_state(arguments[0].to_idstring()));
    if (record == nullptr)
        return;
    // Needs both halves of a pair: with (state, a, 1, b) the loop sets a at i = 1 and stops at i =
    // 3, leaving out the lone b.
    for (std::size_t i = 1; i + 1 < arguments.size(); i += 2)
        if (auto* param = state_machine_find_param(*definition, *record, arguments[i].to_string()))
            param->second = arguments[i + 1].to_number();
}

void StateMachineInstance::set_parameter_soft(const script::ScriptValueVector& arguments)
{
    // The second argument is read below to tell the two call forms apart, so at least two are
    // required.
    if (arguments.size() < 2 || definition == nullptr)
        return;
    StateInstance* record = playing_instance(definition->find_state(arguments[0].to_idstring()));
    if (record == nullptr)
        return;
    // The factor may stand before the pairs or after them; a string in second place means the
    // pairs come first. For (state, "a", 1, 0.5) the pairs span 1 to 3, for (state, 0.5, "a", 1)
    // they span 2 to 4.
    const bool factor_last = state_machine_is_string(arguments[1]);
    const float factor = factor_last ? arguments.back().to_number() : arguments[1].to_number();
    const std::size_t first = factor_last ? 1 : 2;
    const std::size_t end = factor_last ? arguments.size() - 1 : arguments.size();
    for (std::size_t i = first; i + 1 < end; i += 2) {
        if (auto* param = state_machine_find_param(*definition, *record, arguments[i].to_string()))
            param->second = param->second * (1.0f - factor) + arguments[i + 1].to_number() * factor;
    }
}

float StateMachineInstance::get_parameter(std::string state_name, std::string parameter)
{
    if (definition == nullptr)
        return 0.0f;
    StateInstance* record = playing_instance(definition->find_state(idstring(state_name)));
    if (record == nullptr)
        return 0.0f;
    const auto* param = state_machine_find_param(*definition, *record, parameter);
    return param != nullptr ? param->second : 0.0f;
}

// Finds only variables listed in the machine's global defaults; other variables of the machine
// give null, and setting them does nothing. The pointer holds until the next bind.
std::pair<std::int32_t, float>* StateMachineInstance::find_global(const std::string& global_name)
{
    if (definition == nullptr)
        return nullptr;
    const std::int32_t index = definition->variables().find_variable(global_name);
    if (index < 0)
        return nullptr;
    for (auto& global : globals)
        if (global.first == index)
            return &global;
    return nullptr;
}

void StateMachineInstance::set_global_value(const std::string& global_name, float value)
{
    if (auto* global = find_global(global_name))
        global->second = value;
}

// Moves the value toward the target by a fraction of the distance left, so repeated calls approach
// it in ever smaller steps.
void StateMachineInstance::blend_global_value(const std::string& global_name, float value, float factor)
{
    if (auto* global = find_global(global_name))
        global->second = (1.0f - factor) * global->second + factor * value;
}

void StateMachineInstance::set_global(const script::ScriptValueVector& arguments)
{
    // There is no state name in front, so pairs start at 0, and a last name without a value is
    // ignored.
    for (std::size_t i = 0; i + 1 < arguments.size(); i += 2)
        set_global_value(arguments[i].to_string(), arguments[i + 1].to_number());
}

void StateMachineInstance::set_global_soft(const script::ScriptValueVector& arguments)
{
    if (arguments.empty())
        return;
    // The same two forms as in set_parameter_soft, without the state name. A single string gives
    // first = 0 and end = 0, so nothing is changed.
    const bool factor_last = state_machine_is_string(arguments[0]);
    const float factor = factor_last ? arguments.back().to_number() : arguments[0].to_number();
    const std::size_t first = factor_last ? 0 : 1;
    const std::size_t end = factor_last ? arguments.size() - 1 : arguments.size();
    for (std::size_t i = first; i + 1 < end; i += 2)
        blend_global_value(arguments[i].to_string(), arguments[i + 1].to_number(), factor);
}

float StateMachineInstance::get_global(std::string global_name)
{
    const auto* global = find_global(global_name);
    return global != nullptr ? global->second : 0.0f;
}

// An unknown segment and a segment without a state both give an empty string.
std::string StateMachineInstance::segment_state(idstring segment_name)
{
    if (definition == nullptr)
        return {};
    const State* state = current_state(definition->segment_index(segment_name));
    return state != nullptr ? state->name.str() : std::string();
}

bool StateMachineInstance::is_playing(std::string state_name)
{
    State* state = definition != nullptr ? definition->find_state(idstring(state_name)) : nullptr;
    return playing_instance(state) != nullptr;
}

// Finds the instance's entry for a modifier, creating it on first use; null when the name leads to
// no modifier. Callers that merely ask, such as get_modifier, therefore create entries too.
ModifierEntry* StateMachineInstance::modifier_entry(idstring modifier_name)
{
    // A machine read by no database has no modifiers to find.
    if (definition == nullptr || definition->database == nullptr || modifier_name.empty())
        return nullptr;
    Modifier* modifier = definition->database->find_modifier(animatable_set, modifier_name);
    if (modifier == nullptr)
        return nullptr;
    // Matched by the modifier found, not by its name, so each modifier has one entry and one
    // instance whose mode later calls change.
    for (const auto& entry : modifier_entries)
        if (entry->modifier == modifier)
            return entry.get();
    auto entry = std::make_unique<ModifierEntry>();
    entry->modifier = modifier;
    entry->instance = modifier->create_instance(*this);
    // Entries are allocated one by one, so pointers returned earlier stay valid when the vector
    // grows.
    modifier_entries.push_back(std::move(entry));
    return modifier_entries.back().get();
}

// Records the mode only; the mixer is not touched here. The same holds for forbid_modifier and
// allow_modifier.
void StateMachineInstance::force_modifier(idstring modifier_name)
{
    if (ModifierEntry* entry = modifier_entry(modifier_name))
        entry->mode = ModifierEntry::forced;
}

void StateMachineInstance::forbid_modifier(idstring modifier_name)
{
    if (ModifierEntry* entry = modifier_entry(modifier_name))
        entry->mode = ModifierEntry::forbidden;
}

void StateMachineInstance::allow_modifier(idstring modifier_name)
{
    if (ModifierEntry* entry = modifier_entry(modifier_name))
        entry->mode = ModifierEntry::allowed;
}

script::ScriptValue StateMachineInstance::get_modifier(idstring modifier_name)
{
    ModifierEntry* entry = modifier_entry(modifier_name);
    if (entry == nullptr || entry->instance == nullptr)
        return {};
    return entry->instance->script_value();
}

// Clears what is playing without starting the default state again. Until the next play, state
// queries answer as if nothing were playing.
void StateMachineInstance::reset()
{
    std::fill(current_states.begin(), current_states.end(), nullptr);
    // The state instances, globals, first play and modifier entries keep
    // their values, running flags included: an entry that stays active is
    // not handed to the emptied mixer again until it has been inactive once.
    if (mixer != nullptr)
        mixer->reset();
}

} // namespace tvx::animation
