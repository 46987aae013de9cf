#pragma once
// How engine textures become device textures. Each engine texture is
// linked, on first use, to one device texture (its `device_object`), made
// by the class its exact type id names; textures read from the same image
// files share one device texture, which lives until the last texture
// linked to it is released. Render targets are listed so that the device
// can clear them after every frame and after every creation pass.
//
// The resolver also owns the device's built-in engine textures: the back
// buffer, its depth-stencil buffer, the copy of the back buffer that post
// effects sample, the normalisation cube map and a checker texture.
//
// A device reset drops every device texture (release_textures); engine
// textures resolve again on their next use, and the resource manager's
// creation pass makes the registered ones again.

#include "d3d9/builtin_textures.h"
#include "d3d9/device_textures.h"
#include "d3d9/render_targets.h"
#include "render/image/image_producer.h"
#include "scene/texture.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tvx {
class RenderSettings;
} // namespace tvx

namespace tvx::wd3d {

class D3DRenderDevice;
class D3DBackBufferCopyTexture;

// Image textures not in a managed texture group are filled through a
// system-memory copy into the default pool while this is set (outside the
// editor); otherwise every image texture is managed.
inline bool default_pool_textures = false;

// Whether the settings record makes a texture group managed: its
// "texture_managed_" + group boolean; false without a group, a record or
// the setting.
bool texture_group_managed(const RenderSettings* settings, const script::idstring& group);

// What engine textures share a device texture by: the file of a simple
// texture's image parser (whatever the texture's group), the files of a
// cube texture's faces (empty when a face does not come from a file), the
// file of the video a video texture shows, or "<no video assigned>" when it
// has no open video; empty (never shared) for every other texture.
std::string sharing_key(Texture& texture);

class D3DTextureResolver
{
  public:
    explicit D3DTextureResolver(D3DRenderDevice& device);
    ~D3DTextureResolver();
    D3DTextureResolver(const D3DTextureResolver&) = delete;
    D3DTextureResolver& operator=(const D3DTextureResolver&) = delete;

    // The texture's device texture, made on first use; null for a texture
    // of a kind without one (nothing is linked then). A failing creation
    // throws (D3DCallFailedException, CapabilityViolationException) and
    // links nothing.
    D3DTvxTexture* resolve(Texture& texture);
    // Unlinks the texture; its device texture goes with its last user.
    // Answers whether it went. A texture never resolved is left alone.
    bool release_texture(Texture* texture);
    // Before a device reset or the device's release: unlinks every texture
    // and destroys every device texture.
    void release_textures();
    // Clears the listed render targets (all, or those without
    // disable_clear) to transparent black (depth ones to depth 1, stencil
    // 0), and the back-buffer copy, when one was made, to the clear
    // colour; the device's targets and viewport stay as they were.
    void clear_render_targets(bool all);
    // The shared device textures with their memory sizes, largest first.
    std::vector<std::pair<std::string, std::uint32_t>> report_textures() const;

    // Bytes the device textures count (video frames).
    std::uint32_t texture_memory() const;
    std::size_t linked_count() const { return device_textures_.size(); }
    std::size_t shared_count() const { return shared_.size(); }
    std::size_t render_target_count() const { return render_targets_.size(); }

    // The device's own textures.
    BackBufferTexture& back_buffer() { return back_buffer_; }
    DepthStencilTexture& depth_stencil() { return depth_stencil_; }
    BackBufferCopyTexture& back_buffer_copy() { return back_buffer_copy_; }
    CubicTexture& normalization_cube() { return normalization_cube_; }
    SimpleTexture& checker() { return checker_; }
    // Follows the back buffer's format and size.
    void set_back_buffer_description(const ImageInfo& description);

    // The texture statistics words: device textures made, their bytes
    // (video frames) and render targets made since the last
    // release_textures; the fourth stays 0.
    const std::array<std::uint32_t, 4>& statistics() const { return statistics_; }

  private:
    D3DTvxTexture* make(Texture& texture);
    void link(Texture& texture, D3DTvxTexture* wrapper, const std::string& key);
    void destroy(D3DTvxTexture* wrapper);

    D3DRenderDevice& device_;
    std::map<Texture*, D3DTvxTexture*> device_textures_;
    std::map<std::string, D3DTvxTexture*> shared_;
    std::vector<std::pair<SimpleRenderTarget*, D3DSimpleRenderTarget*>> render_targets_;
    D3DBackBufferCopyTexture* current_copy_ = nullptr;
    std::array<std::uint32_t, 4> statistics_{};

    // The built-in textures go before the maps they may still be looked up
    // in.
    std::array<NormalizeImageGenerator, 6> normalize_faces_;
    CheckerTextureProducer checker_producer_;
    BackBufferTexture back_buffer_;
    DepthStencilTexture depth_stencil_;
    BackBufferCopyTexture back_buffer_copy_;
    CubicTexture normalization_cube_;
    SimpleTexture checker_;
};

// The resolver's resolve, for code that has the resolver at hand.
inline D3DTvxTexture* resolve_device_texture(D3DTextureResolver& resolver, Texture& texture)
{
    return resolver.resolve(texture);
}

} // namespace tvx::wd3d
