#pragma once
// The OpenGL device in a 32 x 32 window as the pixel tests draw with it:
// the render system and global render settings it draws with, a white
// texture, a camera looking at the origin, and a look at what a frame drew.

#include "d3d9/d3d_render_device.h"
#include "d3d9/support/device_modes.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "scene/camera.h"
#include "scene/texture.h"

#include <cstdint>
#include <cstring>

namespace d3d9_test {

// A 4 x 4 image of one colour (A8R8G8B8).
class SolidImage : public tvx::ImageProducer
{
  public:
    explicit SolidImage(std::uint32_t argb) : argb_(argb) {}
    void image_info(tvx::ImageInfo& out) override { out = {tvx::pixel_formats::a8r8g8b8, 4, 4}; }
    void read_level(void* destination, std::uint32_t*, const tvx::ImageInfo& requested) override
    {
        auto* out = static_cast<std::uint8_t*>(destination);
        for (std::size_t i = 0; i < std::size_t(requested.width) * requested.height; ++i)
            std::memcpy(out + 4 * i, &argb_, 4);
    }

  private:
    std::uint32_t argb_;
};

class GlPixelRig
{
  public:
    static constexpr int side = 32;

    GlPixelRig()
    {
        device.set_render_settings(&settings);
        device.set_object_types(&system.registry());
    }
    GlPixelRig(const GlPixelRig&) = delete;
    GlPixelRig& operator=(const GlPixelRig&) = delete;
    ~GlPixelRig()
    {
        if (white_allocated_)
            device.forget_texture(&white);
    }

    // Opens the device's window; false when there is no OpenGL 3.3 context
    // (the test skips).
    bool open_device()
    {
        const tvx::wd3d::D3DRenderDeviceParameters parameters = windowed_mode(side, side);
        return !parameters.adapter_name.empty() && device.set_mode(parameters);
    }
    // The device's built-in passes and the white texture under `name`.
    void add_passes_and_white_texture(const char* name)
    {
        device.build_render_passes();
        white.producer = &white_image;
        white.name = tvx::script::idstring(name);
        device.allocate_texture(&white);
        white_allocated_ = true;
    }
    // The settings' camera: at (0, 0, 10) looking down -Z, its near plane
    // 1 unit ahead.
    void place_camera()
    {
        camera.aspect = 1.0f;
        camera.near_range = 1.0f;
        camera.set_local_position({0, 0, 10});
        camera.update_tree();
        settings.camera = &camera;
    }
    // One scene: target and depth cleared to `clear`, then `draw`.
    template <class Draw> void draw_frame(std::uint32_t clear, Draw&& draw)
    {
        device.begin_scene();
        device.graphics_device()->clear(0, nullptr, plat::d3d9::clear_target | plat::d3d9::clear_z_buffer,
                                        clear, 1.0f, 0);
        draw();
        device.end_scene();
    }
    // The back buffer's A8R8G8B8 value at (x, y).
    std::uint32_t pixel(int x, int y)
    {
        return back_buffer_pixel(*device.graphics_device(), side, side, x, y);
    }

    tvx::RenderSystem system;
    tvx::RenderSettings settings;
    tvx::wd3d::D3DRenderDevice device;
    SolidImage white_image{0xFFFFFFFF};
    tvx::SimpleTexture white;
    tvx::Camera camera;

  private:
    bool white_allocated_ = false;
};

} // namespace d3d9_test
