// Floating-point render targets of the OpenGL device read back with values
// above 1: the layer's surfaces and the render device's targets. The
// recording layer's surfaces read back in the same layouts.

#include "d3d9/support/gl_pixel_rig.h"
#include "platform/d3d9/layer.h"
#include "platform/d3d9/recording_layer.h"
#include "render/image/pixel_format.h"
#include "scene/render_targets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

namespace d3d = plat::d3d9;

// Decodes a 16-bit float by hand: one sign bit, five exponent bits with a bias of 15, ten mantissa
// bits. For example 0x3E00 has exponent 15 and mantissa 512/1024, which gives 1.5.
float float_target_half(const std::uint8_t* bytes)
{
    std::uint16_t half = 0;
    // Copying the two bytes avoids reading a 16-bit value through a pointer that need not be
    // aligned.
    std::memcpy(&half, bytes, 2);
    const int exponent = (half >> 10) & 0x1F;
    const float mantissa = float(half & 0x3FF) / 1024.0f;
    // Exponent 0 marks zero and subnormals, which have no implied leading 1 and a fixed scale of
    // 2^-14, so 0x0001 decodes to 2^-24.
    const float magnitude =
        exponent == 0 ? std::ldexp(mantissa, -14) : std::ldexp(1.0f + mantissa, exponent - 15);
    return (half & 0x8000) ? -magnitude : magnitude;
}

// The channels of pixel `index` as floats, in the surface's order.
std::vector<float> float_target_channels(d3d::Format format, const std::vector<std::uint8_t>& pixels,
                                         int index)
{
    std::vector<float> channels;
    const std::uint32_t bytes = d3d::target_pixel_bytes(format);
    // The index counts tightly packed pixels, as no row pitch is known here. A caller with padded
    // rows has to cut out a single row first.
    const std::uint8_t* at = pixels.data() + std::size_t(index) * bytes;
    if (format == d3d::format_a16b16g16r16f) {
        for (int i = 0; i < 4; ++i)
            channels.push_back(float_target_half(at + 2 * i));
    } else {
        // Every format other than the half-float one is taken as whole 32-bit floats, so the pixel
        // size alone gives the channel count: 16 bytes make four channels, 4 bytes make one.
        channels.resize(bytes / 4);
        std::memcpy(channels.data(), at, bytes);
    }
    return channels;
}

// Grey 0x80 cleared, then white added on top of it: 1.5 and a bit in every
// channel, 2 in alpha.
void float_target_clear_and_add(d3d::GraphicsDevice& layer)
{
    // A failed assertion returns from this helper only; the calling test carries on with its own
    // checks.
    ASSERT_EQ(layer.clear(0, nullptr, d3d::clear_target, 0xFF808080, 1.0f, 0), d3d::ok);
    layer.set_render_state(d3d::render_state::color_write_enable, 15);
    // Cull mode 1 is "none" in Direct3D 9, so the winding of the triangle does not matter.
    layer.set_render_state(d3d::render_state::cull_mode, 1);
    layer.set_render_state(d3d::render_state::z_enable, 0);
    // With both factors at one the result is source plus destination: 1 + 128/255 in the colour
    // channels and 1 + 1 in alpha. A target that clamps to 1 could not hold either sum.
    layer.set_render_state(d3d::render_state::alpha_blend_enable, 1);
    layer.set_render_state(d3d::render_state::src_blend, 2); // one
    layer.set_render_state(d3d::render_state::dest_blend, 2);
    layer.set_render_state(d3d::render_state::blend_op, 1); // add
    // One oversized triangle covers the whole clip square from -1 to 1, since its long edge runs
    // exactly through the corner (1, 1). Every pixel therefore gets the same sum.
    d3d::ClipSpaceVertex triangle[3] = {
        {-1, 3, 0.5f, 1, 0xFFFFFFFF}, {3, -1, 0.5f, 1, 0xFFFFFFFF}, {-1, -1, 0.5f, 1, 0xFFFFFFFF}};
    ASSERT_EQ(layer.draw_primitive_up(d3d::PrimitiveType::triangle_list, 1, triangle), d3d::ok);
    // Blending goes off again so that the state does not carry over into whatever the device draws
    // next.
    layer.set_render_state(d3d::render_state::alpha_blend_enable, 0);
}

// About 1.50196: white plus the cleared 0x80, which is 128/255 and not exactly one half.
constexpr float float_target_sum = 1.0f + 128.0f / 255.0f;

