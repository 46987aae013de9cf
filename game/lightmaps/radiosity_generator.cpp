/*
 * Prepares the models of a lightmap bake, keeps their energy and lightmap images on the CPU, and
 * moves gathered energy to and from disk. A model is added with its images, its patches are placed
 * over a patch image, gathered colours are stored there texel by texel, and the result is saved as
 * an energy file that a later load reads back. The patch image is either the energy image itself
 * or a separate one of twice its size; shared helpers switch between them so that the texture the
 * shaders read follows. Images belong to the generator's image manager, not to the baked models,
 * and must be released before a baked model is destroyed. The renderer, its halving chain and the
 * debug view are brought back into step together when the renderer or the resolution changes.
 */
#include "lightmaps/radiosity_generator.h"

#include "lightmaps/energy_file.h"
#include "lightmaps/radiosity_gathering.h"
#include "lightmaps/radiosity_renderers.h"
#include "utility/disk_error.h"
#include "utility/disk_file_system.h"
#include "utility/problem_list.h"

#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/geometry_accessor.h"
#include "render/model.h"
#include "render_setup/layer_manager.h"
#include "render_setup/texture_generator.h"
#include "scene/camera.h"
#include "scene/render_targets.h"
#include "scene/targa_image.h"
#include "scene/texture.h"
#include "script/member_factory.h"
#include "utility/archive.h"
#include "utility/virtual_file_system.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tvx::lightmaps {

namespace {

// One format serves the energy images, the halving chain and the average target; add_patches also
// refuses position and normal read-backs in any other format.
constexpr std::uint32_t energy_format = energy_pixel_format;
constexpr std::uint32_t lightmap_format = pixel_formats::a8r8g8b8;

// Brings the model's whole tree up to date, so world transforms are current.
void update_tree_of(Model& model)
{
    // The update starts at the root because a model's world transform also depends on its
    // ancestors.
    model.root()->update_tree();
}

} // namespace

// Cuts at each bar and skips empty pieces: "a||b|" gives "a" and "b". After the last bar `from`
// equals the text's length, where the search finds nothing and the loop ends without adding a
// name.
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

// One object serves the whole process, so two generators alive at once would share the same face,
// patch normal and camera.
RadiosityGenerator::SharedValues& RadiosityGenerator::shared_values()
{
    static SharedValues values;
    return values;
}

// Looks the energy image up at each call, so the answer follows the baked model: once its images
// are released, an empty description comes back instead of a stale size.
void RadiosityGenerator::ExcidentProducer::image_info(ImageInfo& out)
{
    out = baked->energy_image != nullptr ? baked->energy_image->info() : ImageInfo{};
}

void RadiosityGenerator::ExcidentProducer::read_level(void* destination, std::uint32_t*,
                                                      const ImageInfo& requested)
{
    const ImageManager::Image* energy = baked->energy_image;
    // A request without a format counts as the image's own format, but width and height must match
    // exactly, since the copy below neither converts nor scales.
    const bool own = energy != nullptr &&
                     (requested.format == energy->format || requested.format == pixel_formats::none) &&
                     requested.width == energy->width && requested.height == energy->height;
    if (!own) {
        // Nothing to give in another format or size: the request's own
        // bytes are cleared and nothing past them is touched.
        std::size_t bytes = 0;
        // The size of the request may not be computable, for instance for a format the image
        // manager does not know. The destination's length is then unknown, so nothing is written
        // at all.
        try {
            bytes = ImageManager::image_bytes(requested);
        } catch (const std::exception&) {
            return;
        }
        std::memset(destination, 0, bytes);
        return;
    }
    const std::size_t floats = energy->pixels.size() / sizeof(float);
    auto* out = static_cast<std::uint8_t*>(destination);
    // The pixels are stored as bytes, so each float goes through memcpy rather than a pointer
    // cast, which would break aliasing rules and might be misaligned. With the default reflectance
    // of 0.8 a stored 2.0 comes out as 1.6; the energy image itself stays unscaled.
    for (std::size_t i = 0; i < floats; ++i) {
        float value;
        std::memcpy(&value, energy->pixels.data() + i * sizeof(float), sizeof(float));
        value *= baked->reflectance;
        std::memcpy(out + i * sizeof(float), &value, sizeof(float));
    }
}

