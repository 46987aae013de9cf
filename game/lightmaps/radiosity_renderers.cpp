#include "lightmaps/radiosity_renderers.h"

#include "lightmaps/radiosity_views.h"

#include "render/device/render_device.h"
#include "render/model.h"
#include "render/render_settings.h"

#include <cstring>

namespace tvx::lightmaps {

namespace {

constexpr std::uint32_t colour_target_format = 18;
constexpr std::uint32_t depth_target_format = 19;
constexpr std::uint32_t clear_all = 7;
constexpr std::uint32_t clear_depth_stencil = 6;

// The device's viewport, to be put back when a render ends.
class ViewportScope
{
  public:
    explicit ViewportScope(RenderDevice& device) : device_(device)
    {
        if (const float* viewport = device.viewport())
            std::memcpy(saved_, viewport, sizeof saved_);
    }
    ~ViewportScope() { device_.set_viewport(saved_[0], saved_[1], saved_[2], saved_[3]); }
    ViewportScope(const ViewportScope&) = delete;
    ViewportScope& operator=(const ViewportScope&) = delete;

  private:
    RenderDevice& device_;
    float saved_[4] = {0.0f, 0.0f, 1.0f, 1.0f};
};

// The widescreen view scales at 1 while a renderer draws square faces.
class ViewScaleScope
{
  public:
    explicit ViewScaleScope(RenderSettings* global) : saved_(camera_view_scales())
    {
        camera_view_scales() = ViewScales{};
        if (global != nullptr)
            global->horizontal_view_scale = global->vertical_view_scale = 1.0f;
    }
    ~ViewScaleScope() { camera_view_scales() = saved_; }
    ViewScaleScope(const ViewScaleScope&) = delete;
    ViewScaleScope& operator=(const ViewScaleScope&) = delete;

