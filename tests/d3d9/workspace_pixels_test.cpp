// Workspace objects drawn by the OpenGL device on a screen workspace: a
// bitmap, and a line of text through the GUI's atom batcher, read back from
// the back buffer.

#include "d3d9/d3d_render_device.h"
#include "d3d9/support/device_modes.h"
#include "render/font_maker_font.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "render/workspace.h"
#include "render/workspace_batcher.h"
#include "render/workspace_bitmap.h"
#include "render/workspace_text.h"
#include "scene/texture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

namespace d3d = plat::d3d9;
using namespace tvx::wd3d;

// A 4 x 4 white image (A8R8G8B8).
class WorkspacePixelsImage : public tvx::ImageProducer
{
  public:
    void image_info(tvx::ImageInfo& out) override { out = {tvx::pixel_formats::a8r8g8b8, 4, 4}; }
    void read_level(void* destination, std::uint32_t*, const tvx::ImageInfo& requested) override
    {
        std::memset(destination, 0xFF, std::size_t(requested.width) * requested.height * 4);
    }
};

// Every glyph covers the whole (white) texture, 2 units wide, advancing 3;
// lines are 4 units high.
class WorkspacePixelsFont : public tvx::Font
{
  public:
    explicit WorkspacePixelsFont(tvx::Texture* texture) : texture_(texture) {}
    tvx::Texture* texture() override { return texture_; }
    void glyph(tvx::Glyph& out, std::uint32_t) override { out = {0, 0, 1, 1, 2, 3}; }
    float scale() override { return 4.0f; }

  private:
    tvx::Texture* texture_;
};

constexpr int workspace_pixels_size = 32;
constexpr std::uint32_t workspace_pixels_clear = 0xFF102030;

class WorkspacePixels : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const D3DRenderDeviceParameters parameters =
            d3d9_test::windowed_mode(workspace_pixels_size, workspace_pixels_size);
        if (parameters.adapter_name.empty() || !device.set_mode(parameters))
            GTEST_SKIP() << "no OpenGL 3.3 context";
        device.build_render_passes();
        white.producer = &image;
        white.name = tvx::script::idstring("white");
        device.allocate_texture(&white);
        screen.set_screen_rect(0, 0, 1, 1);
    }
    void TearDown() override { device.forget_texture(&white); }

    template <class Draw> void frame(Draw&& draw)
    {
        screen.update_tree();
        device.begin_scene();
        device.graphics_device()->clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer,
                                        workspace_pixels_clear, 1.0f, 0);
        draw();
        device.end_scene();
    }
    std::uint32_t pixel(int x, int y)
    {
        return d3d9_test::back_buffer_pixel(*device.graphics_device(), workspace_pixels_size,
                                            workspace_pixels_size, x, y);
    }

    tvx::RenderSystem system;
    tvx::RenderSettings settings;
    D3DRenderDevice device;
    WorkspacePixelsImage image;
    tvx::SimpleTexture white;
    tvx::Workspace screen;
};

} // namespace

TEST_F(WorkspacePixels, BitmapCoversItsRectangle)
{
    // Plane (0.25, 0.5) to (0.75, 0.75): pixels 8 to 15 across, 16 to 23 down.
    tvx::WorkspaceBitmap bitmap({0.5f, 0.25f});
    bitmap.link(&screen);
    bitmap.set_local_position({0.25f, 0.5f, 0});
    bitmap.set_texture(&white);
    bitmap.update_render_template();
    bitmap.set_color({0.25f, 0.5f, 1.0f, 1.0f});
    frame([&] { bitmap.render(device); });
    const std::uint32_t colour = 0xFF3F7FFF;
    EXPECT_EQ(pixel(8, 16), colour);
    EXPECT_EQ(pixel(23, 23), colour);
    EXPECT_EQ(pixel(7, 16), workspace_pixels_clear);
    EXPECT_EQ(pixel(24, 20), workspace_pixels_clear);
    EXPECT_EQ(pixel(12, 15), workspace_pixels_clear);
    EXPECT_EQ(pixel(12, 24), workspace_pixels_clear);
}

TEST_F(WorkspacePixels, LineOfTextThroughTheBatcher)
{
    // "ab" at plane (0.25, 0.25) with 1/16 plane unit a font unit (2 pixels):
    // 'a' covers pixels 8 to 11 across, 'b' 14 to 17, both 8 to 15 down.
    WorkspacePixelsFont font(&white);
    tvx::WorkspaceText text;
    text.font = &font;
    text.size = {0.0625f, 0.0625f};
    text.link(&screen);
    text.set_local_position({0.25f, 0.25f, 0});
    text.set_color({1.0f, 0.5f, 0.0f, 1.0f});
    text.set_text("ab");
    tvx::AtomBatcher batcher;
    batcher.target = &device;
    frame([&] {
        text.render(batcher);
        batcher.render(device);
    });
    const std::uint32_t colour = 0xFFFF7F00;
    EXPECT_EQ(pixel(8, 8), colour);
    EXPECT_EQ(pixel(11, 15), colour);
    EXPECT_EQ(pixel(12, 12), workspace_pixels_clear);
    EXPECT_EQ(pixel(13, 12), workspace_pixels_clear);
    EXPECT_EQ(pixel(14, 12), colour);
    EXPECT_EQ(pixel(17, 12), colour);
    EXPECT_EQ(pixel(18, 12), workspace_pixels_clear);
    EXPECT_EQ(pixel(10, 16), workspace_pixels_clear);
    EXPECT_EQ(pixel(10, 7), workspace_pixels_clear);
}
