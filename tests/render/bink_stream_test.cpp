// The video stream: decoding through the file system, frame pacing by the
// engine clock, the catch-up limit, looping, the stop time, and clean
// failures on files that are not videos.
#include "render/bink_stream.h"

#include "render/image/pixel_format.h"

#include "platform/video/decoder.h"
#include "utility/bundle_file_system.h"
#include "utility/bundle_format.h"
#include "utility/data_store.h"
#include "utility/disk_file_system.h"
#include "utility/forwarding_file_system.h"
#include "utility/high_resolution_counter.h"
#include "utility/virtual_file_system.h"
#include "support/temp_folder_vfs_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using tvx::ManualCounterSource;

namespace fs = std::filesystem;

namespace {

// A flat colour per frame (0xRRGGBB), different for every frame.
std::uint32_t frame_colour(std::uint32_t frame)
{
    // The channels step by different amounts and wrap at 256. Frame 0 is (20, 250, 60) or
    // 0x14FA3C, frame 1 is (90, 210, 95) or 0x5AD25F. From frame 7 on the green term drops below
    // zero, which is well defined for unsigned values: 250 - 280 becomes 226 after the mask.
    return ((frame * 70 + 20) & 0xFF) << 16 | ((250 - frame * 40) & 0xFF) << 8 | ((frame * 35 + 60) & 0xFF);
}

// Binary mode keeps the bytes as they are, without newline translation. A file that cannot be
// opened gives an empty string.
std::string read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test a temporary folder reached through the virtual file system, and a clock that
// moves when the test tells it to. Frame timing can therefore be checked to the millisecond
// without waiting.
class BinkStreamTest : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        // A skip in the base class returns from its own SetUp alone, so this one has to ask before
        // it goes on to use the folder.
        if (IsSkipped())
            return;
        fs::create_directories(root / "movies");
        fs::create_directories(root / "bundles");
    }

    // Writes movies/<name> with flat-coloured frames.
    void write_video(const std::string& name, std::uint32_t frames, int fps = 10, std::uint32_t width = 32,
                     std::uint32_t height = 24, bool lossless = true)
    {
        // The colour function ignores the pixel position, so a frame is one flat colour and a
        // single pixel is enough to tell which frame is showing.
        plat::video::write_test_video(
            (root / "movies" / name).string(), width, height, frames, fps,
            [](std::uint32_t f, std::uint32_t, std::uint32_t) { return frame_colour(f); }, lossless);
    }

    // The current frame's pixel (x, y) as 0xRRGGBB, through copy_frame.
    std::uint32_t pixel(tvx::BinkStream& stream, std::uint32_t x, std::uint32_t y)
    {
        // The rows are packed without a gap, so pixel (x, y) is at (y * width + x) * 4. Its bytes
        // lie in the order blue, green, red, hence the shifts.
        std::vector<std::uint8_t> rows(stream.width() * stream.height() * 4);
        EXPECT_TRUE(stream.copy_frame(rows.data(), static_cast<std::int32_t>(stream.width() * 4), 10));
        const std::uint8_t* p = rows.data() + (y * stream.width() + x) * 4;
        return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
    }

    // No stream is handed this clock: having it in the fixture is enough for the streams to follow
    // it.
    ManualCounterSource clock;
};

TEST_F(BinkStreamTest, ANewStreamIsClosedWithItsDefaults)
{
    tvx::BinkStream stream;
    EXPECT_EQ(stream.handle, nullptr);
    EXPECT_TRUE(stream.file_name.empty());
    EXPECT_EQ(stream.video_file(), "");
    EXPECT_TRUE(stream.looping);
    EXPECT_EQ(stream.loops_completed, 0u);
    // The same -1 is passed to open below by the tests that want the whole video.
    EXPECT_FLOAT_EQ(stream.stop_time, -1.0f);
    EXPECT_TRUE(stream.follow_sound_settings);
    EXPECT_EQ(stream.width(), 0u);
    EXPECT_EQ(stream.height(), 0u);
    // On a closed stream advance and copy_frame report false, so a caller need not check first
    // whether the stream is open.
    EXPECT_FALSE(stream.advance());
    std::uint8_t pixel[4] = {};
    EXPECT_FALSE(stream.copy_frame(pixel, 4, 10));
}

