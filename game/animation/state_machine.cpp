/*
 * Loads a machine of animation states from XML and runs it for instances that carry their own
 * records. load builds segments, constants, globals and states in document order; check then
 * reports problems and sets bad transition times to 0. A request goes through play and play_once,
 * which consult the transition tables, make old states leave and the target enter, and so drive
 * the mixer. update_instance acts on the flags the states raised in the previous update, then
 * advances them. Formulas share one variable table per machine, so globals, params and speed are
 * written into it before evaluation.
 */
#include "animation/state_machine.h"

#include "animation/animation.h"
#include "animation/animation_definitions.h"
#include "animation/animation_mixer.h"
#include "animation/modifier.h"
#include "animation/snapshot_animation.h"
#include "animation/state_machine_instance.h"
#include "platform/system/crt_random.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <sstream>

namespace tvx::animation {

namespace {

// range(x, lo, hi, fade): 1 inside [lo, hi), falling linearly to 0 over
// fade on either side; with no fade a plain step.
void state_machine_range_function(MathExpression::Stack& stack)
{
    // Arguments come off the stack last first. range(1.5, 2, 4, 1) gives 1 - (2 - 1.5) / 1 = 0.5.
    // At x = hi the result is still 1 with a fade, but 0 without one.
    const float fade = stack.pop().x;
    const float hi = stack.pop().x;
    const float lo = stack.pop().x;
    const float x = stack.pop().x;
    float r = 1.0f;
    if (x < lo)
        r = fade > 0.0f ? 1.0f - (lo - x) / fade : 0.0f;
    else if (x >= hi)
        r = fade > 0.0f ? 1.0f - (x - hi) / fade : 0.0f;
    r = std::max(r, 0.0f);
    stack.push(Vector3{r, r, r});
}

// Splits at blanks, dropping empty pieces.
std::vector<std::string> state_machine_split_words(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

bool state_machine_time_is_bad(float t)
{
    return !std::isfinite(t) || t < 0.0f;
}

} // namespace

idstring empty_redirect()
{
    // A redirect to this name means that the request is refused, while idstring() means that there
    // is no redirect at all; the two must stay distinct.
    static const idstring empty("(empty)");
    return empty;
}

State* no_state_marker()
{
    // A distinguished address that is never a state of any machine.
    static char marker;
    // To be compared, not dereferenced. play_once passes it as the previous state on an instance's
    // first play, and blend_from answers it with a blend of 0.
    return reinterpret_cast<State*>(&marker);
}

// The first character decides: a digit, dot or sign makes the text a number, anything else the
// name of a constant, so a constant whose name starts with a digit can't be reached here. A
// missing attribute or an unknown name returns false and leaves out as it was, which lets callers
// preset a default.
bool read_float_or_constant(const std::map<idstring, float>& constants, float& out, const XMLNode& element,
                            const char* key)
{
    std::string text;
    if (!element.read_string_parameter(text, key))
        return false;
    const char first = text.empty() ? '\0' : text[0];
    if ((first >= '0' && first <= '9') || first == '.' || first == '-' || first == '+') {
        out = static_cast<float>(std::strtod(text.c_str(), nullptr));
        return true;
    }
    const auto found = constants.find(idstring(text));
    if (found == constants.end())
        return false;
    out = found->second;
    return true;
}

// ---------------------------------------------------------------- transitions

namespace {

bool state_machine_read_time(const TimeBase& time_base, float& out, const XMLNode& element, const char* key)
{
    static const std::map<idstring, float> no_constants;
    if (!read_float_or_constant(time_base.constants != nullptr ? *time_base.constants : no_constants, out,
                                element, key))
        return false;
    // Scaling follows a successful read only, so a default already in out keeps its value. With
    // frames as time base, 15 becomes about 0.5 seconds; a named constant is scaled in the same
    // way.
    out *= time_base.scale;
    return true;
}

} // namespace

bool TransitionTable::load_element(const XMLNode& element, const TimeBase& time_base)
{
    const std::string& kind = element.name_text();
    const idstring target = element.idstring_parameter("name", idstring());
    // Blocking creates an entry just as a to element does, so has_entry_for then answers true, and
    // the entry's other fields, not those of default_transition, apply to the target.
    if (kind == "block" || kind == "block_group") {
        (kind == "block" ? to : to_group)[target].block = true;
        return true;
    }
    if (kind == "to" || kind == "to_group") {
        // Several elements for one target share an entry: redirects add up, and times given later
        // replace earlier ones. Times left out keep the entry's own defaults and are not taken
        // from default_transition.
        Transition& entry = (kind == "to" ? to : to_group)[target];
        std::string redirect;
        if (element.read_string_parameter(redirect, "redirect"))
            entry.redirects.push_back(redirect.empty() ? empty_redirect() : idstring(redirect));
        state_machine_read_time(time_base, entry.time, element, "time");
        state_machine_read_time(time_base, entry.ready, element, "ready");
        state_machine_read_time(time_base, entry.blend_out, element, "blend_out");
        return true;
    }
    if (kind == "from" || kind == "from_group") {
        // Without a blend attribute the entry holds 0, a hard cut, rather than default_blend.
        float blend = 0.0f;
        state_machine_read_time(time_base, blend, element, "blend");
        (kind == "from" ? from : from_group)[target] = blend;
        return true;
    }
    if (kind == "default") {
        state_machine_read_time(time_base, default_transition.time, element, "time");
        state_machine_read_time(time_base, default_transition.ready, element, "ready");
        state_machine_read_time(time_base, default_transition.blend_out, element, "blend_out");
        state_machine_read_time(time_base, default_blend, element, "blend");
        return true;
    }
    return false;
}

const Transition& TransitionTable::transition_to(const State* target) const
{
    if (target == nullptr || target == no_state_marker())
        return default_transition;
    if (const auto found = to.find(target->name); found != to.end())
        return found->second;
    if (const auto found = to_group.find(target->group); found != to_group.end())
        return found->second;
    return default_transition;
}

bool TransitionTable::has_entry_for(const State* target) const
{
    // Compares addresses, not contents: an entry with the same values as the default still counts.
    // This relies on transition_to returning references into the table.
    return &transition_to(target) != &default_transition;
}

float TransitionTable::blend_from(const State* previous) const
{
    // Tested first, as the marker must not be dereferenced. On the first play there is nothing to
    // blend from, hence 0.
    if (previous == no_state_marker())
        return 0.0f;
    if (previous == nullptr)
        return default_blend;
    if (const auto found = from.find(previous->name); found != from.end())
        return found->second;
    if (const auto found = from_group.find(previous->group); found != from_group.end())
        return found->second;
    return default_blend;
}

// Looks up the name alone, not the target's group. An idstring() result means that no redirect is
// set.
idstring TransitionTable::pick_redirect(idstring target_name) const
{
    const auto found = to.find(target_name);
    if (found == to.end() || found->second.redirects.empty())
        return idstring();
    const auto& redirects = found->second.redirects;
    if (redirects.size() == 1)
        return redirects.front();
    return redirects[static_cast<std::size_t>(plat::crt_rand()) % redirects.size()];
}

// -------------------------------------------------------------- state basics

void StateInstance::reset()
{
    StateMachineInstance* keep = owner;
    *this = StateInstance(keep);
}

State::State(StateMachine& owner_machine) : owner(&owner_machine) {}

void State::compile(const XMLNode& element, const std::string& text, StateExpression& out)
{
    owner->variables().compile(text, element.source_path(), static_cast<int>(element.line()), out.program);
}

void State::load(const XMLNode& element, const TimeBase& time_base)
{
    element.read_idstring_parameter(name, "name");
    element.read_idstring_parameter(group, "group");
    std::string list;
    element.read_string_parameter(list, "segment");
    if (list.empty())
        element.read_string_parameter(list, "segments");
    segments.clear();
    for (const std::string& word : state_machine_split_words(list)) {
        // Looks among the segments loaded so far, so a segment element has to come before the
        // states that name it. Unknown names are kept for check to report.
        const std::int32_t index = owner->segment_index(idstring(word));
        if (index < 0)
            unknown_segments.push_back(word);
        else
            segments.push_back(index);
    }
    // A state needs at least one segment. Index 0 is valid even if the machine defines none,
    // because StateMachine::load then adds one at its end.
    if (segments.empty())
        segments.push_back(0);
    std::sort(segments.begin(), segments.end());
    for (XMLNode* child : element.children_of(XMLNode::elements))
        load_element(*child, time_base);
    // After the children, so that the speed may use the state's own params.
    speed.program.constant = Vector3{1.0f, 1.0f, 1.0f};
    compile(element, element.parameter_or_default("speed", "1").str(), speed);
}

void State::load_element(const XMLNode& element, const TimeBase& time_base)
{
    if (transitions.load_element(element, time_base))
        return;
    const std::string& kind = element.name_text();
    if (kind == "exit") {
        const idstring exit_name = element.idstring_parameter("name", idstring());
        std::int32_t weight = 1;
        element.read_int_parameter(weight, "weight");
        // Weights of 0 or less are dropped, so that exit_weight_total stays the exact sum of the
        // stored weights. Otherwise the draw in init_instance could run past the list.
        if (weight > 0) {
            exits.push_back({exit_name, static_cast<std::uint64_t>(weight)});
            exit_weight_total += static_cast<std::uint64_t>(weight);
        }
    } else if (kind == "keys") {
        keys.load(element, time_base);
    } else if (kind == "param") {
        std::string param_name;
        element.read_string_parameter(param_name, "name");
        float value = 0.0f;
        if (time_base.constants != nullptr)
            read_float_or_constant(*time_base.constants, value, element, "value");
        MathExpression& variables = owner->variables();
        // Params live in the machine's shared table. A name that another state or a global already
        // defined reuses that variable, and write_params puts the state's own value over it.
        std::int32_t index = variables.find_variable(param_name);
        if (index < 0)
            index = variables.define_variable(param_name, value);
        params.emplace_back(index, value);
    } else if (kind == "modifier") {
        modifiers.push_back(element.idstring_parameter("name", idstring()));
    } else if (kind == "remove_modifier") {
        removed_modifiers.push_back(element.idstring_parameter("name", idstring()));
    }
}

float State::evaluate_speed() const
{
    // Without a program the constant is the speed. With one, the caller must have run write_params
    // first, or the formula may see the values of another state.
    if (!speed.has_program())
        return speed.program.constant.x;
    return owner->variables().evaluate_float(speed.program);
}

float State::transition_blend(const State* next) const
{
    // When next takes over the same main segment, its incoming blend is used, so that this state's
    // fade-out lasts as long as the fade-in of next. Otherwise this state's own blend_out toward
    // next counts; null gives the default's.
    if (next != nullptr && next != no_state_marker() && next->main_segment() == main_segment())
        return next->transitions.blend_from(this);
    return transitions.transition_to(next).blend_out;
}

float State::played(const StateInstance& instance) const
{
    // Transition times are compared with this value: the time run at the state's rate, or a
    // fraction of its length when times are relative. With time 1.5 and length 2 the fraction is
    // 0.75. wrap does not reset time, so a looping state counts on past 1.
    if (!owner->relative_times)
        return instance.time;
    // A state that takes no time is at its end at once.
    return instance.length > 0.0f ? instance.time / instance.length : 1.0f;
}

bool State::is_ready(const StateInstance& instance, const State* target) const
{
    // Before this moment play_once refuses the request; must_wait, in contrast, accepts it and
    // puts it off.
    return played(instance) >= transitions.transition_to(target).ready;
}

bool State::must_wait(const StateInstance& instance, const State* target) const
{
    return transitions.transition_to(target).time > played(instance);
}

void State::set_pending(StateInstance& instance, State* target) const
{
    // A later request overwrites an earlier one, so one pending target is held at a time. The time
    // is copied here, and update compares against it.
    instance.pending_state = target;
    instance.pending_time = transitions.transition_to(target).time;
}

Trigger* State::listener(const StateInstance& instance) const
{
    return instance.owner != nullptr ? &instance.owner->unit_trigger : nullptr;
}

void State::write_params(const StateInstance& instance) const
{
    // Must run before an evaluation that uses params, since other states and instances write the
    // same table. The values come from the record, not from the state.
    auto& values = owner->variables().values();
    for (const auto& [index, value] : instance.params)
        if (index >= 0 && std::size_t(index) < values.size())
            values[std::size_t(index)] = Vector3{value, value, value};
}

void State::init_instance(StateInstance& instance)
{
    // The reset comes first, as it wipes the record. Params must then be copied and written before
    // the speed is evaluated, because the formula may use them.
    instance.reset();
    instance.params = params;
    write_params(instance);
    instance.rate = evaluate_speed() * instance.speed_factor;
    // One entry in all needs no draw.
    if (exit_weight_total == 1) {
        // A total of 1 means a single exit, as stored weights are at least 1. An unknown name
        // gives null, and update then treats the state as one without exits.
        instance.exit = owner->find_state(exits.front().name);
    } else if (exit_weight_total > 1) {
        // Drawn on entry, so that the exit is known while the state plays and update can time its
        // blend. With weights 3 and 1, draws that reduce to 0, 1 or 2 pick the first; a 3 becomes
        // 0 and picks the second.
        std::uint64_t entry = static_cast<std::uint64_t>(plat::crt_rand()) % exit_weight_total;
        const Exit* drawn = &exits.front();
        while (entry >= drawn->weight) {
            entry -= drawn->weight;
            ++drawn;
        }
        instance.exit = owner->find_state(drawn->name);
    }
}

void State::enter(StateInstance& instance, State* /*previous*/)
{
    keys.fire_mode(key_enter, listener(instance), true);
    instance.phase = 0.0f;
    instance.time = 0.0f;
    instance.key_phase = 0.0f;
    if (instance.owner == nullptr)
        return;
    // Counts rather than flags, so that states in different segments can ask for the same
    // modifier. leave undoes exactly these steps, so the two must be changed together.
    for (idstring modifier : modifiers)
        if (ModifierEntry* entry = instance.owner->modifier_entry(modifier))
            ++entry->count;
    for (idstring modifier : removed_modifiers)
        if (ModifierEntry* entry = instance.owner->modifier_entry(modifier))
            --entry->count;
}

void State::update(StateInstance& instance, float dt)
{
    if (!instance.rate_fixed) {
        write_params(instance);
        instance.rate = evaluate_speed() * instance.speed_factor;
    }
    // A state that takes no time does not advance its phase; it is at its end
    // at once.
    const bool timeless = !(instance.length > 0.0f);
    // Phase runs from 0 to 1 over the state. With length 2, rate 1 and dt 0.1 the step is 0.5 per
    // second and the phase grows by 0.05.
    const float step_per_second = timeless ? 0.0f : instance.rate / instance.length;
    const float new_phase = timeless ? 1.0f : instance.phase + step_per_second * dt;
    if (!timeless)
        keys.process_times(instance.key_phase, new_phase, instance.length, listener(instance), true);
    instance.time += instance.rate * dt;
    instance.phase = new_phase;
    instance.key_phase = new_phase;
    // A pending state goes ahead of looping and exiting. The flag only asks for the change;
    // update_instance makes it at the start of its next run.
    if (instance.pending_state != nullptr) {
        if (played(instance) > instance.pending_time) {
            instance.pending_due = true;
            return;
        }
    }
    // A looping state raises neither exit_due nor ended here, so it runs until something else is
    // played.
    if (loop) {
        if (!timeless && new_phase > 1.0f)
            wrap(instance);
        return;
    }
    if (instance.exit != nullptr) {
        // Starts the exit early, so that the blend is over about when the state reaches its end.
        // With length 2, rate 1 and a blend of 0.2 seconds the limit is 1 - 0.5 * 0.2 = 0.9, or
        // 1.8 seconds in.
        if (timeless || new_phase > 1.0f - step_per_second * transition_blend(instance.exit))
            instance.exit_due = true;
    } else if (timeless || new_phase > 1.0f - step_per_second * transitions.default_transition.blend_out) {
        instance.ended = true;
    }
}

void State::wrap(StateInstance& instance)
{
    // Keeps the overshoot: phase 1.05 becomes 0.05. key_phase starts at 0 instead, so that keys in
    // the first 0.05 still fire in the next update.
    instance.phase -= 1.0f;
    instance.key_phase = 0.0f;
    keys.fire_mode(key_loop, listener(instance), true);
}

void State::leave(StateInstance& instance, State* next)
{
    StateMachineInstance* machine = instance.owner;
    if (machine != nullptr && !machine->exit_keys_disabled) {
        // An exit starts before the end of the state, so the keys between here and phase 1 are
        // fired now, or they would be lost.
        if (instance.exit_due && instance.length > 0.0f)
            keys.process_times(instance.key_phase, 1.0f, instance.length, listener(instance), true);
        keys.fire_mode(key_exit, listener(instance), true);
    }
    if (machine == nullptr)
        return;
    // play_once calls leave before next is entered, so the fade reaches the old instances and not
    // those that next will play on the same layer.
    if (machine->mixer != nullptr)
        machine->mixer->fade_out_layer(main_segment(), transition_blend(next));
    for (idstring modifier : modifiers)
        if (ModifierEntry* entry = machine->modifier_entry(modifier))
            --entry->count;
    for (idstring modifier : removed_modifiers)
        if (ModifierEntry* entry = machine->modifier_entry(modifier))
            ++entry->count;
}

void State::set_rate(StateInstance& instance, float value)
{
    // The factor is kept in, so a mix state's length correction still applies. The rate stays
    // pinned until init_instance resets the record.
    instance.rate = value * instance.speed_factor;
    instance.rate_fixed = true;
}

// --------------------------------------------------------------- state kinds

namespace {

AnimationBase* state_machine_find_animation(const StateInstance& instance, idstring animation_name)
{
    if (instance.owner == nullptr || instance.owner->animation_set == nullptr)
        return nullptr;
    return instance.owner->animation_set->find(animation_name);
}

AnimationMixer* state_machine_mixer(const StateInstance& instance)
{
    return instance.owner != nullptr ? instance.owner->mixer : nullptr;
}

} // namespace

void SingleState::load(const XMLNode& element, const TimeBase& time_base)
{
    loop = element.parameter_or_default("type", "once").str() == "loop";
    State::load(element, time_base);
}

void SingleState::load_element(const XMLNode& element, const TimeBase& time_base)
{
    if (element.name_text() == "anim")
        element.read_idstring_parameter(animation, "name");
    else
        State::load_element(element, time_base);
}

void SingleState::init_instance(StateInstance& instance)
{
    // Runs first, since it resets the record and would wipe the length and play data set below.
    State::init_instance(instance);
    auto play = std::make_unique<SingleStatePlay>();
    play->animation = state_machine_find_animation(instance, animation);
    // Without its animation the state takes no time and ends at once.
    instance.length = play->animation != nullptr ? play->animation->length() : 0.0f;
    instance.play = std::move(play);
}

void SingleState::enter(StateInstance& instance, State* previous)
{
    State::enter(instance, previous);
    auto* play = static_cast<SingleStatePlay*>(instance.play.get());
    AnimationMixer* mixer = state_machine_mixer(instance);
    if (play == nullptr || play->animation == nullptr || mixer == nullptr)
        return;
    play->instance_id = mixer->play(main_segment(), play->animation, transitions.blend_from(previous), 1.0f);
    if (instance.rate != 1.0f)
        if (AnimationInstance* playing = mixer->find_instance(play->instance_id))
            playing->speed = instance.rate;
}

void SingleState::update(StateInstance& instance, float dt)
{
    State::update(instance, dt);
    auto* play = static_cast<SingleStatePlay*>(instance.play.get());
    AnimationMixer* mixer = state_machine_mixer(instance);
    if (play == nullptr || mixer == nullptr)
        return;
    AnimationInstance* playing = mixer->find_instance(play->instance_id);
    if (playing == nullptr)
        return;
    playing->speed = instance.rate;
    // Fires once per entry: the flag lives in the play data, which init_instance makes anew.
    if (!play->full_blend && playing->fade.value == 1.0f) {
        play->full_blend = true;
        keys.fire_mode(key_full_blend, listener(instance), true);
    }
}

void SingleState::wrap(StateInstance& instance)
{
    State::wrap(instance);
    auto* play = static_cast<SingleStatePlay*>(instance.play.get());
    if (AnimationMixer* mixer = state_machine_mixer(instance); mixer != nullptr && play != nullptr)
        mixer->wrap_instance(play->instance_id);
}

void EmptyState::load(const XMLNode& element, const TimeBase& time_base)
{
    loop = element.parameter_or_default("type", "empty").str() == "emptyloop";
    state_machine_read_time(time_base, length, element, "length");
    State::load(element, time_base);
}

void EmptyState::init_instance(StateInstance& instance)
{
    State::init_instance(instance);
    instance.length = length;
}

// Mix state: its animations run in step, weighted by formulas.

void MixState::load(const XMLNode& element, const TimeBase& time_base)
{
    loop = element.parameter_or_default("type", "mix").str() == "mixloop";
    speed_variable = owner->speed_variable();
    State::load(element, time_base);
}

void MixState::load_element(const XMLNode& element, const TimeBase& time_base)
{
    if (element.name_text() != "anim") {
        State::load_element(element, time_base);
        return;
    }
    animations.push_back(element.idstring_parameter("name", idstring()));
    // An entry without a program is skipped by the weighting in update and keeps the weight it was
    // started with. It is still pushed, as weights and animations share one index.
    StateExpression weight;
    weight.program.constant = Vector3{1.0f, 1.0f, 1.0f};
    std::string text;
    if (element.read_string_parameter(text, "weight"))
        compile(element, text, weight);
    weights.push_back(std::move(weight));
}

void MixState::init_instance(StateInstance& instance)
{
    State::init_instance(instance);
    auto play = std::make_unique<MixStatePlay>();
    for (idstring animation_name : animations)
        play->animations.push_back(state_machine_find_animation(instance, animation_name));
    const float first_length = !play->animations.empty() && play->animations.front() != nullptr
                                   ? play->animations.front()->length()
                                   : 0.0f;
    instance.length = first_length;
    // The factor makes an animation finish together with the first: lengths 1 and 1.5 give factors
    // 1 and 1.5, so the second plays 1.5 times as fast.
    for (AnimationBase* animation : play->animations) {
        // Without a usable first length the animations keep their own rates.
        const float factor =
            animation != nullptr && first_length > 0.0f ? animation->length() / first_length : 1.0f;
        play->rate_factors.push_back(factor);
    }
    // Starting from 0 makes the first update see the formulas' weights as a change and apply them.
    play->weights.assign(animations.size(), 0.0f);
    play->instance_ids.assign(animations.size(), 0);
    play->strongest = -1;
    instance.play = std::move(play);
}

void MixState::enter(StateInstance& instance, State* previous)
{
    State::enter(instance, previous);
    auto* play = static_cast<MixStatePlay*>(instance.play.get());
    AnimationMixer* mixer = state_machine_mixer(instance);
    if (play == nullptr || mixer == nullptr)
        return;
    const float blend = transitions.blend_from(previous);
    for (std::size_t i = 0; i < play->animations.size(); ++i) {
        play->instance_ids[i] = mixer->play(main_segment(), play->animations[i], blend, 1.0f);
        if (AnimationInstance* playing = mixer->find_instance(play->instance_ids[i])) {
            playing->speed = instance.rate * play->rate_factors[i];
            playing->strongest = false;
        }
    }
}

void MixState::update(StateInstance& instance, float dt)
{
    State::update(instance, dt);
    auto* play = static_cast<MixStatePlay*>(instance.play.get());
    AnimationMixer* mixer = state_machine_mixer(instance);
    if (play == nullptr)
        return;
    if (mixer != nullptr)
        for (std::size_t i = 0; i < play->instance_ids.size(); ++i)
            if (AnimationInstance* playing = mixer->find_instance(play->instance_ids[i]))
                playing->speed = instance.rate * play->rate_factors[i];
    auto& values = owner->variables().values();
    // Divides out the factor, so that the formulas see the speed without the length correction:
    // rate 1.5 with factor 1.25 reads as 1.2.
    const float current_speed = instance.speed_factor != 0.0f ? instance.rate / instance.speed_factor : 0.0f;
    if (speed_variable >= 0 && std::size_t(speed_variable) < values.size())
        values[std::size_t(speed_variable)] = Vector3{current_speed, current_speed, current_speed};
    // Needed again here, since the base update skips it when the rate is pinned. It comes after
    // the speed, so a param of that name would win.
    write_params(instance);
    float change = 0.0f;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (!weights[i].has_program())
            continue;
        const float w = owner->variables().evaluate_float(weights[i].program);
        change += std::fabs(play->weights[i] - w);
        play->weights[i] = w;
    }
    if (change < 0.01f)
        return;
    Matrix4 saved_root;
    if (mixer != nullptr) {
        // Takes the root as blended with the old weights, before they change. It is put back at
        // the end, so that reweighting does not itself move the root.
        mixer->evaluate_root();
        saved_root = mixer->root_transform();
    }
    float acc = 0.0f;
    float total = 0.0f;
    float greatest = 0.0f;
    std::int32_t strongest = -1;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (!weights[i].has_program())
            continue;
        const float w = play->weights[i];
        if (mixer != nullptr)
            if (AnimationInstance* playing = mixer->find_instance(play->instance_ids[i]))
                playing->weight = std::max(w, 0.0f);
        // Builds a weighted average of the inverse factors. Lengths 1 and 1.5 with weights 0.5 and
        // 0.5 give 0.5 / 1 + 0.5 / 1.5 = 0.833, so at speed 1 the cycle takes 1.2 seconds, between
        // the two lengths.
        acc += w / play->rate_factors[i];
        total += w;
        // The strict test lets the earlier animation win a tie, and leaves strongest at -1 when no
        // weight is above 0.
        if (w > greatest) {
            greatest = w;
            strongest = play->instance_ids[i];
        }
    }
    const float f = total != 0.0f ? acc / total : 1.0f;
    // An animation without length has a rate factor of 0, which makes f infinite or not a number.
    // The old factor is then kept.
    if (std::isfinite(f) && f != instance.speed_factor && instance.speed_factor != 0.0f) {
        // Swaps the old factor for the new one inside the rate, which works for a pinned rate too.
        // The mixer gets the new speeds in the next update.
        instance.rate = instance.rate * f / instance.speed_factor;
        instance.speed_factor = f;
    }
    if (strongest != play->strongest && mixer != nullptr) {
        // The old instance is unmarked first, so that the two are not marked at once.
        if (play->strongest > 0)
            if (AnimationInstance* old = mixer->find_instance(play->strongest))
                old->set_strongest(false);
        if (strongest > 0)
            if (AnimationInstance* now = mixer->find_instance(strongest))
                now->set_strongest(true);
    }
    play->strongest = strongest;
    if (mixer != nullptr) {
        mixer->set_root_transform(saved_root);
        mixer->realign_instances();
    }
}