// Emission and reflectance are read from the baked model at each call, while the two planes come
// from the shared camera and so change with the renderer in use.
float RadiosityGenerator::RadiosityCustomSP::float_value(script::idstring name) const
{
    static const script::idstring emission("emission"), reflectance("reflectance"), near_plane("near_plane"),
        far_plane("far_plane");
    const Camera* camera = shared_values().renderer_camera;
    if (name == emission)
        return baked->emission;
    if (name == reflectance)
        return baked->reflectance;
    if (name == near_plane)
        return camera != nullptr ? camera->near_range : 0.0f;
    if (name == far_plane)
        return camera != nullptr ? camera->far_range : 0.0f;
    return 0.0f;
}

const Vector3& RadiosityGenerator::RadiosityCustomSP::vector3_value(script::idstring name) const
{
    static const script::idstring clip_scale("clip_scale"), clip_offset("clip_offset"),
        patch_normal("patch_normal");
    // The method returns a reference, so unknown names need an object that outlives the call; a
    // temporary zero vector would dangle.
    static const Vector3 zero;
    SharedValues& shared = shared_values();
    if (name == clip_scale)
        return shared.clip_scale;
    if (name == clip_offset)
        return shared.clip_offset;
    if (name == patch_normal)
        return shared.patch_normal;
    return zero;
}

// The excident and incident textures are members of the baked model, so their addresses hold for
// as long as it lives. The lightmap texture is made separately and is null for an underlay model,
// which never gets one.
Texture* RadiosityGenerator::RadiosityCustomSP::texture_value(script::idstring name) const
{
    static const script::idstring excident("excident_texture"), incident("incident_texture"),
        lightmap("debug_lightmap_texture");
    if (name == excident)
        return &baked->excident_texture;
    if (name == incident)
        return &baked->incident_texture;
    if (name == lightmap)
        return baked->lightmap_texture.get();
    return nullptr;
}

std::uint32_t RadiosityGenerator::RadiosityCustomSP::variable_kind(script::idstring name) const
{
    // These names must agree with those the three value methods compare against: a name added to
    // only one side is either reported without a value or has a value that its kind denies.
    static const std::map<script::idstring, std::uint32_t> kinds = {
        {script::idstring("emission"), kind_float},
        {script::idstring("reflectance"), kind_float},
        {script::idstring("near_plane"), kind_float},
        {script::idstring("far_plane"), kind_float},
        {script::idstring("clip_scale"), kind_vector3},
        {script::idstring("clip_offset"), kind_vector3},
        {script::idstring("patch_normal"), kind_vector3},
        {script::idstring("excident_texture"), kind_texture},
        {script::idstring("incident_texture"), kind_texture},
        {script::idstring("debug_lightmap_texture"), kind_texture}};
    const auto found = kinds.find(name);
    return found != kinds.end() ? found->second : std::uint32_t(kind_absent);
}

// Raising the versions makes the device treat both textures as changed. The incident texture has
// no producer yet; set_incident_source supplies it and raises the version again.
RadiosityGenerator::BakedModel::BakedModel()
{
    for (UpdatableTexture* texture : {&excident_texture, &incident_texture}) {
        texture->triple_buffered = false;
        ++texture->version;
    }
}
RadiosityGenerator::BakedModel::~BakedModel()
{
    // Gives back the single reference that patch placement took. The baked model's images are not
    // freed here; release_images has to run first.
    if (mesh_view != nullptr)
        mesh_view->release();
}

// The layer source is handed on to the texture generator, while a null device is kept as null and
// resolved at each use by bake_device.
RadiosityGenerator::RadiosityGenerator(RenderDevice* device, const std::string& run_mode,
                                       VirtualFileSystem* files, std::function<const LayerManager*()> layers)
    : device(device), files(files)
{
    debug_workspace.set_screen_rect(0.0f, 0.0f, 1.0f, 1.0f);
    debug_bitmap.link(&debug_workspace);
    // Each role starts out mapped to a template of its own name. The spelling "reciever" is part
    // of the key, so correcting it here alone would separate the entry from the code and scripts
    // that look it up.
    for (const char* role : {"emitter", "reciever", "reciever_alpha_masked"})
        material_templates[script::idstring(role)] = script::idstring(role);
    baking_mode = run_mode == "lightmap_slave" || run_mode == "lightmap_server";
    // Holds the last reduction step, one texel whose colour is the result for a whole view, so its
    // size does not depend on the render resolution.
    average_target = std::make_unique<SimpleRenderTarget>(energy_format, 1, 1);
    texture_generator = tg::TextureGenerator::create(std::move(layers));
}

RadiosityGenerator::~RadiosityGenerator()
{
    // Must run while the image manager is still alive, because the baked models' images are
    // destroyed through it.
    hard_reset();
    // The instances belong to the texture generator, which destroys them.
    effect_instances.clear();
}

