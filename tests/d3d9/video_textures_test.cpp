// Textures refreshed while the game runs, on the recording layer: video
// frames (also of videos that change size), rewritten textures with triple
// buffering and format conversion, and the back-buffer copy.

#include "d3d9/video_textures.h"

#include "d3d9/d3d_errors.h"
#include "platform/d3d9/recording_layer.h"
#include "platform/d3d9/recording_resources.h"
#include "scene/render_targets.h"
#include "scene/texture.h"
#include "scene/video_texture.h"
#include "render/image/image_producer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace tvx;
using namespace tvx::wd3d;
namespace pd = plat::d3d9;

class VideoTexturesTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        direct3d = pd::create_recording_direct3d(journal);
        pd::PresentParameters parameters;
        parameters.back_buffer_width = 8;
        parameters.back_buffer_height = 4;
        ASSERT_EQ(direct3d->create_device(0, pd::device_type_hal, nullptr, 0, parameters, &device), pd::ok);
        resources = device->resources();
    }

    std::vector<std::uint8_t> level(pd::LayerTexture* texture)
    {
        std::vector<std::uint8_t> bytes;
        EXPECT_EQ(resources->read_texture(*texture, 0, 0, &bytes), pd::ok);
        return bytes;
    }

    static pd::Result accept(pd::Format format, std::vector<pd::Format> accepted)
    {
        return std::find(accepted.begin(), accepted.end(), format) != accepted.end() ? pd::ok
                                                                                      : pd::error_not_available;
    }

    std::shared_ptr<pd::RecordingJournal> journal = pd::make_recording_journal();
    std::unique_ptr<pd::Direct3D> direct3d;
    std::unique_ptr<pd::GraphicsDevice> device;
    pd::ResourceDevice* resources = nullptr;
    VideoTextureRegistry registry;
};

TEST_F(VideoTexturesTest, VideoFramesCopyOncePerVersion)
{
    VideoTexture video(4, 2);
    D3DVideoTexture texture(*resources, video);
    EXPECT_EQ(texture.memory_size(), 32u);
    for (std::size_t i = 0; i < video.pixels.size(); ++i)
        video.pixels[i] = std::uint8_t(i);
    texture.update(video);
    EXPECT_EQ(level(texture.base_texture()), video.pixels);
    // Pixels changed without a new version are not copied.
    const std::vector<std::uint8_t> shown = video.pixels;
    std::fill(video.pixels.begin(), video.pixels.end(), 0xEE);
    texture.update(video);
    EXPECT_EQ(level(texture.base_texture()), shown);
    ++video.version;
    texture.update(video);
    EXPECT_EQ(level(texture.base_texture()), video.pixels);
}

TEST_F(VideoTexturesTest, AVideoOfAnotherSizeGetsATextureOfThatSize)
{
    VideoTexture video(4, 2);
    D3DVideoTexture texture(*resources, video);
    texture.update(video);
    // Another, larger video: the frame never runs past the texture.
    video.info.width = 16;
    video.info.height = 8;
    video.pixels.assign(16 * 8 * 4, 0x5A);
    ++video.version;
    texture.update(video);
    EXPECT_EQ(texture.base_texture()->desc().width, 16u);
    EXPECT_EQ(texture.base_texture()->desc().height, 8u);
    EXPECT_EQ(texture.memory_size(), 16u * 8 * 4);
    EXPECT_EQ(level(texture.base_texture()), video.pixels);
    // A frame buffer shorter than its size fills the rows it has.
    video.pixels.assign(16 * 4 * 3, 0x11);
    ++video.version;
    texture.update(video);
    const std::vector<std::uint8_t> stored = level(texture.base_texture());
    EXPECT_EQ(stored[16 * 4 * 3 - 1], 0x11);
    EXPECT_EQ(stored[16 * 4 * 3], 0x00);
}

// An image in memory that checks it is read only while open and counts
// how often it is opened and read.
class MemoryImage : public ImageProducer
{
  public:
    MemoryImage(std::uint32_t format, std::uint32_t width, std::uint32_t height)
        : info{format, width, height}, pixels(image_bytes(info))
    {}
    void parse() override
    {
        EXPECT_FALSE(open);
        open = true;
        ++opened;
    }
    void finish() override
    {
        EXPECT_TRUE(open);
        open = false;
    }
    void image_info(ImageInfo& out) override { out = info; }
    void read_level(void* destination, std::uint32_t* palette, const ImageInfo& requested) override
    {
        EXPECT_TRUE(open);
        EXPECT_EQ(palette, nullptr);
        ++reads;
        last_request = requested;
        deliver_image(pixels.data(), info, destination, nullptr, requested, "memory");
    }

    ImageInfo info;
    std::vector<std::uint8_t> pixels;
    bool open = false;
    int opened = 0;
    int reads = 0;
    ImageInfo last_request;
};

