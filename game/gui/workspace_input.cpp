// Workspace input: controller links (direct, or wrapped in a "GUI virtual
// controller" that turns a pad's sticks into direction buttons), the pointer
// with its easing and clamp, and the per-update pass that feeds presses,
// held repeats and pointer moves to the shown movie.

#include "gui/movie.h"
#include "gui/workspace.h"
#include "input/input.h"
#include "input/input_controller.h"
#include "input/virtual_controller.h"
#include "script/member_factory.h"
#include "script/number_conversion.h"
#include "script/libraries/timer.h"

#include <cfloat>
#include <cmath>

namespace gui {

namespace {

// The buttons a GUI virtual controller copies from the pad, by name.
constexpr const char* gui_wrapper_copied_buttons[] = {"a",     "b",    "x",          "y",
                                                      "black", "white", "left_trigger", "right_trigger",
                                                      "start", "back", "left_stick",   "right_stick"};
// The axes chosen by bits 0, 1 and 2 of the stick mask.
constexpr const char* gui_wrapper_stick_axes[] = {"left", "right", "digital"};

// A reference to a destroyed object converts to false, so the raw pointer kept beside it may be
// followed only after this has answered true.
bool workspace_value_alive(const tvx::script::ScriptValue& value)
{
    return value.to_boolean();
}

tvx::script::ScriptValue workspace_reference_to(tvx::script::LibraryHelper* object)
{
    // Null gives a default value instead of one wrapped around a null pointer.
    return object != nullptr ? tvx::script::ScriptValue(object) : tvx::script::ScriptValue();
}

// One NaN or infinite component is enough to reject the whole vector.
bool finite_vector(const tvx::Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

} // namespace

bool WorkspaceControllerLink::live() const
{
    if (!workspace_value_alive(reference))
        return false;
    // A direct link depends on the given controller alone. A wrapped link needs both, because the
    // wrapper it reads takes its input from the given controller.
    return wrapper == nullptr || workspace_value_alive(wrapper_reference);
}

// Only addresses are compared and no pointer is followed, so links whose controller is gone may
// stay in the list during the search.
std::int32_t Workspace::find_link(const tvx::InputController* controller, bool or_wrapper) const
{
    for (std::size_t i = 0; i < links_.size(); ++i) {
        const WorkspaceControllerLink& link = links_[i];
        if (link.given == controller || (or_wrapper && link.wrapper != nullptr && link.wrapper == controller))
            return static_cast<std::int32_t>(i);
    }
    return -1;
}

void Workspace::remove_link(std::size_t index)
{
    // Moved out before the erase, so the wrapper and its reference outlive the list entry and the
    // link is already out of the list when the wrapper is destroyed.
    WorkspaceControllerLink link = std::move(links_[index]);
    links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(index));
    // The wrapper may be gone already (the input destroys every virtual
    // controller when a main script starts).
    if (link.wrapper == nullptr || !workspace_value_alive(link.wrapper_reference))
        return;
    if (tvx::Input* input = workspace_services().input ? workspace_services().input() : nullptr)
        input->destroy_virtual_controller(link.wrapper);
}

// The first argument is the controller, the rest are stick numbers from 0 to 2. A controller that
// is already linked, directly or as a mouse, is left as it is, so changing its sticks takes a
// disconnect first.
void Workspace::connect_controller(const tvx::script::ScriptValueVector& arguments)
{
    if (arguments.empty())
        return;
    tvx::InputController* given = tvx::script::value_cast<tvx::InputController*>(arguments[0]);
    // Nil connects nothing.
    if (given == nullptr || find_link(given, false) >= 0)
        return;
    WorkspaceControllerLink link;
    link.given = given;
    link.reference = workspace_reference_to(given);
    // Without stick numbers a controller is read directly, except the one with this name, which is
    // wrapped even then and gets the default stick below.
    if (arguments.size() == 1 && given->name() != "Emulated Xbox Controller") {
        link.read = given;
    } else {
        // One bit per chosen axis: extra arguments 0 and 2 give 1 | 4 = 5, which selects "left"
        // and "digital". Numbers outside 0 to 2 are ignored and repeated ones change nothing.
        std::uint32_t mask = 0;
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            const std::int32_t bit = tvx::script::truncate_to_int(arguments[i].to_number());
            if (bit >= 0 && bit < 3)
                mask |= 1u << bit;
        }
        // With no usable stick number, bit 2 selects "digital", so a wrapper has at least one
        // source for its direction buttons.
        if (mask == 0)
            mask = 4;
        // Wrapping needs the input; without it the link reads the controller
        // as it is.
        tvx::Input* input = workspace_services().input ? workspace_services().input() : nullptr;
        if (input == nullptr) {
            link.read = given;
        } else {
            tvx::VirtualController* wrapper = input->create_virtual_controller("GUI virtual controller");
            for (const char* name : gui_wrapper_copied_buttons)
                wrapper->connect_by_name(given, tvx::script::idstring(name), tvx::script::idstring(name));
            // Every chosen axis feeds the same four buttons, so the movie sees one set of
            // directions whichever stick is used. Component 0 serves left and right, component 1
            // up and down; the reversed range on left and down makes the two buttons of a pair
            // answer to opposite signs.
            for (int bit = 0; bit < 3; ++bit) {
                if ((mask & (1u << bit)) == 0)
                    continue;
                const tvx::script::idstring axis(gui_wrapper_stick_axes[bit]);
                tvx::make_controller_connection(wrapper, given)
                    .axis_component(axis, 0)
                    .button(tvx::script::idstring("left"))
                    .range(1.0f, -1.0f);
                tvx::make_controller_connection(wrapper, given)
                    .axis_component(axis, 0)
                    .button(tvx::script::idstring("right"));
                tvx::make_controller_connection(wrapper, given)
                    .axis_component(axis, 1)
                    .button(tvx::script::idstring("up"));
                tvx::make_controller_connection(wrapper, given)
                    .axis_component(axis, 1)
                    .button(tvx::script::idstring("down"))
                    .range(1.0f, -1.0f);
            }
            link.read = wrapper;
            link.wrapper = wrapper;
            link.wrapper_reference = workspace_reference_to(wrapper);
        }
    }
    // Sized from the controller that is read, not the given one, because process_controllers
    // indexes these times with the button numbers of `read`. It comes after the wrapper's
    // connections are made, since the size stays fixed from here on.
    link.button_times.assign(static_cast<std::size_t>(link.read->num_buttons()), {0.0f, 0.0f});
    links_.push_back(std::move(link));
}

