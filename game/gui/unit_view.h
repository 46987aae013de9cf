#pragma once
// gui::Unit: a view that shows a live game unit inside a GUI workspace.
//
// The view spawns a unit of its definition's type through the world, takes
// the unit's top scene object under a holder node of its own and, every
// frame while shown, enables the unit and places the holder on the
// widget's transform (on a screen plane the type's model bounds are scaled
// to the widget's size; elsewhere the unit keeps its natural size times the
// widget's own scale). While hidden the unit is disabled once.
//
// Detached (the default) the unit leaves the world's unit manager, which no
// longer updates or draws it: the view owns it, updates it, draws it in its
// own render pass with the widget's sort depth, and gives it back to the
// world's factory when it lets it go. Attached, the unit stays a world unit
// that the view only moves, enables, disables and colours; the view holds
// it by a script reference, so a unit the world deleted reads as none.
//
// On a plane in screen mode or with its billboard flag set, the atoms of
// the unit's models are drawn through wrappers that take the camera
// matrices from the workspace; whenever the view lets a unit go, each atom
// of a model still alive gets its own source back before the wrappers are
// freed.
//
// Colours given to the widget can be routed to named shader variables of
// the unit's materials (`connect_material` children); they are sent at the
// next render when they changed.
//
// A spawn that yields no unit (an unknown type, a network client) leaves
// the view empty: nothing is placed or drawn, and spawning is tried again at
// most once per update. The world is reached through a narrow host
// interface; the default host is the world that owns the widget's GUI root.
// Main thread only.

#include <cstdint>
#include <memory>
#include <vector>

#include "gui/object.h"
#include "gui/object_definition.h"
#include "render/render_settings.h"
#include "render/workspace_object.h"
#include "scene/object3d.h"
#include "script/script_bound.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"

namespace tvx {
class Model;
class Workspace;
class RenderDevice;
class SceneManager;
class Unit;
class XMLNode;
} // namespace tvx

namespace gui {

// What a unit view needs of the world and of a unit's scene-model
// instance.
class UnitViewHost
{
  public:
    virtual ~UnitViewHost() = default;
    // A new unit of the type at the origin, unrotated, without script data;
    // null when none was made.
    virtual tvx::Unit* spawn_unit(tvx::script::idstring type) = 0;
    // Deletes a unit that is still the world's.
    virtual void delete_unit(tvx::Unit& unit) = 0;
    // Takes the unit out of the unit manager and deletes its instance's
    // render objects (it is then drawn directly); the caller owns it.
    virtual std::unique_ptr<tvx::Unit> detach_unit(tvx::Unit& unit) = 0;
    // Frees a unit that detach_unit handed out.
    virtual void destroy_detached_unit(std::unique_ptr<tvx::Unit> unit) = 0;
    // Keeps the unit's instance always active and its bodies keyframed.
    virtual void keep_active(tvx::Unit& unit) = 0;
    // The enabled flag of the unit's instance.
    virtual bool instance_enabled(tvx::Unit& unit) = 0;
    // The model bounds of the scene-model description of the unit's type;
    // false when there are none.
    virtual bool model_bounds(tvx::Unit& unit, tvx::Vector3& minimum, tvx::Vector3& maximum) = 0;
    // Sets a shader variable of the unit's material of the name; a material
    // or variable the unit does not have is left alone.
    virtual void set_material_variable(tvx::Unit& unit, tvx::script::idstring material,
                                       tvx::script::idstring variable,
                                       const tvx::script::ScriptValue& value) = 0;
    // Gives every model of the unit's instance the depth, then draws the
    // instance when the unit is visible.
    virtual void draw_detached(tvx::Unit& unit, float sort_depth, tvx::RenderDevice& device) = 0;
    // Whether the record the device draws with has a current camera.
    virtual bool has_camera(const tvx::RenderDevice& device) = 0;
    // The models among the drawable objects of the unit's instance.
    virtual std::vector<tvx::Model*> models(tvx::Unit& unit) = 0;
};

// The host over a scene's world; null when the scene is no world.
std::unique_ptr<UnitViewHost> make_world_unit_view_host(tvx::SceneManager* scene);
// The host over the game's World; null while there is none.
std::unique_ptr<UnitViewHost> make_world_unit_view_host();

class UnitDefinition : public ObjectDefinition
{
  public:
    struct MaterialConnection
    {
        tvx::script::idstring material;
        tvx::script::idstring color_variable;
        tvx::script::idstring alpha_variable;
        // red, green, blue, alpha
        float wanted[4] = {1000.0f, 1000.0f, 1000.0f, 1000.0f};
        float applied[4] = {1000.0f, 1000.0f, 100.0f, 1000.0f};
    };

    void parse(const tvx::XMLNode& element) override;
    Object* create(tvx::script::idstring type, NamespaceElement* parent, tvx::script::idstring name) override;

    tvx::script::idstring unit_type;
    bool detach = true;
    std::vector<MaterialConnection> connections;
};

class Unit : public tvx::script::ScriptBound<Unit, Object>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xB7EE85EC;
    static constexpr const char* script_class_name = "gui::Unit";
    static constexpr const char* script_type_name = "Unit";
    static constexpr const char* script_signature_name = "gui::Unit";

