#pragma once
// Video textures: textures whose pixels are the current frame of a playing
// video, and the process-wide pool that drives them.
//
// A video texture keeps a CPU copy of the frame (X8R8G8B8, width x height,
// rows of width x 4 bytes) and a version that the render device watches to
// refresh its own texture. The registry holds every live video texture and
// a pool of textures of fixed sizes read from a settings file; a GUI video
// widget borrows the smallest pooled texture that holds its video and gives
// it back when it stops. Once per frame the registry advances every playing
// video and copies new frames, or pauses them all while the game is paused.
//
// Sets of textures are kept in creation order, so runs are deterministic.

#include "scene/texture.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tvx {

class SoundDevice;
class VirtualFileSystem;

// What a video texture needs of the video it shows (a video stream).
class VideoFrameSource
{
  public:
    virtual ~VideoFrameSource() = default;
    // The video's size in pixels; 0 when none is open.
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    virtual bool is_open() const = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    // True when a new frame has been decoded.
    virtual bool advance() = 0;
    // Copies the current frame into rows `pitch` bytes apart in an engine
    // pixel format; false when it copied nothing.
    virtual bool copy_frame(std::uint8_t* destination, std::int32_t pitch, std::uint32_t pixel_format) = 0;
    // The file the video was opened from (empty when not known); the render
    // device shares one texture among the video textures showing a file.
    virtual std::string video_file() const { return {}; }
};

class VideoTexture : public WithTypeId<type_ids::video_texture, Texture>, public VersionedObject
{
  public:
    // Largest side of a video texture.
    static constexpr std::uint32_t max_side = 8192;

    // A pool texture of the size, without video. Throws ErrorWithCStack
    // when no registry exists or a side is outside 1 to 8192.
    VideoTexture(std::uint32_t width, std::uint32_t height);
    // A texture for one video: the smallest powers of two that hold it.
    explicit VideoTexture(VideoFrameSource* video);
    ~VideoTexture() override;
    // Video textures cannot be stored: both throw std::runtime_error.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    const ImageInfo* image_info() override { return &info; }

    // Shows the video (null: none). A video larger than the texture throws
    // std::runtime_error "[VideoTexture] Attempt to assign video of
    // incompatible size to VideoTexture" and leaves the texture without
    // video; otherwise the version goes up by one.
    void set_video(VideoFrameSource* video);

    ImageInfo info;
    VideoFrameSource* video = nullptr;
    std::vector<std::uint8_t> pixels;
    std::uint32_t widget_value = 0;
    // Kept by the GUI video widgets that show the texture.
    std::vector<const void*> users;
    // The sound device a GUI video on a workspace placed in the world gives
    // its texture; null until one is given, and again when the texture goes
    // back to the pool. Not owned.
    SoundDevice* sound_device = nullptr;
};

class VideoTextureRegistry
{
  public:
    // Becomes the process-wide registry; a second one throws ErrorWithCStack.
    VideoTextureRegistry();
    // Deletes the pooled textures; textures made for single videos must be
    // gone before.
    ~VideoTextureRegistry();
    VideoTextureRegistry(const VideoTextureRegistry&) = delete;
    VideoTextureRegistry& operator=(const VideoTextureRegistry&) = delete;

    // The process-wide registry, or null.
    static VideoTextureRegistry* instance();

    // Most bytes of pixels the pooled textures may hold together.
    static constexpr std::uint64_t max_pool_bytes = 512ull << 20;
    // The bound load_definitions keeps to (max_pool_bytes unless a test
    // lowers it).
    std::uint64_t pool_byte_limit = max_pool_bytes;

    // Fills the pool from an XML file of the files (null: nothing is read):
    // every element child of the root with both "size_x" and "size_y" makes
    // a texture of that size, handed to the render device. A missing file
    // leaves the pool as it is. A size outside 1 to 8192 throws
    // ErrorWithCStack naming the file before any texture of the file is
    // made. An element whose texture would take the pool past
    // pool_byte_limit is left out and reported as a problem naming the file
    // and its line; the others are made.
    void load_definitions(VirtualFileSystem* files, const std::string& path);
    // The free pooled texture of least area that holds the video (the first
    // of equal areas), now showing it; null when none fits.
    VideoTexture* texture_for_video(VideoFrameSource* video);
    // Gives a pooled texture back: no video, free again.
    void release_texture(VideoTexture* texture);
    // Once per frame while the game runs: resumes paused videos, advances
    // every open video and copies new frames.
    void update();
    // Once per frame while the game is paused: pauses every open video once.
    void pause_all();

    struct ByCreation
    {
        bool operator()(const VideoTexture* a, const VideoTexture* b) const
        {
            return a->creation_serial() < b->creation_serial();
        }
    };
    using TextureSet = std::set<VideoTexture*, ByCreation>;

    const TextureSet& all_textures() const { return all_; }
    const TextureSet& free_textures() const { return free_; }
    bool paused() const { return paused_; }

  private:
    friend class VideoTexture;

    TextureSet all_;
    TextureSet free_;
    // The pooled textures, owned.
    std::vector<VideoTexture*> pool_;
    bool paused_ = false;
};

} // namespace tvx
