/*
 * Drives a live unit inside a GUI widget through a host object, which turns the widget's requests
 * into calls on the world and on the unit's scene-model instance. An update spawns the unit if the
 * widget is shown and has none, switches it on or off, and places it through the holder node; a
 * render then sends changed colours and draws the unit if it is detached. Scripts that ask for the
 * unit or its aspect can also cause the spawn. Lookups go through unit(), which rechecks that the
 * unit still exists, so no pointer to it should be kept across frames. Letting a unit go has a
 * fixed order: shader sources are restored first, then the unit leaves the holder, then it is
 * deleted.
 */
#include "gui/unit_view.h"

#include <cmath>
#include <string>
#include <vector>

#include "gui/gui.h"
#include "gui/model_view.h"
#include "gui/movie.h"
#include "gui/workspace.h"
#include "physics/physic.h"
#include "render/device/render_device.h"
#include "render/material.h"
#include "render/material_variables.h"
#include "render/model.h"
#include "render/render_settings.h"
#include "render/workspace.h"
#include "scene_models/scene_model_description.h"
#include "scene_models/scene_model_instance.h"
#include "script/member_factory.h"
#include "script/script_vector3.h"
#include "utility/xml_node.h"
#include "world/units/unit.h"
#include "world/world.h"

namespace gui {

using tvx::script::idstring;

namespace {

// 1/255, which takes a channel from the 0..255 range of scripts and of start_alpha to 0..1: 51
// becomes 0.2. The script getters multiply by 255 to go back.
constexpr float unit_view_color_scale = 0.003921569f;

// The host over a world: spawning and deleting through it, the instance's
// operations through its scene-model instance.
class WorldUnitViewHost final : public UnitViewHost
{
  public:
    // The script reference is kept next to the C++ reference because only the former can tell that
    // the world is gone; alive() tests it before world_ is used for spawning and deleting.
    explicit WorldUnitViewHost(tvx::World& world) : world_(world), world_reference_(&world) {}