void MixState::wrap(StateInstance& instance)
{
    State::wrap(instance);
    auto* play = static_cast<MixStatePlay*>(instance.play.get());
    if (AnimationMixer* mixer = state_machine_mixer(instance); mixer != nullptr && play != nullptr)
        for (std::int32_t id : play->instance_ids)
            mixer->wrap_instance(id);
}

// Time-blend state: still animations posed by formulas.

void TimeBlendState::load(const XMLNode& element, const TimeBase& time_base)
{
    state_machine_read_time(time_base, length, element, "length");
    State::load(element, time_base);
}

void TimeBlendState::load_element(const XMLNode& element, const TimeBase& time_base)
{
    if (element.name_text() != "anim") {
        State::load_element(element, time_base);
        return;
    }
    animations.push_back(element.idstring_parameter("name", idstring()));
    StateExpression weight;
    weight.program.constant = Vector3{1.0f, 1.0f, 1.0f};
    StateExpression when;
    std::string text;
    if (element.read_string_parameter(text, "weight"))
        compile(element, text, weight);
    if (element.read_string_parameter(text, "time"))
        compile(element, text, when);
    // Pushed for every anim element, with or without formulas, because apply uses one index for
    // these lists and the instance ids.
    weights.push_back(std::move(weight));
    times.push_back(std::move(when));
}

