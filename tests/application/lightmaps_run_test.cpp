// The lightmap manager as scripts reach it in the real pelm: a folder whose
// positions file names lightmaps of no model has them named on standard
// error while the model it knows gets its lightmap, and saving after the
// load writes the positions file and that lightmap's image again; a radiosity bake
// with no models says so, and its debug view saves what it shows; a model
// allocated with patch placement gets its patches from the GPU through the
// demo's radiosity render data; a script that unloads the scene after
// allocating the bake goes on calling the generator's members without harm.
#include "application/support/pelm_process.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "scene/geometry.h"
#include "scene/object_database.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

const char* const lightmap_script =
    "import Application, LightmapManager, stage;\n"
    "object frames;\n"
    "init()\n{\n\tframes := 0;\n"
    "\tstage.load('data/scenes/stage.xml');\n}\n"
    "update(time, step)\n{\n\tframes := frames + 1;\n"
    "\tif (frames = 2) {\n"
    "\t\tLightmapManager.add_model(0, stage.get_object('lit'), 3, 8, 8, 0.8, 0, "
    "false);\n"
    "\t\tLightmapManager.load(\"data/maps\");\n"
    "\t\tLightmapManager.save(\"saved\", 0);\n"
    "\t}\n"
    "\tif (frames = 5) {\n\t\tApplication.quit();\n\t}\n}\n"
    "render()\n{\n}\n";

const char* const empty_bake_script = "import Application, RadiosityGenerator;\n"
                                      "object frames;\n"
                                      "init()\n{\n\tframes := 0;\n}\n"
                                      "update(time, step)\n{\n\tframes := frames + 1;\n"
                                      "\tif (frames = 2) {\n"
                                      "\t\tRadiosityGenerator.set_render_resolution(8);\n"
                                      "\t\tRadiosityGenerator.set_renderer(\"hemicube\");\n"
                                      "\t\tRadiosityGenerator.set_debug_average_luminance_index(0);\n"
                                      "\t\tRadiosityGenerator.set_debug_view(\"renderer_target\");\n"
                                      "\t\tRadiosityGenerator.save_debug_view(\"debug_view.tga\");\n"
                                      "\t\tRadiosityGenerator.render_patch(0, 1, 0);\n"
                                      "\t\tRadiosityGenerator.develop_lightmaps(\"\");\n"
                                      "\t}\n"
                                      "\tif (frames = 5) {\n\t\tApplication.quit();\n\t}\n}\n"
                                      "render()\n{\n}\n";

// Loads the bake's render data and the scene, then allocates the lightmap
// of the model "lit" with patch placement and writes how many patches the
// generator holds.
const char* const placement_script =
    "import Application, LightmapManager, RadiosityGenerator, File, stage;\n"
    "object frames;\n"
    "init()\n{\n\tframes := 0;\n"
    "\tApplication.load_shader_config('data/shaders/radiosity.xml');\n"
    "\tApplication.load_render_templates('data/settings/radiosity_templates.xml');\n"
    "\tstage.load('data/scenes/stage.xml');\n}\n"
    "update(time, step)\n{\n\tframes := frames + 1;\n"
    "\tif (frames = 3) {\n"
    "\t\tLightmapManager.add_model(0, stage.get_object('lit'), 3, 8, 8, 0.8, 0, false);\n"
    "\t\tobject f := File.open('patches.txt', 'w');\n"
    "\t\tif (LightmapManager.allocate_lightmaps(true)) {\n"
    "\t\t\tf.puts('patches ' + RadiosityGenerator.num_patches().string);\n"
    "\t\t} else {\n\t\t\tf.puts('refused');\n\t\t}\n"
    "\t\tApplication.quit();\n"
    "\t}\n}\n"
    "render()\n{\n}\n";

