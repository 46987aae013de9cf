#pragma once
// gui::ButtonGroup: the buttons of one movie, the one that has the focus and
// the press in progress. The movie owns the group, calls update() once per
// movie update, forwards controller presses and auto-repeats and the
// pointer position, and answers `active_button` with current().
//
// Controller mode: the focus moves with the controller buttons named "up",
// "down", "left" and "right", along explicit neighbour links or by a search
// over the buttons' grid positions that wraps around; the focused button
// shows "over". Pointer mode: the button under the pointer takes the focus
// and directional navigation is off. In both, a press of an activating
// controller button presses the focused button, and the group releases it
// when that controller button reads zero again.
//
// The group holds buttons and the pressing controller weakly: a button or
// controller that went away reads as none. Pressing a button runs scripts,
// which may destroy the button or the movie; the group re-checks after
// every call out.

#include <cstdint>
#include <vector>

#include "gui/handle.h"
#include "utility/math/vector2.h"
#include "utility/math/vector3.h"
#include "script/script_value.h"

namespace tvx {
class InputController;
}

namespace gui {

class Button;

class ButtonGroup
{
  public:
    enum Direction : std::int32_t
    {
        up = 0,
        down = 1,
        left = 2,
        right = 3,
    };

    explicit ButtonGroup(bool pointer_mode);
    ~ButtonGroup();
    ButtonGroup(const ButtonGroup&) = delete;
    ButtonGroup& operator=(const ButtonGroup&) = delete;

    // Called by the button's constructor and destructor.
    void add_button(Button* button);
    void remove_button(Button* button);

    // Makes a button current (null: none), releasing a press in progress on
    // the previous one and moving the over flag.
    void select(Button* button);
    void update();
    void pointer_test();
    // Moves the focus from a button; ends without a change when neighbour
    // links run in a circle through buttons that cannot be selected.
    void navigate(Button* from, Direction direction);
    void navigate_by_button(tvx::InputController* controller, std::int32_t button_index);
    // default_bits: the movie's activating buttons, resolved for this
    // controller (bit i: word i / 32, bit i % 32).
    void press_current(tvx::InputController* controller, std::int32_t button_index,
                       const std::vector<std::uint32_t>& default_bits);
    void on_button_pressed(tvx::InputController* controller, std::int32_t button_index,
                           const std::vector<std::uint32_t>& default_bits);
    void on_button_repeated(tvx::InputController* controller, std::int32_t button_index,
                            const std::vector<std::uint32_t>& default_bits);

    // The focused button, null when none (or when it went away).
    Button* current() const;
    bool pointer_mode() const { return pointer_mode_; }
    void set_pointer_mode(bool pointer_mode) { pointer_mode_ = pointer_mode; }
    const tvx::Vector3& pointer_position() const { return pointer_position_; }
    // The movie's pointer_moved: stores the position for the next update.
    void set_pointer_position(const tvx::Vector3& position)
    {
        pointer_position_ = position;
        pointer_moved_ = true;
    }
    bool pointer_moved() const { return pointer_moved_; }
    bool press_in_progress() const;
    // Buttons keep weak references to their group.
    const Lifetime& lifetime() const { return lifetime_; }

    // Every button in construction order (including ones already
    // destroyed but not yet freed) and the selectable ones of the last
    // update.
    const std::vector<Button*>& buttons() const { return all_; }
    std::vector<Button*> selectable_buttons() const;

  private:
    // The pressing controller when a press is in progress and the
    // controller still exists.
    tvx::InputController* pressing_controller() const;
    void end_press()
    {
        pressing_ = tvx::script::ScriptValue();
        press_active_ = false;
    }
    void release_current_press();
    void navigate_from(Button* from, Direction direction, std::vector<const Button*>& visited);

    std::vector<Button*> all_;
    std::vector<WeakRef<Button>> selectable_;
    WeakRef<Button> current_;
    bool pointer_mode_ = false;
    tvx::Vector3 pointer_position_{0.0f, 0.0f, 0.0f};
    bool pointer_moved_ = false;
    // The controller of the press in progress, held through its script
    // handle so that a controller deleted meanwhile reads as gone (void:
    // no press in progress).
    tvx::script::ScriptValue pressing_;
    bool press_active_ = false;
    std::int32_t pressed_index_ = 0;
    Lifetime lifetime_;
};

} // namespace gui