// Every container and codec the tests write decodes to the written frames:
// exactly for the lossless codec, within a small tolerance for the lossy one.
TEST_F(BinkStreamTest, DecodesTheSizeAndThePixelsOfEveryFrame)
{
    struct Case
    {
        const char* name;
        bool lossless;
        int tolerance;
        // Mixed over the cases so that both ways of reading the file are covered.
        bool preload;
    } cases[] = {
        {"lossless.avi", true, 0, false},
        {"lossless.nut", true, 0, true},
        {"lossless.mkv", true, 0, false},
        {"lossy.avi", false, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_video(c.name, 4, 10, 48, 32, c.lossless);
        tvx::BinkStream stream;
        // The two numbers before the last argument are the frame rate factor and the stop time; 1
        // and -1 play the whole video at its own speed.
        ASSERT_TRUE(stream.open(std::string("movies\\") + c.name, -1, -1, 1.0f, -1.0f, c.preload));
        EXPECT_NE(stream.handle, nullptr);
        EXPECT_EQ(stream.file_name, std::string("movies\\") + c.name);
        // The name video textures showing the stream share a device texture by.
        EXPECT_EQ(stream.video_file(), stream.file_name);
        EXPECT_EQ(stream.width(), 48u);
        EXPECT_EQ(stream.height(), 32u);
        for (std::uint32_t f = 0; f < 4; ++f) {
            // The clock moves by exactly one frame period at the end of the loop body, so one call
            // decodes one frame.
            ASSERT_TRUE(stream.advance()) << "frame " << f;
            // Rows land pitch bytes apart; the bytes between rows stay.
            const std::int32_t pitch = 48 * 4 + 12;
            // A row has 192 bytes of pixels and 12 spare ones. The spare bytes keep the 0xAB fill
            // unless a copy runs past the row, and the first and last of them are checked.
            std::vector<std::uint8_t> rows(std::size_t(pitch) * 32, 0xAB);
            for (std::uint32_t format : {10u, 11u}) {
                ASSERT_TRUE(stream.copy_frame(rows.data(), pitch, format));
                const std::uint32_t want = frame_colour(f);
                // First, inner and last positions in both directions, which would show a frame
                // that is shifted or cut short.
                for (std::uint32_t y : {0u, 15u, 31u}) {
                    for (std::uint32_t x : {0u, 20u, 47u}) {
                        const std::uint8_t* p = rows.data() + y * pitch + x * 4;
                        EXPECT_NEAR(p[0], int(want & 0xFF), c.tolerance);
                        EXPECT_NEAR(p[1], int(want >> 8 & 0xFF), c.tolerance);
                        EXPECT_NEAR(p[2], int(want >> 16 & 0xFF), c.tolerance);
                        // The video has no transparency, so the fourth byte is filled as opaque in
                        // both formats.
                        EXPECT_EQ(p[3], 0xFF);
                    }
                    EXPECT_EQ(rows[y * pitch + 48 * 4], 0xAB);
                    EXPECT_EQ(rows[y * pitch + pitch - 1], 0xAB);
                }
            }
            EXPECT_FALSE(stream.copy_frame(rows.data(), pitch, 9)) << "only 32-bit formats are copied";
            // 188 bytes cannot hold a row of 192, so the copy must be refused before anything is
            // written.
            EXPECT_FALSE(stream.copy_frame(rows.data(), 48 * 4 - 4, 10)) << "rows narrower than a frame";
            clock.advance_seconds(0.1);
        }
        stream.close();
        EXPECT_EQ(stream.handle, nullptr);
        EXPECT_EQ(stream.width(), 0u);
    }
}

TEST_F(BinkStreamTest, AFrameIsDecodedOnlyWhenItsTimeHasCome)
{
    write_video("paced.avi", 10, 10);
    tvx::BinkStream stream;
    ASSERT_TRUE(stream.open("movies\\paced.avi", -1, -1, 1.0f, -1.0f, false));
    EXPECT_TRUE(stream.advance()) << "the first frame is due at once";
    EXPECT_EQ(stream.frames_decoded(), 1u);
    EXPECT_FALSE(stream.advance());
    // Stops 1 ms short of the second frame's time; the next step reaches 0.1 s exactly, which
    // already counts as due.
    clock.advance_seconds(0.099);
    EXPECT_FALSE(stream.advance());
    clock.advance_seconds(0.001);
    EXPECT_TRUE(stream.advance());
    EXPECT_EQ(stream.frames_decoded(), 2u);
    EXPECT_EQ(pixel(stream, 3, 3), frame_colour(1));
    EXPECT_FALSE(stream.advance());

    // Twice the speed: the frames come every 50 ms.
    ASSERT_TRUE(stream.open("movies\\paced.avi", -1, -1, 2.0f, -1.0f, false));
    // Opening a stream that is already open starts again from the first frame, due at once.
    EXPECT_TRUE(stream.advance());
    // A factor of 2 turns 10 frames per second into 20, hence 50 ms.
    clock.advance_seconds(0.05);
    EXPECT_TRUE(stream.advance());
    EXPECT_EQ(pixel(stream, 0, 0), frame_colour(1));
}

TEST_F(BinkStreamTest, ALateStreamCatchesUpAtMostFourFramesPerCall)
{
    // Twenty frames are enough that the ten due ones never reach the end of the video, which would
    // bring looping into the count.
    write_video("late.avi", 20, 10);
    tvx::BinkStream stream;
    ASSERT_TRUE(stream.open("movies\\late.avi", -1, -1, 1.0f, -1.0f, false));
    // Frames 0 to 9 are due after 0.95 s.
    clock.advance_seconds(0.95);
    // Ten frames are due and a call takes at most four: 4, then 8, then the two that are left.
    const std::uint32_t expected[] = {4, 8, 10};
    for (std::uint32_t count : expected) {
        EXPECT_TRUE(stream.advance());
        EXPECT_EQ(stream.frames_decoded(), count);
    }
    // The clock has not moved since, so having caught up means there is nothing more to decode.
    EXPECT_FALSE(stream.advance());
    // The picture is that of the last frame decoded; those passed over while catching up are not
    // kept.
    EXPECT_EQ(pixel(stream, 1, 1), frame_colour(9));
}

TEST_F(BinkStreamTest, ALoopingStreamStartsAgainAndCountsItsLoops)
{
    write_video("loop.nut", 3, 10);
    tvx::BinkStream stream;
    ASSERT_TRUE(stream.open("movies\\loop.nut", -1, -1, 1.0f, -1.0f, false));
    // The count rises when the last frame of a pass is shown, not when the next pass begins: at i
    // = 2 and i = 5 for a video of three frames.
    const std::uint32_t loops_after[] = {0, 0, 1, 1, 1, 2, 2};
    for (std::uint32_t i = 0; i < 7; ++i) {
        ASSERT_TRUE(stream.advance()) << i;
        EXPECT_EQ(stream.loops_completed, loops_after[i]) << i;
        EXPECT_EQ(pixel(stream, 5, 5), frame_colour(i % 3)) << i;
        clock.advance_seconds(0.1);
    }
    // Opening again starts the count afresh.
    ASSERT_TRUE(stream.open("movies\\loop.nut", -1, -1, 1.0f, -1.0f, false));
    EXPECT_EQ(stream.loops_completed, 0u);
}

TEST_F(BinkStreamTest, AStreamThatDoesNotLoopStopsOnItsLastFrame)
{
    write_video("once.avi", 3, 10);
    tvx::BinkStream stream;
    ASSERT_TRUE(stream.open("movies\\once.avi", -1, -1, 1.0f, -1.0f, false));
    stream.looping = false;
    // A late stream stops at the last frame even inside one call.
    clock.advance_seconds(10.0);
    // After 10 s far more frames are due than the video has. The call stays below the limit of
    // four because it stops at the third.
    EXPECT_TRUE(stream.advance());
    EXPECT_EQ(stream.frames_decoded(), 3u);
    EXPECT_EQ(stream.loops_completed, 1u);
    // Each later advance for which a frame is due shows the last frame
    // again and counts the end once more.
    EXPECT_TRUE(stream.advance());
    EXPECT_EQ(stream.loops_completed, 2u);
    EXPECT_EQ(stream.frames_decoded(), 3u);
    ASSERT_TRUE(stream.open("movies\\once.avi", -1, -1, 1.0f, -1.0f, false));
    stream.looping = false;
    // The step after the third frame also makes a fourth one due, which is why the next advance
    // succeeds and counts the end again.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(stream.advance());
        clock.advance_seconds(0.1);
    }
    EXPECT_EQ(stream.loops_completed, 1u);
    EXPECT_TRUE(stream.advance());
    EXPECT_EQ(stream.loops_completed, 2u);
    // True is returned for a repeated last frame too, but not before another frame period has
    // passed.
    EXPECT_FALSE(stream.advance()) << "no frame is due yet";
    EXPECT_EQ(stream.loops_completed, 2u);
    EXPECT_EQ(pixel(stream, 0, 0), frame_colour(2)) << "the last frame stays";
}

