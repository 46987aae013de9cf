/*
 * Holds the state that input controllers share: buttons with edges, axes, name tables and script
 * triggers. In a frame begin_frame saves the old values, new ones are set, and build_button_lists
 * derives the bit sets and index lists, in that order. InputController::update then compares the
 * triggers with the edges and queues the ids that fire, and run_triggers later turns them into
 * script calls through one queue common to all controllers. Trigger ids stay fixed while the
 * records behind them move, with IndexFreeList translating between the two. The script members
 * accept a button or axis by name or by number and answer unknown ones with zero or false.
 */
#include "input/input_controller.h"

#include "input/input.h"
#include "input/input_recorder.h"
#include "script/class_number.h"
#include "script/class_string.h"
#include "script/number_conversion.h"
#include "script/script_errors.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"

#include <cmath>
#include <utility>

namespace tvx {

using tvx::script::idstring;
using tvx::script::ScriptValue;
using tvx::script::ScriptValueVector;

// ------------------------------------------------------------------ records

void InputButton::set_value(float v)
{
    value = v;
    // Strictly above: with a threshold of 0.5 a value of 0.5 is up and 0.51 is down.
    down = v > threshold;
    if (!tracks_edges)
        return;
    // Edges compare with previous_down, which begin_frame saved, and not with the last call.
    // Setting 1 and then 0 in one frame on a button that was up therefore ends with neither edge
    // set.
    pressed = down && !previous_down;
    released = !down && previous_down;
}

// Gives -1 for an unknown name; users of the result have to test the range before indexing.
int InputNameMap::index_of(idstring name) const
{
    auto found = by_name_.find(name);
    return found == by_name_.end() ? -1 : found->second;
}

idstring InputNameMap::name_of(int index) const
{
    auto found = by_index_.find(index);
    return found == by_index_.end() ? idstring() : found->second;
}

void InputNameMap::set_name(int index, idstring name)
{
    auto old = by_index_.find(index);
    // The index's old name is removed first so that it stops finding the index. Doing it before
    // the insert also lets an index be given the same name again without losing it.
    if (old != by_index_.end() && !old->second.empty())
        by_name_.erase(old->second);
    by_index_[index] = name;
    by_name_[name] = index;
}

// Hands out an id for a position. Freed ids are reused, latest first: after adding 0, 1 and 2 and
// removing 1, the next add returns 1. Only when no slot is free does the table grow.
int IndexFreeList::add(int position)
{
    ++count_;
    if (head_ != -2) {
        int id = head_;
        Pair& pair = pairs_[static_cast<std::size_t>(id)];
        head_ = pair.next;
        // In next, -1 marks a slot in use. A free slot holds the id of the next free one, or -2 at
        // the end of the chain.
        pair = {position, -1};
        return id;
    }
    pairs_.push_back({position, -1});
    return static_cast<int>(pairs_.size()) - 1;
}

bool IndexFreeList::in_use(int id) const
{
    return id >= 0 && id < size() && pairs_[static_cast<std::size_t>(id)].next == -1;
}

void IndexFreeList::remove(int id)
{
    // Removing an id twice must do nothing: linking a free slot in again could make the chain
    // point to itself and hand out one id twice.
    if (!in_use(id))
        return;
    pairs_[static_cast<std::size_t>(id)].next = head_;
    head_ = id;
    --count_;
}

void IndexFreeList::clear()
{
    // Numbering starts at 0 again, so ids kept from before the call may later name other entries.
    pairs_.clear();
    head_ = -2;
    count_ = 0;
}

// ------------------------------------------------------------------ controller

namespace {

// The one queue of prepared trigger calls that every controller shares.
struct PreparedCall
{
    ScriptValue callback;
    ScriptValueVector arguments;
};
std::vector<PreparedCall>& callback_queue()
{
    static std::vector<PreparedCall> queue;
    return queue;
}

// Stands in for buttons that do not exist. The one static record is reset on each call, so
// whatever a caller wrote into it is gone at the next lookup; all references returned here are to
// the same object.
InputButton& zero_button()
{
    static InputButton record;
    record = InputButton();
    return record;
}

InputAxis& zero_axis()
{
    static InputAxis record;
    record = InputAxis();
    return record;
}

void set_bit(std::vector<std::uint32_t>& bits, int index)
{
    // Index 37 falls in word 1, bit 5. The set grows with zero words on demand, so its length
    // depends on the highest index set and not on the number of buttons.
    std::size_t word = static_cast<std::size_t>(index) / 32;
    if (word >= bits.size())
        bits.resize(word + 1, 0);
    bits[word] |= 1u << (static_cast<unsigned>(index) % 32);
}

bool is_string(const ScriptValue& v)
{
    return tvx::script::ClassString::is(v);
}

bool is_number(const ScriptValue& v)
{
    return tvx::script::ClassNumber::is(v);
}

[[noreturn]] void unexpected_variant()
{
    throw tvx::script::TSError("Unexpected type in variant call.");
}

tvx::script::ScriptVector* list_vector(const std::vector<std::int32_t>& list)
{
    // The new vector is handed to the caller as a plain pointer. Indexes go in as floats, the form
    // in which this code passes numbers to scripts.
    auto* vector = new tvx::script::ScriptVector(true);
    vector->elements.reserve(list.size());
    for (std::int32_t index : list)
        vector->elements.emplace_back(static_cast<float>(index));
    return vector;
}

} // namespace

InputController::~InputController()
{
    // The recorder must not keep a pointer to this object; without an existing recorder there is
    // nothing to tell.
    if (InputRecorder* recorder = InputRecorder::existing())
        recorder->forget_controller(this);
}

void InputController::set_enabled(bool enabled)
{
    // Only a real change from enabled to disabled goes on to the reset below; enabling leaves the
    // stored values as they are.
    if (enabled || enabled_ == enabled) {
        enabled_ = enabled;
        return;
    }
    {
        // Everything is set to rest as a frame of its own, and the block closes the bracket before
        // enabled_ turns false.
        InputFrameBracket bracket(*this);
        for (InputButton& b : buttons_)
            b.set_value(0.0f);
        for (InputAxis& a : axes_)
            a.current = tvx::Vector3();
    }
    enabled_ = false;
}

// Notes which triggers fire but calls no script. A disabled controller returns at once, so neither
// playback nor triggers touch it.
void InputController::update()
{
    if (!enabled_)
        return;
    // Applied before the triggers are tested, so that played-back buttons fire them just as live
    // ones do.
    if (recorder_ != nullptr)
        recorder_->apply_playback(this);
    int count = num_buttons();
    for (const InputTrigger& trigger : triggers_) {
        // The stored index may be -1 or too large, because adding a trigger does not check it. The
        // test is made each frame against the current number of buttons.
        if (trigger.button_index < 0 || trigger.button_index >= count)
            continue;
        const InputButton& b = buttons_[static_cast<std::size_t>(trigger.button_index)];
        // The id is queued, not the position, since remove_trigger can move records before
        // run_triggers reads them.
        if (trigger.on_press ? b.pressed : b.released)
            queued_.push_back(static_cast<std::int32_t>(trigger.trigger_id));
    }
}

// Works in two steps: it first prepares the calls with all their arguments, then empties the queue
// and runs them. The argument is this controller's place in the manager's list.
void InputController::run_triggers(int listed)
{
    if (queued_.empty())
        return;
    std::vector<PreparedCall>& queue = callback_queue();
    for (std::int32_t id : queued_) {
        // A trigger removed since update queued it is skipped.
        if (!trigger_ids_.in_use(id))
            continue;
        const InputTrigger& trigger = triggers_[static_cast<std::size_t>(trigger_ids_.position(id))];
        ScriptValueVector arguments;
        arguments.reserve(5);
        // Callbacks receive, in this order, the button index, the button name, the list index, the
        // controller and the trigger id. That last one is this controller's own handle, not the id
        // that Input::add_trigger returned.
        arguments.emplace_back(static_cast<float>(trigger.button_index));
        arguments.emplace_back(button_name(trigger.button_index));
        arguments.emplace_back(static_cast<float>(listed));
        arguments.emplace_back(static_cast<tvx::script::LibraryHelper*>(this));
        arguments.emplace_back(static_cast<float>(trigger.trigger_id));
        // The callback is stored with the call, so running it no longer depends on the trigger
        // record, which a callback may remove. For the same reason, removing a trigger does not
        // stop a call already prepared.
        queue.push_back({trigger.callback, std::move(arguments)});
    }
    // Emptied before any callback runs, so that a nested run does not deliver the same ids again.
    std::vector<std::int32_t>().swap(queued_);
    // Calls may queue further calls (a callback running triggers); the
    // queue is taken whole so that it is empty whatever a call raises.
    while (!queue.empty()) {
        // If a call raises, the rest of this batch is destroyed with the local vector and is not
        // tried again. Calls queued meanwhile by a callback are picked up by the next turn of the
        // loop.
        std::vector<PreparedCall> calls;
        calls.swap(queue);
        for (PreparedCall& call : calls)
            call.callback.invoke(call.arguments);
    }
}

std::string InputController::system_button_name(int index)
{
    return button_name(index).str();
}

std::string InputController::system_axis_name(int axis, int component)
{
    static const char* const letters[] = {"x", "y", "z"};
    std::string text = axis_name(axis).str() + " ";
    // Component 1 of an axis named "left" gives "left y". Outside 0 to 2 no letter is added and
    // the text ends with the space.
    if (component >= 0 && component < 3)
        text += letters[component];
    return text;
}

InputButton& InputController::button_by_name(idstring name)
{
    int index = button_index(name);
    // An unknown name yields the shared zero record and not an error, so callers get a button that
    // is up with no edges.
    if (index < 0 || index >= num_buttons())
        return zero_button();
    return button(index);
}

InputAxis& InputController::axis_by_name(idstring name)
{
    int index = axis_index(name);
    if (index < 0 || index >= num_axes())
        return zero_axis();
    return axis(index);
}

// Has to run before the frame's new values are set: it saves the state that set_value compares
// with, and clears the edges so that a button not set this frame reports none.
void InputController::begin_frame()
{
    down_bits_.clear();
    pressed_bits_.clear();
    released_bits_.clear();
    down_list_.clear();
    pressed_list_.clear();
    released_list_.clear();
    for (InputButton& b : buttons_) {
        b.previous_value = b.value;
        b.previous_down = b.down;
        b.pressed = false;
        b.released = false;
    }
    for (InputAxis& a : axes_)
        a.previous = a.current;
}

// Runs after the last set_value of the frame. It appends to lists that begin_frame emptied, so a
// second run without that would list the buttons twice. The indexes come out in ascending order.
void InputController::build_button_lists()
{
    for (int i = 0; i < num_buttons(); ++i) {
        const InputButton& b = buttons_[static_cast<std::size_t>(i)];
        if (b.down) {
            set_bit(down_bits_, i);
            down_list_.push_back(i);
        }
        if (b.pressed) {
            set_bit(pressed_bits_, i);
            pressed_list_.push_back(i);
        }
        if (b.released) {
            set_bit(released_bits_, i);
            released_list_.push_back(i);
        }
    }
    any_down_ = false;
    for (std::uint32_t word : down_bits_)
        any_down_ = any_down_ || word != 0;
}

int InputController::add_trigger_record(int button_index, const ScriptValue& callback, bool on_press)
{
    InputTrigger trigger;
    trigger.button_index = button_index;
    trigger.callback = callback;
    trigger.on_press = on_press;
    // The id is tied to the current size, which is the position the record takes when it is pushed
    // two steps below; nothing may be added in between.
    int id = trigger_ids_.add(static_cast<int>(triggers_.size()));
    trigger.trigger_id = static_cast<std::uint32_t>(id);
    triggers_.push_back(std::move(trigger));
    return id;
}

// Removes in constant time by swapping the record with the last one. With A, B and C at 0, 1 and
// 2, removing A puts C at 0 and points C's id there. Ids stay valid, but the order in which
// triggers are tested can change.
void InputController::remove_trigger(int trigger_id)
{
    if (!trigger_ids_.in_use(trigger_id))
        return;
    int position = trigger_ids_.position(trigger_id);
    int last = static_cast<int>(triggers_.size()) - 1;
    if (position != last) {
        std::swap(triggers_[static_cast<std::size_t>(position)], triggers_[static_cast<std::size_t>(last)]);
        trigger_ids_.set_position(static_cast<int>(triggers_[static_cast<std::size_t>(position)].trigger_id),
                                  position);
        trigger_ids_.set_position(trigger_id, last);
    }
    triggers_.pop_back();
    // Freed last, because set_position above still works on this id's slot.
    trigger_ids_.remove(trigger_id);
}

void InputController::clear_triggers()
{
    trigger_ids_.clear();
    triggers_.clear();
    // Has to go together with the ids: numbering restarts at 0, and an old queued id could
    // otherwise fire a new trigger.
    queued_.clear();
}

int InputController::add_button_record()
{
    buttons_.emplace_back();
    return num_buttons() - 1;
}

int InputController::add_axis_record()
{
    axes_.emplace_back();
    return num_axes() - 1;
}

// ------------------------------------------------------------------ script members

int InputController::resolve_button(const ScriptValue& which) const
{
    if (is_string(which))
        return button_index(which.to_idstring());
    if (is_number(which))
        return tvx::script::truncate_to_int(which.to_number());
    unexpected_variant();
}

int InputController::resolve_axis(const ScriptValue& which) const
{
    if (is_string(which))
        return axis_index(which.to_idstring());
    if (is_number(which))
        return tvx::script::truncate_to_int(which.to_number());
    unexpected_variant();
}

float InputController::script_button(tvx::script::ScriptVariant variant)
{
    int i = resolve_button(variant.value);
    // The range test comes first, so an unknown name, which arrives as a negative index, reads as
    // 0.
    return i >= 0 && i < num_buttons() ? button(i).value : 0.0f;
}

bool InputController::script_down(tvx::script::ScriptVariant variant)
{
    int i = resolve_button(variant.value);
    return i >= 0 && i < num_buttons() && button(i).down;
}

bool InputController::script_pressed(tvx::script::ScriptVariant variant)
{
    int i = resolve_button(variant.value);
    return i >= 0 && i < num_buttons() && button(i).pressed;
}

bool InputController::script_released(tvx::script::ScriptVariant variant)
{
    int i = resolve_button(variant.value);
    return i >= 0 && i < num_buttons() && button(i).released;
}

tvx::Vector3 InputController::script_axis(tvx::script::ScriptVariant variant)
{
    int i = resolve_axis(variant.value);
    // Returns all components at once, or a default vector when the axis does not exist.
    return i >= 0 && i < num_axes() ? axis(i).current : tvx::Vector3();
}

std::string InputController::script_button_name(int index)
{
    return button_name(index).str();
}

std::string InputController::script_axis_name(int index)
{
    return axis_name(index).str();
}

bool InputController::script_has_button(tvx::script::ScriptVariant variant)
{
    // Names are asked of the name table directly, while numbers are tested against the button
    // count.
    if (is_string(variant.value))
        return button_names_.has(variant.value.to_idstring());
    int i = resolve_button(variant.value);
    return i >= 0 && i < num_buttons();
}

bool InputController::script_has_axis(tvx::script::ScriptVariant variant)
{
    if (is_string(variant.value))
        return axis_names_.has(variant.value.to_idstring());
    int i = resolve_axis(variant.value);
    return i >= 0 && i < num_axes();
}

tvx::script::ScriptVector* InputController::script_down_list()
{
    return list_vector(down_list_);
}

tvx::script::ScriptVector* InputController::script_pressed_list()
{
    return list_vector(pressed_list_);
}

tvx::script::ScriptVector* InputController::script_released_list()
{
    return list_vector(released_list_);
}

// A number outside the buttons is taken like an unknown name: the trigger
// is added and never fires.
int InputController::add_trigger_for(const ScriptValue& which, const ScriptValue& callback, bool on_press)
{
    int index = resolve_button(which);
    return add_trigger_record(index, callback, on_press);
}

int InputController::script_add_trigger(tvx::script::ScriptVariant variant, ScriptValue callback)
{
    return add_trigger_for(variant.value, callback, true);
}

int InputController::script_add_release_trigger(tvx::script::ScriptVariant variant, ScriptValue callback)
{
    // Shares the path of press triggers; the false makes update test the released edge instead.
    return add_trigger_for(variant.value, callback, false);
}

// Takes an index only, with no lookup by name, and gives 0 outside the axes.
float InputController::script_xaxis(int index)
{
    return index >= 0 && index < num_axes() ? axis(index).current.x : 0.0f;
}

float InputController::script_yaxis(int index)
{
    return index >= 0 && index < num_axes() ? axis(index).current.y : 0.0f;
}

void InputController::register_members(tvx::script::MemberTable& t)
{
    using tvx::script::add_member;
    using C = InputController;
    add_member(t, "type", &C::script_type);
    add_member(t, "name", &C::script_name);
    add_member(t, "connected", &C::script_connected);
    add_member(t, "enabled", &C::script_enabled);
    add_member(t, "set_enabled", &C::script_set_enabled);
    add_member(t, "num_buttons", &C::script_num_buttons);
    add_member(t, "num_axes", &C::script_num_axes);
    // The members from here to "axis" take a variant, so scripts may pass either a name or an
    // index; the resolving happens inside each of them.
    add_member(t, "button", &C::script_button);
    add_member(t, "down", &C::script_down);
    add_member(t, "pressed", &C::script_pressed);
    add_member(t, "released", &C::script_released);
    add_member(t, "axis", &C::script_axis);
    add_member(t, "button_name", &C::script_button_name);
    add_member(t, "system_button_name", &C::script_system_button_name);
    add_member(t, "button_index", &C::script_button_index);
    add_member(t, "name_button", &C::script_name_button);
    add_member(t, "has_button", &C::script_has_button);
    add_member(t, "axis_name", &C::script_axis_name);
    add_member(t, "system_axis_name", &C::script_system_axis_name);
    add_member(t, "axis_index", &C::script_axis_index);
    add_member(t, "name_axis", &C::script_name_axis);
    add_member(t, "has_axis", &C::script_has_axis);
    add_member(t, "down_list", &C::script_down_list);
    add_member(t, "pressed_list", &C::script_pressed_list);
    add_member(t, "released_list", &C::script_released_list);
    add_member(t, "add_trigger", &C::script_add_trigger);
    add_member(t, "add_release_trigger", &C::script_add_release_trigger);
    add_member(t, "remove_trigger", &C::script_remove_trigger);
    add_member(t, "clear_triggers", &C::script_clear_triggers);
    add_member(t, "xaxis", &C::script_xaxis);
    add_member(t, "yaxis", &C::script_yaxis);
}

} // namespace tvx
