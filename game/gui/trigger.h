#pragma once
// gui::Trigger: an invisible object of a movie that runs a short script or a
// list of frame actions when it fires. It fires on a press (and, with
// repeat, on every auto-repeat) of a controller button of its set, once per
// movie update when it is marked always, through its script member
// `trigger`, its slot "trigger", and from a button that has it as its
// trigger object. Input and always-firing only happen while the trigger and
// all its ancestors are shown.
//
// A script trigger's text is compiled when its definition is read. Text
// that does not contain "import" becomes the body of a generated `run`
// function that sees `movie`, `obj` (the object the trigger runs for) and
// `callback`. A compile error of the script machine leaves the trigger
// without a script; an error while the script runs is dropped. Firing always
// ends with the signal "trigger".
//
// Firings nest (a trigger's script may fire further triggers) up to
// max_nesting levels; a firing past that depth does nothing.

#include <cstdint>
#include <string>

#include "gui/button_name_set.h"
#include "gui/frame_action.h"
#include "gui/handle.h"
#include "gui/object.h"
#include "gui/object_definition.h"
#include "render/workspace_object.h"
#include "script/script_bound.h"
#include "script/script_rte.h"
#include "script/strings/id_string.h"

namespace tvx {
class InputController;
}

namespace gui {

class Movie;

class TriggerDefinition : public ObjectDefinition
{
  public:
    TriggerDefinition() = default;
    TriggerDefinition(const TriggerDefinition&) = delete;
    TriggerDefinition& operator=(const TriggerDefinition&) = delete;
    ~TriggerDefinition() override;

    void parse(const tvx::XMLNode& element) override;
    Object* create(tvx::script::idstring type, NamespaceElement* parent, tvx::script::idstring name) override;

    // Compiles the script of the trigger (wrapped unless it says "import");
    // a script-machine error leaves no script, other compiler errors pass.
    void compile_script(const std::string& source);
    // The generated module around a bare script text.
    static std::string wrap_script(const std::string& source);

    // Calls the script's function "run" without arguments; false when
    // there is no script (or its environment is gone). Errors of the call
    // pass to the caller.
    bool call_script() const;
    // The compiled script, null when none.
    tvx::script::ScriptRTE::LoadedScript* script() const { return script_; }

    Frame actions;
    // Shared by every trigger of this definition, with its resolved bits.
    mutable ButtonNameSet buttons;
    bool always = false;
    bool repeat = false;

  private:
    // Whether there is a script and the environment that compiled it is
    // still the running one (an environment takes its programs when it goes).
    bool script_alive() const;

    tvx::script::ScriptRTE::LoadedScript* script_ = nullptr;
    tvx::script::ScriptRTE* script_rte_ = nullptr;
};

class Trigger : public tvx::script::ScriptBound<Trigger, Object>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x26A62F63;
    static constexpr const char* script_class_name = "gui::Trigger";
    static constexpr const char* script_type_name = "Trigger";
    static constexpr const char* script_signature_name = "gui::Trigger";
    static constexpr std::uint32_t trigger_type_id = script_class_id;
    // Nested firings beyond this depth do nothing.
    static constexpr std::int32_t max_nesting = 64;

    // Joins the movie's triggers list when the definition names buttons or
    // says always. Takes nothing else from the definition.
    Trigger(tvx::script::idstring type, NamespaceElement* parent, const TriggerDefinition& definition,
            tvx::script::idstring name);
    ~Trigger() override;
    Trigger(const Trigger&) = delete;
    Trigger& operator=(const Trigger&) = delete;

    std::uint32_t type_id() const override { return script_class_id; }
    static void bind_members(tvx::script::MemberTable& table);
    static void register_members(tvx::script::MemberTable& table) { bind_members(table); }

    bool trigger_slot(tvx::script::idstring slot, Object* sender) override;
    // A slot bound to the trigger fires it for the element given.
    void run_trigger(NamespaceElement* scope) override { run(scope); }

    // Fires the trigger for the scope element (its parent element, or the
    // button that fires it).
    void run(NamespaceElement* scope);

    const TriggerDefinition& definition() const { return *definition_; }

    // Script member `trigger`.
    void script_trigger();

  private:
    const TriggerDefinition* definition_;
    tvx::EmptyWorkspaceObject workspace_object_;
    // The movie whose triggers list the trigger joined, if any.
    WeakRef<Movie> movie_;
};

void run_pressed_triggers(Movie& movie, tvx::InputController* controller, std::int32_t button_index);
void run_repeated_triggers(Movie& movie, tvx::InputController* controller, std::int32_t button_index);
void run_always_triggers(Movie& movie);

// The application's running movie: the movie of the trigger that ran last
// (held weakly: null once that movie is gone). A sink, when installed, is
// told of every change (the application's `running_movie`).
Movie* running_movie();
void set_running_movie(Movie* movie);
using RunningMovieSink = void (*)(Movie* movie);
void set_running_movie_sink(RunningMovieSink sink);

} // namespace gui
