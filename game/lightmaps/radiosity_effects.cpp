// The radiosity generator's texture-generator work: the effect instances
// scripts make ("accumulator" reduces a renderer's view to one colour,
// "lightmap_developer" turns energy into lightmap colours), the reduction
// through the halving chain, lightmap development and the lights' ambient
// cubes.

#include "lightmaps/energy_file.h"
#include "lightmaps/radiosity_gathering.h"
#include "lightmaps/radiosity_generator.h"
#include "lightmaps/radiosity_renderers.h"

#include "render/device/render_device.h"
#include "render/model.h"
#include "render_setup/texture_generator.h"
#include "scene/light.h"
#include "scene/render_targets.h"
#include "script/member_factory.h"
#include "script/script_vector.h"
#include "utility/disk_file_system.h"
#include "utility/problem_list.h"
#include "utility/xml_document.h"

#include <algorithm>
#include <cstring>

namespace tvx::lightmaps {

namespace {

const script::idstring& accumulator_name()
{
    // Made at the first call, so it does not depend on the order in which static objects of
    // different source files are initialised; later calls return the same object.
    static const script::idstring name("accumulator");
    return name;
}

const script::idstring& developer_name()
{
    static const script::idstring name("lightmap_developer");
    return name;
}

// Has the device produce the texture again the next time it is used.
// Its image was rewritten: the device reads it again before its next use.
void refresh_texture(UpdatableTexture& texture)
{
    ++texture.version;
}

// A render target the device made for one use, forgotten by it afterwards.
struct TemporaryTarget
{
    TemporaryTarget(RenderDevice& device, std::uint32_t format, std::uint32_t width, std::uint32_t height)
        : device(device), target(format, width, height)
    {}
    // A destructor's body runs before the members are destroyed, so the device drops its hold on
    // the target while the object still exists. The device must therefore outlive this object.
    ~TemporaryTarget() { device.forget_texture(&target); }
    // The device knows the target by its address, and a copy would have another one, so each
    // target keeps to one object and is forgotten once.
    TemporaryTarget(const TemporaryTarget&) = delete;
    TemporaryTarget& operator=(const TemporaryTarget&) = delete;