// A device of the layer with a 16 x 8 back buffer; null when it cannot be
// made.
std::unique_ptr<d3d::GraphicsDevice> float_target_device(d3d::Direct3D& direct3d)
{
    d3d::PresentParameters parameters;
    parameters.back_buffer_width = 16;
    parameters.back_buffer_height = 8;
    std::unique_ptr<d3d::GraphicsDevice> device;
    if (direct3d.create_device(0, d3d::device_type_hal, nullptr, d3d::create_hardware_vertex_processing,
                               parameters, &device) != d3d::ok)
        return nullptr;
    return device;
}

// A target format and the channels read back from it, within a tolerance.
struct FloatTargetCase
{
    d3d::Format format;
    // Listed in the surface's channel order, red first. The length is checked too, so it must
    // equal the format's channel count.
    std::vector<float> expected;
    float tolerance;
};

TEST(FloatTargetPixelsTest, LayerSurfacesReadBackValuesAboveOneInTheirOwnLayout)
{
    // Without a usable OpenGL context the test is skipped and not failed, so machines without one
    // still pass.
    auto direct3d = d3d::create_gl_direct3d();
    if (!direct3d)
        GTEST_SKIP() << "no OpenGL 3.3 context";
    std::unique_ptr<d3d::GraphicsDevice> device = float_target_device(*direct3d);
    ASSERT_NE(device, nullptr);
    // The half-float tolerance is wider because neighbouring half values between 1 and 2 lie
    // 1/1024 apart; 2e-3 allows about two such steps.
    const FloatTargetCase cases[] = {
        {d3d::format_a32b32g32r32f, {float_target_sum, float_target_sum, float_target_sum, 2.0f}, 1e-5f},
        {d3d::format_a16b16g16r16f, {float_target_sum, float_target_sum, float_target_sum, 2.0f}, 2e-3f},
        {d3d::format_r32f, {float_target_sum}, 1e-5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.format));
        std::unique_ptr<d3d::TargetSurface> surface;
        ASSERT_EQ(device->create_target_surface(5, 3, c.format, false, &surface), d3d::ok);
        ASSERT_EQ(device->set_render_target(0, surface.get()), d3d::ok);
        float_target_clear_and_add(*device);
        // Five pixels of tight data, for example 20 bytes for the one-channel format; with the 4
        // padding bytes its pitch becomes 24.
        const std::uint32_t row = 5 * d3d::target_pixel_bytes(c.format);
        // A padded pitch leaves the bytes between rows alone.
        std::vector<std::uint8_t> pixels(std::size_t(row + 4) * 3, 0xEE);
        ASSERT_EQ(device->read_target_surface(*surface, pixels.data(), std::int32_t(row + 4)), d3d::ok);
        EXPECT_EQ(pixels[row], 0xEE);
        // The third row starts at twice the padded pitch, byte 48 for the one-channel format, and
        // is cut to its 20 data bytes. Its pixel 4 is the far corner of the surface, which is only
        // found right if the pitch was honoured for each row.
        std::vector<std::uint8_t> last(pixels.begin() + 2 * (row + 4), pixels.begin() + 2 * (row + 4) + row);
        const std::vector<float> read = float_target_channels(c.format, last, 4);
        ASSERT_EQ(read.size(), c.expected.size());
        for (std::size_t i = 0; i < read.size(); ++i)
            EXPECT_NEAR(read[i], c.expected[i], c.tolerance) << "channel " << i;
        // A pitch one byte short of a row would make rows overlap, so the call has to refuse it.
        EXPECT_EQ(device->read_target_surface(*surface, pixels.data(), std::int32_t(row - 1)),
                  d3d::error_invalid_call);
        // The surface is destroyed at the end of this iteration, so it is unbound from the device
        // first.
        ASSERT_EQ(device->set_render_target(0, nullptr), d3d::ok);
    }
}

