#pragma once
// gui::Movie: one running instance of a movie definition on one workspace.
//
// A movie is a timeline (its own reel player over the definition's reel),
// the root of the namespace that every object of the movie lives in, the
// owner of the movie's button group and trigger list, and the holder of the
// script callback object that frame actions call. Nothing of the definition
// exists when the movie is built: the objects appear when frame 0's actions
// run at start(), and later frames add, change and remove them.
//
// A workspace keeps a new movie pending until its next update, then starts
// it; only the current movie is updated, rendered and fed input. Objects the
// movie lists for pointer tracking and visibility, and the object-context
// stack, are held weakly: an object destroyed meanwhile reads as none.
// Main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gui/button_name_set.h"
#include "gui/handle.h"
#include "gui/namespace.h"
#include "utility/math/vector3.h"
#include "script/script_bound.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"



namespace tvx {
class InputController;
class RenderDevice;
} // namespace tvx

namespace gui {

class ButtonGroup;
class MovieDefinition;
class Object;
class ReelPlayer;
class Trigger;
class Workspace;

class Movie : public tvx::script::ScriptBound<Movie>, public NamespaceElement, public NamespaceOwner
{
  public:
    static constexpr std::uint32_t script_class_id = 0x2141BD4E;
    static constexpr const char* script_class_name = "gui::Movie";
    static constexpr const char* script_type_name = "Movie";
    static constexpr const char* script_signature_name = "Movie";

    // Preloads the definition (textures, fonts, action resources) and makes
    // the player; no object is made before start().
    // Objects the movie's scripts destroy wait in the graveyard given.
    Movie(MovieDefinition& definition, Workspace* workspace, Graveyard& graveyard);
    ~Movie() override;
    Movie(const Movie&) = delete;
    Movie& operator=(const Movie&) = delete;

    // Script identity: "<Movie>", type id 0x2141BD4E only.
    std::uint32_t type_id() const { return script_class_id; }
    static void register_members(tvx::script::MemberTable& table);

    // Namespace owner: objects come from the definition's object
    // definitions.
    Object* create_object(tvx::script::idstring type, NamespaceElement* parent,
                          tvx::script::idstring name) override;
    bool has_definition(tvx::script::idstring type) const override;
    bool places_by_pixels() const override;
    Movie* owner_movie() override { return this; }
    // "GUI movie '<name>' of <file>" (the file the definition was read from).
    std::string describe() const override;

    // Namespace element: an object created directly under the movie, or
    // destroyed from it. Adding an object twice keeps one entry; layouts go
    // to the front of the child list.
    void add_object(Object* child) override;
    void remove_object(Object* child) override;
    // A movie is not a gui object.
    Object* object() override { return nullptr; }

    // Frame 0 becomes current and its actions run at once.
    void start();
    // Steps the player by the frames the workspace counted, then the
    // button group, the always-triggers and every child (by index: a child
    // appended meanwhile is updated in the same pass).
    void update();
    // Renders every child in child-list order; the device (the root's
    // batcher) is passed through.
    void render(tvx::RenderDevice& device);

    // Input from the workspace.
    void button_pressed(tvx::InputController* controller, std::int32_t button);
    void button_repeated(tvx::InputController* controller, std::int32_t button);
    void pointer_moved(const tvx::Vector3& position);
    void set_pointer_mode(bool pointer_mode);

    void add_tracking_object(Object* object) override;
    void remove_tracking_object(Object* object);
    void add_visibility_object(Object* object) override;
    void remove_visibility_object(Object* object);

    // Calls the callback object's method of that name when the object is
    // true and has the member; nil otherwise.
    tvx::script::ScriptValue invoke_callback(tvx::script::idstring method,
                                             const tvx::script::ScriptValueVector& arguments);

    // The object-context stack, around every trigger run (null entries are
    // allowed). Popping an empty stack does nothing.
    void push_object_context(Object* object);
    void pop_object_context();

    // Reads dead from the start of the destructor.
    Lifetime& lifetime() { return lifetime_; }
    const Lifetime& lifetime() const { return lifetime_; }

    // Fields read by the other parts of the gui.
    MovieDefinition& definition() const { return *definition_; }
    Workspace* workspace() const { return workspace_; }
    ReelPlayer* player() const { return player_.get(); }
    ButtonGroup* button_group() const { return button_group_.get(); }
    std::vector<Trigger*>* triggers() const { return triggers_.get(); }
    const tvx::script::ScriptValue& callback_object() const { return callback_object_; }
    void set_callback_object(const tvx::script::ScriptValue& value) { callback_object_ = value; }
    Namespace& object_namespace() { return namespace_; }
    const std::vector<Object*>& children() const { return children_; }
    // The button group's pointer mode and the pointer position the
    // workspace gave last.
    bool pointer_mode() const;
    const tvx::Vector3& pointer_position() const;
    // The live tracking and visibility objects, and the object context (null
    // when the stack is empty or its top is null or destroyed).
    std::vector<Object*> tracking_objects() const;
    std::vector<Object*> visibility_objects() const;
    Object* object_context() const;
    // The controller buttons that press the focused button when it names
    // none.
    const ButtonNameSet& activate_buttons() const { return activate_buttons_; }


    // Script members.
    void script_play(bool backwards);
    void script_pause();
    void script_rewind();
    std::int32_t script_frame();
    void script_goto_frame(const tvx::script::ScriptValueVector& arguments);
    void script_play_to_frame(const tvx::script::ScriptValueVector& arguments);
    void script_play_back_to_frame(const tvx::script::ScriptValueVector& arguments);
    void script_set_callback_object(tvx::script::ScriptValue value);
    tvx::script::ScriptValue script_callback_object();
    tvx::script::ScriptValue script_object_context();
    tvx::script::ScriptValue script_get_object(const std::string& path);
    tvx::script::ScriptValue script_clone(tvx::script::idstring definition, const std::string& path);
    void script_destroy(const std::string& path);
    tvx::script::ScriptValue script_workspace();
    tvx::script::ScriptValue script_children();
    tvx::script::ScriptValue script_active_button();

  private:
    Lifetime lifetime_;
    Namespace namespace_;
    MovieDefinition* definition_ = nullptr;
    Workspace* workspace_ = nullptr;
    std::unique_ptr<ReelPlayer> player_;
    std::unique_ptr<ButtonGroup> button_group_;
    std::unique_ptr<std::vector<Trigger*>> triggers_;
    tvx::script::ScriptValue callback_object_;
    std::vector<Object*> children_;
    std::vector<WeakRef<Object>> tracking_objects_;
    std::vector<WeakRef<Object>> visibility_objects_;
    std::vector<WeakRef<Object>> object_context_;
    ButtonNameSet activate_buttons_;
};

} // namespace gui