// Allocates the lightmap of "lit" with patch placement, unloads the scene,
// which deletes the model, and then goes on with the bake: every member
// leaves the gone model out, and the script writes how far it got.
const char* const unload_during_bake_script =
    "import Application, LightmapManager, RadiosityGenerator, File, stage;\n"
    "object frames;\n"
    "init()\n{\n\tframes := 0;\n"
    "\tApplication.load_shader_config('data/shaders/radiosity.xml');\n"
    "\tApplication.load_render_templates('data/settings/radiosity_templates.xml');\n"
    "\tstage.load('data/scenes/stage.xml');\n}\n"
    "update(time, step)\n{\n\tframes := frames + 1;\n"
    "\tif (frames = 3) {\n"
    "\t\tLightmapManager.add_model(0, stage.get_object('lit'), 3, 8, 8, 0.8, 1, false);\n"
    "\t\tLightmapManager.allocate_lightmaps(true);\n"
    "\t\tRadiosityGenerator.set_render_resolution(8);\n"
    "\t\tRadiosityGenerator.set_renderer(\"hemicube\");\n"
    "\t\tstage.unload();\n"
    "\t\tRadiosityGenerator.render_patch(0, RadiosityGenerator.num_patches(), 0);\n"
    "\t\tRadiosityGenerator.save_intermediate_model(0, \"\");\n"
    "\t\tRadiosityGenerator.load_intermediate_path(\"\");\n"
    "\t\tRadiosityGenerator.develop_lightmaps(\"\");\n"
    "\t\tobject f := File.open('baked.txt', 'w');\n"
    "\t\tf.puts('patches ' + RadiosityGenerator.num_patches().string + ' models ' + "
    "RadiosityGenerator.num_models().string);\n"
    "\t\tLightmapManager.hard_reset();\n"
    "\t\tApplication.quit();\n"
    "\t}\n}\n"
    "render()\n{\n}\n";

