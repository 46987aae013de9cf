// Pixel tests of the OpenGL graphics layer: what a device draws, read back
// from its back buffer.

#include "platform/d3d9/layer.h"
#include "platform/d3d9/layer_resources.h"

#include <gtest/gtest.h>

// Has to come before gl.h and glext.h: without it glext.h gives function pointer types but no
// prototypes, and the window test's direct call of glBindFramebuffer would not compile.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL.h>

#include <cstring>
#include <vector>

namespace {

namespace d3d = plat::d3d9;

// Gives each test its own windowless device with a 16 by 8 back buffer. The tests draw or clear,
// then read pixels back, so no state passes from one test to the next through the device.
class GlLayerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A null result ends SetUp here. GoogleTest then skips the test body but still runs
        // TearDown, where resetting the empty pointers does nothing.
        direct3d = d3d::create_gl_direct3d();
        ASSERT_NE(direct3d, nullptr) << "no OpenGL 3.3 context";
        d3d::PresentParameters parameters;
        parameters.back_buffer_width = 16;
        parameters.back_buffer_height = 8;
        ASSERT_EQ(direct3d->create_device(0, d3d::device_type_hal, nullptr, d3d::create_hardware_vertex_processing,
                                          parameters, &device),
                  d3d::ok);
        // 15 sets the four channel bits (1 red, 2 green, 4 blue, 8 alpha), so that read-back
        // values can be compared with alpha included.
        device->set_render_state(d3d::render_state::color_write_enable, 15);
        // Mode 1 is no culling, so a draw shows whatever its winding. The cull test sets the state
        // itself.
        device->set_render_state(d3d::render_state::cull_mode, 1);
    }
    void TearDown() override
    {
        // The device goes before the object that created it. The members are declared in the order
        // that gives the same result if TearDown never ran.
        device.reset();
        direct3d.reset();
    }

    // B, G, R, A of the pixel as one D3DCOLOR.
    std::uint32_t pixel(int x, int y)
    {
        // Each call copies the whole back buffer. The sizes are those of SetUp, so a test that
        // resets the device to another size has to read back with its own buffer and pitch.
        std::vector<std::uint8_t> pixels(16 * 8 * 4);
        EXPECT_EQ(device->read_back_buffer(pixels.data(), 16 * 4), d3d::ok);
        std::uint32_t value = 0;
        // Rows are 16 pixels with no padding, top row first: pixel (4, 2) starts at byte (2 * 16 +
        // 4) * 4 = 144. The bytes B, G, R, A load as 0xAARRGGBB on a little-endian machine.
        std::memcpy(&value, &pixels[(std::size_t(y) * 16 + std::size_t(x)) * 4], 4);
        return value;
    }

    // A triangle covering the whole target, clockwise on screen unless
    // `counter_clockwise`.
    void draw_full(std::uint32_t colour, bool counter_clockwise = false, float z = 0.5f)
    {
        // The long edge from (-1, 3) to (3, -1) is the line x + y = 2, which passes through the
        // corner (1, 1) of clip space. The whole target therefore lies inside one triangle, with
        // no inner seam.
        d3d::ClipSpaceVertex a{-1, 3, z, 1, colour}, b{3, -1, z, 1, colour}, c{-1, -1, z, 1, colour};
        std::vector<d3d::ClipSpaceVertex> triangle = {a, b, c};
        // Exchanging two corners turns the winding round and leaves the covered area the same.
        if (counter_clockwise)
            std::swap(triangle[1], triangle[2]);
        // A failed ASSERT leaves this helper but not the test that called it: the failure is
        // recorded and the caller carries on to its pixel checks.
        ASSERT_EQ(device->draw_primitive_up(d3d::PrimitiveType::triangle_list, 1, triangle.data()), d3d::ok);
    }

    std::unique_ptr<d3d::Direct3D> direct3d;
    std::unique_ptr<d3d::GraphicsDevice> device;
};

