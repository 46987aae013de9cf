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

// A distributed bake: the baking process writes each model's energy file
// after its pass, and a server process that allocates the same models
// without placing patches reads those files and develops them. The server's
// lightmaps are those of the local bake, byte for byte.
TEST(DemoBake, ServerDevelopsTheBakersEnergyFilesIntoTheLocalBakesLightmaps)
{
    ScratchDir dir("demo_bake_distributed");
    copy_demo_to(dir);
    const std::string developed = "RadiosityGenerator.develop_lightmaps('');\n";
    const std::string bake = dir.read("demo/data/bake.tsf");
    ASSERT_TRUE(insert_into_script(dir, "demo/data/bake.tsf", developed,
                                   "\t\tRadiosityGenerator.save_intermediate_model(0, 'energy_');\n"
                                   "\t\tRadiosityGenerator.save_intermediate_model(1, 'energy_');\n"));

    // The server: the same set-up and models, no patches, the baker's
    // energy read in before development, its lightmaps saved in "served".
    std::string serve = bake;
    const auto replace = [&serve](const std::string& from, const std::string& to) {
        const std::size_t at = serve.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        serve.replace(at, from.size(), to);
    };
    replace("allocate_lightmaps(true)", "allocate_lightmaps(false)");
    replace(developed, "RadiosityGenerator.load_intermediate_path('energy_');\n\t\t" + developed);
    replace("LightmapManager.save('lightmaps', 2);", "LightmapManager.save('served', 2);");
    replace("'bake_report.txt'", "'serve_report.txt'");
    dir.write("demo/data/serve.tsf", serve);
    std::string context = dir.read("demo/bake_context.xml");
    const std::string baker = "exec=\"bake\" language=\"english\" mode=\"lightmap_slave\"";
    const std::size_t exec = context.find(baker);
    ASSERT_NE(exec, std::string::npos);
    context.replace(exec, baker.size(), "exec=\"serve\" language=\"english\" mode=\"lightmap_server\"");
    dir.write("demo/serve_context.xml", context);
    dir.write("demo/served/placeholder.txt", "");

    PelmResult baked = run_pelm({"-s", "-d", dir.path() + "/demo", "-o", "bake_context.xml"}, dir.path());
    EXPECT_FALSE(dir.exists("demo/crashlog.txt")) << dir.read("demo/crashlog.txt");
    ASSERT_TRUE(dir.exists("energy_0_bake_floor_energy.raw")) << baked.err;
    ASSERT_TRUE(dir.exists("energy_1_bake_lamp_energy.raw")) << baked.err;
    PelmResult served = run_pelm({"-s", "-d", dir.path() + "/demo", "-o", "serve_context.xml"}, dir.path());
    EXPECT_EQ(served.exit_code, 255) << served.err;
    EXPECT_FALSE(dir.exists("demo/crashlog.txt")) << dir.read("demo/crashlog.txt");
    ASSERT_TRUE(dir.exists("demo/serve_report.txt")) << served.err;
    EXPECT_NE(dir.read("demo/serve_report.txt").find("patches: 0"), std::string::npos);

    for (const char* name : {"0_bake_floor.tga", "1_bake_lamp.tga"}) {
        const std::string local = dir.read(std::string("demo/lightmaps/") + name);
        ASSERT_TRUE(dir.exists(std::string("demo/served/") + name)) << name;
        const std::string server = dir.read(std::string("demo/served/") + name);
        ASSERT_EQ(server.size(), local.size()) << name;
        std::size_t differing = 0;
        for (std::size_t i = 0; i < local.size(); ++i)
            differing += server[i] != local[i];
        EXPECT_EQ(differing, 0u) << name << ": bytes that differ from the local bake's lightmap";
    }
    EXPECT_GT(brightest_channel(dir.read("demo/served/0_bake_floor.tga")), 64);
}