    tvx::Unit* spawn_unit(idstring type) override
    {
        if (!alive())
            return nullptr;
        return world_.spawn_unit(type, {0.0f, 0.0f, 0.0f}, tvx::GQuat{0.0f, 0.0f, 0.0f, 1.0f},
                                 tvx::script::ScriptValue());
    }
    void delete_unit(tvx::Unit& unit) override
    {
        if (alive())
            world_.delete_unit(unit);
    }
    std::unique_ptr<tvx::Unit> detach_unit(tvx::Unit& unit) override
    {
        // The unit leaves the manager first and ownership moves to `owned`. The reference `unit`
        // stays valid after that because the object itself does not move, so its instance can
        // still be reached.
        std::unique_ptr<tvx::Unit> owned = world_.unit_manager().remove_unit(unit);
        if (auto* instance = dynamic_cast<tvx::SceneModelInstance*>(unit.model_instance()))
            instance->delete_render_objects(true);
        return owned;
    }
    void destroy_detached_unit(std::unique_ptr<tvx::Unit> unit) override
    {
        // The unit goes back to the unit manager, outside its lists, and is
        // deleted through the World as any unit is: a networked session's
        // unit table hears of it, and what still refers to the unit lets go.
        // On a client the manager keeps it until the World deletes all its
        // units. Without a world the unit is simply freed.
        if (!alive() || unit == nullptr)
            return;
        // The reference is taken before the move, since the pointer is null afterwards and
        // delete_unit still needs the object. On the early return above, a unit without a world is
        // freed when the parameter goes out of scope.
        tvx::Unit& detached = *unit;
        world_.unit_manager().keep_unmanaged(std::move(unit));
        world_.delete_unit(detached);
    }
    void keep_active(tvx::Unit& unit) override
    {
        // A unit whose model instance is not a scene-model instance is left as it is, and empty
        // body slots are skipped.
        auto* instance = dynamic_cast<tvx::SceneModelInstance*>(unit.model_instance());
        if (instance == nullptr)
            return;
        instance->set_always_active(true);
        for (std::size_t i = 0; i < instance->body_count(); ++i) {
            if (tvx::Body* body = instance->body_at(i))
                body->set_motion_type(tvx::motion_types::keyframed);
        }
    }
    bool instance_enabled(tvx::Unit& unit) override
    {
        // Without a scene-model instance the unit's own flag stands in, so update() still gets a
        // usable answer for a detached unit.
        auto* instance = dynamic_cast<tvx::SceneModelInstance*>(unit.model_instance());
        return instance != nullptr ? instance->enabled() : unit.enabled();
    }
    bool model_bounds(tvx::Unit& unit, tvx::Vector3& minimum, tvx::Vector3& maximum) override
    {
        // On false the two output vectors are not written, so callers must test the result before
        // reading them.
        auto* instance = dynamic_cast<tvx::SceneModelInstance*>(unit.model_instance());
        if (instance == nullptr || !instance->description().bounds_known)
            return false;
        minimum = instance->description().bounds.min;
        maximum = instance->description().bounds.max;
        return true;
    }
    void set_material_variable(tvx::Unit& unit, idstring material, idstring variable,
                               const tvx::script::ScriptValue& value) override
    {
        if (tvx::Material* const found = unit.material(material))
            found->set_variable(variable, value);
    }
    void draw_detached(tvx::Unit& unit, float sort_depth, tvx::RenderDevice& device) override
    {
        // The unit draws its instance and its extensions; only a scene-model
        // instance has models to sort among the GUI's objects.
        if (auto* instance = dynamic_cast<tvx::SceneModelInstance*>(unit.model_instance()))
            instance->set_sort_depth(sort_depth);
        unit.render(device);
    }
    bool has_camera(const tvx::RenderDevice& device) override
    {
        const tvx::RenderSettings* settings = device.render_settings();
        return settings != nullptr && settings->camera != nullptr;
    }
    std::vector<tvx::Model*> models(tvx::Unit& unit) override
    {
        // Renderables that resolve to no model are dropped, and a unit without a scene-model
        // instance gives an empty list, so patch_shader_sources() then wraps nothing.
        std::vector<tvx::Model*> found;
        auto* instance = dynamic_cast<tvx::SceneModelInstance*>(unit.model_instance());
        if (instance == nullptr)
            return found;
        // Cloth and other parts draw their model in its place.
        for (tvx::Renderable* renderable : instance->renderables()) {
            if (tvx::Model* model = instance->model_of(renderable))
                found.push_back(model);
        }
        return found;
    }

  private:
    bool alive() const { return world_reference_.to_boolean(); }