TEST_F(GlLayerTest, ClearsStayInsideTheViewportAndItsRectangles)
{
    // Paints the whole target black first, so that the pixels a later clear leaves alone can be
    // told from those it reaches.
    ASSERT_EQ(device->clear(0, nullptr, d3d::clear_target, 0xFF000000, 1.0f, 0), d3d::ok);
    // Covers x 4 to 11 and y 2 to 5. The checks below take two opposite corners inside and one
    // pixel just outside each of the four sides.
    ASSERT_EQ(device->set_viewport({4, 2, 8, 4, 0.0f, 1.0f}), d3d::ok);
    // Write masks do not limit a clear.
    device->set_render_state(d3d::render_state::color_write_enable, 0);
    // OpenGL's own clear obeys the colour mask and ignores the viewport, while Direct3D's does the
    // opposite. This call fails the checks if either OpenGL rule shows through.
    ASSERT_EQ(device->clear(0, nullptr, d3d::clear_target, 0xFF112233, 1.0f, 0), d3d::ok);
    EXPECT_EQ(pixel(4, 2), 0xFF112233u);
    EXPECT_EQ(pixel(11, 5), 0xFF112233u);
    EXPECT_EQ(pixel(3, 2), 0xFF000000u);
    EXPECT_EQ(pixel(12, 5), 0xFF000000u);
    EXPECT_EQ(pixel(4, 1), 0xFF000000u);
    EXPECT_EQ(pixel(4, 6), 0xFF000000u);
    // A rectangle reaching out of the viewport is cut at its edge.
    const d3d::Rect rect{0, 0, 6, 3};
    // Right and bottom edges are exclusive, so the rectangle spans x 0 to 5 and y 0 to 2. Cut by
    // the viewport, it leaves two pixels, (4, 2) and (5, 2). Pixel (3, 2) is inside the rectangle
    // but outside the viewport and stays black.
    ASSERT_EQ(device->clear(1, &rect, d3d::clear_target, 0xFF445566, 1.0f, 0), d3d::ok);
    EXPECT_EQ(pixel(4, 2), 0xFF445566u);
    EXPECT_EQ(pixel(5, 2), 0xFF445566u);
    EXPECT_EQ(pixel(6, 2), 0xFF112233u);
    EXPECT_EQ(pixel(3, 2), 0xFF000000u);
    // A viewport beyond the target is refused.
    EXPECT_EQ(device->set_viewport({10, 0, 8, 4, 0.0f, 1.0f}), d3d::error_invalid_call);
}

// OpenGL numbers rows from the bottom and Direct3D from the top. A layer that missed the flip
// would return the red half in rows 4 to 7.
TEST_F(GlLayerTest, RowZeroIsTheTopAndPixelCentresAreDirect3Ds)
{
    device->clear(0, nullptr, d3d::clear_target, 0xFF000000, 1.0f, 0);
    // The upper half of clip space (y > 0) is the top four rows; the half-
    // pixel rule makes an edge at y = 0 fall exactly between rows 3 and 4.
    const std::uint32_t red = 0xFFFF0000;
    d3d::ClipSpaceVertex quad[] = {{-1, 1, 0.5f, 1, red}, {1, 1, 0.5f, 1, red}, {-1, 0, 0.5f, 1, red},
                                   {1, 0, 0.5f, 1, red}};
    ASSERT_EQ(device->draw_primitive_up(d3d::PrimitiveType::triangle_strip, 2, quad), d3d::ok);
    // Takes both outer columns and a middle one. Rows 3 and 4 catch an edge that is off by a
    // single row, rows 0 and 7 a picture that is upside down.
    for (int x : {0, 7, 15}) {
        EXPECT_EQ(pixel(x, 0), red);
        EXPECT_EQ(pixel(x, 3), red);
        EXPECT_EQ(pixel(x, 4), 0xFF000000u);
        EXPECT_EQ(pixel(x, 7), 0xFF000000u);
    }
}

