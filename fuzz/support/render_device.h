#pragma once
// The render device of the fuzz targets that draw what their readers made:
// the recording device (buffers in memory, every draw checked against its
// producers) with a back buffer, depth buffer and back-buffer copy of a
// small screen, registered with a render system of its own.

#include "render/recording_render_device.h"
#include "render/render_system.h"
#include "scene/render_targets.h"

namespace fuzz {

class FuzzRenderDevice : public tvx::RecordingRenderDevice
{
  public:
    FuzzRenderDevice()
    {
        back.target_description = {10, 320, 240};
        depth.target_description = {19, 320, 240};
        copy.target_description = {10, 320, 240};
    }
    tvx::BackBufferTexture* back_buffer_texture() override { return &back; }
    tvx::DepthStencilTexture* depth_stencil_texture() override { return &depth; }
    tvx::BackBufferCopyTexture* back_buffer_copy_texture() override { return &copy; }

    // One frame ends: what was recorded is dropped, so that a long run keeps
    // no more than one input's worth.
    void end_frame()
    {
        end_scene();
        present();
        begin_scene();
        end_scene();
        clear_events();
        clear_render_state_writes();
    }

    tvx::BackBufferTexture back;
    tvx::DepthStencilTexture depth;
    tvx::BackBufferCopyTexture copy;
};

// The process's render system with the fuzz device set; both live to the
// end of the process.
inline FuzzRenderDevice& fuzz_render_device()
{
    static FuzzRenderDevice* const device = [] {
        auto* system = new tvx::RenderSystem();
        auto* made = new FuzzRenderDevice();
        system->device_holder().set_device(made);
        return made;
    }();
    return *device;
}

} // namespace fuzz
