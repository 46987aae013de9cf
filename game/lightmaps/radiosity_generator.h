#pragma once
// The radiosity generator (script global "RadiosityGenerator"): the baked
// models of a lightmap bake, their CPU images and lightmap textures, the
// bake's switches and material roles, and the members scripts set them up
// with. The lightmap manager creates baked models through it.
//
// A baked model's energy image (four floats per texel) and lightmap image
// (four bytes per texel, twice the size while super-sampling) live in the
// generator's image manager; its lightmap texture reads the lightmap image.
// Sizes outside 1 to 8192 texels and coordinate set -1 are refused. A
// model's patches are placed on the GPU (patch_placement.cpp) by drawing its
// triangles into lightmap space with the render template
// "find_patch_locations"; a model whose patches cannot be placed is refused.
// Patches are rendered by the renderers of radiosity_renderers.h; each view
// is reduced to one colour by the texture generator's effect instance
// "accumulator" through the halving chain (radiosity_effects.cpp), and
// energy is developed into lightmaps by the instance "lightmap_developer".
// Gathered energy is exchanged through energy files (energy_file.h).
// Main thread only.

#include "lightmaps/energy_file.h"
#include "lightmaps/lightmap_manager.h"
#include "lightmaps/model_reference.h"
#include "render/material.h"
#include "render/workspace.h"
#include "render/workspace_bitmap.h"
#include "render_setup/image_manager.h"
#include "scene/custom_shader_parameter_source.h"
#include "scene/texture.h"
#include "scene/vertex_layout.h"
#include "script/script_bound.h"
#include "utility/math/vector2.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace tg {
class TextureGenerator;
class TextureEffectInstanceInterface;
} // namespace tg

namespace tvx {

class AtlasSubTexture;
class Camera;
class GeometryAccessor;
class LayerManager;
class Light;
struct RenderTemplate;
class SimpleRenderTarget;
class RenderDevice;
class VirtualFileSystem;

namespace lightmaps {

class RadiosityGenerator : public script::ScriptBound<RadiosityGenerator>, public LightmapGenerator
{
  public:
    static constexpr std::uint32_t script_class_id = 0x5C3948BC;
    static constexpr const char* script_class_name = "RadiosityGenerator";
    static constexpr const char* script_signature_name = "RadiosityGenerator";

    struct BakedModel;
    class Renderer;
    class HemisphereRenderer;
    class HemicubeRenderer;
    class CubemapRenderer;

    // Re-emitted energy: the baked model's energy image times its
    // reflectance, in all four channels. Only the image's own format and
    // size are produced; any other request is filled with zeros.
    class ExcidentProducer : public ImageProducer
    {
      public:
        explicit ExcidentProducer(BakedModel* baked) : baked(baked) {}
        bool is_dynamic() const override { return true; }
        void image_info(ImageInfo& out) override;
        void read_level(void* destination, std::uint32_t* palette, const ImageInfo& requested) override;

        BakedModel* baked;
    };

    // The shader variables of a baked model during a bake: "emission",
    // "reflectance", "near_plane" and "far_plane" (floats), "clip_scale",
    // "clip_offset" and "patch_normal" (the shared values, answered by
    // reference), "excident_texture", "incident_texture" and
    // "debug_lightmap_texture". Other names answer 0, the zero vector or
    // none. Each of these names reports its kind, so that a model's
    // combined shader parameters (its materials' and these) find them for
    // the bake's shaders; other names report `kind_absent`.
    class RadiosityCustomSP : public CustomSP
    {
      public:
        explicit RadiosityCustomSP(BakedModel* baked) : baked(baked) {}
        float float_value(script::idstring name) const override;
        const Vector3& vector3_value(script::idstring name) const override;
        Texture* texture_value(script::idstring name) const override;
        std::uint32_t variable_kind(script::idstring name) const override;

        BakedModel* baked;
    };

