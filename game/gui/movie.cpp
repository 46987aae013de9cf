/*
 * Drives a running movie by passing time, input and script calls on to its reel player, button
 * group, triggers and child objects. Time flows through update(), where the player goes first
 * because its frame actions decide which objects exist for the later steps. Button input reaches
 * the group before the triggers. These calls can end with the movie destroyed, so update() and the
 * button handlers hold a weak reference and stop once it reads null. Objects are made by the
 * definition and join the drawn and updated list through add_object(). The script members near the
 * end are thin wrappers that turn null pointers into nil.
 */
#include "gui/movie.h"

#include <algorithm>
#include <cmath>
#include <climits>

#include "gui/button.h"
#include "gui/button_group.h"
#include "gui/frame_actions.h"
#include "gui/movie_definition.h"
#include "gui/object.h"
#include "gui/timeline.h"
#include "gui/trigger.h"
#include "gui/workspace.h"
#include "render/workspace.h"
#include "render/workspace_object.h"
#include "script/class_number.h"
#include "script/script_errors.h"

using tvx::script::idstring;
using tvx::script::ScriptValue;
using tvx::script::ScriptValueVector;

namespace gui {
namespace {

// Compared with a child's type_id() in add_object(); a match puts the child at the front of the
// list instead of the end.
constexpr std::uint32_t movie_layout_type_id = 0xC6130FEC;

// A script number as a frame: truncated toward zero; NaN and values out of
// range give INT32_MIN, a frame outside every reel.
std::int32_t movie_frame_number(float value)
{
    // The test is negated so that NaN, for which both comparisons are false, is caught as well. It
    // has to come before the cast, because converting a float that does not fit into an int32 is
    // undefined behaviour.
    if (!(value > -2147483648.0f && value < 2147483648.0f))
        return INT32_MIN;
    // For example 2.9 gives frame 2 and -0.5 gives frame 0.
    return static_cast<std::int32_t>(value);
}

// Erases at most one entry and keeps the order of the rest; an object that is not listed changes
// nothing. Serves both the plain child list and the weak lists, where the stored address is
// compared instead of get().
template <class T> void movie_remove_first(std::vector<T>& list, Object* object)
{
    const auto found = std::find_if(list.begin(), list.end(), [&](const T& entry) {
        if constexpr (std::is_same_v<T, Object*>)
            return entry == object;
        else
            return entry.address() == object;
    });
    if (found != list.end())
        list.erase(found);
}

// The object must not be null: an entry whose object was destroyed also reads null and would count
// as a match. Both callers test for null first.
bool movie_weak_list_holds(const std::vector<WeakRef<Object>>& list, Object* object)
{
    return std::any_of(list.begin(), list.end(),
                       [&](const WeakRef<Object>& entry) { return entry.get() == object; });
}

// Skips dead entries but leaves them in the list, so the list itself can be longer than the
// result.
std::vector<Object*> movie_live_objects(const std::vector<WeakRef<Object>>& list)
{
    std::vector<Object*> live;
    for (const WeakRef<Object>& entry : list) {
        if (Object* const object = entry.get())
            live.push_back(object);
    }
    return live;
}

} // namespace

// The namespace element base receives the address of namespace_ before that member is constructed,
// so the base constructor must not use what it points to.
Movie::Movie(MovieDefinition& definition, Workspace* workspace, Graveyard& graveyard)
    : NamespaceElement(&namespace_), namespace_(this, this, graveyard), definition_(&definition),
      workspace_(workspace)
{
    activate_buttons_.set_names(definition.activate_button_names());
    definition.preload();
    player_ = std::make_unique<ReelPlayer>(&definition.reel(), ActionContext{this, this});
    // Without a workspace the group starts with mouse mode off.
    button_group_ = std::make_unique<ButtonGroup>(workspace != nullptr && workspace->mouse_mode());
    triggers_ = std::make_unique<std::vector<Trigger*>>();
}

Movie::~Movie()
{
    // Has to come first: from here on a weak reference to the movie reads null, which is how
    // update() and the button handlers, if one of them is still on the call stack, learn that they
    // must not touch members again.
    lifetime_.end();
    // Objects directly under the root leave the child list before anything
    // goes, so none calls back into it while it is torn down.
    children_.clear();
    // Buttons and triggers destroyed with the objects below find the group
    // and the trigger list gone and leave them alone.
    player_.reset();
    button_group_.reset();
    triggers_.reset();
    object_context_.clear();
    tracking_objects_.clear();
    visibility_objects_.clear();
    callback_object_ = ScriptValue();
    // Every object of the movie goes while the movie is still whole: an
    // object's destructor that asks for its movie gets this one, with the
    // group and trigger list already gone. What is left (displaced names)
    // goes with the namespace element base.
    std::vector<NamespaceElement*> named;
    // The pointers are copied out first because children that leave their parent and are deleted
    // may change the container being walked here.
    for (const auto& entry : NamespaceElement::children())
        named.push_back(entry.second);
    for (NamespaceElement* child : named) {
        // Detached before the delete, so the object is no longer below the movie when its
        // destructor runs.
        child->leave_parent();
        delete child;
    }
}

// The type is the name of a definition in the movie definition; an unknown name gives null.
Object* Movie::create_object(idstring type, NamespaceElement* parent, idstring name)
{
    return definition_->create_object(type, parent, name);
}

bool Movie::has_definition(idstring type) const
{
    return definition_->find_definition(type) != nullptr;
}

std::string Movie::describe() const
{
    std::string text = "GUI movie '" + definition_->name().str() + "'";
    if (!definition_->source_path().empty())
        text += " of " + definition_->source_path();
    return text;
}

bool Movie::places_by_pixels() const
{
    return workspace_ != nullptr && workspace_->pixel_mode();
}

void Movie::add_object(Object* child)
{
    // Returning here for a duplicate also keeps its workspace object from being linked a second
    // time.
    if (child == nullptr || std::find(children_.begin(), children_.end(), child) != children_.end())
        return;
    if (workspace_ != nullptr && workspace_->plane() != nullptr && child->workspace_object() != nullptr)
        child->workspace_object()->link(workspace_->plane());
    // The front of the list is updated and rendered first, so layouts come before the other
    // children. A later layout also precedes an earlier one: adding L1 and then L2 to [A, B] gives
    // [L2, L1, A, B].
    if (child->type_id() == movie_layout_type_id)
        children_.insert(children_.begin(), child);
    else
        children_.push_back(child);
}

// Takes the child off the list without deleting it.
void Movie::remove_object(Object* child)
{
    movie_remove_first(children_, child);
}

void Movie::start()
{
    player_->start();
}

void Movie::update()
{
    const WeakRef<Movie> self(this);
    // Without a workspace there is no tick count, so the timeline stands still while buttons,
    // triggers and children are still updated.
    if (workspace_ != nullptr)
        player_->update(workspace_->ticks());
    if (self.get() == nullptr)
        return;
    button_group_->update();
    if (self.get() == nullptr)
        return;
    run_always_triggers(*this);
    if (self.get() == nullptr)
        return;
    // Children by index, the count read again every step: a child added by
    // an update is updated in the same pass.
    for (std::size_t i = 0; i < children_.size(); ++i) {
        const WeakRef<Object> child(children_[i]);
        child->update();
        if (self.get() == nullptr)
            return;
    }
}

void Movie::render(tvx::RenderDevice& device)
{
    for (std::size_t i = 0; i < children_.size(); ++i)
        children_[i]->render(device);
}

void Movie::button_pressed(tvx::InputController* controller, std::int32_t button)
{
    const WeakRef<Movie> self(this);
    // The names are resolved for the controller that sent the event before bits() is read, since
    // the next event may come from another controller.
    activate_buttons_.resolve_for(controller);
    button_group_->on_button_pressed(controller, button, activate_buttons_.bits());
    if (self.get() != nullptr)
        run_pressed_triggers(*this, controller, button);
}

void Movie::button_repeated(tvx::InputController* controller, std::int32_t button)
{
    const WeakRef<Movie> self(this);
    activate_buttons_.resolve_for(controller);
    button_group_->on_button_repeated(controller, button, activate_buttons_.bits());
    if (self.get() != nullptr)
        run_repeated_triggers(*this, controller, button);
}

void Movie::pointer_moved(const tvx::Vector3& position)
{
    button_group_->set_pointer_position(position);
    // Taken just to learn whether a live object is tracked, which spares the coordinate conversion
    // when there is none.
    const std::vector<Object*> tracking = tracking_objects();
    if (!tracking.empty() && workspace_ != nullptr) {
        const tvx::Vector3 local = workspace_->world_to_local(position);
        for (const WeakRef<Object>& object : tracking_objects_) {
            if (Object* const live = object.get()) {
                const tvx::Vector3 at = live->position();
                // Only x and y follow the pointer; the object keeps its own z and with it its
                // depth.
                live->set_position(tvx::Vector3{local.x, local.y, at.z});
            }
        }
    }
    // Read once ahead of the loop, so the objects handled below are judged by the same state even
    // if show() or hide() changes the current button.
    const bool current = button_group_->current() != nullptr;
    // Walks a copy, so a show() or hide() that adds or removes visibility objects cannot
    // invalidate the iteration. The entries stay weak, so an object destroyed during the pass is
    // skipped.
    for (const WeakRef<Object>& entry : std::vector<WeakRef<Object>>(visibility_objects_)) {
        Object* const object = entry.get();
        if (object == nullptr)
            continue;
        // With the over mode an object is shown while a button is current; with another mode it is
        // shown while none is.
        const bool show = object->mouse_visibility() == Object::mouse_visibility_over ? current : !current;
        if (show)
            object->show();
        else
            object->hide();
    }
}

bool Movie::pointer_mode() const
{
    return button_group_->pointer_mode();
}

const tvx::Vector3& Movie::pointer_position() const
{
    return button_group_->pointer_position();
}

void Movie::set_pointer_mode(bool pointer_mode)
{
    button_group_->set_pointer_mode(pointer_mode);
}

void Movie::add_tracking_object(Object* object)
{
    if (object == nullptr)
        return;
    // When no live object is tracked yet, the workspace's mouse position is set to the new
    // object's position. This must happen before the object is added, or the list would no longer
    // test empty.
    if (tracking_objects().empty() && workspace_ != nullptr)
        workspace_->set_mouse_pos_local(object->position());
    if (!movie_weak_list_holds(tracking_objects_, object))
        tracking_objects_.emplace_back(object);
}

void Movie::remove_tracking_object(Object* object)
{
    movie_remove_first(tracking_objects_, object);
}

void Movie::add_visibility_object(Object* object)
{
    if (object != nullptr && !movie_weak_list_holds(visibility_objects_, object))
        visibility_objects_.emplace_back(object);
}

void Movie::remove_visibility_object(Object* object)
{
    movie_remove_first(visibility_objects_, object);
}

std::vector<Object*> Movie::tracking_objects() const
{
    return movie_live_objects(tracking_objects_);
}

std::vector<Object*> Movie::visibility_objects() const
{
    return movie_live_objects(visibility_objects_);
}

ScriptValue Movie::invoke_callback(idstring method, const ScriptValueVector& arguments)
{
    // A local copy keeps the value in use even if the called method replaces the movie's callback
    // object.
    const ScriptValue callback = callback_object_;
    // The truth test comes first, so type() and payload() are not consulted for a value that is
    // false. A missing method is not an error: the caller simply gets nil.
    if (!callback.to_boolean() || !callback.type()->has_member(callback.payload(), method))
        return ScriptValue();
    return callback.member(method, false).invoke(arguments);
}

void Movie::push_object_context(Object* object)
{
    // A null object still takes a slot, so one pop_object_context() matches one push whatever was
    // pushed.
    object_context_.emplace_back(object);
}

void Movie::pop_object_context()
{
    if (!object_context_.empty())
        object_context_.pop_back();
}

Object* Movie::object_context() const
{
    // A destroyed object on top gives null; the entries below it are not searched.
    return object_context_.empty() ? nullptr : object_context_.back().get();
}

// Script members.

void Movie::script_play(bool backwards)
{
    player_->play(backwards);
}

void Movie::script_pause()
{
    player_->pause();
}

void Movie::script_rewind()
{
    player_->rewind();
}

std::int32_t Movie::script_frame()
{
    return player_->current_frame();
}

namespace {

// Hands the first argument of a frame member to the frame or the label
// operation of the player; a call without an argument is refused.
template <class ByFrame, class ByLabel>
void movie_frame_member(const char* member, const ScriptValueVector& arguments, ByFrame by_frame, ByLabel by_label)
{
    // Must precede the access to arguments[0], since these members receive the raw argument list
    // and nothing here has checked its length.
    if (arguments.empty())
        throw tvx::script::TSError(std::string("To few arguments to: ") + member);
    const ScriptValue& value = arguments[0];
    // The type of the value decides, not its text: the number 12.7 goes to frame 12, while the
    // string "12" is looked up as a label.
    if (tvx::script::ClassNumber::is(value))
        by_frame(movie_frame_number(value.to_number()));
    else
        by_label(idstring(value.to_string()));
}

} // namespace

void Movie::script_goto_frame(const ScriptValueVector& arguments)
{
    movie_frame_member(
        "goto_frame", arguments, [&](std::int32_t f) { player_->goto_frame(f); },
        [&](idstring l) { player_->goto_label(l); });
}

void Movie::script_play_to_frame(const ScriptValueVector& arguments)
{
    movie_frame_member(
        "play_to_frame", arguments, [&](std::int32_t f) { player_->play_to_frame(f); },
        [&](idstring l) { player_->play_to_label(l); });
}

void Movie::script_play_back_to_frame(const ScriptValueVector& arguments)
{
    movie_frame_member(
        "play_back_to_frame", arguments, [&](std::int32_t f) { player_->play_back_to_frame(f); },
        [&](idstring l) { player_->play_back_to_label(l); });
}

void Movie::script_set_callback_object(ScriptValue value)
{
    callback_object_ = value;
}

ScriptValue Movie::script_callback_object()
{
    return callback_object_;
}

ScriptValue Movie::script_object_context()
{
    Object* const object = object_context();
    return object == nullptr ? ScriptValue() : object->script_value();
}

ScriptValue Movie::script_get_object(const std::string& path)
{
    Object* const object = namespace_.get_object(path, this);
    return object == nullptr ? ScriptValue() : object->script_value();
}

ScriptValue Movie::script_clone(idstring definition, const std::string& path)
{
    Object* const object = namespace_.clone(definition, path, this);
    return object == nullptr ? ScriptValue() : object->script_value();
}

void Movie::script_destroy(const std::string& path)
{
    namespace_.destroy(path, this);
}

ScriptValue Movie::script_workspace()
{
    return workspace_ == nullptr ? ScriptValue() : workspace_->script_value();
}

ScriptValue Movie::script_children()
{
    // Asks the namespace for the movie's children instead of converting children_, so the order of
    // that list does not carry over by itself.
    return ScriptValue(namespace_.children(this));
}

ScriptValue Movie::script_active_button()
{
    Button* const button = button_group_->current();
    return button == nullptr ? ScriptValue() : button->script_value();
}

void Movie::register_members(tvx::script::MemberTable& table)
{
    using tvx::script::add_member;
    // The default argument makes a script's play() without arguments run forwards.
    add_member(table, "play", &Movie::script_play, {ScriptValue(false)});
    add_member(table, "pause", &Movie::script_pause);
    add_member(table, "rewind", &Movie::script_rewind);
    add_member(table, "frame", &Movie::script_frame);
    // The three frame members take the whole argument vector, which lets them accept a number or a
    // label and report a missing argument themselves.
    add_member(table, "goto_frame", &Movie::script_goto_frame);
    add_member(table, "play_to_frame", &Movie::script_play_to_frame);
    add_member(table, "play_back_to_frame", &Movie::script_play_back_to_frame);
    add_member(table, "set_callback_object", &Movie::script_set_callback_object);
    add_member(table, "callback_object", &Movie::script_callback_object);
    add_member(table, "object_context", &Movie::script_object_context);
    add_member(table, "get_object", &Movie::script_get_object);
    add_member(table, "clone", &Movie::script_clone);
    add_member(table, "destroy", &Movie::script_destroy);
    add_member(table, "workspace", &Movie::script_workspace);
    add_member(table, "children", &Movie::script_children);
    add_member(table, "active_button", &Movie::script_active_button);
}

} // namespace gui
