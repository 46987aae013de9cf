#pragma once
// Format selection for device textures: the layer formats an engine pixel
// format may be stored in, in order of preference, and the engine format
// each layer format stands for.

#include "platform/d3d9/layer.h"
#include "platform/d3d9/layer_resources.h"
#include "render/image/pixel_format.h"

#include <cstdint>
#include <functional>
#include <utility>

namespace tvx {
class Texture;
}

namespace tvx::wd3d {

// Layer formats device textures use beyond those the graphics layer names:
// the palette formats by their Direct3D numbers and the block-compressed
// and depth-texture formats by their four-character codes. Engine formats
// are the pixel_formats of render/image/pixel_format.h.
namespace layer_formats {
constexpr plat::d3d9::Format a8p8 = static_cast<plat::d3d9::Format>(40);
constexpr plat::d3d9::Format p8 = static_cast<plat::d3d9::Format>(41);
constexpr plat::d3d9::Format dxt1 = plat::d3d9::four_cc('D', 'X', 'T', '1');
constexpr plat::d3d9::Format dxt2 = plat::d3d9::four_cc('D', 'X', 'T', '2');
constexpr plat::d3d9::Format dxt3 = plat::d3d9::four_cc('D', 'X', 'T', '3');
constexpr plat::d3d9::Format dxt4 = plat::d3d9::four_cc('D', 'X', 'T', '4');
constexpr plat::d3d9::Format dxt5 = plat::d3d9::four_cc('D', 'X', 'T', '5');
// A 16-bit depth texture that can be sampled.
constexpr plat::d3d9::Format df16 = plat::d3d9::four_cc('D', 'F', '1', '6');
} // namespace layer_formats

// Counts the engine textures that share one device texture; the texture
// resolution adds and drops users and destroys the object at 0.
class ReferenceCounted
{
  public:
    virtual ~ReferenceCounted() = default;
    std::uint32_t use_count = 0;
};

// The device side of one engine texture (or of several that share it): the
// layer objects the device binds on a stage or draws into.
class D3DTvxTexture : public ReferenceCounted
{
  public:
    // What a stage samples; null when there is none (volume textures, the
    // back buffer, the depth buffer).
    virtual plat::d3d9::StageTexture* base_texture() = 0;
    virtual std::uint32_t flags() const { return 0; }
    // Brings the content up to date for `texture`, the engine texture bound
    // (one of those that share this device texture); called at every
    // binding to a stage. An update that puts another layer texture in
    // place makes it before it lets the old one go (so the two never share
    // an address); the state cache then binds it on every stage that showed
    // the old one.
    virtual void update(Texture&) {}
    // Bytes the texture counts in the texture statistics.
    virtual std::uint32_t memory_size() const { return 0; }
    // A render target's colour or depth surface (the current buffer of a
    // multi-buffered one); null for textures that cannot be drawn into.
    virtual const plat::d3d9::TargetSurface* surface() { return nullptr; }
    // The surface bound last (what was drawn into), leaving a ring of
    // buffers where it is.
    virtual const plat::d3d9::TargetSurface* bound_surface() { return surface(); }
    // Set whenever the device binds the texture as a render target; the
    // clear of the render targets after a frame clears it again.
    bool drawn = false;
    // Taken from a process-wide count at creation: the key by which passes
    // that sort by texture order their atoms (the same in every run).
    std::uint32_t serial = next_serial();

  private:
    static std::uint32_t next_serial()
    {
        static std::uint32_t count = 0;
        return ++count;
    }
};

// Answers whether the layer takes the format (ok, error_not_available, or
// another failure), as Direct3D's CheckDeviceFormat does for one usage and
// resource type.
using FormatCheck = std::function<plat::d3d9::Result(plat::d3d9::Format)>;

// The first candidate of the engine format that `check` accepts, with the
// engine format it stands for (DXT1 as dxt1a when `engine_format` is dxt1a).
// Throws CapabilityViolationException "Direct3D - Unknown capability
// violation exception." when none is (also for formats without candidates,
// such as a8p8 and none), and D3DCallFailedException "Unexpected Direct3D error
// when enumerating available texture formats." for any answer other than
// ok and error_not_available.
std::pair<plat::d3d9::Format, std::uint32_t> choose_format(const FormatCheck& check, std::uint32_t engine_format);

// The engine format of a layer format (none for formats the engine has no
// number for); DXT1 is dxt1a when alpha is wanted, else dxt1.
std::uint32_t engine_format_for(plat::d3d9::Format format, bool alpha_wanted);

} // namespace tvx::wd3d