TEST_F(GlLayerTest, CullModesNameTheWindingSeenOnScreen)
{
    struct Case
    {
        std::uint32_t cull_mode;
        bool counter_clockwise;
        bool drawn;
    };
    // Mode 1 culls nothing, 2 removes clockwise triangles and 3 counter-clockwise ones. Both
    // windings run under each mode, so swapped front faces, as a vertical flip would cause, fail
    // four of the six cases.
    const Case cases[] = {{1, false, true}, {1, true, true},  {2, false, false},
                          {2, true, true},  {3, false, true}, {3, true, false}};
    for (const Case& c : cases) {
        // Without a fresh clear, green left by an earlier case would make a culled triangle look
        // drawn.
        device->clear(0, nullptr, d3d::clear_target, 0xFF000000, 1.0f, 0);
        device->set_render_state(d3d::render_state::cull_mode, c.cull_mode);
        draw_full(0xFF00FF00, c.counter_clockwise);
        EXPECT_EQ(pixel(8, 4), c.drawn ? 0xFF00FF00u : 0xFF000000u)
            << "cull " << c.cull_mode << (c.counter_clockwise ? " counter-clockwise" : " clockwise");
    }
}

TEST_F(GlLayerTest, DepthTestAndDepthRangeFollowTheViewport)
{
    device->set_render_state(d3d::render_state::z_enable, 1);
    device->set_render_state(d3d::render_state::z_write_enable, 1);
    device->set_render_state(d3d::render_state::z_func, 4); // less or equal
    // Depth starts at 1.0, the farthest value, so the first triangle at 0.5 passes the
    // less-or-equal test and stores its depth.
    device->clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer, 0xFF000000, 1.0f, 0);
    draw_full(0xFF0000FF, false, 0.5f);
    draw_full(0xFF00FF00, false, 0.75f); // behind: hidden
    EXPECT_EQ(pixel(8, 4), 0xFF0000FFu);
    // Depth 0.75 in a viewport of depth range 0 .. 0.5 lands at 0.375, in
    // front of 0.5.
    ASSERT_EQ(device->set_viewport({0, 0, 16, 8, 0.0f, 0.5f}), d3d::ok);
    // The viewport maps z to 0 + 0.75 * (0.5 - 0) = 0.375. The stored depth is still 0.5, so the
    // colour that was hidden a moment ago now wins.
    draw_full(0xFF00FF00, false, 0.75f);
    EXPECT_EQ(pixel(8, 4), 0xFF00FF00u);
    // Depth below 0 is clipped away as Direct3D does.
    draw_full(0xFFFF0000, false, -0.25f);
    // OpenGL's default clip volume reaches down to z = -w and would keep -0.25. It would then pass
    // the depth test in front of everything drawn so far and turn the pixel red.
    EXPECT_EQ(pixel(8, 4), 0xFF00FF00u);
}

TEST_F(GlLayerTest, BlendingUsesDirect3DsFactorsAndOperations)
{
    device->clear(0, nullptr, d3d::clear_target, 0xFF202020, 1.0f, 0);
    device->set_render_state(d3d::render_state::alpha_blend_enable, 1);
    device->set_render_state(d3d::render_state::src_blend, 5);  // source alpha
    device->set_render_state(d3d::render_state::dest_blend, 6); // inverse source alpha
    device->set_render_state(d3d::render_state::blend_op, 1);   // add
    draw_full(0x80FF0000);
    const std::uint32_t blended = pixel(8, 4);
    // Source alpha 0x80 is about 0.502. Red is 255 * 0.502 + 32 * 0.498, about 128 + 16 = 144;
    // green has no source part and keeps the 16. The margin of 2 allows for rounding.
    EXPECT_NEAR(int((blended >> 16) & 0xFF), 0x80 + 0x10, 2);
    EXPECT_NEAR(int((blended >> 8) & 0xFF), 0x10, 2);
    // One plus one, added: saturates.
    device->set_render_state(d3d::render_state::src_blend, 2);
    // With both factors one, red becomes 0xF0 + about 0x90, or 240 + 144 = 384, which has to stop
    // at 255 instead of wrapping round to 128.
    device->set_render_state(d3d::render_state::dest_blend, 2);
    draw_full(0xFFF00000);
    EXPECT_EQ((pixel(8, 4) >> 16) & 0xFF, 0xFFu);
    // Blending off replaces.
    device->set_render_state(d3d::render_state::alpha_blend_enable, 0);
    draw_full(0xFF010203);
    EXPECT_EQ(pixel(8, 4), 0xFF010203u);
}

