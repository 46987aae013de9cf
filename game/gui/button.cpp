/*
 * Turns a parsed definition into a live button and moves it through its visual states. parse()
 * fills a ButtonDefinition and create() builds a Button from it; the button copies the settings it
 * may change and reads its action lists from the definition. Changes of the enabled and down flags
 * end in refresh_state(), which picks the state and hands a real change to change_state();
 * set_over() leaves that refresh to its caller. Events and actions may destroy the button, so code
 * that calls out tests a weak reference to itself before it touches members again.
 */
#include "gui/button.h"

#include <cmath>

#include "gui/button_group.h"
#include "gui/frame_actions.h"
#include "gui/movie.h"
#include "gui/namespace.h"
#include "gui/trigger.h"
#include "script/member_factory.h"
#include "utility/xml_node.h"

namespace gui {

namespace {

// State changes made from inside a state's own actions nest; past this
// depth the button keeps the state it has.
constexpr std::int32_t button_refresh_nesting_limit = 8;

// Counts one level of nested state change for as long as it lives, so early returns in
// change_state() also count back down. It writes through a reference into the button, whose memory
// must outlast it.
struct ButtonRefreshDepthGuard
{
    explicit ButtonRefreshDepthGuard(std::int32_t& depth) : depth(depth) { ++depth; }
    ~ButtonRefreshDepthGuard() { --depth; }
    ButtonRefreshDepthGuard(const ButtonRefreshDepthGuard&) = delete;
    ButtonRefreshDepthGuard& operator=(const ButtonRefreshDepthGuard&) = delete;
    std::int32_t& depth;
};

// The array order must match Button::State: state_down is 3 and yields "down". state_none and
// values from 5 up yield a default-constructed name.
tvx::script::idstring button_state_name(std::uint32_t state)
{
    static const tvx::script::idstring names[] = {
        tvx::script::idstring(), tvx::script::idstring("up"), tvx::script::idstring("over"),
        tvx::script::idstring("down"), tvx::script::idstring("disabled")};
    return state < 5 ? names[state] : tvx::script::idstring();
}

// Goes from the element through its namespace's owner to the movie; null when a link before the
// owner is missing.
Movie* button_movie_of(NamespaceElement& element)
{
    Namespace* space = element.object_namespace();
    if (space == nullptr || space->owner() == nullptr)
        return nullptr;
    return space->owner()->owner_movie();
}

} // namespace

// ---------------------------------------------------------------- definition

ButtonDefinition::ButtonDefinition() : mode("normal") {}

// The action lists are absent from the initialiser list, so they start empty and are filled by
// cloning below. A new field or list has to be added here by hand, or copies lose it.
ButtonDefinition::ButtonDefinition(const ButtonDefinition& other)
    : ObjectDefinition(other), grid(other.grid), enabled(other.enabled), button_names(other.button_names),
      repeat_given(other.repeat_given), repeat(other.repeat), mode(other.mode)
{
    clone_frame_actions(start_actions, other.start_actions);
    clone_frame_actions(up_actions, other.up_actions);
    clone_frame_actions(down_actions, other.down_actions);
    clone_frame_actions(over_actions, other.over_actions);
    clone_frame_actions(disabled_actions, other.disabled_actions);
    clone_frame_actions(fire_actions, other.fire_actions);
}

ButtonDefinition::~ButtonDefinition() = default;

// Runs after the base class has read its own part of the same element.
void ButtonDefinition::parse(const tvx::XMLNode& element)
{
    ObjectDefinition::parse(element);
    std::vector<std::pair<float, float>> cells;
    if (read_float_pair_list(element, cells, "grid")) {
        for (const auto& [x, y] : cells)
            grid.push_back(tvx::Vector2{x, y});
    }
    element.read_bool_parameter(enabled, "enabled");
    // The result is kept so that allows_repeat() can tell a button's own value from one that was
    // not given.
    repeat_given = element.read_bool_parameter(repeat, "repeat");
    element.read_idstring_parameter(mode, "mode");
    static const tvx::script::idstring start_name("start"), up_name("up"), down_name("down"),
        over_name("over"), disabled_name("disabled"), action_name("action");
    // A child element with another name leaves the list null and is skipped here. The `action`
    // element feeds fire_actions, the list that trigger() runs.
    for (const tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
        const tvx::script::idstring child_name = child->name();
        Frame* list = nullptr;
        if (child_name == start_name)
            list = &start_actions;
        else if (child_name == up_name)
            list = &up_actions;
        else if (child_name == down_name)
            list = &down_actions;
        else if (child_name == over_name)
            list = &over_actions;
        else if (child_name == disabled_name)
            list = &disabled_actions;
        else if (child_name == action_name)
            list = &fire_actions;
        if (list != nullptr)
            parse_frame_actions(*list, *child);
    }
    std::vector<tvx::script::idstring> names;
    if (read_name_list(element, names, "button"))
        button_names.set_names(std::move(names));
}

// Covers the same six lists as parse() and the copy constructor; a new list belongs in all three.
void ButtonDefinition::preload()
{
    GuiDefinitionDatabase& database = resources();
    preload_frame_actions(up_actions, database);
    preload_frame_actions(down_actions, database);
    preload_frame_actions(over_actions, database);
    preload_frame_actions(disabled_actions, database);
    preload_frame_actions(fire_actions, database);
    preload_frame_actions(start_actions, database);
}

// The button keeps a pointer to this definition, which must therefore outlive it.
Object* ButtonDefinition::create(tvx::script::idstring type, NamespaceElement* parent,
                                 tvx::script::idstring name)
{
    return new Button(type, parent, *this, name);
}

// ---------------------------------------------------------------- button

Button::Button(tvx::script::idstring type, NamespaceElement* parent, const ButtonDefinition& definition,
               tvx::script::idstring name)
    : ScriptBound(type, parent, &own_object_, name), container_(own_object_), definition_(&definition)
{
    // Copied per button, so that setters such as set_grid() and set_repeat() change this button
    // alone and not others made from the same definition.
    button_names_ = definition.button_names;
    repeat_given_ = definition.repeat_given;
    repeat_ = definition.repeat;
    enabled_ = definition.enabled;
    apply_definition(definition);
    grid_ = definition.grid;
    mode_ = definition.mode;

    Movie* movie = button_movie_of(*this);
    if (movie != nullptr)
        group_ = WeakRef<ButtonGroup>(movie->button_group());

    // Start actions run while state_ is still state_none. As refresh_state() never picks that
    // value, the first refresh enters a real state unless an action has already caused one.
    const WeakRef<Button> self(this);
    run_frame_actions(definition.start_actions, ActionContext{movie, this});
    if (self)
        refresh_state();
    // Joining comes last, so the group's update() does not consider the button before its start
    // actions have run.
    if (ButtonGroup* group = group_.get())
        group->add_button(this);
}

// Leaves in the destructor's body, while links, grid and position still exist: remove_button() may
// navigate onward from this button. The weak reference covers a group that went away first.
Button::~Button()
{
    if (ButtonGroup* group = group_.get())
        group->remove_button(this);
}

void Button::update()
{
    container_.update();
}

ButtonGroup* Button::group() const
{
    return group_.get();
}

Trigger* Button::trigger_object() const
{
    return trigger_.get();
}

void Button::set_trigger_object(Trigger* trigger)
{
    trigger_ = WeakRef<Trigger>(trigger);
}

// Valid directions are 0 to 3; others, such as -1 or 4, give null instead of reading past the
// array.
Button* Button::neighbour(std::int32_t direction) const
{
    if (direction < 0 || direction > 3)
        return nullptr;
    return neighbours_[static_cast<std::size_t>(direction)].get();
}

void Button::set_neighbour(std::int32_t direction, Button* button)
{
    if (direction < 0 || direction > 3)
        return;
    neighbours_[static_cast<std::size_t>(direction)] = WeakRef<Button>(button);
}

// A button's own `repeat` of false wins over a trigger that allows repeating.
bool Button::allows_repeat() const
{
    if (repeat_given_)
        return repeat_;
    if (const Trigger* trigger = trigger_.get())
        return trigger->definition().repeat;
    return false;
}

// Null for state_none or an unknown value, in which case change_state() runs no actions.
const Frame* Button::state_actions(std::uint32_t state) const
{
    switch (state) {
    case state_up:
        return &definition_->up_actions;
    case state_over:
        return &definition_->over_actions;
    case state_down:
        return &definition_->down_actions;
    case state_disabled:
        return &definition_->disabled_actions;
    default:
        return nullptr;
    }
}

void Button::hide_state_objects()
{
    // Gathered first: hiding must not walk a map that changes under it.
    std::vector<WeakRef<Object>> named;
    // The qualified call is needed: Button::children() hides the namespace's map and returns the
    // container's list instead.
    for (const auto& [child_name, element] : NamespaceElement::children()) {
        if (Object* object = element->object())
            named.emplace_back(object);
    }
    // Held weakly, because hiding one object may take another one away before its turn.
    for (const WeakRef<Object>& object : named) {
        if (Object* live = object.get())
            live->hide();
    }
    state_ = state_none;
}

// Disabled wins over everything, then down, then over. In normal mode down also needs over: with
// down_ true and over_ false the button shows "up", as when the pointer slides off during a press.
// In the other modes the same flags show "down".
void Button::refresh_state()
{
    // The depth is 0 for an outermost change, so eight nested changes run and a ninth is dropped.
    if (refresh_depth_ >= button_refresh_nesting_limit)
        return;
    static const tvx::script::idstring normal_mode("normal");
    std::uint32_t wanted = state_up;
    if (!enabled_)
        wanted = state_disabled;
    else if (down_ && (over_ || mode_ != normal_mode))
        wanted = state_down;
    else if (over_)
        wanted = state_over;
    // Without this, each redundant refresh would hide the children and run the state's actions
    // again.
    if (wanted == state_)
        return;

    // The change and all it sets off (other buttons selected, enabled or
    // made by its actions) count against the tree's budget; the outermost
    // change reports a budget that ran out below it.
    Namespace* space = object_namespace();
    if (space == nullptr) {
        change_state(wanted);
        return;
    }
    // Copied before the change, which may destroy the button; the report below still needs the
    // name.
    const tvx::script::idstring button_name = name();
    Namespace::Operation operation(*space);
    if (operation.begin_state_change())
        change_state(wanted);
    operation.finish("changing the state of button '" + button_name.str() + "'");
}

// Expects a state that differs from the current one; refresh_state() checks this and is the way
// in.
void Button::change_state(std::uint32_t wanted)
{
    const ButtonRefreshDepthGuard guard(refresh_depth_);
    const WeakRef<Button> self(this);
    hide_state_objects();
    // Set before the event goes out, so that a handler which refreshes the button compares against
    // the new state and does not enter it twice.
    state_ = wanted;
    emit(button_state_name(wanted));
    if (!self)
        return;
    if (const Frame* actions = state_actions(wanted))
        run_frame_actions(*actions, ActionContext{button_movie_of(*this), this});
}

// Fires first and changes down_ afterwards, so handlers still see the old value. A toggle button
// fires on each press and then flips; a select button fires only when it was not yet down, and
// stays down until set_down(false).
void Button::press()
{
    static const tvx::script::idstring normal("normal"), toggle("toggle"), select_mode("select");
    const WeakRef<Button> self(this);
    if (mode_ == normal) {
        trigger();
        if (!self)
            return;
        down_ = true;
    } else if (mode_ == toggle) {
        trigger();
        if (!self)
            return;
        // Flips the value as the handlers left it: if down_ was false and a handler called
        // set_down(true), the result is false.
        down_ = !down_;
    } else if (mode_ == select_mode) {
        if (!down_) {
            trigger();
            if (!self)
                return;
        }
        down_ = true;
    }
    refresh_state();
}

// Only normal mode springs back; toggle and select keep down_ as press() left it.
void Button::release()
{
    static const tvx::script::idstring normal_mode("normal"), released("released"), aborted("aborted");
    if (mode_ == normal_mode) {
        const WeakRef<Button> self(this);
        // Sent while down_ is still true. A press let go away from the button counts as "aborted".
        emit(over_ ? released : aborted);
        if (!self)
            return;
        down_ = false;
    }
    refresh_state();
}

// Fires without touching down_ or the visual state. Each of the three steps may destroy the
// button, hence the test before the next one.
void Button::trigger()
{
    const WeakRef<Button> self(this);
    static const tvx::script::idstring pressed("pressed");
    emit(pressed);
    if (!self)
        return;
    run_frame_actions(definition_->fire_actions, ActionContext{button_movie_of(*this), this});
    if (!self)
        return;
    if (Trigger* trigger = trigger_.get())
        trigger->run(this);
}

// Brings the point into content space with a cached inverse, since inverting a matrix for each
// test would be wasteful. The cache is keyed on the 16 floats it was made from, so a moved button
// is noticed without being told.
bool Button::hit_test(const tvx::Vector3& world_point)
{
    const tvx::Matrix4& world = container_.content_object().world;
    bool changed = !inverse_valid_;
    for (int i = 0; i < 16 && !changed; ++i)
        changed = world.m[i] != inverted_from_[i];
    if (changed) {
        for (int i = 0; i < 16; ++i)
            inverted_from_[i] = world.m[i];
        world_to_content_ = world;
        world_to_content_.invert();
        inverse_singular_ = false;
        // One infinite or NaN element marks the matrix as not invertible. The result is cached
        // too, so later tests against the same matrix return early.
        for (float value : world_to_content_.m)
            inverse_singular_ = inverse_singular_ || !std::isfinite(value);
        inverse_valid_ = true;
    }
    if (inverse_singular_)
        return false;
    const tvx::Vector3 local = world_to_content_.transform_point(world_point);
    const tvx::Vector2& extent = container_.size();
    // With a width of 100, x = 99.5 hits while 0 and 100 miss. The depth coordinate is ignored.
    return 0.0f < local.x && local.x < extent.x && 0.0f < local.y && local.y < extent.y;
}

bool Button::is_selectable()
{
    return lifetime().alive() && enabled_ && tree_visible();
}

// The first cell stands for a button with several. Without a grid the position is used, and
// navigation compares both kinds as plain numbers.
tvx::Vector2 Button::grid_position() const
{
    if (!grid_.empty())
        return grid_.front();
    const tvx::Vector3 p = position();
    return tvx::Vector2{p.x, p.y};
}

// Only asks the group, which sets the over flag and releases the previous button; without a group
// nothing happens.
void Button::select()
{
    if (ButtonGroup* group = group_.get())
        group->select(this);
}

// Looks the path up relative to this button. If nothing is found, or the object is no Trigger, the
// earlier trigger stays.
void Button::set_trigger(tvx::script::idstring path)
{
    Namespace* space = object_namespace();
    if (space == nullptr)
        return;
    NamespaceElement* element = space->find(path.empty() ? std::string() : path.str(), this);
    Object* object = element != nullptr ? element->object() : nullptr;
    // The exact type id is what makes the static_cast below valid.
    if (object != nullptr && object->type_id() == Trigger::script_class_id)
        trigger_ = WeakRef<Trigger>(static_cast<Trigger*>(object));
}

void Button::set_enabled(bool enabled)
{
    enabled_ = enabled;
    refresh_state();
}

// Changes the flag without firing. In normal mode a button that is not over keeps its look,
// because "down" needs both flags.
void Button::set_down(bool down)
{
    down_ = down;
    refresh_state();
}

// The base class has the first say, and the button's own slots follow only if it did not handle
// the name. Returns false for an unknown slot.
bool Button::trigger_slot(tvx::script::idstring slot, Object* sender)
{
    const WeakRef<Button> self(this);
    if (Object::trigger_slot(slot, sender))
        return true;
    // The base class's handling may have destroyed the button, and the slots below use its
    // members.
    if (!self)
        return false;
    static const tvx::script::idstring select_slot("select"), disable_slot("disable"), enable_slot("enable"),
        down_slot("down"), up_slot("up");
    if (slot == select_slot) {
        select();
    } else if (slot == disable_slot) {
        set_enabled(false);
    } else if (slot == enable_slot) {
        set_enabled(true);
    } else if (slot == down_slot) {
        set_down(true);
    } else if (slot == up_slot) {
        set_down(false);
    } else {
        return false;
    }
    return true;
}

// Scripts reach these members by the quoted names, so renaming one breaks the scripts that use it.
void Button::bind_members(tvx::script::MemberTable& table)
{
    using tvx::script::add_member;
    Object::bind_members(table);
    add_member(table, "select", &Button::script_select);
    add_member(table, "trigger", &Button::script_trigger);
    add_member(table, "set_trigger", &Button::script_set_trigger);
    add_member(table, "set_enabled", &Button::script_set_enabled);
    add_member(table, "set_down", &Button::script_set_down);
    add_member(table, "is_down", &Button::script_is_down);
}

} // namespace gui
