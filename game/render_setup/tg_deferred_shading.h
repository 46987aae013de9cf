#pragma once
// The texture-generator step that adds the scene's dynamic lights to an
// image: every enabled, non-black light that the camera can see is drawn,
// nearest first and directional lights last, as its light volume (a model
// from a geometry file for omni and spot lights, the full-target square for
// directional ones) with a template chosen by the light's type and specular
// property. The step's own shader variables hand the light's view-space
// values to the shaders; the effect's input targets reach them through the
// combiner-style texture slots.
//
// Each volume is drawn with depth test and a cull side and depth function
// that depend on whether the camera's near plane cuts into the volume. On
// devices that offer the depth-bounds test ("nv_depth_bound" of the render
// capabilities) the test is switched on and limited to the depth range the
// volume can touch (a volume that ends at or before the near plane leaves
// the bounds as they were). The states the step writes (the depth-bounds
// switch and bounds, depth test, cull side, depth function) stay as set
// when it ends.

#include "render/texture_loader.h"
#include "render_setup/tg_modifiers.h"
#include "scene/object_database.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tvx {
class Camera;
class Light;
class LightSet;
class Model;
class Object3D;
class RenderSettings;
} // namespace tvx

namespace tg {

// What the step needs of the scene it lights: the set of lights to draw
// (the World's). The World provides it; without one the step draws nothing.
class DeferredShadingScene
{
  public:
    virtual ~DeferredShadingScene() = default;
    virtual tvx::LightSet* deferred_lights() = 0;
};

// The scene every deferred shading step lights (null: none).
void set_deferred_shading_scene(DeferredShadingScene* scene);
DeferredShadingScene* deferred_shading_scene();

class DeferredShadingModifierParameters : public CombinerModifierParameters
{
  public:
    bool read(const tvx::XMLNode& element, std::string& problem) override;
    std::unique_ptr<Modifier> create_modifier(EffectInstanceInterface& instance) override;

    tvx::script::idstring omni_rt;
    tvx::script::idstring omni_specular_rt;
    tvx::script::idstring omni_cube_projection_rt;
    tvx::script::idstring spot_rt;
    tvx::script::idstring spot_specular_rt;
    tvx::script::idstring directional_rt;
    tvx::script::idstring directional_specular_rt;
    tvx::script::idstring geometry_file;
    tvx::script::idstring omni_geometry;
    tvx::script::idstring spot_geometry;
    tvx::script::idstring omni_attenuation_lookup;
    tvx::script::idstring spot_attenuation_lookup;
};

// The named nodes of one object-database file; owns every object read.
class DeferredGeometryFile
{
  public:
    DeferredGeometryFile() = default;
    ~DeferredGeometryFile();
    DeferredGeometryFile(const DeferredGeometryFile&) = delete;
    DeferredGeometryFile& operator=(const DeferredGeometryFile&) = delete;

    // Reads the file through the virtual file system. A missing file leaves
    // the map empty and says so in `problem`; the object reader's error on a
    // damaged one passes on, with nothing of it kept.
    void load(const std::string& path);
    tvx::Object3D* find(tvx::script::idstring name) const;

    std::map<tvx::script::idstring, tvx::Object3D*> named;
    std::string problem;

  private:
    tvx::ObjectDatabase database_;
};

class DeferredShadingModifier : public Modifier
{
  public:
    // Render states the step writes (Direct3D numbering).
    enum State : std::uint32_t
    {
        z_enable = 7,
        cull_mode = 22,
        z_func = 23,
        depth_bounds_switch = 180,
        depth_bounds_min = 182,
        depth_bounds_max = 183,
    };
    // The value of the switch state that turns the depth-bounds test on.
    static constexpr std::uint32_t depth_bounds_on = 0x4244564E;

    // The light's values for the shaders.
    class DeferredCustomSP : public tvx::CustomSP
    {
      public:
        explicit DeferredCustomSP(DeferredShadingModifier* modifier) : modifier(modifier) {}
        std::uint32_t variable_kind(tvx::script::idstring name) const override;
        float float_value(tvx::script::idstring name) const override;
        const tvx::Vector3& vector3_value(tvx::script::idstring name) const override;
        const tvx::Matrix4& matrix4_value(tvx::script::idstring name) const override;
        tvx::Texture* texture_value(tvx::script::idstring name) const override;

        DeferredShadingModifier* modifier;
        const tvx::Light* light = nullptr;
        const tvx::Camera* camera = nullptr;
        const tvx::LightSet* lights = nullptr;

      private:
        mutable tvx::Vector3 vector_answer_;
        mutable tvx::Matrix4 matrix_answer_;
    };

    // The depth-bounds capability of the device, read from the caps of the
    // frame's record the first time it is asked for and kept.
    static bool depth_bounds_capability(const tvx::RenderSettings* settings);
    // Reads it again at the next request (a new device).
    static void forget_capabilities();

    DeferredShadingModifier(DeferredShadingModifierParameters& parameters, EffectInstanceInterface& instance);
    ~DeferredShadingModifier() override;

    tvx::CustomSP* custom_sp() override { return &deferred_sp; }
    void run(EffectInstanceInterface& instance, tvx::RenderDevice& device) override;

    // The lights of the set to draw with the camera, nearest first and
    // directional lights last: the key is the squared distance from the
    // camera, the largest float for directional lights.
    static std::vector<std::pair<const tvx::Light*, float>>
    collect_lights(const tvx::LightSet& set, const tvx::Camera& camera, const tvx::Light* shadow_light);

    enum TemplateIndex
    {
        omni_template,
        omni_specular_template,
        omni_cube_projection_template,
        directional_template,
        directional_specular_template,
        spot_template,
        spot_specular_template,
        template_count
    };

    DeferredCustomSP deferred_sp{this};
    std::vector<tvx::Texture*> textures = std::vector<tvx::Texture*>(14, nullptr);
    SquareGeometry square;
    const tvx::RenderTemplate* templates[template_count] = {};
    std::uint32_t template_generation = 0;
    DeferredShadingModifierParameters& deferred_parameters;
    DeferredGeometryFile geometry_file;
    tvx::Model* omni_geometry = nullptr;
    tvx::Model* spot_geometry = nullptr;
    tvx::Texture* spot_attenuation_texture = nullptr;
    tvx::Texture* omni_attenuation_texture = nullptr;
    tvx::TextureLoader loader;

  private:
    void look_up_templates();
    void draw_omni(EffectInstanceInterface& instance, tvx::RenderDevice& device, const tvx::Light& light,
                   const tvx::Camera& camera, bool depth_bounds);
    void draw_spot(EffectInstanceInterface& instance, tvx::RenderDevice& device, const tvx::Light& light,
                   const tvx::Camera& camera, bool depth_bounds);
};

} // namespace tg