TEST_F(GlLayerTest, ResetResizesAndWrittenPixelsReadBack)
{
    // Starts from the device's current parameters, so that the reset changes the size and nothing
    // else.
    d3d::PresentParameters parameters = device->parameters();
    parameters.back_buffer_width = 4;
    parameters.back_buffer_height = 2;
    ASSERT_EQ(device->reset(parameters), d3d::ok);
    std::vector<std::uint8_t> in(4 * 2 * 4);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = std::uint8_t(i * 7);
    // The pitch of 16 bytes is 4 pixels of 4 bytes. The 32 input bytes run from 0 to 217 in steps
    // of 7 and are all different, so swapped rows, columns or channels cannot go unnoticed.
    ASSERT_EQ(device->write_back_buffer(in.data(), 16, 4, 2), d3d::ok);
    std::vector<std::uint8_t> out(in.size());
    ASSERT_EQ(device->read_back_buffer(out.data(), 16), d3d::ok);
    EXPECT_EQ(out, in);
    // The picture claimed is 16 by 8 for a 4 by 2 buffer. The vector holds 32 bytes, so the
    // refusal must come before any pixel is read.
    EXPECT_EQ(device->write_back_buffer(in.data(), 16, 16, 8), d3d::error_invalid_call);
    parameters.back_buffer_width = 0;
    // A refused reset must leave the earlier parameters standing, which the width of 4 on the next
    // line confirms.
    EXPECT_EQ(device->reset(parameters), d3d::error_invalid_call);
    EXPECT_EQ(device->parameters().back_buffer_width, 4u);
}

// Does without the fixture because its device has no window. It presents to a hidden window and
// then reads that window's framebuffer with plain OpenGL calls.
TEST(GlLayerWindowTest, PresentReachesTheWindow)
{
    auto direct3d = d3d::create_gl_direct3d();
    ASSERT_NE(direct3d, nullptr);
    SDL_Window* window = SDL_CreateWindow("present", 0, 0, 8, 8, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr);
    {
        // The inner block destroys the device before SDL_DestroyWindow removes the window it
        // presents to.
        std::unique_ptr<d3d::GraphicsDevice> device;
        d3d::PresentParameters parameters;
        parameters.back_buffer_width = 8;
        parameters.back_buffer_height = 8;
        parameters.device_window = window;
        ASSERT_EQ(direct3d->create_device(0, d3d::device_type_hal, window, d3d::create_hardware_vertex_processing,
                                          parameters, &device),
                  d3d::ok);
        device->clear(0, nullptr, d3d::clear_target, 0xFF000000, 1.0f, 0);
        const d3d::Rect top{0, 0, 8, 2};
        // Rows 0 and 1 turn red over the black clear, so top and bottom of the frame differ and a
        // flipped present shows.
        device->clear(1, &top, d3d::clear_target, 0xFFFF0000, 1.0f, 0);
        ASSERT_EQ(device->present(), d3d::ok);
        // The window's front buffer after the swap is not readable on every
        // driver; its back buffer still holds the blitted frame on Mesa's
        // software renderer, read with GL's rows running upward.
        std::uint8_t top_row[4] = {}, bottom_row[4] = {};
        // Framebuffer 0 is the window's own. The raw calls depend on the layer's context still
        // being current on this thread after present().
        glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        glReadBuffer(GL_BACK);
        // In a window 8 pixels high, OpenGL's row 7 is the top one and row 0 the bottom. Byte 2 of
        // a BGRA pixel is red, hence the expected 255 and 0.
        glReadPixels(0, 7, 1, 1, GL_BGRA, GL_UNSIGNED_BYTE, top_row);
        glReadPixels(0, 0, 1, 1, GL_BGRA, GL_UNSIGNED_BYTE, bottom_row);
        EXPECT_EQ(top_row[2], 255);
        EXPECT_EQ(bottom_row[2], 0);

        // A later windowed mode gives the window the new size.
        parameters.back_buffer_width = 24;
        parameters.back_buffer_height = 12;
        // The device still has its window, so this reset has to resize that window along with the
        // back buffer.
        ASSERT_EQ(device->reset(parameters), d3d::ok);
        int width = 0, height = 0;
        SDL_GetWindowSize(window, &width, &height);
        EXPECT_EQ(width, 24);
        EXPECT_EQ(height, 12);
    }
    SDL_DestroyWindow(window);
}

