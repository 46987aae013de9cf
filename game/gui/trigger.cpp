/*
 * Fires triggers from input, scripts and slots, all of which end in Trigger::run. A trigger with
 * buttons or the always flag enters its movie's list on construction and leaves it on destruction;
 * the input functions walk that list and pick the triggers that match. A firing publishes the
 * running movie, pushes an object context, runs the frame actions and then the script, and last
 * emits "trigger". Any of these steps may destroy the trigger or the movie, so both are held
 * through weak references across them.
 */
#include "gui/trigger.h"

#include <algorithm>
#include <stdexcept>

#include "gui/frame_actions.h"
#include "gui/movie.h"
#include "gui/namespace.h"
#include "script/member_factory.h"
#include "script/script_errors.h"
#include "utility/xml_node.h"

namespace gui {

namespace {

// How deeply trigger firings nest at this moment (a trigger's script or
// signal firing further triggers).
std::int32_t g_trigger_run_depth = 0;

struct TriggerRunDepthGuard
{
    // Counting in a constructor and destructor pair restores the depth even when an exception
    // leaves the firing.
    TriggerRunDepthGuard() { ++g_trigger_run_depth; }
    ~TriggerRunDepthGuard() { --g_trigger_run_depth; }
    TriggerRunDepthGuard(const TriggerRunDepthGuard&) = delete;
    TriggerRunDepthGuard& operator=(const TriggerRunDepthGuard&) = delete;
};

// Pops the object-context entry of one trigger run on every way out, unless
// the movie went away meanwhile.
struct TriggerObjectContextScope
{
    TriggerObjectContextScope(Movie* movie, Object* object) : movie(movie)
    {
        if (movie != nullptr)
            movie->push_object_context(object);
    }
    ~TriggerObjectContextScope()
    {
        if (Movie* live = movie.get())
            live->pop_object_context();
    }
    TriggerObjectContextScope(const TriggerObjectContextScope&) = delete;
    TriggerObjectContextScope& operator=(const TriggerObjectContextScope&) = delete;
    WeakRef<Movie> movie;
};

WeakRef<Movie> g_trigger_running_movie;
RunningMovieSink g_trigger_running_movie_sink = nullptr;

// Climbs from the element to its namespace, the namespace's owner and that owner's movie; null
// when a link on the way is missing.
Movie* trigger_movie_of(const NamespaceElement* element)
{
    if (element == nullptr)
        return nullptr;
    Namespace* space = element->object_namespace();
    if (space == nullptr || space->owner() == nullptr)
        return nullptr;
    return space->owner()->owner_movie();
}

enum class TriggerInputKind
{
    pressed,
    repeated,
};

// Calls `visit` with each trigger of the movie that is still alive when its
// turn comes, over a snapshot of the list (firing may create and destroy
// triggers); stops once the movie itself is gone.
template <typename Visit>
void for_each_movie_trigger(Movie& movie, Visit&& visit)
{
    std::vector<Trigger*>* list = movie.triggers();
    if (list == nullptr)
        return;
    // Weak copies are needed because trigger constructors and destructors change the movie's
    // vector, which would invalidate iterators over it. A trigger created during the walk is not
    // visited until the next one.
    std::vector<WeakRef<Trigger>> snapshot(list->begin(), list->end());
    const WeakRef<Movie> alive(&movie);
    for (const WeakRef<Trigger>& entry : snapshot) {
        if (!alive)
            return;
        if (Trigger* trigger = entry.get())
            visit(*trigger);
    }
}

void run_trigger_list(Movie& movie, TriggerInputKind kind, tvx::InputController* controller,
                      std::int32_t button_index)
{
    for_each_movie_trigger(movie, [&](Trigger& trigger) {
        if (!trigger.tree_visible())
            return;
        const TriggerDefinition& definition = trigger.definition();
        // A press reaches triggers with and without the repeat flag; a repeat reaches only those
        // that have it.
        if (kind == TriggerInputKind::repeated && !definition.repeat)
            return;
        // The names must be resolved for the controller that sent the input before the index is
        // looked up among them.
        definition.buttons.resolve_for(controller);
        if (definition.buttons.has(button_index))
            trigger.run(trigger.parent());
    });
}

} // namespace

// ---------------------------------------------------------------- running movie

Movie* running_movie()
{
    return g_trigger_running_movie.get();
}

void set_running_movie(Movie* movie)
{
    // Held weakly, so running_movie gives null once the movie is destroyed. Trigger::run does not
    // reset it afterwards.
    g_trigger_running_movie = WeakRef<Movie>(movie);
    if (g_trigger_running_movie_sink != nullptr)
        g_trigger_running_movie_sink(movie);
}

void set_running_movie_sink(RunningMovieSink sink)
{
    g_trigger_running_movie_sink = sink;
}

// ---------------------------------------------------------------- definition

bool TriggerDefinition::script_alive() const
{
    // The pointer is usable only while the environment that compiled it is still the current one,
    // so the two are stored and checked together.
    return script_ != nullptr && tvx::script::ScriptRTE::instance() == script_rte_;
}

TriggerDefinition::~TriggerDefinition()
{
    // The environment releases every program it still has when it goes; a
    // later one never knew this one.
    if (script_alive())
        script_rte_->release_library(script_);
}

void TriggerDefinition::parse(const tvx::XMLNode& element)
{
    ObjectDefinition::parse(element);
    tvx::script::idstring type;
    element.read_idstring_parameter(type, "type");
    static const tvx::script::idstring script_type("script");
    // The type decides how the element's content is read: as script source or as frame actions.
    // Trigger::run needs no such choice, since it goes through both and an absent one does
    // nothing.
    if (type == script_type) {
        std::string source;
        // Text may be split over several child nodes, so the pieces are joined in order before
        // compiling.
        for (const tvx::XMLNode* child : element.children_of(tvx::XMLNode::text_node))
            source.append(child->text().view());
        compile_script(source);
    } else {
        parse_frame_actions(actions, element);
    }
    std::vector<tvx::script::idstring> names;
    if (read_name_list(element, names, "button"))
        buttons.set_names(std::move(names));
    element.read_bool_parameter(always, "always");
    element.read_bool_parameter(repeat, "repeat");
}

std::string TriggerDefinition::wrap_script(const std::string& source)
{
    // The prologue reads the running movie and its object context, which is why Trigger::run sets
    // up both before calling the script. The source becomes the rest of the body of run.
    return "import Application, World, Math, Global, Sound, Input;\n\nrun() {\n"
           "\tobject movie := Application.running_movie();\n"
           "\tobject obj := movie.object_context();\n"
           "\tobject callback := movie.callback_object();\n\n\t" +
           source + "\n}\n";
}

void TriggerDefinition::compile_script(const std::string& source)
{
    tvx::script::ScriptRTE* rte = tvx::script::ScriptRTE::instance();
    if (rte == nullptr)
        return;
    // Source that contains "import" anywhere is taken as a whole program and must define run
    // itself. Other source, such as a single statement, is wrapped into one.
    const std::string text = source.find("import") != std::string::npos ? source : wrap_script(source);
    tvx::script::ScriptRTE::LoadedScript* compiled = nullptr;
    try {
        compiled = rte->get_library_from_string(text);
    } catch (const tvx::script::VMError&) {
        // A script the machine refuses leaves the trigger without one.
        return;
    }
    // The earlier program is released only after the new one has compiled, so a refused script
    // leaves it in place.
    if (script_alive())
        script_rte_->release_library(script_);
    script_ = compiled;
    script_rte_ = rte;
}

bool TriggerDefinition::call_script() const
{
    // False means there was no script to call. Errors raised by the script pass through to the
    // caller.
    if (!script_alive())
        return false;
    tvx::script::ScriptValue result;
    std::vector<tvx::script::ScriptValue> arguments;
    static const tvx::script::idstring run_name("run");
    script_->call(result, run_name, arguments);
    return true;
}

Object* TriggerDefinition::create(tvx::script::idstring type, NamespaceElement* parent,
                                  tvx::script::idstring name)
{
    return new Trigger(type, parent, *this, name);
}

// ---------------------------------------------------------------- trigger

Trigger::Trigger(tvx::script::idstring type, NamespaceElement* parent, const TriggerDefinition& definition,
                 tvx::script::idstring name)
    : ScriptBound(type, parent, &workspace_object_, name), definition_(&definition)
{
    // Such a trigger stays out of the list and fires only through its script member, its slot or a
    // direct call of run.
    if (definition.buttons.empty() && !definition.always)
        return;
    Movie* movie = trigger_movie_of(this);
    if (movie == nullptr || movie->triggers() == nullptr)
        return;
    movie->triggers()->push_back(this);
    // Set only after the trigger was listed, so the destructor takes a null movie as nothing to
    // remove. The weak reference also covers a movie that dies before its triggers.
    movie_ = WeakRef<Movie>(movie);
}

Trigger::~Trigger()
{
    Movie* movie = movie_.get();
    if (movie == nullptr || movie->triggers() == nullptr)
        return;
    std::vector<Trigger*>& list = *movie->triggers();
    const auto found = std::find(list.begin(), list.end(), this);
    if (found != list.end())
        list.erase(found);
}

void Trigger::run(NamespaceElement* scope)
{
    // Ends chains that would otherwise recurse without limit, such as a trigger whose signal fires
    // itself. A firing at the limit is dropped whole: no actions, no script, no signal.
    if (g_trigger_run_depth >= max_nesting)
        return;
    const TriggerRunDepthGuard depth;
    const WeakRef<Trigger> self(this);
    // Fetched into a local so that the script call after the actions does not read a member of a
    // trigger they may have destroyed.
    const TriggerDefinition& definition = *definition_;

    Movie* movie = trigger_movie_of(this);
    set_running_movie(movie);
    // The scope can belong to another movie than the trigger. The actions work on the scope's
    // movie, while the running movie and the object context stay with the trigger's own.
    Movie* scope_movie = scope != nullptr ? trigger_movie_of(scope) : movie;
    {
        // The inner block pops the context before the signal goes out, so receivers of "trigger"
        // do not see this firing's object on top.
        const TriggerObjectContextScope context(movie, scope != nullptr ? scope->object() : nullptr);
        run_frame_actions(definition.actions, ActionContext{scope_movie, scope});
        try {
            definition.call_script();
        } catch (const std::runtime_error&) {
            // Errors of a trigger's script are dropped; the firing goes on.
        }
    }
    static const tvx::script::idstring trigger_signal("trigger");
    // The actions or the script may have destroyed this trigger, and emit needs a living one.
    if (self)
        emit(trigger_signal);
}

void Trigger::script_trigger()
{
    run(parent());
}

bool Trigger::trigger_slot(tvx::script::idstring slot, Object* sender)
{
    // The base class gets the slot first and its handling may destroy this trigger, so self is
    // tested before the slot name leads to a run.
    const WeakRef<Trigger> self(this);
    if (Object::trigger_slot(slot, sender))
        return true;
    static const tvx::script::idstring trigger_slot_name("trigger");
    if (!self || slot != trigger_slot_name)
        return false;
    run(parent());
    // The slot counts as handled even when the nesting limit dropped the firing.
    return true;
}

void Trigger::bind_members(tvx::script::MemberTable& table)
{
    Object::bind_members(table);
    tvx::script::add_member(table, "trigger", &Trigger::script_trigger);
}

// ---------------------------------------------------------------- input

void run_pressed_triggers(Movie& movie, tvx::InputController* controller, std::int32_t button_index)
{
    run_trigger_list(movie, TriggerInputKind::pressed, controller, button_index);
}

void run_repeated_triggers(Movie& movie, tvx::InputController* controller, std::int32_t button_index)
{
    run_trigger_list(movie, TriggerInputKind::repeated, controller, button_index);
}

void run_always_triggers(Movie& movie)
{
    for_each_movie_trigger(movie, [](Trigger& trigger) {
        // The list also holds triggers that are there only for their buttons, so the flag is
        // tested for each one. Hidden triggers are skipped, as they are for input.
        if (trigger.definition().always && trigger.tree_visible())
            trigger.run(trigger.parent());
    });
}

} // namespace gui
