#pragma once
// The running state machine of one unit. An animation::StateMachineInstance
// knows which state each body segment is in, holds the per-state run-time
// records, the unit's globals and modifier switches, and carries out the
// play requests of scripts and trigger keys (the algorithms are the
// StateMachine's, which take the instance as argument). Keys fired while the
// unit animates are queued by its UnitTrigger and fired in queue order by
// TriggerQueue::flush once the animator has run.
//
// The unit is seen through animation::AnimatedUnit, which the world's unit
// implements: its animator, its objects by name, its transforms, and the
// services trigger records act on (effects, sounds, decals and so on).

#include "animation/state_machine.h"
#include "animation/trigger_keys.h"
#include "utility/math/gquat.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"
#include "script/library.h"
#include "script/script_bound.h"
#include "script/script_value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tvx {
class Object3D;
}

namespace tvx::animation {

class AnimatableSet;
class AnimationMixer;
class DropModifierInstance;
class GroundProbe;
class AnimationSet;
class Animator;
class Modifier;
class ModifierInstance;
class StateMachineInstance;

// What the animation side needs of a unit.
class AnimatedUnit
{
  public:
    virtual ~AnimatedUnit() = default;

    // The unit's script value; it turns false once the unit is destroyed.
    virtual script::ScriptValue unit_script_value() = 0;
    // The animator of the unit's scene-model instance; null when none.
    virtual Animator* animator() = 0;
    // The unit's object of that name; null when none.
    virtual Object3D* find_object(idstring object_name) = 0;
    virtual Matrix4 world_matrix() = 0;
    // The unit's root placement: the root object's own transform when the
    // unit has no animator and no mover, else the stored one.
    virtual GQuat local_rotation() = 0;
    virtual Vector3 base_position() = 0;

    // Services of trigger records; each does nothing unless the unit's
    // world provides it.
    virtual void play_effect(idstring /*effect*/, const Vector3& /*position*/, const Vector3& /*velocity*/,
                             const Vector3& /*normal*/)
    {}
    // Sets up the effect surface of that name: the effect (when not empty),
    // the spawn rate, and a fade-out starting `sustain` after the surface's
    // current time and lasting `release`. False when the unit has none.
    virtual bool set_effect_surface(idstring /*surface*/, idstring /*effect*/, float /*spawn_rate*/,
                                    float /*sustain*/, float /*release*/)
    {
        return false;
    }
    virtual void place_decal(idstring /*decal*/, const Vector3& /*position*/, std::uint64_t /*slot_mask*/) {}
    virtual void play_physic_effect(const std::vector<script::ScriptValue>& /*arguments*/) {}
    virtual void rumble(std::uint32_t /*side*/, float /*amplitude*/, float /*duration*/) {}
    virtual void set_control(idstring /*sound*/, idstring /*parameter*/, float /*value*/) {}
    virtual void set_control_by_id(idstring /*sound*/, idstring /*source*/, float /*value*/) {}
    virtual void set_control_for(idstring /*sound*/, float /*value*/) {}
    // Sets a statsblock value from text by the value's type: a boolean to
    // whether the text is exactly "true", a number to the text's leading
    // decimal number (0 without one), a string to the text; values of other
    // types stay. False when the unit has no such statsblock or key.
    virtual bool set_statsblock_value(idstring /*statsblock*/, idstring /*key*/, const std::string& /*text*/)
    {
        return false;
    }
    virtual void draw_test_sphere(const Vector3& /*position*/) {}

    // What the foot modifiers need: the ground probe of the unit's world
    // (null when it casts no rays; the ground is then never found), and the
    // count of mover steps without ground support (1 without a mover).
    virtual GroundProbe* ground_probe() { return nullptr; }
    virtual std::int32_t airborn() { return 1; }
    // The unit's drop modifier instance (entry 4 of its link table), where
    // its stand modifiers find the drop's ground hits. The drop instance
    // enters itself and clears the entry when it goes.
    DropModifierInstance* drop_link = nullptr;
};

// A state machine instance's switch for one modifier.
struct ModifierEntry
{
    enum Mode : std::int32_t
    {
        forbidden = 0,
        allowed = 1,
        forced = 2
    };
    Modifier* modifier = nullptr;
    std::unique_ptr<ModifierInstance> instance;
    bool running = false;
    std::int32_t count = 0;
    std::int32_t mode = allowed;

