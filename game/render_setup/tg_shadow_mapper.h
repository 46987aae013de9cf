#pragma once
// The texture-generator step that renders the shadow map of the scene's
// global shadow light: an orthographic camera along the light, fitted
// around the near part of the view, draws the shadow casters with the
// "shadow_caster" technique, and the light keeps the camera's
// view-projection matrix for the receivers.
#include "render_setup/tg_modifiers.h"

#include "scene/camera.h"
#include "scene/render_targets.h"

#include <vector>

namespace tvx {
class Light;
class RenderSettings;
class Renderable;
} // namespace tvx

namespace tg {

// What the shadow mapper needs of the scene it draws: the light whose
// shadows it renders and the objects that cast them as seen from a camera.
// The World provides it; without one the step draws no caster.
class ShadowMapperScene
{
  public:
    virtual ~ShadowMapperScene() = default;
    virtual tvx::Light* global_shadow_caster() = 0;
    // Appends the casters visible from the camera, in drawing order.
    virtual void cull_casters(const tvx::Camera& camera, std::vector<tvx::Renderable*>& casters) = 0;
};

// The scene every shadow mapper draws (null: none).
void set_shadow_mapper_scene(ShadowMapperScene* scene);
ShadowMapperScene* shadow_mapper_scene();

class ShadowMapperParameters : public ModifierParameters
{
  public:
    std::unique_ptr<Modifier> create_modifier(EffectInstanceInterface& instance) override;
};

class ShadowMapperModifier : public Modifier
{
  public:
    enum class Technique
    {
        nvidia_shadow_buffer,
        ati_depth_texture,
        depth_as_colour
    };
    struct Capabilities
    {
        bool nv_shadow_buffer = false;
        bool nv_null_render_target = false;
        bool ati_depth_texture = false;
        Technique technique() const;
    };

    // The device's shadow capabilities, read from the caps of `settings`
    // the first time they are asked for and kept for the process.
    static const Capabilities& capabilities(const tvx::RenderSettings* settings);
    // Reads them again at the next request (a new device).
    static void forget_capabilities();

    ShadowMapperModifier(ModifierParameters& parameters, EffectInstanceInterface& instance);
    ~ShadowMapperModifier() override;

    void run(EffectInstanceInterface& instance, tvx::RenderDevice& device) override;

    // Places the orthographic camera along the light's direction (third row
    // of its world matrix) at the view camera's position and fits its box
    // around the view's slice from `start` to `end` past its near range,
    // reaching `reach` back towards the light.
    static void fit_shadow_camera(tvx::Camera& shadow, const tvx::Matrix4& light_world, const tvx::Camera& view,
                                  float start, float end, float reach, float horizontal_scale,
                                  float vertical_scale);

    tvx::Light* light = nullptr;
    tvx::Camera shadow_camera;
    tvx::SimpleRenderTarget depth_target;
    tvx::SimpleRenderTarget colour_target;
    // The layer configuration's "shadow_depth"; without it the step is
    // inert.
    tvx::Texture* shadow_depth = nullptr;
    Technique technique;

  private:
    tvx::RenderDevice* uploaded_to_ = nullptr;
};

// Grows the light's shadow matrices to index + 1 entries (new entries the
// identity) and stores the matrix at the index.
void set_light_shadow_matrix(tvx::Light& light, std::size_t index, const tvx::Matrix4& matrix);

} // namespace tg
