#pragma once
// Device textures whose content changes while the game runs: video frames,
// textures the program rewrites (lightmaps), and the copy of the back
// buffer that post effects sample. Each refreshes in `update`, which every
// binding to a stage calls: video and updatable textures only when their
// engine texture's version moved on, the back-buffer copy every time.
//
// Several video textures may share one device texture (all those without
// a video, or those showing one file): it shows the frame of the video
// texture bound last, and holds no reference to any of them.

#include "d3d9/device_textures.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tvx {
class UpdatableTexture;
class VideoTexture;
} // namespace tvx

namespace plat::d3d9 {
class GraphicsDevice;
}

namespace tvx::wd3d {

class D3DVideoTexture : public D3DTvxTexture
{
  public:
    // An X8R8G8B8 texture of the video texture's size. Throws
    // D3DCallFailedException "Failure creating texture mem texture for
    // video".
    D3DVideoTexture(plat::d3d9::ResourceDevice& resources, const VideoTexture& video);
    plat::d3d9::LayerTexture* base_texture() override { return texture_.get(); }
    // Copies the frame of `texture` (a video texture; any other kind leaves
    // the content as it is) unless it is the frame copied last: the same
    // video texture at the same version. A texture of another size gets a
    // layer texture of its size first, and a frame buffer shorter than the
    // size fills only the rows it holds.
    void update(Texture& texture) override;
    std::uint32_t memory_size() const override { return frame_bytes_; }

  private:
    void create(const VideoTexture& video);

    plat::d3d9::ResourceDevice& resources_;
    // The video texture and the version copied last (0: none yet).
    std::uint64_t copied_serial_ = 0;
    std::uint32_t copied_version_ = 0;
    std::uint32_t frame_bytes_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::unique_ptr<plat::d3d9::LayerTexture> texture_;
    std::vector<std::uint8_t> staging_;
};

class D3DUpdatableTexture : public D3DTvxTexture
{
  public:
    // Opens the texture's producer for its image information and makes one
    // texture, or three used in turn with `triple_buffered`, of that size
    // in the format the layer takes for the image's pixel format; no pixels
    // are written yet. Throws D3DCallFailedException "Could not create
    // texture because IDirect3D9::CreateTexture call failed." and
    // CapabilityViolationException from the format choice.
    D3DUpdatableTexture(plat::d3d9::ResourceDevice& resources, const FormatCheck& check, UpdatableTexture& texture,
                        bool triple_buffered);
    plat::d3d9::LayerTexture* base_texture() override { return textures_[current_].get(); }
    // For a new version: lets the producer read its image, at the size
    // and in the format the textures were made with, into the texture in
    // use (the next one of three with triple buffering). A texture without
    // a producer keeps what it shows. The texture followed is the one it
    // was made for: an updatable texture is never shared.
    void update(Texture& texture) override;
    std::uint32_t current() const { return current_; }

  private:
    UpdatableTexture& texture_;
    // The image as the textures hold it: the chosen format, the size.
    ImageInfo request_;
    std::vector<std::unique_ptr<plat::d3d9::LayerTexture>> textures_;
    std::uint32_t current_ = 0;
    std::uint32_t copied_version_ = 0;
};

class D3DBackBufferCopyTexture : public D3DTvxTexture
{
  public:
    // A render-target texture of the size; A8R8G8B8 or X8R8G8B8, as the
    // layer takes them for render targets. Throws D3DCallFailedException
    // "CreateTexture() failed in D3DBackBufferCopyTexture.".
    D3DBackBufferCopyTexture(plat::d3d9::GraphicsDevice& device, const FormatCheck& render_target_check,
                             std::uint32_t width, std::uint32_t height);
    plat::d3d9::LayerTexture* base_texture() override { return texture_.get(); }
    // Copies the back buffer (the part both share when the sizes differ).
    // Throws D3DCallFailedException "StretchRect() failed in
    // D3DBackBufferCopyTexture." when the back buffer cannot be read.
    void update(Texture& texture) override;
    // Fills the copy with one colour (A8R8G8B8) on the device; nothing to
    // do when it was filled with that colour and no copy was taken since.
    void clear(std::uint32_t argb);

  private:
    plat::d3d9::GraphicsDevice& device_;
    std::unique_ptr<plat::d3d9::LayerTexture> texture_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::vector<std::uint8_t> back_buffer_;
    std::vector<std::uint8_t> pixels_;
    // Whether the texture holds the fill of cleared_colour_ (false until
    // the first fill, and after each copy).
    bool cleared_ = false;
    std::uint32_t cleared_colour_ = 0;
};

} // namespace tvx::wd3d
