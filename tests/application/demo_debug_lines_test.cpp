// Debug lines a script draws are seen through the World's camera in the real
// pelm: the demo, changed to draw a fence of magenta lines at the player
// every frame and to take a screenshot after a second of game time, shows
// them; lines drawn on a frame the script does not draw on are gone. The
// circle, sphere, cylinder and cone members show in the same way.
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

// Each of the shape members draws into the same line object, seen through
// the World's camera: a shape drawn from one shot to the next fills its own
// shot, in front of the player where nothing else is magenta.
TEST(DemoDebugLines, ShapeMembersAreDrawnInTheWorld)
{
    ScratchDir dir("demo_debug_shapes");
    copy_demo_to(dir);
    ASSERT_TRUE(insert_into_script(dir, "demo/data/main.tsf", "object frames;\n", "object shape_n;\n"));
    ASSERT_TRUE(insert_into_script(
        dir, "demo/data/main.tsf", "update(time, step)\n{\n",
        "\tif (shape_n = void) { shape_n := 0; }\n"
        "\tif (player) {\n"
        "\t\tobject c := player.position() + Math.Vector3(40, 100, 60);\n"
        "\t\tif (shape_n = 0) { Application.draw_circle(c, 40, 1, 0, 1, Math.Vector3(0, 1, 0)); }\n"
        "\t\tif (shape_n = 1) { Application.draw_sphere(c, 40, 1, 0, 1); }\n"
        "\t\tif (shape_n = 2) { Application.draw_cylinder(c - Math.Vector3(0, 0, 40), c + Math.Vector3(0, 0, "
        "40), 30, 1, 0, 1); }\n"
        "\t\tif (shape_n = 3) { Application.draw_cone(c + Math.Vector3(0, 0, 40), c - Math.Vector3(0, 0, "
        "40), "
        "30, 1, 0, 1); }\n"
        "\t}\n"
        "\tif (frames > 5 + 3 * shape_n) { if (shape_n < 4) {\n"
        "\t\tApplication.screenshot('shape_' + shape_n.string + '.tga'); shape_n := shape_n + 1;\n"
        "\t} }\n"
        "\tif (shape_n = 4) { Application.quit(); }\n"));
    PelmResult result =
        run_pelm({"-s", "-q", "-d", dir.path() + "/demo"}, dir.path(), {{"PELM_FRAME_STEP", "0.01"}});
    for (const char* shot : {"shape_0", "shape_1", "shape_2", "shape_3"}) {
        SCOPED_TRACE(shot);
        const std::string file = std::string("demo/") + shot + ".tga";
        ASSERT_TRUE(dir.exists(file)) << result.err;
        EXPECT_GT(magenta_pixels(dir.read(file)), 100u);
    }
}

} // namespace
