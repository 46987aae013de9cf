#pragma once
// gui::Button: the interactive widget of a movie. Its look in each of its
// visual states ("up", "over", "down", "disabled") is made of child objects
// that the state's own action list places and shows; entering a state first
// hides every named child, emits the state's name and runs its actions.
// When it fires it emits "pressed", runs its `action` list and then its
// trigger object, if it has one.
//
// A button never reads input: its movie's button group moves the focus
// (the over flag) and calls press() and release(). The visual state is a
// function of enabled, down, over and the mode ("normal", "toggle",
// "select"), recomputed by refresh_state() after each change of them.
//
// A button is a container (gui::Container): its own workspace object
// carries transform, colour and visibility; its content object carries size
// and alignment, and its children's workspace objects hang below it.
//
// Presses, state changes and slots run scripts and actions, which may
// destroy the button or change it again; every call out is followed by a
// liveness check, and refresh_state nests at most a few levels deep and
// counts against its movie's budget of state changes (gui/namespace.h).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "gui/button_name_set.h"
#include "gui/container.h"
#include "gui/frame_action.h"
#include "gui/handle.h"
#include "gui/object.h"
#include "gui/object_definition.h"
#include "render/workspace_object.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector2.h"
#include "script/script_bound.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"

namespace gui {

class Button;
class ButtonGroup;
class Trigger;

class ButtonDefinition : public ObjectDefinition
{
  public:
    ButtonDefinition();
    // A copy (the movie file's `uses`) clones every action.
    ButtonDefinition(const ButtonDefinition& other);
    ButtonDefinition& operator=(const ButtonDefinition&) = delete;
    ~ButtonDefinition() override;

    void parse(const tvx::XMLNode& element) override;
    void preload() override;
    Object* create(tvx::script::idstring type, NamespaceElement* parent, tvx::script::idstring name) override;

    Frame start_actions;
    Frame up_actions;
    Frame down_actions;
    Frame over_actions;
    Frame disabled_actions;
    Frame fire_actions;
    std::vector<tvx::Vector2> grid;
    bool enabled = true;
    ButtonNameSet button_names;
    bool repeat_given = false;
    bool repeat = false;
    tvx::script::idstring mode;
};

class Button : public tvx::script::ScriptBound<Button, Object>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x7D125310;
    static constexpr const char* script_class_name = "gui::Button";
    static constexpr const char* script_type_name = "Button";
    static constexpr const char* script_signature_name = "gui::Button";
    static constexpr std::uint32_t button_type_id = script_class_id;

    enum State : std::uint32_t
    {
        state_none = 0,
        state_up = 1,
        state_over = 2,
        state_down = 3,
        state_disabled = 4,
    };

    // Runs the start actions, enters "up" (or "disabled") and joins the
    // movie's button group.
    Button(tvx::script::idstring type, NamespaceElement* parent, const ButtonDefinition& definition,
           tvx::script::idstring name);
    // Leaves the button group without running events or actions.
    ~Button() override;
    Button(const Button&) = delete;
    Button& operator=(const Button&) = delete;

    // Script library: every gui::Object member, then the button's own.
    std::uint32_t type_id() const override { return script_class_id; }
    static void bind_members(tvx::script::MemberTable& table);
    static void register_members(tvx::script::MemberTable& table) { bind_members(table); }

    // Object operations.
    void set_align(const tvx::Vector2& align) override { container_.set_align(align); }
    const tvx::Vector2& align() override { return container_.align(); }
    void update() override;
    void update_hidden() override { container_.update_hidden(); }
    void render(tvx::RenderDevice& device) override { container_.render(device); }
    void set_size(const tvx::Vector2& size) override { container_.set_size(size); }
    const tvx::Vector2& size() override { return container_.size(); }
    bool trigger_slot(tvx::script::idstring slot, Object* sender) override;
    void add_object(Object* child) override { container_.add_object(child); }
    void remove_object(Object* child) override { container_.remove_object(child); }

    tvx::Vector3 content_to_world(const tvx::Vector3& point) const
    {
        return container_.content_to_world(point);
    }
    tvx::Vector3 world_to_content(const tvx::Vector3& point) const
    {
        return container_.world_to_content(point);
    }

    void refresh_state();
    void press();
    void release();
    void trigger();
    // Strictly inside the content rectangle; false while the content matrix
    // cannot be inverted.
    bool hit_test(const tvx::Vector3& world_point);
    bool is_selectable();
    tvx::Vector2 grid_position() const;
    void select();
    void set_trigger(tvx::script::idstring path);
    void set_enabled(bool enabled);
    void set_down(bool down);
    bool is_down() const { return down_; }
    bool is_enabled() const { return enabled_; }
    bool is_over() const { return over_; }
    void set_over(bool over) { over_ = over; }
    std::uint32_t state() const { return state_; }
    tvx::script::idstring mode() const { return mode_; }
    void set_mode(tvx::script::idstring mode) { mode_ = mode; }

    const ButtonDefinition& definition() const { return *definition_; }
    Container& container() { return container_; }
    tvx::EmptyWorkspaceObject& own_workspace_object() { return own_object_; }
    const std::vector<Object*>& children() const { return container_.children(); }

    // The trigger object, null when none or when it went away.
    Trigger* trigger_object() const;
    void set_trigger_object(Trigger* trigger);
    // The neighbour for a direction (ButtonGroup::Direction order: up,
    // down, left, right); null when none or when it went away.
    Button* neighbour(std::int32_t direction) const;
    void set_neighbour(std::int32_t direction, Button* button);

    const std::vector<tvx::Vector2>& grid() const { return grid_; }
    void set_grid(const std::vector<tvx::Vector2>& grid) { grid_ = grid; }
    ButtonNameSet& button_names() { return button_names_; }
    bool repeat_given() const { return repeat_given_; }
    bool repeat() const { return repeat_; }
    void set_repeat(bool repeat)
    {
        repeat_given_ = true;
        repeat_ = repeat;
    }
    // The repeat rule of auto-repeated presses: the button's own when given,
    // else its trigger's, else false.
    bool allows_repeat() const;

    // The group of the button's movie, null when the movie or its group
    // has gone.
    ButtonGroup* group() const;

    // Script members.
    void script_select() { select(); }
    void script_trigger() { trigger(); }
    void script_set_trigger(tvx::script::idstring path) { set_trigger(path); }
    void script_set_enabled(bool flag) { set_enabled(flag); }
    void script_set_down(bool flag) { set_down(flag); }
    bool script_is_down() { return down_; }

  private:
    // Enters the wanted state: hides the state objects, emits the state's
    // name and runs its actions.
    void change_state(std::uint32_t wanted);
    void hide_state_objects();
    const Frame* state_actions(std::uint32_t state) const;

    tvx::EmptyWorkspaceObject own_object_;
    Container container_;
    const ButtonDefinition* definition_;
    std::uint32_t state_ = state_none;
    tvx::script::idstring mode_;
    bool enabled_ = true;
    bool over_ = false;
    bool down_ = false;
    WeakRef<Trigger> trigger_;
    std::array<WeakRef<Button>, 4> neighbours_;
    std::vector<tvx::Vector2> grid_;
    ButtonNameSet button_names_;
    tvx::Matrix4 world_to_content_;
    float inverted_from_[16] = {};
    bool inverse_valid_ = false;
    bool inverse_singular_ = false;
    bool repeat_given_ = false;
    bool repeat_ = false;
    std::int32_t refresh_depth_ = 0;
    // The group of the movie the button was made in: the button leaves it
    // when freed, if the group is still there.
    WeakRef<ButtonGroup> group_;
};

} // namespace gui