  private:
    ViewScales saved_;
};

void set_up_background_camera(Camera& background, const Camera& main)
{
    background.fov = main.fov;
    background.aspect = main.aspect;
    background.width_multiplier = main.width_multiplier;
    background.near_range = 10.0f;
    background.far_range = 400000.0f;
    background.set_local_position({0.0f, 0.0f, 0.0f});
}

} // namespace

void place_radiosity_camera(Camera& camera, const GQuat& rotation, const Vector3& position)
{
    camera.local = rotation.to_matrix();
    camera.local.set_translation(position);
    camera.dirty = true;
    camera.update();
}

RadiosityGenerator::Renderer::Renderer(RadiosityGenerator* generator, float scale_width, float scale_height)
    : generator(generator), target_scale{scale_width, scale_height}
{
    main_camera.width_multiplier = 1.0f;
    main_camera.near_range = 1.0f;
}

RadiosityGenerator::Renderer::~Renderer()
{
    SharedValues& shared = shared_values();
    if (shared.renderer_camera == &main_camera)
        shared.renderer_camera = nullptr;
}

void RadiosityGenerator::Renderer::set_resolution(std::int32_t resolution)
{
    if (resolution < 1 || resolution > max_resolution)
        return;
    const auto width = std::uint32_t(float(resolution) * target_scale[0]);
    const auto height = std::uint32_t(float(resolution) * target_scale[1]);
    colour_target.reset();
    colour_target = std::make_unique<SimpleRenderTarget>(colour_target_format, width, height);
    colour_target->disable_clear = true;
    depth_target.reset();
    depth_target = std::make_unique<SimpleRenderTarget>(depth_target_format, width, height);
    depth_target->disable_clear = true;
}

void RadiosityGenerator::Renderer::begin_render(RenderDevice& device, const Vector3& position)
{
    if (RenderSettings* global = RenderSettings::global()) {
        global->camera = &main_camera;
        global->render_target = colour_target.get();
    }
    device.set_render_target(0, colour_target.get());
    device.set_depth_buffer(depth_target.get());
    main_camera.set_local_position(position);
    device.set_viewport(0.0f, 0.0f, 1.0f, 1.0f);
    device.clear(clear_all);
}

RadiosityGenerator::HemisphereRenderer::HemisphereRenderer(RadiosityGenerator* generator)
    : Renderer(generator, 1.0f, 1.0f)
{
    main_camera.fov = 3.1398473f;
    main_camera.far_range = 100000.0f;
    shared_values().renderer_camera = &main_camera;
}

void RadiosityGenerator::HemisphereRenderer::render(RenderDevice& device, const Patch& patch)
{
    if (colour_target == nullptr)
        return;
    RenderSettingsScope settings;
    begin_render(device, patch.position);
    place_radiosity_camera(main_camera, look_at_rotation({}, patch.normal, hemisphere_up(patch.normal)),
                           patch.position);
    generator->render_scene(main_camera, main_camera, &patch);
}

RadiosityGenerator::HemicubeRenderer::HemicubeRenderer(RadiosityGenerator* generator)
    : Renderer(generator, 2.0f, 2.0f)
{
    main_camera.fov = 1.5707964f;
    main_camera.aspect = 1.0f;
    set_up_background_camera(background_camera, main_camera);
    main_camera.far_range = 10000.0f;
    shared_values().renderer_camera = &main_camera;
}

RadiosityGenerator::HemicubeRenderer::~HemicubeRenderer() = default;

void RadiosityGenerator::HemicubeRenderer::render(RenderDevice& device, const Patch& patch)
{
    if (colour_target == nullptr)
        return;
    RenderSettingsScope settings;
    ViewScaleScope scales(settings.global);
    ViewportScope viewport(device);
    begin_render(device, patch.position);
    SharedValues& shared = shared_values();
    for (const HemicubeFace& face : hemicube_faces(patch.normal)) {
        shared.clip_scale = face.clip_scale;
        shared.clip_offset = face.clip_offset;
        device.set_viewport(face.viewport[0], face.viewport[1], face.viewport[2], face.viewport[3]);
        const GQuat rotation = look_at_rotation({}, face.direction, face.up);
        place_radiosity_camera(background_camera, rotation, {0.0f, 0.0f, 0.0f});
        place_radiosity_camera(main_camera, rotation, patch.position);
        if (face.plane >= 0) {
            const Vector3 axis = main_camera.world.row(face.plane_axis);
            main_camera.view_volume[face.plane].normal = axis * face.plane_sign;
        }
        generator->render_scene(main_camera, background_camera, &patch);
    }
}

RadiosityGenerator::CubemapRenderer::CubemapRenderer(RadiosityGenerator* generator)
    : Renderer(generator, 1.0f, 1.0f)
{
    main_camera.fov = 1.5707964f;
    main_camera.aspect = 1.0f;
    main_camera.far_range = 100000.0f;
    set_up_background_camera(background_camera, main_camera);
    shared_values().renderer_camera = &main_camera;
}

RadiosityGenerator::CubemapRenderer::~CubemapRenderer() = default;

void RadiosityGenerator::CubemapRenderer::render(RenderDevice& device, const Patch& patch)
{
    if (colour_target == nullptr)
        return;
    RenderSettingsScope settings;
    ViewScaleScope scales(settings.global);
    ViewportScope viewport(device);
    begin_render(device, patch.position);
    SharedValues& shared = shared_values();
    shared.clip_scale = {1.0f, 1.0f, 0.0f};
    shared.clip_offset = {0.0f, 0.0f, 0.0f};
    static const Vector3 directions[6] = {{1, 0, 0},  {-1, 0, 0}, {0, 1, 0},
                                          {0, -1, 0}, {0, 0, 1},  {0, 0, -1}};
    if (face_index < 0 || face_index > 5)
        return;
    const Vector3& direction = directions[face_index];
    const Vector3 up = face_index < 4 ? Vector3{0.0f, 0.0f, 1.0f} : Vector3{0.0f, 1.0f, 0.0f};
    shared.patch_normal = direction;
    const GQuat rotation = look_at_rotation({}, direction, up);
    place_radiosity_camera(main_camera, rotation, patch.position);
    place_radiosity_camera(background_camera, rotation, {0.0f, 0.0f, 0.0f});
    generator->render_scene(main_camera, background_camera, nullptr);
}

bool RadiosityGenerator::render_scene(Camera& main_camera, Camera& background_camera, const Patch* patch)
{
    if (device == nullptr)
        return false;
    RenderDevice& d = *device;
    RenderSettingsScope settings;
    const bool immediate = d.immediate_mode();
    const auto draw = [&d](const ModelBakeState& state) {
        if (state.ignore_materials)
            state.model->render_with(d, state.render_template);
        else
            state.model->render(d);
    };
    if (!underlay_bake_states.empty()) {
        d.begin_scene();
        d.set_immediate_mode(true);
        if (settings.global != nullptr)
            settings.global->camera = &background_camera;
        for (const ModelBakeState& state : underlay_bake_states)
            if (state.model != nullptr)
                draw(state);
        d.clear(clear_depth_stencil);
        d.end_scene();
    }
    d.begin_scene();
    d.set_immediate_mode(false);
    if (settings.global != nullptr)
        settings.global->camera = &main_camera;
    for (const ModelBakeState& state : model_bake_states) {
        if (state.model == nullptr)
            continue;
        if (patch != nullptr && patch->baked_model != nullptr &&
            !may_see_model(state.model->name, restricted_names, *patch->baked_model))
            continue;
        if (!model_in_view(main_camera.view_volume, main_camera.view, state.model->bounding_volume(),
                           state.model->world))
            continue;
        draw(state);
    }
    d.end_scene();
    d.set_immediate_mode(immediate);
    return immediate;
}

} // namespace tvx::lightmaps
