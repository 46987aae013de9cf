// Workspace objects drawn by the OpenGL device on a screen workspace: a
// bitmap, and a line of text through the GUI's atom batcher, read back from
// the back buffer.

#include "d3d9/d3d_render_device.h"
#include "d3d9/support/gl_pixel_rig.h"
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

constexpr std::uint32_t workspace_pixels_clear = 0xFF102030;

class WorkspacePixels : public ::testing::Test, protected d3d9_test::GlPixelRig
{
  protected:
    void SetUp() override
    {
        if (!open_device())
            GTEST_SKIP() << "no OpenGL 3.3 context";
        add_passes_and_white_texture("white");
        screen.set_screen_rect(0, 0, 1, 1);
    }

    template <class Draw> void frame(Draw&& draw)
    {
        screen.update_tree();
        draw_frame(workspace_pixels_clear, draw);
    }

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
