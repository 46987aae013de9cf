// Decals drawn by the OpenGL device: a decal laid on a floor square seen
// from above, read back from the back buffer, then half faded.

#include "render_setup/decal_producer.h"
#include "render_setup/decal_timer.h"

#include "d3d9/support/gl_pixel_rig.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "scene/camera.h"
#include "scene/texture.h"
#include "script/libraries/timer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

namespace d3d = plat::d3d9;
using namespace tvx;
using namespace tvx::wd3d;

constexpr std::uint32_t decal_pixels_clear = 0xFF102030;

// The OpenGL device in a 32 x 32 window, a camera at (0, 0, 10) looking
// down -Z and a producer drawing with the built-in "Halo" template (vertex
// colour times texture) and a white texture.
class DecalPixels : public ::testing::Test, protected d3d9_test::GlPixelRig
{
  protected:
    void SetUp() override
    {
        if (!open_device())
            GTEST_SKIP() << "no OpenGL 3.3 context";
        add_passes_and_white_texture("decal_white");
        place_camera();
        producer = std::make_unique<DecalProducer>(50, 50, 100000, 0.0f);
        producer->timer.base = &clock;
        producer->set_texture(0, "decal_white", &white);
        producer->set_render_template("Halo");
    }
    void TearDown() override { producer.reset(); }

    // A decal of side 2 laid from above onto a floor square of side 8.
    void lay(const Vector3& hit, std::uint32_t colour)
    {
        DecalProjector projector;
        projector.projection = decal_projection::linear;
        projector.size_min = projector.size_max = {2, 2, 1};
        projector.zbias = 0.0f;
        projector.output = producer.get();
        projector.setup(nullptr, hit, {0, 0, -1}, {0, 1, 0}, 0);
        DecalAppearance appearance;
        appearance.sustain = 1.0f;
        appearance.release = 2.0f;
        appearance.colour = colour;
        producer->begin_decal(nullptr, appearance, hit);
        const Vector3 a{-4, -4, 0}, b{4, -4, 0}, c{4, 4, 0}, d{-4, 4, 0};
        projector.take({{a, b, c}});
        projector.take({{a, c, d}});
        ASSERT_GT(producer->end_decal(), 0u);
    }
    void draw()
    {
        draw_frame(decal_pixels_clear, [&] { producer->render(device); });
    }

    Timer clock;
    std::unique_ptr<DecalProducer> producer;
};

} // namespace

TEST_F(DecalPixels, DecalCoversItsSquareInEveryFrame)
{
    lay({0, 0, 0}, 0xFF30C060);
    // The decals' vertices are the frame's dynamic geometry: every
    // presented frame fills the device's buffer anew.
    for (int frame = 0; frame < 4; ++frame) {
        SCOPED_TRACE(frame);
        producer->update();
        draw();
        EXPECT_EQ(pixel(16, 16), 0xFF30C060u);
        EXPECT_EQ(pixel(2, 2), decal_pixels_clear);
        EXPECT_EQ(pixel(29, 29), decal_pixels_clear);
        device.present();
    }
    EXPECT_EQ(producer->render_count(), 4u);
}

TEST_F(DecalPixels, DecalsWithAlphaLevelsAreDrawnWithTheirSecondStream)
{
    // A type with alpha levels hands the device two dynamic streams: the
    // decals' vertices and their levels.
    AlphaLevelProducer levels;
    producer->add_geometry(&levels.geometry());
    lay({0, 0, 0}, 0xFF30C060);
    levels.add(3 * producer->triangle_count(), 3.0f, 3.0f, 0.0f, 0.0f, producer->last_serial());
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        producer->update();
        levels.update();
        draw();
        EXPECT_EQ(pixel(16, 16), 0xFF30C060u);
        EXPECT_EQ(pixel(2, 2), decal_pixels_clear);
        device.present();
    }
}

TEST_F(DecalPixels, HalfFadedDecalBlendsWithWhatLiesBelow)
{
    lay({0, 0, 0}, 0xFF30C060);
    producer->update();
    draw();
    EXPECT_EQ(pixel(16, 16), 0xFF30C060u);
    device.present();
    // Halfway through the release the decal's alpha is 127: the colour lies
    // between the decal's and the clear colour, channel by channel.
    clock.update(2.0f);
    producer->update();
    ASSERT_EQ(producer->decals().size(), 1u);
    draw();
    const std::uint32_t faded = pixel(16, 16);
    for (int shift : {0, 8, 16}) {
        const int got = (faded >> shift) & 0xff;
        const int drawn = (0xFF30C060u >> shift) & 0xff;
        const int clear = (decal_pixels_clear >> shift) & 0xff;
        EXPECT_NEAR(got, (drawn * 127 + clear * 128) / 255, 2) << shift;
    }
}

TEST_F(DecalPixels, DecalFollowsTheHitPoint)
{
    // Up and to the left in the world is up and to the left on screen.
    lay({-2.5f, 2.5f, 0}, 0xFFC03010);
    producer->update();
    draw();
    EXPECT_EQ(pixel(16, 16), decal_pixels_clear);
    bool found = false;
    for (int y = 0; y < 16 && !found; ++y)
        for (int x = 0; x < 16 && !found; ++x)
            found = pixel(x, y) == 0xFFC03010u;
    EXPECT_TRUE(found);
    for (int y = 16; y < side; ++y)
        for (int x = 0; x < side; ++x)
            ASSERT_EQ(pixel(x, y), decal_pixels_clear) << x << ", " << y;
}

namespace {

TEST_F(DecalPixels, TemplatesAreFoundAgainWhenTheDatabaseChanges)
{
    DecalProducer plain(50, 50, 100000, 0.0f);
    lay({0, 0, 0}, 0xFF30C060);
    producer->update();
    draw();
    device.present();
    // A new document rebuilds every template record: producers must not
    // keep the old addresses, whether named ("Halo") or by default
    // ("Sprite").
    system.database().load_text("<tarvex_render_system><render_templates><template name=\"decal_extra\">"
                                "<technique name=\"default\"/></template></render_templates>"
                                "</tarvex_render_system>",
                                "extra.xml", false);
    draw();
    EXPECT_EQ(pixel(16, 16), 0xFF30C060u);
    EXPECT_EQ(producer->template_for_drawing, system.find_template(tvx::script::idstring("Halo")));
    plain.render(device);
    EXPECT_EQ(plain.template_for_drawing, system.find_template(tvx::script::idstring("Sprite")));
    // A name the database lacks draws as a sprite.
    producer->set_render_template("no_such_template");
    system.database().load_text("<tarvex_render_system/>", "empty.xml", false);
    producer->render(device);
    EXPECT_EQ(producer->template_for_drawing, system.find_template(tvx::script::idstring("Sprite")));
}

} // namespace
