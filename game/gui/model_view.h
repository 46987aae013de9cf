#pragma once
// gui::Model: a view that shows an object of the current scene inside a
// GUI workspace.
//
// The first time the widget updates while shown it looks the named object
// up in the scene that owns the widget's GUI root, takes it out of its
// place in the scene graph and links it under a holder node of its own.
// From then on the holder is placed on the widget's transform every frame
// (normalised axes times the widget's own x and y scale, so the object
// keeps its natural size), every drawable node of the subtree is visible
// while the widget is shown and invisible while it is hidden, and a model
// at the top of the subtree takes the widget's sort depth so that it sorts
// among the 2D objects.
//
// The scene object is held weakly: once the scene deletes it the view
// neither moves nor touches it. A view whose lookup found nothing only
// records whether it is shown. On destruction the object is left without a
// parent and, when it was shown, invisible. Main thread only.

#include <cstdint>

#include "gui/object.h"
#include "gui/object_definition.h"
#include "render/workspace_object.h"
#include "utility/math/matrix4.h"
#include "scene/object3d.h"
#include "script/script_bound.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"

namespace tvx {
class SceneManager;
class XMLNode;
} // namespace tvx

namespace gui {

// The placement of a view's holder: the world matrix with rows 0, 1 and 2
// normalised (a row shorter than 0.0001 becomes zero) and scaled by the
// lengths s0 and s1 of rows 0 and 1 of the local matrix, row 2 by
// (s0 + s1) x 0.5. The fourth column and row 3 stay.
tvx::Matrix4 view_placement_matrix(const tvx::Matrix4& world, const tvx::Matrix4& local);

class ModelDefinition : public ObjectDefinition
{
  public:
    void parse(const tvx::XMLNode& element) override;
    Object* create(tvx::script::idstring type, NamespaceElement* parent, tvx::script::idstring name) override;

    tvx::script::idstring object;
};

class Model : public tvx::script::ScriptBound<Model, Object>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x8AC1C16D;
    static constexpr const char* script_class_name = "gui::Model";
    static constexpr const char* script_type_name = "Model";
    static constexpr const char* script_signature_name = "gui::Model";

    Model(tvx::script::idstring type, NamespaceElement* parent, const ModelDefinition& definition,
          tvx::script::idstring name);
    ~Model() override;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    std::uint32_t type_id() const override { return script_class_id; }
    static void register_members(tvx::script::MemberTable& table);

    // Hidden: the subtree becomes invisible once. Shown: visible (looking
    // the object up the first time), then placed on the widget.
    void update() override;

    void find_object();
    void show_subtree();
    void hide_subtree();

    // The scene whose objects are looked up: the one that owns the widget's
    // GUI root, or the one given here for a view made outside a root.
    tvx::SceneManager* scene() const { return scene_; }
    void set_scene(tvx::SceneManager* scene) { scene_ = scene; }
    // The found object while it lives; null before the lookup, when nothing
    // was found and once the scene deleted it.
    tvx::Object3D* scene_object() const;
    const tvx::Object3D& holder() const { return holder_; }
    bool shown() const { return shown_; }
    bool looked_up() const { return looked_up_; }
    tvx::EmptyWorkspaceObject& empty_object() { return workspace_object_; }

    tvx::script::ScriptValue script_object();

  private:
    // Sets the visibility of every drawable node of the subtree that
    // differs, announcing each change.
    void set_subtree_visible(bool visible);

    tvx::SceneManager* scene_ = nullptr;
    tvx::EmptyWorkspaceObject workspace_object_;
    tvx::Object3D holder_;
    const ModelDefinition* definition_;
    tvx::Object3D* object_ = nullptr;
    // A script reference to the object: it reads false once the object is
    // destroyed.
    tvx::script::ScriptValue object_reference_;
    bool shown_ = false;
    bool looked_up_ = false;
};

} // namespace gui
