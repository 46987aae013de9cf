// Debug lines a script draws are seen through the World's camera in the real
// pelm: the demo, changed to draw a fence of magenta lines at the player
// every frame and to take a screenshot after a second of game time, shows
// them; lines drawn on a frame the script does not draw on are gone.
#include "application/support/pelm_process.h"
#include "application/support/screenshot.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace {

std::size_t magenta_pixels(const std::string& file_bytes)
{
    return count_pixels(file_bytes, [](int r, int g, int b) { return r > 200 && g < 60 && b > 200; });
}

TEST(DemoDebugLines, ScriptLinesAreDrawnInTheWorldAndEmptiedEachFrame)
{
    ScratchDir dir("demo_debug_lines");
    copy_demo_to(dir);
    ASSERT_TRUE(insert_into_script(dir, "demo/data/main.tsf", "object frames;\n", "object shot_n;\n"));
    // Lines on every frame up to the first shot, none after it; the second
    // shot comes a few frames later.
    ASSERT_TRUE(
        insert_into_script(dir, "demo/data/main.tsf", "update(time, step)\n{\n",
                           "\tif (shot_n = void) { shot_n := 0; }\n"
                           "\tif (shot_n = 0) { if (player) {\n"
                           "\t\tobject p := player.position();\n"
                           "\t\tobject k := 0;\n"
                           "\t\twhile (k < 60) {\n"
                           "\t\t\tApplication.draw_line(Math.Vector3(p.x - 30 + k, p.y, p.z),\n"
                           "\t\t\t\tMath.Vector3(p.x - 30 + k, p.y, p.z + 250), 255, 0, 255);\n"
                           "\t\t\tk := k + 1;\n"
                           "\t\t}\n"
                           "\t} }\n"
                           "\tif (time > 1) { if (shot_n = 0) {\n"
                           "\t\tApplication.screenshot('lines_0.tga'); shot_n := 1;\n"
                           "\t} }\n"
                           "\tif (time > 1.1) { if (shot_n = 1) {\n"
                           "\t\tApplication.screenshot('lines_1.tga'); shot_n := 2; Application.quit();\n"
                           "\t} }\n"));
    PelmResult result =
        run_pelm({"-s", "-q", "-d", dir.path() + "/demo"}, dir.path(), {{"PELM_FRAME_STEP", "0.01"}});
    ASSERT_TRUE(dir.exists("demo/lines_0.tga")) << result.err;
    ASSERT_TRUE(dir.exists("demo/lines_1.tga")) << result.err;
    // The fence covers some 14,000 pixels; nothing else in the demo is
    // this magenta.
    EXPECT_GT(magenta_pixels(dir.read("demo/lines_0.tga")), 2000u);
    EXPECT_LT(magenta_pixels(dir.read("demo/lines_1.tga")), 50u);
}

} // namespace