TEST_F(VideoTexturesTest, UpdatableTexturesReadTheirProducerOncePerVersion)
{
    MemoryImage image(pixel_formats::a8r8g8b8, 2, 2);
    UpdatableTexture lightmap(&image);
    auto argb = [](pd::Format format) { return accept(format, {pd::Format::a8r8g8b8}); };
    D3DUpdatableTexture single(*resources, argb, lightmap, false);
    // Made with the producer opened and closed for its information, no
    // pixels read yet.
    EXPECT_EQ(image.opened, 1);
    EXPECT_FALSE(image.open);
    EXPECT_EQ(image.reads, 0);
    D3DUpdatableTexture triple(*resources, argb, lightmap, true);
    std::vector<std::uint32_t> order;
    for (int i = 0; i < 4; ++i) {
        ++lightmap.version;
        image.pixels.assign(image.pixels.size(), std::uint8_t(i + 1));
        single.update(lightmap);
        triple.update(lightmap);
        triple.update(lightmap);
        order.push_back(triple.current());
        EXPECT_EQ(level(triple.base_texture()), image.pixels);
        EXPECT_EQ(single.current(), 0u);
    }
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 0, 1}));
    EXPECT_EQ(level(single.base_texture()), image.pixels);
    // One read per version and texture, each with the producer open.
    EXPECT_EQ(image.reads, 8);
    EXPECT_FALSE(image.open);
    EXPECT_EQ(image.last_request, (ImageInfo{pixel_formats::a8r8g8b8, 2, 2}));
    // Pixels rewritten without a new version are not read.
    image.pixels.assign(image.pixels.size(), 0xEE);
    single.update(lightmap);
    EXPECT_EQ(image.reads, 8);

    // An image that grows is read at the size the texture was made with.
    image.info = {pixel_formats::a8r8g8b8, 4, 4};
    image.pixels.assign(4 * 4 * 4, 0x33);
    ++lightmap.version;
    single.update(lightmap);
    EXPECT_EQ(image.last_request, (ImageInfo{pixel_formats::a8r8g8b8, 2, 2}));
    EXPECT_EQ(level(single.base_texture()), std::vector<std::uint8_t>(2 * 2 * 4, 0x33));

    // A layer without 24-bit textures stores R8G8B8 images as X8R8G8B8.
    MemoryImage rgb_image(pixel_formats::r8g8b8, 2, 1);
    rgb_image.pixels = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    UpdatableTexture rgb(&rgb_image);
    ++rgb.version;
    D3DUpdatableTexture converted(*resources, [](pd::Format f) { return accept(f, {pd::Format::x8r8g8b8}); }, rgb,
                                  false);
    converted.update(rgb);
    const std::vector<std::uint8_t> stored = level(converted.base_texture());
    ASSERT_EQ(stored.size(), 8u);
    EXPECT_EQ(stored[0], 0x10);
    EXPECT_EQ(stored[4], 0x40);
    EXPECT_EQ(stored[6], 0x60);

    // A texture without a producer is made and keeps what it shows.
    UpdatableTexture unwired;
    D3DUpdatableTexture empty(*resources, argb, unwired, true);
    ++unwired.version;
    EXPECT_NO_THROW(empty.update(unwired));
    EXPECT_EQ(empty.current(), 0u);
}

TEST_F(VideoTexturesTest, BackBufferCopiesFollowEveryBinding)
{
    auto targets = [](pd::Format format) {
        return pd::layer_accepts_format(pd::usage_render_target, pd::ResourceType::texture, format, false)
                   ? pd::ok
                   : pd::error_not_available;
    };
    BackBufferCopyTexture engine_copy;
    D3DBackBufferCopyTexture copy(*device, targets, 8, 4);
    ASSERT_EQ(device->clear(0, nullptr, pd::clear_target, 0x11223344u, 1.0f, 0), pd::ok);
    copy.update(engine_copy);
    std::vector<std::uint8_t> stored = level(copy.base_texture());
    EXPECT_EQ(stored[0], 0x44);
    EXPECT_EQ(stored[3], 0x11);
    ASSERT_EQ(device->clear(0, nullptr, pd::clear_target, 0xFF000000u, 1.0f, 0), pd::ok);
    copy.update(engine_copy);
    EXPECT_EQ(level(copy.base_texture())[0], 0x00);
    // A copy larger than the back buffer takes the part both share.
    D3DBackBufferCopyTexture larger(*device, targets, 16, 16);
    larger.update(engine_copy);
    stored = level(larger.base_texture());
    EXPECT_EQ(stored[3], 0xFF);
    EXPECT_EQ(stored[7 * 4 + 3], 0xFF);
    EXPECT_EQ(stored[8 * 4 + 3], 0x00); // row 0 ends with the back buffer's
    EXPECT_EQ(stored[(16 * 5) * 4 + 3], 0x00);
}

} // namespace