    tvx::World& world_;
    tvx::script::ScriptValue world_reference_;
};

// Compares exactly, without a tolerance: the smallest change in one channel counts as a new colour
// and leads to a resend.
bool unit_view_colors_differ(const float (&a)[4], const float (&b)[4])
{
    return a[0] != b[0] || a[1] != b[1] || a[2] != b[2] || a[3] != b[3];
}

} // namespace

std::unique_ptr<UnitViewHost> make_world_unit_view_host(tvx::SceneManager* scene)
{
    // The is_world() test is what makes the static_cast below valid, so it must stay in front of
    // it.
    if (scene == nullptr || !scene->is_world())
        return nullptr;
    return std::make_unique<WorldUnitViewHost>(static_cast<tvx::World&>(*scene));
}

std::unique_ptr<UnitViewHost> make_world_unit_view_host()
{
    return make_world_unit_view_host(tvx::World::instance());
}

// --------------------------------------------------------------- definition

void UnitDefinition::parse(const tvx::XMLNode& element)
{
    ObjectDefinition::parse(element);
    element.read_idstring_parameter(unit_type, "unit");
    element.read_bool_parameter(detach, "detach");
    static const idstring connect_material_name("connect_material");
    // Each connect_material child adds one connection, in document order; other children are
    // skipped. The order matters because the first connection also answers for the empty material
    // name. Several connections may name the same material: set_color() changes all of them, while
    // material_color() reads the first.
    for (tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
        if (child->name() != connect_material_name)
            continue;
        MaterialConnection connection;
        child->read_idstring_parameter(connection.material, "material");
        child->read_idstring_parameter(connection.color_variable, "color");
        child->read_idstring_parameter(connection.alpha_variable, "alpha");
        std::string text;
        if (child->read_string_parameter(text, "start_color")) {
            if (const auto parsed = tvx::parse_color_value(text, false)) {
                connection.wanted[0] = parsed->r;
                connection.wanted[1] = parsed->g;
                connection.wanted[2] = parsed->b;
                connection.wanted[3] = parsed->a;
            }
        }
        // Read after start_color, so start_alpha replaces the alpha of that colour when both are
        // given. It is scaled from 0..255, so 51 gives 0.2, whereas the parsed colour is stored
        // without scaling.
        float alpha = 0.0f;
        if (child->read_float_parameter(alpha, "start_alpha"))
            connection.wanted[3] = alpha * unit_view_color_scale;
        connections.push_back(connection);
    }
}

Object* UnitDefinition::create(idstring type, NamespaceElement* parent, idstring name)
{
    // The widget copies the definition, so later type and colour changes through set_unit() and
    // set_color() stay in that one widget and do not reach others made from the same definition.
    return new Unit(type, parent, *this, name);
}

// ------------------------------------------------------------------- widget

Unit::Unit(idstring type, NamespaceElement* parent, const UnitDefinition& definition, idstring name)
    : ScriptBound(type, parent, &workspace_object_, name), definition_(definition)
{
    // The definition's colour is the widget's own: it tints no material.
    applying_definition_ = true;
    // The flag is raised around this call so that a set_color() reached from it stops at the base
    // class and leaves the start colours of the connections intact.
    apply_definition(definition);
    applying_definition_ = false;
    detach_ = definition.detach;
    colors_dirty_ = true;
    // Units are spawned through the World, whichever scene's GUI shows the
    // view: a menu's views show the same units as the World's.
    own_host_ = make_world_unit_view_host();
    // Calls go through host_, which set_host() can point elsewhere; own_host_ only keeps the
    // default host alive.
    host_ = own_host_.get();
}

Unit::~Unit()
{
    // Must run in the destructor body, while the holder, the wrappers and the default host still
    // exist; the members are destroyed after it.
    release_unit();
}

void Unit::register_members(tvx::script::MemberTable& table)
{
    Object::bind_members(table);
    tvx::script::add_member(table, "unit", &Unit::script_unit);
    tvx::script::add_member(table, "set_material_color", &Unit::script_set_material_color);
    tvx::script::add_member(table, "material_alpha", &Unit::script_material_alpha);
    tvx::script::add_member(table, "material_red", &Unit::script_material_red);
    tvx::script::add_member(table, "material_green", &Unit::script_material_green);
    tvx::script::add_member(table, "material_blue", &Unit::script_material_blue);
    tvx::script::add_member(table, "set_unit", &Unit::script_set_unit);
    tvx::script::add_member(table, "aspect", &Unit::script_aspect);
}

Unit::PatchedShaderParameterSource::PatchedShaderParameterSource(tvx::ShaderParameterSource* wrapped,
                                                                 tvx::WorkspaceObject* object)
    : wrapped_(wrapped), object_(object)
{
    // The weight is copied once, when the atom is wrapped; a later change of the wrapped source's
    // weight is not followed.
    weight = wrapped->weight;
}

const tvx::Matrix4& Unit::PatchedShaderParameterSource::world_matrix() const
{
    // A wrapped source without a transform is drawn with the identity matrix as its world matrix.
    tvx::TransformSP* const own = wrapped_->transform();
    return own != nullptr ? own->world_matrix() : tvx::Matrix4::identity();
}

const tvx::Matrix4& Unit::PatchedShaderParameterSource::view_matrix() const
{
    // Read from the workspace object at each call, not stored, so the wrapper follows the
    // workspace's current camera.
    return object_->parameters().view_matrix();
}

const tvx::Matrix4& Unit::PatchedShaderParameterSource::projection_matrix() const
{
    return object_->parameters().projection_matrix();
}

void Unit::patch_shader_sources(tvx::Unit& unit)
{
    // Old wrappers go first, so that a second call never wraps a wrapper and wrapped() stays the
    // atom's own source.
    restore_shader_sources();
    if (host_ == nullptr)
        return;
    for (tvx::Model* model : host_->models(unit)) {
        if (model == nullptr)
            continue;
        // Kept with each patched atom so that restore_shader_sources() can tell whether the model
        // still exists before it touches the raw pointer.
        const tvx::script::ScriptValue reference(static_cast<tvx::script::LibraryHelper*>(model));
        // A model has two atom lists and both are patched; `full` records which one an index
        // belongs to.
        for (const bool full : {false, true}) {
            std::vector<tvx::RenderAtom>& atoms = full ? model->full_atoms : model->atoms;
            for (std::size_t i = 0; i < atoms.size(); ++i) {
                if (atoms[i].parameters == nullptr)
                    continue;
                PatchedAtom patched;
                patched.model_reference = reference;
                patched.model = model;
                patched.full = full;
                patched.index = i;
                // The wrapper is allocated on its own, so the address handed to the atom stays the
                // same when patched_ grows and moves its entries.
                patched.source =
                    std::make_unique<PatchedShaderParameterSource>(atoms[i].parameters, &workspace_object_);
                atoms[i].parameters = patched.source.get();
                patched_.push_back(std::move(patched));
            }
        }
    }
}

void Unit::restore_shader_sources()
{
    // The atoms of a model that still lives get their own sources back, so
    // that a unit that outlives the view never draws through freed wrappers.
    for (PatchedAtom& patched : patched_) {
        if (!patched.model_reference.to_boolean())
            continue;
        std::vector<tvx::RenderAtom>& atoms = patched.full ? patched.model->full_atoms : patched.model->atoms;
        // The atom list may have changed since the patching. A source is put back only if the slot
        // still exists and still holds this very wrapper, so a source set by someone else is not
        // overwritten.
        if (patched.index < atoms.size() && atoms[patched.index].parameters == patched.source.get())
            atoms[patched.index].parameters = patched.source->wrapped();
    }
    patched_.clear();
}

tvx::Unit* Unit::unit() const
{
    // An owned unit is returned without asking the script reference, as the view itself decides
    // how long it lives. For an attached unit the reference is tested first, so a unit the world
    // deleted gives null instead of a stale address.
    if (owned_unit_ != nullptr)
        return owned_unit_.get();
    return unit_address_ != nullptr && unit_.to_boolean() ? unit_address_ : nullptr;
}

void Unit::create_unit()
{
    if (host_ == nullptr)
        return;
    tvx::Unit* const spawned = host_->spawn_unit(definition_.unit_type);
    if (spawned == nullptr)
        return;
    // The former unit goes only after the spawn succeeded, so a failed spawn leaves it in place.
    // It must also go before the patching below, because release_unit() drops all wrappers, and
    // would drop the new unit's too.
    release_unit();
    if (const tvx::Workspace* const drawn_on = plane()) {
        if (drawn_on->screen || drawn_on->billboard)
            patch_shader_sources(*spawned);
    }
    if (detach_)
        owned_unit_ = host_->detach_unit(*spawned);
    unit_ = tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(spawned));
    unit_address_ = spawned;
    // The unit starts disabled; update() enables it once the widget is shown.
    spawned->set_enabled(false);
    if (tvx::UnitModel* const instance = spawned->model_instance()) {
        if (tvx::Object3D* const root = instance->root_object()) {
            // The topmost node of the chain is linked, so the whole scene tree of the unit hangs
            // under the holder. Its local matrix becomes the identity, which leaves the placement
            // to holder_.local alone.
            tvx::Object3D* const top = root->root();
            top->link(&holder_);
            top->local = tvx::Matrix4::identity();
            top->dirty = true;
        }
    }
    host_->keep_active(*spawned);
}