TEST(GlLayerFactoryTest, ReportsStableAdaptersModesCapsAndFormats)
{
    auto direct3d = d3d::create_gl_direct3d();
    ASSERT_NE(direct3d, nullptr);
    ASSERT_GE(direct3d->adapter_count(), 1u);
    d3d::AdapterIdentifier identifier;
    ASSERT_EQ(direct3d->adapter_identifier(0, &identifier), d3d::ok);
    EXPECT_FALSE(identifier.description.empty());
    EXPECT_EQ(identifier.description.find('('), std::string::npos); // no version details
    EXPECT_EQ(identifier.device_name, "\\\\.\\DISPLAY1");
    // An index far beyond the adapters must give an error, not the data of some other adapter.
    EXPECT_EQ(direct3d->adapter_identifier(99, &identifier), d3d::error_invalid_call);
    ASSERT_GT(direct3d->adapter_mode_count(0, d3d::Format::x8r8g8b8), 0u);
    d3d::DisplayMode mode;
    EXPECT_EQ(direct3d->enum_adapter_modes(0, d3d::Format::x8r8g8b8, 0, &mode), d3d::ok);
    EXPECT_GT(mode.width, 0u);
    // Assumes fewer than 10000 modes. An index past the end is how a caller that counts upward
    // finds the end of the list.
    EXPECT_EQ(direct3d->enum_adapter_modes(0, d3d::Format::x8r8g8b8, 10000, &mode), d3d::error_invalid_call);
    d3d::DeviceCaps caps;
    ASSERT_EQ(direct3d->get_device_caps(0, d3d::device_type_hal, &caps), d3d::ok);
    // Direct3D's encoding of pixel shader 3.0: 0xFFFF in the high word marks a pixel shader, then
    // come major version 3 and minor version 0.
    EXPECT_EQ(caps.pixel_shader_version, 0xFFFF0300u);
    EXPECT_EQ(caps.max_texture_blend_stages, 8u);
    EXPECT_GE(caps.max_texture_width, 4096u);
    // The capability bit states a restriction, so its absence means that texture sizes need not be
    // powers of two.
    EXPECT_EQ(caps.texture_caps & d3d::texture_caps_pow2, 0u);
    EXPECT_NE(caps.decl_types & d3d::decl_type_float16_2, 0u);
    EXPECT_EQ(direct3d->check_device_format(0, 1, d3d::Format::x8r8g8b8, d3d::usage_depth_stencil,
                                            d3d::ResourceType::surface, d3d::Format::d24s8),
              d3d::ok);
    // The same depth format that is accepted as a surface is turned down as a texture, so the
    // answer depends on the resource type too.
    EXPECT_EQ(direct3d->check_device_format(0, 1, d3d::Format::x8r8g8b8, d3d::usage_depth_stencil,
                                            d3d::ResourceType::texture, d3d::Format::d24s8),
              d3d::error_not_available);
    // The depth-bounds test is offered exactly where the driver has it.
    EXPECT_EQ(direct3d->check_device_format(0, 1, d3d::Format::x8r8g8b8, 0, d3d::ResourceType::surface,
                                            d3d::four_cc('N', 'V', 'D', 'B')),
              SDL_GL_ExtensionSupported("GL_EXT_depth_bounds_test") ? d3d::ok : d3d::error_not_available);
    // The depth-bounds code is a probe for a feature and no real pixel format, so asking to render
    // to it fails whatever the driver supports.
    EXPECT_EQ(direct3d->check_device_format(0, 1, d3d::Format::x8r8g8b8, d3d::usage_render_target,
                                            d3d::ResourceType::surface, d3d::four_cc('N', 'V', 'D', 'B')),
              d3d::error_not_available);
    EXPECT_EQ(direct3d->check_device_format(0, 1, d3d::Format::x8r8g8b8, d3d::usage_render_target,
                                            d3d::ResourceType::texture, d3d::format_r32f),
              d3d::ok);
}

} // namespace