void TimeBlendState::init_instance(StateInstance& instance)
{
    State::init_instance(instance);
    auto play = std::make_unique<TimeBlendStatePlay>();
    for (idstring animation_name : animations)
        play->animations.push_back(state_machine_find_animation(instance, animation_name));
    play->instance_ids.assign(animations.size(), 0);
    instance.length = length;
    instance.play = std::move(play);
}

void TimeBlendState::enter(StateInstance& instance, State* previous)
{
    State::enter(instance, previous);
    auto* play = static_cast<TimeBlendStatePlay*>(instance.play.get());
    AnimationMixer* mixer = state_machine_mixer(instance);
    if (play == nullptr || mixer == nullptr)
        return;
    const float blend = transitions.blend_from(previous);
    for (std::size_t i = 0; i < play->animations.size(); ++i) {
        play->instance_ids[i] = mixer->play(main_segment(), play->animations[i], blend, 1.0f);
        // Speed 0 keeps the animation from advancing by itself; apply sets its time instead.
        if (AnimationInstance* playing = mixer->find_instance(play->instance_ids[i]))
            playing->speed = 0.0f;
    }
    apply(instance);
}

void TimeBlendState::update(StateInstance& instance, float dt)
{
    State::update(instance, dt);
    apply(instance);
}

void TimeBlendState::apply(StateInstance& instance)
{
    write_params(instance);
    auto* play = static_cast<TimeBlendStatePlay*>(instance.play.get());
    AnimationMixer* mixer = state_machine_mixer(instance);
    if (play == nullptr || mixer == nullptr)
        return;
    for (std::size_t i = 0; i < play->instance_ids.size(); ++i) {
        AnimationInstance* playing = mixer->find_instance(play->instance_ids[i]);
        if (playing == nullptr)
            continue;
        if (weights[i].has_program())
            playing->weight = std::max(owner->variables().evaluate_float(weights[i].program), 0.0f);
        // The formula gives a fraction of the animation's length: 0.25 on 2 seconds is time 0.5.
        // The result is not clamped here.
        if (times[i].has_program())
            playing->time =
                playing->animation->length() * owner->variables().evaluate_float(times[i].program);
    }
}

