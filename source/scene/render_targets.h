#pragma once
// Render targets: engine textures a render device draws into. A target
// describes the surface it wants (engine format, width, height; format none
// takes the back buffer's format), and the render device makes its own side
// of it. The device's own surfaces, the back buffer and its depth-stencil
// buffer, are targets too: the device answers them
// (RenderDevice::back_buffer_texture and its siblings).

#include "scene/texture.h"

#include <cstdint>

namespace tvx {

namespace type_ids {
inline constexpr std::uint32_t simple_render_target = 0x40092649;
inline constexpr std::uint32_t dependent_render_target = 0x556e4db6;
inline constexpr std::uint32_t multi_buffered_render_target = 0x3961561a;
inline constexpr std::uint32_t back_buffer_texture = 0x1f6937c9;
inline constexpr std::uint32_t depth_stencil_texture = 0x4cce34dd;
inline constexpr std::uint32_t back_buffer_copy_texture = 0x3ac626f5;
} // namespace type_ids

// A render target of fixed description.
class SimpleRenderTarget : public WithTypeId<type_ids::simple_render_target, Texture>
{
  public:
    SimpleRenderTarget() = default;
    SimpleRenderTarget(std::uint32_t format, std::uint32_t width, std::uint32_t height)
        : target_description{format, width, height}
    {}
    // The surface the device makes for the target.
    virtual ImageInfo description() { return target_description; }
    const ImageInfo* image_info() override { return &target_description; }

    ImageInfo target_description;
    // The clear of the render targets after each frame leaves the target
    // alone.
    bool disable_clear = false;
    // Set by the device whenever it binds the target; cleared with it.
    bool drawn = false;
};

// The device's back buffer, its depth-stencil buffer and the copy of the
// back buffer that post effects sample: the device's description of them
// follows the back buffer.
class BackBufferTexture : public WithTypeId<type_ids::back_buffer_texture, SimpleRenderTarget>
{
};
class DepthStencilTexture : public WithTypeId<type_ids::depth_stencil_texture, SimpleRenderTarget>
{
};
class BackBufferCopyTexture : public WithTypeId<type_ids::back_buffer_copy_texture, SimpleRenderTarget>
{
};

// A target of several buffers of one description used in turn: each
// binding as colour target draws into the next buffer, so that the one
// drawn before can be sampled meanwhile (feedback effects).
class MultiBufferedRenderTarget
    : public WithTypeId<type_ids::multi_buffered_render_target, SimpleRenderTarget>
{
  public:
    using WithTypeId::WithTypeId;
    std::uint32_t buffer_count = 2;
};

} // namespace tvx