    // Draws a model atom of the unit with the workspace's camera: every
    // facet but the transform is the wrapped source's; the transform takes
    // the object's own matrix from the wrapped source and the two camera
    // matrices from the widget's workspace object.
    class PatchedShaderParameterSource final : public tvx::ShaderParameterSource, public tvx::TransformSP
    {
      public:
        PatchedShaderParameterSource(tvx::ShaderParameterSource* wrapped, tvx::WorkspaceObject* object);

        tvx::RasterizerSP* rasterizer() override { return wrapped_->rasterizer(); }
        tvx::TransformSP* transform() override { return this; }
        tvx::LightSP* light() override { return wrapped_->light(); }
        tvx::LinearFogSP* linear_fog() override { return wrapped_->linear_fog(); }
        tvx::ExponentialFogSP* exponential_fog() override { return wrapped_->exponential_fog(); }
        tvx::MatrixBlendingSP* matrix_blending() override { return wrapped_->matrix_blending(); }
        void* reserved_1() override { return wrapped_->reserved_1(); }
        void* reserved_2() override { return wrapped_->reserved_2(); }
        tvx::Texture* texture(std::uint32_t slot) override { return wrapped_->texture(slot); }
        tvx::CustomSP* custom() override { return wrapped_->custom(); }
        tvx::BoundingVolumeSP* bounding_volume() override { return wrapped_->bounding_volume(); }

        const tvx::Matrix4& world_matrix() const override;
        const tvx::Matrix4& view_matrix() const override;
        const tvx::Matrix4& projection_matrix() const override;

        tvx::ShaderParameterSource* wrapped() const { return wrapped_; }

      private:
        tvx::ShaderParameterSource* wrapped_;
        tvx::WorkspaceObject* object_;
    };

    Unit(tvx::script::idstring type, NamespaceElement* parent, const UnitDefinition& definition,
         tvx::script::idstring name);
    ~Unit() override;
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    std::uint32_t type_id() const override { return script_class_id; }
    static void register_members(tvx::script::MemberTable& table);

    void set_color(float alpha, float red, float green, float blue) override;
    void set_color_target(tvx::script::idstring target) override { color_target_ = target; }
    void update() override;
    void render(tvx::RenderDevice& device) override;

    // Spawns a unit (null: none) and takes it under the holder.
    void create_unit();
    // A new type: the live unit goes; the next shown update spawns one.
    void set_unit(tvx::script::idstring type);
    // The wanted colour of the material's first connection, or of the first
    // connection for the empty name; (1, 1, 1, 1) when none.
    void material_color(tvx::script::idstring material, float (&rgba)[4]) const;
    void apply_material_colors(tvx::Unit& unit);
    // Wraps the source of every atom of the unit's models (after dropping
    // the wrappers made before).
    void patch_shader_sources(tvx::Unit& unit);
    // Puts each patched atom's own source back (for models still alive),
    // then deletes the wrappers.
    void restore_shader_sources();
    std::size_t patched_source_count() const { return patched_.size(); }

    // The live unit, or null.
    tvx::Unit* unit() const;
    UnitViewHost* host() const { return host_; }
    // The world reached for a view made outside a GUI root (not owned).
    void set_host(UnitViewHost* host) { host_ = host; }
    const UnitDefinition& definition() const { return definition_; }
    bool detached() const { return detach_; }
    bool colors_dirty() const { return colors_dirty_; }
    tvx::script::idstring color_target() const { return color_target_; }
    const tvx::Object3D& holder() const { return holder_; }
    tvx::EmptyWorkspaceObject& empty_object() { return workspace_object_; }

    // Script members.
    tvx::script::ScriptValue script_unit();
    void script_set_material_color(tvx::script::idstring material, float alpha, float red, float green,
                                   float blue);
    float script_material_alpha(tvx::script::idstring material);
    float script_material_red(tvx::script::idstring material);
    float script_material_green(tvx::script::idstring material);
    float script_material_blue(tvx::script::idstring material);
    void script_set_unit(tvx::script::idstring type) { set_unit(type); }
    float script_aspect();

  private:
    // Spawns when no unit is live and no spawn was tried in this update.
    tvx::Unit* ensure_unit();
    // Lets the live unit go (deleted through the world, or freed when the
    // view owns it).
    void release_unit();
    tvx::Matrix4 placement();
    // The plane the widget is drawn on, or null.
    const tvx::Workspace* plane();

    // One patched atom: where it is, what it had, and the wrapper it has.
    struct PatchedAtom
    {
        tvx::script::ScriptValue model_reference;
        tvx::Model* model = nullptr;
        bool full = false;
        std::size_t index = 0;
        std::unique_ptr<PatchedShaderParameterSource> source;
    };

    tvx::EmptyWorkspaceObject workspace_object_;
    tvx::Object3D holder_;
    // The shown unit: a reference that reads false once the unit is gone.
    tvx::script::ScriptValue unit_;
    tvx::Unit* unit_address_ = nullptr;
    // A detached unit, owned.
    std::unique_ptr<tvx::Unit> owned_unit_;
    UnitDefinition definition_;
    bool detach_ = true;
    bool colors_dirty_ = true;
    bool applying_definition_ = false;
    tvx::script::idstring color_target_;
    std::vector<PatchedAtom> patched_;
    UnitViewHost* host_ = nullptr;
    std::unique_ptr<UnitViewHost> own_host_;
    // The update count of the last spawn attempt that yielded nothing.
    std::uint64_t updates_ = 0;
    std::uint64_t failed_spawn_update_ = UINT64_MAX;
};

} // namespace gui
