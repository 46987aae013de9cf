// The lightmap manager as scripts reach it in the real pelm: a folder whose
// positions file names lightmaps of no model is refused with the file named
// on standard error, and saving writes the positions file; a radiosity bake
// with no models says so, and its debug view saves what it shows.
#include "application/support/pelm_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

const char* const lightmap_script = "import Application, LightmapManager;\n"
                                    "object frames;\n"
                                    "init()\n{\n\tframes := 0;\n}\n"
                                    "update(time, step)\n{\n\tframes := frames + 1;\n"
                                    "\tif (frames = 2) {\n"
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

} // namespace

TEST(LightmapsRun, ForeignPositionsFilesAreNamedAndSavingWritesOne)
{
    ScratchDir dir("lightmaps_run");
    write_data(dir, "game", lightmap_script);
    dir.write("game/data/maps/lightmap_positions.xml",
              "<lightmaps>\n\t<lightmap name=\"7_ghost\" position=\"0 0 0\"/>\n</lightmaps>\n\r\n");
    // Files are written under the data directory's own folder.
    dir.write("game/saved/readme.txt", "lightmaps");
    PelmResult result = run_pelm({"-s", "-d", dir.path() + "/game"}, dir.path());
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_NE(result.err.find("lightmap_positions.xml: lightmap \"7_ghost\" names no model entry"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(dir.read("game/saved/lightmap_positions.xml"), "<lightmaps>\n</lightmaps>\n\r\n");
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
