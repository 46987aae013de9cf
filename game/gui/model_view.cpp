/*
 * Shows an object of the 3D scene at the place of a GUI widget. The first visible update looks the
 * object up by name and links it under holder_; each later visible update copies the widget's
 * placement into holder_ and updates the tree below it. The widget's visibility is passed on to
 * the object's whole subtree only when it changes, tracked by shown_. The scene may delete the
 * object at any time, so code reaches it through scene_object().
 */
#include "gui/model_view.h"

#include <cmath>
#include <vector>

#include "gui/gui.h"
#include "gui/movie.h"
#include "gui/workspace.h"
#include "render/model.h"
#include "script/member_factory.h"
#include "utility/xml_node.h"
#include "world/scene/scene_manager.h"

namespace gui {

using tvx::script::idstring;

tvx::Matrix4 view_placement_matrix(const tvx::Matrix4& world, const tvx::Matrix4& local)
{
    tvx::Matrix4 m = world;
    const auto row_length = [](const tvx::Matrix4& matrix, int row) {
        const float x = matrix(row, 0), y = matrix(row, 1), z = matrix(row, 2);
        return std::sqrt(x * x + y * y + z * z);
    };
    const float s0 = row_length(local, 0);
    const float s1 = row_length(local, 1);
    // A widget has two scales, so depth takes their mean: 2 and 4 give 3.
    const float scales[3] = {s0, s1, (s0 + s1) * 0.5f};
    for (int row = 0; row < 3; ++row) {
        const float length = row_length(m, row);
        // Each axis keeps its world direction but takes the local length, so scaling inherited
        // from parents drops out. A world row (0, 10, 0) with local length 2 becomes (0, 2, 0). A
        // row too short to have a direction becomes zero instead of being divided by almost
        // nothing. Row 3 is left as it is in world.
        const float factor = length < 0.0001f ? 0.0f : scales[row] / length;
        for (int column = 0; column < 3; ++column)
            m(row, column) = length < 0.0001f ? 0.0f : m(row, column) * factor;
    }
    return m;
}

void ModelDefinition::parse(const tvx::XMLNode& element)
{
    ObjectDefinition::parse(element);
    element.read_idstring_parameter(object, "object");
}

Object* ModelDefinition::create(idstring type, NamespaceElement* parent, idstring name)
{
    return new Model(type, parent, *this, name);
}

Model::Model(idstring type, NamespaceElement* parent, const ModelDefinition& definition, idstring name)
    : ScriptBound(type, parent, &workspace_object_, name), definition_(&definition)
{
    apply_definition(definition);
    if (Movie* const owner = movie()) {
        if (Workspace* const workspace = owner->workspace()) {
            if (Gui* const root = workspace->owner())
                scene_ = root->scene();
        }
    }
}

Model::~Model()
{
    // The object is linked to holder_, a member of this widget, and must be detached before that
    // goes.
    if (tvx::Object3D* const found = scene_object())
        found->unlink();
    looked_up_ = false;
    hide_subtree();
}

void Model::register_members(tvx::script::MemberTable& table)
{
    Object::bind_members(table);
    tvx::script::add_member(table, "object", &Model::script_object);
}

tvx::script::ScriptValue Model::script_object()
{
    return tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(this));
}

tvx::Object3D* Model::scene_object() const
{
    // The pointer alone does not tell whether the object still exists; the script reference does,
    // so it is tested before the pointer is handed out.
    return object_ != nullptr && object_reference_.to_boolean() ? object_ : nullptr;
}

void Model::find_object()
{
    tvx::Object3D* const found = scene_ != nullptr && !definition_->object.empty()
                                     ? scene_->get_object(definition_->object)
                                     : nullptr;
    object_ = found;
    object_reference_ = found != nullptr
                            ? tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(found))
                            : tvx::script::ScriptValue();
    if (found != nullptr) {
        found->link(&holder_);
        // With an identity local matrix the placement comes from holder_ alone, and the object's
        // own scene transform is dropped.
        found->local = tvx::Matrix4::identity();
        found->dirty = true;
    }
    // Set after a failed lookup too, so a missing name is not searched for again at the next show.
    looked_up_ = true;
}

void Model::set_subtree_visible(bool visible)
{
    tvx::Object3D* const top = scene_object();
    if (top == nullptr)
        return;
    std::vector<tvx::Object3D*> stack{top};
    while (!stack.empty()) {
        tvx::Object3D* const node = stack.back();
        stack.pop_back();
        if (node->is_a(tvx::type_ids::renderable_object3d)) {
            auto* const drawable = static_cast<tvx::RenderableObject3D*>(node);
            if (drawable->is_visible() != visible)
                drawable->set_visible(visible);
        }
        // Children are visited whether or not the node itself can be drawn, since plain nodes may
        // group drawable ones.
        for (tvx::Object3D* child : node->children) {
            if (child != nullptr)
                stack.push_back(child);
        }
    }
}

void Model::show_subtree()
{
    if (shown_)
        return;
    // Waiting for the first show means a model that is never visible does not take its object out
    // of its place in the scene.
    if (!looked_up_)
        find_object();
    set_subtree_visible(true);
    shown_ = true;
}

void Model::hide_subtree()
{
    if (!shown_)
        return;
    set_subtree_visible(false);
    shown_ = false;
}

void Model::update()
{
    if (!is_visible()) {
        hide_subtree();
        return;
    }
    show_subtree();
    // Must run before the matrices are read below, or the object would be placed from the previous
    // state of the widget.
    workspace_object_.update();
    tvx::Object3D* const found = scene_object();
    // Nothing to place without an object (or once the scene deleted it).
    if (found == nullptr)
        return;
    holder_.local = view_placement_matrix(workspace_object_.world, workspace_object_.local);
    holder_.dirty = true;
    holder_.update_tree();
    if (found->is_a(tvx::type_ids::model))
        static_cast<tvx::Model*>(found)->sort_depth = workspace_object_.sort_depth();
}

} // namespace gui
