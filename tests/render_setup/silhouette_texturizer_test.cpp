// The silhouette texturizer on the OpenGL device: a source that fills every
// capture in one colour is baked into the place of the target's triangle
// in the output texture; empty texels next to it are filled; bad targets
// and sizes answer false; the device and the render settings are left as
// they were.
#include "render_setup/silhouette_texturizer.h"

#include "d3d9/support/gl_pixel_rig.h"
#include "d3d9/support/test_producers.h"
#include "render/model.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "scene/camera.h"
#include "script/script_errors.h"
#include "support/temp_folder_vfs_test.h"
#include "utility/deferred_release_list.h"
#include "utility/reference_counted.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using tvx::script::idstring;

// One triangle with a position and texture coordinates (u, v); the engine's
// v runs from -1 (top of the texture) to 0.
class TexturizerTriangle : public tvx::GeometryProducer
{
  public:
    void description(tvx::ChannelList& channels, std::uint32_t& vertex_count) const override
    {
        channels = {{3, tvx::vertex_channel::position}, {2, tvx::vertex_channel::texcoord0}};
        vertex_count = 3;
    }
    void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override
    {
        const float vertices[3][5] = {
            {0, 0, 0, 0.01f, -0.01f}, {100, 0, 0, 0.99f, -0.01f}, {0, 100, 0, 0.01f, -0.99f}};
        std::memcpy(destination, vertices[first], std::size_t(count) * sizeof vertices[0]);
    }
};

class SilhouetteTexturizerPixels : public test_support::TempFolderVfsTest, protected d3d9_test::GlPixelRig
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        if (IsSkipped())
            return;
        if (!open_device())
            GTEST_SKIP() << "no OpenGL 3.3 context";
        // The capture technique draws vertex colours; the screen-space
        // template draws the capture.
        system.database().load_text(
            "<tarvex_render_system><render_methods><method name=\"Flat\">shader Gouraud</method>"
            "<method name=\"Copy\">shader GouraudDiffuseClamp transform</method></render_methods>"
            "<render_templates><template name=\"capture_test\"><technique name=\"silhouette_texturizer\">"
            "<method name=\"Flat\"/></technique></template>"
            "<template name=\"silhouette_texturizer_screenspace\"><technique name=\"default\">"
            "<method name=\"Copy\"/></technique><technique name=\"silhouette_texturizer\">"
            "<method name=\"Copy\"/></technique></template></render_templates></tarvex_render_system>",
            "texturizer.xml", false);
        target.atoms.resize(1);
        target.atoms[0].geometry = {&target_geometry};
        target.atoms[0].index_producer = &target_indices;
        source.atoms.resize(1);
        tvx::RenderAtom& fill = source.atoms[0];
        fill.geometry = {&source_geometry};
        fill.primitive_kind = 3;
        fill.primitive_count = 1;
        fill.vertex_count = 3;
        fill.index_producer = &source_indices;
        fill.parameters = &plain;
        fill.render_template = system.find_template(idstring("capture_test"));
        source.template_revision = system.database().revision();
        source.force_visible = true;
        device.set_clear_colour(0x00000000);
    }

    // The written file's pixel (x, y), rows counted from the top.
    std::uint32_t file_pixel(const std::string& text, int x, int y)
    {
        const std::size_t width = std::uint8_t(text[12]) | std::uint8_t(text[13]) << 8;
        const std::size_t height = std::uint8_t(text[14]) | std::uint8_t(text[15]) << 8;
        const bool top_first = (std::uint8_t(text[17]) & 0x20) != 0;
        const std::size_t row = top_first ? std::size_t(y) : height - 1 - std::size_t(y);
        std::uint32_t value = 0;
        std::memcpy(&value, text.data() + 18 + (row * width + std::size_t(x)) * 4, 4);
        return value;
    }

    TexturizerTriangle target_geometry;
    d3d9_test::TestIndices target_indices{{0, 1, 2}};
    d3d9_test::ColouredVertices source_geometry{d3d9_test::full_screen, 0xFF20C040};
    d3d9_test::TestIndices source_indices{{0, 1, 2}};
    tvx::ShaderParameterSource plain;
    tvx::Model target;
    tvx::Model source;
};

TEST_F(SilhouetteTexturizerPixels, TheCaptureLandsInTheTrianglesPlace)
{
    tvx::SilhouetteTexturizer texturizer(&device);
    device.set_immediate_mode(false);
    ASSERT_TRUE(texturizer.texturize("baked.tga", &target, 16, 16, 0, 50.0f, {&source, &target}, false));
    EXPECT_FALSE(device.immediate_mode());
    EXPECT_EQ(settings.render_target, nullptr);
    EXPECT_EQ(settings.camera, nullptr);
    const std::string file = tree.read("baked.tga");
    ASSERT_EQ(file.size(), 18u + 16 * 16 * 4);
    // The triangle covers the lower left half (below the diagonal).
    EXPECT_EQ(file_pixel(file, 2, 13), 0xFF20C040u);
    EXPECT_EQ(file_pixel(file, 5, 10), 0xFF20C040u);
    // Texels just above the diagonal were filled from their neighbours;
    // those far from it stay empty.
    EXPECT_EQ(file_pixel(file, 9, 7), 0xFF20C040u);
    EXPECT_EQ(file_pixel(file, 14, 1), 0u);
}

