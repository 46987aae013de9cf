// Script textures and render targets on the OpenGL device: a render target
// made by a script, cleared to a colour, read back and drawn on screen; a
// texture loaded by a script from a Targa file drawn on screen; and the
// application's list of wrappers following the scripts' references.
#include "application/support/test_application.h"
#include "d3d9/d3d_render_device.h"
#include "d3d9/texture_resolution.h"
#include "platform/d3d9/d3d9.h"
#include "platform/d3d9/layer_shaders.h"
#include "render_setup/scriptable_texture.h"
#include "script/member_factory.h"
#include "script/script_value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

using namespace tvx;

namespace {

using tvx::script::ScriptValue;
namespace d3d = plat::d3d9;

const char* const texture_script =
    "import Application;\n"
    "object kept_target;\n"
    "object kept_texture;\n"
    "init() { }\n"
    "target(w, h) { kept_target := Application.create_texture('render_target', w, h); }\n"
    "clear(r, g, b, a) { kept_target.clear(r, g, b, a); }\n"
    "resize(w, h) { kept_target.set_dimension(w, h); }\n"
    "texture(name, kind) { kept_texture := Application.create_texture('texture', name, kind); }\n"
    "get_target() { return kept_target; }\n"
    "get_texture() { return kept_texture; }\n"
    "drop() { kept_target := void; kept_texture := void; }\n"
    "passing() { Application.create_texture('render_target', 4, 4); }\n"
    "short() { return (Application.create_texture('render_target', 4) = void).string; }\n";

constexpr int screen_width = 32;
constexpr int screen_height = 16;

// A 2 x 2 Targa image, top row first: red, green / blue, white (B, G, R, A).
std::string small_targa()
{
    const unsigned char header[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 32, 0x28};
    const unsigned char pixels[16] = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0xFF,
                                      0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return std::string(reinterpret_cast<const char*>(header), 18) +
           std::string(reinterpret_cast<const char*>(pixels), 16);
}

class ScriptTextureTest : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("script_texture");
        write_standard_files(texture_script, screen_width, screen_height);
        write("pictures/small.tga", small_targa());
        ASSERT_TRUE(init_application());
        start_main_script();
        device = dynamic_cast<tvx::wd3d::D3DRenderDevice*>(app->render_device());
        ASSERT_NE(device, nullptr);
        ASSERT_NE(device->graphics_device(), nullptr);
    }

    ScriptableTextureBase* wrapper(const char* getter)
    {
        // Every wrapper the application makes is a ScriptableTextureBase.
        return static_cast<ScriptableTextureBase*>(tvx::script::value_cast<TextureWrapper*>(call(getter)));
    }

    // The pixels of a render target as B, G, R, A words.
    std::vector<std::uint32_t> target_pixels(Texture* target)
    {
        const ImageInfo* info = target->image_info();
        std::vector<std::uint8_t> bytes(std::size_t(info->width) * info->height * 4);
        EXPECT_TRUE(device->read_target_pixels(bytes.data(), target));
        std::vector<std::uint32_t> words(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        return words;
    }

    // Draws the texture, unlit, over the top left `width` x `height` pixels
    // of the back buffer (the rest black) and answers the back buffer's
    // pixels. At the texture's own size every pixel centre meets a texel
    // centre, so that filtering changes nothing.
    std::vector<std::uint32_t> draw_on_screen(Texture* texture, int width = screen_width,
                                              int height = screen_height)
    {
        d3d::GraphicsDevice& layer = *device->graphics_device();
        tvx::wd3d::D3DTvxTexture* device_texture = device->texture_resolver().resolve(*texture);
        EXPECT_NE(device_texture, nullptr);
        if (!device_texture)
            return {};
        device->set_render_target(0, nullptr);
        layer.clear(0, nullptr, d3d::clear_target, 0xFF000000, 1.0f, 0);
        layer.set_render_state(d3d::render_state::z_enable, 0);
        layer.set_render_state(d3d::render_state::cull_mode, 1);
        layer.set_render_state(d3d::render_state::alpha_blend_enable, 0);
        layer.set_render_state(d3d::render_state::lighting, 0);
        layer.set_texture_stage_state(0, d3d::stage_state::color_op, d3d::texture_op::select_arg1);
        layer.set_texture_stage_state(0, d3d::stage_state::color_arg1, d3d::texture_arg::texture);
        layer.set_texture_stage_state(0, d3d::stage_state::alpha_op, d3d::texture_op::select_arg1);
        layer.set_texture_stage_state(0, d3d::stage_state::alpha_arg1, d3d::texture_arg::texture);
        EXPECT_EQ(layer.set_texture(0, device_texture->base_texture()), d3d::ok);
        EXPECT_EQ(layer.set_fvf(d3d::fvf::xyzrhw | (1u << d3d::fvf::tex_count_shift)), d3d::ok);
        struct ScreenVertex
        {
            float x, y, z, rhw, u, v;
        };
        const float w = float(width) - 0.5f, h = float(height) - 0.5f;
        const ScreenVertex quad[4] = {{-0.5f, -0.5f, 0.5f, 1, 0, 0},
                                      {w, -0.5f, 0.5f, 1, 1, 0},
                                      {-0.5f, h, 0.5f, 1, 0, 1},
                                      {w, h, 0.5f, 1, 1, 1}};
        EXPECT_EQ(
            layer.draw_user_primitive(d3d::PrimitiveType::triangle_strip, 2, quad, sizeof(ScreenVertex)),
            d3d::ok);
        layer.set_texture(0, nullptr);
        std::vector<std::uint32_t> pixels(std::size_t(screen_width) * screen_height);
        EXPECT_EQ(layer.read_back_buffer(reinterpret_cast<std::uint8_t*>(pixels.data()), screen_width * 4),
                  d3d::ok);
        return pixels;
    }

    static std::uint32_t at(const std::vector<std::uint32_t>& pixels, int x, int y)
    {
        return pixels.empty() ? 0u : pixels[std::size_t(y) * screen_width + std::size_t(x)];
    }

    tvx::wd3d::D3DRenderDevice* device = nullptr;
};