    // Values every baked model's shader variables share: the clip-space
    // scale and offset of the face a renderer draws, the normal of the patch
    // being rendered, and the main camera of the renderer in use ("near_plane"
    // and "far_plane" answer 0 without one; a renderer clears it when it
    // goes).
    struct SharedValues
    {
        Vector3 clip_scale;
        Vector3 clip_offset;
        Vector3 patch_normal;
        const Camera* renderer_camera = nullptr;
    };
    static SharedValues& shared_values();

    struct BakedModel
    {
        BakedModel();
        ~BakedModel();
        BakedModel(const BakedModel&) = delete;
        BakedModel& operator=(const BakedModel&) = delete;

        // The scene model; it reads null once the scene has deleted it. A
        // baked model whose model is gone keeps its images, but the bake
        // leaves it out: it is not drawn, its patches gather nothing, and it
        // is neither developed nor written to or read from energy files.
        ModelReference model;
        std::int32_t number = 0;
        float emission = 0.0f;
        float reflectance = 0.8f;
        bool alpha_masked = false;
        std::int32_t coordinate_set = 0;
        std::vector<script::idstring> exclusions;
        std::vector<script::idstring> inclusions;
        // CPU view of the vertices and indices of the model's first render
        // atom, taken by patch placement (one reference held, released with
        // the baked model), and the channels placement read from it.
        GeometryAccessor* mesh_view = nullptr;
        ChannelRecord positions;
        ChannelRecord normals;
        ChannelRecord lightmap_coordinates;
        std::uint32_t index_count = 0;
        const std::uint16_t* indices = nullptr;
        script::idstring underlay_template;
        ImageManager::Image* energy_image = nullptr;
        // The image gathered energy is written to: the energy image, or a
        // separate image of twice its width and height while super-sampling.
        // Null until the model's patches are placed.
        ImageManager::Image* patch_image = nullptr;
        ImageManager::Image* lightmap_image = nullptr;
        // The textures read their images through their producers; each is
        // single-buffered, and its version is raised whenever it gets a
        // producer or its image is rewritten, so that the device reads it
        // again before it is next used.
        std::unique_ptr<ImageManager::ImageProducer> lightmap_producer;
        std::unique_ptr<UpdatableTexture> lightmap_texture;
        // Read by shaders: energy x reflectance, and the patch image.
        ExcidentProducer excident_producer{this};
        UpdatableTexture excident_texture{&excident_producer};
        std::unique_ptr<ImageManager::ImageProducer> incident_producer;
        UpdatableTexture incident_texture;
        RadiosityCustomSP parameters{this};
    };

    // One sample point of a baked model's lightmap.
    struct Patch
    {
        Vector3 position;
        Vector3 normal;
        // Column and row of the texel in the model's patch image.
        float texel_x = 0.0f;
        float texel_y = 0.0f;
        float weight = 1.0f;
        BakedModel* baked_model = nullptr;
    };

    // A model as one bake pass draws it: with the render template the bake
    // chose for its role when materials are ignored, else with its own
    // materials showing the role's template. What the bake changes on the
    // model is kept here and put back at the end of the pass.
    struct ModelBakeState
    {
        Model* model = nullptr;
        const RenderTemplate* render_template = nullptr;
        bool ignore_materials = false;
        bool saved_visible = true;
        bool saved_force_visible = false;
        // Per render atom, in atom order: its own render template and the
        // texture slots of its material. The slots are kept in a material of
        // their own, so that a texture deleted while the pass runs is
        // forgotten there too and never put back.
        struct SavedAtom
        {
            script::idstring render_template;
            std::unique_ptr<Material> slots;
        };
        std::vector<SavedAtom> saved_atoms;
        CustomSP* attached = nullptr;
    };

    // run_mode: the context's run mode ("lightmap_server" and
    // "lightmap_slave" are baking modes). Without a device, textures are
    // read back through the current one. `files` takes the debug view's
    // images (null: none are written). The effects of
    // load_texture_generator draw with the render targets of `layers`
    // (empty: none).
    explicit RadiosityGenerator(RenderDevice* device = nullptr, const std::string& run_mode = std::string(),
                                VirtualFileSystem* files = nullptr,
                                std::function<const LayerManager*()> layers = {});
    ~RadiosityGenerator() override;
    RadiosityGenerator(const RadiosityGenerator&) = delete;
    RadiosityGenerator& operator=(const RadiosityGenerator&) = delete;