// Objects made while the texture was baked and taken by nobody are let go
// once the file is written; a call that writes nothing leaves them listed.
TEST_F(SilhouetteTexturizerPixels, WritingTheFileReleasesTheDeferredList)
{
    struct Counted : tvx::ReferenceCounted
    {
        explicit Counted(bool& gone) : gone(gone) {}
        ~Counted() override { gone = true; }
        bool& gone;
    };
    tvx::SilhouetteTexturizer texturizer(&device);
    struct Case
    {
        const char* what;
        tvx::Model* model;
        bool written;
    };
    const Case cases[] = {{"no target", nullptr, false}, {"written", &target, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool gone = false;
        auto* made = new Counted(gone);
        EXPECT_EQ(texturizer.texturize("baked.tga", c.model, 16, 16, 0, 50.0f, {&source}, false), c.written);
        EXPECT_EQ(gone, c.written);
        if (!gone) {
            made->add_reference();
            tvx::DeferredReleaseList::release_all();
            ASSERT_FALSE(gone);
            made->remove_reference();
            EXPECT_TRUE(gone);
        }
    }
}

TEST_F(SilhouetteTexturizerPixels, BadTargetsAndSizesAnswerFalse)
{
    tvx::SilhouetteTexturizer texturizer(&device);
    tvx::Model empty;
    struct Case
    {
        const char* what;
        tvx::Model* model;
        std::int32_t width, height, channel;
    };
    const Case cases[] = {{"no target", nullptr, 16, 16, 0},
                          {"no atoms", &empty, 16, 16, 0},
                          {"no second channel", &target, 16, 16, 1},
                          {"zero width", &target, 0, 16, 0},
                          {"too high", &target, 16, 100000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(
            texturizer.texturize("bad.tga", c.model, c.width, c.height, c.channel, 50.0f, {}, false));
    }
    EXPECT_EQ(tree.read("bad.tga"), "");
    // An index past the vertices is refused before anything is drawn.
    target_indices.indices = {0, 1, 7};
    EXPECT_FALSE(texturizer.texturize("bad.tga", &target, 16, 16, 0, 50.0f, {}, false));
}

TEST(SmoothVectorPixels, EmptyTexelsTakeTheMeanOfTheirFilledNeighbours)
{
    // 3 x 1: a red and a blue texel around an empty one.
    std::vector<std::uint8_t> pixels = {0, 0, 255, 255, 0, 0, 0, 0, 255, 0, 0, 255};
    tvx::smooth_vector_pixels(pixels, 3, 1, 0);
    EXPECT_EQ(pixels[4] | pixels[5] | pixels[6] | pixels[7], 0) << "no passes, no change";
    tvx::smooth_vector_pixels(pixels, 3, 1, 1);
    EXPECT_EQ(pixels[4], 128);
    EXPECT_EQ(pixels[6], 128);
    EXPECT_EQ(pixels[7], 255);
    EXPECT_EQ(pixels[0], 0) << "filled texels stay";
}

// Texels on the image's edges have no neighbours beyond it: not the next
// row's first texel, not bytes after the image, not a texel before the first.
TEST(SmoothVectorPixels, EdgeTexelsTakeOnlyNeighboursInsideTheImage)
{
    const std::vector<std::uint8_t> a = {200, 0, 0, 255}, b = {0, 0, 100, 255}, beyond = {0, 50, 0, 255},
                                    empty = {0, 0, 0, 0};
    // 2 x 2: a and b in the first column, the second column empty, and two
    // more filled texels after the image in the same buffer.
    std::vector<std::uint8_t> pixels;
    for (const auto* texel : {&a, &empty, &b, &empty, &beyond, &beyond})
        pixels.insert(pixels.end(), texel->begin(), texel->end());
    tvx::smooth_vector_pixels(pixels, 2, 2, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(pixels.begin() + 4, pixels.begin() + 8), a) << "top right";
    EXPECT_EQ(std::vector<std::uint8_t>(pixels.begin() + 12, pixels.begin() + 16), b) << "bottom right";
    EXPECT_EQ(std::vector<std::uint8_t>(pixels.begin() + 16, pixels.end()),
              (std::vector<std::uint8_t>{0, 50, 0, 255, 0, 50, 0, 255}))
        << "bytes after the image stay";
    // A lone empty texel has no neighbour at all.
    std::vector<std::uint8_t> lone = empty;
    tvx::smooth_vector_pixels(lone, 1, 1, 4);
    EXPECT_EQ(lone, empty);
}

TEST(SilhouetteTexturizerScript, AWrongTypedTargetFailsItsConversionAndNilAnswersFalse)
{
    // No device: every call that gets past its arguments answers false.
    tvx::SilhouetteTexturizer texturizer;
    tvx::Model model;
    tvx::Camera camera;
    const auto call = [&](tvx::script::ScriptValue target) {
        return texturizer.script_texturize({tvx::script::ScriptValue("out.tga"), target, 16, 16, 0, 50.0f,
                                            tvx::script::ScriptValue()});
    };
    struct Case
    {
        const char* what;
        tvx::script::ScriptValue target;
        const char* error; // null: the call answers false
    };
    const Case cases[] = {
        {"nil", tvx::script::ScriptValue(), nullptr},
        {"a model", tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(&model)), nullptr},
        {"a string", tvx::script::ScriptValue("cart"), "Value is not of type <Model> it is of type <string>"},
        {"a number", tvx::script::ScriptValue(5), "Value is not of type <Model> it is of type <number>"},
        {"a camera", tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(&camera)),
         "Value is not of type <Model> it is of type <Camera>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.error == nullptr) {
            EXPECT_FALSE(call(c.target));
            continue;
        }
        try {
            call(c.target);
            ADD_FAILURE() << "no error";
        } catch (const tvx::script::TSError& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

} // namespace