// A quad "lit" facing up whose lightmap coordinates (texture-coordinate set
// 3) run over u from 0.125 to 1 and v from -0.875 to 0: the centres of 7 x 7
// texels of an 8 x 8 lightmap lie on it.
std::string lit_quad_model_file()
{
    tvx::ModelDescription d;
    d.name = "lit";
    d.positions = {{1, 0, 0}, {8, 0, 0}, {8, 7, 0}, {1, 7, 0}};
    d.indices = {0, 1, 2, 0, 2, 3};
    d.parts = {{0, 2, 0, 4, 0}};
    d.materials = {"paint"};
    tvx::BuiltModel built = tvx::build_model(d);
    tvx::ChannelList channels = built.geometry->channels;
    channels.push_back({2, tvx::vertex_channel::texcoord0 + 3});
    channels.push_back({3, tvx::vertex_channel::normal});
    built.geometry->reformat(4, channels);
    const float uv[8] = {0.125f, 0.0f, 1.0f, 0.0f, 1.0f, -0.875f, 0.125f, -0.875f};
    std::memcpy(built.geometry->block(channels.size() - 2), uv, sizeof uv);
    const float up[12] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
    std::memcpy(built.geometry->block(channels.size() - 1), up, sizeof up);
    built.model->set_local_position(tvx::Vector3{10.0f, 10.0f, 10.0f});
    tvx::Archive out("lit", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::ObjectDatabaseWriter::save_content(out, built.object_list());
    auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
    return std::string(reinterpret_cast<const char*>(store->data()), std::size_t(out.size()));
}

std::string demo_file(const std::string& relative)
{
    std::ifstream in(std::string(PELM_SOURCE_DIR) + "/data/demo/" + relative, std::ios::binary);
    EXPECT_TRUE(in.good()) << relative;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A data folder "game" with the script and a scene "stage" that loads the
// lit quad.
void write_lit_stage(const ScratchDir& dir, const std::string& script)
{
    write_data(dir, "game", script);
    dir.write("game/data/settings/scenes.xml",
              "<scenes>\n\t<scene name=\"stage\" type=\"scene\"/>\n</scenes>\n");
    dir.write("game/data/scenes/stage.xml", "<scene><load_scene file=\"data/models/lit.tarvex\"/></scene>\n");
    dir.write("game/data/models/lit.tarvex", lit_quad_model_file());
}

// The demo's radiosity shaders and templates, which a bake renders with.
void write_bake_render_data(const ScratchDir& dir)
{
    for (const char* file : {"data/shaders/radiosity.tarvex", "data/settings/radiosity_templates.xml"})
        dir.write(std::string("game/") + file, demo_file(file));
}

// A side x side lightmap as `save` writes it: uncompressed, 32 bits, top row
// first, every texel a colour of its own.
std::string lightmap_image(int side)
{
    std::string image(18, '\0');
    image[2] = 2;
    image[12] = image[14] = char(side);
    image[16] = 32;
    image[17] = 0x28;
    for (int texel = 0; texel < side * side; ++texel)
        image += std::string{char(32 / side * texel), char(255 - 16 / side * texel), char(texel), char(255)};
    return image;
}

} // namespace

TEST(LightmapsRun, ForeignLightmapsAreNamedAndLoadedOnesSaveAgain)
{
    ScratchDir dir("lightmaps_run");
    write_lit_stage(dir, lightmap_script);
    dir.write("game/data/maps/lightmap_positions.xml",
              "<lightmaps>\n\t<lightmap name=\"0_lit\" position=\"10 10 10\"/>\n"
              "\t<lightmap name=\"7_ghost\" position=\"0 0 0\"/>\n</lightmaps>\n\r\n");
    // An 8 x 8 lightmap as `save` writes it: uncompressed, 32 bits, top row
    // first.
    const std::string lightmap = lightmap_image(8);
    dir.write("game/data/maps/0_lit.tga", lightmap);
    // Files are written under the data directory's own folder.
    dir.write("game/saved/readme.txt", "lightmaps");
    PelmResult result = run_pelm({"-s", "-q", "-d", dir.path() + "/game"}, dir.path());
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_NE(result.err.find("lightmap_positions.xml: lightmap \"7_ghost\" names no model entry"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(dir.read("game/saved/lightmap_positions.xml"),
              "<lightmaps>\n\t<lightmap name=\"0_lit\" position=\"10 10 10\"/>\n</lightmaps>\n\r\n");
    ASSERT_TRUE(dir.exists("game/saved/0_lit.tga")) << result.err;
    EXPECT_EQ(dir.read("game/saved/0_lit.tga"), lightmap);
}

// A bake over a scene without models renders nothing and ends with a
// message, not a crash.
TEST(LightmapsRun, BakeWithoutModelsSaysSo)
{
    ScratchDir dir("empty_bake_run");
    write_data(dir, "game", empty_bake_script);
    PelmResult result = run_pelm({"-s", "-d", dir.path() + "/game"}, dir.path());
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_NE(result.err.find("RadiosityGenerator: no models to bake"), std::string::npos) << result.err;
    // The debug view showed the renderer's float target, which is no 32-bit
    // colour image: the file is made and left empty.
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/game/debug_view.tga"));
    EXPECT_EQ(dir.read("game/debug_view.tga"), "");
}

// The demo's radiosity render data, loaded by a script, places a model's
// patches when the lightmap manager allocates its lightmap: one patch per
// texel whose centre the model covers.
TEST(LightmapsRun, AllocationPlacesPatchesWithTheBakesRenderData)
{
    ScratchDir dir("placement_run");
    write_lit_stage(dir, placement_script);
    write_bake_render_data(dir);
    PelmResult result = run_pelm({"-s", "-q", "-d", dir.path() + "/game"}, dir.path());
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
    ASSERT_TRUE(dir.exists("game/patches.txt")) << result.err;
    EXPECT_EQ(dir.read("game/patches.txt"), "patches 49\r\n");
}

// Unloading the scene in the middle of a bake deletes its models under the
// generator: rendering patches, saving and loading energy files and
// developing lightmaps afterwards leave the gone model out instead of using
// it, and the game goes on to quit normally.
TEST(LightmapsRun, BakeGoesOnAfterTheSceneIsUnloaded)
{
    ScratchDir dir("unload_during_bake_run");
    write_lit_stage(dir, unload_during_bake_script);
    write_bake_render_data(dir);
    PelmResult result = run_pelm({"-s", "-q", "-d", dir.path() + "/game"}, dir.path());
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
    ASSERT_TRUE(dir.exists("game/baked.txt")) << result.err;
    EXPECT_EQ(dir.read("game/baked.txt"), "patches 49 models 1\r\n");
    // The energy file of the gone model is not written (the working
    // directory is the bake folder).
    EXPECT_FALSE(dir.exists("0_lit_energy.raw"));
}

// Energy files live where the script's path says, the path prepended as it
// stands: a bake distributed through a shared folder names it absolutely or
// reaches it through "..". Energy read from the shared folder is written out
// again unchanged into a folder beside the working directory; a folder that
// does not exist writes nothing and the bake is told, naming the file.
TEST(LightmapsRun, EnergyFilesGoWhereTheScriptsPathSays)
{
    ScratchDir dir("energy_path_run");
    const std::string shared = dir.path() + "/shared/";
    const std::string script =
        "import Application, LightmapManager, RadiosityGenerator, File, stage;\n"
        "object frames;\n"
        "init()\n{\n\tframes := 0;\n"
        "\tApplication.load_shader_config('data/shaders/radiosity.xml');\n"
        "\tApplication.load_render_templates('data/settings/radiosity_templates.xml');\n"
        "\tstage.load('data/scenes/stage.xml');\n}\n"
        "update(time, step)\n{\n\tframes := frames + 1;\n"
        "\tif (frames = 3) {\n"
        "\t\tLightmapManager.add_model(0, stage.get_object('lit'), 3, 8, 8, 0.8, 0, false);\n"
        "\t\tLightmapManager.allocate_lightmaps(true);\n"
        "\t\tRadiosityGenerator.load_intermediate_path('" +
        shared +
        "');\n"
        "\t\tRadiosityGenerator.save_intermediate_model(0, '../out/');\n"
        "\t\tRadiosityGenerator.save_intermediate_model(0, '" +
        shared +
        "copy_');\n"
        "\t\tRadiosityGenerator.save_intermediate_model(0, '" +
        dir.path() +
        "/missing/');\n"
        "\t\tApplication.quit();\n"
        "\t}\n}\n"
        "render()\n{\n}\n";
    write_lit_stage(dir, script);
    write_bake_render_data(dir);
    // 8 x 8 texels of four floats, each float a different value.
    std::string energy;
    for (int i = 0; i < 8 * 8 * 4; ++i) {
        const float value = 0.25f * float(i);
        char bytes[4];
        std::memcpy(bytes, &value, 4);
        energy.append(bytes, 4);
    }
    dir.write("shared/0_lit_energy.raw", energy);
    dir.write("work/readme.txt", "working directory");
    dir.write("out/readme.txt", "beside the working directory");
    PelmResult result = run_pelm({"-s", "-q", "-d", dir.path() + "/game"}, dir.path() + "/work");
    EXPECT_EQ(result.exit_code, 255) << result.err;
    ASSERT_TRUE(dir.exists("out/0_lit_energy.raw")) << result.err;
    EXPECT_EQ(dir.read("out/0_lit_energy.raw"), energy);
    ASSERT_TRUE(dir.exists("shared/copy_0_lit_energy.raw")) << result.err;
    EXPECT_EQ(dir.read("shared/copy_0_lit_energy.raw"), energy);
    EXPECT_NE(result.err.find("RadiosityGenerator: cannot write energy file '" + dir.path() +
                              "/missing/0_lit_energy.raw'"),
              std::string::npos)
        << result.err;
}

// Saved lightmaps load by their names: a positions file edited by hand (an
// XML declaration added at its top) and a lightmap image of another size
// than the model's entry still give the model its lightmap, which saving
// writes out again.
TEST(LightmapsRun, LightmapsLoadByNameWhateverThePositionsFileSays)
{
    ScratchDir dir("lightmaps_by_name_run");
    write_lit_stage(dir, lightmap_script);
    dir.write("game/data/maps/lightmap_positions.xml",
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<lightmaps>\n\t<lightmap name=\"0_lit\" position=\"10 10 10\"/>\n</lightmaps>\n\r\n");
    // A 4 x 4 lightmap for the model's 8 x 8 entry.
    const std::string lightmap = lightmap_image(4);
    dir.write("game/data/maps/0_lit.tga", lightmap);
    dir.write("game/saved/readme.txt", "lightmaps");
    PelmResult result = run_pelm({"-s", "-q", "-d", dir.path() + "/game"}, dir.path());
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_EQ(dir.read("game/saved/lightmap_positions.xml"),
              "<lightmaps>\n\t<lightmap name=\"0_lit\" position=\"10 10 10\"/>\n</lightmaps>\n\r\n");
    ASSERT_TRUE(dir.exists("game/saved/0_lit.tga")) << result.err;
    EXPECT_EQ(dir.read("game/saved/0_lit.tga"), lightmap);
}