tvx::Unit* Unit::ensure_unit()
{
    if (tvx::Unit* const live = unit())
        return live;
    // One spawn attempt per update: a type that yields no unit is not asked
    // for again and again within a frame.
    if (failed_spawn_update_ == updates_)
        return nullptr;
    // A failure is stamped with the current update count. If update 5 fails, a render or script
    // call before the next update gets null at once; update 6 raises the count and one new attempt
    // is made. The stamp starts at UINT64_MAX, so a call before the first update may spawn as
    // well.
    create_unit();
    tvx::Unit* const made = unit();
    if (made == nullptr)
        failed_spawn_update_ = updates_;
    return made;
}

void Unit::release_unit()
{
    // Comes before the deletion, while the models can still take their own sources back.
    restore_shader_sources();
    // A unit the world keeps (a network client deletes nothing) must not
    // stay under the holder next to the view's next unit.
    if (unit() != nullptr) {
        // Walks a copy of the child list, so that unlinking a child cannot disturb the loop.
        for (tvx::Object3D* child : std::vector<tvx::Object3D*>(holder_.children)) {
            if (child != nullptr)
                child->unlink();
        }
    }
    if (owned_unit_ != nullptr) {
        // Ownership moves to a local first, so owned_unit_ is already empty while the host works.
        // Without a host the local frees the unit at the end of the block.
        std::unique_ptr<tvx::Unit> owned = std::move(owned_unit_);
        if (host_ != nullptr)
            host_->destroy_detached_unit(std::move(owned));
    } else if (tvx::Unit* const live = unit()) {
        if (host_ != nullptr)
            host_->delete_unit(*live);
    }
    unit_ = tvx::script::ScriptValue();
    unit_address_ = nullptr;
}