    static void register_members(script::MemberTable& table);

    // LightmapGenerator.
    void hard_reset() override;
    Texture* add_model(const ModelRequest& request) override;
    void add_underlay_model(Model* model, float emission, script::idstring underlay_template) override;
    bool read_texture_to_image(Texture* texture, ImageInfo& info, std::vector<std::uint8_t>& pixels) override;

    // Script members.
    std::int32_t num_patches() const { return std::int32_t(patches.size()); }
    std::int32_t start_patch() const { return 0; }
    std::int32_t end_patch() const { return num_patches() - 1; }
    std::int32_t num_models() const { return std::int32_t(baked_models.size()); }
    void set_debug_view_active(bool on) { debug_view_active = on; }
    void set_debug_model(script::idstring name) { debug_model = name; }
    // Shows a texture on the debug bitmap: "renderer_target" the renderer's
    // target, "lightmap" the lightmap view texture, "average_luminance" the
    // halving-chain target at the average-luminance index (none without a
    // renderer or outside the chain). Any other name changes nothing. The
    // view picks again whenever the renderer or its targets are remade.
    void set_debug_view(script::idstring view);
    void set_debug_average_luminance_index(std::int32_t index);
    // Writes the debug bitmap's texture to the file (virtual file system)
    // as an uncompressed Targa image; nothing without a texture, an empty
    // file for a texture that is not 32-bit colour.
    void save_debug_view(script::idstring file);
    void set_render_template(script::idstring role, script::idstring render_template);
    void set_ignore_materials(bool on) { ignore_materials = on; }
    void debug_show_sample_points(bool on) { show_sample_points = on; }
    void show_progress(bool on) { progress = on; }
    void set_super_sample_mode(bool on) { super_sample = on; }
    bool super_sample_mode() const { return super_sample; }
    // Writes the model's patch image to its energy file under the path (the
    // path prepended as it stands: a folder ends with its separator, and may
    // be absolute or lie outside the working directory). A model index
    // outside the list, a model the scene has deleted or a model without
    // patch image writes nothing; a file that cannot be written is skipped
    // and reported as a problem naming it. In a baking mode a separate
    // super-sampled patch image is given back afterwards.
    void save_intermediate_model(std::int32_t index, script::idstring path);
    // Reads every baked model's energy file under the path into its energy
    // image (averaged down from twice the size while super-sampling);
    // missing files and models the scene has deleted are skipped, a file cut
    // short throws std::range_error naming it.
    void load_intermediate_path(script::idstring path);
    // The root of the disk file system that opens an energy file (a place's
    // root taken from the bake folder unless absolute).
    std::string energy_root(const EnergyFilePlace& place) const;

    // Makes the renderer of that name ("hemisphere", "hemicube" or
    // "cubemap"; any other name leaves none) at the current resolution.
    void set_renderer(script::idstring name);
    // Stores the resolution; with a renderer, remakes its targets and the
    // halving chain that reduces its image.
    void set_render_resolution(std::int32_t resolution);
    // Draws the underlay states through the background camera (nothing of
    // them occludes what follows), then the model states through the main
    // camera: those the patch may see whose bounds lie in its view. Answers
    // the device's immediate-drawing switch as it was, which it restores.
    bool render_scene(Camera& main_camera, Camera& background_camera, const Patch* patch);

