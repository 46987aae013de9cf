/*
 * Keeps video frames in CPU memory and shares a pool of such textures among videos. A registry
 * must exist before a texture is constructed, because the constructors enter each texture in the
 * registry's set of all textures and the destructor takes it out. Pooled textures come from
 * load_definitions, leave the free set in texture_for_video and return to it through
 * release_texture. The per-frame calls walk the set of all textures, so textures made for a single
 * video are driven the same way as pooled ones.
 */
#include "scene/video_texture.h"

#include "render/device/render_device_holder.h"
#include "utility/error_with_c_stack.h"
#include "utility/problem_list.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tvx {

namespace {

VideoTextureRegistry* the_registry = nullptr;

// Both constructors call this first, so without a registry they throw before allocating pixels.
VideoTextureRegistry& registry()
{
    if (the_registry == nullptr)
        throw ErrorWithCStack("[VideoTexture] no video texture registry exists");
    return *the_registry;
}

// The 64-bit parameter takes the constructor's unsigned sides and the signed ones of a settings
// file unchanged, so a negative size fails the lower bound instead of turning into a large number.
bool valid_side(std::int64_t side)
{
    return side >= 1 && side <= VideoTexture::max_side;
}

// The smallest power of two at or above the side (the side is at most
// max_side).
std::uint32_t power_of_two_above(std::uint32_t side)
{
    // A side of 0 gives 1, 512 stays 512 and 640 gives 1024. The bound on the side matters: above
    // 2^31 the doubling would wrap to 0 and the loop would not end.
    std::uint32_t result = 1;
    while (result < side)
        result *= 2;
    return result;
}

} // namespace

// ---------------------------------------------------------------- texture

VideoTexture::VideoTexture(std::uint32_t width, std::uint32_t height)
{
    VideoTextureRegistry& pool = registry();
    if (!valid_side(width) || !valid_side(height))
        throw ErrorWithCStack("[VideoTexture] size " + std::to_string(width) + "x" + std::to_string(height) +
                              " is outside 1 to " + std::to_string(max_side));
    version = 1;
    info = {pixel_formats::x8r8g8b8, width, height};
    pixels.assign(std::size_t(width) * height * 4, 0);
    // Entered last, so that a throw from the steps above leaves no pointer to a texture that was
    // not completed.
    pool.all_.insert(this);
}

// A null source counts as 0x0 and gives a 1x1 texture. A 640x480 video gets 1024x512 pixels, so
// the texture can be larger than the frame in both directions.
VideoTexture::VideoTexture(VideoFrameSource* video_source)
{
    VideoTextureRegistry& pool = registry();
    const std::uint32_t video_width = video_source != nullptr ? video_source->width() : 0;
    const std::uint32_t video_height = video_source != nullptr ? video_source->height() : 0;
    if (video_width > max_side || video_height > max_side)
        throw ErrorWithCStack("[VideoTexture] video of " + std::to_string(video_width) + "x" +
                              std::to_string(video_height) + " is larger than " + std::to_string(max_side));
    version = 1;
    info = {pixel_formats::x8r8g8b8, power_of_two_above(video_width), power_of_two_above(video_height)};
    video = video_source;
    pixels.assign(std::size_t(info.width) * info.height * 4, 0);
    pool.all_.insert(this);
}

VideoTexture::~VideoTexture()
{
    // The sets find their entries through creation_serial(), so the texture must leave them here,
    // while it can still be asked for it. Erasing a texture that is not in the free set does
    // nothing.
    if (the_registry != nullptr) {
        the_registry->all_.erase(this);
        the_registry->free_.erase(this);
    }
}

void VideoTexture::load(Archive&, ReferenceMap&)
{
    throw std::runtime_error("VideoTexture::load() not implemented");
}

void VideoTexture::save(Archive&, ReferenceMap&) const
{
    throw std::runtime_error("VideoTexture::save() not implemented");
}

void VideoTexture::set_video(VideoFrameSource* source)
{
    // The size is checked before the video is kept, so that no later frame
    // can be larger than the pixels.
    video = nullptr;
    // Taking the video away leaves pixels and version alone, so the last frame stays in the
    // texture.
    if (source == nullptr)
        return;
    if (source->width() > info.width || source->height() > info.height)
        throw std::runtime_error(
            "[VideoTexture] Attempt to assign video of incompatible size to VideoTexture");
    video = source;
    ++version;
}

// ---------------------------------------------------------------- registry

VideoTextureRegistry::VideoTextureRegistry()
{
    if (the_registry != nullptr)
        throw ErrorWithCStack("[VideoTextureRegistry] a video texture registry exists already");
    the_registry = this;
}

VideoTextureRegistry::~VideoTextureRegistry()
{
    // The pool goes while the_registry still points here: each texture's destructor erases itself
    // from the sets through that pointer. Clearing it first would leave deleted textures in the
    // sets.
    for (VideoTexture* texture : pool_)
        delete texture;
    if (the_registry == this)
        the_registry = nullptr;
}

