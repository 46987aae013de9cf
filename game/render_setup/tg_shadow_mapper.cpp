/*
 * Renders the depth of one light's shadow casters through an orthographic camera fitted around the
 * view. A modifier picks its technique from capabilities cached for the process and creates the
 * one extra target that technique needs, sized like the layer configuration's shadow map. Each run
 * binds the targets, asks the registered scene for the light, fits the camera, stores the
 * resulting matrix in the light, then culls and draws. The scene pointer, capability cache, caster
 * list and pass number are shared by every modifier. A scene has to be set before a run can draw
 * anything, and the cache has to be dropped before modifiers are built for a device with different
 * capabilities.
 */
#include "render_setup/tg_shadow_mapper.h"

#include "render/atom_batcher.h"
#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/renderable.h"
#include "render_setup/layer_manager.h"
#include "scene/light.h"
#include "utility/math/matrix4.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>

namespace tg {

namespace {

// Not owned: nothing here deletes the scene, so whoever sets it must set null before destroying
// it.
ShadowMapperScene* shadow_mapper_current_scene = nullptr;

std::optional<ShadowMapperModifier::Capabilities>& shadow_mapper_capability_cache()
{
    // An empty optional means the capabilities have not been read yet, which differs from having
    // read them all as false.
    static std::optional<ShadowMapperModifier::Capabilities> cache;
    return cache;
}

// The pass number the shadow mappers' batched casters are drawn in, taken
// from the registry of the first draw once per process.
std::int32_t shadow_mapper_pass_id(tvx::AtomBatcherRegistry* registry)
{
    static std::int32_t pass = 0;
    static bool taken = false;
    // A null registry gives 0 without setting the flag, so a later call can still take a real
    // number. The separate flag also lets any number be kept, 0 included.
    if (!taken && registry != nullptr) {
        pass = registry->new_pass();
        taken = true;
    }
    return pass;
}

// A missing caps record and a missing entry both count as false.
bool shadow_mapper_cap(const tvx::RequirementValues* caps, const char* name)
{
    return caps != nullptr && caps->boolean(name).value_or(false);
}

// The casters of one run; the storage stays for the next.
std::vector<tvx::Renderable*>& shadow_mapper_casters()
{
    // One list serves all the mappers, so a run must be done with it before another begins.
    static std::vector<tvx::Renderable*> casters;
    return casters;
}

// Engine pixel format of the shadow mapper's depth buffer.
constexpr std::uint32_t shadow_mapper_depth_format = 19;

} // namespace

void set_shadow_mapper_scene(ShadowMapperScene* scene)
{
    shadow_mapper_current_scene = scene;
}

ShadowMapperScene* shadow_mapper_scene()
{
    return shadow_mapper_current_scene;
}

std::unique_ptr<Modifier> ShadowMapperParameters::create_modifier(EffectInstanceInterface& instance)
{
    return std::make_unique<ShadowMapperModifier>(*this, instance);
}

// The NVIDIA path wins when both vendors' flags are set, and with neither the depth goes to a
// colour target. The null render target flag has no say here; it only affects the size of the
// colour target.
ShadowMapperModifier::Technique ShadowMapperModifier::Capabilities::technique() const
{
    if (nv_shadow_buffer)
        return Technique::nvidia_shadow_buffer;
    if (ati_depth_texture)
        return Technique::ati_depth_texture;
    return Technique::depth_as_colour;
}

// The first call settles the answer and later calls ignore their argument. Null settings count as
// a first call too: they cache all flags as false, which selects depth_as_colour until the cache
// is dropped.
const ShadowMapperModifier::Capabilities& ShadowMapperModifier::capabilities(const tvx::RenderSettings* settings)
{
    auto& cache = shadow_mapper_capability_cache();
    if (!cache) {
        const tvx::RequirementValues* caps = settings != nullptr ? settings->caps : nullptr;
        Capabilities read;
        read.nv_shadow_buffer = shadow_mapper_cap(caps, "nv_shadow_buffer");
        read.nv_null_render_target = shadow_mapper_cap(caps, "nv_shadow_buffer_null_render_target");
        read.ati_depth_texture =
            shadow_mapper_cap(caps, "ati_depth_texture_24") || shadow_mapper_cap(caps, "ati_depth_texture_16");
        cache = read;
    }
    return *cache;
}

// References returned earlier by capabilities() point into the cache and must not be used after
// this. Modifiers that already exist keep the technique they were built with.
void ShadowMapperModifier::forget_capabilities()
{
    shadow_mapper_capability_cache().reset();
}

namespace {

// The modifier's targets are made on the current device: its record's caps
// choose the technique.
const tvx::RenderSettings* shadow_mapper_device_record()
{
    const tvx::RenderDevice* device = tvx::current_render_device();
    return device != nullptr ? device->render_settings() : nullptr;
}

} // namespace

ShadowMapperModifier::ShadowMapperModifier(ModifierParameters& parameters, EffectInstanceInterface& instance)
    : Modifier(parameters, instance), technique(capabilities(shadow_mapper_device_record()).technique())
{
    // Both targets start with no size; the switch below describes and uploads only the one its
    // technique uses.
    depth_target.target_description = {27, 0, 0};
    colour_target.target_description = {27, 0, 0};
    if (const tvx::LayerManager* layers = instance.layers())
        shadow_depth = layers->find_render_target(tvx::script::idstring("shadow_depth"));
    // Returning here leaves uploaded_to_ null, so the destructor has nothing to release.
    if (shadow_depth == nullptr)
        return;
    const tvx::ImageInfo* size = shadow_depth->image_info();
    const std::uint32_t width = size != nullptr ? size->width : 0;
    const std::uint32_t height = size != nullptr ? size->height : 0;
    // The type is checked before the cast; any other kind of texture leaves this null and its
    // clear flag untouched.
    auto* shared = shadow_depth->is_a(tvx::type_ids::simple_render_target)
                       ? static_cast<tvx::SimpleRenderTarget*>(shadow_depth)
                       : nullptr;
    switch (technique) {
    case Technique::nvidia_shadow_buffer:
        // The map itself is the depth buffer in this technique, so the colour target is only a
        // companion: 1 x 1 where the device supports a null render target, otherwise the full size
        // of the map.
        colour_target.target_description = {tvx::pixel_formats::a8r8g8b8,
                                            capabilities(shadow_mapper_device_record()).nv_null_render_target ? 1u : width,
                                            capabilities(shadow_mapper_device_record()).nv_null_render_target ? 1u : height};
        tvx::render_device_upload_texture(&colour_target);
        if (shared != nullptr)
            shared->disable_clear = true;
        break;
    case Technique::ati_depth_texture:
        colour_target.target_description = {tvx::pixel_formats::a8r8g8b8, width, height};
        tvx::render_device_upload_texture(&colour_target);
        if (shared != nullptr)
            shared->disable_clear = true;
        break;
    case Technique::depth_as_colour:
        depth_target.target_description = {shadow_mapper_depth_format, width, height};
        tvx::render_device_upload_texture(&depth_target);
        break;
    }
    // Remembered so that the destructor releases the targets only on the device that received
    // them, not on one that has since replaced it.
    uploaded_to_ = tvx::current_render_device();
}

ShadowMapperModifier::~ShadowMapperModifier()
{
    // The device holds data of the targets it was handed.
    if (tvx::RenderDevice* device = tvx::current_render_device(); device != nullptr && device == uploaded_to_) {
        device->forget_texture(&depth_target);
        device->forget_texture(&colour_target);
    }
}

void set_light_shadow_matrix(tvx::Light& light, std::size_t index, const tvx::Matrix4& matrix)
{
    // Never shrinks the list. Index 2 on an empty list gives three entries, with 0 and 1 the
    // identity.
    if (light.shadow_matrices.size() < index + 1)
        light.shadow_matrices.resize(index + 1, tvx::Matrix4::identity());
    light.shadow_matrices[index] = matrix;
}

void ShadowMapperModifier::fit_shadow_camera(tvx::Camera& shadow, const tvx::Matrix4& light_world,
                                             const tvx::Camera& view, float start, float end, float reach,
                                             float horizontal_scale, float vertical_scale)
{
    using tvx::Vector3;
    // The up axis comes from the view direction with its part along the light removed, then
    // reversed. With l = (0, 0, 1) and f = (1, 0, 0), c is (0, -1, 0) and u is (-1, 0, 0), so the
    // map's vertical axis follows the view as it turns.
    const Vector3 l = light_world.row(2);
    const Vector3 f = view.world.row(2);
    const Vector3 c = f.cross(l);
    const Vector3 u = c.cross(l).normalized();
    // The look-at frame towards the light: rows d x u', u', -d.
    const Vector3 d = l.normalized();
    const Vector3 up = (u - d * u.dot(d)).normalized();
    const Vector3 r0 = d.cross(up);
    const Vector3& r1 = up;
    const Vector3 r2 = -d;
    const Vector3 t = view.world.translation();
    tvx::Matrix4 frame = tvx::Matrix4::identity();
    frame.set_row(0, r0);
    frame.set_row(1, r1);
    frame.set_row(2, r2);
    frame.set_translation(t);
    shadow.local = frame;
    shadow.world = frame;
    shadow.dirty = true;

    // Gives coordinates relative to the view position, with depth growing along the light. Since
    // r2 is -d, the sign is turned back: a point 10 units along d has a dot product of -10 with r2
    // and a depth of 10.
    auto to_light = [&](const Vector3& p) {
        const Vector3 q = p - t;
        return Vector3{q.dot(r0), q.dot(r1), -q.dot(r2)};
    };
    // The view volume's slice in the view camera's space, taken to the
    // world by the inverse of its view matrix.
    tvx::Matrix4 view_to_world = view.view;
    view_to_world.invert();
    const float n = view.near_range;
    const float h = std::tan(view.fov * 0.5f);
    const float sx = std::sin(h * view.width_multiplier * horizontal_scale);
    const float sy = std::sin(h / (vertical_scale * view.aspect));
    Vector3 lo{FLT_MAX, FLT_MAX, FLT_MAX}, hi{-FLT_MAX, -FLT_MAX, -FLT_MAX};
    auto add = [&](const Vector3& p) {
        lo = {std::fmin(lo.x, p.x), std::fmin(lo.y, p.y), std::fmin(lo.z, p.z)};
        hi = {std::fmax(hi.x, p.x), std::fmax(hi.y, p.y), std::fmax(hi.z, p.z)};
    };
    const float signs[4][2] = {{1, 1}, {-1, 1}, {1, -1}, {-1, -1}};
    // Adds the slice's eight corners, four at each end. The half extents are multiplied by z, so
    // the far end is the wider one.
    for (float z : {n + start, n + end})
        for (const auto& s : signs)
            add(to_light(view_to_world.transform_point({s[0] * sx * z, s[1] * sy * z, z})));
    // Pulls the near side back so that casters between the light and the slice stay inside the
    // box. For a unit light axis this point is (0, 0, -reach), so a reach of 5000 puts near_range
    // at -5000 or below; a negative near range is valid for an orthographic projection.
    add(to_light(t - l * reach));
    shadow.projection_type = tvx::Camera::orthographic;
    shadow.ortho_screen[0] = lo.x;
    shadow.ortho_screen[1] = lo.y;
    shadow.ortho_screen[2] = hi.x;
    shadow.ortho_screen[3] = hi.y;
    shadow.near_range = lo.z;
    shadow.far_range = hi.z;
    // Must follow the box and ranges set above, because run() multiplies the camera's view and
    // projection straight afterwards.
    shadow.update();
}

void ShadowMapperModifier::run(EffectInstanceInterface& instance, tvx::RenderDevice& device)
{
    // The settings may be null, so each use below is guarded. A "disabled" quality leaves before
    // any state is changed; a missing entry counts as enabled.
    tvx::RenderSettings* global = device.render_settings();
    if (global != nullptr && global->settings != nullptr) {
        const auto quality = global->settings->strings.find("shadow_quality");
        if (quality != global->settings->strings.end() && quality->second == "disabled")
            return;
    }
    // Without the layer configuration's shadow map there is nothing to size
    // the targets by.
    if (shadow_depth == nullptr)
        return;
    tvx::RenderSettingsScope kept_settings(global);
    // Read before the depth_as_colour branch replaces it, and put back on both exits below.
    const std::uint32_t kept_clear = device.clear_colour();

    std::uint32_t clear_flags = 7;
    // The role of dst_target depends on the technique: here it is the colour target and
    // depth_target serves as depth buffer, while in the other branch it is bound as the depth
    // buffer itself.
    if (technique == Technique::depth_as_colour) {
        Modifier::run(instance, device);
        if (global != nullptr)
            global->render_target = dst_target;
        device.set_clear_colour(0xFFFFFFFF);
        device.set_depth_buffer(&depth_target);
    } else {
        device.set_render_target(0, &colour_target);
        if (global != nullptr)
            global->render_target = &colour_target;
        device.set_depth_buffer(dst_target);
        clear_flags = technique == Technique::nvidia_shadow_buffer ? 6 : 2;
        // The stand-in colour target is 1 x 1: the viewports of the run are
        // measured in the shadow map's pixels.
        if (technique == Technique::nvidia_shadow_buffer && capabilities(global).nv_null_render_target &&
            dst_target != nullptr)
            if (const tvx::ImageInfo* size = dst_target->image_info())
                device.set_target_size(static_cast<float>(size->width), static_cast<float>(size->height));
    }

    ShadowMapperScene* scene = shadow_mapper_scene();
    light = scene != nullptr ? scene->global_shadow_caster() : nullptr;
    // Covers a missing scene as well as a scene without a light, so scene can be used below
    // without another check.
    if (light == nullptr) {
        device.set_clear_colour(kept_clear);
        device.set_depth_buffer(nullptr);
        return;
    }

    shadow_camera.projection_type = tvx::Camera::orthographic;
    // Has to come after the targets and the target size are set, since the viewport is measured by
    // them.
    device.set_viewport(0, 0, 1, 1);
    device.clear(clear_flags);

    // Taken before global->camera is replaced; read later, it would be the shadow camera, which
    // would then be fitted around itself.
    tvx::Camera* view_camera = global != nullptr ? global->camera : nullptr;
    if (global != nullptr) {
        global->horizontal_view_scale = 1.0f;
        global->vertical_view_scale = 1.0f;
        global->camera = &shadow_camera;
        global->occluder_set = nullptr;
    }
    const bool kept_immediate = device.immediate_mode();
    const bool kept_pass_renderables = device.pass_renderables_disabled();
    const bool kept_occlusion = device.occlusion_disabled();
    device.set_immediate_mode(true);
    device.set_pass_renderables_disabled(true);
    device.set_occlusion_disabled(true);

    // The slice is fitted with the factors the settings hold now (both 1).
    if (view_camera != nullptr)
        fit_shadow_camera(shadow_camera, light->world, *view_camera, 0.0f, 2000.0f, 5000.0f,
                          global != nullptr ? global->horizontal_view_scale : 1.0f,
                          global != nullptr ? global->vertical_view_scale : 1.0f);
    // View comes before projection, as vectors are rows here. Without a view camera the fit is
    // skipped and the light gets the matrices shadow_camera already holds.
    set_light_shadow_matrix(*light, 0, shadow_camera.view * shadow_camera.projection);
    device.set_viewport(0, 0, 1, 1);

    std::vector<tvx::Renderable*>& casters = shadow_mapper_casters();
    // cull_casters() appends, so the previous run's pointers have to go first.
    casters.clear();
    scene->cull_casters(shadow_camera, casters);
    tvx::AtomBatcherRegistry* registry = device.atom_batchers();
    const std::int32_t kept_pass = registry != nullptr ? registry->current_pass : 0;
    // Set before the casters are drawn, so that what they batch falls under the shadow pass rather
    // than the caller's.
    if (registry != nullptr)
        registry->current_pass = shadow_mapper_pass_id(registry);
    if (global != nullptr)
        global->set_technique(tvx::script::idstring("shadow_caster"));
    for (tvx::Renderable* caster : casters)
        if (caster != nullptr)
            caster->render(device);
    // The batches are drawn while the shadow camera, technique and targets are still in place;
    // only then does the registry get its former pass back.
    if (registry != nullptr) {
        registry->render_batches(device);
        registry->current_pass = kept_pass;
    }

    device.set_immediate_mode(kept_immediate);
    device.set_pass_renderables_disabled(kept_pass_renderables);
    device.set_occlusion_disabled(kept_occlusion);
    device.set_depth_buffer(nullptr);
    device.set_render_target(0, nullptr);
    device.set_clear_colour(kept_clear);
}

} // namespace tg