namespace {

// Reads a colour surface's pixel as one D3DCOLOR.
std::uint32_t surface_pixel(d3d::GraphicsDevice& device, const d3d::TargetSurface& surface, int x, int y)
{
    // Takes its size from the surface, unlike the fixture's pixel(), so it serves targets of
    // different sizes. Rows are read without padding.
    std::vector<std::uint8_t> pixels(std::size_t(surface.width()) * surface.height() * 4);
    EXPECT_EQ(device.read_target_surface(surface, pixels.data(), std::int32_t(surface.width() * 4)), d3d::ok);
    std::uint32_t value = 0;
    std::memcpy(&value, &pixels[(std::size_t(y) * surface.width() + std::size_t(x)) * 4], 4);
    return value;
}

// The texture memory is the driver's where it tells it (whole megabytes),
// else the layer's estimate, which it says is one; lockable 16-bit depth
// surfaces (the device's memory measurement) count two bytes a pixel.
TEST_F(GlLayerTest, TextureMemoryIsTheDriversOrAnEstimateSaidToBeOne)
{
    const std::uint32_t memory = device->available_texture_memory();
    if (device->texture_memory_is_estimate()) {
        // 512 << 20 is 512 megabytes, the fixed figure used when the driver gives none. A driver's
        // figure can be anything above zero in whole megabytes.
        EXPECT_EQ(memory, 512u << 20);
    } else {
        EXPECT_GT(memory, 0u);
        EXPECT_EQ(memory % (1u << 20), 0u);
    }
    std::unique_ptr<d3d::TargetSurface> depth;
    ASSERT_EQ(device->create_target_surface(256, 256, d3d::format_d16_lockable, true, &depth), d3d::ok);
    EXPECT_TRUE(depth->is_depth_stencil());
    EXPECT_EQ(depth->format(), d3d::format_d16_lockable);
}

TEST_F(GlLayerTest, RenderTargetsTakeClearsAndDrawsOfTheirOwnSize)
{
    // The device is handed raw pointers to these surfaces while the test keeps ownership, so the
    // test decides when a bound surface goes away.
    std::unique_ptr<d3d::TargetSurface> target, second, depth, wrong_size;
    ASSERT_EQ(device->create_target_surface(8, 4, d3d::Format::a8r8g8b8, false, &target), d3d::ok);
    ASSERT_EQ(device->create_target_surface(8, 4, d3d::Format::x8r8g8b8, false, &second), d3d::ok);
    ASSERT_EQ(device->create_target_surface(8, 4, d3d::Format::d24s8, true, &depth), d3d::ok);
    ASSERT_EQ(device->create_target_surface(4, 4, d3d::Format::a8r8g8b8, false, &wrong_size), d3d::ok);
    std::unique_ptr<d3d::TargetSurface> refused;
    // A 16-bit colour format and a width of zero are both refused when the surface is created,
    // before it could be bound.
    EXPECT_EQ(device->create_target_surface(8, 4, d3d::Format::r5g6b5, false, &refused), d3d::error_invalid_call);
    EXPECT_EQ(device->create_target_surface(0, 4, d3d::Format::a8r8g8b8, false, &refused),
              d3d::error_invalid_call);

    ASSERT_EQ(device->clear(0, nullptr, d3d::clear_target, 0xFF000000, 1.0f, 0), d3d::ok);
    ASSERT_EQ(device->set_render_target(0, target.get()), d3d::ok);
    ASSERT_EQ(device->set_render_target(1, second.get()), d3d::ok);
    // Further targets must match the 8 by 4 size of target 0, and a depth surface cannot stand in
    // a colour slot.
    EXPECT_EQ(device->set_render_target(2, wrong_size.get()), d3d::error_invalid_call);
    EXPECT_EQ(device->set_render_target(2, depth.get()), d3d::error_invalid_call);
    ASSERT_EQ(device->set_depth_stencil_surface(depth.get()), d3d::ok);
    d3d::Viewport viewport;
    // Binding target 0 has replaced the 16 by 8 viewport with one of the target's size. That is
    // why the viewport that used to fit the back buffer is refused below.
    ASSERT_EQ(device->get_viewport(&viewport), d3d::ok);
    EXPECT_EQ(viewport.width, 8u);
    EXPECT_EQ(viewport.height, 4u);
    EXPECT_EQ(device->set_viewport({0, 0, 16, 8, 0.0f, 1.0f}), d3d::error_invalid_call);

    // A clear reaches every bound target; the depth surface is the target's.
    ASSERT_EQ(device->clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer, 0xFF0000FF, 0.5f, 0), d3d::ok);
    device->set_render_state(d3d::render_state::z_enable, 1);
    device->set_render_state(d3d::render_state::z_func, 4);
    device->set_render_state(d3d::render_state::z_write_enable, 1);
    // Drawn behind the cleared depth on the left half, in front on the right.
    d3d::ClipSpaceVertex far_left[3] = {{-1, -1, 0.75f, 1, 0xFF00FF00},
                                        {0, 1, 0.75f, 1, 0xFF00FF00},
                                        {-1, 1, 0.75f, 1, 0xFF00FF00}};
    d3d::ClipSpaceVertex near_quad[6] = {{0, 1, 0.25f, 1, 0xFFFF0000}, {1, 1, 0.25f, 1, 0xFFFF0000},
                                         {1, -1, 0.25f, 1, 0xFFFF0000}, {0, 1, 0.25f, 1, 0xFFFF0000},
                                         {1, -1, 0.25f, 1, 0xFFFF0000}, {0, -1, 0.25f, 1, 0xFFFF0000}};
    // Depth 0.75 fails against the cleared 0.5, so pixel (0, 0), which this triangle covers, keeps
    // the clear's blue. The quad at 0.25 passes and turns the right half red.
    ASSERT_EQ(device->draw_primitive_up(d3d::PrimitiveType::triangle_list, 1, far_left), d3d::ok);
    ASSERT_EQ(device->draw_primitive_up(d3d::PrimitiveType::triangle_list, 2, near_quad), d3d::ok);
    EXPECT_EQ(surface_pixel(*device, *target, 0, 0), 0xFF0000FFu);
    EXPECT_EQ(surface_pixel(*device, *target, 7, 3), 0xFFFF0000u);
    EXPECT_EQ(surface_pixel(*device, *second, 0, 0), 0xFF0000FFu);
    // The back buffer kept its own clear.
    EXPECT_EQ(pixel(0, 0), 0xFF000000u);

