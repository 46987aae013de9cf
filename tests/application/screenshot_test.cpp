// The screenshot member: the back buffer, or a rectangle of it, saved as an
// uncompressed Targa file through the virtual file system.
#include "d3d9/d3d_render_device.h"
#include "platform/d3d9/d3d9.h"
#include "scene/producers.h"
#include "script/script_value.h"
#include "application/support/test_application.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

// The engine's game classes (application, input) live in tvx.
using namespace tvx;

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;
namespace d3d = plat::d3d9;

// One function for each argument count: one and five are accepted, while two, four and six are
// there to be refused.
const char* const screenshot_script =
    "import Application;\n"
    "init() { }\n"
    "whole(name) { Application.screenshot(name); }\n"
    "part(name, x1, y1, x2, y2) { Application.screenshot(name, x1, y1, x2, y2); }\n"
    "two(name) { Application.screenshot(name, 1); }\n"
    "four(name) { Application.screenshot(name, 1, 2, 3); }\n"
    "six(name) { Application.screenshot(name, 1, 2, 3, 4, 5); }\n";

// Red 0x10, green 0x20 and blue 0x30 all differ, so swapped colour channels would show up. The top
// byte is 0, so the opaque alpha in the file can't come from the drawing.
constexpr std::uint32_t background = 0x00102030;
constexpr int width = 64;
constexpr int height = 48;

// The colour the test draws at (x, y): the background except for a few
// marked pixels.
std::uint32_t drawn_pixel(int x, int y)
{
    // These pixels carry their own position: x in red, y in green. At (10, 20) the value is
    // 0x000A14AB, at the last corner (63, 47) it is 0x003F2FAB. A picture shifted by one row or
    // column therefore can't match.
    if ((x == 10 && y == 20) || (x == 0 && y == 0) || (x == width - 1 && y == height - 1))
        return 0x00000000u | (std::uint32_t(x) << 16) | (std::uint32_t(y) << 8) | 0xAB;
    if (x == 5 && y == 7)
        return 0x00FF00FFu;
    return background;
}

// A static quad of positions that counts its fills.
class QuadProducer : public GeometryProducer
{
  public:
    void description(ChannelList& channels, std::uint32_t& vertex_count) const override
    {
        channels = {{3, vertex_channel::position}};
        vertex_count = 4;
    }
    // Vertices hold one channel of three floats, hence 12 bytes each.
    void produce(std::uint8_t* destination, std::uint32_t, std::uint32_t count) override
    {
        ++produced;
        std::memset(destination, 0, std::size_t(count) * 12);
    }
    int produced = 0;
};

