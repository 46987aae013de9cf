#include "lightmaps/radiosity_generator.h"

#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/model.h"
#include "scene/texture.h"
#include "script/member_factory.h"

#include <algorithm>
#include <cstring>

namespace tvx::lightmaps {

namespace {

constexpr std::uint32_t energy_format = 18;
constexpr std::uint32_t lightmap_format = pixel_formats::a8r8g8b8;

// Brings the model's whole tree up to date, so world transforms are current.
void update_tree_of(Model& model)
{
    model.root()->update_tree();
}

} // namespace

std::vector<script::idstring> split_model_names(script::idstring list)
{
    std::vector<script::idstring> out;
    const std::string text = list.str();
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t bar = text.find('|', from);
        const std::size_t end = bar == std::string::npos ? text.size() : bar;
        if (end > from)
            out.emplace_back(text.substr(from, end - from));
        if (bar == std::string::npos)
            break;
        from = bar + 1;
    }
    return out;
}

RadiosityGenerator::BakedModel::BakedModel() = default;
RadiosityGenerator::BakedModel::~BakedModel() = default;

RadiosityGenerator::RadiosityGenerator(RenderDevice* device, const std::string& run_mode) : device(device)
{
    for (const char* role : {"emitter", "reciever", "reciever_alpha_masked"})
        material_templates[script::idstring(role)] = script::idstring(role);
    baking_mode = run_mode == "lightmap_slave" || run_mode == "lightmap_server";
}

RadiosityGenerator::~RadiosityGenerator()
{
    hard_reset();
}

void RadiosityGenerator::register_members(script::MemberTable& table)
{
    script::add_member(table, "num_patches", &RadiosityGenerator::num_patches);
    script::add_member(table, "start_patch", &RadiosityGenerator::start_patch);
    script::add_member(table, "end_patch", &RadiosityGenerator::end_patch);
    script::add_member(table, "num_models", &RadiosityGenerator::num_models);
    script::add_member(table, "set_render_resolution", &RadiosityGenerator::set_render_resolution);
    script::add_member(table, "set_debug_view_active", &RadiosityGenerator::set_debug_view_active);
    script::add_member(table, "set_debug_model", &RadiosityGenerator::set_debug_model);
    script::add_member(table, "set_render_template", &RadiosityGenerator::set_render_template);
    script::add_member(table, "set_ignore_materials", &RadiosityGenerator::set_ignore_materials);
    script::add_member(table, "hard_reset", &RadiosityGenerator::hard_reset);
    script::add_member(table, "debug_show_sample_points", &RadiosityGenerator::debug_show_sample_points);
    script::add_member(table, "show_progress", &RadiosityGenerator::show_progress);
    script::add_member(table, "set_super_sample_mode", &RadiosityGenerator::set_super_sample_mode);
    script::add_member(table, "super_sample_mode", &RadiosityGenerator::super_sample_mode);
}

void RadiosityGenerator::set_render_template(script::idstring role, script::idstring render_template)
{
    material_templates[role] = render_template;
}

void RadiosityGenerator::release_images(BakedModel& baked)
{
    // The texture goes before the image it reads.
    baked.lightmap_texture.reset();
    baked.lightmap_producer.reset();
    if (baked.energy_image != nullptr)
        images.destroy_image(baked.energy_image);
    if (baked.lightmap_image != nullptr)
        images.destroy_image(baked.lightmap_image);
    baked.energy_image = baked.lightmap_image = nullptr;
}

void RadiosityGenerator::hard_reset()
{
    last_pass = 0;
    for (const auto& baked : baked_models)
        release_images(*baked);
    baked_models.clear();
    underlay_models.clear();
    restricted_names.clear();
}

Texture* RadiosityGenerator::add_model(const ModelRequest& request)
{
    if (request.model == nullptr || request.coordinate_set == -1)
        return nullptr;
    if (request.width < 1 || request.height < 1 || request.width > max_lightmap_side ||
        request.height > max_lightmap_side)
        return nullptr;
    // Patches are placed by the bake, which this generator does not run.
    if (request.place_patches)
        return nullptr;
    update_tree_of(*request.model);
    auto baked = std::make_unique<BakedModel>();
    baked->model = request.model;
    baked->number = request.number;
    baked->emission = request.emission;
    baked->reflectance = request.reflectance;
    baked->alpha_masked = request.alpha_masked;
    baked->coordinate_set = request.coordinate_set;
    baked->exclusions = split_model_names(request.exclusions);
    baked->inclusions = split_model_names(request.inclusions);
    if (request.restricted)
        restricted_names.push_back(request.model->name);

    const std::uint32_t w = std::uint32_t(request.width), h = std::uint32_t(request.height);
    const std::uint32_t scale = super_sample ? 2 : 1;
    baked->energy_image = images.create_image({energy_format, w, h});
    baked->lightmap_image = images.create_image({lightmap_format, w * scale, h * scale});
    baked->lightmap_producer = std::make_unique<ImageManager::ImageProducer>(baked->lightmap_image);
    baked->lightmap_texture = std::make_unique<SimpleTexture>(baked->lightmap_producer.get());
    Texture* texture = baked->lightmap_texture.get();
    baked_models.push_back(std::move(baked));
    return texture;
}

void RadiosityGenerator::add_underlay_model(Model* model, float emission, script::idstring underlay_template)
{
    if (model == nullptr)
        return;
    update_tree_of(*model);
    auto baked = std::make_unique<BakedModel>();
    baked->model = model;
    baked->emission = emission;
    baked->underlay_template = underlay_template;
    underlay_models.push_back(std::move(baked));
}

bool RadiosityGenerator::read_texture_to_image(Texture* texture, ImageInfo& info,
                                               std::vector<std::uint8_t>& pixels)
{
    if (texture == nullptr)
        return false;
    // A baked model's lightmap is read from the image it shows.
    for (const auto& baked : baked_models)
        if (baked->lightmap_texture.get() == texture && baked->lightmap_image != nullptr) {
            info = baked->lightmap_image->info();
            pixels = baked->lightmap_image->pixels;
            return true;
        }
    RenderDevice* reader = device != nullptr ? device : current_render_device();
    const ImageInfo* own = texture->image_info();
    if (reader == nullptr || own == nullptr || own->width == 0 || own->height == 0 ||
        own->width > std::uint32_t(max_lightmap_side) || own->height > std::uint32_t(max_lightmap_side))
        return false;
    std::size_t bytes = 0;
    try {
        bytes = ImageManager::image_bytes(*own);
    } catch (const std::exception&) {
        return false;
    }
    std::vector<std::uint8_t> read(bytes, 0);
    if (!reader->read_target_pixels(read.data(), texture))
        return false;
    info = *own;
    pixels.swap(read);
    return true;
}

} // namespace tvx::lightmaps