void RadiosityGenerator::register_members(script::MemberTable& table)
{
    // The quoted names are what scripts call, so renaming one breaks scripts even though the C++
    // code still compiles.
    script::add_member(table, "num_patches", &RadiosityGenerator::num_patches);
    script::add_member(table, "start_patch", &RadiosityGenerator::start_patch);
    script::add_member(table, "end_patch", &RadiosityGenerator::end_patch);
    script::add_member(table, "num_models", &RadiosityGenerator::num_models);
    script::add_member(table, "set_render_resolution", &RadiosityGenerator::set_render_resolution);
    script::add_member(table, "set_debug_view_active", &RadiosityGenerator::set_debug_view_active);
    script::add_member(table, "set_debug_model", &RadiosityGenerator::set_debug_model);
    script::add_member(table, "set_debug_view", &RadiosityGenerator::set_debug_view);
    script::add_member(table, "set_debug_average_luminance_index",
                       &RadiosityGenerator::set_debug_average_luminance_index);
    script::add_member(table, "save_debug_view", &RadiosityGenerator::save_debug_view);
    script::add_member(table, "set_render_template", &RadiosityGenerator::set_render_template);
    script::add_member(table, "set_ignore_materials", &RadiosityGenerator::set_ignore_materials);
    script::add_member(table, "hard_reset", &RadiosityGenerator::hard_reset);
    script::add_member(table, "debug_show_sample_points", &RadiosityGenerator::debug_show_sample_points);
    script::add_member(table, "show_progress", &RadiosityGenerator::show_progress);
    script::add_member(table, "set_super_sample_mode", &RadiosityGenerator::set_super_sample_mode);
    script::add_member(table, "super_sample_mode", &RadiosityGenerator::super_sample_mode);
    script::add_member(table, "save_intermediate_model", &RadiosityGenerator::save_intermediate_model);
    script::add_member(table, "load_intermediate_path", &RadiosityGenerator::load_intermediate_path);
    script::add_member(table, "develop_lightmaps", &RadiosityGenerator::develop_lightmaps);
    script::add_member(table, "set_renderer", &RadiosityGenerator::set_renderer);
    script::add_member(table, "render_patch", &RadiosityGenerator::render_patch);
    script::add_member(table, "setup_model", &RadiosityGenerator::setup_model);
    script::add_member(table, "load_texture_generator", &RadiosityGenerator::load_texture_generator);
    script::add_member(table, "set_effect", &RadiosityGenerator::set_effect);
    script::add_member(table, "generate_ambient_cubes", &RadiosityGenerator::generate_ambient_cubes);
}

RenderDevice* RadiosityGenerator::bake_device() const
{
    // Resolved at each call rather than stored, so a generator made without a device follows
    // whichever device is current at the time.
    return device != nullptr ? device : current_render_device();
}

std::int64_t RadiosityGenerator::largest_lightmap_side() const
{
    return largest_render_target_side(bake_device());
}

// Finishes through set_render_resolution so that a new renderer gets its targets, the chain its
// sizes and the debug view its texture. An unknown name leaves no renderer, and the resolution is
// still kept for the next one.
void RadiosityGenerator::set_renderer(script::idstring name)
{
    // Cleared here as well because set_render_resolution only touches the chain when there is a
    // renderer; an unknown name would otherwise leave the old targets in place.
    halving_chain.clear();
    // The old renderer goes before the new one is built. Assigning directly would destroy it
    // afterwards, and since a renderer clears the shared camera when it goes, that could wipe the
    // camera of its successor.
    renderer.reset();
    const std::string word = name.str();
    if (word == "hemisphere")
        renderer = std::make_unique<HemisphereRenderer>(this);
    else if (word == "hemicube")
        renderer = std::make_unique<HemicubeRenderer>(this);
    else if (word == "cubemap")
        renderer = std::make_unique<CubemapRenderer>(this);
    set_render_resolution(render_resolution);
}

void RadiosityGenerator::set_render_resolution(std::int32_t resolution)
{
    render_resolution = resolution;
    if (renderer != nullptr) {
        renderer->set_resolution(resolution);
        halving_chain.clear();
        if (const SimpleRenderTarget* target = renderer->target()) {
            std::uint32_t width = target->target_description.width,
                          height = target->target_description.height;
            // Halves until either side would fall to 1. A 256 x 256 target gives seven steps, 128,
            // 64, 32, 16, 8, 4 and 2; a 256 x 192 target stops at 4 x 3, because halving 3 gives
            // 1. The final step to a single texel is left to the average target.
            while (width / 2 > 1 && height / 2 > 1) {
                width /= 2;
                height /= 2;
                halving_chain.push_back(std::make_unique<SimpleRenderTarget>(energy_format, width, height));
            }
        }
    }
    // The debug bitmap may show a target that is gone: the view picks anew.
    if (debug_view != script::idstring())
        set_debug_view(debug_view);
}

