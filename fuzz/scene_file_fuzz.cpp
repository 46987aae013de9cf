// Scene files, read as a scene of the scene configuration reads them when a
// script loads one (`stage.load(...)`): each `load_scene` element loads an
// object-database file with its materials file, then applies its elements
// to the objects loaded. The scene is then updated and drawn twice on the
// recording device, and cleared.
//
// Input: the first byte's high bit says whether the rest is a document
// (seeds from the demo and the tests) or drives the grammar
// (fuzz/support/xml_grammar.h). Its lowest bit chooses the document: 0 the
// scene file (beside fixed databases and materials files it may name), 1
// the materials file a fixed scene file names. Bit 1 makes the scene an
// underlay instead of a plain scene. The databases hold cubes, two lights and
// a camera (fuzz/support/cube_database.h; their reader has the targets
// object_database and object_content). Any document must be read or
// refused with the reader's exception, never crash, hang or allocate
// without bound.
#include "fuzz/support/temp_data_folder.h"
#include "fuzz/support/cube_database.h"
#include "fuzz/support/render_device.h"
#include "fuzz/support/xml_grammar.h"
#include "render/atom_batcher.h"
#include "render/render_settings.h"
#include "scene/camera.h"
#include "world/scene/scene_manager.h"
#include "world/scene/underlay.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace {

const char* const scene_path = "data/scenes/fuzz.xml";
const char* const materials_path = "data/scenes/fuzz_materials.xml";

const char* const fixed_scene = R"(<scene>
<load_scene file="data/models/stage.tarvex" materials="data/scenes/fuzz_materials.xml">
<object name="crate" shadow_caster="silhouette" instance_struct="crowd"/><default_shadow_light name="sun"/>
<light name="lamp" type="omni|specular|plane_projection" texture="paint"/>
<animation_group name="turn"><object name="box"/></animation_group><global_ambient color="40 40 48"/>
</load_scene>
</scene>
)";

const char* const fixed_materials = R"(<materials>
<material name="paint" diffuse_color="200 200 190"><diffuse_texture file="paint"/></material>
<material name="glass" render_template="Gouraud" unique="true"/>
<material name="stone"><variable name="shine" type="scalar" value="0.5"/></material>
</materials>
)";

const fuzz::XmlVocabulary scene_words{
    "scene",
    {"load_scene", "object", "ghost", "light", "default_shadow_light", "global_ambient", "animation_group",
     "topssurface", "fog_enable", "fog_start", "fog_end", "fog_color", "xi:include"},
    {"file", "materials", "name", "hidden", "force_sort_depth", "shadow_caster", "has_opacity",
     "instance_struct", "instance_group", "type", "texture", "color", "value", "model", "object", "href"},
    {"data/models/stage.tarvex",
     "data/models/props.tarvex",
     "data/scenes/fuzz_materials.xml",
     "data/scenes/fuzz.xml",
     "data/models/missing.tarvex",
     "crate",
     "box",
     "figure",
     "sun",
     "lamp",
     "eye",
     "true",
     "false",
     "shader",
     "silhouette",
     "crowd",
     "omni",
     "spot",
     "directional|shadow_caster",
     "omni|cube_projection",
     "spot|plane_projection|soft_shadow_caster",
     "paint",
     "40 40 48",
     "255 0 0 128",
     "turn"}};

const fuzz::XmlVocabulary materials_words{"materials",
                                          {"material", "variable", "clip_plane", "diffuse_texture",
                                           "reflection_texture", "bump_texture", "xi:include"},
                                          {"name", "render_template", "unique", "diffuse_color",
                                           "decal_material", "src", "type", "value", "file", "href"},
                                          {"paint", "glass", "stone", "Gouraud", "Diffuse", "scalar",
                                           "vector3", "rotation", "listener", "cubemap", "volumemap",
                                           "light::color", "true", "missing", "1 2 3"}};

const char* const instance_structs = R"(<instance_structs>
<instance_struct name="crowd" instances_per_batch="32"><variable type="world_tm"/>
<variable type="diffuse_color"/></instance_struct>
</instance_structs>
)";

struct SceneFilesWorld
{
    SceneFilesWorld() : device(fuzz::fuzz_render_device())
    {
        fuzz::mounted_data_folder("scene_file");
        fuzz::write_virtual("data/models/stage.tarvex", fuzz::cube_database({"crate", "box", "figure"}));
        fuzz::write_virtual("data/models/props.tarvex", fuzz::cube_database({"crate", "barrel"}));
        fuzz::write_virtual("data/textures/fuzz/paint.tga", fuzz::small_targa(4, 4));
        fuzz::write_virtual("data/settings/instance_structs.xml", instance_structs);
        batchers = std::make_unique<tvx::AtomBatcherRegistry>("data/settings/instance_structs.xml", nullptr);
        device.set_atom_batchers(batchers.get());
        camera.world = tvx::Matrix4::identity();
        for (tvx::Plane& plane : camera.view_volume)
            plane = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
        settings.camera = &camera;
        settings.render_target = &device.back;
        device.set_render_settings(&settings);
    }

    fuzz::FuzzRenderDevice& device;
    std::unique_ptr<tvx::AtomBatcherRegistry> batchers;
    tvx::Camera camera;
    tvx::RenderSettings settings;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > fuzz::max_xml_input)
        return 0;
    static SceneFilesWorld* const world = new SceneFilesWorld();
    const bool materials_input = (data[0] & 1) != 0;
    const std::string text = fuzz::xml_text(data + 1, size - 1, (data[0] & 0x80) != 0,
                                            materials_input ? materials_words : scene_words);
    fuzz::write_virtual(scene_path, materials_input ? fixed_scene : text);
    fuzz::write_virtual(materials_path, materials_input ? text : fixed_materials);

    std::unique_ptr<tvx::SceneManager> scene;
    if ((data[0] & 2) != 0)
        scene = std::make_unique<tvx::Underlay>("data\\textures\\fuzz\\");
    else
        scene = std::make_unique<tvx::SceneManager>("data\\textures\\fuzz\\");
    // An error of a reader leaves the script's load call, which the
    // application reports.
    try {
        scene->load_scene(scene_path);
        for (int frame = 0; frame < 2; ++frame) {
            scene->update();
            scene->render(world->device);
            world->device.end_frame();
        }
    } catch (const std::exception&) {
        world->device.end_frame();
    }
    scene->clear();
    return 0;
}
