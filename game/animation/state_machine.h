#pragma once
// State machines: how a unit's skeleton passes between named states. A
// StateMachine is read once from a `state_machine` element and shared by
// every unit whose type names it; each unit runs a StateMachineInstance over
// it (state_machine_instance.h). A state plays animations in one or more body
// segments; its TransitionTable says how long to wait, how long to blend and
// which requests for other states to refuse or redirect.
//
// Reading never throws for unknown element or attribute names (defaults
// stay), and a state machine whose states name states that do not exist is
// read as written: those names are looked up when the states run, and a name
// that is no state is as if it were not there (an exit naming no state leaves
// the state without exit). StateMachine::check notes what content cannot mean
// (a segment name that is no segment, which is skipped; an exit or default
// naming no state; a negative or non-finite time, which counts as 0; a
// sequence piece without its animation, target or fade time, which is left
// out) as text naming the state machine and the state; the state machine is
// kept. A formula that does not compile is reported by the expression
// compiler, which throws naming the file and the line.
//
// Times in the file are multiplied by the time base: frames (1/30 s),
// seconds, or, without a `timebase`, seconds for blends and fractions of the
// state's length for the `time` and `ready` of transitions.

#include "animation/trigger_keys.h"
#include "script/strings/id_string.h"
#include "utility/math_expression.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {
class AnimationDefinitionDatabase;
class XMLNode;
} // namespace tvx

namespace tvx::animation {

class AnimationBase;
class State;
class StateMachine;
class StateMachineInstance;

// What a state does when asked to pass to a target.
struct Transition
{
    float time = 0.0f;
    float ready = 0.0f;
    bool block = false;
    float blend_out = 0.0f;
    // A request for the target plays one of these; empty_redirect() plays
    // nothing.
    std::vector<idstring> redirects;
};

// The idstring of "(empty)": a redirect that plays nothing.
idstring empty_redirect();

class TransitionTable
{
  public:
    // Reads one transition child; false when the element is none of them.
    bool load_element(const XMLNode& element, const TimeBase& time_base);

    // The entry toward a target (its name, else its group, else the
    // default); null gives the default.
    const Transition& transition_to(const State* target) const;
    // Whether a target has an entry of its own (by name or group).
    bool has_entry_for(const State* target) const;
    // Blend-in time from a previous state; the no-state marker gives 0 and
    // null the default blend.
    float blend_from(const State* previous) const;
    // A redirect of the `to` entry of exactly this name; the empty idstring
    // when there is none.
    idstring pick_redirect(idstring name) const;

    std::map<idstring, Transition> to;
    std::map<idstring, Transition> to_group;
    std::map<idstring, float> from;
    std::map<idstring, float> from_group;
    Transition default_transition;
    float default_blend = 0.0f;
};

// A formula of a state: a compiled program, or its constant when the text
// used no variable.
struct StateExpression
{
    MathExpression::Program program;
    bool has_program() const { return !program.items.empty(); }
};

struct SequencePiece
{
    float at = 0.0f;
    idstring anim;
    float from = 0.0f;
    float to = 0.0f;
    float time = 0.0f;
};

// Per-kind run-time data of a state instance.
struct StatePlay
{
    virtual ~StatePlay() = default;
};

// The run-time record of a state in one segment of an instance.
class StateInstance
{
  public:
    static constexpr float largest_length = 3.4028235e38f;

    explicit StateInstance(StateMachineInstance* owner_instance = nullptr) : owner(owner_instance) {}
    virtual ~StateInstance() = default;
    StateInstance(StateInstance&&) = default;
    StateInstance& operator=(StateInstance&&) = default;
    // Back to a fresh instance, keeping the owner.
    void reset();