void Workspace::connect_mouse(tvx::InputController* controller, float speed, float acceleration)
{
    // Nil connects nothing and leaves the mouse mode as it is.
    if (controller == nullptr || find_link(controller, false) >= 0)
        return;
    WorkspaceControllerLink link;
    link.given = controller;
    link.read = controller;
    link.reference = workspace_reference_to(controller);
    link.drives_pointer = true;
    link.speed = speed;
    link.acceleration = acceleration;
    link.button_times.assign(static_cast<std::size_t>(controller->num_buttons()), {0.0f, 0.0f});
    links_.push_back(std::move(link));
    // Reached only when a link was really added; a controller that is already linked leaves the
    // mode untouched too.
    set_mouse_mode(true);
}

void Workspace::disconnect_controller(tvx::InputController* controller)
{
    if (controller == nullptr)
        return;
    // The wrapper is accepted as well, because controller() hands out the wrapper of a wrapped
    // link and callers may pass that back.
    const std::int32_t at = find_link(controller, true);
    if (at >= 0)
        remove_link(static_cast<std::size_t>(at));
}

// The index counts links in the order they were connected, dead ones included, which answer null.
// Removing a link moves the later ones down by one.
tvx::InputController* Workspace::controller(std::int32_t index) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= links_.size())
        return nullptr;
    const WorkspaceControllerLink& link = links_[static_cast<std::size_t>(index)];
    return link.live() ? link.read : nullptr;
}