// Snapshot state: holds the pose the unit had when it was entered.

void SnapshotState::load(const XMLNode& element, const TimeBase& time_base)
{
    state_machine_read_time(time_base, length, element, "length");
    State::load(element, time_base);
}

void SnapshotState::init_instance(StateInstance& instance)
{
    State::init_instance(instance);
    instance.length = length;
}

void SnapshotState::enter(StateInstance& instance, State* previous)
{
    State::enter(instance, previous);
    StateMachineInstance* machine = instance.owner;
    if (machine == nullptr || machine->mixer == nullptr || machine->animatable_set == nullptr ||
        machine->unit == nullptr)
        return;
    auto snapshot = std::make_unique<SnapshotAnimation>();
    // Reads the unit's objects, not the mixer, so the pose can be taken although the previous
    // state has already left.
    snapshot->capture(machine->animatable_set, machine->unit);
    AnimationMixer& mixer = *machine->mixer;
    // The mixer takes over the captured root, since the snapshot's root bones are stored relative
    // to it.
    mixer.set_root_transform(snapshot->root);
    mixer.realign_instances();
    const std::int32_t id =
        mixer.play(main_segment(), snapshot.get(), transitions.blend_from(previous), 1.0f);
    // On success the mixer's instance owns the snapshot, so the pointer is let go; otherwise
    // unique_ptr frees it.
    if (mixer.mark_owned(id) != nullptr)
        snapshot.release();
}