// A known view whose texture does not exist yet is still remembered and shows nothing, so it fills
// in by itself when set_render_resolution picks again. An unknown name returns before anything is
// changed.
void RadiosityGenerator::set_debug_view(script::idstring view)
{
    static const script::idstring renderer_target("renderer_target");
    static const script::idstring lightmap("lightmap");
    static const script::idstring average_luminance("average_luminance");
    Texture* picked = nullptr;
    if (view == renderer_target) {
        picked = renderer != nullptr ? renderer->target() : nullptr;
    } else if (view == lightmap) {
        picked = lightmap_view_texture;
    } else if (view == average_luminance) {
        // The sign is tested before the cast, since a negative index would turn into a huge
        // unsigned one.
        if (average_luminance_index >= 0 && std::size_t(average_luminance_index) < halving_chain.size())
            picked = halving_chain[std::size_t(average_luminance_index)].get();
    } else {
        return;
    }
    debug_view = view;
    // The bitmap's render template depends on its texture, so it is updated only after a real
    // change; picking the same texture again costs nothing.
    if (picked != debug_bitmap.texture(0)) {
        debug_bitmap.set_texture(picked);
        debug_bitmap.update_render_template();
    }
}

void RadiosityGenerator::set_debug_average_luminance_index(std::int32_t index)
{
    // Setting the index also switches the debug view to "average_luminance", whatever was shown
    // before. An index outside the chain is kept and shows no texture until the chain is long
    // enough.
    average_luminance_index = index;
    set_debug_view(script::idstring("average_luminance"));
}

void RadiosityGenerator::save_debug_view(script::idstring file)
{
    Texture* const texture = debug_bitmap.texture(0);
    if (texture == nullptr || files == nullptr)
        return;
    ImageInfo info;
    std::vector<std::uint8_t> pixels;
    const bool read = read_texture_to_image(texture, info, pixels);
    // The file is made even when the view cannot be written as a Targa
    // image (only 32-bit colour formats can): it is then left empty.
    Archive archive = files->open(file.str(), "w");
    // A failed read takes the same path as an unsupported format: the file has been opened by then
    // and stays empty.
    if (read && archive.has_store())
        write_targa_image(archive, info, pixels.data());
}

void RadiosityGenerator::set_render_template(script::idstring role, script::idstring render_template)
{
    material_templates[role] = render_template;
}

// Takes readers away before the images they read. A separate patch image goes first, then the
// incident texture loses its producer, then the lightmap texture and its producer go, and only
// then are the energy and lightmap images destroyed.
void RadiosityGenerator::release_images(BakedModel& baked)
{
    give_back_patch_image(baked);
    baked.patch_image = nullptr;
    set_incident_source(baked, nullptr);
    // The texture goes before the image it reads.
    baked.lightmap_texture.reset();
    baked.lightmap_producer.reset();
    if (baked.energy_image != nullptr)
        images.destroy_image(baked.energy_image);
    if (baked.lightmap_image != nullptr)
        images.destroy_image(baked.lightmap_image);
    // With the pointers cleared a second call finds nothing to destroy, and the excident producer,
    // which reads the energy image through the baked model, sees that it has gone.
    baked.energy_image = baked.lightmap_image = baked.patch_image = nullptr;
}

// Does not free the previous patch image; a caller replacing a separate one has to give it back
// first, as setup_model does.
void RadiosityGenerator::set_patch_image(BakedModel& baked, ImageManager::Image* image)
{
    baked.patch_image = image;
    set_incident_source(baked, image != nullptr ? image : baked.energy_image);
}

void RadiosityGenerator::set_incident_source(BakedModel& baked, ImageManager::Image* image)
{
    baked.incident_producer =
        image != nullptr ? std::make_unique<ImageManager::ImageProducer>(image) : nullptr;
    baked.incident_texture.producer = baked.incident_producer.get();
    // The raised version marks the contents as changed; releasing the device texture below covers
    // a change of size, such as from the energy image to a doubled patch image.
    ++baked.incident_texture.version;
    // An image of another size needs a device texture of its size.
    render_device_release_texture(&baked.incident_texture);
}

