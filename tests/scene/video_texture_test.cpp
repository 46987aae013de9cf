// Video textures and their pool: best-fit selection, the size checks, and
// the per-frame update and pause of the videos they show.
#include "scene/video_texture.h"

#include "render/support/image_files.h"
#include "scene/object_database.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/problem_list.h"
#include "utility/virtual_file_system.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// A video of a fixed size whose frames are flat colours.
class FakeVideo : public tvx::VideoFrameSource
{
  public:
    FakeVideo(std::uint32_t w, std::uint32_t h) : w(w), h(h) {}
    std::uint32_t width() const override { return w; }
    std::uint32_t height() const override { return h; }
    bool is_open() const override { return open; }
    void pause() override { ++pauses; }
    void resume() override { ++resumes; }
    bool advance() override
    {
        // Counted even when there is no new frame, so a test can tell a video that was asked from
        // one that was passed over.
        ++advances;
        return new_frame;
    }
    bool copy_frame(std::uint8_t* destination, std::int32_t pitch, std::uint32_t format) override
    {
        EXPECT_EQ(format, 10u);
        // Only the video's own w * 4 bytes of each row are written, and rows start `pitch` bytes
        // apart. What lies to the right of the video in a wider texture is left as it was.
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w * 4; ++x)
                destination[y * std::uint32_t(pitch) + x] = colour;
        return true;
    }
    std::uint32_t w, h;
    bool open = true;
    bool new_frame = true;
    std::uint8_t colour = 0x5A;
    int pauses = 0, resumes = 0, advances = 0;
};

class VideoTextureTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Only one virtual file system may exist at a time. Skipping in SetUp also keeps the test
        // body from running, so the bodies can rely on `vfs` being set.
        if (tvx::Singleton<tvx::VirtualFileSystem>::exists())
            GTEST_SKIP() << "another virtual file system is alive";
        vfs = std::make_unique<tvx::VirtualFileSystem>();
        vfs->mount("", new tvx::DiskFileSystem(folder.root.string()), true);
    }

    void pool(const std::string& xml)
    {
        // The definitions are read back through the mounted folder, so errors and problem reports
        // name pool.xml. A further call adds to the same registry.
        folder.write("pool.xml", std::vector<std::uint8_t>(xml.begin(), xml.end()));
        registry.load_definitions(vfs.get(), "pool.xml");
    }

    // Members are destroyed in reverse order: the registry goes first, then the file system, and
    // the folder it reads from goes last.
    image_test::Folder folder;
    std::unique_ptr<tvx::VirtualFileSystem> vfs;
    tvx::VideoTextureRegistry registry;
};