// Sequence state: a timeline of pieces that start and fade animations.

void SequenceState::load_element(const XMLNode& element, const TimeBase& time_base)
{
    if (element.name_text() != "sequence") {
        State::load_element(element, time_base);
        return;
    }
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        SequencePiece piece;
        child->read_float_parameter(piece.at, "at");
        piece.at *= time_base.scale;
        child->read_float_parameter(piece.from, "from");
        const bool complete = child->read_idstring_parameter(piece.anim, "anim") &&
                              child->read_float_parameter(piece.to, "to") &&
                              child->read_float_parameter(piece.time, "time");
        piece.time *= time_base.scale;
        if (!complete) {
            problems.push_back("a sequence piece needs 'anim', 'to' and 'time' (piece " +
                               std::to_string(pieces.size() + 1) + ")");
            continue;
        }
        // A start that is not a number would stall the timeline in update, where t >= at would
        // stay false.
        if (state_machine_time_is_bad(piece.at) || state_machine_time_is_bad(piece.time) ||
            !std::isfinite(piece.to) || !std::isfinite(piece.from)) {
            problems.push_back("sequence piece " + std::to_string(pieces.size() + 1) + " has a bad time");
            continue;
        }
        pieces.push_back(piece);
        // Length reaches to the latest end: pieces at 0.8 lasting 1.0 and at 1.0 lasting 0.5 give
        // 1.8.
        length = std::max(length, piece.at + piece.time);
    }
}

