/*
 * Draws a scene's dynamic lights one at a time, going from names read out of XML to render states
 * and draw calls. The parameters create a modifier, whose constructor gathers the light volumes,
 * input textures, lookup textures and templates. A run then sorts the visible lights, stores the
 * current one in `deferred_sp`, sets depth and cull states and draws the matching volume or
 * square. Shader variables are answered by name from `deferred_sp`, so its camera and light have
 * to be in place before a draw. The current scene and the depth-bounds answer are shared by all
 * modifiers, and without a scene a run draws nothing.
 */
#include "render_setup/tg_deferred_shading.h"

#include "render/device/render_device.h"
#include "render/model.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "render_setup/texture_generator.h"
#include "scene/camera.h"
#include "scene/light.h"
#include "utility/archive.h"
#include "utility/math/matrix4.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <exception>
#include <optional>

namespace tg {

using tvx::script::idstring;

namespace {

// Not owned. run() calls through this pointer, so it must be set to null or replaced before the
// scene it points to is destroyed.
DeferredShadingScene* deferred_shading_current_scene = nullptr;

// Three states: empty means the device has not been asked yet, otherwise the stored answer holds.
// Returning a reference lets the capability query fill it and forget_capabilities() empty it.
std::optional<bool>& deferred_shading_depth_bounds_cache()
{
    static std::optional<bool> cache;
    return cache;
}

// Writes render states through the device's state cache. What a run
// writes stays as set when it returns: the next draw that needs other
// values sets them itself.
class DeferredShadingStates
{
  public:
    explicit DeferredShadingStates(tvx::RenderDevice& device) : device_(device) {}

    void write(std::uint32_t state, std::uint32_t value) { device_.set_render_state(state, value); }
    // The device takes 32-bit integers for every state, so a float travels as its bit pattern, not
    // as a converted number: 0.625f is written as 0x3F200000, whereas a conversion would give 0.
    void write_float(std::uint32_t state, float value) { write(state, std::bit_cast<std::uint32_t>(value)); }