    ModifierEntry();
    ~ModifierEntry();
    bool active() const { return mode == forced || (mode == allowed && count > 0); }
};

// Hands fired keys of one unit to its state machine instance's queue and
// performs the queued records' actions on the unit.
class UnitTrigger : public Trigger
{
  public:
    UnitTrigger(AnimatedUnit* unit, StateMachineInstance* owner);
    // Queues a copy while the unit lives.
    void trigger(const TriggerRecord& record) override;
    // Performs a record's actions on the unit. A callback may destroy the
    // unit or the state machine instance: the record's later steps are then
    // skipped.
    void fire(const TriggerRecord& record);
    // False once the owning instance is destroyed.
    const std::shared_ptr<bool>& owner_alive() const { return owner_alive_; }

  private:
    AnimatedUnit* unit_;
    script::ScriptValue unit_value_;
    StateMachineInstance* owner_;
    std::shared_ptr<bool> owner_alive_ = std::make_shared<bool>(true);
};

class TriggerQueue
{
  public:
    // Fires the records queued so far, in order, through the trigger;
    // records queued meanwhile wait for the next flush. Stops when a record's
    // callback destroyed the trigger's owner (and with it this queue).
    void flush(UnitTrigger& trigger);
    std::vector<TriggerRecord> records;
};

class StateMachineInstance : public script::ScriptBound<StateMachineInstance>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xD7F5EE61;
    static constexpr const char* script_class_name = "StateMachineInstance";

    // Binds the definition and plays its default state. The unit's animator
    // gives the animation set and the mixer; a unit without one plays
    // nothing. The instance must be destroyed before the unit's animator: it
    // takes its trigger listener and its modifiers off the mixer.
    StateMachineInstance(StateMachine& definition, AnimatedUnit& unit);
    ~StateMachineInstance() override;
    StateMachineInstance(const StateMachineInstance&) = delete;
    StateMachineInstance& operator=(const StateMachineInstance&) = delete;

    static void register_members(script::MemberTable& table);
    std::uint32_t class_id() const { return script_class_id; }

    void bind(StateMachine& definition);
    void update(float dt);
    // Fires the queued trigger records (after the animator has run).
    void flush_triggers() { trigger_queue.flush(unit_trigger); }

    // Script members.
    std::string play(idstring state_name);
    std::string play_redirect(idstring request);
    void set_speed(std::string state_name, float speed);
    void set_speed_soft(std::string state_name, float speed, float factor);
    float get_speed(std::string state_name);
    void set_parameter(const script::ScriptValueVector& arguments);
    void set_parameter_soft(const script::ScriptValueVector& arguments);
    float get_parameter(std::string state_name, std::string parameter);
    void set_global(const script::ScriptValueVector& arguments);
    void set_global_soft(const script::ScriptValueVector& arguments);
    float get_global(std::string global_name);
    std::string segment_state(idstring segment_name);
    bool is_playing(std::string state_name);
    void force_modifier(idstring modifier_name);
    void forbid_modifier(idstring modifier_name);
    void allow_modifier(idstring modifier_name);
    script::ScriptValue get_modifier(idstring modifier_name);
    // Drops every current state without leaving it (no keys fire) and
    // empties the mixer; modifiers still switched on go back to the mixer at
    // the next update.
    void reset();
    bool enabled() { return enabled_; }
    void set_enabled(bool on) { enabled_ = on; }
    void set_callback_object(script::ScriptValue value) { callback_object = value; }
    void disable_blocking(bool on) { blocking_disabled = on; }
    void disable_exit_keys(bool on) { exit_keys_disabled = on; }

    // Sets a global by name; unknown names change nothing.
    void set_global_value(const std::string& global_name, float value);
    // new = old x (1 - factor) + value x factor.
    void blend_global_value(const std::string& global_name, float value, float factor);
    // The entry of a modifier of the unit's animatable set, created on first
    // use; null when there is no such modifier.
    ModifierEntry* modifier_entry(idstring modifier_name);

    // The current state of a segment and its record.
    State* current_state(std::int32_t segment) const;
    StateInstance* state_instance(std::int32_t segment);

    TriggerQueue trigger_queue;
    AnimatedUnit* unit;
    UnitTrigger unit_trigger;
    AnimationSet* animation_set = nullptr;
    const AnimatableSet* animatable_set = nullptr;
    AnimationMixer* mixer = nullptr;
    StateMachine* definition = nullptr;
    std::vector<State*> current_states;
    std::vector<StateInstance> state_instances;
    bool playing = false;
    State* queued_play = nullptr;
    bool blocking_disabled = false;
    bool exit_keys_disabled = false;
    bool first_play = false;
    std::vector<std::unique_ptr<ModifierEntry>> modifier_entries;
    std::vector<std::pair<std::int32_t, float>> globals;
    script::ScriptValue callback_object;

  private:
    // The record of a state that is the current state of its main segment.
    StateInstance* playing_instance(State* state);
    std::pair<std::int32_t, float>* find_global(const std::string& global_name);

    bool enabled_ = true;
};

} // namespace tvx::animation