class ScreenshotTest : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("screenshot");
        write_standard_files(screenshot_script, width, height);
        ASSERT_TRUE(init_application());
        start_main_script();
        // The cast gives null for any other kind of render device, and the tests need the Direct3D
        // one to reach the back buffer.
        device = dynamic_cast<tvx::wd3d::D3DRenderDevice*>(app->render_device());
        ASSERT_NE(device, nullptr);
        ASSERT_NE(device->direct3d_device(), nullptr);
        draw();
    }
    // Clears the back buffer to the background and marks a few pixels.
    void draw()
    {
        device->set_clear_colour(background);
        device->clear(1);
        d3d::Reference<d3d::Surface> back;
        ASSERT_EQ(device->direct3d_device()->get_back_buffer(0, 0, back.out()), d3d::ok);
        d3d::LockedRect locked;
        ASSERT_EQ(back->lock_rect(&locked, nullptr, 0), d3d::ok);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const std::uint32_t value = drawn_pixel(x, y);
                // Rows are stepped by the surface's pitch, which may be larger than width * 4.
                std::memcpy(static_cast<std::uint8_t*>(locked.bits) + y * locked.pitch + x * 4, &value, 4);
            }
        // The surface must be unlocked before the screenshot can read it.
        ASSERT_EQ(back->unlock_rect(), d3d::ok);
    }
    // A file that can't be opened gives an empty vector, which then fails the size checks of the
    // callers.
    std::vector<std::uint8_t> read(const std::string& name)
    {
        std::ifstream file(root / name, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
    }
    // Checks a Targa file of w x h pixels taken from column x0, row y0: the
    // drawn colours, opaque (the back buffer has no alpha channel, and its
    // unused byte was left 0).
    void expect_image(const std::string& name, int x0, int y0, int w, int h)
    {
        SCOPED_TRACE(name);
        const std::vector<std::uint8_t> bytes = read(name);
        // An 18-byte header and four bytes a pixel. Stopping here on a wrong size keeps the reads
        // below inside the vector.
        ASSERT_EQ(bytes.size(), 18u + std::size_t(w) * h * 4);
        // Type 2 is uncompressed true colour. Width and height are stored low byte first, 32 is
        // the bits per pixel, and 0x28 means eight alpha bits with the first row at the top.
        const std::uint8_t header[18] = {0,
                                         0,
                                         2,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         std::uint8_t(w),
                                         std::uint8_t(w >> 8),
                                         std::uint8_t(h),
                                         std::uint8_t(h >> 8),
                                         32,
                                         0x28};
        EXPECT_EQ(std::memcmp(bytes.data(), header, 18), 0);
        int wrong = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                std::uint32_t value = 0;
                std::memcpy(&value, bytes.data() + 18 + (std::size_t(y) * w + x) * 4, 4);
                // The counter goes up only for a wrong pixel, and only the first five are
                // reported, so a completely wrong picture doesn't flood the output.
                if (value != (0xFF000000u | drawn_pixel(x0 + x, y0 + y)) && wrong++ < 5)
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << value;
            }
    }

    tvx::wd3d::D3DRenderDevice* device = nullptr;
};

TEST_F(ScreenshotTest, TheStartCreatesTheDeviceInTheRendererSettingsMode)
{
    const tvx::wd3d::BackBufferDescription description = device->back_buffer_description();
    EXPECT_EQ(description.format, 10u);
    EXPECT_EQ(description.width, std::uint32_t(width));
    EXPECT_EQ(description.height, std::uint32_t(height));
    EXPECT_TRUE(device->direct3d_device()->parameters().windowed);
    // Neither the start nor the drawing in SetUp leaves a scene open.
    EXPECT_FALSE(device->scene_open());
}

TEST_F(ScreenshotTest, OneArgumentSavesTheWholeBackBuffer)
{
    call("whole", {ScriptValue("whole.tga")});
    expect_image("whole.tga", 0, 0, width, height);
    // The pixels are the ones drawn, byte for byte: blue, green, red, then
    // full alpha.
    const std::vector<std::uint8_t> bytes = read("whole.tga");
    // Pixel (5, 7) is the magenta one: 7 * 64 + 5 = 453 pixels come before it, so it starts at
    // byte 18 + 453 * 4 = 1830.
    const std::size_t at = 18 + (std::size_t(7) * width + 5) * 4;
    EXPECT_EQ(bytes[at], 0xFF);
    EXPECT_EQ(bytes[at + 1], 0x00);
    EXPECT_EQ(bytes[at + 2], 0xFF);
    EXPECT_EQ(bytes[at + 3], 0xFF);
}

TEST_F(ScreenshotTest, FiveArgumentsSaveTheRectangleWithOrderedClampedCorners)
{
    // The corners as the script passes them, then the column, row and size expected in the file.
    struct Case
    {
        const char* name;
        float x1, y1, x2, y2;
        int x0, y0, w, h;
    };
    // Fractions are cut off, corners are put in order, and the second corner is excluded: 10.9 to
    // 30.2 becomes 10 to 30, 20 pixels wide. Clamping to 64 x 48 turns 60 to 80 into 60 to 64, 4
    // wide. A rectangle without area still gives a file that is just the header.
    const Case cases[] = {
        {"inside.tga", 10, 20, 30, 28, 10, 20, 20, 8},
        {"fractions.tga", 10.9f, 20.7f, 30.2f, 28.99f, 10, 20, 20, 8},
        {"reversed.tga", 30, 28, 10, 20, 10, 20, 20, 8},
        {"mixed.tga", 30, 20, 10, 28, 10, 20, 20, 8},
        {"over_the_edges.tga", -5, -7, 1000, 2000, 0, 0, width, height},
        {"corner.tga", 60, 40, 80, 90, 60, 40, width - 60, height - 40},
        {"empty.tga", 5, 5, 5, 9, 5, 5, 0, 4},
        {"outside.tga", 100, 100, 200, 200, width, height, 0, 0},
    };
    for (const Case& c : cases) {
        call("part", {ScriptValue(c.name), ScriptValue(c.x1), ScriptValue(c.y1), ScriptValue(c.x2),
                      ScriptValue(c.y2)});
        expect_image(c.name, c.x0, c.y0, c.w, c.h);
    }
}