VideoTextureRegistry* VideoTextureRegistry::instance()
{
    return the_registry;
}

void VideoTextureRegistry::load_definitions(VirtualFileSystem* files, const std::string& path)
{
    if (files == nullptr || !files->exists(path))
        return;
    XMLDocument document;
    if (!document.load(path))
        return;
    // Every size is checked before any texture is made, so that a file that
    // is refused allocates nothing.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    // Textures pooled by earlier loads count against the limit too.
    std::uint64_t bytes = 0;
    for (const VideoTexture* texture : pool_)
        bytes += texture->pixels.size();
    for (XMLNode* child : document.children_of(XMLNode::elements)) {
        std::int32_t width = 0;
        std::int32_t height = 0;
        if (!child->read_int_parameter(width, "size_x") || !child->read_int_parameter(height, "size_y"))
            continue;
        if (!valid_side(width) || !valid_side(height))
            throw ErrorWithCStack("[VideoTextureRegistry] " + path + ": texture size " +
                                  std::to_string(width) + "x" + std::to_string(height) + " is outside 1 to " +
                                  std::to_string(VideoTexture::max_side));
        // A settings file could otherwise ask for far more memory than any
        // machine has (a hundred textures of the largest size take 25 GB).
        const std::uint64_t texture_bytes = std::uint64_t(width) * std::uint64_t(height) * 4;
        // Capping bytes at the limit keeps the unsigned subtraction from wrapping when the pool
        // already holds more than a lowered limit. At the default 512 MiB, two 8192x8192 textures
        // of 256 MiB each fit exactly and a third is left out. A refused size is not added to
        // bytes, so a smaller element later in the file may still fit.
        if (texture_bytes > pool_byte_limit - std::min(bytes, pool_byte_limit)) {
            report_problem(line_place(path, child->line()) + ": video texture of " + std::to_string(width) +
                           "x" + std::to_string(height) + " left out: the pool's textures would take more than " +
                           std::to_string(pool_byte_limit) + " bytes");
            continue;
        }
        bytes += texture_bytes;
        sizes.emplace_back(std::uint32_t(width), std::uint32_t(height));
    }
    for (const auto& [width, height] : sizes) {
        auto* texture = new VideoTexture(width, height);
        pool_.push_back(texture);
        render_device_upload_texture(texture);
        free_.insert(texture);
    }
}

VideoTexture* VideoTextureRegistry::texture_for_video(VideoFrameSource* video)
{
    if (video == nullptr)
        return nullptr;
    VideoTexture* best = nullptr;
    std::uint64_t best_area = 0;
    for (VideoTexture* texture : free_) {
        const ImageInfo& size = *texture->image_info();
        if (size.width < video->width() || size.height < video->height())
            continue;
        const std::uint64_t area = std::uint64_t(size.width) * size.height;
        // The strict comparison keeps the earliest created of equal areas, since the set runs in
        // creation order. For a 640x480 video, 1024x512 wins over 1024x1024.
        if (best == nullptr || area < best_area) {
            best = texture;
            best_area = area;
        }
    }
    if (best == nullptr)
        return nullptr;
    // The texture leaves the free set only after it has accepted the video; if set_video throws,
    // it remains available.
    best->set_video(video);
    free_.erase(best);
    return best;
}

void VideoTextureRegistry::release_texture(VideoTexture* texture)
{
    if (texture == nullptr)
        return;
    texture->set_video(nullptr);
    // Being a set, it holds the texture once even if it is released twice.
    free_.insert(texture);
}

void VideoTextureRegistry::update()
{
    // The flag is set by pause_all, so videos are resumed only in the first update after a pause,
    // before any of them is advanced.
    if (paused_) {
        for (VideoTexture* texture : all_)
            if (texture->video != nullptr && texture->video->is_open())
                texture->video->resume();
        paused_ = false;
    }
    for (VideoTexture* texture : all_) {
        VideoFrameSource* video = texture->video;
        // A video without a new frame leaves pixels and version untouched, so the version does not
        // announce a change.
        if (video == nullptr || !video->is_open() || !video->advance())
            continue;
        // A stream opened again on a larger video since it was assigned
        // must not write past the pixels.
        if (video->width() > texture->info.width || video->height() > texture->info.height)
            continue;
        // The pitch comes from the texture's width, not the video's: in a texture 1024 wide, rows
        // start 4096 bytes apart even for a 640 wide video.
        video->copy_frame(texture->pixels.data(), std::int32_t(texture->info.width * 4),
                          pixel_formats::x8r8g8b8);
        ++texture->version;
    }
}

void VideoTextureRegistry::pause_all()
{
    // Later calls during the same pause find the flag set and skip the loop; update clears it.
    if (!paused_)
        for (VideoTexture* texture : all_)
            if (texture->video != nullptr && texture->video->is_open())
                texture->video->pause();
    paused_ = true;
}

} // namespace tvx