void SequenceState::init_instance(StateInstance& instance)
{
    State::init_instance(instance);
    instance.play = std::make_unique<SequenceStatePlay>();
    instance.length = length;
}

void SequenceState::update(StateInstance& instance, float dt)
{
    State::update(instance, dt);
    auto* play = static_cast<SequenceStatePlay*>(instance.play.get());
    AnimationMixer* mixer = state_machine_mixer(instance);
    if (play == nullptr)
        return;
    const float t = instance.length * instance.phase;
    // A loop, because one step may pass several pieces. It stops at the first piece not yet due,
    // so pieces must be listed in order of at; one listed behind a later piece waits for it.
    while (std::size_t(play->next_piece) < pieces.size() && t >= pieces[std::size_t(play->next_piece)].at) {
        const SequencePiece& piece = pieces[std::size_t(play->next_piece)];
        ++play->next_piece;
        AnimationBase* animation = state_machine_find_animation(instance, piece.anim);
        if (animation == nullptr || mixer == nullptr)
            continue;
        // Converts from the sequence's time to real time: 0.5 at rate 2 is a fade of 0.25 seconds.
        // Rate 0 gives a cut.
        const float fade = instance.rate != 0.0f ? piece.time / instance.rate : 0.0f;
        std::int32_t& id = play->instance_ids[animation];
        // A nonzero from continues the instance started earlier, if the mixer still has it;
        // otherwise the piece starts a new one below. The value of from is tested against 0 but
        // not used as a weight.
        if (piece.from != 0.0f && id > 0 && mixer->find_instance(id) != nullptr) {
            mixer->fade_instance(id, piece.to, fade);
            // After a fade to 0 the id is forgotten, so that a later piece starts the animation
            // afresh.
            if (piece.to == 0.0f)
                id = -1;
            continue;
        }
        if (piece.to != 0.0f) {
            id = mixer->play(main_segment(), animation, fade, piece.to);
            if (instance.rate != 1.0f)
                if (AnimationInstance* playing = mixer->find_instance(id))
                    playing->speed = instance.rate;
        }
    }
}

// ------------------------------------------------------------ state machine

StateMachine::StateMachine() : variables_(std::make_unique<MathExpression>())
{
    speed_variable_ = variables_->define_variable("speed", 1.0f, 1.0f, 1.0f);
    // The 4 and 1 match the four pops and the single push in state_machine_range_function and must
    // change with it.
    variables_->define_function("range", state_machine_range_function, 17, false, 4, 1);
}

StateMachine::~StateMachine() = default;

void StateMachine::load(const XMLNode& element)
{
    element.read_idstring_parameter(name, "name");
    const std::string timebase = element.parameter_or_default("timebase", "").str();
    // Frames count 30 to the second, so 15 becomes 0.5 seconds. A value other than frames or
    // seconds, or none, makes times fractions of a state's length.
    if (timebase == "frames") {
        time_scale = 0.033333335f;
        relative_times = false;
    } else if (timebase == "seconds") {
        time_scale = 1.0f;
        relative_times = false;
    } else {
        time_scale = 1.0f;
        relative_times = true;
    }
    TimeBase time_base{time_scale, relative_times, &constants};
    // Elements take effect in document order. time_base points at constants, so a state sees those
    // loaded so far, and a constant must come before the states that use it.
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        const std::string& kind = child->name_text();
        if (kind == "segment") {
            idstring segment_name = child->idstring_parameter("name", idstring());
            // A `parent` names the segment in place of `name`; its parent is
            // still the segment defined before it. Content is tuned to that,
            // so it stays, with a note, since it is rarely what was meant.
            if (child->read_idstring_parameter(segment_name, "parent"))
                problems.push_back("segment '" + child->idstring_parameter("name", idstring()).str() +
                                   "' has a parent: the segment is named '" + segment_name.str() +
                                   "' and its parent is the segment before it");
            // Computed before the name is added, so the first segment gets -1 and the second gets
            // 0. A parent thus has a lower index than its child, which ends the walk in play_once.
            segment_parents.push_back(static_cast<std::int32_t>(segment_names.size()) - 1);
            segment_names.push_back(segment_name);
        } else if (kind == "default") {
            child->read_idstring_parameter(default_state, "state");
        } else if (kind == "state") {
            const std::string type = child->parameter_or_default("type", "").str();
            std::unique_ptr<State> state;
            if (type == "once" || type == "loop")
                state = std::make_unique<SingleState>(*this);
            else if (type == "empty" || type == "emptyloop")
                state = std::make_unique<EmptyState>(*this);
            else if (type == "mix" || type == "mixloop")
                state = std::make_unique<MixState>(*this);
            else if (type == "timeblend")
                state = std::make_unique<TimeBlendState>(*this);
            else if (type == "snapshot")
                state = std::make_unique<SnapshotState>(*this);
            else if (type == "sequence")
                state = std::make_unique<SequenceState>(*this);
            if (state == nullptr)
                continue;
            state->load(*child, time_base);
            // The lookup must follow load, which reads the name. An earlier state of that name is
            // moved aside rather than destroyed, so pointers to it stay valid, and it keeps its
            // place in state_order_, so indices stay stable.
            auto& slot = states[state->name];
            if (slot != nullptr)
                replaced_states_.push_back(std::move(slot));
            else
                state_order_.push_back(state->name);
            slot = std::move(state);
        } else if (kind == "global") {
            std::string global_name;
            child->read_string_parameter(global_name, "name");
            float value = 0.0f;
            child->read_float_parameter(value, "value");
            std::int32_t index = variables_->find_variable(global_name);
            if (index < 0)
                index = variables_->define_variable(global_name, value);
            global_defaults.emplace_back(index, value);
        } else if (kind == "constant") {
            float value = 0.0f;
            child->read_float_parameter(value, "value");
            constants[child->idstring_parameter("name", idstring())] = value;
        }
    }
    if (segment_names.empty()) {
        segment_names.emplace_back("default");
        segment_parents.push_back(-1);
    }
}

