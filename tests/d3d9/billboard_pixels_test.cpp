// Billboard groups and halos drawn by the OpenGL device: one frame each,
// read back from the back buffer.

#include "d3d9/support/gl_pixel_rig.h"
#include "render/billboard_group.h"
#include "render/halo.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "scene/camera.h"
#include "scene/texture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

namespace d3d = plat::d3d9;
using namespace tvx;
using namespace tvx::wd3d;

constexpr std::uint32_t pixels_clear = 0xFF102030;

// The OpenGL device in a 32 x 32 window, the render system's templates, a
// white texture and a camera at (0, 0, 10) looking down -Z
// (near plane 1 unit ahead).
class BillboardPixels : public ::testing::Test, protected d3d9_test::GlPixelRig
{
  protected:
    void SetUp() override
    {
        if (!open_device())
            GTEST_SKIP() << "no OpenGL 3.3 context";
        // The built-in passes: the transparent and additive layers among them.
        add_passes_and_white_texture("white");
        place_camera();
    }

    void draw(Renderable& renderable)
    {
        draw_frame(pixels_clear, [&] { renderable.render(device); });
    }
};

} // namespace

TEST_F(BillboardPixels, CameraFacingGroupCoversTheMiddle)
{
    BillboardGroup group(BillboardGroup::camera_facing);
    group.texture = &white;
    BillboardGroup::Billboard b;
    b.position = {0, 0, 0};
    b.width = 1.0f;
    b.height = 1.0f;
    b.texture_end[0] = 1.0f;
    b.texture_end[1] = 1.0f;
    b.colour = 0xFF30C060;
    group.billboards = {b};
    draw(group);
    EXPECT_EQ(pixel(16, 16), 0xFF30C060u);
    EXPECT_EQ(pixel(2, 2), pixels_clear);
    EXPECT_EQ(pixel(29, 29), pixels_clear);

    // A second billboard moved to the upper left: drawn in the same atom.
    BillboardGroup::Billboard upper_left = b;
    upper_left.position = {-2.5f, 2.5f, 0};
    upper_left.colour = 0xFFC03010;
    group.billboards.push_back(upper_left);
    draw(group);
    EXPECT_EQ(pixel(16, 16), 0xFF30C060u);
    EXPECT_EQ(pixel(5, 5), 0xFFC03010u);
    EXPECT_EQ(pixel(26, 26), pixels_clear);
}

TEST_F(BillboardPixels, ScreenAlignedGroupUsesScreenUnits)
{
    // x from -1 (left) to 1, y from -1 (top) to 1: a quad around
    // (-0.5, -0.5) covers the middle of the upper left quarter.
    BillboardGroup group(BillboardGroup::screen_aligned);
    group.texture = &white;
    BillboardGroup::Billboard b;
    b.position = {-0.5f, -0.5f, 0};
    b.width = 0.5f;
    b.height = 0.5f;
    b.texture_end[0] = 1.0f;
    b.texture_end[1] = 1.0f;
    b.colour = 0xFF2040A0;
    group.billboards = {b};
    draw(group);
    EXPECT_EQ(pixel(8, 8), 0xFF2040A0u);
    EXPECT_EQ(pixel(24, 8), pixels_clear);
    EXPECT_EQ(pixel(8, 24), pixels_clear);
}

TEST_F(BillboardPixels, HaloAddsItsTexture)
{
    // The built-in "Halo" method takes its emissive colour from the vertex
    // colour, which the halo's square has none of; this document draws the
    // texture unlit, so that the square's place and blending show.
    system.database().load_text("<tarvex_render_system><render_methods>"
                                "<method name=\"HaloUnlit\">shader GouraudDiffuse transform</method>"
                                "</render_methods><render_templates><template name=\"Halo\"><technique "
                                "name=\"default\"><method name=\"HaloUnlit\"/></technique></template>"
                                "</render_templates></tarvex_render_system>",
                                "halo.xml", false);
    Halo halo;
    halo.texture = &white;
    halo.size = 0.5f;
    halo.update_tree();
    draw(halo);
    // White added to the clear colour saturates; outside the square (half
    // a unit either side of the middle, 10 units away) the clear colour
    // stays.
    EXPECT_EQ(pixel(16, 16), 0xFFFFFFFFu);
    EXPECT_EQ(pixel(2, 2), pixels_clear);
    EXPECT_EQ(pixel(16, 2), pixels_clear);
    std::vector<std::uint32_t> positive;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            positive.push_back(pixel(x, y));
    // A negative size covers the same square (turned half a turn, so its
    // faces are reversed, and drawn for no culling).
    halo.size = -0.5f;
    draw(halo);
    std::vector<std::uint32_t> negative;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            negative.push_back(pixel(x, y));
    EXPECT_EQ(negative, positive);
    EXPECT_EQ(pixel(16, 16), 0xFFFFFFFFu);
    // A halo of size 0 draws nothing.
    halo.size = 0.0f;
    draw(halo);
    EXPECT_EQ(pixel(16, 16), pixels_clear);
}