TEST_F(ScriptTextureTest, ARenderTargetClearedByScriptReadsBackAndDrawsItsColour)
{
    call("target", {ScriptValue(8.0f), ScriptValue(4.0f)});
    ScriptableTextureBase* target = wrapper("get_target");
    ASSERT_NE(target, nullptr);
    ASSERT_EQ(target->type_id(), ScriptableRenderTarget::script_class_id);
    device->set_clear_colour(0x00123456);
    // 0.5 of 255 truncates to 127; components beyond [0, 1] are clamped.
    call("clear", {ScriptValue(2.0f), ScriptValue(0.5f), ScriptValue(-1.0f), ScriptValue(1.0f)});
    EXPECT_EQ(device->clear_colour(), 0x00123456u) << "the device's clear colour is kept";
    const std::vector<std::uint32_t> cleared = target_pixels(target->texture());
    ASSERT_EQ(cleared.size(), 32u);
    for (std::uint32_t pixel : cleared)
        EXPECT_EQ(pixel, 0xFFFF7F00u);

    // Resized by script, the target is cleared at its new size.
    call("resize", {ScriptValue(16.0f), ScriptValue(8.0f)});
    call("clear", {ScriptValue(0.0f), ScriptValue(0.0f), ScriptValue(1.0f), ScriptValue(1.0f)});
    const std::vector<std::uint32_t> resized = target_pixels(target->texture());
    ASSERT_EQ(resized.size(), 128u);
    EXPECT_EQ(resized.front(), 0xFF0000FFu);
    EXPECT_EQ(resized.back(), 0xFF0000FFu);

    // Drawn on screen, it shows its colour.
    const std::vector<std::uint32_t> screen = draw_on_screen(target->texture());
    EXPECT_EQ(at(screen, 0, 0), 0xFF0000FFu);
    EXPECT_EQ(at(screen, screen_width / 2, screen_height / 2), 0xFF0000FFu);
    EXPECT_EQ(at(screen, screen_width - 1, screen_height - 1), 0xFF0000FFu);
}