void Unit::set_unit(idstring type)
{
    // Setting the current type again keeps the live unit. A new type spawns nothing here; that is
    // left to ensure_unit(), whose limit of one failed attempt per update still holds.
    if (type == definition_.unit_type)
        return;
    definition_.unit_type = type;
    release_unit();
}

const tvx::Workspace* Unit::plane()
{
    // Its movie's workspace's, else the nearest plane above the widget in
    // the scene graph.
    const tvx::Workspace* found = nullptr;
    // The movie's plane wins; the walk up the parents runs only while nothing was found, and ends
    // at the first node that is a workspace.
    if (Movie* const owner = movie()) {
        if (Workspace* const workspace = owner->workspace())
            found = workspace->plane();
    }
    for (const tvx::Object3D* node = workspace_object_.parent; found == nullptr && node != nullptr;
         node = node->parent)
        found = dynamic_cast<const tvx::Workspace*>(node);
    return found;
}

tvx::Matrix4 Unit::placement()
{
    const tvx::Workspace* const plane = this->plane();
    if (plane == nullptr || !plane->screen)
        return view_placement_matrix(workspace_object_.world, workspace_object_.local);

    // Fits the model into the widget. With a widget size of 200 by 300 and bounds 4 wide and 2
    // high, sx is 50, sy is 150 and the depth axis takes their mean, 100. Without a live unit or
    // known bounds all three factors stay 1.
    tvx::Matrix4 m = workspace_object_.world;
    float sx = 1.0f;
    float sy = 1.0f;
    tvx::Vector3 minimum, maximum;
    tvx::Unit* const live = unit();
    if (live != nullptr && host_ != nullptr && host_->model_bounds(*live, minimum, maximum)) {
        const tvx::Vector2& extent = workspace_object_.size;
        const float ex = maximum.x - minimum.x;
        const float ey = maximum.y - minimum.y;
        // A flat extent keeps the scale of 1 on its axis.
        if (ex != 0.0f)
            sx = extent.x / ex;
        if (ey != 0.0f)
            sy = extent.y / ey;
    }
    const float scales[3] = {sx, sy, (sx + sy) * 0.5f};
    // Each of the first three rows is scaled by its own factor; row 3 and column 3 of the matrix
    // keep their values.
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column)
            m(row, column) *= scales[row];
    }
    return m;
}