TEST_F(BinkStreamTest, TheStopTimeEndsALoopEarly)
{
    write_video("stop.avi", 8, 10);
    tvx::BinkStream stream;
    // Frames count from 1: frame 2 ends at 0.2 s, past the stop time, so it
    // is the last one.
    ASSERT_TRUE(stream.open("movies\\stop.avi", -1, -1, 1.0f, 0.15f, false));
    // With two frames per pass the colours go 0, 1, 0, 1. The loop count by whole division is 0,
    // 1, 1, 2, rising on the second frame of a pass.
    for (std::uint32_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(stream.advance());
        EXPECT_EQ(pixel(stream, 0, 0), frame_colour(i % 2)) << i;
        EXPECT_EQ(stream.loops_completed, (i + 1) / 2) << i;
        clock.advance_seconds(0.1);
    }
    // An end time of 2.5 s at 25 frames per second ends at frame 63.
    write_video("long.avi", 70, 25, 8, 8);
    // 2.5 * 25 = 62.5: frame 62 ends at 2.48 s, before the stop time, and frame 63 ends at 2.52 s,
    // past it.
    ASSERT_TRUE(stream.open("movies\\long.avi", -1, -1, 1.0f, 2.5f, false));
    std::uint32_t frames = 0;
    // Counts the calls that brought a picture, which can be fewer than the pictures decoded: by
    // the first call at 0.04 s both frame 0 and frame 1 are due. The check after the loop
    // therefore uses frames_decoded.
    while (stream.loops_completed == 0 && frames < 100) {
        clock.advance_seconds(0.04);
        if (stream.advance())
            ++frames;
    }
    EXPECT_EQ(stream.frames_decoded(), 63u);
}