// Not a plain report: transition times and blends that are negative or not finite are set to 0 in
// place, so it has to run after load and before states are played to have its effect.
std::vector<std::string> StateMachine::check()
{
    std::vector<std::string> out;
    const std::string machine = "state_machine '" + name.str() + "'";
    for (const std::string& problem : problems)
        out.push_back(machine + ": " + problem);
    if (!default_state.empty() && find_state(default_state) == nullptr)
        out.push_back(machine + ": default state '" + default_state.str() + "' is no state");
    for (const auto& [state_name, state] : states) {
        const std::string where = machine + " state '" + state_name.str() + "': ";
        for (const std::string& segment : state->unknown_segments)
            out.push_back(where + "segment '" + segment + "' is no segment; it is skipped");
        for (const std::string& problem : state->problems)
            out.push_back(where + problem);
        for (const State::Exit& exit : state->exits)
            if (find_state(exit.name) == nullptr)
                out.push_back(where + "exit '" + exit.name.str() + "' is no state");
        // A time that is negative or not a number would reach the pose's
        // blends; it counts as 0.
        auto repair = [&](float& t, const std::string& what) {
            if (!state_machine_time_is_bad(t))
                return;
            out.push_back(where + "bad " + what + "; it counts as 0");
            t = 0.0f;
        };
        TransitionTable& t = state->transitions;
        auto repair_transition = [&](Transition& transition, const std::string& target) {
            repair(transition.time, "time toward '" + target + "'");
            repair(transition.ready, "ready toward '" + target + "'");
            repair(transition.blend_out, "blend_out toward '" + target + "'");
        };
        for (auto& [target, transition] : t.to)
            repair_transition(transition, target.str());
        for (auto& [target, transition] : t.to_group)
            repair_transition(transition, target.str());
        repair_transition(t.default_transition, "default");
        for (auto& [source, blend] : t.from)
            repair(blend, "blend from '" + source.str() + "'");
        for (auto& [source, blend] : t.from_group)
            repair(blend, "blend from '" + source.str() + "'");
        repair(t.default_blend, "default blend");
    }
    return out;
}

State* StateMachine::find_state(idstring state_name) const
{
    const auto found = states.find(state_name);
    return found == states.end() ? nullptr : found->second.get();
}

std::int32_t StateMachine::state_index(idstring state_name) const
{
    const auto found = std::find(state_order_.begin(), state_order_.end(), state_name);
    return found == state_order_.end() ? -1 : static_cast<std::int32_t>(found - state_order_.begin());
}

idstring StateMachine::state_name(std::int32_t index) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= state_order_.size())
        return {};
    return state_order_[static_cast<std::size_t>(index)];
}

std::int32_t StateMachine::segment_index(idstring segment_name) const
{
    for (std::size_t i = 0; i < segment_names.size(); ++i)
        if (segment_names[i] == segment_name)
            return static_cast<std::int32_t>(i);
    return -1;
}

namespace {

// Sets a flag for a scope and puts the earlier value back, also when an
// exception passes.
class StateMachineFlagScope
{
  public:
    StateMachineFlagScope(bool& flag, bool value) : flag_(flag), saved_(flag) { flag_ = value; }
    ~StateMachineFlagScope() { flag_ = saved_; }
    StateMachineFlagScope(const StateMachineFlagScope&) = delete;
    StateMachineFlagScope& operator=(const StateMachineFlagScope&) = delete;

  private:
    bool& flag_;
    bool saved_;
};

} // namespace

State* StateMachine::play(StateMachineInstance& instance, State* target)
{
    // A call from inside a running play or update, say from a key's listener, must not change
    // states midway. It is queued, the last request wins, and target is returned though it has not
    // been entered.
    if (instance.playing) {
        instance.queued_play = target;
        return target;
    }
    State* result = nullptr;
    // A play may queue another (a redirect), which may queue another; the
    // chain is cut after max_chained_plays so that a loop of redirects ends.
    int plays = 0;
    try {
        do {
            instance.playing = true;
            instance.queued_play = nullptr;
            result = play_once(instance, target);
            target = instance.queued_play;
            instance.queued_play = nullptr;
            instance.playing = false;
            ++plays;
        } while (target != nullptr && plays < max_chained_plays);
    } catch (...) {
        // Without this the instance would take later plays as nested ones and just queue them.
        instance.playing = false;
        instance.queued_play = nullptr;
        throw;
    }
    return result;
}