    // Back to the back buffer and its viewport; a surface going unbinds itself.
    ASSERT_EQ(device->set_render_target(1, nullptr), d3d::ok);
    // A null target 0 brings back the back buffer and, with it, a viewport 16 pixels wide.
    ASSERT_EQ(device->set_render_target(0, nullptr), d3d::ok);
    ASSERT_EQ(device->get_viewport(&viewport), d3d::ok);
    EXPECT_EQ(viewport.width, 16u);
    // The depth surface is still bound when it is destroyed. The clear that follows fails if the
    // device holds on to it.
    depth.reset();
    ASSERT_EQ(device->clear(0, nullptr, d3d::clear_target, 0xFF123456, 1.0f, 0), d3d::ok);
    EXPECT_EQ(pixel(15, 7), 0xFF123456u);
    // The last clear went to the back buffer, so the unbound target still has its earlier blue.
    EXPECT_EQ(surface_pixel(*device, *target, 0, 0), 0xFF0000FFu);
}

TEST_F(GlLayerTest, StagesTakeTexturesAndColourTargetsOfThisDeviceOnly)
{
    std::unique_ptr<d3d::LayerTexture> texture, in_memory;
    ASSERT_EQ(device->resources()->create_texture(4, 4, 1, 0, d3d::Format::a8r8g8b8, d3d::Pool::managed, &texture),
              d3d::ok);
    ASSERT_EQ(device->resources()->create_texture(4, 4, 1, 0, d3d::Format::a8r8g8b8, d3d::Pool::system_memory,
                                                  &in_memory),
              d3d::ok);
    std::unique_ptr<d3d::TargetSurface> colour, depth;
    ASSERT_EQ(device->create_target_surface(8, 4, d3d::Format::a8r8g8b8, false, &colour), d3d::ok);
    ASSERT_EQ(device->create_target_surface(8, 4, d3d::Format::d24s8, true, &depth), d3d::ok);
    // Built by the test itself and not by the device, so the device has to recognise it as
    // foreign.
    d3d::StageTexture stranger;
    const struct
    {
        const d3d::StageTexture* texture;
        std::uint32_t stage;
        d3d::Result expected;
    } cases[] = {
        {texture.get(), 0, d3d::ok},           {colour.get(), 1, d3d::ok},
        {nullptr, 0, d3d::ok},                 {depth.get(), 0, d3d::error_invalid_call},
        {in_memory.get(), 0, d3d::error_invalid_call}, {&stranger, 0, d3d::error_invalid_call},
        {texture.get(), d3d::stage_count, d3d::error_invalid_call},
    };
    // The cases run in order on one device. The third empties stage 0 again and the rest are
    // refused, so the colour surface in stage 1 is what the last part of the test takes away. The
    // final case uses stage_count, one past the last stage.
    for (const auto& c : cases)
        EXPECT_EQ(device->set_texture(c.stage, c.texture), c.expected);
    // A surface going while bound leaves its stage empty, and draws go on.
    colour.reset();
    draw_full(0xFF00FF00);
    EXPECT_EQ(pixel(4, 4), 0xFF00FF00u);
}

} // namespace