TEST_F(VideoTextureTest, ThePooledTextureOfLeastAreaThatHoldsTheVideoIsChosen)
{
    pool("<pool><a size_x=\"512\" size_y=\"256\"/><b size_x=\"256\" size_y=\"256\"/><c size_x=\"64\"/>"
         "<d size_x=\"256\" size_y=\"256\"/></pool>");
    ASSERT_EQ(registry.free_textures().size(), 3u) << "an element with only size_x makes none";
    // The 200x100 video fits every pooled texture and must get a 256x256 one, of area 65536 and
    // not 131072. The 300x100 video is too wide for those and needs the 512x256 one.
    FakeVideo small(200, 100), wide(300, 100), too_wide(600, 100);
    tvx::VideoTexture* first = registry.texture_for_video(&small);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->image_info()->width, 256u);
    EXPECT_EQ(first->video, &small);
    // A new texture has version 1, and being given a video raises it to 2.
    EXPECT_EQ(first->version, 2u);
    // The first texture is in use now, so the same video gets the other one of equal area.
    tvx::VideoTexture* second = registry.texture_for_video(&small);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->image_info()->width, 256u);
    EXPECT_LT(first->creation_serial(), second->creation_serial()) << "the first of equal areas comes first";
    tvx::VideoTexture* third = registry.texture_for_video(&wide);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->image_info()->width, 512u);
    EXPECT_EQ(registry.texture_for_video(&too_wide), nullptr);
    registry.release_texture(third);
    EXPECT_EQ(third->video, nullptr);
    // The three textures had all been handed out; the released one is free again.
    EXPECT_EQ(registry.free_textures().size(), 1u);

    // A video of its own gets the powers of two that hold it.
    FakeVideo video(320, 240);
    tvx::VideoTexture own(&video);
    // Each side is rounded up by itself: 320 to 512 and 240 to 256. At 4 bytes a pixel that makes
    // 524288 bytes.
    EXPECT_EQ(*own.image_info(), (tvx::ImageInfo{10, 512, 256}));
    EXPECT_EQ(own.pixels.size(), 512u * 256u * 4u);

    // A video wider or taller than the largest texture gets none: its power
    // of two would pass what a texture may be (and for a side above 2^31
    // the search for it would never end).
    const std::size_t textures = registry.all_textures().size();
    // 8193 is one more than the largest side, tried once as the width and once as the height.
    for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{8193, 1}, {1, 8193}}) {
        FakeVideo huge(w, h);
        try {
            tvx::VideoTexture refused(&huge);
            ADD_FAILURE() << "a texture was made for a video of " << w << "x" << h;
        } catch (const tvx::ErrorWithCStack& error) {
            EXPECT_EQ(std::string(error.what()), "[VideoTexture] video of " + std::to_string(w) + "x" +
                                                     std::to_string(h) + " is larger than 8192");
        }
    }
    // A constructor that throws must leave nothing behind in the registry's set of textures.
    EXPECT_EQ(registry.all_textures().size(), textures);
}

TEST_F(VideoTextureTest, BadSizesAreRefused)
{
    EXPECT_THROW(pool("<pool><a size_x=\"0\" size_y=\"16\"/></pool>"), tvx::ErrorWithCStack);
    EXPECT_THROW(pool("<pool><a size_x=\"100000\" size_y=\"100000\"/></pool>"), tvx::ErrorWithCStack);
    EXPECT_THROW(pool("<pool><a size_x=\"-5\" size_y=\"16\"/></pool>"), tvx::ErrorWithCStack);
    // A missing file is no error and defines nothing. The check after it also shows that the three
    // refused files left no textures.
    registry.load_definitions(vfs.get(), "missing.xml");
    EXPECT_TRUE(registry.free_textures().empty());

    // A video larger than the texture is not kept, so no frame can overflow.
    tvx::VideoTexture texture(64, 32);
    // One pixel too wide with a fitting height, so a single side is enough to refuse it.
    FakeVideo big(65, 32);
    try {
        texture.set_video(&big);
        ADD_FAILURE() << "assigned";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "[VideoTexture] Attempt to assign video of incompatible size to VideoTexture");
    }
    EXPECT_EQ(texture.video, nullptr);
    // The refused video leaves the version as it was, and the update below must not ask that video
    // for a frame.
    EXPECT_EQ(texture.version, 1u);
    registry.update();
    EXPECT_EQ(big.advances, 0);
    tvx::Archive archive("video", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::ReferenceMap references;
    EXPECT_THROW(texture.save(archive, references), std::runtime_error);
    EXPECT_THROW(texture.load(archive, references), std::runtime_error);
}