void Workspace::set_mouse_mode(bool on)
{
    mouse_mode_ = on;
    if (movie_ != nullptr)
        movie_->set_pointer_mode(on);
    // The pending movie is told too, so it already has the right mode when it replaces the shown
    // one.
    if (pending_movie_ != nullptr)
        pending_movie_->set_pointer_mode(on);
}

// The limits are in the plane's local units and take effect at the next set_mouse_pos; the pointer
// does not move here.
void Workspace::set_mouse_clamp(float x_min, float y_min, float x_max, float y_max)
{
    clamp_x_min_ = x_min;
    clamp_y_min_ = y_min;
    clamp_x_max_ = x_max;
    clamp_y_max_ = y_max;
}

void Workspace::clear_mouse_clamp()
{
    // The largest finite floats keep the comparisons in set_mouse_pos from ever changing a finite
    // position. This is wider than the initial limits of 0 to 1.
    clamp_x_min_ = -FLT_MAX;
    clamp_y_min_ = -FLT_MAX;
    clamp_x_max_ = FLT_MAX;
    clamp_y_max_ = FLT_MAX;
}

void Workspace::set_button_repeat(float delay, float interval)
{
    default_button_repeat_ = {delay, interval};
}

void Workspace::set_button_repeat_for(tvx::script::idstring button, float delay, float interval)
{
    // Kept by name, not by index, since repeat_setting resolves the name separately for each
    // controller. A second call for the same name replaces the first setting.
    button_repeats_[button] = {delay, interval};
}

void Workspace::set_mouse_pos(const tvx::Vector3& p)
{
    tvx::Vector3 world = p;
    // Eases toward the target while the pointer was moved recently: with a follow speed of 0.25, a
    // pointer at x = 2 and a target of x = 6 give 2 * 0.75 + 6 * 0.25 = 3. From 10 idle updates
    // on, the pointer jumps straight to the target.
    if (idle_updates_ < 10) {
        const float k = follow_speed_;
        world = pointer_world_ * (1.0f - k) + p * k;
    }
    tvx::Vector3 local = world_to_local(world);
    // A plane without area has no inverse: the pointer stays where it was.
    if (!finite_vector(local))
        return;
    // Clamped as "above the maximum becomes the maximum, below the minimum
    // the minimum", in that order.
    if (local.x > clamp_x_max_)
        local.x = clamp_x_max_;
    if (local.x < clamp_x_min_)
        local.x = clamp_x_min_;
    if (local.y > clamp_y_max_)
        local.y = clamp_y_max_;
    if (local.y < clamp_y_min_)
        local.y = clamp_y_min_;
    pointer_local_ = local;
    // Recomputed from the clamped point, so both fields name the same place and the movies receive
    // the clamped position. Only x and y are clamped.
    pointer_world_ = local_to_world(local);
    if (movie_ != nullptr)
        movie_->pointer_moved(pointer_world_);
    if (pending_movie_ != nullptr)
        pending_movie_->pointer_moved(pointer_world_);
    idle_updates_ = 0;
}

void Workspace::set_mouse_pos_local(const tvx::Vector3& p)
{
    // Going through world space applies the same easing and clamp, so the pointer need not land
    // exactly on p.
    set_mouse_pos(local_to_world(p));
}

std::pair<float, float> Workspace::repeat_setting(tvx::InputController& controller, std::int32_t button) const
{
    // If several names resolve to the same button, the first in the map's key order wins.
    for (const auto& [name, setting] : button_repeats_)
        if (controller.button_index(name) == button)
            return setting;
    return default_button_repeat_;
}

