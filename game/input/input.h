#pragma once
// Input: the one input manager and the script global `Input`. It owns every
// input controller in one ordered list:
//   0        the emulated gamepad (a virtual controller named "Emulated Xbox
//            Controller"; a placeholder when none could be made)
//   1 to 3   placeholders
//   4, 5     the keyboard and the mouse
//   6 ...    one controller per game controller attached at start-up
//   real count and beyond: virtual controllers made by scripts.
// Once a frame `update` runs the recorder's playback, every controller's
// update in list order and the recorder's recording; `run_triggers` later
// calls the queued script triggers.
//
// Only script-made virtual controllers can be destroyed; every controller
// that is destroyed is first forgotten by the others (their connections to
// it go) and its entries in the trigger-id map are dropped.

#include "input/input_controller.h"
#include "platform/dinput/dinput.h"
#include "scene/debug_options.h"
#include "script/script_bound.h"
#include "script/strings/id_string.h"
#include "utility/singleton.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tvx {

class InputRecorder;
class VirtualController;
class Win32Keyboard;
class Win32Mouse;

class Input : public tvx::Singleton<Input, tvx::EmptySingeltonTagStruct>,
              public tvx::script::ScriptBound<Input>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x324118a6;
    static constexpr const char* script_class_name = "Input";

    // Sets up the devices of `devices`; a null interface leaves placeholders,
    // a keyboard and a mouse that never read. Each update plays back and
    // records through `recorder` (none: the devices alone).
    explicit Input(std::unique_ptr<plat::dinput::Interface> devices = nullptr,
                   bool disable_windows_key = false, InputRecorder* recorder = nullptr);
    ~Input() override;

    static void register_members(tvx::script::MemberTable& table);

    void update();
    void run_triggers();
    // True when some listed controller has a button down.
    bool any_input() const;
    void unacquire_all();
    void stop_all_rumbles();
    // At every main-script start: rumbles stopped, every trigger cleared,
    // script-made virtual controllers destroyed.
    void shutdown();

    int num_controllers() const { return static_cast<int>(controllers_.size()); }
    int real_count() const { return real_count_; }
    // Null for an index outside the list.
    InputController* controller(int index) const;
    // -1 when the controller is not listed.
    int controller_index(const InputController* controller) const;
    Win32Keyboard* keyboard() const { return keyboard_; }
    Win32Mouse* mouse() const { return mouse_; }

    VirtualController* create_virtual_controller(const std::string& name);
    // Refuses (does nothing for) controllers below the real count and
    // controllers not in the list.
    void destroy_virtual_controller(InputController* controller);
    void destroy_all_virtual_controllers();

    // Adds a trigger under a new id: controller number 0 means list entries
    // 0 to 3, n means entry n - 1 (none when outside the list).
    int add_trigger(tvx::script::idstring button, int controller_number,
                    const tvx::script::ScriptValue& callback);
    void disable_trigger(int trigger_id);

    // Text typed since the last frame and the frame's edit key (written by
    // the application's frame step).
    std::string text;
    tvx::script::idstring edit_key;
    int unacquire_count = 0;

    // Script members.
    int script_num_controllers() { return num_controllers(); }
    InputController* script_controller(int index) { return controller(index); }
    // -1 also for a controller that was destroyed.
    int script_controller_index(tvx::script::ScriptValue controller);
    InputController* script_keyboard();
    InputController* script_mouse();
    InputController* script_create_virtual_controller(std::string name);
    void script_destroy_virtual_controller(tvx::script::ScriptValue controller);
    void script_destroy_all_virtual_controllers() { destroy_all_virtual_controllers(); }
    bool script_any_input() { return any_input(); }
    void script_stop_all_rumbles() { stop_all_rumbles(); }
    std::string script_text() { return text; }
    tvx::script::idstring script_edit_key() { return edit_key; }
    int script_add_trigger(std::string button, int controller_number, tvx::script::ScriptValue callback);
    void script_disable_trigger(int id) { disable_trigger(id); }

  private:
    void setup_devices(bool disable_windows_key);
    void build_pad_from_gamepad(VirtualController& pad, InputController& gamepad);
    void build_pad_from_keyboard(VirtualController& pad, InputController& keyboard);
    // Deletes the entry at the index after the others forgot it.
    void destroy_at(std::size_t index);

    DebugCommand debug_command_{"input", "Debug input system"};
    std::unique_ptr<plat::dinput::Interface> devices_;
    InputRecorder* recorder_;
    std::vector<std::unique_ptr<InputController>> controllers_;
    int real_count_ = 0;
    Win32Keyboard* keyboard_ = nullptr;
    Win32Mouse* mouse_ = nullptr;
    std::multimap<int, std::pair<InputController*, int>> trigger_ids_;
    int last_trigger_id_ = 0;
};

} // namespace tvx
