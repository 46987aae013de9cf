/*
 * Creates the Direct3D surfaces behind engine render targets and rotates the buffers of a
 * multi-buffered one. Both constructors go through create_target_surfaces, which picks depth or
 * colour from the engine format and either returns a surface or throws. In the multi-buffered
 * class surface() hands out a buffer and advances current_, while base_texture() and
 * bound_surface() read that index without moving it.
 */
#include "d3d9/render_targets.h"

#include "d3d9/d3d_errors.h"
#include "d3d9/d3d_render_device.h"

#include <algorithm>

namespace tvx::wd3d {

namespace pd = plat::d3d9;

namespace {

bool cap(const RequirementValues& caps, const char* name)
{
    return caps.boolean(name).value_or(false);
}

} // namespace

TargetSurfaces create_target_surfaces(D3DRenderDevice& device, const ImageInfo& description)
{
    TargetSurfaces made;
    pd::GraphicsDevice* layer = device.graphics_device();
    if (!layer)
        throw D3DCallFailedException(
            "Could not create render target because IDirect3D9::CreateTexture call failed.",
            pd::error_invalid_call);
    bool depth_surface = false;
    std::uint32_t usage = pd::usage_render_target;
    pd::ResourceType type = pd::ResourceType::texture;
    pd::Format format = device.present_parameters().back_buffer_format;
    if (description.format != pixel_formats::none) {
        if (description.format == pixel_formats::d24s8) {
            type = pd::ResourceType::surface;
            usage = pd::usage_depth_stencil;
            depth_surface = true;
        } else if (description.format == pixel_formats::shadow_map) {
            const RequirementValues& caps = device.render_caps();
            // Without one of these capabilities a shadow_map target keeps the colour usage set
            // above.
            if (cap(caps, "nv_shadow_buffer") || cap(caps, "ati_depth_texture_24") ||
                cap(caps, "ati_depth_texture_16")) {
                usage = pd::usage_depth_stencil;
                depth_surface = true;
            }
        }
        // For a depth target the chosen format goes unused, but the choice still runs and can
        // throw.
        format = choose_format(device.format_check(usage, type), description.format).first;
    }
    // The layer draws depth into D24S8 surfaces only; a depth texture of
    // another format is made as one.
    const pd::Result result = layer->create_target_surface(description.width, description.height,
                                                           depth_surface ? pd::Format::d24s8 : format,
                                                           depth_surface, &made.surface);
    // Success without a surface counts as failure too; the exception then carries
    // error_invalid_call, because the result itself would be a success code.
    if (pd::failed(result) || !made.surface) {
        made.surface.reset();
        throw D3DCallFailedException(
            depth_surface ? "Could not create depth stencil surface because "
                            "IDirect3D9::CreateDepthStencilSurface call failed."
                          : "Could not create render target because IDirect3D9::CreateTexture call failed.",
            pd::failed(result) ? result : pd::error_invalid_call);
    }
    made.is_depth = depth_surface;
    return made;
}

D3DSimpleRenderTarget::D3DSimpleRenderTarget(D3DRenderDevice& device, SimpleRenderTarget& target)
{
    disable_clear = target.disable_clear;
    TargetSurfaces made = create_target_surfaces(device, target.description());
    surface_ = std::move(made.surface);
    is_depth = made.is_depth;
}

D3DMultiBufferedRenderTarget::D3DMultiBufferedRenderTarget(D3DRenderDevice& device,
                                                           MultiBufferedRenderTarget& target)
{
    disable_clear = target.disable_clear;
    const std::uint32_t count = std::max<std::uint32_t>(target.buffer_count, 1);
    for (std::uint32_t index = 0; index < count; ++index) {
        TargetSurfaces made = create_target_surfaces(device, target.description());
        is_depth = made.is_depth;
        buffers_.push_back(std::move(made.surface));
    }
}

pd::StageTexture* D3DMultiBufferedRenderTarget::base_texture()
{
    // current_ is already past the buffer bound last, so with two or more buffers this is a
    // different one from the buffer being drawn.
    return is_depth ? nullptr : buffers_[current_].get();
}

const pd::TargetSurface* D3DMultiBufferedRenderTarget::surface()
{
    const pd::TargetSurface* bound = buffers_[current_].get();
    // With three buffers successive calls return 0, 1, 2, 0, so an extra call skips a buffer.
    current_ = (current_ + 1) % std::uint32_t(buffers_.size());
    return bound;
}

const pd::TargetSurface* D3DMultiBufferedRenderTarget::bound_surface()
{
    const std::uint32_t count = std::uint32_t(buffers_.size());
    // Adding count first keeps the unsigned index from wrapping below zero: with three buffers and
    // current_ 0 this gives (0 + 3 - 1) % 3 = 2.
    return buffers_[(current_ + count - 1) % count].get();
}

} // namespace tvx::wd3d