void RadiosityGenerator::give_back_patch_image(BakedModel& baked)
{
    // The energy image is never destroyed here, even when it serves as the patch image, because
    // the model keeps it until release_images.
    if (baked.patch_image != nullptr && baked.patch_image != baked.energy_image)
        images.destroy_image(baked.patch_image);
    // Runs even when there was no patch image, so after this call the patch image is the energy
    // image whenever the model has one. setup_model relies on that.
    set_patch_image(baked, baked.energy_image);
}

// With the bake folder "bakes", a root of "out/" becomes "bakes/out/", while "/out/" is absolute
// and stays as it is. An empty root gives the bake folder itself, without a trailing separator.
std::string RadiosityGenerator::energy_root(const EnergyFilePlace& place) const
{
    if (bake_folder.empty() ||
        (!place.root.empty() && (place.root.front() == '/' || place.root.front() == '\\')))
        return place.root;
    if (place.root.empty())
        return bake_folder;
    return bake_folder + "/" + place.root;
}

void RadiosityGenerator::save_intermediate_model(std::int32_t index, script::idstring path)
{
    if (index < 0 || std::size_t(index) >= baked_models.size())
        return;
    BakedModel& baked = *baked_models[std::size_t(index)];
    const Model* model = baked.model.get();
    // Both the image and the scene model are needed: the file's name is built from the model's
    // name, which is gone once the scene has deleted it.
    if (baked.patch_image == nullptr || model == nullptr)
        return;
    const EnergyFilePlace place = energy_file_place(path.str(), baked.number, model->name.str());
    DiskFileSystem disk(energy_root(place));
    // An archive without a store stands for failure, so an open that throws and one that comes
    // back empty end in the same report below.
    Archive file;
    try {
        file = disk.open(place.name, "w");
    } catch (const DiskError&) {
        // Told below.
    }
    // A file that cannot be written (a folder that does not exist, a
    // refused path) is skipped, and the bake is told.
    if (file.has_store())
        write_energy_file(file, *baked.patch_image);
    else
        report_problem("RadiosityGenerator: cannot write energy file '" + place.root + place.name + "'");
    // The doubled image is four times the size of the energy image, so a bake does not keep one
    // for each finished model. Patches placed over it may now lie outside the smaller image, which
    // store_patch_energy checks for.
    if (baking_mode && super_sample)
        give_back_patch_image(baked);
}

// Fills the energy images, not separate patch images. An exception from a damaged file leaves the
// loop at once: models before it keep their loaded energy and later ones are not read.
void RadiosityGenerator::load_intermediate_path(script::idstring path)
{
    for (const auto& baked : baked_models) {
        const Model* model = baked->model.get();
        if (baked->energy_image == nullptr || model == nullptr)
            continue;
        const EnergyFilePlace place = energy_file_place(path.str(), baked->number, model->name.str());
        DiskFileSystem disk(energy_root(place));
        if (!disk.exists(place.name))
            continue;
        Archive file = disk.open(place.name, "r");
        if (!file.has_store())
            continue;
        read_energy_file(file, *baked->energy_image, super_sample);
        // The device copy of the re-emitted energy follows its image only
        // when made again: the next drawing shows the loaded energy.
        ++baked->excident_texture.version;
    }
}