    StateMachineInstance* owner;
    State* exit = nullptr;
    float phase = 0.0f;
    float time = 0.0f;
    float key_phase = 0.0f;
    float length = largest_length;
    float rate = 1.0f;
    float speed_factor = 1.0f;
    bool rate_fixed = false;
    State* pending_state = nullptr;
    float pending_time = 0.0f;
    bool pending_due = false;
    bool exit_due = false;
    bool ended = false;
    std::vector<std::pair<std::int32_t, float>> params;
    std::unique_ptr<StatePlay> play;
};

// The no-state marker: the previous state of the first play after binding.
State* no_state_marker();

class State
{
  public:
    explicit State(StateMachine& owner_machine);
    virtual ~State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    virtual void load(const XMLNode& element, const TimeBase& time_base);
    virtual bool must_wait(const StateInstance& instance, const State* target) const;
    virtual void set_pending(StateInstance& instance, State* target) const;
    virtual void init_instance(StateInstance& instance);
    virtual void leave(StateInstance& instance, State* next);
    virtual void enter(StateInstance& instance, State* previous);
    virtual void wrap(StateInstance& instance);
    virtual void set_rate(StateInstance& instance, float value);
    virtual void update(StateInstance& instance, float dt);
    virtual void load_element(const XMLNode& element, const TimeBase& time_base);
    // The kind's name as in the `type` attribute.
    virtual const char* kind() const = 0;
    // Seconds the state lasts when that does not depend on an animation;
    // negative when it does.
    virtual float fixed_length() const { return -1.0f; }

    float transition_blend(const State* next) const;
    bool is_ready(const StateInstance& instance, const State* target) const;
    // How far the instance has played, as the transition times count it: a
    // fraction of the length with relative times, else seconds.
    float played(const StateInstance& instance) const;
    std::int32_t main_segment() const { return segments.empty() ? 0 : segments.front(); }
    float evaluate_speed() const;

    StateMachine* owner;
    TransitionTable transitions;
    idstring name;
    idstring group;
    std::vector<std::int32_t> segments;
    // Segment names that are no segment of the state machine.
    std::vector<std::string> unknown_segments;
    KeyList keys;
    // The exits in element order, each with its weight (above 0). Entering
    // the state draws one as if every exit were listed weight times: the
    // draw's number modulo the total weight, counted through the list.
    struct Exit
    {
        idstring name;
        std::uint64_t weight = 0;
    };
    std::vector<Exit> exits;
    std::uint64_t exit_weight_total = 0;
    bool loop = false;
    StateExpression speed;
    std::vector<std::pair<std::int32_t, float>> params;
    std::vector<idstring> modifiers;
    std::vector<idstring> removed_modifiers;
    // Problems met while reading the state (left out pieces and such).
    std::vector<std::string> problems;

  protected:
    // Writes the instance's params into the variables.
    void write_params(const StateInstance& instance) const;
    // The owner's unit trigger.
    Trigger* listener(const StateInstance& instance) const;
    // Compiles an expression text of `element` against the state machine's
    // variables; a text that does not compile throws tvx::ErrorWithCStack
    // naming the element's file and line.
    void compile(const XMLNode& element, const std::string& text, StateExpression& out);
};

class SingleState : public State
{
  public:
    using State::State;
    void load(const XMLNode& element, const TimeBase& time_base) override;
    void init_instance(StateInstance& instance) override;
    void enter(StateInstance& instance, State* previous) override;
    void wrap(StateInstance& instance) override;
    void update(StateInstance& instance, float dt) override;
    void load_element(const XMLNode& element, const TimeBase& time_base) override;
    const char* kind() const override { return loop ? "loop" : "once"; }

    idstring animation;
};

class EmptyState : public State
{
  public:
    using State::State;
    void load(const XMLNode& element, const TimeBase& time_base) override;
    void init_instance(StateInstance& instance) override;
    const char* kind() const override { return loop ? "emptyloop" : "empty"; }
    float fixed_length() const override { return length; }

    float length = 1.0f;
};

class MixState : public State
{
  public:
    using State::State;
    void load(const XMLNode& element, const TimeBase& time_base) override;
    void init_instance(StateInstance& instance) override;
    void enter(StateInstance& instance, State* previous) override;
    void wrap(StateInstance& instance) override;
    void update(StateInstance& instance, float dt) override;
    void load_element(const XMLNode& element, const TimeBase& time_base) override;
    const char* kind() const override { return loop ? "mixloop" : "mix"; }

    std::vector<idstring> animations;
    std::vector<StateExpression> weights;
    std::int32_t speed_variable = -1;
};

class TimeBlendState : public State
{
  public:
    using State::State;
    void load(const XMLNode& element, const TimeBase& time_base) override;
    void init_instance(StateInstance& instance) override;
    void enter(StateInstance& instance, State* previous) override;
    void update(StateInstance& instance, float dt) override;
    void load_element(const XMLNode& element, const TimeBase& time_base) override;
    const char* kind() const override { return "timeblend"; }
    float fixed_length() const override { return length; }
    // Writes the weights and times of the playing animations.
    void apply(StateInstance& instance);