    // The device the bake draws with: the generator's, else the current one.
    RenderDevice* bake_device() const;
    // Largest side of a lightmap, in texels: the bake device's longest
    // texture side (largest_render_target_side).
    std::int64_t largest_lightmap_side() const;
    // Renders the patches first to end - 1 and stores what each gathers
    // (its renderer's view read back and weighted by each texel's share of
    // the patch's hemisphere) in its texel. In pass 0 models that emit
    // draw as emitters; models with energy draw as receivers showing the
    // energy they re-emit; others are hidden. Models the scene has deleted
    // are not drawn, and their patches are skipped. Nothing happens for an
    // empty or invalid range or without a renderer or device.
    void render_patch(std::int32_t first, std::int32_t end, std::int32_t pass);
    // Saves the model's state into `state` and points it at the model.
    static void begin_bake_state(ModelBakeState& state, Model* model);
    // Shows the template of that role (or, for an underlay, that template
    // name) on every material of the state's model.
    void apply_bake_template(ModelBakeState& state, script::idstring template_name);
    // Puts the model back as the state found it.
    static void end_bake_state(ModelBakeState& state);
    // The render template the bake uses for a role ("emitter", "reciever",
    // "reciever_alpha_masked"): the one set for it, else the role's name.
    script::idstring role_template(const char* role) const;
    // Shows a baked model as an emitter or, with the bake's ignore-materials
    // switch, as a receiver (alpha-masked or not), makes it visible and
    // hands its radiosity parameters to its shaders.
    void show_baked_model(ModelBakeState& state, BakedModel& baked, bool emitting);
    // Hands a model's radiosity parameters to its shaders until its state ends.
    static void attach_parameters(ModelBakeState& state, BakedModel& baked);
    // Makes the underlay models' bake states: each visible with its own
    // template or the emitter's.
    void begin_underlay_bake_states();
    // Ends every model and underlay bake state.
    void end_bake_states();

    // Reads the effect definitions of an XML file (virtual file system)
    // into the texture generator; a file that cannot be read loads nothing.
    void load_texture_generator(script::idstring file);
    // Makes a new instance of the effect under the name, destroying the one
    // the name held; the new instance (none for an effect the texture
    // generator does not know) is stored under the name and returned.
    tg::TextureEffectInstanceInterface* set_effect(script::idstring name, script::idstring effect);
    // The instance stored under the name; null when there is none.
    tg::TextureEffectInstanceInterface* effect_instance(script::idstring name) const;
    // Runs the instance on the device with that source and target texture.
    void run_effect(tg::TextureEffectInstanceInterface& instance, Texture* source, Texture* target);
    // Reduces the source through the "accumulator" instance: into each
    // halving-chain target in turn (answering the first whose width or
    // height equals the limit's), then into the average target, which it
    // answers. Null without an "accumulator" instance or a device.
    Texture* accumulate(Texture* source, float limit_x, float limit_y);
    // The average target's colour (four floats); `colour` keeps what it
    // held when nothing can be read.
    void read_average(float colour[4]);

    // Develops each model's patch image into its lightmap image through the
    // "lightmap_developer" instance, with the device's immediate drawing on.
    // With a path while super-sampling, a model whose patch image is its
    // energy image is developed from its super-sampled energy file under
    // the path instead; without that file the model is left as it was, and
    // so is a model the scene has deleted.
    void develop(const std::vector<BakedModel*>& models, const std::string& path);
    // Runs "lightmap_developer" from the model's incident texture into a
    // temporary target of its lightmap's format and size and copies the
    // result into the lightmap image. Without the instance, or without a
    // device, nothing happens.
    void develop_model(BakedModel& baked);
    // Develops every baked model. A bake with no models, or in which no
    // model or underlay emits, ends with black lightmaps and a message
    // saying so (to the problem reporter) instead.
    void develop_lightmaps(script::idstring path);

    // Fills the ambient cube of every light of the script vector (first
    // argument; nil or none does nothing): six views from the light's
    // position along +x, -x, +y, -y, +z and -z, each reduced through the
    // "accumulator" and developed by "lightmap_developer" into one 32-bit
    // colour. Sides are left as they were without a developer; elements
    // that are not lights raise the script cast error.
    void generate_ambient_cubes(const script::ScriptValueVector& arguments);
    // Writes side `side` of the light's ambient cube from a read-back colour
    // word (A8R8G8B8), each byte times 0.003921569.
    static void set_ambient_side_from_word(Light& light, int side, std::uint32_t word);