    RenderDevice& device;
    SimpleRenderTarget target;
};

} // namespace

void RadiosityGenerator::load_texture_generator(script::idstring file)
{
    XMLDocument document;
    try {
        // A load that returns false ends quietly, while one that throws is reported as a problem.
        // Either way texture_generator keeps what it had.
        if (!document.load(file.str()))
            return;
    } catch (const std::exception& error) {
        report_problem("RadiosityGenerator: texture generator file \"" + file.str() + "\": " + error.what());
        return;
    }
    texture_generator->load(document.root(), file.str());
}

// Replaces whatever instance is stored under the name. The old one is destroyed first, so pointers
// obtained earlier from effect_instance for this name are no longer valid after the call.
tg::TextureEffectInstanceInterface* RadiosityGenerator::set_effect(script::idstring name,
                                                                   script::idstring effect)
{
    const auto found = effect_instances.find(name);
    if (found != effect_instances.end() && found->second != nullptr)
        texture_generator->destroy_effect_instance(found->second);
    tg::TextureEffectInstanceInterface* made = texture_generator->create_effect_instance(effect, {});
    effect_instances[name] = made;
    return made;
}

// Gives null for a name that set_effect has not stored; the callers here test for that and leave
// their work undone.
tg::TextureEffectInstanceInterface* RadiosityGenerator::effect_instance(script::idstring name) const
{
    const auto found = effect_instances.find(name);
    return found != effect_instances.end() ? found->second : nullptr;
}

void RadiosityGenerator::run_effect(tg::TextureEffectInstanceInterface& instance, Texture* source,
                                    Texture* target)
{
    RenderDevice* const drawing = bake_device();
    if (drawing == nullptr)
        return;
    // Both fields are set again on each run, because one instance serves many source and target
    // pairs, as in the steps of accumulate.
    instance.setup.source_override = source;
    instance.setup.default_destination = target;
    texture_generator->render(*drawing, {&instance});
}

// Draws the source into the first step of the halving chain, then each step into the next, and
// returns the step where it stopped. With limits of 1 and 1, a chain of 4x4, 2x2 and 1x1 ends at
// the 1x1 step; a chain ending at 2x2 goes on into average_target. The result belongs to the
// generator and is overwritten by a later call. Null means there is no accumulator or no device.
Texture* RadiosityGenerator::accumulate(Texture* source, float limit_x, float limit_y)
{
    tg::TextureEffectInstanceInterface* accumulator = effect_instance(accumulator_name());
    if (accumulator == nullptr || bake_device() == nullptr)
        return nullptr;
    for (const auto& step : halving_chain) {
        run_effect(*accumulator, source, step.get());
        const ImageInfo& size = step->target_description;
        // One matching side is enough, and the comparison is exact, so a limit that equals no
        // step's size runs the whole chain. After this early return average_target has not been
        // drawn, so read_average would not see this result.
        if (float(size.width) == limit_x || float(size.height) == limit_y)
            return step.get();
        source = step.get();
    }
    run_effect(*accumulator, source, average_target.get());
    return average_target.get();
}

void RadiosityGenerator::read_average(float colour[4])
{
    RenderDevice* const drawing = bake_device();
    // Read into a local first, so the caller's colour stays as it was when there is no device or
    // the read fails. The buffer has room for one texel of four floats, so average_target must not
    // be larger.
    float read[4];
    if (drawing != nullptr &&
        drawing->read_target_pixels(reinterpret_cast<std::uint8_t*>(read), average_target.get()))
        std::memcpy(colour, read, sizeof read);
}

// Draws the model's incident texture through the developer effect into a target with the
// lightmap's own size and format, then takes the pixels back into the lightmap image in memory.
void RadiosityGenerator::develop_model(BakedModel& baked)
{
    tg::TextureEffectInstanceInterface* developer = effect_instance(developer_name());
    RenderDevice* const drawing = bake_device();
    if (developer == nullptr || drawing == nullptr || baked.lightmap_image == nullptr ||
        baked.lightmap_texture == nullptr || baked.incident_producer == nullptr)
        return;
    RenderDevice& d = *drawing;
    ImageManager::Image& lightmap = *baked.lightmap_image;
    d.begin_scene();
    {
        TemporaryTarget developed(d, lightmap.format, lightmap.width, lightmap.height);
        run_effect(*developer, &baked.incident_texture, &developed.target);
        ImageInfo info;
        std::vector<std::uint8_t> pixels;
        // The image keeps its width, height and format, so only a buffer of the same byte count
        // may replace its pixels. Otherwise the old lightmap stays.
        if (read_texture_to_image(&developed.target, info, pixels) && pixels.size() == lightmap.pixels.size())
            lightmap.pixels.swap(pixels);
        refresh_texture(*baked.lightmap_texture);
    }
    d.end_scene();
}

// With an empty path each model is developed from the patch image it has now. With a path, a
// super-sampled model without a separate patch image borrows one of double size, filled from its
// energy file, for the time of its development.
void RadiosityGenerator::develop(const std::vector<BakedModel*>& models, const std::string& path)
{
    RenderDevice* const drawing = bake_device();
    const bool immediate = drawing != nullptr && drawing->immediate_mode();
    if (drawing != nullptr)
        drawing->set_immediate_mode(true);
    try {
        for (BakedModel* baked : models) {
            const Model* model = baked != nullptr ? baked->model.get() : nullptr;
            if (model == nullptr || baked->energy_image == nullptr)
                continue;
            const bool from_file = !path.empty() && super_sample && baked->patch_image == baked->energy_image;
            if (from_file) {
                const EnergyFilePlace place = energy_file_place(path, baked->number, model->name.str());
                DiskFileSystem disk(energy_root(place));
                // A model without a file is skipped entirely: its lightmap stays as it was rather
                // than being developed from the smaller energy image.
                if (!disk.exists(place.name))
                    continue;
                // Twice the size each way, so four times the texels: a 64 x 32 energy image gets a
                // 128 x 64 patch image.
                ImageManager::Image* doubled = images.create_image(
                    {energy_pixel_format, baked->energy_image->width * 2, baked->energy_image->height * 2});
                // Cleared before reading, because an archive without a store leaves the image
                // unread and it is developed all the same.
                doubled->clear();
                set_patch_image(*baked, doubled);
                try {
                    Archive file = disk.open(place.name, "r");
                    if (file.has_store())
                        read_energy_file(file, *doubled, false);
                } catch (...) {
                    // The borrowed image is handed back before the exception goes on to the outer
                    // handler, which restores the immediate mode.
                    give_back_patch_image(*baked);
                    throw;
                }
            }
            // Read again, into a device texture of the patch image's size.
            refresh_texture(baked->incident_texture);
            if (drawing != nullptr)
                drawing->forget_texture(&baked->incident_texture);
            develop_model(*baked);
            // The device's texture may have the doubled size, so it is dropped before the patch
            // image is given back; the next use then makes one to fit the image the model has by
            // then.
            if (drawing != nullptr)
                drawing->forget_texture(&baked->incident_texture);
            if (from_file)
                give_back_patch_image(*baked);
        }
    } catch (...) {
        if (drawing != nullptr)
            drawing->set_immediate_mode(immediate);
        throw;
    }
    if (drawing != nullptr)
        drawing->set_immediate_mode(immediate);
}

void RadiosityGenerator::develop_lightmaps(script::idstring path)
{
    if (baked_models.empty()) {
        report_problem("RadiosityGenerator: no models to bake; no lightmaps were developed");
        return;
    }
    // Every baked model is developed, whether anything emits or not: the
    // energy it has (from its energy file, say) gives its lightmap.
    std::vector<BakedModel*> models;
    for (const auto& baked : baked_models)
        models.push_back(baked.get());
    develop(models, path.str());
}

// Unpacks a word with alpha in the top byte, then red, green and blue, scaling 0 to 255 to about 0
// to 1. For example, 0xFF804000 gives a = 1, r = 0.502, g = 0.251 and b = 0. The side is not
// checked and must be 0 to 5, as in generate_ambient_cubes.
void RadiosityGenerator::set_ambient_side_from_word(Light& light, int side, std::uint32_t word)
{
    constexpr float k = 0.003921569f;
    Color4& out = light.ambient_cube_colors[side];
    out.r = float((word >> 16) & 255u) * k;
    out.g = float((word >> 8) & 255u) * k;
    out.b = float(word & 255u) * k;
    out.a = float(word >> 24) * k;
}

// For each light in the script vector, renders the scene from its position along six directions,
// reduces each weighted view to one texel, develops that texel into a colour and stores it as one
// side of the light's ambient cube. That is six renders and six read-backs a light, so 10 lights
// take 60.
void RadiosityGenerator::generate_ambient_cubes(const script::ScriptValueVector& arguments)
{
    last_pass = 0;
    if (arguments.empty() || arguments[0].is_void())
        return;
    script::ScriptVector& lights = script::value_cast<script::ScriptVector&>(arguments[0]);
    RenderDevice* const drawing = bake_device();
    if (drawing == nullptr || renderer == nullptr)
        return;
    RenderDevice& d = *drawing;

    // The device as patch rendering sets it.
    const bool saved_immediate = d.immediate_mode();
    const bool saved_skip = d.pass_renderables_disabled();
    const std::uint32_t saved_clear = d.clear_colour();
    const bool saved_occlusion = d.occlusion_disabled();
    d.set_pass_renderables_disabled(true);
    d.set_immediate_mode(true);
    d.set_occlusion_disabled(true);
    d.set_clear_colour(0);

    // Every model with energy shows its role whatever the pass; those
    // without get no state and are not drawn.
    for (const auto& baked : baked_models) {
        Model* const model = baked->model.get();
        if (baked->energy_image == nullptr || model == nullptr)
            continue;
        refresh_texture(baked->excident_texture);
        ModelBakeState state;
        // The state is begun while the model is still unchanged; forcing it visible and showing
        // its role come after.
        begin_bake_state(state, model);
        model->force_visible = true;
        show_baked_model(state, *baked, baked->emission > 0.0f);
        model_bake_states.push_back(std::move(state));
    }
    begin_underlay_bake_states();

    // Shared by the normal end and the exception path. The targets are unbound and the models'
    // states ended before the four saved device settings return.
    const auto restore = [&] {
        d.set_depth_buffer(nullptr);
        d.set_render_target(0, nullptr);
        end_bake_states();
        d.set_clear_colour(saved_clear);
        d.set_pass_renderables_disabled(saved_skip);
        d.set_immediate_mode(saved_immediate);
        d.set_occlusion_disabled(saved_occlusion);
    };
    try {
        TemporaryTarget pixel(d, pixel_formats::a8r8g8b8, 1, 1);
        // The position in this table is the index into ambient_cube_colors, so side 0 looks along
        // +x and side 3 along -y. Reordering it would put colours on the wrong sides.
        static const Vector3 directions[6] = {{1, 0, 0},  {-1, 0, 0}, {0, 1, 0},
                                              {0, -1, 0}, {0, 0, 1},  {0, 0, -1}};
        bool developing = true;
        // A copy: a light's update may run scripts that change the vector.
        const std::vector<script::ScriptValue> elements = lights.elements;
        for (const script::ScriptValue& element : elements) {
            if (!developing)
                break;
            if (element.is_void())
                continue;
            Light& light = script::value_cast<Light&>(element);
            // Updated before its world matrix is read, so the views are taken from the light's
            // current position.
            light.update();
            const Vector3 position = light.world.translation();
            for (int side = 0; side < 6 && developing; ++side) {
                // The shared value and the patch's own normal must name the same direction, so
                // both are set from the table before rendering.
                shared_values().patch_normal = directions[side];
                Patch patch;
                patch.position = position;
                patch.normal = directions[side];
                renderer->render(d, patch);
                renderer->weight_view(d);
                d.begin_scene();
                Texture* accumulated = accumulate(renderer->target(), 1.0f, 1.0f);
                tg::TextureEffectInstanceInterface* developer = effect_instance(developer_name());
                if (developer == nullptr) {
                    // The scene is already open here and has to be closed before leaving. The
                    // break ends only the sides; the cleared flag also stops the remaining lights,
                    // which would lack the same effect.
                    d.end_scene();
                    developing = false;
                    break;
                }
                run_effect(*developer, accumulated, &pixel.target);
                d.end_scene();
                std::uint32_t word = 0;
                // The 1 x 1 target holds one four-byte texel, which fills the word exactly. If the
                // read fails, this side keeps its earlier colour.
                if (d.read_target_pixels(reinterpret_cast<std::uint8_t*>(&word), &pixel.target))
                    set_ambient_side_from_word(light, side, word);
            }
        }
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

} // namespace tvx::lightmaps
