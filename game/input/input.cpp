/*
 * Builds the list of input controllers, drives it once a frame and offers it to scripts. The
 * constructor fills the list in a fixed order and notes its length, which from then on divides the
 * permanent entries from virtual controllers appended later. Each frame update has to come before
 * run_triggers, since update only queues the trigger ids that run_triggers turns into script
 * calls. Triggers added here get an id of their own, tied by a multimap to the controllers and
 * handles behind it. Removal from the list goes through destroy_at, which cuts the other
 * references before the object dies.
 */
#include "input/input.h"

#include "input/input_recorder.h"
#include "input/virtual_controller.h"
#include "input/win32_game_controller.h"
#include "input/win32_keyboard.h"
#include "input/win32_mouse.h"
#include "script/member_factory.h"
#include "script/script_errors.h"

#include <exception>

namespace tvx {

using tvx::script::idstring;
using tvx::script::ScriptValue;

namespace {

// Stands in when the device layer could not be made: no device exists.
class NoDevices : public plat::dinput::Interface
{
  public:
    // With no instances listed, setup_devices adds nothing after the mouse, so the real count
    // comes to 6.
    std::vector<plat::dinput::DeviceInstance> game_controllers() override { return {}; }
    std::unique_ptr<plat::dinput::Device> create_keyboard() override { return nullptr; }
    std::unique_ptr<plat::dinput::Device> create_mouse() override { return nullptr; }
    std::unique_ptr<plat::dinput::Device> create_game_controller(const plat::dinput::DeviceInstance&) override
    {
        return nullptr;
    }
};

const char* const pad_name = "Emulated Xbox Controller";
// Compared as a whole with the last controller's name in setup_devices; a different spelling there
// selects the keyboard layout instead.
const char* const gamepad_name = "XBCD XBox Gamepad";

} // namespace

Input::Input(std::unique_ptr<plat::dinput::Interface> devices, bool disable_windows_key, InputRecorder* recorder)
    : devices_(std::move(devices)), recorder_(recorder)
{
    // Replaced before setup_devices runs, because that method dereferences devices_ without a
    // check.
    if (devices_ == nullptr)
        devices_ = std::make_unique<NoDevices>();
    setup_devices(disable_windows_key);
    // Taken before any virtual controller can be appended. With two game controllers it is 4 + 2 +
    // 2 = 8, so entries 0 to 7 are permanent and the first script-made controller gets index 8.
    real_count_ = num_controllers();
    for (auto& controller : controllers_)
        controller->set_recorder(recorder_);
}

Input::~Input()
{
    // Recording and playback end while the controllers still exist. The recorder is looked up
    // through existing() and not through recorder_, so one that is already gone is simply skipped.
    if (InputRecorder* recorder = InputRecorder::existing()) {
        recorder->stop_recording();
        recorder->stop_playback();
    }
    for (auto& c : controllers_)
        c->clear_triggers();
    // Later entries may read earlier ones: delete from the end, each one
    // forgotten by the others first.
    while (!controllers_.empty())
        destroy_at(controllers_.size() - 1);
    trigger_ids_.clear();
    text.clear();
}

// The order of the pushes fixes the indexes: placeholders at 0 to 3, the keyboard at 4, the mouse
// at 5, game controllers from 6. The pad is built last because it needs the finished list to
// choose its source.
void Input::setup_devices(bool disable_windows_key)
{
    for (int i = 0; i < 4; ++i)
        controllers_.push_back(std::make_unique<EmptyController>());
    auto keyboard = std::make_unique<Win32Keyboard>(*devices_, disable_windows_key);
    auto mouse = std::make_unique<Win32Mouse>(*devices_);
    // The plain pointers are taken before the moves below empty the unique_ptrs. The list owns
    // both objects, and destroy_at resets these pointers when their objects go.
    keyboard_ = keyboard.get();
    mouse_ = mouse.get();
    controllers_.push_back(std::move(keyboard));
    controllers_.push_back(std::move(mouse));
    for (const plat::dinput::DeviceInstance& instance : devices_->game_controllers())
        controllers_.push_back(std::make_unique<Win32GameController>(*devices_, instance));

    auto pad = std::make_unique<VirtualController>(pad_name);
    // Only the last entry is tested. Without game controllers that is the mouse, whose name does
    // not match, so the pad is driven by the keyboard.
    InputController& last = *controllers_.back();
    if (last.name() == gamepad_name)
        build_pad_from_gamepad(*pad, last);
    else
        build_pad_from_keyboard(*pad, *keyboard_);
    // The placeholder the pad replaces is deleted.
    controllers_[0] = std::move(pad);
}

namespace {

// The emulated gamepad's buttons and axes, whatever drives them.
void add_pad_layout(VirtualController& pad)
{
    // Both pad builders call this first, so that the names used by their connection tables already
    // exist on the pad.
    static const char* const buttons[] = {
        "a",     "b",    "x",          "y",          "black", "white", "left_trigger", "right_trigger",
        "start", "back", "left_stick", "right_stick"};
    for (const char* b : buttons)
        pad.add_button(idstring(b));
    for (const char* a : {"left", "right", "digital"})
        pad.add_axis(idstring(a));
}

} // namespace

// Wires the pad to a physical gamepad: six axis components through ranges, then twelve buttons by
// name.
void Input::build_pad_from_gamepad(VirtualController& pad, InputController& gamepad)
{
    add_pad_layout(pad);
    struct AxisRow
    {
        const char* pad_axis;
        int component;
        const char* source_axis;
        float min, max;
    };
    // Component 0 is x and 1 is y. The y rows run from 1 to -1 where the source runs from -1 to 1,
    // so a source y of -1 arrives on the pad as 1; the x rows keep their sign.
    static const AxisRow axes[] = {
        {"left", 0, "direction", -1, 1}, {"left", 1, "direction", 1, -1}, {"right", 0, "rotation", -1, 1},
        {"right", 1, "rotation", 1, -1}, {"digital", 0, "pov 0", -1, 1},  {"digital", 1, "pov 0", 1, -1},
    };
    for (const AxisRow& row : axes) {
        make_controller_connection(&pad, &gamepad)
            .axis_component_by_cstring(row.source_axis, row.component)
            .range(-1.0f, 1.0f)
            .axis_component_by_cstring(row.pad_axis, row.component)
            .range(row.min, row.max);
    }
    // Each row gives the pad's button first and the gamepad's second, while connect_by_name takes
    // the source before the target. The digits are button names and not indexes into this table.
    static const std::pair<const char*, const char*> rows[] = {
        {"a", "0"},
        {"b", "1"},
        {"x", "2"},
        {"y", "3"},
        {"black", "4"},
        {"white", "5"},
        {"left_trigger", "10"},
        {"right_trigger", "11"},
        {"start", "6"},
        {"back", "7"},
        {"left_stick", "8"},
        {"right_stick", "9"},
    };
    for (const auto& [target, source] : rows)
        pad.connect_by_name(&gamepad, idstring(source), idstring(target));
}

// Wires the pad to the keyboard. Keys stand in for the axes in opposing pairs, one key for each
// direction of a component.
void Input::build_pad_from_keyboard(VirtualController& pad, InputController& keyboard)
{
    add_pad_layout(pad);
    struct KeyRow
    {
        const char* key;
        const char* pad_axis;
        int component;
        float m;
    };
    // The first column names a key and the second a pad axis, so "left" in the first is the arrow
    // key and in the second the stick. Holding "w" drives component 1 of the left axis towards 1,
    // and "s" drives it towards -1.
    static const KeyRow keys[] = {
        {"w", "left", 1, 1},        {"s", "left", 1, -1},       {"a", "left", 0, -1},
        {"d", "left", 0, 1},        {"num 8", "right", 1, 1},   {"num 5", "right", 1, -1},
        {"num 4", "right", 0, -1},  {"num 6", "right", 0, 1},   {"up", "digital", 1, 1},
        {"down", "digital", 1, -1}, {"left", "digital", 0, -1}, {"right", "digital", 0, 1},
    };
    for (const KeyRow& row : keys) {
        make_controller_connection(&pad, &keyboard)
            .button(idstring(row.key))
            .axis_component_by_cstring(row.pad_axis, row.component)
            .range(0.0f, row.m);
    }
    // Pad button first, key second: "x" on the left is the pad's button, driven by "home", while
    // "x" on the right is the key that works the left stick button.
    static const std::pair<const char*, const char*> rows[] = {
        {"a", "insert"},      {"b", "delete"},        {"x", "home"},         {"y", "end"},
        {"black", "page up"}, {"white", "page down"}, {"left_trigger", "q"}, {"right_trigger", "e"},
        {"start", "enter"},   {"back", "backspace"},  {"left_stick", "x"},   {"right_stick", "num 2"},
    };
    for (const auto& [target, source] : rows)
        pad.connect_by_name(&keyboard, idstring(source), idstring(target));
}

void Input::update()
{
    // A recorder failure stops its recording or playback; the live devices
    // still update this frame before the error is passed on.
    std::exception_ptr failure;
    try {
        // Playback moves on before the controllers update, because InputController::update applies
        // the played-back state to each enabled controller. Recording waits until after the loop,
        // when the frame's values are final.
        if (recorder_ != nullptr)
            recorder_->playback_frame();
    } catch (...) {
        failure = std::current_exception();
    }
    for (std::size_t i = 0; i < controllers_.size(); ++i)
        controllers_[i]->update();
    try {
        if (recorder_ != nullptr)
            recorder_->record_frame();
    } catch (...) {
        // The first error wins: a recording failure is dropped when playback has already failed in
        // this frame.
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
}

// The position passed along reaches the callbacks as a zero-based list index. The size is read
// again on each step, so a controller appended by a callback is visited in the same pass.
void Input::run_triggers()
{
    // A callback may create or destroy virtual controllers: walk by index.
    for (std::size_t i = 0; i < controllers_.size(); ++i)
        controllers_[i]->run_triggers(static_cast<int>(i));
}

bool Input::any_input() const
{
    for (const auto& c : controllers_) {
        if (c->any_down())
            return true;
    }
    return false;
}

void Input::unacquire_all()
{
    // Counts calls, not controllers: one call adds 1 however long the list is.
    ++unacquire_count;
    for (auto& c : controllers_)
        c->unacquire();
}

void Input::stop_all_rumbles()
{
    for (auto& c : controllers_)
        c->stop_rumble(3);
}

void Input::shutdown()
{
    stop_all_rumbles();
    // Clearing also empties each controller's queue, so a press noticed by update but not yet
    // delivered calls nothing afterwards. Permanent controllers stay in the list without their
    // triggers.
    for (auto& c : controllers_)
        c->clear_triggers();
    destroy_all_virtual_controllers();
}

InputController* Input::controller(int index) const
{
    // The sign is tested before the cast to size_t, which would turn -1 into a huge index.
    if (index < 0 || index >= num_controllers())
        return nullptr;
    return controllers_[static_cast<std::size_t>(index)].get();
}

// Searches by address and never dereferences the argument, so null or a pointer to a deleted
// controller just fails to match.
int Input::controller_index(const InputController* c) const
{
    for (std::size_t i = 0; i < controllers_.size(); ++i) {
        if (controllers_[i].get() == c)
            return static_cast<int>(i);
    }
    return -1;
}

VirtualController* Input::create_virtual_controller(const std::string& name)
{
    auto controller = std::make_unique<VirtualController>(name);
    // The constructor's loop only reached the controllers that existed then, so a later one has to
    // be given the recorder here.
    controller->set_recorder(recorder_);
    // The list keeps ownership; the returned pointer holds until the controller is destroyed.
    VirtualController* made = controller.get();
    controllers_.push_back(std::move(controller));
    return made;
}

// The index must be valid. Entries behind it move down by one: with virtual controllers at 8 and
// 9, removing 8 leaves the other one at 8, so callers must not keep indexes across this call.
void Input::destroy_at(std::size_t index)
{
    InputController* doomed = controllers_[index].get();
    for (auto& c : controllers_) {
        if (c.get() != doomed)
            c->forget_controller(doomed);
    }
    // These map entries hold plain pointers, which disable_trigger would otherwise follow into a
    // deleted controller. Other controllers under the same trigger id keep their entries.
    for (auto it = trigger_ids_.begin(); it != trigger_ids_.end();) {
        if (it->second.first == doomed)
            it = trigger_ids_.erase(it);
        else
            ++it;
    }
    if (doomed == keyboard_)
        keyboard_ = nullptr;
    if (doomed == mouse_)
        mouse_ = nullptr;
    // Ownership is taken out first, so the destructor runs only after the list has closed up and
    // no longer holds the entry.
    std::unique_ptr<InputController> owned = std::move(controllers_[index]);
    controllers_.erase(controllers_.begin() + static_cast<std::ptrdiff_t>(index));
    owned.reset();
}

void Input::destroy_virtual_controller(InputController* controller)
{
    int index = controller_index(controller);
    // One test covers both refusals: an unlisted controller has index -1, which is also below the
    // real count.
    if (index < real_count_)
        return;
    destroy_at(static_cast<std::size_t>(index));
}

void Input::destroy_all_virtual_controllers()
{
    while (num_controllers() > real_count_)
        destroy_at(controllers_.size() - 1);
}

// One id may stand for up to four triggers, one per list entry. Number 0 gives entries 0 to 3 and
// number 5 gives entry 4, the keyboard. An id is returned even when no entry exists and nothing
// was added.
int Input::add_trigger(idstring button, int controller_number, const ScriptValue& callback)
{
    int id = ++last_trigger_id_;
    int first = controller_number == 0 ? 0 : controller_number - 1;
    int last = controller_number == 0 ? 3 : controller_number - 1;
    for (int i = first; i <= last; ++i) {
        InputController* c = controller(i);
        if (c == nullptr)
            continue;
        int handle = c->add_trigger_record(c->button_index(button), callback, true);
        trigger_ids_.emplace(id, std::make_pair(c, handle));
    }
    return id;
}

void Input::disable_trigger(int trigger_id)
{
    // The map holds each controller's own handle, which may differ between the controllers of one
    // id. An unknown id gives an empty range and does nothing.
    auto [from, to] = trigger_ids_.equal_range(trigger_id);
    for (auto it = from; it != to; ++it)
        it->second.first->remove_trigger(it->second.second);
    trigger_ids_.erase(from, to);
}

InputController* Input::script_keyboard()
{
    return keyboard_;
}

InputController* Input::script_mouse()
{
    return mouse_;
}

InputController* Input::script_create_virtual_controller(std::string name)
{
    return create_virtual_controller(name);
}

void Input::script_destroy_virtual_controller(ScriptValue value)
{
    tvx::script::ScriptInterface* part =
        value.type()->cast_to_class_id(value.payload(), InputController::script_class_id);
    // Void is accepted silently, and any other value that is not an input controller raises a
    // script error. A permanent controller passes this cast and is then refused by
    // destroy_virtual_controller.
    if (part == nullptr) {
        if (value.is_void())
            return;
        throw tvx::script::TSError("Value is not of type <VirtualController> it is of type " +
                                   value.type_name());
    }
    destroy_virtual_controller(static_cast<InputController*>(part));
}

int Input::script_controller_index(ScriptValue value)
{
    // A handle whose object is gone is answered here, before value_cast has to turn it into a
    // pointer.
    if (value.type() == LibraryHelper::cpp_class() && LibraryHelper::object_of(value.payload()) == nullptr)
        return -1;
    return controller_index(tvx::script::value_cast<InputController*>(value));
}

int Input::script_add_trigger(std::string button, int controller_number, ScriptValue callback)
{
    return add_trigger(idstring(button), controller_number, callback);
}

void Input::register_members(tvx::script::MemberTable& t)
{
    using tvx::script::add_member;
    add_member(t, "num_controllers", &Input::script_num_controllers);
    add_member(t, "num_real_controllers", &Input::script_num_controllers);
    // Two script names lead to the same lookup, so a change to it shows under both.
    add_member(t, "controller", &Input::script_controller);
    add_member(t, "get_controller", &Input::script_controller);
    add_member(t, "controller_index", &Input::script_controller_index);
    add_member(t, "keyboard", &Input::script_keyboard);
    add_member(t, "mouse", &Input::script_mouse);
    // The listed default lets scripts leave the name out, which gives an empty name.
    add_member(t, "create_virtual_controller", &Input::script_create_virtual_controller, {ScriptValue("")});
    add_member(t, "destroy_virtual_controller", &Input::script_destroy_virtual_controller);
    add_member(t, "destroy_all_virtual_controllers", &Input::script_destroy_all_virtual_controllers);
    add_member(t, "any_input", &Input::script_any_input);
    add_member(t, "stop_all_rumbles", &Input::script_stop_all_rumbles);
    add_member(t, "text", &Input::script_text);
    add_member(t, "edit_key", &Input::script_edit_key);
    add_member(t, "add_trigger", &Input::script_add_trigger);
    add_member(t, "disable_trigger", &Input::script_disable_trigger);
}

} // namespace tvx
