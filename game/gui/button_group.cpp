/*
 * Holds a movie's button focus and turns controller input and pointer movement into focus moves,
 * presses and releases. Buttons join with add_button() and leave with remove_button(); update()
 * rebuilds the list of selectable ones, which navigation and the pointer test then search. Focus
 * moves go through select(), which first releases a press still held on the old button.
 * press_current() starts a press and update() polls the controller to end it. Calls into buttons
 * run scripts that may free the group, so a weak reference to the group is tested after them.
 */
#include "gui/button_group.h"

#include <algorithm>
#include <limits>

#include "gui/button.h"
#include "gui/button_name_set.h"
#include "gui/trigger.h"
#include "input/input_controller.h"
#include "script/library.h"

namespace gui {

namespace {

// Prefers the nearest cell ahead and otherwise wraps to the farthest one behind. Going right from
// 2, a best of 5 gives way to 3, and 0 cannot replace 3. With only 1 and 0 on offer, 0 wins, as
// the far end of the row. Down counts as growing y.
bool button_group_has_better_cell(ButtonGroup::Direction direction, float origin, float value, float best)
{
    if (direction == ButtonGroup::right || direction == ButtonGroup::down) {
        if (best > origin)
            return origin < value && value < best;
        return value > origin || value < best;
    }
    if (best < origin)
        return best < value && value < origin;
    return value < origin || value > best;
}

} // namespace

ButtonGroup::ButtonGroup(bool pointer_mode) : pointer_mode_(pointer_mode) {}

// The lifetime ends in the body, before the members are destroyed.
ButtonGroup::~ButtonGroup()
{
    lifetime_.end();
}

Button* ButtonGroup::current() const
{
    return current_.get();
}

bool ButtonGroup::press_in_progress() const
{
    return press_active_;
}

// Gives the list as of the last update(), less the buttons destroyed since; it does not test again
// whether they are selectable.
std::vector<Button*> ButtonGroup::selectable_buttons() const
{
    std::vector<Button*> live;
    for (const WeakRef<Button>& button : selectable_) {
        if (Button* b = button.get())
            live.push_back(b);
    }
    return live;
}

tvx::InputController* ButtonGroup::pressing_controller() const
{
    if (!press_active_)
        return nullptr;
    // press_current() stored the controller as a LibraryHelper pointer, so it comes back through
    // that base before the downcast. Null means it is gone.
    tvx::script::LibraryHelper* object = tvx::script::LibraryHelper::object_of(pressing_.payload());
    return static_cast<tvx::InputController*>(object);
}

// Stores a plain pointer, so the button must call remove_button() before its memory goes. Add a
// button once only: removal takes out a single entry.
void ButtonGroup::add_button(Button* button)
{
    if (button != nullptr)
        all_.push_back(button);
}

void ButtonGroup::remove_button(Button* button)
{
    if (button == nullptr)
        return;
    if (current_.address() == button) {
        // The button is on its way out: its press and over state go without
        // events or actions, and the focus moves on from where it was.
        end_press();
        // Cleared before navigating, so that select() finds no previous button and makes no calls
        // into the one that is leaving.
        current_.reset();
        // Still reads the leaving button's links and grid. Right is tried only when down gave no
        // new focus.
        navigate(button, down);
        if (current() == nullptr)
            navigate(button, right);
    }
    const auto found = std::find(all_.begin(), all_.end(), button);
    if (found != all_.end())
        all_.erase(found);
    // Compared by address, because get() gives null for a button that is already destroyed.
    const auto selectable =
        std::find_if(selectable_.begin(), selectable_.end(),
                     [button](const WeakRef<Button>& b) { return b.address() == button; });
    if (selectable != selectable_.end())
        selectable_.erase(selectable);
}

void ButtonGroup::release_current_press()
{
    if (!press_active_)
        return;
    // The press ends before release() runs, so a script that re-enters the group does not release
    // it a second time.
    end_press();
    if (Button* button = current())
        button->release();
}

// Moves the focus: releases a held press, takes the over flag from the old button, then gives it
// to the new one. Null clears the focus.
void ButtonGroup::select(Button* button)
{
    Button* previous = current();
    if (button == previous && (button == nullptr || current_.address() == button))
        return;
    const WeakRef<ButtonGroup> self(this);
    // Held weakly, since scripts run by the old button may destroy the new one before it gets the
    // focus.
    const WeakRef<Button> target(button);
    if (previous != nullptr) {
        release_current_press();
        if (!self)
            return;
        // Read again, because the release may have destroyed the old button or moved the focus.
        if (Button* still = current_.get()) {
            still->set_over(false);
            still->refresh_state();
            if (!self)
                return;
        }
    }
    // Also covers a press whose button was destroyed, where the branch above is skipped.
    end_press();
    current_ = target;
    Button* now = target.get();
    // In pointer mode the flag follows the pointer instead, and pointer_test() sets it.
    if (now != nullptr && !pointer_mode_) {
        now->set_over(true);
        now->refresh_state();
    }
}

// The order matters: the selectable list first, then a valid focus, then the end of a press, and
// the pointer last, so that each step works on what the one before it settled.
void ButtonGroup::update()
{
    const WeakRef<ButtonGroup> self(this);

    // Rebuilt each time, because buttons are enabled, disabled or hidden without telling the
    // group.
    selectable_.clear();
    selectable_.shrink_to_fit();
    for (std::size_t i = 0; i < all_.size(); ++i) {
        if (all_[i]->is_selectable())
            selectable_.emplace_back(all_[i]);
    }

    // A focused button that can no longer be selected hands the focus on.
    // A destroyed one is still in memory until it is freed (and leaves the
    // group then), so its links and grid can still be followed.
    Button* focus = current_.address();
    if (focus != nullptr && !focus->is_selectable()) {
        navigate(focus, down);
        if (!self)
            return;
        // An unchanged address means that going down found no successor.
        if (current_.address() == focus)
            navigate(focus, right);
        if (!self)
            return;
        if (current_.address() == focus) {
            // A destroyed button must not emit events or run actions, so its press is dropped
            // without a release().
            const bool alive = current_.get() != nullptr;
            if (alive) {
                release_current_press();
                if (!self)
                    return;
            }
            end_press();
            current_.reset();
            // Tested again, because the release above may have destroyed the button.
            if (alive && focus->lifetime().alive()) {
                focus->set_over(false);
                focus->refresh_state();
                if (!self)
                    return;
            }
        }
    }

    // Without a pointer some button should hold the focus whenever one can be selected; the first
    // in joining order gets it.
    if (!pointer_mode_ && current() == nullptr) {
        for (const WeakRef<Button>& candidate : selectable_) {
            if (Button* first = candidate.get()) {
                select(first);
                break;
            }
        }
        if (!self)
            return;
    }

    if (press_active_) {
        // Starts as true, so a press also ends when its controller has gone or no longer has a
        // button with that index.
        bool released = true;
        if (tvx::InputController* controller = pressing_controller()) {
            if (pressed_index_ >= 0 && pressed_index_ < controller->num_buttons())
                released = controller->button(pressed_index_).value == 0.0f;
        }
        if (released) {
            end_press();
            if (Button* button = current())
                button->release();
            if (!self)
                return;
        }
    }

    if (pointer_mode_ && pointer_moved_) {
        pointer_test();
        if (!self)
            return;
        pointer_moved_ = false;
    }
}

// While a press is held the focus stays put and only the pressed button's over flag follows the
// pointer; this decides between "released" and "aborted" later. Otherwise the frontmost button
// under the pointer takes the focus.
void ButtonGroup::pointer_test()
{
    const WeakRef<ButtonGroup> self(this);
    Button* focus = current();
    if (press_active_ && focus != nullptr) {
        const bool over = focus->hit_test(pointer_position_);
        if (over != focus->is_over()) {
            focus->set_over(over);
            focus->refresh_state();
        }
        return;
    }

    Button* winner = nullptr;
    float best_depth = std::numeric_limits<float>::max();
    for (const WeakRef<Button>& candidate : selectable_) {
        Button* button = candidate.get();
        if (button == nullptr || !button->hit_test(pointer_position_))
            continue;
        const float depth = button->own_workspace_object().sort_depth();
        // The smallest depth wins. On a tie the strict comparison keeps the button that joined
        // earlier.
        if (depth < best_depth) {
            winner = button;
            best_depth = depth;
        }
    }
    if (winner == focus)
        return;
    // Unhovering the old button runs scripts that may destroy the winner.
    const WeakRef<Button> target(winner);
    if (focus != nullptr) {
        focus->set_over(false);
        focus->refresh_state();
        if (!self)
            return;
    }
    // The flag is set here because select() leaves it alone in pointer mode.
    if (Button* hovered = target.get()) {
        hovered->set_over(true);
        hovered->refresh_state();
        if (!self)
            return;
    }
    // If the winner is gone by now, or there was none, this clears the focus.
    select(target.get());
}

void ButtonGroup::navigate(Button* from, Direction direction)
{
    std::vector<const Button*> visited;
    navigate_from(from, direction, visited);
}

// Explicit neighbour links come before the grid search. If A links to a disabled B and B to C, C
// is selected; if B has no link that way, the search starts from B's cell, not A's. Does nothing
// in pointer mode.
void ButtonGroup::navigate_from(Button* from, Direction direction, std::vector<const Button*>& visited)
{
    if (pointer_mode_ || from == nullptr)
        return;
    // Follow neighbour links through buttons that cannot be selected; a
    // chain that comes back to a button already passed ends the navigation.
    while (true) {
        if (std::find(visited.begin(), visited.end(), from) != visited.end())
            return;
        visited.push_back(from);
        Button* next = from->neighbour(direction);
        if (next == nullptr)
            break;
        if (next->is_selectable()) {
            select(next);
            return;
        }
        from = next;
    }

    const tvx::Vector2 origin = from->grid_position();
    const bool along_x = direction == left || direction == right;
    const float origin_value = along_x ? origin.x : origin.y;
    Button* best_button = nullptr;
    float best_value = 0.0f;
    const auto consider = [&](Button* button, const tvx::Vector2& cell) {
        // Exact float comparison: buttons placed at y = 10 and y = 10.5 are not in the same row.
        const bool in_line = along_x ? cell.y == origin.y : cell.x == origin.x;
        if (!in_line)
            return;
        const float value = along_x ? cell.x : cell.y;
        // The first cell in line is taken as it is, since best_value means nothing until then.
        if (best_button == nullptr ||
            button_group_has_better_cell(direction, origin_value, value, best_value)) {
            best_button = button;
            best_value = value;
        }
    };
    for (const WeakRef<Button>& entry : selectable_) {
        Button* candidate = entry.get();
        // Tested again, as the list dates from the last update().
        if (candidate == nullptr || candidate == from || !candidate->is_selectable())
            continue;
        if (candidate->grid().empty()) {
            const tvx::Vector3 p = candidate->position();
            consider(candidate, tvx::Vector2{p.x, p.y});
        } else {
            // A candidate may match with any of its cells, whereas the start counts only with its
            // first.
            for (const tvx::Vector2& cell : candidate->grid())
                consider(candidate, cell);
        }
    }
    // Selected only after the loop, because select() runs scripts that may change the list being
    // walked.
    if (best_button != nullptr)
        select(best_button);
}

void ButtonGroup::navigate_by_button(tvx::InputController* controller, std::int32_t button_index)
{
    if (controller == nullptr)
        return;
    // The order must match Direction, because the loop index is cast to it.
    static const tvx::script::idstring names[4] = {tvx::script::idstring("up"), tvx::script::idstring("down"),
                                                   tvx::script::idstring("left"),
                                                   tvx::script::idstring("right")};
    for (std::int32_t direction = 0; direction < 4; ++direction) {
        if (controller->button_index(names[direction]) == button_index) {
            navigate(current(), static_cast<Direction>(direction));
            return;
        }
    }
}

// Presses the focused button if the index is among its accepted ones: its own names come first,
// then its trigger's, then the caller's defaults.
void ButtonGroup::press_current(tvx::InputController* controller, std::int32_t button_index,
                                const std::vector<std::uint32_t>& default_bits)
{
    Button* button = current();
    if (button == nullptr || !button->is_selectable())
        return;
    ButtonNameSet* chosen = nullptr;
    if (!button->button_names().empty())
        chosen = &button->button_names();
    else if (Trigger* trigger = button->trigger_object())
        chosen = &trigger->definition().buttons;
    const std::vector<std::uint32_t>* bits = &default_bits;
    if (chosen != nullptr && !chosen->empty()) {
        // Names are resolved against the controller in use before its bits are read.
        chosen->resolve_for(controller);
        bits = &chosen->bits();
    }
    if (!ButtonNameSet::has_bit(*bits, button_index))
        return;

    const WeakRef<ButtonGroup> self(this);
    const WeakRef<Button> pressed(button);
    button->press();
    // The press ran scripts: the button or the whole movie may be gone.
    if (!self || pressed.get() == nullptr || current() != pressed.get())
        return;
    // Recorded only after the press has survived its scripts with the focus unchanged. Without a
    // controller there is nothing to poll, so the press is not tracked and update() will not
    // release it.
    pressing_ = controller != nullptr
                    ? tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(controller))
                    : tvx::script::ScriptValue();
    press_active_ = controller != nullptr;
    pressed_index_ = button_index;
}

void ButtonGroup::on_button_pressed(tvx::InputController* controller, std::int32_t button_index,
                                    const std::vector<std::uint32_t>& default_bits)
{
    const WeakRef<ButtonGroup> self(this);
    // Navigation goes first, so an index that both steers and presses acts on the newly focused
    // button.
    navigate_by_button(controller, button_index);
    if (self)
        press_current(controller, button_index, default_bits);
}

void ButtonGroup::on_button_repeated(tvx::InputController* controller, std::int32_t button_index,
                                     const std::vector<std::uint32_t>& default_bits)
{
    const WeakRef<ButtonGroup> self(this);
    navigate_by_button(controller, button_index);
    if (!self)
        return;
    // Held directions keep moving the focus in any case; only the press depends on
    // allows_repeat(), asked of the button focused after the move.
    Button* button = current();
    if (button != nullptr && button->allows_repeat())
        press_current(controller, button_index, default_bits);
}

} // namespace gui
