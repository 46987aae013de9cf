/*
 * Keeps Direct3D textures up to date with images that change. D3DVideoTexture and
 * D3DUpdatableTexture remember the version they copied last and record a new one after the copy
 * has succeeded, so an exception leaves the work to the next update. D3DBackBufferCopyTexture has
 * no such check: it reads the back buffer into one vector, crops or pads it into another and
 * writes that to its render target. Failed layer calls for creating, locking and copying are
 * thrown as D3DCallFailedException, while clear gives up quietly.
 */
#include "d3d9/video_textures.h"

#include "d3d9/d3d_errors.h"
#include "platform/d3d9/layer.h"
#include "render/image/pixel_format.h"
#include "scene/texture.h"
#include "scene/video_texture.h"

#include <algorithm>
#include <cstring>

namespace tvx::wd3d {

namespace pd = plat::d3d9;

D3DVideoTexture::D3DVideoTexture(pd::ResourceDevice& resources, const VideoTexture& video)
    : resources_(resources)
{
    create(video);
}

void D3DVideoTexture::create(const VideoTexture& video)
{
    // A zero size becomes 1, so the layer is not asked for an empty texture.
    width_ = std::max(video.info.width, 1u);
    height_ = std::max(video.info.height, 1u);
    // Stays zero if creation fails, so that memory_size reports no bytes for a texture that was
    // not made.
    frame_bytes_ = 0;
    // Made before the old texture goes, so that stages showing the old one
    // see another layer texture.
    std::unique_ptr<pd::LayerTexture> made;
    const pd::Result result =
        resources_.create_texture(width_, height_, 1, 0, pd::Format::x8r8g8b8, pd::Pool::managed, &made);
    texture_ = std::move(made);
    if (pd::failed(result) || !texture_)
        throw D3DCallFailedException("Failure creating texture mem texture for video",
                                     pd::failed(result) ? result : pd::error_invalid_call);
    frame_bytes_ = width_ * height_ * 4;
}

void D3DVideoTexture::update(Texture& texture)
{
    if (texture.type_id() != tvx::type_ids::video_texture)
        return;
    const auto& video = static_cast<const VideoTexture&>(texture);
    // The frame of another video texture that shares this one is not the
    // frame shown, whatever its version.
    if (video.creation_serial() == copied_serial_ && video.version == copied_version_)
        return;
    // Another video of another size: a texture of the new size.
    if (std::max(video.info.width, 1u) != width_ || std::max(video.info.height, 1u) != height_)
        create(video);
    pd::LockedRect locked;
    if (pd::Result result = texture_->lock_rect(0, 0, &locked, pd::lock_discard); pd::failed(result))
        throw D3DCallFailedException("Failure locking surface for video blit", result);
    const std::size_t row = std::size_t(width_) * 4;
    // Counts whole rows: at width 4 a row is 16 bytes, so a buffer of 40 bytes holds 2 rows and
    // the last 8 bytes are ignored. At height 4, rows 2 and 3 are then zeroed.
    const std::size_t rows = std::min<std::size_t>(height_, video.pixels.size() / row);
    auto* out = static_cast<std::uint8_t*>(locked.bits);
    for (std::size_t y = 0; y < height_; ++y) {
        // Source rows are packed, while target rows lie a pitch apart that may be larger than the
        // row, so one copy of the whole frame would shear the image.
        if (y < rows)
            std::memcpy(out + y * std::size_t(locked.pitch), video.pixels.data() + y * row, row);
        else
            std::memset(out + y * std::size_t(locked.pitch), 0, row);
    }
    if (pd::Result result = texture_->unlock_rect(0, 0); pd::failed(result))
        throw D3DCallFailedException("Failure unlocking texture after video blit", result);
    copied_serial_ = video.creation_serial();
    copied_version_ = video.version;
}

namespace {

// Opens a producer for the length of a scope (finished on errors too).
struct OpenProducer
{
    explicit OpenProducer(ImageProducer* opened) : producer(opened)
    {
        if (producer)
            producer->parse();
    }
    ~OpenProducer()
    {
        if (producer)
            producer->finish();
    }
    // A copy would call finish a second time for a single parse.
    OpenProducer(const OpenProducer&) = delete;
    OpenProducer& operator=(const OpenProducer&) = delete;
    ImageProducer* producer;
};

} // namespace

D3DUpdatableTexture::D3DUpdatableTexture(pd::ResourceDevice& resources, const FormatCheck& check,
                                         UpdatableTexture& texture, bool triple_buffered)
    : texture_(texture)
{
    ImageInfo info;
    {
        // The information is copied while the producer is open, and the block ends before the
        // first texture is made, so the producer is finished by then.
        OpenProducer open(texture.producer);
        info = *texture.image_info();
    }
    // A texture whose image is not known yet shows one black texel.
    if (!texture.producer || info.format == pixel_formats::none)
        info.format = pixel_formats::a8r8g8b8;
    const auto [format, engine_format] = choose_format(check, info.format);
    // Holds the format chosen for the layer, not the image's own, because update passes this to
    // read_level as the form to write.
    request_ = ImageInfo{engine_format, std::max(info.width, 1u), std::max(info.height, 1u)};
    for (int i = 0; i < (triple_buffered ? 3 : 1); ++i) {
        std::unique_ptr<pd::LayerTexture> made;
        const pd::Result result =
            resources.create_texture(request_.width, request_.height, 1, 0, format, pd::Pool::managed, &made);
        if (pd::failed(result) || !made)
            throw D3DCallFailedException("Could not create texture because IDirect3D9::CreateTexture call failed.",
                                         pd::failed(result) ? result : pd::error_invalid_call);
        textures_.push_back(std::move(made));
    }
}

void D3DUpdatableTexture::update(Texture&)
{
    if (texture_.version == copied_version_)
        return;
    if (!texture_.producer)
        return;
    OpenProducer open(texture_.producer);
    // With three textures the first update fills number 1, then 2, then 0. With one, the result
    // stays 0 and the shown texture itself is rewritten.
    const std::uint32_t next = (current_ + 1) % std::uint32_t(textures_.size());
    pd::LayerTexture& target = *textures_[next];
    pd::LockedRect locked;
    if (pd::Result result = target.lock_rect(0, 0, &locked, pd::lock_discard); pd::failed(result))
        throw D3DCallFailedException("LockRect failed in D3DUpdatableTexture", result);
    // The producer writes packed rows, converted to the texture's format
    // and resampled to its size when its image has another one.
    try {
        texture_.producer->read_level(locked.bits, nullptr, request_);
    } catch (...) {
        // Unlocked before the error goes on, or the next update would meet a texture that is still
        // locked.
        target.unlock_rect(0, 0);
        throw;
    }
    target.unlock_rect(0, 0);
    // Switched after the write, so base_texture goes on returning the previous texture when
    // filling the next one fails.
    current_ = next;
    copied_version_ = texture_.version;
}

D3DBackBufferCopyTexture::D3DBackBufferCopyTexture(pd::GraphicsDevice& device, const FormatCheck& check,
                                                   std::uint32_t width, std::uint32_t height)
    : device_(device), width_(std::max(width, 1u)), height_(std::max(height, 1u))
{
    const auto [format, engine_format] = choose_format(check, pixel_formats::a8r8g8b8);
    (void)engine_format;
    // A device without resources ends in the same exception as a failed call. The default pool is
    // needed because Direct3D 9 accepts render targets in no other.
    pd::ResourceDevice* resources = device.resources();
    const pd::Result result =
        resources ? resources->create_texture(width_, height_, 1, pd::usage_render_target, format,
                                              pd::Pool::default_pool, &texture_)
                  : pd::error_invalid_call;
    if (pd::failed(result) || !texture_)
        throw D3DCallFailedException("CreateTexture() failed in D3DBackBufferCopyTexture.",
                                     pd::failed(result) ? result : pd::error_invalid_call);
}

void D3DBackBufferCopyTexture::update(Texture&)
{
    const pd::PresentParameters& parameters = device_.parameters();
    const std::uint32_t source_width = parameters.back_buffer_width, source_height = parameters.back_buffer_height;
    back_buffer_.resize(std::size_t(source_width) * source_height * 4);
    if (pd::Result result = device_.read_back_buffer(back_buffer_.data(), std::int32_t(source_width * 4));
        pd::failed(result))
        throw D3DCallFailedException("StretchRect() failed in D3DBackBufferCopyTexture.", result);
    const std::uint32_t width = std::min(width_, source_width), height = std::min(height_, source_height);
    // Zeroed first, so texels past the back buffer's edge keep nothing of an earlier frame. An 80
    // by 60 back buffer and a 100 by 50 texture share 80 by 50, which leaves 20 columns of zeros
    // on the right.
    pixels_.assign(std::size_t(width_) * height_ * 4, 0);
    for (std::uint32_t y = 0; y < height; ++y)
        std::memcpy(pixels_.data() + std::size_t(y) * width_ * 4, back_buffer_.data() + std::size_t(y) * source_width * 4,
                    std::size_t(width) * 4);
    // Reset before the write: should that fail, clear must not take the content for its last fill
    // and skip the new one.
    cleared_ = false;
    if (pd::Result result = device_.resources()->write_texture(*texture_, 0, 0, pixels_.data()); pd::failed(result))
        throw D3DCallFailedException("StretchRect() failed in D3DBackBufferCopyTexture.", result);
}

void D3DBackBufferCopyTexture::clear(std::uint32_t argb)
{
    // The texture still holds the last fill when no copy came since and
    // the colour is the same.
    if (cleared_ && cleared_colour_ == argb)
        return;
    pd::ResourceDevice* resources = device_.resources();
    // On failure the flag and the colour stay as they were, so a later call with this colour tries
    // again.
    if (!resources || pd::failed(resources->fill_texture(*texture_, 0, 0, argb)))
        return;
    cleared_ = true;
    cleared_colour_ = argb;
}

} // namespace tvx::wd3d