// A script's target may be as long as the device's longest texture side,
// and no longer; create_texture and set_dimension are bound alike.
TEST_F(ScriptTextureTest, ARenderTargetIsBoundByTheDevicesLongestSide)
{
    const std::uint32_t side = device->max_texture_side();
    ASSERT_GT(side, 0u);
    const std::string refused = "[ScriptableRenderTarget] Size out of range: " + std::to_string(side + 1) +
                                " x 1 (each side 1 to " + std::to_string(side) + ")";
    const auto error_of = [](const std::function<void()>& action) -> std::string {
        try {
            action();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(no error)";
    };
    EXPECT_EQ(error_of([&] { call("target", {ScriptValue(float(side + 1)), ScriptValue(1.0f)}); }),
              "data\\main.tsf(5): " + refused);
    EXPECT_EQ(app->texture_wrapper_count(), 0u);

    call("target", {ScriptValue(4.0f), ScriptValue(4.0f)});
    ScriptableTextureBase* target = wrapper("get_target");
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(error_of([&] { call("resize", {ScriptValue(float(side + 1)), ScriptValue(1.0f)}); }),
              "data\\main.tsf(7): " + refused);
    EXPECT_EQ(target->texture()->image_info()->width, 4u) << "a refused size changes nothing";
    call("resize", {ScriptValue(float(side)), ScriptValue(1.0f)});
    EXPECT_EQ(target->texture()->image_info()->width, side);
    EXPECT_EQ(target->texture()->image_info()->height, 1u);
}

TEST_F(ScriptTextureTest, ATextureLoadedByScriptFromATargaFileIsDrawnOnScreen)
{
    call("texture", {ScriptValue("pictures\\small"), ScriptValue(0.0f)});
    ScriptableTextureBase* texture = wrapper("get_texture");
    ASSERT_NE(texture, nullptr);
    ASSERT_EQ(texture->type_id(), ScriptableTexture::script_class_id);
    ASSERT_NE(texture->texture(), nullptr);
    EXPECT_EQ(texture->texture()->type_id(), tvx::type_ids::simple_texture);

    const std::vector<std::uint32_t> screen = draw_on_screen(texture->texture(), 2, 2);
    EXPECT_EQ(at(screen, 0, 0), 0xFFFF0000u) << "red, top left";
    EXPECT_EQ(at(screen, 1, 0), 0xFF00FF00u) << "green, top right";
    EXPECT_EQ(at(screen, 0, 1), 0xFF0000FFu) << "blue, bottom left";
    EXPECT_EQ(at(screen, 1, 1), 0xFFFFFFFFu) << "white, bottom right";
    EXPECT_EQ(at(screen, 2, 2), 0xFF000000u) << "background";
}

TEST_F(ScriptTextureTest, TheApplicationKeepsWrappersWhileScriptsHoldThem)
{
    EXPECT_EQ(app->texture_wrapper_count(), 0u);
    call("target", {ScriptValue(4.0f), ScriptValue(4.0f)});
    call("texture", {ScriptValue("pictures\\small"), ScriptValue(0.0f)});
    EXPECT_EQ(app->texture_wrapper_count(), 2u);
    // A wrapper nobody keeps goes as soon as its value does.
    call("passing");
    EXPECT_EQ(app->texture_wrapper_count(), 2u);
    // Too few arguments make nothing.
    EXPECT_EQ(call("short").to_string(), "true");
    EXPECT_EQ(app->texture_wrapper_count(), 2u);
    call("drop");
    EXPECT_EQ(app->texture_wrapper_count(), 0u);
    // A value held after its wrapper went is a destroyed object.
    call("target", {ScriptValue(4.0f), ScriptValue(4.0f)});
    ScriptValue held = call("get_target");
    call("drop");
    EXPECT_EQ(app->texture_wrapper_count(), 1u);
    held = ScriptValue();
    EXPECT_EQ(app->texture_wrapper_count(), 0u);
}

} // namespace