// Turns two read-back images into patches, appending to those already there, so models added one
// after another can share the list.
bool RadiosityGenerator::add_patches(const ImageManager::Image& positions, const ImageManager::Image& normals,
                                     BakedModel& baked)
{
    const std::size_t texels = std::size_t(positions.width) * positions.height;
    if (positions.format != energy_format || normals.format != energy_format ||
        normals.width != positions.width || normals.height != positions.height ||
        positions.pixels.size() != texels * energy_texel_bytes ||
        normals.pixels.size() != texels * energy_texel_bytes)
        return false;
    // Marks where this call's patches begin, so that a failure can drop them without touching
    // those of other models.
    const std::size_t start = patches.size();
    for (std::uint32_t y = 0; y < positions.height; ++y)
        for (std::uint32_t x = 0; x < positions.width; ++x) {
            const std::size_t at = (std::size_t(y) * positions.width + x) * energy_texel_bytes;
            float p[3], n[3];
            std::memcpy(p, positions.pixels.data() + at, sizeof p);
            std::memcpy(n, normals.pixels.data() + at, sizeof n);
            // A position of exactly zero stands for a texel no triangle covered, so the targets
            // must be cleared to zero before they are drawn. A surface point lying precisely on
            // the origin is skipped too.
            if (p[0] == 0.0f && p[1] == 0.0f && p[2] == 0.0f)
                continue;
            Vector3 normal{n[0], n[1], n[2]};
            const float length = std::sqrt(normal.x * normal.x + normal.y * normal.y + normal.z * normal.z);
            // The limit avoids dividing by a length near zero. Such a patch keeps a zero normal,
            // and the offset below then leaves it on the surface point.
            normal = length >= 0.0001f ? Vector3{normal.x / length, normal.y / length, normal.z / length}
                                       : Vector3{0.0f, 0.0f, 0.0f};
            // The offset lifts the patch off its own surface. A point (10, 0, 0) with the normal
            // (0, 0, 2) gets the unit normal (0, 0, 1) and the position (10, 0, 2).
            const Vector3 position{p[0] + 2.0f * normal.x, p[1] + 2.0f * normal.y, p[2] + 2.0f * normal.z};
            const bool finite = std::isfinite(normal.x) && std::isfinite(normal.y) &&
                                std::isfinite(normal.z) && std::isfinite(position.x) &&
                                std::isfinite(position.y) && std::isfinite(position.z);
            if (!finite) {
                patches.resize(start);
                return false;
            }
            Patch patch;
            patch.position = position;
            patch.normal = normal;
            patch.texel_x = float(x);
            patch.texel_y = float(y);
            patch.weight = 1.0f;
            // A plain pointer, which stays valid when the owning unique_ptr is moved into the
            // model list but not past hard_reset, which therefore empties the patches.
            patch.baked_model = &baked;
            patches.push_back(patch);
        }
    // A model that covers no texel fails here as well, even though both images were well formed.
    return patches.size() > start;
}

void RadiosityGenerator::store_patch_energy(const Patch& patch, const float colour[4])
{
    // Covers a patch whose model has released its images or has not been given a patch image.
    if (patch.baked_model == nullptr || patch.baked_model->patch_image == nullptr)
        return;
    ImageManager::Image& image = *patch.baked_model->patch_image;
    // The patch image may have shrunk since the patch was placed (a
    // super-sampled image given back): such texels are not written.
    if (!(patch.texel_x >= 0.0f && patch.texel_y >= 0.0f && patch.texel_x < float(image.width) &&
          patch.texel_y < float(image.height)))
        return;
    // Rows follow one another without padding: column 3 of row 2 in an image 64 texels wide is
    // texel 2 x 64 + 3 = 131. The new colour replaces the old one, so rendering a patch again does
    // not add up.
    const std::size_t x = std::size_t(patch.texel_x), y = std::size_t(patch.texel_y);
    float texel[4];
    for (int c = 0; c < 4; ++c)
        texel[c] = colour[c] * patch.weight;
    std::memcpy(image.pixels.data() + (y * image.width + x) * energy_texel_bytes, texel, sizeof texel);
}

void RadiosityGenerator::hard_reset()
{
    last_pass = 0;
    // Images first, since clearing the list destroys the baked models, whose destructor does not
    // give images back. Underlay models are left out because add_underlay_model gives them none.
    // Textures returned by add_model end here, while the switches, render templates and resolution
    // are kept.
    for (const auto& baked : baked_models)
        release_images(*baked);
    patches.clear();
    baked_models.clear();
    underlay_models.clear();
    restricted_names.clear();
}

