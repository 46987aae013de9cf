#pragma once
// Device textures of engine textures whose pixels come from image
// producers: simple (one image with its mip levels) and cubic (six faces).
// They are made once, level by level straight into the locked device
// texture, after the texture group's quality setting dropped top levels and
// the device's limits shaped the size.

#include "d3d9/device_textures.h"
#include "platform/d3d9/layer_resources.h"
#include "render/image/pixel_format.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tvx {
class ImageProducer;
class CubicTexture;
} // namespace tvx

namespace tvx::wd3d {

// A string setting of the render settings, or nothing when absent.
using SettingLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Top levels a texture group drops: "texture_quality_" + group, else
// "texture_quality_default"; "high"/"HIGH" 0, "medium"/"MEDIUM" 1, any
// other text 2; 0 when neither setting exists. An empty group reads the
// default only.
std::uint32_t texture_quality(const SettingLookup& settings, const std::string& group);

// A boolean setting of the render settings, or nothing when absent.
using BooleanSettingLookup = std::function<std::optional<bool>(const std::string& name)>;

// Whether a texture group's textures go into the managed pool even where
// the device fills textures through system-memory copies:
// "texture_managed_" + group; false without a group or without the setting.
bool texture_managed(const BooleanSettingLookup& settings, const std::string& group);

// The size and level count of a simple texture's device texture.
struct TextureShape
{
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint32_t levels = 1;
    // Top levels of the source left out.
    std::uint32_t skip = 0;
};

// Shapes a source of `width` x `height` with `stored_levels` levels (0:
// one image, any number of levels may be made) for the device's caps:
// quality skip, aspect limit, powers of two, whole DXT blocks, square only,
// the maximum size, and levels down to a shorter side of 4.
TextureShape simple_texture_shape(const plat::d3d9::DeviceCaps& caps, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t stored_levels, std::uint32_t skip, plat::d3d9::Format format);
// The edge and level count of a cube texture (levels down to 1 x 1, at
// most the stored levels).
TextureShape cube_texture_shape(const plat::d3d9::DeviceCaps& caps, std::uint32_t width, std::uint32_t height,
                                std::uint32_t stored_levels, plat::d3d9::Format format);

// What a texture construction needs from the device.
struct TextureContext
{
    plat::d3d9::ResourceDevice* resources = nullptr;
    plat::d3d9::DeviceCaps caps;
    // The layer's format answers for usage 0 textures.
    FormatCheck check;
    // Fill a system-memory copy and move it into a DEFAULT texture, for
    // textures whose group is not managed.
    bool default_pool = false;
};

// The device texture of an image: quality `skip`, `managed` from the
// texture's group. Throws D3DCallFailedException with "Could not load
// texture because IDirect3D9::CreateTexture call failed." (or the LockRect
// text) and CapabilityViolationException from the format choice.
std::unique_ptr<plat::d3d9::LayerTexture> make_simple_texture(const TextureContext& context,
                                                              ImageProducer& producer, std::uint32_t skip,
                                                              bool managed);
// The device cube texture of an engine cube texture (faces without a
// producer are read from the first producer's images). Throws
// CapabilityViolationException without cube-map support or without a first
// face, and as make_simple_texture.
std::unique_ptr<plat::d3d9::LayerTexture> make_cube_texture(const TextureContext& context, CubicTexture& texture);

// The device sides of image textures: made once from their producers when
// they are first resolved, never updated afterwards (an engine texture whose
// image changes is shown anew once its device texture is released and
// resolved again).
class D3DImageTexture : public D3DTvxTexture
{
  public:
    explicit D3DImageTexture(std::unique_ptr<plat::d3d9::LayerTexture> texture) : texture_(std::move(texture)) {}
    plat::d3d9::LayerTexture* base_texture() override { return texture_.get(); }

  private:
    std::unique_ptr<plat::d3d9::LayerTexture> texture_;
};
class D3DSimpleTexture : public D3DImageTexture
{
  public:
    using D3DImageTexture::D3DImageTexture;
};
class D3DCubicTexture : public D3DImageTexture
{
  public:
    using D3DImageTexture::D3DImageTexture;
};
// Volume textures get no layer object: binding one binds nothing.
class D3DVolumetricTexture : public D3DImageTexture
{
  public:
    D3DVolumetricTexture() : D3DImageTexture(nullptr) {}
};

} // namespace tvx::wd3d
