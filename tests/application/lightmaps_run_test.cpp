// The lightmap manager as scripts reach it in the real pelm: a folder whose
// positions file names lightmaps of no model is refused with the file named
// on standard error, and saving writes the positions file.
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