TEST_F(ScreenshotTest, OtherArgumentCountsAreRefusedWithoutAFile)
{
    for (const char* function : {"two", "four", "six"}) {
        // The refusal reaches the test as an exception. All three calls use one file name, so a
        // file left by any of them would be found.
        EXPECT_THROW(call(function, {ScriptValue("refused.tga")}), std::exception) << function;
        EXPECT_FALSE(std::filesystem::exists(root / "refused.tga")) << function;
    }
}

TEST_F(ScreenshotTest, BackBufferTheWriterCannotHoldLeavesNoFile)
{
    d3d::Device* direct3d = device->direct3d_device();
    // A copy of the current parameters, so that only the format changes in the reset.
    d3d::PresentationParameters parameters = direct3d->parameters();
    parameters.back_buffer_format = d3d::Format::r5g6b5;
    ASSERT_EQ(direct3d->reset(parameters), d3d::ok);
    // Unlike a wrong argument count, this call is expected to return normally; the missing file is
    // the only sign.
    call("whole", {ScriptValue("sixteen.tga")});
    EXPECT_FALSE(std::filesystem::exists(root / "sixteen.tga"));
}

TEST_F(ScreenshotTest, FollowsTheModeOfTheRenderer)
{
    tvx::wd3d::D3DRenderDeviceParameters parameters;
    parameters.windowed_ = true;
    // Fractions of the resolution are cut off as well: 32.9 x 16.2 gives a 32 x 16 picture.
    parameters.resolution_ = {32.9f, 16.2f};
    parameters.adapter_name = "\\\\.\\DISPLAY1";
    ASSERT_TRUE(device->set_mode(parameters));
    device->set_clear_colour(background);
    // The mode change replaces the picture drawn in SetUp, so the back buffer is cleared again.
    device->clear(1);
    call("whole", {ScriptValue("small.tga")});
    const std::vector<std::uint8_t> bytes = read("small.tga");
    ASSERT_EQ(bytes.size(), 18u + 32 * 16 * 4);
    EXPECT_EQ(bytes[12], 32);
    EXPECT_EQ(bytes[14], 16);
    // The first pixel starts right after the header with its blue byte, 0x30 of the background;
    // its alpha is at byte 21.
    EXPECT_EQ(bytes[18], 0x30);
    EXPECT_EQ(bytes[21], 0xFF) << "opaque";
}

// Device resources asked for while a main script starts wait in the
// resource manager and are made together when the start ends.
TEST_F(ScreenshotTest, MainScriptStartMakesQueuedDeviceResourcesAtItsEnd)
{
    EXPECT_TRUE(device->immediate_creation());
    // With immediate creation off, allocate_geometry() only queues the quad, so nothing has been
    // produced yet.
    device->set_immediate_creation(false);
    QuadProducer quad;
    device->allocate_geometry(&quad);
    EXPECT_EQ(quad.produced, 0);
    app->start_main_script("main", "main");
    EXPECT_EQ(quad.produced, 1);
    // The start turns immediate creation back on by itself.
    EXPECT_TRUE(device->immediate_creation());
    // The quad is a local, so the device has to let go of it before the test returns.
    device->release_geometry(&quad);
}

} // namespace
