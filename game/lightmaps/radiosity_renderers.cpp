/*
 * Computes the light that surface patches gather by drawing the scene as each patch sees it and
 * reducing that view to one colour. RadiosityGenerator::render_patch drives the work: it puts the
 * baked and underlay models into bake states, then for each patch has the renderer draw, weights
 * the view, averages it and stores the result. A renderer places its cameras and calls back into
 * render_scene, once or once per face, which draws from the generator's two bake state lists. The
 * renderers also pass per-view values on through shared_values(). set_resolution has to make the
 * targets before a render draws anything, and end_bake_states has to follow every setup so that
 * the models get their own look back.
 */
#include "lightmaps/radiosity_renderers.h"

#include "lightmaps/energy_file.h"
#include "lightmaps/radiosity_gathering.h"
#include "lightmaps/radiosity_views.h"

#include "render/device/render_device.h"
#include "render/model.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "render_setup/layer_manager.h"
#include "scene/debug_lines.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace tvx::lightmaps {

namespace {

// Also the format of the weight image, whose texels set_resolution writes as four floats.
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
        // When the device reports no viewport, the defaults below stay and the full target is what
        // gets restored.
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

// The widescreen view scales at 1 while a renderer draws square faces: in
// the record it draws with and in the global one, whose scales cameras
// project with (the global record's are put back at the end; the drawn
// record's scope restores its own).
class ViewScaleScope
{
  public:
    explicit ViewScaleScope(RenderSettings* drawn) : global_(RenderSettings::global())
    {
        // The drawn record may be the global one itself, so the scales are saved before either
        // record is written.
        if (global_ != nullptr) {
            saved_ = {global_->horizontal_view_scale, global_->vertical_view_scale};
            global_->horizontal_view_scale = global_->vertical_view_scale = 1.0f;
        }
        if (drawn != nullptr)
            drawn->horizontal_view_scale = drawn->vertical_view_scale = 1.0f;
    }
    ~ViewScaleScope()
    {
        // Restores only while the same global record is in place. If another was installed during
        // the render, the old pointer is not written through.
        if (global_ != nullptr && global_ == RenderSettings::global()) {
            global_->horizontal_view_scale = saved_.x;
            global_->vertical_view_scale = saved_.y;
        }
    }
    ViewScaleScope(const ViewScaleScope&) = delete;
    ViewScaleScope& operator=(const ViewScaleScope&) = delete;