void Unit::update()
{
    // Counted before anything else, since ensure_unit() compares against this number to allow a
    // new attempt.
    ++updates_;
    tvx::Unit* live = unit();
    if (live == nullptr) {
        // A hidden widget without a unit spawns none, so a view that is never shown costs no unit
        // unless a script asks for it.
        if (!is_visible())
            return;
        live = ensure_unit();
        if (live == nullptr)
            return;
    }
    tvx::UnitModel* const instance = live->model_instance();
    // A detached unit is switched through its instance, an attached one through the unit itself,
    // so the flag is read from the same place that the branches below write. They act only when it
    // disagrees with the widget's visibility, not on every frame.
    const bool enabled = detach_ && host_ != nullptr ? host_->instance_enabled(*live) : live->enabled();
    if (is_visible()) {
        if (!enabled) {
            if (detach_) {
                if (instance != nullptr) {
                    instance->set_visible(true);
                    instance->set_enabled(true);
                }
            } else {
                live->set_enabled(true);
                live->set_visible(true);
                if (instance != nullptr)
                    instance->set_visible(true);
            }
        }
        // The order matters: placement() reads the world matrix that this refreshes, and the
        // holder's tree is updated before a detached unit runs its own update. That update is
        // called here because the unit manager no longer does it; while hidden, the unit gets
        // none.
        workspace_object_.update();
        holder_.local = placement();
        holder_.dirty = true;
        holder_.update_tree();
        if (detach_) {
            live->update();
            live->post_update();
        }
    } else if (enabled) {
        if (detach_) {
            if (instance != nullptr) {
                instance->set_enabled(false);
                instance->set_visible(false);
            }
        } else {
            live->set_enabled(false);
            live->set_visible(false);
            if (instance != nullptr)
                instance->set_visible(false);
        }
    }
}

void Unit::render(tvx::RenderDevice& device)
{
    if (host_ == nullptr || !host_->has_camera(device))
        return;
    // May spawn, when the unit vanished since the last update. Changed colours are sent before the
    // drawing below, so they show in the same frame. An attached unit only gets its colours here,
    // as the world draws it.
    tvx::Unit* const live = ensure_unit();
    if (live == nullptr)
        return;
    if (colors_dirty_)
        apply_material_colors(*live);
    if (detach_)
        host_->draw_detached(*live, workspace_object_.sort_depth(), device);
}

void Unit::set_color(float alpha, float red, float green, float blue)
{
    // The arguments come alpha first, but connections store red, green, blue, alpha; the order is
    // changed here once for all branches.
    const float wanted[4] = {red, green, blue, alpha};
    if (applying_definition_) {
        Object::set_color(alpha, red, green, blue);
        return;
    }
    // With a target set, only the connections of that material change and the widget's own colour
    // stays. A name that no connection has changes nothing.
    if (!color_target_.empty()) {
        for (UnitDefinition::MaterialConnection& connection : definition_.connections) {
            if (connection.material == color_target_ && unit_view_colors_differ(connection.wanted, wanted)) {
                std::copy(std::begin(wanted), std::end(wanted), std::begin(connection.wanted));
                colors_dirty_ = true;
            }
        }
        return;
    }
    // Without a target the colour goes to the widget itself and also to the first connection, if
    // there is one.
    Object::set_color(alpha, red, green, blue);
    if (!definition_.connections.empty()) {
        UnitDefinition::MaterialConnection& first = definition_.connections.front();
        if (unit_view_colors_differ(first.wanted, wanted)) {
            std::copy(std::begin(wanted), std::end(wanted), std::begin(first.wanted));
            colors_dirty_ = true;
        }
    }
}