State* StateMachine::play_once(StateMachineInstance& instance, State* target)
{
    if (target == nullptr)
        return nullptr;
    const std::size_t segment_count = instance.current_states.size();
    if (!instance.blocking_disabled)
        for (State* current : instance.current_states)
            if (current != nullptr && current->transitions.transition_to(target).block)
                return nullptr;
    State* previous = nullptr;
    std::int32_t previous_segment = -1;
    // Walks from the target's main segment outward until it finds an occupied one; that state's
    // table decides on the transition.
    for (std::int32_t s = target->main_segment(); s >= 0 && std::size_t(s) < segment_count;
         s = segment_parents[std::size_t(s)]) {
        if (instance.current_states[std::size_t(s)] != nullptr) {
            previous = instance.current_states[std::size_t(s)];
            previous_segment = s;
            break;
        }
    }
    // The marker gives a blend of 0, and taking this branch skips the ready, wait and redirect
    // tests.
    if (instance.first_play) {
        instance.first_play = false;
        previous = no_state_marker();
    } else if (previous != nullptr) {
        StateInstance& record = instance.state_instances[std::size_t(previous_segment)];
        const bool other_segment = previous->main_segment() != target->main_segment();
        // A state in an outer segment has a say only if it has an entry for the target; its
        // default transition is not applied across segments.
        if (!(other_segment && !previous->transitions.has_entry_for(target))) {
            if (!instance.blocking_disabled && !previous->is_ready(record, target))
                return nullptr;
            // Picked once, as both branches below use it and another call could draw a different
            // name.
            const idstring redirect = previous->transitions.pick_redirect(target->name);
            // The target is put off, not entered; update_instance asks for it again once it is
            // due. A redirect is reported to the caller, but the pending state remains the target.
            if (previous->must_wait(record, target)) {
                previous->set_pending(record, target);
                if (redirect == empty_redirect())
                    return nullptr;
                if (!redirect.empty())
                    return find_state(redirect);
                return target;
            }
            if (redirect == empty_redirect())
                return nullptr;
            if (!redirect.empty()) {
                State* redirected = find_state(redirect);
                // Left to the loop in play, which runs it as a full request with its own tests. An
                // unknown name gives null, and nothing plays.
                instance.queued_play = redirected;
                return redirected;
            }
        }
    }
    const float blend = target->transitions.blend_from(previous);
    for (std::int32_t s : target->segments) {
        if (s < 0 || std::size_t(s) >= segment_count)
            continue;
        State*& current = instance.current_states[std::size_t(s)];
        if (current != nullptr) {
            State* leaving = current;
            // Cleared before leave, so that the segment already reads as empty if leave calls
            // back. leave must finish before init_instance resets this same record.
            current = nullptr;
            leaving->leave(instance.state_instances[std::size_t(s)], target);
        } else if (instance.mixer != nullptr) {
            // A segment without a state may still have something on its layer; it fades while the
            // target comes in.
            instance.mixer->fade_out_layer(s, blend);
        }
    }
    const std::size_t main = std::size_t(target->main_segment());
    if (main >= segment_count)
        return nullptr;
    // Only the main segment records the target; the other segments it covers stay empty. The
    // record must be initialised before enter, which uses its rate and play data.
    instance.current_states[main] = target;
    target->init_instance(instance.state_instances[main]);
    target->enter(instance.state_instances[main], previous);
    return target;
}

State* StateMachine::play_by_name(StateMachineInstance& instance, idstring state_name)
{
    State* state = find_state(state_name);
    return state != nullptr ? play(instance, state) : nullptr;
}

State* StateMachine::play_redirect(StateMachineInstance& instance, idstring request)
{
    return play_redirect_nested(instance, request, 1);
}

State* StateMachine::play_redirect_nested(StateMachineInstance& instance, idstring request, int depth)
{
    if (request == empty_redirect() || depth > max_redirect_depth)
        return nullptr;
    // Asks the innermost segment first; the first redirect found decides, even when it is a
    // refusal.
    for (std::size_t s = instance.current_states.size(); s-- > 0;) {
        State* current = instance.current_states[s];
        if (current == nullptr)
            continue;
        const idstring redirect = current->transitions.pick_redirect(request);
        if (redirect == empty_redirect())
            return nullptr;
        if (!redirect.empty())
            return play_redirect_nested(instance, redirect, depth + 1);
    }
    // A request that no current state redirects is refused. After a redirect the name itself is
    // played: a leads to b, and with no redirect for b, state b plays.
    if (depth == 1)
        return nullptr;
    return play_by_name(instance, request);
}

void StateMachine::update_instance(StateMachineInstance& instance, float dt)
{
    auto& values = variables_->values();
    for (const auto& [index, value] : instance.globals)
        if (index >= 0 && std::size_t(index) < values.size())
            values[std::size_t(index)] = Vector3{value, value, value};
    const std::size_t segment_count = instance.current_states.size();
    for (std::size_t s = 0; s < segment_count; ++s) {
        // Read anew for each segment, because a play for an earlier one may have replaced or
        // removed the state here.
        State* current = instance.current_states[s];
        if (current == nullptr)
            continue;
        StateInstance& record = instance.state_instances[s];
        if (record.pending_due) {
            play(instance, record.pending_state);
            continue;
        }
        if (record.exit_due) {
            // Lets the exit pass the block and ready tests, also in the plays it chains; waiting
            // times and redirects still apply.
            StateMachineFlagScope unblocked(instance.blocking_disabled, true);
            play(instance, record.exit);
            continue;
        }
        if (record.ended) {
            // An ended state gives way only if a segment with a lower index is occupied. Otherwise
            // it stays current, so that its segment is not left without a state.
            bool outer_occupied = false;
            for (std::int32_t i = 0; i < current->main_segment() && std::size_t(i) < segment_count; ++i)
                outer_occupied = outer_occupied || instance.current_states[std::size_t(i)] != nullptr;
            if (outer_occupied) {
                instance.current_states[s] = nullptr;
                current->leave(record, nullptr);
            }
        }
    }
    // Runs after the plays above, whose enter and leave changed the counts. The mixer is told only
    // when an entry switches between active and inactive.
    if (instance.mixer != nullptr) {
        for (const auto& entry : instance.modifier_entries) {
            const bool active = entry->active();
            if (active && !entry->running) {
                entry->instance->reset();
                instance.mixer->add_modifier(entry->instance.get());
                entry->running = true;
            } else if (!active && entry->running) {
                instance.mixer->notify_modifiers(entry->modifier);
                entry->running = false;
            }
        }
    }
    State* queued = nullptr;
    try {
        // Makes play queue its requests, so that a key fired during an update can't change
        // current_states in the middle of the loop.
        instance.playing = true;
        instance.queued_play = nullptr;
        for (std::size_t s = 0; s < segment_count; ++s)
            if (State* current = instance.current_states[s])
                current->update(instance.state_instances[s], dt);
        queued = instance.queued_play;
        instance.queued_play = nullptr;
        instance.playing = false;
    } catch (...) {
        instance.playing = false;
        instance.queued_play = nullptr;
        throw;
    }
    // Played after playing is cleared, or play would only queue it again.
    if (queued != nullptr)
        play(instance, queued);
}

} // namespace tvx::animation
