// The demo's lightmap bake through the real pelm: bake_context.xml runs
// data/bake.tsf in the run mode "lightmap_slave" over the tiny scene of
// data/scenes/bake.xml (a floor under an emitting lamp) and saves the
// lightmaps beside data/.
#include "application/support/pelm_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

namespace {

// The largest red, green or blue byte of an uncompressed 32-bit Targa
// image; -1 when the file is not one.
int brightest_channel(const std::string& file)
{
    if (file.size() < 18 || file[2] != 2 || std::uint8_t(file[16]) != 32)
        return -1;
    const std::size_t width = std::uint8_t(file[12]) | std::uint8_t(file[13]) << 8;
    const std::size_t height = std::uint8_t(file[14]) | std::uint8_t(file[15]) << 8;
    const std::size_t first = 18 + std::uint8_t(file[0]);
    if (width == 0 || height == 0 || file.size() < first + width * height * 4)
        return -1;
    int brightest = 0;
    for (std::size_t i = 0; i < width * height; ++i)
        for (std::size_t c = 0; c < 3; ++c)
            brightest = std::max(brightest, int(std::uint8_t(file[first + 4 * i + c])));
    return brightest;
}

} // namespace

// The bake quits by itself without a crash, places the patches of both
// models, writes the positions file and each model's lightmap image, and
// the floor under the lamp is lit: brightest in its middle, darker at its
// edges.
TEST(DemoBake, BakesTheFloorUnderTheLampAndSavesItsLightmaps)
{
    ScratchDir dir("demo_bake");
    copy_demo_to(dir);
    PelmResult result = run_pelm({"-s", "-d", dir.path() + "/demo", "-o", "bake_context.xml"}, dir.path());
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_FALSE(dir.exists("demo/crashlog.txt")) << dir.read("demo/crashlog.txt");
    ASSERT_TRUE(dir.exists("demo/bake_report.txt")) << result.err;
    const std::string report = dir.read("demo/bake_report.txt");
    EXPECT_TRUE(dir.exists("demo/lightmaps/lightmap_positions.xml")) << report;
    EXPECT_NE(report.find("allocated: true"), std::string::npos) << report;
    EXPECT_NE(report.find("models: 2"), std::string::npos) << report;
    ASSERT_TRUE(dir.exists("demo/lightmaps/0_bake_floor.tga")) << report;
    ASSERT_TRUE(dir.exists("demo/lightmaps/1_bake_lamp.tga")) << report;
    // 15 x 15 of the floor and all 4 x 4 of the lamp, whose lightmap
    // coordinates run past the far edge once shifted by the half texel.
    EXPECT_NE(report.find("patches: 241"), std::string::npos) << report;
    const std::string floor = dir.read("demo/lightmaps/0_bake_floor.tga");
    EXPECT_GT(brightest_channel(floor), 64) << report;
    // Red of texel (x, y), the image's rows from the top.
    const auto red = [&floor](int x, int y) { return int(std::uint8_t(floor[18 + 4 * (y * 16 + x) + 2])); };
    ASSERT_EQ(floor.size(), 18u + 16 * 16 * 4);
    EXPECT_GT(red(8, 8), 2 * red(2, 8));
    EXPECT_GT(red(8, 8), 2 * red(8, 14));
}