void Workspace::process_controllers()
{
    if (movie_ == nullptr)
        return;
    const tvx::Timer* clock = timer();
    // Without a timer a press is stamped 0 as well, and 0 - 0 exceeds no delay of zero or more, so
    // such a press does not repeat.
    const float now = clock != nullptr ? static_cast<float>(clock->exact_time()) : 0.0f;
    // By index, each link looked up again after every call into the movie:
    // the movie's answers may connect or disconnect controllers, or stop
    // the movie.
    for (std::size_t i = 0; i < links_.size(); ++i) {
        if (!links_[i].live())
            continue;
        tvx::InputController* read = links_[i].read;
        const tvx::InputController* given = links_[i].given;
        // The same link still at index i, or -1 when it went.
        const auto still_here = [&]() -> bool {
            // The bounds test comes first. Comparing the given controller catches a removal that
            // moved another link into slot i.
            return i < links_.size() && links_[i].given == given && links_[i].live() && movie_ != nullptr;
        };
        // The pointer moves before the buttons are handled, so a press reaches the movie with the
        // pointer at its new place.
        if (links_[i].drives_pointer) {
            const tvx::Vector3 v = read->axis_by_name(tvx::script::idstring("mouse")).current;
            const tvx::Vector3 sv = v * links_[i].speed;
            // Fast moves are stretched more than slow ones. With speed 1 and acceleration 0.1, a
            // move of (0.03, 0.04, 0) has length 0.05 and factor 1 + 100 * 0.1 * 0.05 = 1.5,
            // giving (0.045, 0.06, 0). Zero acceleration leaves the factor at 1.
            const tvx::Vector3 d = sv * (1.0f + 100.0f * links_[i].acceleration * sv.length());
            set_mouse_pos(local_to_world(pointer_local_ + d));
            if (!still_here())
                continue;
        }
        // Copies: the movie's answers may rebuild the controller's lists.
        const std::vector<std::int32_t> pressed = read->pressed_list();
        for (const std::int32_t button : pressed) {
            if (!still_here())
                break;
            // Fetched again for each button, because an answer of the movie may have changed
            // links_. Both times are stamped before the movie is called, and the held pass below
            // then finds no time elapsed for a fresh press.
            auto& times = links_[i].button_times;
            // Buttons the controller gained after the link was made have no
            // times: they are passed on but never repeat.
            if (button >= 0 && static_cast<std::size_t>(button) < times.size())
                times[static_cast<std::size_t>(button)] = {now, now};
            movie_->button_pressed(read, button);
        }
        const std::vector<std::int32_t> held = read->down_list();
        for (const std::int32_t button : held) {
            if (!still_here())
                break;
            auto& times = links_[i].button_times;
            if (button < 0 || static_cast<std::size_t>(button) >= times.size())
                continue;
            const auto [delay, interval] = repeat_setting(*read, button);
            auto& [pressed_at, repeated_at] = times[static_cast<std::size_t>(button)];
            // With the default 0.5 and 0.2, a button pressed at 10.0 first repeats after 10.5. If
            // that happens at 10.52, the next repeat comes after 10.72.
            if (now - pressed_at > delay && now - repeated_at > interval) {
                // Set to now instead of advanced by the interval, so a late update yields one
                // repeat and no burst. It is written before the call, which may invalidate the
                // reference.
                repeated_at = now;
                movie_->button_repeated(read, button);
            }
        }
    }
}

void Workspace::script_connect_controller(const tvx::script::ScriptValueVector& arguments)
{
    connect_controller(arguments);
}

void Workspace::script_connect_mouse(tvx::InputController* controller, float speed, float acceleration)
{
    connect_mouse(controller, speed, acceleration);
}

void Workspace::script_disconnect_controller(tvx::InputController* controller)
{
    disconnect_controller(controller);
}

tvx::script::ScriptValue Workspace::script_controller(std::int32_t index)
{
    // For a wrapped link the script receives the wrapper, which script_disconnect_controller
    // accepts. A bad index or a dead link gives the default value.
    return workspace_reference_to(controller(index));
}

} // namespace gui