  private:
    tvx::RenderDevice& device_;
};

// Depth test on, the volume's back faces drawn where the scene lies in front
// of them (the camera is inside the volume), or its front faces where the
// scene lies behind them.
void deferred_shading_inside_states(DeferredShadingStates& states)
{
    // With the camera inside, the near plane may clip away front faces, so the back faces stand
    // for the volume. In Direct3D's numbering compare function 7 is greater-or-equal: a back face
    // passes where the stored scene depth is nearer or equal.
    states.write(DeferredShadingModifier::cull_mode, 3);
    states.write(DeferredShadingModifier::z_enable, 1);
    states.write(DeferredShadingModifier::z_func, 7);
}

// The counterpart for a volume wholly beyond the near plane. It writes the same three states as
// the inside variant, so neither depends on what the previous light left behind. Compare function
// 4 is less-or-equal.
void deferred_shading_outside_states(DeferredShadingStates& states)
{
    states.write(DeferredShadingModifier::z_enable, 1);
    states.write(DeferredShadingModifier::cull_mode, 2);
    states.write(DeferredShadingModifier::z_func, 4);
}

// Limits the depth-bounds test to depths up to view depth z. A volume that
// ends at or before the near plane has no projected depth there (z may be
// 0 or below): the bounds are left as they were.
void deferred_shading_depth_bounds(DeferredShadingStates& states, const tvx::Camera& camera, float z)
{
    // Written as a negated comparison so that a NaN depth is turned away too. It also keeps the
    // division by z below away from zero for a camera whose near range is not negative.
    if (!(z > camera.near_range))
        return;
    const tvx::Matrix4& p = camera.projection;
    states.write_float(DeferredShadingModifier::depth_bounds_min, 0.0f);
    // Projects a point at view depth z: the third column gives its clip depth, and dividing by z
    // gives the stored depth. With p(2,2) = 1.25 and p(3,2) = -12.5 (near 10, far 50), z = 20
    // gives (25 - 12.5) / 20 = 0.625.
    states.write_float(DeferredShadingModifier::depth_bounds_max, (z * p(2, 2) + p(3, 2)) / z);
}

// The far end of a spot light's cone and its radius there.
void deferred_shading_spot_end(const tvx::Light& light, tvx::Vector3& end, float& radius)
{
    const tvx::Vector3 p = light.world.translation();
    // A spot light shines along the negative third row of its world matrix. The `light_direction`
    // shader variable uses the same axis, so the two have to change together.
    end = p - light.world.row(2) * light.far_range;
    // The full cone angle is in radians, hence the half. An angle of pi/2 and a length of 1000
    // give tan(pi/4) * 1000 = 1000.
    radius = std::tan(light.spot_angle_end * 0.5f) * (end - p).length();
}

idstring deferred_shading_name(const tvx::XMLNode& element, const char* name)
{
    // Starts from a fresh value, so a name left in a parameter field by an earlier read is not
    // carried over.
    idstring value;
    element.read_idstring_parameter(value, name);
    return value;
}

} // namespace

void set_deferred_shading_scene(DeferredShadingScene* scene)
{
    deferred_shading_current_scene = scene;
}

DeferredShadingScene* deferred_shading_scene()
{
    return deferred_shading_current_scene;
}

// ------------------------------------------------------------ parameters

bool DeferredShadingModifierParameters::read(const tvx::XMLNode& element, std::string& problem)
{
    // The base class goes first; if it fails, the fields below keep their old values and `problem`
    // is whatever the base left there.
    if (!CombinerModifierParameters::read(element, problem))
        return false;
    // None of the names read here can fail the step. The modifier tests them for being empty
    // before it uses them, so an omitted volume, lookup or template just leaves a null pointer.
    omni_rt = deferred_shading_name(element, "omni_rt");
    omni_specular_rt = deferred_shading_name(element, "omni_specular_rt");
    omni_cube_projection_rt = deferred_shading_name(element, "omni_cube_projection_rt");
    spot_rt = deferred_shading_name(element, "spot_rt");
    spot_specular_rt = deferred_shading_name(element, "spot_specular_rt");
    directional_rt = deferred_shading_name(element, "directional_rt");
    directional_specular_rt = deferred_shading_name(element, "directional_specular_rt");
    geometry_file = deferred_shading_name(element, "geometry_file");
    omni_geometry = deferred_shading_name(element, "omni_geometry");
    spot_geometry = deferred_shading_name(element, "spot_geometry");
    omni_attenuation_lookup = deferred_shading_name(element, "omni_attenuation_lookup");
    spot_attenuation_lookup = deferred_shading_name(element, "spot_attenuation_lookup");
    return true;
}

// The modifier keeps a reference to these parameters and reads the template names again during
// later runs, so the parameters must outlive it.
std::unique_ptr<Modifier>
DeferredShadingModifierParameters::create_modifier(EffectInstanceInterface& instance)
{
    return std::make_unique<DeferredShadingModifier>(*this, instance);
}

// --------------------------------------------------------- geometry file

DeferredGeometryFile::~DeferredGeometryFile()
{
    // `database_` is declared after `named` and is therefore destroyed before it. Emptying the map
    // first means it never holds pointers to objects that are already gone.
    named.clear();
}

void DeferredGeometryFile::load(const std::string& path)
{
    // Cleared before anything can fail, so a missing file or a reader error leaves no entries from
    // an earlier load.
    named.clear();
    problem.clear();
    if (!tvx::VirtualFileSystem::file_exists(path)) {
        problem = "geometry file \"" + path + "\" not found";
        return;
    }
    // Without a render system (whose registry the whole run shares) the
    // engine's factories are registered for this load alone.
    std::unique_ptr<tvx::ObjectFactoryRegistry> own_registry;
    // `own_registry` is declared outside the try block so that it lives until the function
    // returns, past the end of the object reading.
    if (tvx::ObjectFactoryRegistry::instance() == nullptr) {
        own_registry = std::make_unique<tvx::ObjectFactoryRegistry>();
        tvx::register_render_factories(*own_registry);
    }
    try {
        tvx::Archive archive = tvx::VirtualFileSystem::open_file(path, "rb");
        database_.load_content(archive);
    } catch (...) {
        // Objects of a stream that failed part-way never finished loading;
        // the reader's error fails the step.
        database_.delete_objects();
        // The caller must be ready for this: a damaged file throws, while a missing one returns
        // normally with `problem` set.
        throw;
    }
    // Unnamed objects and those that are not an Object3D get no entry but stay in the database.
    // When two nodes share a name, the later one in the database replaces the earlier.
    for (tvx::PersistentObject* object : database_.objects)
        if (auto* node = dynamic_cast<tvx::Object3D*>(object); node != nullptr && !node->name.empty())
            named[node->name] = node;
}

tvx::Object3D* DeferredGeometryFile::find(idstring name) const
{
    // A plain lookup that adds no entry; an unknown name gives null, which the constructor's
    // dynamic_cast passes on as null.
    const auto found = named.find(name);
    return found == named.end() ? nullptr : found->second;
}

// -------------------------------------------------------------- modifier

bool DeferredShadingModifier::depth_bounds_capability(const tvx::RenderSettings* settings)
{
    auto& cache = deferred_shading_depth_bounds_cache();
    // The first caller decides for all modifiers. Missing settings, missing caps or a missing
    // entry count as false, and that answer is kept as well until forget_capabilities() is called.
    if (!cache) {
        const tvx::RequirementValues* caps = settings != nullptr ? settings->caps : nullptr;
        cache = caps != nullptr && caps->boolean("nv_depth_bound").value_or(false);
    }
    return *cache;
}

void DeferredShadingModifier::forget_capabilities()
{
    deferred_shading_depth_bounds_cache().reset();
}

DeferredShadingModifier::DeferredShadingModifier(DeferredShadingModifierParameters& parameters,
                                                 EffectInstanceInterface& instance)
    : Modifier(parameters, instance), deferred_parameters(parameters)
{
    // A missing file does not throw: both volumes then stay null and omni and spot lights are
    // skipped, while directional lights are still drawn. A reader error leaves the constructor as
    // an exception.
    if (!parameters.geometry_file.empty())
        geometry_file.load(parameters.geometry_file.str());

    TextureEffectInstanceInterface* script = instance.script_interface();
    square.custom_variables.add(&deferred_sp);
    square.custom_variables.add(script != nullptr ? script->setup.setup_sp : nullptr);
    square.custom_variables.add(material);
    square.material = material;

    // A node that is absent or is not a Model ends up as null, and run() checks for that before
    // drawing. The pointers belong to `geometry_file`.
    for (auto [model, name] : {std::pair{&omni_geometry, parameters.omni_geometry},
                               std::pair{&spot_geometry, parameters.spot_geometry}}) {
        *model = name.empty() ? nullptr : dynamic_cast<tvx::Model*>(geometry_file.find(name));
        // The model gets the same variable source as the square, so a volume's shaders see the
        // light that run() stored last. `deferred_sp` is declared before `geometry_file` and so
        // outlives the models that point to it.
        if (*model != nullptr) {
            (*model)->add_custom_sp(&deferred_sp);
            (*model)->force_visible = true;
        }
    }

    // Channels are handed out consecutively in the order of the inputs, whatever their slots:
    // inputs in slots 0 and 3 get channels 0 and 1.
    std::uint32_t channel = 0;
    for (const auto& [slot, name] : parameters.inputs) {
        tvx::Texture* texture = instance.render_target(name);
        // An input name without a render target falls back to the script's source override;
        // without a script the texture stays null.
        if (texture == nullptr && script != nullptr)
            texture = script->setup.source_override;
        // `textures` has 14 entries. An input with a slot of 14 or more is left out of the array
        // but is still passed to the square.
        if (slot < textures.size())
            textures[slot] = texture;
        square.set_texture(slot, channel++, texture);
    }

    if (!parameters.spot_attenuation_lookup.empty())
        spot_attenuation_texture =
            loader.load_texture(parameters.spot_attenuation_lookup, true, tvx::TextureLoader::plain, true);
    if (!parameters.omni_attenuation_lookup.empty())
        omni_attenuation_texture =
            loader.load_texture(parameters.omni_attenuation_lookup, true, tvx::TextureLoader::plain, true);
    look_up_templates();
}

DeferredShadingModifier::~DeferredShadingModifier()
{
    // The textures go first, then the volumes (which hold the shader
    // variables as a source).
    loader.release_all();
    spot_attenuation_texture = nullptr;
    omni_attenuation_texture = nullptr;
    omni_geometry = nullptr;
    spot_geometry = nullptr;
}

void DeferredShadingModifier::look_up_templates()
{
    const DeferredShadingModifierParameters& p = deferred_parameters;
    // The order must match TemplateIndex exactly, because run() indexes `templates` with that
    // enum. Swapping two names here would draw lights with the wrong template and raise no error.
    const idstring names[template_count] = {
        p.omni_rt, p.omni_specular_rt, p.omni_cube_projection_rt, p.directional_rt, p.directional_specular_rt,
        p.spot_rt, p.spot_specular_rt};
    tvx::RenderSystem* system = tvx::RenderSystem::instance_or_null();
    for (int i = 0; i < template_count; ++i)
        templates[i] = system != nullptr && !names[i].empty() ? system->find_template(names[i]) : nullptr;
    // Remembers the database revision these pointers came from. run() compares it with the current
    // one and looks the templates up again when they differ.
    template_generation = system != nullptr ? system->database().revision() : 0;
}

// Filters, culls and sorts without touching the modifier or the device. The returned pointers
// refer to lights in the set, so the list must not outlive them.
std::vector<std::pair<const tvx::Light*, float>>
DeferredShadingModifier::collect_lights(const tvx::LightSet& set, const tvx::Camera& camera,
                                        const tvx::Light* shadow_light)
{
    std::vector<std::pair<const tvx::Light*, float>> list;
    list.reserve(set.lights.size());
    const tvx::Vector3 eye = camera.world_position();
    for (const tvx::Light* light : set.lights) {
        // The shadow light is the frame's global light, passed in by run(); it is left out here
        // even if it belongs to the set.
        if (light == nullptr || !light->enabled || light == shadow_light)
            continue;
        if (light->final_color.r == 0.0f && light->final_color.g == 0.0f && light->final_color.b == 0.0f)
            continue;
        const tvx::Vector3 p = light->world.translation();
        switch (light->type) {
        case tvx::Light::directional:
            list.emplace_back(light, FLT_MAX);
            break;
        case tvx::Light::omni: {
            bool outside = false;
            // The plane normals point into the view volume, so a signed distance below minus the
            // range puts the whole sphere outside. With range 500, a distance of -600 drops the
            // light and -400 keeps it.
            for (const tvx::Plane& plane : camera.view_volume)
                outside = outside || (p - plane.point).dot(plane.normal) < -light->far_range;
            // The key is a squared distance, which sorts the same as the distance and needs no
            // root: an offset of (3, 4, 0) gives 25.
            if (!outside)
                list.emplace_back(light, (p - eye).dot(p - eye));
            break;
        }
        case tvx::Light::spot: {
            tvx::Vector3 end;
            float radius = 0.0f;
            deferred_shading_spot_end(*light, end, radius);
            bool outside = false;
            // A spot light is dropped when one plane has both the apex and a sphere around the
            // cone's far end behind it. The cone lies within the hull of those two, so no visible
            // part is lost. Some cones outside the view may still pass.
            for (const tvx::Plane& plane : camera.view_volume)
                outside = outside || ((end - plane.point).dot(plane.normal) < -radius &&
                                      (p - plane.point).dot(plane.normal) < 0);
            if (!outside)
                list.emplace_back(light, (p - eye).dot(p - eye));
            break;
        }
        default:
            break;
        }
    }
    // Stable, so lights with equal keys keep the order of the set. This also fixes the order of
    // directional lights, which all share the key FLT_MAX.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    return list;
}

// The early returns come before any state is written, so a run that is switched off or has no
// scene or camera leaves the device states alone. A missing "dynamic_lights" entry counts as on.
void DeferredShadingModifier::run(EffectInstanceInterface& instance, tvx::RenderDevice& device)
{
    const tvx::RenderSettings* global = device.render_settings();
    // A setting that only switches the step off is read on every run.
    if (global != nullptr && global->settings != nullptr)
        if (const auto found = global->settings->booleans.find("dynamic_lights");
            found != global->settings->booleans.end() && !found->second)
            return;
    const bool depth_bounds = depth_bounds_capability(global);
    DeferredShadingScene* scene = deferred_shading_scene();
    tvx::LightSet* set = scene != nullptr ? scene->deferred_lights() : nullptr;
    const tvx::Camera* camera = global != nullptr ? global->camera : nullptr;
    if (set == nullptr || camera == nullptr)
        return;

    DeferredShadingStates states(device);
    if (depth_bounds)
        states.write(depth_bounds_switch, depth_bounds_on);
    // Done before the first draw, since a changed template database may no longer hold the
    // templates these pointers were taken from.
    if (tvx::RenderSystem* system = tvx::RenderSystem::instance_or_null();
        system != nullptr && system->database().revision() != template_generation)
        look_up_templates();
    deferred_sp.camera = camera;
    deferred_sp.lights = set;
    const auto* shadow_light =
        global != nullptr ? static_cast<const tvx::Light*>(global->global_light) : nullptr;

    for (const auto& [light, key] : collect_lights(*set, *camera, shadow_light)) {
        // Has to precede the draw calls below: position, colour, range and texture are all
        // answered from this pointer.
        deferred_sp.light = light;
        switch (light->type) {
        case tvx::Light::omni: {
            // A light of a kind whose volume the geometry file lacks is not
            // drawn.
            if (omni_geometry == nullptr)
                break;
            const tvx::Vector3 p = light->world.translation();
            // The node receives the light's position alone. The range reaches the shaders
            // separately, as `omni_scale` and `light_falloff`.
            omni_geometry->set_local_position(p);
            omni_geometry->update();
            const tvx::Plane& near = camera->view_volume[tvx::Camera::near_plane];
            // The margin of 5 units treats a near plane just outside the sphere as inside it. With
            // range 100, a distance of 106 gives 101 and counts as outside, but 104 gives 99 and
            // counts as inside.
            if ((near.point - p).length() - 5.0f > light->far_range)
                deferred_shading_outside_states(states);
            else
                deferred_shading_inside_states(states);
            // The sphere's farthest view depth is its centre plus the range: a centre at depth 200
            // with range 50 limits the test to depth 250.
            if (depth_bounds)
                deferred_shading_depth_bounds(states, *camera,
                                              camera->view.transform_point(p).z + light->far_range);
            Modifier::run(instance, device);
            // A projection texture takes precedence over the specular flag, so a light with both
            // uses the cube projection template.
            const TemplateIndex which = light->projection_texture != nullptr ? omni_cube_projection_template
                                        : (light->flags & tvx::Light::specular_flag) != 0
                                            ? omni_specular_template
                                            : omni_template;
            omni_geometry->render_with(device, templates[which]);
            break;
        }
        case tvx::Light::spot: {
            if (spot_geometry == nullptr)
                break;
            spot_geometry->local = light->world;
            // `local` is assigned directly rather than through a setter, so the node is marked as
            // changed by hand before update().
            spot_geometry->dirty = true;
            spot_geometry->update();
            const tvx::Vector3 p = light->world.translation();
            tvx::Vector3 end;
            float radius = 0.0f;
            deferred_shading_spot_end(*light, end, radius);
            const float end_depth = camera->view.transform_point(end).z;
            const tvx::Plane& near = camera->view_volume[tvx::Camera::near_plane];
            // Outside requires both the apex and the sphere around the far end to lie beyond the
            // near plane; the cone between them then does too. With near range 10, end depth 300
            // and radius 320, 300 - 320 = -20 selects the inside states.
            if (end_depth - radius <= camera->near_range || (p - near.point).dot(near.normal) <= 0.0f)
                deferred_shading_inside_states(states);
            else
                deferred_shading_outside_states(states);
            // The maximum covers cones that point back towards the camera, where the apex is the
            // farthest part. An apex at depth 400 and an end at 100 with radius 50 give max(150,
            // 400) = 400.
            if (depth_bounds)
                deferred_shading_depth_bounds(
                    states, *camera, std::max(end_depth + radius, camera->view.transform_point(p).z));
            Modifier::run(instance, device);
            spot_geometry->render_with(
                device, templates[(light->flags & tvx::Light::specular_flag) != 0 ? spot_specular_template
                                                                                  : spot_template]);
            break;
        }
        case tvx::Light::directional:
            Modifier::run(instance, device);
            // One square serves all directional lights, so its template is chosen anew for each
            // before rendering.
            square.set_render_template(
                templates[(light->flags & tvx::Light::specular_flag) != 0 ? directional_specular_template
                                                                          : directional_template]);
            square.render(device);
            break;
        default:
            break;
        }
    }
}

// ------------------------------------------------------ shader variables

namespace {

struct DeferredShadingVariable
{
    std::uint32_t kind;
    // A DeferredShadingVariableId, held as an int because the lookup returns -1 for unknown names.
    // The ids start at 0, so -1 matches no case in the value functions.
    int which;
};

enum DeferredShadingVariableId
{
    deferred_unprojection,
    deferred_light_position,
    deferred_light_color,
    deferred_light_falloff,
    deferred_light_matrix,
    deferred_light_direction,
    deferred_vm,
    deferred_omni_scale,
    deferred_light_texture,
    deferred_spot_attenuation_texture,
    deferred_omni_attenuation_texture,
    deferred_spot_scale,
    deferred_spot_angle_falloff,
};

// The one list of names behind both the kind query and the value queries. A new variable needs an
// id, an entry here and a case in the value function of its kind; without the case, that function
// returns its default.
const std::map<idstring, DeferredShadingVariable>& deferred_shading_variables()
{
    using SP = tvx::CustomSP;
    static const std::map<idstring, DeferredShadingVariable> table = {
        {idstring("unprojection"), {SP::kind_vector3, deferred_unprojection}},
        {idstring("light_position"), {SP::kind_vector3, deferred_light_position}},
        {idstring("light_color"), {SP::kind_vector3, deferred_light_color}},
        {idstring("light_falloff"), {SP::kind_float, deferred_light_falloff}},
        {idstring("light_matrix"), {SP::kind_matrix4, deferred_light_matrix}},
        {idstring("light_direction"), {SP::kind_vector3, deferred_light_direction}},
        {idstring("vm"), {SP::kind_matrix4, deferred_vm}},
        {idstring("omni_scale"), {SP::kind_float, deferred_omni_scale}},
        {idstring("light_texture"), {SP::kind_texture, deferred_light_texture}},
        {idstring("spot_attenuation_texture"), {SP::kind_texture, deferred_spot_attenuation_texture}},
        {idstring("omni_attenuation_texture"), {SP::kind_texture, deferred_omni_attenuation_texture}},
        {idstring("spot_scale"), {SP::kind_vector3, deferred_spot_scale}},
        {idstring("spot_angle_falloff"), {SP::kind_float, deferred_spot_angle_falloff}},
    };
    return table;
}

int deferred_shading_variable(idstring name)
{
    const auto& table = deferred_shading_variables();
    const auto found = table.find(name);
    return found == table.end() ? -1 : found->second.which;
}

} // namespace

std::uint32_t DeferredShadingModifier::DeferredCustomSP::variable_kind(idstring name) const
{
    const auto& table = deferred_shading_variables();
    const auto found = table.find(name);
    // An unknown name is reported as absent, so this source does not claim variables that belong
    // to another one.
    return found == table.end() ? kind_absent : found->second.kind;
}

float DeferredShadingModifier::DeferredCustomSP::float_value(idstring name) const
{
    if (light == nullptr)
        return 0.0f;
    switch (deferred_shading_variable(name)) {
    case deferred_light_falloff:
        // The reciprocal lets a shader multiply instead of divide: a range of 250 gives 0.004. A
        // range of zero gives 0 rather than infinity.
        return light->far_range != 0.0f ? 1.0f / light->far_range : 0.0f;
    case deferred_omni_scale:
        // A hundredth of the range, so 250 gives 2.5. `spot_scale` uses the same factor.
        return light->far_range * 0.01f;
    case deferred_spot_angle_falloff:
        // Grows from 0 for a closed cone: a full angle of 120 degrees gives 1 - cos(60 degrees) =
        // 0.5.
        return 1.0f - std::cos(light->spot_angle_end * 0.5f);
    default:
        return 0.0f;
    }
}

const tvx::Vector3& DeferredShadingModifier::DeferredCustomSP::vector3_value(idstring name) const
{
    // The result is a reference to this member, so the next call overwrites it and a caller that
    // needs two vectors must copy the first. The reset keeps an unanswered name from returning the
    // previous value.
    vector_answer_ = {0.0f, 0.0f, 0.0f};
    const int which = deferred_shading_variable(name);
    // Answered before the light check because it depends on the camera alone. Projection scales of
    // 0.5 and 1 give (2, 1, 1), the view-space offset at depth 1 of the image's positive corner.
    if (which == deferred_unprojection && camera != nullptr) {
        const float x = camera->projection(0, 0), y = camera->projection(1, 1);
        vector_answer_ = {x != 0.0f ? 1.0f / x : 0.0f, y != 0.0f ? 1.0f / y : 0.0f, 1.0f};
    }
    if (light == nullptr)
        return vector_answer_;
    const float range = light->far_range * 0.01f;
    switch (which) {
    case deferred_light_position:
        if (camera != nullptr)
            vector_answer_ = camera->view.transform_point(light->world.translation());
        break;
    case deferred_light_color:
        vector_answer_ = {light->final_color.r, light->final_color.g, light->final_color.b};
        break;
    case deferred_light_direction:
        if (camera != nullptr)
            vector_answer_ = camera->view.transform_direction(-light->world.row(2));
        break;
    case deferred_spot_scale: {
        // Half width and length of the cone at a hundredth of its size: a full angle of 90 degrees
        // and a range of 500 give (5, 5, 5).
        const float t = std::tan(light->spot_angle_end * 0.5f) * range;
        vector_answer_ = {t, t, range};
        break;
    }
    default:
        break;
    }
    return vector_answer_;
}

const tvx::Matrix4& DeferredShadingModifier::DeferredCustomSP::matrix4_value(idstring name) const
{
    // Identity is the answer for an unknown name, for no camera and for `light_matrix` without a
    // light. As with vectors, the next call overwrites the returned reference.
    matrix_answer_ = tvx::Matrix4::identity();
    if (camera == nullptr)
        return matrix_answer_;
    const int which = deferred_shading_variable(name);
    if (which == deferred_vm) {
        matrix_answer_ = camera->view;
    } else if (which == deferred_light_matrix && light != nullptr) {
        // View-space directions into the light's frame: the view rotation
        // undone, then the light's.
        tvx::Matrix4 view_back = tvx::Matrix4::identity(), light_back = tvx::Matrix4::identity();
        // Transposing undoes a rotation, which holds as long as neither 3x3 part contains scale.
        // Translation stays out because directions have no position.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                view_back(r, c) = camera->view(c, r);
                light_back(r, c) = light->world(c, r);
            }
        // Vectors are rows here, so the left factor applies first: view to world, then world to
        // light. For a light whose first axis is world (0, 1, 0), that world direction comes out
        // as (1, 0, 0).
        matrix_answer_ = view_back * light_back;
    }
    return matrix_answer_;
}

// The projection texture changes with the current light, whereas the two attenuation lookups
// belong to the modifier and are the same for all lights. A lookup that was not configured gives
// null.
tvx::Texture* DeferredShadingModifier::DeferredCustomSP::texture_value(idstring name) const
{
    switch (deferred_shading_variable(name)) {
    case deferred_light_texture:
        return light != nullptr ? light->projection_texture : nullptr;
    case deferred_spot_attenuation_texture:
        return modifier->spot_attenuation_texture;
    case deferred_omni_attenuation_texture:
        return modifier->omni_attenuation_texture;
    default:
        return nullptr;
    }
}

} // namespace tg
