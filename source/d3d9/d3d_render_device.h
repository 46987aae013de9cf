#pragma once
// The Direct3D 9 render device: the engine's render-device interface over the
// Direct3D-9-shaped device of platform/d3d9. This first form keeps what the
// application shell drives: the mode (the device is created on the first mode
// change and reset on later ones), the viewport, clearing the back buffer to
// the clear colour, presenting, the gamma ramp, the cull direction, the scene
// flags, the deferred resource queue and the frame counters. Drawing is not
// done yet: submitted atoms are ignored.

#include "d3d9/d3d_render_device_parameters.h"
#include "platform/d3d9/d3d9.h"
#include "render/device/render_device.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace tvx::wd3d {

// Engine pixel format of a device format: 10 X8R8G8B8, 11 A8R8G8B8, 3 R5G6B5,
// 19 D24S8; 27 (none) for any other.
std::uint32_t engine_format_of(plat::d3d9::Format format);
constexpr std::uint32_t engine_format_x8r8g8b8 = 10;
constexpr std::uint32_t engine_format_a8r8g8b8 = 11;

// The device's deferred resource-creation queue. While the immediate-creation
// flag is set, resources handed to it are created at once; while it is clear
// they wait until create_queued_resources.
class D3DResourceAllocator
{
  public:
    using Creation = std::function<void()>;

    bool immediate_creation() const { return immediate_creation_; }
    void set_immediate_creation(bool on) { immediate_creation_ = on; }
    // Creates the resource now or queues it, as the flag says.
    void create(Creation creation);
    // Creates every queued resource, in the order queued, and empties the queue.
    void create_queued_resources();
    std::size_t queued_count() const { return queue_.size(); }

  private:
    bool immediate_creation_ = true;
    std::vector<Creation> queue_;
};

// Pixel format (engine format), width and height of the back buffer.
struct BackBufferDescription
{
    std::uint32_t format = 27;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class D3DRenderDevice : public EmptyRenderDevice
{
  public:
    // Largest back buffer side a mode may ask for.
    static constexpr std::uint32_t max_back_buffer_side = 16384;

    D3DRenderDevice();
    ~D3DRenderDevice() override;
    D3DRenderDevice(const D3DRenderDevice&) = delete;
    D3DRenderDevice& operator=(const D3DRenderDevice&) = delete;

    // Creates the device on the first call (the resolution truncated toward
    // zero, the windowed flag) and resets it on later calls. False, leaving
    // the device as it was, for a side below 1 or above
    // max_back_buffer_side, for parameters that are not Direct3D ones, or
    // when the device refuses. When the parameters name a window, frames are
    // shown in it.
    bool set_mode(const RenderDeviceParameters& parameters) override;
    // Releases the Direct3D device; the next set_mode creates a new one.
    void release_device() override;

    void set_viewport(float x, float y, float width, float height) override;
    const float* viewport() override { return viewport_; }
    void set_clear_colour(std::uint32_t argb) override { clear_colour_ = argb; }
    std::uint32_t clear_colour() override { return clear_colour_; }
    void set_gamma_ramp(const GammaRamp* ramp) override;
    void get_gamma_ramp(GammaRamp* ramp) override;
    std::uint32_t frame_counter() override { return frames_; }
    // In immediate mode submitted atoms are drawn at once (off by default).
    void set_immediate_mode(bool on) override { immediate_mode_ = on; }
    bool immediate_mode() override { return immediate_mode_; }
    void begin_scene() override;
    // Bit 1 fills the back buffer with the clear colour; depth and stencil
    // (bits 2 and 4) have nothing to clear yet.
    void clear(std::uint32_t flags) override;
    void end_scene() override;
    // Shows the back buffer; false when there is no device or the frame could
    // not be shown. Starts the next frame's counts.
    bool present() override;
    void set_inverted_culling(bool inverted) override { inverted_culling_ = inverted; }
    bool inverted_culling() override { return inverted_culling_; }

    // The Direct3D device (null before the first set_mode). Calls on it from
    // another thread take its lock().
    plat::d3d9::Device* direct3d_device() override { return device_; }
    // The back buffer's description; format 27 and size 0 without a device.
    BackBufferDescription back_buffer_description() const;
    // Reads the back buffer under the device's lock, so that a video
    // player's thread presenting meanwhile is not met half-way.
    bool read_back_buffer(BackBufferImage& image) override;

    // Scene state: whether a scene is open between begin_scene and end_scene.
    bool scene_open() const { return scene_open_; }
    void set_scene_open(bool open) { scene_open_ = open; }

    D3DResourceAllocator& resource_allocator() { return allocator_; }
    // The resource allocator's immediate-creation flag and queue.
    void set_immediate_creation(bool on) override { allocator_.set_immediate_creation(on); }
    bool immediate_creation() override { return allocator_.immediate_creation(); }
    void create_queued_resources() override { allocator_.create_queued_resources(); }
    // Shader libraries queued by name (without extension) for loading with
    // the deferred resources.
    void queue_shader_library(const std::string& name);
    const std::vector<std::string>& queued_shader_libraries() const { return shader_libraries_; }

    // The highest anisotropic filtering level of the device (16 here).
    std::uint32_t max_anisotropy() override { return max_anisotropy_; }
    void set_max_anisotropy(std::uint32_t level) { max_anisotropy_ = level; }

    // The video-memory adjustment switch (the context's calc_video_mem_adjust).
    bool video_memory_adjustment() const { return video_memory_adjustment_; }
    void set_video_memory_adjustment(bool on) { video_memory_adjustment_ = on; }

    // World view ports prepared in the current frame (counted by the render
    // pass) and in the last presented one.
    void count_world_view_port() override { ++world_view_ports_; }
    std::uint32_t world_view_port_count() const { return world_view_ports_; }
    std::uint32_t last_frame_world_view_port_count() const { return last_world_view_ports_; }

    std::uint32_t presented_frames() const { return frames_; }
    std::uint32_t failed_presents() const { return failed_presents_; }

  private:
    plat::d3d9::Device* device_ = nullptr;
    float viewport_[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    std::uint32_t clear_colour_ = 0x00000060;
    GammaRamp gamma_ramp_{};
    bool inverted_culling_ = false;
    bool scene_open_ = false;
    bool immediate_mode_ = false;
    D3DResourceAllocator allocator_;
    std::vector<std::string> shader_libraries_;
    std::uint32_t max_anisotropy_ = 16;
    bool video_memory_adjustment_ = false;
    std::uint32_t world_view_ports_ = 0;
    std::uint32_t last_world_view_ports_ = 0;
    std::uint32_t frames_ = 0;
    std::uint32_t failed_presents_ = 0;
};

} // namespace tvx::wd3d