TEST_F(BinkStreamTest, PauseRewindAndFrameRateFactor)
{
    write_video("pause.avi", 10, 10);
    tvx::BinkStream stream;
    ASSERT_TRUE(stream.open("movies\\pause.avi", -1, -1, 1.0f, -1.0f, false));
    ASSERT_TRUE(stream.advance());
    stream.pause();
    // Without the pause, 5 s would make fifty frames due.
    clock.advance_seconds(5.0);
    EXPECT_FALSE(stream.advance()) << "nothing is due while paused";
    stream.resume();
    EXPECT_FALSE(stream.advance()) << "the paused time does not count";
    // No time had passed between the first frame and the pause, so a full period of 0.1 s is still
    // to come.
    clock.advance_seconds(0.1);
    EXPECT_TRUE(stream.advance());
    EXPECT_EQ(pixel(stream, 0, 0), frame_colour(1));
    // Rewinding also restarts the timing: frame 0 is due at once, without moving the clock.
    stream.rewind();
    EXPECT_TRUE(stream.advance());
    EXPECT_EQ(pixel(stream, 0, 0), frame_colour(0));

    // A factor of 1.55 at 10 frames per second plays 15 (whole) frames a second.
    ASSERT_TRUE(stream.open("movies\\pause.avi", -1, -1, 1.55f, -1.0f, false));
    ASSERT_TRUE(stream.advance());
    clock.advance_seconds(1.0 / 15.0);
    EXPECT_TRUE(stream.advance());
    EXPECT_EQ(stream.frames_decoded(), 2u);
}