// A colour surface filled from memory reads back what it was given (an
// X8R8G8B8 one as opaque); depth surfaces and short rows are refused.
TEST_F(GlLayerTest, TargetSurfacesTakePicturesFromMemory)
{
    struct Case
    {
        d3d::Format format;
        bool depth;
        std::int32_t pitch; // bytes a row given; the surface's rows are 12
        d3d::Result expected;
        std::uint8_t alpha; // of the second pixel as read back
    };
    // Rows of a surface 3 pixels wide need 12 bytes. A pitch of 12 or 16 is enough, while 8 holds
    // two pixels and is refused. The depth case has a good pitch, so its refusal can only come
    // from the kind of surface.
    const Case cases[] = {
        {d3d::Format::a8r8g8b8, false, 12, d3d::ok, 0x44},
        {d3d::Format::a8r8g8b8, false, 16, d3d::ok, 0x44}, // a longer pitch skips its padding
        {d3d::Format::x8r8g8b8, false, 12, d3d::ok, 0xFF},
        {d3d::Format::a8r8g8b8, false, 8, d3d::error_invalid_call, 0},
        {d3d::Format::d24s8, true, 12, d3d::error_invalid_call, 0},
    };
    for (const Case& c : cases) {
        std::unique_ptr<d3d::TargetSurface> surface;
        ASSERT_EQ(device->create_target_surface(3, 2, c.format, c.depth, &surface), d3d::ok);
        // Bytes the loop does not write stay 0xEE, so padding copied by mistake as pixels stands
        // out.
        std::vector<std::uint8_t> picture(std::size_t(c.pitch) * 2, 0xEE);
        for (std::uint32_t y = 0; y < 2; ++y)
            for (std::uint32_t x = 0; x < 3 && std::size_t(x * 4 + 3) < std::size_t(c.pitch); ++x) {
                // The loop condition keeps writes inside a short row: with a pitch of 8, x = 1
                // ends at byte 7 and x = 2, ending at byte 11, is left out.
                std::uint8_t* pixel = &picture[std::size_t(y) * c.pitch + x * 4];
                pixel[0] = std::uint8_t(0x10 + x); // B
                pixel[1] = std::uint8_t(0x20 + y); // G
                pixel[2] = 0x30;                   // R
                pixel[3] = 0x44;                   // A
            }
        EXPECT_EQ(device->update_target_surface(*surface, picture.data(), c.pitch), c.expected);
        if (c.expected != d3d::ok)
            continue;
        std::vector<std::uint8_t> read(3 * 2 * 4, 0);
        ASSERT_EQ(device->read_target_surface(*surface, read.data(), 12), d3d::ok);
        EXPECT_EQ(read[4 + 0], 0x11);           // second pixel, top row: B
        EXPECT_EQ(read[4 + 3], c.alpha);        // its alpha
        // Index 3 + 2 is row 1, column 2. In the case with pitch 16, a copy that ignored the
        // padding would take source byte 20, the blue of row 1's second pixel, and give 0x11
        // instead of 0x12.
        EXPECT_EQ(read[(3 + 2) * 4 + 0], 0x12); // last pixel, bottom row: B
        EXPECT_EQ(read[(3 + 2) * 4 + 1], 0x21); // G
        EXPECT_EQ(read[(3 + 2) * 4 + 2], 0x30); // R
    }
}