TEST(FloatTargetPixelsTest, RenderDeviceReadsFloatTargetsWithTheirPixelSize)
{
    d3d9_test::GlPixelRig rig;
    if (!rig.open_device())
        GTEST_SKIP() << "no OpenGL 3.3 context";
    tvx::SimpleRenderTarget target(tvx::pixel_formats::a32b32g32r32f, 4, 2);
    rig.device.begin_scene();
    rig.device.set_render_target(0, &target);
    float_target_clear_and_add(*rig.device.graphics_device());
    rig.device.end_scene();
    rig.device.set_render_target(0, nullptr);

    // Exactly the image's bytes are written: guard floats after them stay.
    std::vector<float> pixels(4 * 2 * 4 + 4, -7.0f);
    ASSERT_TRUE(rig.device.read_target_pixels(reinterpret_cast<std::uint8_t*>(pixels.data()), &target));
    // Pixels 0 and 7 are the first and last of the 4 x 2 image.
    for (int i : {0, 7})
        for (int channel = 0; channel < 4; ++channel)
            EXPECT_NEAR(pixels[std::size_t(i) * 4 + std::size_t(channel)],
                        channel == 3 ? 2.0f : float_target_sum, 1e-5f)
                << "pixel " << i << " channel " << channel;
    // The image takes 4 * 2 * 4 = 32 floats, so index 32 is the first guard value.
    EXPECT_EQ(pixels[32], -7.0f);
    // An image whose pixels are smaller than the surface's is not written.
    target.target_description.format = tvx::pixel_formats::a8r8g8b8;
    // Refilling with the guard value removes the earlier result, so that an untouched buffer can
    // be told from a written one.
    std::fill(pixels.begin(), pixels.end(), -7.0f);
    EXPECT_FALSE(rig.device.read_target_pixels(reinterpret_cast<std::uint8_t*>(pixels.data()), &target));
    EXPECT_EQ(pixels[0], -7.0f);
    target.target_description.format = tvx::pixel_formats::a32b32g32r32f;
    // The target is declared after the rig and so destroyed before it; the device has to drop it
    // while it still exists.
    rig.device.forget_texture(&target);
}

TEST(FloatTargetPixelsTest, RecordingLayerSurfacesReadBackTheClearColourInTheirOwnLayout)
{
    // The recording layer needs no OpenGL context, so this test has no skip.
    auto direct3d = d3d::create_recording_direct3d(d3d::make_recording_journal());
    std::unique_ptr<d3d::GraphicsDevice> device = float_target_device(*direct3d);
    ASSERT_NE(device, nullptr);
    // Red 0x40, green 0x80, blue 0xC0, alpha 0xFF.
    const std::uint32_t colour = 0xFF4080C0;
    const float red = 64.0f / 255.0f, green = 128.0f / 255.0f, blue = 192.0f / 255.0f;
    const FloatTargetCase cases[] = {
        {d3d::format_a32b32g32r32f, {red, green, blue, 1.0f}, 1e-6f},
        {d3d::format_a16b16g16r16f, {red, green, blue, 1.0f}, 1e-3f},
        {d3d::format_r32f, {red}, 1e-6f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.format));
        std::unique_ptr<d3d::TargetSurface> surface;
        ASSERT_EQ(device->create_target_surface(5, 3, c.format, false, &surface), d3d::ok);
        ASSERT_EQ(device->set_render_target(0, surface.get()), d3d::ok);
        ASSERT_EQ(device->clear(0, nullptr, d3d::clear_target, colour, 1.0f, 0), d3d::ok);
        const std::uint32_t row = 5 * d3d::target_pixel_bytes(c.format);
        std::vector<std::uint8_t> pixels(std::size_t(row) * 3, 0xEE);
        ASSERT_EQ(device->read_target_surface(*surface, pixels.data(), std::int32_t(row)), d3d::ok);
        // With tight rows the pixel index can run across the whole surface: 14 is column 4 of row
        // 2, the last of 5 * 3 pixels.
        for (const int index : {0, 14}) {
            const std::vector<float> read = float_target_channels(c.format, pixels, index);
            ASSERT_EQ(read.size(), c.expected.size());
            for (std::size_t i = 0; i < read.size(); ++i)
                EXPECT_NEAR(read[i], c.expected[i], c.tolerance) << "pixel " << index << ", channel " << i;
        }
        EXPECT_EQ(device->read_target_surface(*surface, pixels.data(), std::int32_t(row - 1)),
                  d3d::error_invalid_call);
        ASSERT_EQ(device->set_render_target(0, nullptr), d3d::ok);
    }
    // An 8-bit target answers the colour word itself.
    std::unique_ptr<d3d::TargetSurface> surface;
    ASSERT_EQ(device->create_target_surface(2, 2, d3d::Format::a8r8g8b8, false, &surface), d3d::ok);
    ASSERT_EQ(device->set_render_target(0, surface.get()), d3d::ok);
    ASSERT_EQ(device->clear(0, nullptr, d3d::clear_target, colour, 1.0f, 0), d3d::ok);
    std::uint32_t words[4] = {};
    // Two pixels of 4 bytes give the pitch of 8, and two rows fill the four words exactly.
    ASSERT_EQ(device->read_target_surface(*surface, reinterpret_cast<std::uint8_t*>(words), 8), d3d::ok);
    for (const std::uint32_t word : words)
        EXPECT_EQ(word, colour);
}

} // namespace
