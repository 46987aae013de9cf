// The demo's flag, seen through the World's camera in the real pelm: a
// screenshot every 0.2 s of game time (on a clock driven in steps of 0.01 s)
// shows the orange cloth in each, not only its pole. The cloth swings about
// the way its wind blows, as nothing damps it; with a wind mostly out of
// its face it turned edge-on to the camera and out of the window.
#include "application/support/pelm_process.h"
#include "application/support/screenshot.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace {

// The pixels of a 32-bit Targa screenshot that are the flag's orange.
std::size_t demo_flag_orange_pixels(const std::string& file_bytes)
{
    return count_pixels(file_bytes,
                        [](int r, int g, int b) { return r > 150 && g > 60 && g < 170 && b < 80; });
}

TEST(DemoFlag, TheClothIsInViewInEveryScreenshot)
{
    ScratchDir dir("demo_flag");
    copy_demo_to(dir);
    std::filesystem::remove(dir.path() + "/demo/report.txt");
    ASSERT_TRUE(insert_into_script(dir, "demo/data/main.tsf", "object frames;\n",
                                   "object shot_next;\nobject shot_n;\n"));
    ASSERT_TRUE(insert_into_script(dir, "demo/data/main.tsf", "update(time, step)\n{\n",
                                   "\tif (shot_next = void) { shot_next := 0.3; shot_n := 0; }\n"
                                   "\tif (time > shot_next) {\n"
                                   "\t\tApplication.screenshot('shot_' + shot_n.string + '.tga');\n"
                                   "\t\tshot_n := shot_n + 1;\n"
                                   "\t\tshot_next := shot_next + 0.2;\n"
                                   "\t}\n"));
    PelmResult result =
        run_pelm({"-s", "-q", "-d", dir.path() + "/demo"}, dir.path(), {{"PELM_FRAME_STEP", "0.01"}});
    EXPECT_EQ(result.exit_code, 255) << result.err;
    int shots = 0;
    for (; dir.exists("demo/shot_" + std::to_string(shots) + ".tga"); ++shots) {
        const std::size_t orange =
            demo_flag_orange_pixels(dir.read("demo/shot_" + std::to_string(shots) + ".tga"));
        // Flat and facing the camera the flag covers some 6,000 pixels.
        EXPECT_GT(orange, 500u) << "screenshot " << shots << " (" << 0.3 + 0.2 * shots << " s)";
    }
    EXPECT_GE(shots, 10) << result.err;
}

} // namespace
