// The demo's cart casts its stencil shadow in the World, seen in the real
// pelm on the software renderer: its scene model marks the box
// shadow_caster, the model file holds the box's twin "cart.ShadowCaster",
// the drop level's sun is the World's shadow light and the level's
// shadow-light quad darkens what the volume marked. The last frame's
// screenshot (on a clock driven in steps of 0.01 s) shows the slab right of
// the cart, at the window's left edge, in shadow; the same demo whose cart
// description does not mark the box shows none there.
#include "application/support/pelm_process.h"
#include "application/support/screenshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace {

// The pixels of a 32-bit Targa screenshot's left third, between a third and
// three quarters of its height (where the cart stands at the window's left
// edge), that are grey and darker than a third of the lit slab's grey.
// The lit slab is some 50 bright, its shade under the sun's shadow some 15.
std::size_t demo_cart_shadow_pixels(const std::string& file_bytes)
{
    const Screenshot shot = read_screenshot(file_bytes);
    std::size_t dark = 0;
    for (std::size_t y = shot.height / 3; y < shot.height * 3 / 4; ++y) {
        for (std::size_t x = 0; x < shot.width / 3; ++x) {
            const std::uint8_t* p = shot.at(x, y);
            const int lo = std::min({p[0], p[1], p[2]}), hi = std::max({p[0], p[1], p[2]});
            const int bright = (p[0] + p[1] + p[2]) / 3;
            if (hi - lo < 20 && bright >= 6 && bright < 24)
                ++dark;
        }
    }
    return dark;
}

struct DemoCartShadowCase
{
    const char* name;
    // Whether the cart's scene model marks the box shadow_caster.
    bool casts;
};

TEST(DemoCartShadow, TheCartsShadowDarkensTheSlabRightOfIt)
{
    const DemoCartShadowCase cases[] = {{"marked", true}, {"unmarked", false}};
    for (const DemoCartShadowCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir(std::string("demo_cart_shadow_") + c.name);
        copy_demo_to(dir);
        std::filesystem::remove(dir.path() + "/demo/report.txt");
        std::filesystem::remove(dir.path() + "/demo/screenshot.tga");
        const std::string cart_file = "demo/data/objects/data/models/cart.xml";
        std::string cart = dir.read(cart_file);
        const std::string marked = "<object name=\"cart\" shadow_caster=\"true\"/>";
        const std::size_t at = cart.find(marked);
        ASSERT_NE(at, std::string::npos) << "the demo's cart is not marked shadow_caster";
        if (!c.casts)
            cart.replace(at, marked.size(), "<object name=\"cart\"/>");
        dir.write(cart_file, cart);
        PelmResult result =
            run_pelm({"-s", "-q", "-d", dir.path() + "/demo"}, dir.path(), {{"PELM_FRAME_STEP", "0.01"}});
        EXPECT_EQ(result.exit_code, 255) << result.err;
        ASSERT_TRUE(dir.exists("demo/screenshot.tga")) << result.err;
        const std::size_t dark = demo_cart_shadow_pixels(dir.read("demo/screenshot.tga"));
        // The shadow covers some 3,000 pixels there; without it only the
        // cart's own darkest faces show a few hundred.
        if (c.casts)
            EXPECT_GT(dark, 2000u) << "no shadow right of the cart";
        else
            EXPECT_LT(dark, 1000u) << "a dark patch right of the cart without its shadow caster";
    }
}

} // namespace