TEST_F(BinkStreamTest, FramesCopyIntoEverySurfaceFormat)
{
    write_video("formats.avi", 1, 10, 4, 2);
    tvx::BinkStream stream;
    ASSERT_TRUE(stream.open("movies\\formats.avi", -1, -1, 1.0f, -1.0f, false));
    ASSERT_TRUE(stream.advance());
    const std::uint32_t colour = frame_colour(0);
    struct Case
    {
        // The number of bytes per pixel goes with the format and is needed to find a pixel in the
        // copied rows.
        std::uint32_t format, bytes;
    } cases[] = {{3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2}, {10, 4}, {11, 4}};
    for (const Case& c : cases) {
        // Two rows with a pitch of 16. Four pixels of 2 bytes leave 8 spare bytes in a row; four
        // pixels of 4 bytes fill it.
        std::vector<std::uint8_t> rows(2 * 16, 0xEE);
        ASSERT_TRUE(stream.copy_frame(rows.data(), 16, c.format)) << c.format;
        // The frame is opaque: formats with alpha get full alpha, and the
        // fourth byte of X8R8G8B8 is not looked at.
        std::uint32_t expected = 0;
        // The expected value comes from the general converter applied to one pixel, so the
        // stream's copy must agree with it in the 16-bit formats too. The source word has a zero
        // top byte, hence the alpha set by hand below.
        tvx::convert_pixel_format(&colour, &expected, {10, 1, 1}, {c.format, 1, 1}, 1, 1);
        if (c.format == 11)
            expected |= 0xFF000000u;
        std::uint32_t got = 0;
        // Row 1, pixel 3 is the last pixel of the frame, found correctly only if both the pitch
        // and the pixel size were respected. Copying 2 or 4 bytes into a zeroed word leaves the
        // upper half zero for the 16-bit formats.
        std::memcpy(&got, rows.data() + 16 + 3 * c.bytes, c.bytes);
        if (c.format == 10)
            got &= 0x00FFFFFFu;
        EXPECT_EQ(got, expected) << c.format;
        // With 2-byte pixels, byte 8 is the first spare one and must keep its fill. With 4-byte
        // pixels that offset is already the next row, so there is no gap to check and the byte is
        // compared with itself.
        EXPECT_EQ(rows[4 * c.bytes], c.bytes == 4 ? rows[4 * c.bytes] : 0xEE) << "the pitch is kept";
    }
    std::uint8_t unused[64] = {};
    // The buffer is large enough for the frame, so it is the format alone that gets refused.
    EXPECT_FALSE(stream.copy_frame(unused, 16, 9));
    EXPECT_FALSE(stream.copy_frame(unused, 16, 20));
}

TEST_F(BinkStreamTest, VolumeFromDecibelsAndSoundTracks)
{
    write_video("gain.avi", 2, 10);
    tvx::BinkStream stream;
    ASSERT_TRUE(stream.open("movies\\gain.avi", 2, -1, 1.0f, -1.0f, false));
    EXPECT_EQ(stream.sound_track, 2u);
    // With this off, the value passed to set_volume is used without the settings' gain.
    stream.follow_sound_settings = false;
    stream.set_volume(-60.0f);
    // -60 dB is treated as silence. The plain formula would still give 32: 0.001 * 32768 = 32.8.
    EXPECT_EQ(stream.volume(), 0);
    stream.set_volume(-6.0f);
    // 10^(-6/20) = 0.50119, times 32768 is 16422.9, cut to a whole number.
    EXPECT_EQ(stream.volume(), 16422);
    stream.follow_sound_settings = true;
    // The settings' gain is added to the stream's own: 0 dB here and -6 dB there give the same
    // volume as -6 dB alone.
    tvx::BinkStream::settings_video_gain_db = [] { return -6.0f; };
    stream.set_volume(0.0f);
    EXPECT_EQ(stream.volume(), 16422);
    // The function is static and shared between streams, so it has to be taken out again or it
    // would reach into later tests. Without it the settings count as 0 dB.
    tvx::BinkStream::settings_video_gain_db = nullptr;
    stream.advance();
    EXPECT_EQ(stream.volume(), 32768) << "each advance follows the settings";

    const std::vector<std::int32_t> tracks = {0, 3};
    // The arguments are the tracks present, the wanted one and the fallback. The first of the two
    // that is in the list is chosen, otherwise -1.
    EXPECT_EQ(tvx::BinkStream::choose_sound_track(tracks, 3, 0), 3);
    EXPECT_EQ(tvx::BinkStream::choose_sound_track(tracks, 7, 0), 0) << "the fallback";
    EXPECT_EQ(tvx::BinkStream::choose_sound_track(tracks, 7, 5), -1);
    EXPECT_EQ(tvx::BinkStream::choose_sound_track(tracks, -1, 3), 3);
    EXPECT_EQ(tvx::BinkStream::choose_sound_track({}, 1, 1), -1);
}