void Unit::material_color(idstring material, float (&rgba)[4]) const
{
    const UnitDefinition::MaterialConnection* found = nullptr;
    // Reads the wanted colour, not the applied one, so a script sees its change before the next
    // render sends it. An empty name without connections falls to the loop, finds nothing and
    // gives 1 for all channels.
    if (material.empty() && !definition_.connections.empty()) {
        found = &definition_.connections.front();
    } else {
        for (const UnitDefinition::MaterialConnection& connection : definition_.connections) {
            if (connection.material == material) {
                found = &connection;
                break;
            }
        }
    }
    for (int i = 0; i < 4; ++i)
        rgba[i] = found != nullptr ? found->wanted[i] : 1.0f;
}

void Unit::apply_material_colors(tvx::Unit& unit)
{
    for (UnitDefinition::MaterialConnection& connection : definition_.connections) {
        // `applied` holds what was last sent, so a change to one connection does not resend the
        // others.
        if (!unit_view_colors_differ(connection.wanted, connection.applied))
            continue;
        std::copy(std::begin(connection.wanted), std::end(connection.wanted), std::begin(connection.applied));
        if (host_ == nullptr)
            continue;
        // Colour and alpha go to separate variables, and an empty name skips its half, so a
        // connection can drive just one of them.
        if (!connection.color_variable.empty())
            host_->set_material_variable(
                unit, connection.material, connection.color_variable,
                tvx::script::ClassVector3::make_value(
                    tvx::Vector3{connection.wanted[0], connection.wanted[1], connection.wanted[2]}));
        if (!connection.alpha_variable.empty())
            host_->set_material_variable(unit, connection.material, connection.alpha_variable,
                                         tvx::script::ScriptValue(connection.wanted[3]));
    }
    colors_dirty_ = false;
}

// ------------------------------------------------------------ script members

tvx::script::ScriptValue Unit::script_unit()
{
    // Asking for the unit can spawn it, even while the widget is hidden; the script gets an empty
    // value when none can be made.
    tvx::Unit* const live = ensure_unit();
    return live != nullptr ? tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(live))
                           : tvx::script::ScriptValue();
}

void Unit::script_set_material_color(idstring material, float alpha, float red, float green, float blue)
{
    // The target is set only for this one call and cleared again below; if it stayed, later plain
    // set_color() calls would go to this material instead of the widget. An empty material name
    // sets no target, so the widget's own colour changes too.
    set_color_target(material);
    set_color(alpha * unit_view_color_scale, red * unit_view_color_scale, green * unit_view_color_scale,
              blue * unit_view_color_scale);
    set_color_target(idstring());
}

float Unit::script_material_alpha(idstring material)
{
    float rgba[4];
    material_color(material, rgba);
    // Back to the script range: a stored 0.2 reads as 51. A material without a connection reads as
    // 255 in each channel.
    return rgba[3] * 255.0f;
}

float Unit::script_material_red(idstring material)
{
    float rgba[4];
    material_color(material, rgba);
    return rgba[0] * 255.0f;
}

float Unit::script_material_green(idstring material)
{
    float rgba[4];
    material_color(material, rgba);
    return rgba[1] * 255.0f;
}

float Unit::script_material_blue(idstring material)
{
    float rgba[4];
    material_color(material, rgba);
    return rgba[2] * 255.0f;
}

float Unit::script_aspect()
{
    // Width over height of the model bounds, so bounds 4 wide and 2 high give 2. May spawn the
    // unit to find out; 0 means that there is no unit or no known bounds.
    tvx::Unit* const live = ensure_unit();
    tvx::Vector3 minimum, maximum;
    if (live == nullptr || host_ == nullptr || !host_->model_bounds(*live, minimum, maximum))
        return 0.0f;
    const float ey = maximum.y - minimum.y;
    // Flat bounds have no aspect.
    return ey != 0.0f ? (maximum.x - minimum.x) / ey : 0.0f;
}

} // namespace gui