    std::vector<idstring> animations;
    std::vector<StateExpression> weights;
    std::vector<StateExpression> times;
    float length = 31536000.0f;
};

class SnapshotState : public State
{
  public:
    using State::State;
    void load(const XMLNode& element, const TimeBase& time_base) override;
    void init_instance(StateInstance& instance) override;
    void enter(StateInstance& instance, State* previous) override;
    const char* kind() const override { return "snapshot"; }
    float fixed_length() const override { return length; }

    float length = 31536000.0f;
};

class SequenceState : public State
{
  public:
    using State::State;
    void init_instance(StateInstance& instance) override;
    void update(StateInstance& instance, float dt) override;
    void load_element(const XMLNode& element, const TimeBase& time_base) override;
    const char* kind() const override { return "sequence"; }
    float fixed_length() const override { return length; }

    std::vector<SequencePiece> pieces;
    float length = 0.0f;
};

// Play data of the kinds that start animations.
struct SingleStatePlay : StatePlay
{
    AnimationBase* animation = nullptr;
    std::int32_t instance_id = 0;
    bool full_blend = false;
};

struct MixStatePlay : StatePlay
{
    std::vector<AnimationBase*> animations;
    std::vector<std::int32_t> instance_ids;
    std::vector<float> rate_factors;
    std::vector<float> weights;
    std::int32_t strongest = -1;
};

struct TimeBlendStatePlay : StatePlay
{
    std::vector<AnimationBase*> animations;
    std::vector<std::int32_t> instance_ids;
};

struct SequenceStatePlay : StatePlay
{
    std::int32_t next_piece = 0;
    // Mixer instance by animation: 0 never started, -1 faded to nothing.
    std::map<AnimationBase*, std::int32_t> instance_ids;
};

// Reads a number, or the value of a constant named by the text; false (out
// unchanged) when the attribute is absent or names no constant.
bool read_float_or_constant(const std::map<idstring, float>& constants, float& out, const XMLNode& element,
                            const char* key);

class StateMachine
{
  public:
    // Most plays one request may lead to (a play and the plays its redirects
    // queue); a longer chain is cut there.
    static constexpr int max_chained_plays = 32;
    // Deepest nesting of play_redirect.
    static constexpr int max_redirect_depth = 32;

    StateMachine();
    ~StateMachine();
    StateMachine(const StateMachine&) = delete;
    StateMachine& operator=(const StateMachine&) = delete;

    void load(const XMLNode& element);
    // What the definition holds that its content cannot mean, each naming
    // the state machine and the state; a negative or non-finite transition
    // time is set to 0 on the way. The state machine runs either way.
    std::vector<std::string> check();

    State* find_state(idstring state_name) const;
    // States by number: the order in which their names first appear in the
    // definition, the same on every machine that loads it (remote calls name
    // states this way). -1 for a name that is no state; the empty name for a
    // number that is none.
    std::int32_t state_index(idstring state_name) const;
    idstring state_name(std::int32_t index) const;
    // The segment's number, -1 when there is none of that name.
    std::int32_t segment_index(idstring segment_name) const;

    State* play(StateMachineInstance& instance, State* target);
    State* play_by_name(StateMachineInstance& instance, idstring state_name);
    State* play_redirect(StateMachineInstance& instance, idstring request);
    void update_instance(StateMachineInstance& instance, float dt);

    MathExpression& variables() { return *variables_; }
    std::int32_t speed_variable() const { return speed_variable_; }

    std::map<idstring, std::unique_ptr<State>> states;
    idstring name;
    idstring default_state;
    std::vector<idstring> segment_names;
    std::vector<std::int32_t> segment_parents;
    std::vector<std::pair<std::int32_t, float>> global_defaults;
    std::map<idstring, float> constants;
    float time_scale = 1.0f;
    bool relative_times = true;
    // Where modifiers are looked up; the process-wide database unless set.
    AnimationDefinitionDatabase* database = nullptr;
    // Problems met while reading (pieces left out); check() reports them
    // too.
    std::vector<std::string> problems;

  private:
    State* play_once(StateMachineInstance& instance, State* target);
    State* play_redirect_nested(StateMachineInstance& instance, idstring request, int depth);

    std::unique_ptr<MathExpression> variables_;
    std::int32_t speed_variable_ = -1;
    // The state names in the order of their first definition.
    std::vector<idstring> state_order_;
    // Replaced states, kept so that nothing refers to a freed one.
    std::vector<std::unique_ptr<State>> replaced_states_;
};

} // namespace tvx::animation