// The returned texture belongs to the baked model and lives until its images are released; null
// means the model was refused and is not in the list.
Texture* RadiosityGenerator::add_model(const ModelRequest& request)
{
    if (request.model == nullptr || request.coordinate_set == -1)
        return nullptr;
    const std::int64_t largest = largest_lightmap_side();
    if (request.width < 1 || request.height < 1 || request.width > largest || request.height > largest)
        return nullptr;
    // Placement works with world positions, so the transforms must be current before the patches
    // are placed.
    update_tree_of(*request.model);
    auto baked = std::make_unique<BakedModel>();
    baked->model = ModelReference(request.model);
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
    // Only the lightmap grows with super-sampling. A request for 64 x 32 texels gets a 64 x 32
    // energy image and a 128 x 64 lightmap image.
    const std::uint32_t scale = super_sample ? 2 : 1;
    baked->energy_image = images.create_image({energy_format, w, h});
    baked->lightmap_image = images.create_image({lightmap_format, w * scale, h * scale});
    baked->lightmap_producer = std::make_unique<ImageManager::ImageProducer>(baked->lightmap_image);
    baked->lightmap_texture = std::make_unique<UpdatableTexture>(baked->lightmap_producer.get());
    baked->lightmap_texture->triple_buffered = false;
    ++baked->lightmap_texture->version;
    // Both images start black, so texels that no patch covers never show leftover memory.
    std::fill(baked->energy_image->pixels.begin(), baked->energy_image->pixels.end(), std::uint8_t(0));
    std::fill(baked->lightmap_image->pixels.begin(), baked->lightmap_image->pixels.end(), std::uint8_t(0));
    // Until patches are placed the incident texture shows the energy image:
    // a model allocated without placement (the side of a distributed bake
    // that only reads energy files) develops what it reads.
    set_incident_source(*baked, baked->energy_image);
    if (request.place_patches) {
        set_patch_image(*baked, super_sample ? images.create_image({energy_format, w * 2, h * 2})
                                             : baked->energy_image);
        std::fill(baked->patch_image->pixels.begin(), baked->patch_image->pixels.end(), std::uint8_t(0));
        const Vector2 grid{float(baked->patch_image->width), float(baked->patch_image->height)};
        // On failure the images have to be released by hand, because destroying the baked model
        // would leave them in the image manager. Placement adds no patch when it fails, so none is
        // left pointing at the discarded model.
        if (!find_patch_locations(*baked, grid)) {
            release_images(*baked);
            return nullptr;
        }
    }
    Texture* texture = baked->lightmap_texture.get();
    baked_models.push_back(std::move(baked));
    return texture;
}

bool RadiosityGenerator::setup_model(std::int32_t index, bool super_sampled)
{
    // Emptied before the checks, so after a refused index the patch list is empty rather than
    // still describing the previous model. On success it holds this model's patches alone,
    // numbered from start_patch to end_patch.
    patches.clear();
    if (index < 0 || std::size_t(index) >= baked_models.size())
        return false;
    BakedModel& baked = *baked_models[std::size_t(index)];
    if (baked.energy_image == nullptr || baked.model.get() == nullptr)
        return false;
    // A separate patch image of an earlier set-up is given back first.
    give_back_patch_image(baked);
    // Both the generator's switch and the argument are needed. Otherwise the patches lie over the
    // energy image, which keeps its present contents, while a doubled image starts black.
    if (super_sample && super_sampled) {
        const ImageManager::Image& energy = *baked.energy_image;
        ImageManager::Image* doubled =
            images.create_image({energy.format, energy.width * 2, energy.height * 2});
        std::fill(doubled->pixels.begin(), doubled->pixels.end(), std::uint8_t(0));
        set_patch_image(baked, doubled);
    }
    // The patch image cannot be null here: the energy image was checked above, and
    // give_back_patch_image made it the patch image unless a doubled one has replaced it.
    const Vector2 grid{float(baked.patch_image->width), float(baked.patch_image->height)};
    return find_patch_locations(baked, grid);
}

// An underlay is drawn in the bake but receives nothing, so it gets no images, size or patches,
// only an emission and an optional template of its own.
void RadiosityGenerator::add_underlay_model(Model* model, float emission, script::idstring underlay_template)
{
    if (model == nullptr)
        return;
    update_tree_of(*model);
    auto baked = std::make_unique<BakedModel>();
    baked->model = ModelReference(model);
    baked->emission = emission;
    baked->underlay_template = underlay_template;
    underlay_models.push_back(std::move(baked));
}