    // Weight x colour over the patch's texel of its model's patch image;
    // texels outside the image are left alone.
    static void store_patch_energy(const Patch& patch, const float colour[4]);
    // Makes the energy image the patch image again, giving a separate one
    // back to the image manager.
    void give_back_patch_image(BakedModel& baked);
    // Appends a patch for every texel of the read-back surface positions
    // (format 18) that is not (0, 0, 0), row by row from the top: its
    // normal is the texel of `normals` (same size) made unit length (zero
    // when shorter than 0.0001), its position the surface point moved 2
    // units along it. A position or normal that is not finite removes every
    // patch of this call again. True when patches were added.
    bool add_patches(const ImageManager::Image& positions, const ImageManager::Image& normals,
                     BakedModel& baked);
    // Places the model's patches over a grid of the size (truncated): draws
    // its triangles in lightmap space with the render template
    // "find_patch_locations" into float targets of world positions and
    // normals, widens triangles too thin to cover a texel, reads both
    // targets back and appends a patch for every covered texel. False,
    // with no patch added, without a device, without the model's lightmap
    // coordinate channel or mesh view, or when a read-back fails.
    bool find_patch_locations(BakedModel& baked, const Vector2& grid);
    // Empties the patches, then places those of the model at the index
    // over its patch image (a separate one of twice the size when both the
    // super-sample switch and the flag are on). False for an index outside
    // the baked models, for a model the scene has deleted or when placement
    // fails.
    bool setup_model(std::int32_t index, bool super_sampled);
    // Makes the image the model's patch image, which its incident texture
    // shows; without one (null) the incident texture shows the energy image.
    static void set_patch_image(BakedModel& baked, ImageManager::Image* image);
    // Has the incident texture read the image (none for null).
    static void set_incident_source(BakedModel& baked, ImageManager::Image* image);

    RenderDevice* device;
    VirtualFileSystem* files;
    bool super_sample = false;
    std::int32_t last_pass = 0;
    std::vector<std::unique_ptr<BakedModel>> baked_models;
    std::vector<std::unique_ptr<BakedModel>> underlay_models;
    bool ignore_materials = false;
    std::map<script::idstring, script::idstring> material_templates;
    std::int32_t render_resolution = 256;
    ImageManager images;
    bool debug_view_active = false;
    script::idstring debug_model;
    // The debug view: a screen-filling workspace whose bitmap shows the
    // texture the view picked (none at first).
    Workspace debug_workspace;
    WorkspaceBitmap debug_bitmap{Vector2{1.0f, 1.0f}};
    script::idstring debug_view;
    std::int32_t average_luminance_index = 0;
    // Shown by the "lightmap" view; every render_patch resets it.
    Texture* lightmap_view_texture = nullptr;
    bool show_sample_points = false;
    bool progress = false;
    bool baking_mode = false;
    std::vector<script::idstring> restricted_names;
    std::vector<Patch> patches;
    // The folder that energy paths other than absolute ones are taken from
    // (empty: the working directory).
    std::string bake_folder;
    std::unique_ptr<Renderer> renderer;
    // Reduction targets (format 18), each half the size of the one before,
    // from half the renderer's target down to 2 texels.
    std::vector<std::unique_ptr<SimpleRenderTarget>> halving_chain;
    std::vector<ModelBakeState> model_bake_states;
    std::vector<ModelBakeState> underlay_bake_states;
    // The last reduction step (format 18, 1 x 1), read back per patch.
    std::unique_ptr<SimpleRenderTarget> average_target;
    // Runs the effect instances; they belong to it (declared before the
    // instance map, which goes first).
    std::unique_ptr<tg::TextureGenerator> texture_generator;
    std::map<script::idstring, tg::TextureEffectInstanceInterface*> effect_instances;

  private:
    void release_images(BakedModel& baked);
    // The rectangle of its atlas's image that an atlas piece shows (the
    // atlas read as read_texture_to_image reads it); false when the atlas
    // cannot be read or the rectangle is empty or leaves the atlas.
    bool read_atlas_piece(AtlasSubTexture& piece, ImageInfo& info, std::vector<std::uint8_t>& pixels);
};

// The names between the vertical bars of a list, empty pieces left out.
std::vector<script::idstring> split_model_names(script::idstring list);

} // namespace lightmaps
} // namespace tvx