  private:
    RenderSettings* global_;
    ViewScales saved_;
};

// Gives the background camera the main camera's projection shape but its own depth range, and
// keeps it at the origin, so what it draws turns with the view without shifting from patch to
// patch. The main camera's field of view, aspect and width multiplier must be set before the call;
// its ranges are not copied and may change afterwards.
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

// Writes the local matrix directly, so the camera has to be marked dirty and updated here: callers
// read its world matrix and view volume straight afterwards. The translation goes in after the
// rotation because assigning the matrix replaces the whole of it.
void place_radiosity_camera(Camera& camera, const GQuat& rotation, const Vector3& position)
{
    camera.local = rotation.to_matrix();
    camera.local.set_translation(position);
    camera.dirty = true;
    camera.update();
}

// The scales multiply the resolution given to set_resolution: with 2 and 2, a resolution of 64
// makes 128 x 128 targets. No target exists until then, and the renderers' render methods return
// early.
RadiosityGenerator::Renderer::Renderer(RadiosityGenerator* generator, float scale_width, float scale_height,
                                       Weighting weighting)
    : generator(generator), target_scale{scale_width, scale_height}, weighting(weighting)
{
    main_camera.width_multiplier = 1.0f;
    main_camera.near_range = 1.0f;
}

RadiosityGenerator::Renderer::~Renderer()
{
    // The device was handed the address of a member of this object, so it must drop the texture
    // before that member is destroyed.
    if (RenderDevice* device = generator->bake_device(); device != nullptr && weight_texture_used)
        device->forget_texture(&weight_texture);
    SharedValues& shared = shared_values();
    // Another renderer may have registered its own camera since, and that one must stay.
    if (shared.renderer_camera == &main_camera)
        shared.renderer_camera = nullptr;
}

void RadiosityGenerator::Renderer::set_resolution(std::int32_t resolution)
{
    // Targets of at least one texel (the halving chain is then empty); a
    // resolution whose targets the device could not make (the hemicube's
    // are 2n x 2n) keeps the targets there are.
    resolution = std::max(resolution, 1);
    // The sizes are compared as doubles before any conversion, since converting a float too large
    // for the integer type is undefined. The negated test also turns away a size that is not a
    // number.
    const double largest = double(largest_render_target_side(generator->bake_device()));
    const double scaled_width = std::trunc(double(float(resolution) * target_scale[0]));
    const double scaled_height = std::trunc(double(float(resolution) * target_scale[1]));
    if (!(scaled_width <= largest && scaled_height <= largest))
        return;
    const auto width = std::uint32_t(scaled_width);
    const auto height = std::uint32_t(scaled_height);
    // The old target is released before the new one is made, so the two never take up memory
    // together.
    colour_target.reset();
    colour_target = std::make_unique<SimpleRenderTarget>(colour_target_format, width, height);
    // weight_view sets this target again after the scene was drawn and works on what is there, so
    // setting it must not wipe it. begin_render does the clearing explicitly.
    colour_target->disable_clear = true;
    depth_target.reset();
    depth_target = std::make_unique<SimpleRenderTarget>(depth_target_format, width, height);
    depth_target->disable_clear = true;
    texel_weights.clear();
    try {
        if (weighting == Weighting::hemisphere)
            texel_weights =
                view_texel_weights(ViewLayout::hemisphere, std::uint32_t(resolution), std::uint32_t(largest));
        else if (weighting == Weighting::hemicube)
            texel_weights =
                view_texel_weights(ViewLayout::hemicube, std::uint32_t(resolution), std::uint32_t(largest));
    } catch (const std::invalid_argument&) {
        // Views too small or split unevenly into faces: every texel alike.
    }
    // Reached with uniform weighting and also when the weights could not be made. The shares add
    // up to 1: a 64 x 64 target gives each texel 1/4096.
    if (texel_weights.empty())
        texel_weights.assign(std::size_t(width) * height, 1.0f / float(std::size_t(width) * height));

    // The device makes the weight texture again from the new image.
    if (RenderDevice* device = generator->bake_device(); device != nullptr && weight_texture_used)
        device->forget_texture(&weight_texture);
    // Stays false until weight_view draws with the new image, so an unused texture is not reported
    // to the device.
    weight_texture_used = false;
    weight_image.format = colour_target_format;
    weight_image.width = width;
    weight_image.height = height;
    weight_image.pixels.assign(texel_weights.size() * energy_texel_bytes, 0);
    const float count = float(texel_weights.size());
    for (std::size_t i = 0; i < texel_weights.size(); ++i) {
        // Scaled by the texel count so that a plain mean taken later yields the weighted sum. With
        // four texels of weights 0.1, 0.2, 0.3 and 0.4 the factors are 0.4, 0.8, 1.2 and 1.6; the
        // mean divides by 4 again and leaves the original weights. Equal weights become 1 and
        // change nothing.
        const float w = texel_weights[i] * count;
        const float texel[4] = {w, w, w, w};
        std::memcpy(weight_image.pixels.data() + i * energy_texel_bytes, texel, sizeof texel);
    }
    weight_texture.producer = &weight_producer;
    weighting_square.set_texture(0, 0, nullptr);
    weighting_square.set_texture(0, 0, &weight_texture);
}

// Draws a full-target square with the weight texture over the view the renderer has just left in
// its colour target, so it must run after render and before the view is averaged. Returns false,
// with the device untouched, when the template, the render system or the target is absent; the
// view then stays unweighted.
bool RadiosityGenerator::Renderer::weight_view(RenderDevice& device)
{
    static const script::idstring weight_template("radiosity_weight");
    const RenderSystem* system = RenderSystem::instance_or_null();
    const RenderTemplate* record = system != nullptr ? system->find_template(weight_template) : nullptr;
    if (record == nullptr || colour_target == nullptr)
        return false;
    ViewportScope viewport(device);
    const bool immediate = device.immediate_mode();
    device.begin_scene();
    device.set_immediate_mode(true);
    device.set_render_target(0, colour_target.get());
    device.set_viewport(0.0f, 0.0f, 1.0f, 1.0f);
    weighting_square.set_render_template(record);
    // Set before drawing, so that from the first use on a resize or the destructor tells the
    // device to forget the texture.
    weight_texture_used = true;
    weighting_square.render(device);
    device.end_scene();
    device.set_immediate_mode(immediate);
    return true;
}

// Shared start of a render: points the device and its settings record at this renderer's targets
// and camera, then clears once for the whole view. Callers hold a RenderSettingsScope around it
// because the record's camera and target are overwritten.
void RadiosityGenerator::Renderer::begin_render(RenderDevice& device, const Vector3& position)
{
    if (RenderSettings* drawn = device.render_settings()) {
        drawn->camera = &main_camera;
        drawn->render_target = colour_target.get();
    }
    device.set_render_target(0, colour_target.get());
    device.set_depth_buffer(depth_target.get());
    main_camera.set_local_position(position);
    // The full viewport comes before the clear so that the whole target is cleared, whatever part
    // was selected before.
    device.set_viewport(0.0f, 0.0f, 1.0f, 1.0f);
    device.clear(clear_all);
}

RadiosityGenerator::HemisphereRenderer::HemisphereRenderer(RadiosityGenerator* generator)
    : Renderer(generator, 1.0f, 1.0f, Weighting::hemisphere)
{
    // About 179.9 degrees in radians, just short of pi: one view takes in almost the whole half
    // space, while a perspective projection of a full 180 degrees would have an unbounded tangent.
    main_camera.fov = 3.1398473f;
    main_camera.far_range = 100000.0f;
    shared_values().renderer_camera = &main_camera;
}

void RadiosityGenerator::HemisphereRenderer::render(RenderDevice& device, const Patch& patch)
{
    if (colour_target == nullptr)
        return;
    RenderSettingsScope settings(device.render_settings());
    begin_render(device, patch.position);
    place_radiosity_camera(main_camera, look_at_rotation({}, patch.normal, hemisphere_up(patch.normal)),
                           patch.position);
    // The same camera serves for both roles, so the underlays are seen from the patch's position
    // here and not from the origin.
    generator->render_scene(main_camera, main_camera, &patch);
}

RadiosityGenerator::HemicubeRenderer::HemicubeRenderer(RadiosityGenerator* generator)
    : Renderer(generator, 2.0f, 2.0f, Weighting::hemicube)
{
    // A right angle in radians, so that with an aspect of 1 neighbouring cube faces meet edge to
    // edge.
    main_camera.fov = 1.5707964f;
    main_camera.aspect = 1.0f;
    set_up_background_camera(background_camera, main_camera);
    main_camera.far_range = 10000.0f;
    shared_values().renderer_camera = &main_camera;
}

RadiosityGenerator::HemicubeRenderer::~HemicubeRenderer() = default;

// Draws the hemicube's faces into separate viewports of one target. The target is cleared once
// before the loop, since a clear between faces could take away those already drawn.
void RadiosityGenerator::HemicubeRenderer::render(RenderDevice& device, const Patch& patch)
{
    if (colour_target == nullptr)
        return;
    RenderSettingsScope settings(device.render_settings());
    ViewScaleScope scales(settings.record);
    ViewportScope viewport(device);
    begin_render(device, patch.position);
    SharedValues& shared = shared_values();
    for (const HemicubeFace& face : hemicube_faces(patch.normal)) {
        // These must be in place before the face is drawn. The last face's values remain after the
        // loop, which is why the cubemap renderer sets its own.
        shared.clip_scale = face.clip_scale;
        shared.clip_offset = face.clip_offset;
        device.set_viewport(face.viewport[0], face.viewport[1], face.viewport[2], face.viewport[3]);
        const GQuat rotation = look_at_rotation({}, face.direction, face.up);
        // Both cameras take the same rotation, so the background lines up with the scene in front
        // of it.
        place_radiosity_camera(background_camera, rotation, {0.0f, 0.0f, 0.0f});
        place_radiosity_camera(main_camera, rotation, patch.position);
        // Where a face names a plane, that side of the view volume is turned to lie along one of
        // the camera's own axes, which narrows what render_scene's culling lets through. It has to
        // follow the camera's placement, which supplies the world axes, and precede render_scene,
        // which tests models against the volume.
        if (face.plane >= 0) {
            const Vector3 axis = main_camera.world.row(face.plane_axis);
            main_camera.view_volume[face.plane].normal = axis * face.plane_sign;
        }
        generator->render_scene(main_camera, background_camera, &patch);
    }
}

RadiosityGenerator::CubemapRenderer::CubemapRenderer(RadiosityGenerator* generator)
    : Renderer(generator, 1.0f, 1.0f, Weighting::uniform)
{
    main_camera.fov = 1.5707964f;
    main_camera.aspect = 1.0f;
    main_camera.far_range = 100000.0f;
    set_up_background_camera(background_camera, main_camera);
    shared_values().renderer_camera = &main_camera;
}

RadiosityGenerator::CubemapRenderer::~CubemapRenderer() = default;

// Draws a single face per call, the one face_index selects; a whole cubemap takes six calls with
// the index changed between them.
void RadiosityGenerator::CubemapRenderer::render(RenderDevice& device, const Patch& patch)
{
    if (colour_target == nullptr)
        return;
    RenderSettingsScope settings(device.render_settings());
    ViewScaleScope scales(settings.record);
    ViewportScope viewport(device);
    begin_render(device, patch.position);
    SharedValues& shared = shared_values();
    // Unit scale and no offset: the face fills the target. A hemicube render may have left other
    // values here.
    shared.clip_scale = {1.0f, 1.0f, 0.0f};
    shared.clip_offset = {0.0f, 0.0f, 0.0f};
    static const Vector3 directions[6] = {{1, 0, 0},  {-1, 0, 0}, {0, 1, 0},
                                          {0, -1, 0}, {0, 0, 1},  {0, 0, -1}};
    // The targets are already cleared at this point, so an index out of range leaves an empty view
    // and not the previous face.
    if (face_index < 0 || face_index > 5)
        return;
    const Vector3& direction = directions[face_index];
    // The up vector must not be parallel to the view direction or the rotation is undefined. Faces
    // 0 to 3 look along x or y and can use z; faces 4 and 5 look along z itself and use y.
    const Vector3 up = face_index < 4 ? Vector3{0.0f, 0.0f, 1.0f} : Vector3{0.0f, 1.0f, 0.0f};
    // Replaces the normal the caller may have set, since a cubemap face is not tied to a surface.
    shared.patch_normal = direction;
    const GQuat rotation = look_at_rotation({}, direction, up);
    place_radiosity_camera(main_camera, rotation, patch.position);
    place_radiosity_camera(background_camera, rotation, {0.0f, 0.0f, 0.0f});
    // Without a patch no model is left out by the restricted name test in render_scene.
    generator->render_scene(main_camera, background_camera, nullptr);
}

// Draws one view in two stages into the target and viewport the caller has set: underlays with the
// background camera, then the baked models with the main camera. The result is the immediate mode
// found on entry, or false without a device; it does not tell whether anything was drawn.
bool RadiosityGenerator::render_scene(Camera& main_camera, Camera& background_camera, const Patch* patch)
{
    RenderDevice* const drawing = bake_device();
    if (drawing == nullptr)
        return false;
    RenderDevice& d = *drawing;
    // Both stages change the record's camera; this scope undoes that on return, so each face
    // starts from the renderer's settings.
    RenderSettingsScope settings(d.render_settings());
    const bool immediate = d.immediate_mode();
    const auto draw = [&d](const ModelBakeState& state) {
        if (state.ignore_materials)
            state.model->render_with(d, state.render_template);
        else
            state.model->render(d);
    };
    // Underlays are drawn in list order and are not culled. Immediate mode has them drawn before
    // the depth clear that follows.
    if (!underlay_bake_states.empty()) {
        d.begin_scene();
        d.set_immediate_mode(true);
        if (settings.record != nullptr)
            settings.record->camera = &background_camera;
        for (const ModelBakeState& state : underlay_bake_states)
            if (state.model != nullptr)
                draw(state);
        // Colour is kept and depth is dropped, so the baked models cover the underlays however
        // near those were drawn.
        d.clear(clear_depth_stencil);
        d.end_scene();
    }
    d.begin_scene();
    d.set_immediate_mode(false);
    if (settings.record != nullptr)
        settings.record->camera = &main_camera;
    for (const ModelBakeState& state : model_bake_states) {
        if (state.model == nullptr)
            continue;
        if (patch != nullptr && patch->baked_model != nullptr &&
            !may_see_model(state.model->name, restricted_names, *patch->baked_model))
            continue;
        // The volume is the one the renderer prepared, including any plane the hemicube renderer
        // has turned.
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

namespace tvx::lightmaps {

// Records what the bake will change on a model, to be undone by end_bake_state. It must run before
// visibility, templates or parameters are touched, or the bake's own values would be saved as the
// originals. The model must not be null.
void RadiosityGenerator::begin_bake_state(ModelBakeState& state, Model* model)
{
    state = ModelBakeState{};
    state.model = model;
    state.saved_visible = model->visible;
    state.saved_force_visible = model->force_visible;
    for (const auto& set : model->parameters) {
        ModelBakeState::SavedAtom saved;
        saved.render_template = set->template_override;
        // A parameter set without a material gets an entry with no slots, so that entry i still
        // belongs to parameter set i when they are restored.
        if (set->material != nullptr) {
            saved.slots = std::make_unique<Material>();
            saved.slots->textures = set->material->textures;
        }
        state.saved_atoms.push_back(std::move(saved));
    }
}

// Sets the template on the model and also keeps the looked-up record in the state, because
// render_scene passes that record to render_with when materials are ignored.
void RadiosityGenerator::apply_bake_template(ModelBakeState& state, script::idstring template_name)
{
    state.model->set_render_template(template_name);
    const RenderSystem* system = RenderSystem::instance_or_null();
    state.render_template = system != nullptr ? system->find_template(template_name) : nullptr;
}

// Undoes begin_bake_state and whatever was applied since, then empties the state. It needs a state
// that still has its model, so it can run only once per begin.
void RadiosityGenerator::end_bake_state(ModelBakeState& state)
{
    Model& model = *state.model;
    model.force_visible = state.saved_force_visible;
    // Culling groups follow the model's visibility through its events.
    model.set_visible(state.saved_visible);
    // Stops at the shorter list, in case the number of parameter sets has changed since they were
    // saved.
    for (std::size_t i = 0; i < model.parameters.size() && i < state.saved_atoms.size(); ++i) {
        Model::ShaderParameters& set = *model.parameters[i];
        const ModelBakeState::SavedAtom& saved = state.saved_atoms[i];
        set.template_override = saved.render_template;
        if (set.material != nullptr && saved.slots != nullptr)
            set.material->textures = saved.slots->textures;
    }
    // Comes after the loop because the templates are resolved from the overrides just put back.
    model.resolve_render_templates();
    if (state.attached != nullptr)
        model.remove_custom_sp(state.attached);
    state = ModelBakeState{};
}

// Looks up the template configured for a role and falls back to the role's own name: with no entry
// for "emitter", the template is called "emitter".
script::idstring RadiosityGenerator::role_template(const char* role) const
{
    const auto found = material_templates.find(script::idstring(role));
    return found != material_templates.end() ? found->second : script::idstring(role);
}

// The state keeps only a pointer to the baked model's parameters so that end_bake_state can detach
// them; the baked model must outlive the state.
void RadiosityGenerator::attach_parameters(ModelBakeState& state, BakedModel& baked)
{
    state.model->add_custom_sp(&baked.parameters);
    state.attached = &baked.parameters;
}

// An emitter is drawn with its materials whatever ignore_materials says, because the state's flag
// is still false from begin_bake_state. The role strings are lookup keys, so their spelling has to
// stay in step with the material_templates entries and the template names.
void RadiosityGenerator::show_baked_model(ModelBakeState& state, BakedModel& baked, bool emitting)
{
    if (emitting) {
        apply_bake_template(state, role_template("emitter"));
    } else {
        state.ignore_materials = ignore_materials;
        apply_bake_template(state, role_template(baked.alpha_masked ? "reciever_alpha_masked" : "reciever"));
    }
    state.model->set_visible(true);
    attach_parameters(state, baked);
}

void RadiosityGenerator::begin_underlay_bake_states()
{
    for (const auto& underlay : underlay_models) {
        Model* const model = underlay->model.get();
        if (model == nullptr)
            continue;
        ModelBakeState state;
        begin_bake_state(state, model);
        model->set_visible(true);
        // An underlay's own template wins; one without a template is shown as an emitter.
        apply_bake_template(state, !underlay->underlay_template.empty() ? underlay->underlay_template
                                                                        : role_template("emitter"));
        attach_parameters(state, *underlay);
        underlay_bake_states.push_back(std::move(state));
    }
}

// Each state is empty once ended, and ending it again would follow a null model, so the lists are
// cleared at once.
void RadiosityGenerator::end_bake_states()
{
    for (ModelBakeState& state : model_bake_states)
        end_bake_state(state);
    model_bake_states.clear();
    for (ModelBakeState& state : underlay_bake_states)
        end_bake_state(state);
    underlay_bake_states.clear();
}

// Gathers light for the patches from first up to but not including end; 0 <= first < end <=
// num_patches() must hold, or nothing is rendered. A pass may be split over several calls: models
// are set up and given back within each, and the energy textures are renewed only when the pass
// number differs from the last call's.
void RadiosityGenerator::render_patch(std::int32_t first, std::int32_t end, std::int32_t pass)
{
    lightmap_view_texture = nullptr;
    RenderDevice* const drawing = bake_device();
    if (first == end || renderer == nullptr || drawing == nullptr || first < 0 || first >= end ||
        end > num_patches())
        return;
    RenderDevice& d = *drawing;
    if (pass != last_pass) {
        // The re-emitted energy changed with the pass: have it produced again.
        for (const auto& baked : baked_models)
            if (baked->energy_image != nullptr)
                ++baked->excident_texture.version;
        last_pass = pass;
    }
    // The device draws each patch's views at once (immediate mode), with no
    // clip-plane culling of atoms and without the passes' renderables; all
    // four settings are given back at the end.
    const std::uint32_t saved_clear = d.clear_colour();
    const bool saved_skip = d.pass_renderables_disabled();
    const bool saved_immediate = d.immediate_mode();
    const bool saved_occlusion = d.occlusion_disabled();
    d.set_pass_renderables_disabled(true);
    d.set_immediate_mode(true);
    d.set_occlusion_disabled(true);
    // begin_render clears with this colour, so directions in which nothing is drawn add no light.
    d.set_clear_colour(0);

    for (const auto& baked : baked_models) {
        Model* const model = baked->model.get();
        if (model == nullptr)
            continue;
        ModelBakeState state;
        begin_bake_state(state, model);
        model->force_visible = true;
        // With an emission of 2, a model is an emitter in pass 0 and, if it has an energy image, a
        // receiver in later passes. A model without emission is a receiver from the start if it
        // has that image. The rest are hidden, yet their states are kept too, so that their
        // visibility and parameters are given back.
        if (pass == 0 && baked->emission > 0.0f) {
            show_baked_model(state, *baked, true);
        } else if (baked->energy_image != nullptr) {
            show_baked_model(state, *baked, false);
        } else {
            model->set_visible(false);
            attach_parameters(state, *baked);
        }
        model_bake_states.push_back(std::move(state));
    }
    begin_underlay_bake_states();

    // The distinct baked models that own patches in this range; only these are developed at the
    // end.
    std::vector<BakedModel*> rendered;
    // Fetched once for all patches, so the renderer's resolution must not change inside the loop:
    // set_resolution replaces the target.
    SimpleRenderTarget* target = renderer->target();
    for (std::int32_t i = first; i < end; ++i) {
        const Patch& patch = patches[std::size_t(i)];
        // A model the scene has deleted gathers nothing.
        if (patch.baked_model != nullptr && patch.baked_model->model.get() == nullptr)
            continue;
        if (patch.baked_model != nullptr &&
            std::find(rendered.begin(), rendered.end(), patch.baked_model) == rendered.end())
            rendered.push_back(patch.baked_model);
        if (show_sample_points)
            if (DebugLines* lines = debug_lines(0))
                lines->add_capsule(patch.position, 10.0f, patch.normal, 0xFFFF0000u, 20, 2);
        // Set before the view is drawn; the cubemap renderer overwrites it with the direction of
        // its face.
        shared_values().patch_normal = patch.normal;
        renderer->render(d, patch);
        // The view, weighted by its texels' shares of the hemisphere, reduced
        // to its mean through the "accumulator" and the halving chain: what
        // the patch gathers. The texels of a hemicube or hemisphere view
        // cover unequal solid angles at unequal angles to the normal, so
        // their plain mean is not the light the surface receives; render
        // data without the "radiosity_weight" template gathers that plain
        // mean all the same. Without an accumulator the average target
        // keeps what it held.
        renderer->weight_view(d);
        d.begin_scene();
        accumulate(target, 1.0f, 1.0f);
        // Black with full alpha, which is what gets stored if read_average writes nothing.
        float colour[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        read_average(colour);
        d.end_scene();
        store_patch_energy(patch, colour);
    }
    d.set_depth_buffer(nullptr);
    if (progress) {
        develop(rendered, std::string());
        // Waits for the range that reaches the last patch, so that patch images are not reduced
        // while later patches are still to be gathered. A model whose patch image is the energy
        // image itself has nothing to reduce.
        if (!baking_mode && super_sample && end == end_patch())
            for (BakedModel* baked : rendered)
                if (baked->patch_image != nullptr && baked->patch_image != baked->energy_image)
                    downsample_energy(*baked->energy_image, *baked->patch_image);
    }
    d.set_render_target(0, nullptr);
    // Comes after the loop and the developing, and before the device's own settings return, so
    // every view in the range is drawn with the same bake states.
    end_bake_states();
    d.set_clear_colour(saved_clear);
    d.set_pass_renderables_disabled(saved_skip);
    d.set_immediate_mode(saved_immediate);
    d.set_occlusion_disabled(saved_occlusion);
}

} // namespace tvx::lightmaps