TEST_F(BinkStreamTest, AFilePackedInABundleIsPlayedFromMemory)
{
    write_video("packed.avi", 2, 10);
    tvx::BundleWriter writer;
    // The name inside the bundle differs from that of the file on disk, so a stream that opens it
    // can have got it from the bundle alone.
    writer.add_file("movies\\intro.avi", read_bytes(root / "movies" / "packed.avi"));
    // The temporary stream is closed at the end of this statement, so the bundle is complete on
    // disk before open_level reads it.
    std::ofstream(root / "bundles" / "level.bundle", std::ios::binary) << writer.build(2);
    auto* bundle = new tvx::BundleFileSystem(disk, vfs.get());
    vfs->mount("", bundle, true);
    ASSERT_TRUE(bundle->open_level("level"));

    tvx::BinkStream stream;
    ASSERT_TRUE(stream.open("movies\\intro.avi", -1, -1, 1.0f, -1.0f, false));
    EXPECT_EQ(stream.width(), 32u);
    ASSERT_TRUE(stream.advance());
    // The last pixel of a 32 by 24 frame.
    EXPECT_EQ(pixel(stream, 31, 23), frame_colour(0));
    clock.advance_seconds(0.1);
    ASSERT_TRUE(stream.advance());
    EXPECT_EQ(pixel(stream, 31, 23), frame_colour(1));
}

// A file system over the test folder that serves "movies\\told.avi" from
// memory, with no host file: the bytes of a real video, and a size told
// that may be larger than the bytes it holds.
class ToldSizeFileSystem : public tvx::VFSReferenceFileSystem
{
  public:
    // Owns the video's bytes. The archives it opens are given a pointer to them, so it must stay
    // alive while one is in use.
    ToldSizeFileSystem(tvx::FileSystem* disk, std::string held, std::int64_t told)
        : VFSReferenceFileSystem(disk, ""), held_(std::move(held)), told_(told)
    {}
    bool exists(const std::string& path) override
    {
        return is_told(path) || VFSReferenceFileSystem::exists(path);
    }
    std::string container_path(const std::string& path, std::uint64_t* offset, std::uint32_t* size) override
    {
        // An empty path says that there is no host file to read directly, which sends the stream
        // through open. The offset and size are left untouched.
        return is_told(path) ? std::string() : VFSReferenceFileSystem::container_path(path, offset, size);
    }
    tvx::Archive open(const std::string& path, const std::string& mode) override
    {
        if (!is_told(path))
            return VFSReferenceFileSystem::open(path, mode);
        // The store knows how many bytes there really are, while the archive is given the told
        // size, and this is where the two can differ.
        return tvx::Archive(path,
                            new tvx::ConstMemoryDataStore(reinterpret_cast<const std::uint8_t*>(held_.data()),
                                                          held_.size()),
                            0, told_, false);
    }

  private:
    // Matches any path containing the name, whichever separators or leading folders it arrives
    // with.
    static bool is_told(const std::string& path) { return path.find("told.avi") != std::string::npos; }
    std::string held_;
    std::int64_t told_;
};

// A file read through the file system is read in steps as its bytes come:
// one that holds what it tells plays, one that tells more than it holds
// (here a terabyte) fails to open, leaving the stream closed.
TEST_F(BinkStreamTest, AFileHoldingLessThanItsSizeFailsToOpen)
{
    write_video("source.avi", 2, 10);
    const std::string held = read_bytes(root / "movies" / "source.avi");
    // The first pass tells the true size and proves that the setup itself plays; the second
    // differs from it in nothing but the told size.
    for (const std::int64_t told : {std::int64_t(held.size()), std::int64_t(1) << 40}) {
        SCOPED_TRACE(told);
        // The mount appended last answers first.
        vfs->mount("", new ToldSizeFileSystem(disk, held, told), true);
        tvx::BinkStream stream;
        const bool whole = told == std::int64_t(held.size());
        ASSERT_EQ(stream.open("movies\\told.avi", -1, -1, 1.0f, -1.0f, false), whole);
        if (whole) {
            EXPECT_EQ(stream.width(), 32u);
            ASSERT_TRUE(stream.advance());
            EXPECT_EQ(pixel(stream, 31, 23), frame_colour(0));
        } else {
            EXPECT_FALSE(stream.is_open());
        }
    }
}

