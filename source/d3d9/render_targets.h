#pragma once
// The Direct3D device's sides of render targets (scene/render_targets.h): a
// colour texture whose level 0 the device draws into, or a depth-stencil
// surface for d24s8 (and for shadow_map where the card has depth textures).
// The device's own surfaces, the back buffer and its depth-stencil buffer,
// hold no object of their own, and binding them binds the device's
// surfaces.

#include "d3d9/device_textures.h"
#include "scene/render_targets.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tvx::wd3d {

class D3DRenderDevice;

// Makes the target's layer objects for a description {format, width,
// height}: a depth-stencil surface for d24s8 (and for shadow_map when the
// device has depth textures: "nv_shadow_buffer", "ati_depth_texture_24" or
// "ati_depth_texture_16" in its caps), otherwise a colour texture whose
// level 0 the device draws into. Format none takes the back buffer's format.
// Throws D3DCallFailedException "Could not create depth stencil surface
// because IDirect3D9::CreateDepthStencilSurface call failed." or "Could not
// create render target because IDirect3D9::CreateTexture call failed.", and
// CapabilityViolationException from the format choice.
struct TargetSurfaces
{
    std::unique_ptr<plat::d3d9::TargetSurface> surface;
    bool is_depth = false;
};
TargetSurfaces create_target_surfaces(D3DRenderDevice& device, const ImageInfo& description);

class D3DSimpleRenderTarget : public D3DTvxTexture
{
  public:
    // Makes the surface of the target's description.
    D3DSimpleRenderTarget(D3DRenderDevice& device, SimpleRenderTarget& target);
    // A colour target samples what was drawn into it; a depth one nothing.
    plat::d3d9::StageTexture* base_texture() override { return is_depth ? nullptr : surface_.get(); }
    const plat::d3d9::TargetSurface* surface() override { return surface_.get(); }

    bool disable_clear = false;
    bool is_depth = false;

  protected:
    // For the wrappers of the device's own surfaces: holds nothing.
    D3DSimpleRenderTarget() = default;
    std::unique_ptr<plat::d3d9::TargetSurface> surface_;
};

class D3DMultiBufferedRenderTarget : public D3DSimpleRenderTarget
{
  public:
    // Makes as many buffers of the target's description as its buffer count
    // asks for; a count of 0 makes one buffer, so the ring always has one.
    D3DMultiBufferedRenderTarget(D3DRenderDevice& device, MultiBufferedRenderTarget& target);
    // The current buffer: the one after the buffer bound last.
    plat::d3d9::StageTexture* base_texture() override;
    // The current buffer, then the ring moves on by one.
    const plat::d3d9::TargetSurface* surface() override;
    const plat::d3d9::TargetSurface* bound_surface() override;
    std::uint32_t current() const { return current_; }
    std::uint32_t count() const { return std::uint32_t(buffers_.size()); }
    const plat::d3d9::TargetSurface* buffer(std::uint32_t index) const { return buffers_.at(index).get(); }

  private:
    std::vector<std::unique_ptr<plat::d3d9::TargetSurface>> buffers_;
    std::uint32_t current_ = 0;
};

// The back buffer: binding it as colour target binds the device's own.
class D3DBackBufferWrapper : public D3DSimpleRenderTarget
{
  public:
    explicit D3DBackBufferWrapper(SimpleRenderTarget& target) { disable_clear = target.disable_clear; }
    plat::d3d9::StageTexture* base_texture() override { return nullptr; }
};

// The device's depth-stencil buffer: binding it as depth buffer binds the
// device's own.
class D3DDepthBufferWrapper : public D3DSimpleRenderTarget
{
  public:
    explicit D3DDepthBufferWrapper(SimpleRenderTarget& target)
    {
        disable_clear = target.disable_clear;
        is_depth = true;
    }
    plat::d3d9::StageTexture* base_texture() override { return nullptr; }
};

} // namespace tvx::wd3d
