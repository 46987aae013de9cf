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
#include <filesystem>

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

// A device that draws nothing and reads back the pixels the test sets, so
// that the file shows what the texturizer made of them.
class ReadBackDevice : public tvx::EmptyRenderDevice
{
  public:
    bool read_target_pixels(std::uint8_t* destination, tvx::Texture* target) override
    {
        const tvx::ImageInfo* info = target ? target->image_info() : nullptr;
        if (!read_back || !info || std::size_t(info->width) * info->height != pixels.size())
            return false;
        std::memcpy(destination, pixels.data(), pixels.size() * 4);
        return true;
    }
    std::uint32_t max_texture_side() override { return longest; }

    std::vector<std::uint32_t> pixels;
    bool read_back = true;
    // 0: the device does not tell.
    std::uint32_t longest = 0;
};

class SilhouetteTexturizerReadBack : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        target.atoms.resize(1);
        target.atoms[0].geometry = {&target_geometry};
        target.atoms[0].index_producer = &target_indices;
    }
    // The bytes of a Targa file of 32-bit pixels, rows top first, as the
    // texturizer writes it.
    static std::string targa_file(std::uint16_t width, std::uint16_t height,
                                  const std::vector<std::uint32_t>& pixels)
    {
        std::string bytes(18, '\0');
        bytes[2] = 2;
        bytes[12] = char(width & 0xFF);
        bytes[13] = char(width >> 8);
        bytes[14] = char(height & 0xFF);
        bytes[15] = char(height >> 8);
        bytes[16] = 32;
        bytes[17] = 0x28;
        bytes.append(reinterpret_cast<const char*>(pixels.data()), pixels.size() * 4);
        return bytes;
    }

    ReadBackDevice device;
    TexturizerTriangle target_geometry;
    d3d9_test::TestIndices target_indices{{0, 1, 2}};
    tvx::Model target;
};

// The read-back is filled by the image manager's dilation, 4 passes: an
// empty texel takes the mean of its filled neighbours (above, below, left,
// right, clamped to the image), each channel scaled by 1/255, averaged,
// times 255 and truncated, so means of x.5 go down. The manager holds
// nothing afterwards, not even what it held before the call.
TEST_F(SilhouetteTexturizerReadBack, TheReadBackIsFilledByTheImageManagersDilation)
{
    const std::uint32_t x = 0xFF0A0B01, y = 0xFF0B0C02, z = 0xFF0C0D04;
    device.pixels = {x, 0, y, 0, z, 0};
    tvx::SilhouetteTexturizer texturizer(&device);
    texturizer.images.create_named_image(idstring("earlier"), {11, 2, 2});
    texturizer.images.create_image({11, 1, 1});
    ASSERT_TRUE(texturizer.texturize("baked.tga", &target, 3, 2, 0, 50.0f, {}, false));
    // Top middle: (z, x, y) averages to whole numbers but for blue, 7 / 3;
    // bottom left: (x, z) gives blue 2.5; bottom right: (y, z) gives red
    // 11.5 and green 12.5.
    EXPECT_EQ(tree.read("baked.tga"), targa_file(3, 2, {x, 0xFF0B0C02, y, 0xFF0B0C02, z, 0xFF0B0C03}));
    EXPECT_EQ(texturizer.images.image_count(), 0u);
    EXPECT_EQ(texturizer.images.named_image_count(), 0u);
}

// Every way out once there is a target empties the manager: a failed
// read-back (no file), a side longer than the device makes a render
// target, a missing texture-coordinate channel. Sides up to the device's
// longest are made; a device that does not tell makes up to 8192.
TEST_F(SilhouetteTexturizerReadBack, EveryWayOutClearsTheImagesAndSidesFollowTheDevice)
{
    tvx::SilhouetteTexturizer texturizer(&device);
    device.longest = 4;
    struct Case
    {
        const char* what;
        bool read_back;
        std::int32_t width, height, channel;
        bool written;
    };
    const Case cases[] = {{"read back", true, 4, 1, 0, true},
                          {"no read-back", false, 4, 1, 0, false},
                          {"longer than the device makes", true, 5, 1, 0, false},
                          {"no second channel", true, 4, 1, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(tree.host("out.tga"));
        device.read_back = c.read_back;
        device.pixels.assign(std::size_t(c.width) * std::size_t(c.height), 0xFF000001);
        texturizer.images.create_named_image(idstring("earlier"), {11, 2, 2});
        EXPECT_EQ(texturizer.texturize("out.tga", &target, c.width, c.height, c.channel, 50.0f, {}, false),
                  c.written);
        EXPECT_EQ(tree.read("out.tga").size(), c.written ? 18u + std::size_t(c.width) * 4 : 0u);
        EXPECT_EQ(texturizer.images.named_image_count(), 0u);
    }
    device.longest = 0;
    device.pixels.assign(8192, 0xFF000001);
    EXPECT_TRUE(texturizer.texturize("out.tga", &target, 8192, 1, 0, 50.0f, {}, false));
    device.pixels.assign(8193, 0xFF000001);
    EXPECT_FALSE(texturizer.texturize("out.tga", &target, 8193, 1, 0, 50.0f, {}, false));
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