// Files that are no video fail to open and leave the stream closed; a video
// damaged in its middle plays what it can and ends, without a crash or hang.
TEST_F(BinkStreamTest, DamagedFilesFailCleanly)
{
    write_video("good.avi", 6, 10, 64, 48);
    const std::string good = read_bytes(root / "movies" / "good.avi");
    std::string garbage(4000, '\0');
    // A fixed pattern, so a failure can be repeated. The odd multiplier runs through all 256 byte
    // values before it starts over: 13, 252 and so on.
    for (std::size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<char>((i * 7919 + 13) & 0xFF);
    std::string header_only = good.substr(0, 200);
    std::string bad_middle = good;
    // Flips bits in the middle third alone. The length, the header and the tail stay intact, so
    // the file still opens and the damage is met while decoding.
    for (std::size_t i = bad_middle.size() / 3; i < bad_middle.size() * 2 / 3; ++i)
        bad_middle[i] = static_cast<char>(bad_middle[i] ^ 0x5A);

    struct Case
    {
        const char* name;
        std::string bytes;
        bool opens;
    } cases[] = {
        {"empty.avi", "", false},
        {"garbage.avi", garbage, false},
        {"header_only.avi", header_only, false},
        {"text.bik", "BIKi this is not really a video", false},
        {"bad_middle.avi", bad_middle, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is closed at the end of the statement, so both passes below read it complete.
        std::ofstream(root / "movies" / c.name, std::ios::binary) << c.bytes;
        for (bool preload : {false, true}) {
            tvx::BinkStream stream;
            const bool opened = stream.open(std::string("movies\\") + c.name, -1, -1, 1.0f, -1.0f, preload);
            EXPECT_EQ(opened, c.opens);
            if (!opened) {
                EXPECT_EQ(stream.handle, nullptr);
                EXPECT_EQ(stream.width(), 0u);
                EXPECT_FALSE(stream.advance());
                continue;
            }
            // A looping stream would start over at its end and keep decoding, and the frame count
            // checked below would not settle.
            stream.looping = false;
            // At most 100 steps of 0.1 s, far more than six frames at 10 per second need, so the
            // loop finishes even if the end is never counted.
            for (int i = 0; i < 100 && stream.loops_completed == 0; ++i) {
                stream.advance();
                clock.advance_seconds(0.1);
            }
            // Past its end (or its damage) nothing new is decoded.
            const std::uint32_t decoded = stream.frames_decoded();
            stream.advance();
            clock.advance_seconds(0.1);
            stream.advance();
            EXPECT_EQ(stream.frames_decoded(), decoded);
        }
    }
    tvx::BinkStream stream;
    EXPECT_FALSE(stream.open("movies\\missing.avi", -1, -1, 1.0f, -1.0f, false));
    // A path that climbs out of the root is answered with false as well, like a missing file.
    EXPECT_FALSE(stream.open("..\\outside.avi", -1, -1, 1.0f, -1.0f, false));
}

TEST_F(BinkStreamTest, TheVolumeIsTheFactorOnTheFullScale)
{
    write_video("volume.avi", 2, 10);
    tvx::BinkStream stream;
    ASSERT_TRUE(stream.open("movies\\volume.avi", -1, -1, 1.0f, -1.0f, false));
    // 32768 stands for a factor of 1.
    EXPECT_EQ(stream.volume(), 32768);
    EXPECT_FLOAT_EQ(stream.gain_db, 0.0f);
    stream.set_volume_linear(0.25f);
    // 0.25 * 32768 = 8192. The settings are followed here, and their 0 dB leaves the factor as it
    // is.
    EXPECT_EQ(stream.volume(), 8192);
    stream.follow_sound_settings = false;
    stream.set_volume_linear(0.5f);
    EXPECT_EQ(stream.volume(), 16384);
    stream.follow_sound_settings = true;
    // Advancing works the volume out again, and the factor set while the settings were not
    // followed must survive that.
    stream.advance();
    EXPECT_EQ(stream.volume(), 16384) << "the sound settings' gain is 0 dB";
}

} // namespace