// The pool keeps to its memory limit element by element: a texture that
// would pass it is left out and reported with its file and line, the ones
// before and after it that fit are made. A bad size still refuses the whole
// file before any texture is made.
TEST_F(VideoTextureTest, TexturesPastTheMemoryLimitAreLeftOutAndReported)
{
    EXPECT_EQ(registry.pool_byte_limit, tvx::VideoTextureRegistry::max_pool_bytes);
    // Room for two 16x16 textures and one 8x8: 2 * 1024 + 256 = 2304 bytes. The first two take
    // 2048, a third would make 3072 and is left out, and the 8x8 one then reaches the limit
    // exactly, which is still allowed.
    registry.pool_byte_limit = 2 * 16 * 16 * 4 + 8 * 8 * 4;
    std::vector<std::string> problems;
    const tvx::ProblemReporter earlier =
        tvx::set_problem_reporter([&problems](const std::string& p) { problems.push_back(p); });
    pool("<pool>\n<a size_x=\"16\" size_y=\"16\"/>\n<b size_x=\"16\" size_y=\"16\"/>\n"
         "<c size_x=\"16\" size_y=\"16\"/>\n<d size_x=\"8\" size_y=\"8\"/>\n</pool>");
    // The reporter refers to the local `problems`, so the earlier one is put back before that list
    // goes away.
    tvx::set_problem_reporter(earlier);
    EXPECT_EQ(problems, std::vector<std::string>{"pool.xml: line 4: video texture of 16x16 left out: the pool's"
                                                 " textures would take more than 2304 bytes"});
    std::vector<std::uint32_t> widths;
    for (tvx::VideoTexture* texture : registry.free_textures())
        widths.push_back(texture->image_info()->width);
    EXPECT_EQ(widths, (std::vector<std::uint32_t>{16, 16, 8}));

    // With the limit back at its usual value, the size of 0 is the only reason left to refuse the
    // next file.
    registry.pool_byte_limit = tvx::VideoTextureRegistry::max_pool_bytes;
    // A copy of the set, taken to show that even the valid 16x16 element standing before the bad
    // one makes no texture.
    tvx::VideoTextureRegistry::TextureSet before = registry.all_textures();
    try {
        pool("<pool><a size_x=\"16\" size_y=\"16\"/><b size_x=\"0\" size_y=\"1\"/></pool>");
        ADD_FAILURE() << "a size of 0 was read";
    } catch (const tvx::ErrorWithCStack& error) {
        EXPECT_NE(std::string(error.what()).find("pool.xml"), std::string::npos) << error.what();
    }
    EXPECT_EQ(registry.all_textures(), before);
}

TEST_F(VideoTextureTest, UpdateCopiesNewFramesAndPauseAllPausesOnce)
{
    tvx::VideoTexture texture(8, 4);
    registry.update();
    EXPECT_EQ(texture.version, 1u) << "nothing to show";
    FakeVideo video(4, 2);
    // The version goes up once for the new video and once more for the frame that the first update
    // copies, hence 2 and then 3.
    texture.set_video(&video);
    EXPECT_EQ(texture.version, 2u);
    registry.update();
    EXPECT_EQ(texture.version, 3u);
    EXPECT_EQ(texture.pixels[0], 0x5A);
    // A texture row is 8 * 4 = 32 bytes and a video row 4 * 4 = 16, so byte 47 is the last one of
    // the video's second row. Byte 16 is the first one to the right of the video and keeps its 0.
    EXPECT_EQ(texture.pixels[8 * 4 + 15], 0x5A) << "rows are width x 4 bytes apart";
    EXPECT_EQ(texture.pixels[16], 0) << "past the video's width";
    // The video is still open and showing, but without a new frame the version must stand still,
    // as the pixels have not changed.
    video.new_frame = false;
    registry.update();
    EXPECT_EQ(texture.version, 3u);

    registry.pause_all();
    // The second call finds the registry already paused and must not pause the video again.
    registry.pause_all();
    EXPECT_EQ(video.pauses, 1);
    EXPECT_TRUE(registry.paused());
    // The next update ends the pause by itself: it resumes the video and clears the paused state.
    registry.update();
    EXPECT_EQ(video.resumes, 1);
    EXPECT_FALSE(registry.paused());

    // A closed video is neither advanced nor paused.
    video.open = false;
    const int advances = video.advances;
    registry.update();
    registry.pause_all();
    EXPECT_EQ(video.advances, advances);
    EXPECT_EQ(video.pauses, 1);
    // The video is declared after the texture and so is destroyed first; the texture lets go of it
    // before that.
    texture.set_video(nullptr);
}

} // namespace