// Tries the cheapest source first: the CPU image of a baked model, then a piece of an atlas, then
// a read-back from the device, and last the texture's own producer. The results are assigned only
// on success, so a failed read leaves the caller's description and pixels alone.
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
    const std::int64_t largest = largest_lightmap_side();
    // Bounds both sides before any buffer is allocated and turns a size that cannot be computed
    // into a plain refusal, so a bad description never decides an allocation.
    const auto fits = [largest](const ImageInfo& image, std::size_t& bytes) {
        if (image.width == 0 || image.height == 0 || image.width > largest || image.height > largest)
            return false;
        try {
            bytes = ImageManager::image_bytes(image);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    };
    // A lightmap packed into an atlas is its rectangle of the atlas's image.
    if (texture->is_a(type_ids::atlas_sub_texture))
        return read_atlas_piece(*static_cast<AtlasSubTexture*>(texture), info, pixels);
    RenderDevice* reader = device != nullptr ? device : current_render_device();
    const ImageInfo* own = texture->image_info();
    std::size_t bytes = 0;
    if (reader != nullptr && own != nullptr && fits(*own, bytes)) {
        std::vector<std::uint8_t> read(bytes, 0);
        // A refused read-back is not final: control falls through to the producer below. Reading
        // into a local buffer keeps a partial result away from the caller.
        if (reader->read_target_pixels(read.data(), texture)) {
            info = *own;
            pixels.swap(read);
            return true;
        }
    }
    // Any other texture over an image (a lightmap loaded from a folder) is
    // read from its image's first level.
    if (!texture->is_a(type_ids::simple_texture))
        return false;
    // The cast depends on the type check just above; another kind of texture has no such producer
    // member.
    ImageProducer* producer = static_cast<SimpleTexture*>(texture)->producer;
    if (producer == nullptr)
        return false;
    try {
        // From here on each way out calls finish, including the size refusal and the exception
        // handler, so the producer does not stay parsed.
        producer->parse();
        ImageInfo image;
        producer->image_info(image);
        // Palette images come out with their colours.
        if (image.format == pixel_formats::p8 || image.format == pixel_formats::a8p8)
            image.format = pixel_formats::a8r8g8b8;
        if (!fits(image, bytes)) {
            producer->finish();
            return false;
        }
        std::vector<std::uint8_t> read(bytes, 0);
        // No palette is passed, which is why palette formats were replaced by a 32-bit colour
        // format before the size was computed.
        producer->read_level(read.data(), nullptr, image);
        producer->finish();
        info = image;
        pixels.swap(read);
        return true;
    } catch (const std::exception&) {
        producer->finish();
        return false;
    }
}

bool RadiosityGenerator::read_atlas_piece(AtlasSubTexture& piece, ImageInfo& info,
                                          std::vector<std::uint8_t>& pixels)
{
    // Only a piece cut straight from an atlas: a piece of a piece (or a loop
    // of them read from a file) has no image of its own here.
    Texture* atlas = piece.parent;
    if (atlas == nullptr || atlas->is_a(type_ids::atlas_sub_texture))
        return false;
    ImageInfo whole;
    std::vector<std::uint8_t> atlas_pixels;
    // Calls back into the method that led here, but only one level deep, since the parent was just
    // shown not to be an atlas piece itself.
    if (!read_texture_to_image(atlas, whole, atlas_pixels))
        return false;
    std::uint32_t texel_bytes = 0;
    try {
        texel_bytes = ImageManager::bytes_per_pixel(whole.format);
    } catch (const std::exception&) {
        return false;
    }
    // The piece's rectangle in texels: offset and scale place it in the
    // atlas's texture coordinates, rows from the top. A rectangle that is
    // empty or does not lie inside the atlas is not read.
    const auto texels = [](float coordinate, std::uint32_t side, double& out) {
        // In an atlas 1024 texels wide, an offset of 0.25 gives the left edge 256, and a scale of
        // 0.125 puts the right edge at 0.375 x 1024 = 384, a piece 128 texels wide. Rounding
        // absorbs small float errors in the stored coordinates.
        out = std::round(double(coordinate) * side);
        return std::isfinite(out) && out >= 0.0 && out <= double(side);
    };
    double x0, y0, x1, y1;
    if (!texels(piece.offset[0], whole.width, x0) || !texels(piece.offset[1], whole.height, y0) ||
        !texels(piece.offset[0] + piece.scale[0], whole.width, x1) ||
        !texels(piece.offset[1] + piece.scale[1], whole.height, y1) || x1 <= x0 || y1 <= y0 ||
        texel_bytes == 0)
        return false;
    // Converting to unsigned is well defined only because the check above has excluded negative,
    // infinite and oversized edges.
    const std::size_t left = std::size_t(x0), top = std::size_t(y0);
    const std::size_t width = std::size_t(x1) - left, height = std::size_t(y1) - top;
    const std::size_t atlas_row = std::size_t(whole.width) * texel_bytes, row = width * texel_bytes;
    // Keeps the row copies inside the buffer should the atlas have delivered fewer bytes than its
    // description calls for.
    if (atlas_pixels.size() < atlas_row * whole.height)
        return false;
    std::vector<std::uint8_t> cut(row * height);
    // Copied row by row because the atlas rows are longer than the piece's. With four bytes per
    // texel and the numbers above, each copy starts 1024 bytes into a 4096-byte atlas row and
    // takes 512 bytes.
    for (std::size_t y = 0; y < height; ++y)
        std::memcpy(cut.data() + y * row, atlas_pixels.data() + (top + y) * atlas_row + left * texel_bytes,
                    row);
    info = {whole.format, std::uint32_t(width), std::uint32_t(height)};
    pixels.swap(cut);
    return true;
}

} // namespace tvx::lightmaps
