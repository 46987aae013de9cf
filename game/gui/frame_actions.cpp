/*
 * Turns the child elements of frame and event elements into action objects and later runs them
 * against a movie. Reading goes from Reel::read_frame through parse_frame_action, which looks up a
 * maker by element name, lets the new action parse its attributes and appends it to the frame.
 * Running goes through run_frame_actions, where object actions resolve their targets from the
 * context's scope and player actions look for a player to drive. Since an action can run script or
 * destroy objects, weak references are taken before such calls and tested after them.
 */
#include "gui/frame_actions.h"

#include <cstdio>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "gui/button.h"
#include "gui/handle.h"
#include "gui/movie.h"
#include "gui/movie_definition.h"
#include "gui/namespace.h"
#include "gui/object.h"
#include "gui/object_definition.h"
#include "gui/set_action.h"
#include "gui/sprite.h"
#include "gui/table.h"
#include "gui/timeline.h"
#include "gui/workspace.h"
#include "scene/callback_queue.h"
#include "script/script_value.h"
#include "utility/problem_list.h"
#include "utility/xml_node.h"

using tvx::script::idstring;
using tvx::script::ScriptValue;
using tvx::script::ScriptValueVector;

namespace gui {
namespace {

// Compared with the target's type_id() before the casts in SelectButtonAction and
// ScrollTableAction; a target of another type is left untouched.
constexpr std::uint32_t frame_action_button_type_id = 0x7D125310;
constexpr std::uint32_t frame_action_table_type_id = 0x273749ED;

using FrameActionMaker = std::unique_ptr<FrameAction> (*)();

// One plain function per action class, all with the same signature, so that a single table can
// hold makers for unrelated classes.
template <class A> std::unique_ptr<FrameAction> make_frame_action()
{
    return std::make_unique<A>();
}

// One row of the table below. Several names may share a maker: set_button and set_action both make
// a SetButtonAction.
struct FrameActionElement
{
    const char* element;
    FrameActionMaker make;
};

// The actions that frame and event elements make, by element name.
const FrameActionElement frame_action_elements[] = {
    {"place", make_frame_action<PlaceAction>},
    {"set_text", make_frame_action<SetTextAction>},
    {"set_bitmap", make_frame_action<SetBitmapAction>},
    {"set_video", make_frame_action<SetVideoAction>},
    {"set_button", make_frame_action<SetButtonAction>},
    {"set_action", make_frame_action<SetButtonAction>},
    {"set_line", make_frame_action<SetLineAction>},
    {"set_unit", make_frame_action<SetUnitAction>},
    {"remove", make_frame_action<RemoveAction>},
    {"set_size", make_frame_action<SetSizeAction>},
    {"select_button", make_frame_action<SelectButtonAction>},
    {"scroll_table", make_frame_action<ScrollTableAction>},
    {"connect", make_frame_action<ConnectAction>},
    {"disconnect", make_frame_action<DisconnectAction>},
    {"set_slot", make_frame_action<SetSlotAction>},
    {"trigger_slot", make_frame_action<TriggerSlotAction>},
    {"emit", make_frame_action<EmitAction>},
    {"play", make_frame_action<PlayAction>},
    {"pause", make_frame_action<PauseAction>},
    {"rewind", make_frame_action<RewindAction>},
    {"goto_frame", make_frame_action<GotoFrameAction>},
    {"play_to_frame", make_frame_action<PlayToFrameAction>},
    {"sound", make_frame_action<SoundAction>},
    {"stop_sound", make_frame_action<StopSoundAction>},
    {"clone", make_frame_action<CloneAction>},
    {"callback", make_frame_action<CallbackAction>},
    {"play_movie", make_frame_action<PlayMovieAction>},
};

// Searches the rows in table order and returns null for a name that has none, which
// parse_frame_action takes as an element to skip.
FrameActionMaker frame_action_maker(idstring name)
{
    // Built on the first call, when the names are turned into idstrings once; later lookups
    // compare ids. The vector is never deleted, so it stays usable while other static objects are
    // being destroyed.
    static const auto* const table = [] {
        auto* makers = new std::vector<std::pair<idstring, FrameActionMaker>>();
        for (const FrameActionElement& entry : frame_action_elements)
            makers->emplace_back(idstring(entry.element), entry.make);
        return makers;
    }();
    for (const auto& entry : *table) {
        if (entry.first == name)
            return entry.second;
    }
    return nullptr;
}

// The element of a path, resolved from the scope of a context (null when
// the path names nothing or there is no movie).
NamespaceElement* frame_action_find(const ActionContext& context, idstring path)
{
    // An empty path gives null and not the scope; callers that want the scope as a default have to
    // choose it themselves.
    if (context.movie == nullptr || path.empty())
        return nullptr;
    return context.movie->object_namespace().find(path.str(), context.scope);
}

// Null has two causes here: the path found no element, or the element it found carries no object.
// find_action_player needs to tell them apart and so calls frame_action_find directly.
Object* frame_action_find_object(const ActionContext& context, idstring path)
{
    NamespaceElement* const element = frame_action_find(context, path);
    return element == nullptr ? nullptr : element->object();
}

// Reads "<prefix>1", "<prefix>2" ... up to the first number missing.
std::vector<idstring> frame_action_numbered(const tvx::XMLNode& element, const char* prefix)
{
    std::vector<idstring> values;
    char key[48];
    // Numbering starts at 1 and must have no gaps: with parameter1, parameter2 and parameter4
    // present, the result holds two values and parameter4 is not read.
    for (int number = 1;; ++number) {
        std::snprintf(key, sizeof key, "%s%d", prefix, number);
        idstring value;
        if (!element.read_idstring_parameter(value, key))
            break;
        values.push_back(value);
    }
    return values;
}

} // namespace

// Called by collect_descendants for the objects of a subtree. Stores weak references, so that
// for_each_target can tell which objects still exist when their turn comes.
void ObjectActionCollector::take(Object* const& object)
{
    if (object != nullptr)
        targets.emplace_back(object);
}

// Object actions.

void ObjectAction::parse(const tvx::XMLNode& element)
{
    element.read_idstring_parameter(object, "object");
    element.read_idstring_parameter(children_of, "children_of");
}

// Calls act for the object named by `object`, then for the descendants of `children_of`; when both
// are given, both are served. The scope's own object is the target only when neither attribute is
// set, so a path that resolves to nothing does not fall back to the scope.
void ObjectAction::for_each_target(const ActionContext& context, const std::function<void(Object&)>& act) const
{
    if (!object.empty()) {
        if (Object* const target = frame_action_find_object(context, object))
            act(*target);
    }
    if (!children_of.empty()) {
        Object* const parent = frame_action_find_object(context, children_of);
        if (parent != nullptr) {
            // Gathered before any is acted on: an action may create or
            // destroy objects of the subtree.
            ObjectActionCollector collector;
            context.movie->object_namespace().collect_descendants(parent, collector);
            for (const WeakRef<Object>& target : collector.targets) {
                // An earlier call of act may have destroyed this one; its reference then reads
                // null and it is passed over.
                if (Object* const live = target.get())
                    act(*live);
            }
        }
    }
    if (object.empty() && children_of.empty() && context.scope != nullptr) {
        if (Object* const target = context.scope->object())
            act(*target);
    }
}

// Target lookup is shared here, and a derived action normally supplies only apply(), which is
// called once per target. Actions that need a step before the first target override run() instead.
void ObjectAction::run(const ActionContext& context)
{
    for_each_target(context, [&](Object& target) { apply(context, target); });
}

// Removal from the display is only a hide() call; nothing is destroyed or taken out of the
// namespace here.
void RemoveAction::apply(const ActionContext&, Object& target)
{
    target.hide();
}

// The base parse comes along in each override because it reads `object` and `children_of`; without
// it the action would act on the scope's object whatever the element says.
void SetSizeAction::parse(const tvx::XMLNode& element)
{
    ObjectAction::parse(element);
    element.read_parsed_parameter(size, "size");
}

void SetSizeAction::apply(const ActionContext&, Object& target)
{
    target.set_size(size);
}

void SelectButtonAction::apply(const ActionContext&, Object& target)
{
    if (target.type_id() != frame_action_button_type_id)
        return;
    if (auto* const button = dynamic_cast<Button*>(&target))
        button->select();
}

void ScrollTableAction::parse(const tvx::XMLNode& element)
{
    ObjectAction::parse(element);
    element.read_int_parameter(rows, "rows");
    element.read_int_parameter(cols, "cols");
}

void ScrollTableAction::apply(const ActionContext&, Object& target)
{
    if (target.type_id() != frame_action_table_type_id)
        return;
    if (auto* const table = dynamic_cast<Table*>(&target))
        table->scroll(rows, cols);
}

void ConnectAction::parse(const tvx::XMLNode& element)
{
    ObjectAction::parse(element);
    element.read_idstring_parameter(to, "to");
    element.read_idstring_parameter(signal, "signal");
    element.read_idstring_parameter(slot, "slot");
}

// Overrides run() to resolve the receiver once for all targets. Without a receiver no target is
// visited.
void ConnectAction::run(const ActionContext& context)
{
    Object* const receiver = frame_action_find_object(context, to);
    if (receiver == nullptr)
        return;
    // Tested again before each connection, so a receiver that is destroyed during the pass is not
    // connected to the remaining targets.
    const WeakRef<Object> receiver_ref(receiver);
    for_each_target(context, [&](Object& target) {
        if (Object* const live = receiver_ref.get())
            target.connect(signal, live, slot);
    });
}

// Resolves the receiver for a single target; run() makes its connections itself and does not come
// through here.
void ConnectAction::apply(const ActionContext& context, Object& target)
{
    if (Object* const receiver = frame_action_find_object(context, to))
        target.connect(signal, receiver, slot);
}

void DisconnectAction::run(const ActionContext& context)
{
    // A `to` that names no object matches every target of a connection.
    Object* const receiver = frame_action_find_object(context, to);
    for_each_target(context, [&](Object& target) { target.disconnect(signal, receiver, slot); });
}

void DisconnectAction::apply(const ActionContext& context, Object& target)
{
    target.disconnect(signal, frame_action_find_object(context, to), slot);
}

// The slot is given either a named trigger or, when the `trigger` attribute is absent, one made
// from this very element. The second form registers the element with the definition being read and
// keeps the name it gets back, so it needs a current reader and throws std::logic_error when there
// is none.
void SetSlotAction::parse(const tvx::XMLNode& element)
{
    ObjectAction::parse(element);
    element.read_idstring_parameter(slot, "slot");
    if (!element.read_idstring_parameter(trigger, "trigger")) {
        DefinitionReader* const reader = current_definition_reader();
        if (reader == nullptr)
            throw std::logic_error("A set_slot without trigger is only read inside a movie definition");
        trigger = reader->add_anonymous_trigger(element);
    }
}

void SetSlotAction::apply(const ActionContext&, Object& target)
{
    target.set_slot(slot, trigger);
}

void TriggerSlotAction::parse(const tvx::XMLNode& element)
{
    ObjectAction::parse(element);
    element.read_idstring_parameter(slot, "slot");
}

// The sender is the object of the scope that runs the frame, not the target, and is null when the
// scope has no object.
void TriggerSlotAction::apply(const ActionContext& context, Object& target)
{
    Object* const sender = context.scope == nullptr ? nullptr : context.scope->object();
    target.trigger_slot(slot, sender);
}

void EmitAction::parse(const tvx::XMLNode& element)
{
    ObjectAction::parse(element);
    element.read_idstring_parameter(signal, "signal");
}

void EmitAction::apply(const ActionContext&, Object& target)
{
    target.emit(signal);
}

// Player actions.

AbstractPlayer* find_action_player(const ActionContext& context, idstring object)
{
    if (context.movie == nullptr)
        return nullptr;
    Object* target = nullptr;
    // Without a path the scope decides: a frame run by a sprite drives that sprite's player.
    if (object.empty()) {
        target = context.scope == nullptr ? nullptr : context.scope->object();
    } else {
        NamespaceElement* const element = frame_action_find(context, object);
        // A path that finds no element ends the search, so a wrong name does not drive the movie
        // by accident.
        if (element == nullptr)
            return nullptr;
        target = element->object();
    }
    // No object at this point means the element is the movie's root, or there is no scope, and the
    // movie's own player is driven.
    if (target == nullptr)
        return context.movie->player();
    // A sprite has a reel player of its own and a video is itself a player;
    // other widgets have none.
    if (auto* const sprite = dynamic_cast<Sprite*>(target))
        return &sprite->player();
    return dynamic_cast<AbstractPlayer*>(target);
}

// A target without a player, such as a widget that is neither sprite nor video, makes the action
// do nothing.
void PlayerAction::run(const ActionContext& context)
{
    if (AbstractPlayer* const player = find_action_player(context, object))
        drive(*player);
}

// `to` holds a frame number or a label, told apart by whether the text begins with an integer:
// "12" sets to_frame to 12, while "intro" fails to read as a number and becomes to_label.
void PlayAction::parse(const tvx::XMLNode& element)
{
    ObjectAction::parse(element);
    element.read_bool_parameter(backwards, "backwards");
    std::string to_text;
    if (element.read_string_parameter(to_text, "to")) {
        to_given = true;
        std::istringstream stream(to_text);
        // The classic locale keeps the reading of the number independent of the program's global
        // locale.
        stream.imbue(std::locale::classic());
        std::int32_t frame = 0;
        if (stream >> frame) {
            to_frame = frame;
            to_label = idstring();
        } else {
            to_label = idstring(to_text);
        }
    }
    // A separate flag, because a delta of 0 that was given must still be told from one that was
    // left out.
    if (element.read_int_parameter(delta, "delta"))
        delta_given = true;
}

// The first that applies wins: `to`, then `delta`, then plain play. `backwards` selects the
// direction for `to` and for plain play but is not looked at for `delta`. For example, to="5" with
// backwards set calls play_back_to_frame(5), even if a delta is also present.
void PlayAction::drive(AbstractPlayer& player) const
{
    if (to_given) {
        if (!to_label.empty()) {
            if (backwards)
                player.play_back_to_label(to_label);
            else
                player.play_to_label(to_label);
        } else if (backwards) {
            player.play_back_to_frame(to_frame);
        } else {
            player.play_to_frame(to_frame);
        }
    } else if (delta_given) {
        player.play_frames(delta);
    } else {
        player.play(backwards);
    }
}

void PauseAction::drive(AbstractPlayer& player) const
{
    player.pause();
}

void RewindAction::drive(AbstractPlayer& player) const
{
    player.rewind();
}

void GotoFrameAction::parse(const tvx::XMLNode& element)
{
    ObjectAction::parse(element);
    element.read_int_parameter(number, "number");
    element.read_idstring_parameter(name, "name");
}

// A label takes precedence; the number is used only when `name` is empty.
void GotoFrameAction::drive(AbstractPlayer& player) const
{
    if (!name.empty())
        player.goto_label(name);
    else
        player.goto_frame(number);
}

void PlayToFrameAction::drive(AbstractPlayer& player) const
{
    if (!name.empty())
        player.play_to_label(name);
    else
        player.play_to_frame(number);
}

// Sounds.

void SoundAction::parse(const tvx::XMLNode& element)
{
    element.read_idstring_parameter(cue, "cue");
    element.read_idstring_parameter(bank, "bank");
    // The cue doubles as the id when none is given, so `cue` has to be read first.
    if (!element.read_idstring_parameter(id, "id"))
        id = cue;
    element.read_bool_parameter(world, "world");
}

void SoundAction::run(const ActionContext& context)
{
    if (context.movie == nullptr || context.movie->workspace() == nullptr)
        return;
    // The id is passed as its idstring index. StopSoundAction converts in the same way, so equal
    // names give equal numbers.
    context.movie->workspace()->play_sound(bank, cue, static_cast<std::int32_t>(id.index()), world);
}

void StopSoundAction::parse(const tvx::XMLNode& element)
{
    // Both attributes fill the same field and an absent one leaves it alone, so `id` wins over
    // `cue`. This mirrors SoundAction, whose id defaults to its cue: a sound played by cue alone
    // can be stopped by that cue.
    element.read_idstring_parameter(id, "cue");
    element.read_idstring_parameter(id, "id");
}

void StopSoundAction::run(const ActionContext& context)
{
    if (context.movie == nullptr || context.movie->workspace() == nullptr)
        return;
    context.movie->workspace()->stop_sounds(static_cast<std::int32_t>(id.index()));
}

// Clones.

void CloneAction::parse(const tvx::XMLNode& element)
{
    element.read_idstring_parameter(object, "object");
    element.read_idstring_parameter(name, "name");
}

void CloneAction::run(const ActionContext& context)
{
    if (context.movie == nullptr)
        return;
    // The source goes in as a path with the scope beside it; it is not resolved to an object here.
    context.movie->object_namespace().clone(object, name.str(), context.scope);
}

// Callbacks.

void CallbackAction::parse(const tvx::XMLNode& element)
{
    // `function` and `callback` are two spellings for one field; when both are present, `callback`
    // is read last and wins.
    element.read_idstring_parameter(function, "function");
    element.read_idstring_parameter(function, "callback");
    parameters = frame_action_numbered(element, "parameter");
    objects = frame_action_numbered(element, "object");
}

namespace {

// Builds the list in the order parameters, objects, movie: two parameters and one object give four
// arguments, the movie being the fourth. The context must have a movie; both callers check that
// first.
ScriptValueVector frame_action_callback_arguments(const CallbackAction& action, const ActionContext& context)
{
    ScriptValueVector arguments;
    for (idstring parameter : action.parameters)
        arguments.push_back(ScriptValue(parameter.str()));
    for (idstring path : action.objects) {
        Object* const object = frame_action_find_object(context, path);
        // An object that is not found still takes its place as a void value, so the arguments
        // after it do not shift.
        arguments.push_back(object == nullptr ? ScriptValue() : object->script_value());
    }
    arguments.push_back(context.movie->script_value());
    return arguments;
}

// Truth is tested first, so that a void callback is never asked for its type's members.
bool frame_action_callback_answers(const ScriptValue& callback, idstring method)
{
    return callback.to_boolean() && callback.type()->has_member(callback.payload(), method);
}

} // namespace

// Queues the call on the workspace instead of making it, so the script does not run in the middle
// of the frame's actions. A callback object without the named member queues nothing.
void CallbackAction::run(const ActionContext& context)
{
    if (context.movie == nullptr || context.movie->workspace() == nullptr)
        return;
    const ScriptValue callback = context.movie->callback_object();
    if (!frame_action_callback_answers(callback, function))
        return;
    // The arguments are gathered now, so the object paths are resolved against the scope as it is
    // at this moment, not when the queue is emptied.
    context.movie->workspace()->callbacks().push(
        tvx::ScriptCall(callback, function, frame_action_callback_arguments(*this, context)));
}

void PlayMovieAction::parse(const tvx::XMLNode& element)
{
    CallbackAction::parse(element);
    element.read_idstring_parameter(name, "name");
}

// With a function given, the script is called at once and not queued, because its return value is
// the callback handed to play_with_callback. Without one, this movie's own callback object is
// passed on and the parameters and objects go unused.
void PlayMovieAction::run(const ActionContext& context)
{
    if (context.movie == nullptr || context.movie->workspace() == nullptr)
        return;
    // Taken before the call, since context.movie is a bare pointer that cannot show whether the
    // movie still exists afterwards.
    const WeakRef<Movie> movie(context.movie);
    ScriptValue callback;
    if (function.empty())
        callback = context.movie->callback_object();
    else
        callback = context.movie->invoke_callback(function, frame_action_callback_arguments(*this, context));
    // The callback may have stopped the movie or destroyed its workspace.
    if (movie.get() == nullptr || context.movie->workspace() == nullptr)
        return;
    context.movie->workspace()->play_with_callback(name, callback);
}

// Frames and reels.

void parse_frame_action(Frame& frame, const tvx::XMLNode& element)
{
    if (element.node_type() != tvx::XMLNode::element)
        return;
    // An element name without a maker adds nothing and raises no error.
    const FrameActionMaker make = frame_action_maker(element.name());
    if (make == nullptr)
        return;
    // Parsed before it is appended: if parse throws, as a set_slot outside a definition does, the
    // frame does not keep a half-read action.
    std::unique_ptr<FrameAction> action = make();
    action->parse(element);
    frame.actions.push_back(std::move(action));
}

void parse_frame_actions(Frame& frame, const tvx::XMLNode& parent)
{
    for (tvx::XMLNode* child : parent.children_of(tvx::XMLNode::elements))
        parse_frame_action(frame, *child);
}

// Runs the actions in list order. The null tests in the stop condition matter: a movie or scope
// object that was absent from the start also reads as null and must not count as destroyed.
void run_frame_actions(const Frame& frame, const ActionContext& context)
{
    const WeakRef<Movie> movie(context.movie);
    // A scope without an object is the movie's own root.
    Object* const scope_object = context.scope == nullptr ? nullptr : context.scope->object();
    const WeakRef<Object> scope(scope_object);
    for (const std::unique_ptr<FrameAction>& action : frame.actions) {
        action->run(context);
        // An action that destroyed the scope or the movie ends the frame.
        if ((context.movie != nullptr && movie.get() == nullptr) ||
            (scope_object != nullptr && scope.get() == nullptr))
            return;
    }
}

void preload_frame_actions(const Frame& frame, GuiDefinitionDatabase& database)
{
    for (const std::unique_ptr<FrameAction>& action : frame.actions)
        action->preload(database);
}

void preload_reel_actions(const Reel& reel, GuiDefinitionDatabase& database)
{
    for (const std::unique_ptr<Frame>& frame : reel.frames)
        preload_frame_actions(*frame, database);
}

// Appends copies behind whatever the target already holds. Each frame owns its actions through
// unique_ptr, so they have to be cloned and cannot be shared.
void clone_frame_actions(Frame& target, const Frame& source)
{
    for (const std::unique_ptr<FrameAction>& action : source.actions)
        target.actions.push_back(action->clone());
}

// Appends `skip` empty frames and then the frame described by the element. With 3 frames in the
// reel and skip 2, frames 3 and 4 stay empty and the element becomes frame 5. Both limits are
// checked before anything is appended, so exceeding one leaves the reel unchanged.
void Reel::read_frame(const tvx::XMLNode& element)
{
    std::int32_t skip = 0;
    element.read_int_parameter(skip, "skip");
    const std::string place =
        tvx::line_place("frame element in " + element.source_path(), element.line()) + ": ";
    if (skip > max_frame_skip) {
        throw std::runtime_error(place + "skip " + std::to_string(skip) + " is more than " +
                                 std::to_string(max_frame_skip) + " frames");
    }
    // A negative skip counts as none. It is set to 0 before the size check, which subtracts it.
    if (skip < 0)
        skip = 0;
    // Room is needed for the skipped frames and one more: for a limit of M and skip 2, at most M -
    // 3 frames may be present. Subtracting from the limit avoids a sum that could overflow.
    if (frame_count() > max_reel_frames - 1 - skip) {
        throw std::runtime_error(place + "the reel would hold more than " + std::to_string(max_reel_frames) +
                                 " frames");
    }
    for (std::int32_t i = 0; i < skip; ++i)
        frames.push_back(std::make_unique<Frame>());
    frames.push_back(std::make_unique<Frame>());
    Frame& current = *frames.back();
    idstring label;
    // The label names the frame just appended, not the skipped ones. A label used again moves to
    // the later frame.
    if (element.read_idstring_parameter(label, "name"))
        labels[label] = frame_count() - 1;
    static const idstring tween_start("tween_start");
    static const idstring tween_middle("tween_middle");
    static const idstring tween_end("tween_end");
    for (tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
        const idstring name = child->name();
        if (name == tween_start || name == tween_middle || name == tween_end) {
            // One builder serves the whole reel and is kept between calls, so tween elements from
            // different frames reach the same object. They are not added to the frame as actions
            // here.
            if (tweens == nullptr)
                tweens = std::make_shared<TweenBuilder>(*this);
            tweens->read_tween_element(*child);
            continue;
        }
        parse_frame_action(current, *child);
    }
}

} // namespace gui
