// The full-screen video player on the memory Direct3D device: composition of
// decoded frames into the back buffer copy, centring and the screen bounds,
// fades, synchronous and background playback, stopping, and its errors.
#include "application/video_player.h"

#include "application/support/video_playback_clock.h"
#include "platform/d3d9/d3d9.h"
#include "platform/video/decoder.h"
#include "script/script_value.h"
#include "utility/disk_file_system.h"
#include "utility/virtual_file_system.h"
#include "support/temp_folder_vfs_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The engine's game classes (application, input) live in tvx.
using namespace tvx;

namespace fs = std::filesystem;

namespace {

// Red 0x10, green 0x20 and blue 0x30 all differ, so a swapped channel shows up in a comparison.
// The top byte is 0 because Screen::pixel returns 24 bits; make_device adds the opaque alpha when
// it clears.
constexpr std::uint32_t video_background = 0x00102030; // the frame rendered before the video

// Gives each test frame one flat colour that tells its number, so a single pixel shows which frame
// was drawn. Frame 0 is (20, 250, 60) and frame 2 is (160, 170, 130). The masks let later frames
// wrap: frame 7 has green 250 - 280 = -30, which becomes 226.
std::uint32_t frame_colour(std::uint32_t frame)
{
    // The arithmetic is unsigned, so a green value below zero wraps and the mask keeps its low 8
    // bits.
    return ((frame * 70 + 20) & 0xFF) << 16 | ((250 - frame * 40) & 0xFF) << 8 | ((frame * 35 + 60) & 0xFF);
}

// What the presenter was last given.
struct Screen
{
    std::mutex mutex;
    std::vector<std::uint8_t> pixels;
    std::int32_t pitch = 0;
    std::uint32_t presented = 0;
    // Makes the presenter report failure and leave the picture and the count as they were, which
    // the player sees as a lost device.
    bool lose_device = false;

    // Returns 0xRRGGBB from bytes stored as blue, green, red, unused. It assumes four bytes per
    // pixel and checks no bounds, so something must have been presented first and the coordinates
    // must lie in the back buffer.
    std::uint32_t pixel(std::uint32_t x, std::uint32_t y)
    {
        std::lock_guard<std::mutex> guard(mutex);
        const std::uint8_t* p = pixels.data() + std::size_t(y) * std::size_t(pitch) + std::size_t(x) * 4;
        return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
    }
};

// Each test writes a small video under root / "movies", calls make_device for a device and a
// player wired to this fixture, then starts playback and moves the clock by hand. Synchronous
// tests call update() themselves; background tests let the player's thread do it and wait for that
// thread before they look at the result.
class VideoPlayerTest : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        // A skip in the base SetUp leaves just that function, so it has to be checked here before
        // root is used.
        if (IsSkipped())
            return;
        fs::create_directories(root / "movies");
    }

    void TearDown() override
    {
        // The player goes first: its thread may still be drawing, and its device source hands out
        // the raw device pointer released next. Both may be null here when the test was skipped or
        // made no device.
        player.reset();
        if (device)
            device->release();
        TempFolderVfsTest::TearDown();
    }

    // A device with a back buffer of the size showing `video_background`, and the
    // player drawing on it.
    void make_device(std::uint32_t width, std::uint32_t height,
                     plat::d3d9::Format format = plat::d3d9::Format::x8r8g8b8)
    {
        plat::d3d9::PresentationParameters parameters;
        parameters.back_buffer_width = width;
        parameters.back_buffer_height = height;
        parameters.back_buffer_format = format;
        device = plat::d3d9::Device::create(parameters);
        // A fatal assertion leaves this helper and not the calling test, so after a failure here
        // the player is not set up.
        ASSERT_NE(device, nullptr);
        // Stands for the picture the game rendered before the video; the player composes its
        // frames over it.
        device->clear(0, nullptr, 1, 0xFF000000u | video_background, 1.0f, 0);
        // The screen is shared by all devices a test makes, so the count starts again with each
        // one.
        screen.presented = 0;
        device->set_presenter([this](const std::uint8_t* pixels, std::int32_t pitch, plat::d3d9::Format,
                                     std::uint32_t, std::uint32_t rows) {
            std::lock_guard<std::mutex> guard(screen.mutex);
            if (screen.lose_device)
                return false;
            // Whole rows are copied, padding included, because pixel() finds a row by the pitch.
            screen.pixels.assign(pixels, pixels + std::size_t(pitch) * rows);
            screen.pitch = pitch;
            ++screen.presented;
            return true;
        });
        player = std::make_unique<VideoPlayer>();
        // The callbacks read the fixture's members when they are called, so a test can change
        // threads_allowed after this point and the player sees the new value.
        player->device_source = [this] { return device; };
        player->background_threads_allowed = [this] { return threads_allowed; };
        clock.attach(*player);
    }

    void write_video(const std::string& name, std::uint32_t frames, int fps, std::uint32_t width,
                     std::uint32_t height)
    {
        plat::video::write_test_video(
            (root / "movies" / name).string(), width, height, frames, fps,
            [](std::uint32_t f, std::uint32_t, std::uint32_t) { return frame_colour(f); });
    }

    // Turns the outcome of a call into text, so that one comparison checks both that an error came
    // and what it says. Exceptions not derived from std::runtime_error pass through and fail the
    // test.
    static std::string message_of(const std::function<void()>& call)
    {
        try {
            call();
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "(no error)";
    }

    // Builds the ten values a script passes to start a video. A negative x or y asks for centring
    // on that axis, and the five zeros at the end ask for no fade. Tests that need a fade call
    // start_playing directly.
    tvx::script::ScriptValueVector start_args(const std::string& file, bool loop, float x, float y)
    {
        return {tvx::script::ScriptValue(file),  tvx::script::ScriptValue(loop),
                tvx::script::ScriptValue(x),     tvx::script::ScriptValue(y),
                tvx::script::ScriptValue(false), tvx::script::ScriptValue(0.0f),
                tvx::script::ScriptValue(0.0f),  tvx::script::ScriptValue(0.0f),
                tvx::script::ScriptValue(0.0f),  tvx::script::ScriptValue(0.0f)};
    }

    // Frames fall due and fades end by this clock only; it outlives the
    // player.
    VideoPlaybackClock clock;
    // Holds the reference from Device::create. TearDown releases it, and a test that calls
    // make_device again must release the old one first.
    plat::d3d9::Device* device = nullptr;
    Screen screen;
    bool threads_allowed = true;
    std::unique_ptr<VideoPlayer> player;
};

// A short video played synchronously into the back buffer: every frame is
// composed over the frame that was on screen, at the centring offset.
TEST_F(VideoPlayerTest, SynchronousPlaybackComposesFramesIntoTheBackBuffer)
{
    write_video("intro.avi", 3, 10, 640, 480);
    make_device(800, 600);
    player->start_playing_synch(start_args("movies\\intro.avi", false, -1.0f, -1.0f));
    // (800 - 640) / 2 = 80 and (600 - 480) / 2 = 60, so the video covers x 80 to 719 and y 60 to
    // 539. The pixel checks below sit on both sides of those edges.
    EXPECT_EQ(player->offset_x, 80);
    EXPECT_EQ(player->offset_y, 60);
    EXPECT_EQ(player->screen_width, 800u);
    EXPECT_EQ(player->screen_height, 600u);
    EXPECT_FALSE(player->thread_running);
    EXPECT_FALSE(player->stream.looping);

    // At 10 frames per second frame 0 is due at once and frame f after f * 0.1 s. The first update
    // of each pass shows it, and the second comes at the same clock time.
    for (std::uint32_t f = 0; f < 3; ++f) {
        EXPECT_TRUE(player->update());
        EXPECT_EQ(screen.presented, f + 1);
        EXPECT_EQ(screen.pixel(80, 60), frame_colour(f));
        EXPECT_EQ(screen.pixel(719, 539), frame_colour(f));
        EXPECT_EQ(screen.pixel(79, 60), video_background);
        EXPECT_EQ(screen.pixel(80, 59), video_background);
        EXPECT_EQ(screen.pixel(720, 539), video_background);
        EXPECT_EQ(screen.pixel(719, 540), video_background);
        // No new frame is due yet: nothing is presented.
        EXPECT_TRUE(player->update());
        EXPECT_EQ(screen.presented, f + 1);
        clock.advance_seconds(0.1);
    }
    // The count tells of finished passes, not of restarts, so one run through a video that does
    // not loop gives 1.
    EXPECT_EQ(player->loop_count(), 1);

    // The back buffer itself holds the last composed frame.
    plat::d3d9::Surface* back_buffer = nullptr;
    ASSERT_EQ(device->get_back_buffer(0, 0, &back_buffer), plat::d3d9::ok);
    plat::d3d9::LockedRect locked;
    ASSERT_EQ(back_buffer->lock_rect(&locked, nullptr, plat::d3d9::lock_read_only), plat::d3d9::ok);
    // Row 300 crosses the video: x 400 lies inside it and x 10 lies to its left. Offset 0 in a
    // pixel is blue and offset 2 is red.
    const auto* row = static_cast<const std::uint8_t*>(locked.bits) + 300 * locked.pitch;
    EXPECT_EQ(row[400 * 4 + 0], frame_colour(2) & 0xFF);
    EXPECT_EQ(row[400 * 4 + 2], frame_colour(2) >> 16);
    EXPECT_EQ(row[10 * 4 + 0], video_background & 0xFF);
    back_buffer->unlock_rect();
    // get_back_buffer added a reference to the surface, which has to be given back here.
    back_buffer->release();

    // Stopping closes the stream and drops the texture and the frame buffer, so a later update
    // finds no video and throws.
    player->stop_playing(false);
    EXPECT_EQ(player->stream.handle, nullptr);
    EXPECT_EQ(player->frame_texture, nullptr);
    EXPECT_TRUE(player->frame_buffer.empty());
    EXPECT_EQ(message_of([&] { player->update(); }),
              "[VideoPlayer] Update called when bink video was not loaded");
}

// Offsets: negative values centre the video on that axis; a frame that would
// leave the back buffer is refused (and a later update does not draw it).
TEST_F(VideoPlayerTest, ThePositionIsCentredOrCheckedAgainstTheScreen)
{
    write_video("small.avi", 2, 10, 32, 24);
    struct Case
    {
        std::uint32_t screen_width, screen_height;
        float x, y;
        bool fits;
        // Centring halves the spare space and drops the remainder: (65 - 32) / 2 = 16 and (49 -
        // 24) / 2 = 12. Given positions lose their fraction, 10.9 becoming 10. x 32 ends exactly
        // at 32 + 32 = 64 and fits, while 33 ends at 65 and is refused. A screen smaller than the
        // video is refused even when centred. The last two columns are not looked at for refused
        // cases.
        std::int32_t offset_x, offset_y;
    } cases[] = {
        {64, 48, -1, -1, true, 16, 12}, {65, 49, -7, -1, true, 16, 12},    {64, 48, 32, 24, true, 32, 24},
        {32, 24, 0, 0, true, 0, 0},     {64, 48, 10.9f, -3, true, 10, 12}, {64, 48, 33, 0, false, 0, 0},
        {64, 48, 0, 25, false, 0, 0},   {31, 24, -1, 0, false, 0, 0},      {32, 23, 0, -1, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.screen_width << "x" << c.screen_height << " at " << c.x << "," << c.y);
        // make_device overwrites both pointers, so the old device is released here, after the
        // player that draws on it.
        player.reset();
        if (device)
            device->release();
        make_device(c.screen_width, c.screen_height);
        const std::string message =
            message_of([&] { player->start_playing_synch(start_args("movies\\small.avi", true, c.x, c.y)); });
        if (c.fits) {
            EXPECT_EQ(message, "(no error)");
            EXPECT_EQ(player->offset_x, c.offset_x);
            EXPECT_EQ(player->offset_y, c.offset_y);
            EXPECT_TRUE(player->update());
        } else {
            EXPECT_EQ(message, "[VideoPlayer] Specified offsets would result in blit outside screen");
            // The refused start leaves the stream open, so update repeats the position error and
            // does not report a missing video. The count is still the 0 set by make_device.
            EXPECT_EQ(message_of([&] { player->update(); }),
                      "[VideoPlayer] Specified offsets would result in blit outside screen");
            EXPECT_EQ(screen.presented, 0u);
        }
    }
}

TEST_F(VideoPlayerTest, ErrorsNameWhatWentWrong)
{
    write_video("clip.avi", 2, 10, 32, 24);
    make_device(64, 48);
    using Args = tvx::script::ScriptValueVector;
    Args nine = start_args("movies\\clip.avi", false, 0, 0);
    // One value short of the ten that a start needs; both ways of starting check the number.
    nine.pop_back();
    EXPECT_EQ(message_of([&] { player->start_playing_asynch(nine); }),
              "Too few arguments supplied to VideoPlayer::start_playing");
    EXPECT_EQ(message_of([&] { player->start_playing_synch(nine); }),
              "Too few arguments supplied to VideoPlayer::start_playing");
    // start_fadeout needs five values, so four are one too few.
    Args four(nine.begin(), nine.begin() + 4);
    EXPECT_EQ(message_of([&] { player->start_fadeout(four); }),
              "Too few arguments supplied to VideoPlayer::start_playing");
    // None of the refused calls above opened a stream.
    EXPECT_EQ(message_of([&] { player->update(); }),
              "[VideoPlayer] Update called when bink video was not loaded");
    EXPECT_EQ(
        message_of([&] { player->start_playing_synch(start_args("movies\\missing.avi", false, 0, 0)); }),
        "[VideoPlayer] Failed loading bink file movies\\missing.avi");

    // Takes effect through the callback set in make_device, and concerns background playback; the
    // synchronous start below gets past this check.
    threads_allowed = false;
    EXPECT_EQ(message_of([&] { player->start_playing_asynch(start_args("movies\\clip.avi", false, 0, 0)); }),
              "[VideoPlayer] Attempt to start threaded video playback when threading is not allowed");

    player->device_source = [] { return static_cast<plat::d3d9::Device*>(nullptr); };
    EXPECT_EQ(message_of([&] { player->start_playing_synch(start_args("movies\\clip.avi", false, 0, 0)); }),
              "[VideoPlayer] Failure accessing d3d device");
    // The stream stays open after that error; its update finds no device.
    EXPECT_EQ(message_of([&] { player->update(); }), "[VideoPlayer] Failure accessing d3d device in update");
    // Closing the stream works without a device.
    player->stop_playing(false);
    EXPECT_EQ(player->stream.handle, nullptr);
}

TEST_F(VideoPlayerTest, FadeFactorsFollowTheElapsedTime)
{
    make_device(8, 8);
    VideoPlayer& p = *player;
    // The sound takes 4 s and the picture 2 s, so the table below can tell the two times apart.
    p.set_fade(false, 4.0f, 2.0f, 1, 2, 3);
    EXPECT_TRUE(p.fade_active);
    EXPECT_FALSE(p.fading_out);
    struct Case
    {
        bool out;
        double t;
        float volume, picture;
    } cases[] = {
        {false, 0.0, 0.0f, 1.0f},  {false, 1.0, 0.25f, 0.5f}, {false, 2.0, 0.5f, 0.0f},
        {false, 3.0, 0.75f, 0.0f}, {false, 5.0, 1.0f, 0.0f},  {true, 0.0, 1.0f, 0.0f},
        {true, 1.0, 0.75f, 0.5f},  {true, 2.0, 0.5f, 1.0f},   {true, 5.0, 0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        // Switches the direction alone; the fade times from set_fade stay in force.
        p.fading_out = c.out;
        EXPECT_FLOAT_EQ(p.volume_factor(c.t), c.volume) << c.out << " " << c.t;
        EXPECT_FLOAT_EQ(p.picture_factor(c.t), c.picture) << c.out << " " << c.t;
    }
    // A time of 0 is over at once (no division by it).
    p.set_fade(true, 0.0f, 1.0f, 0, 0, 0);
    // One time above 0 is enough to make a fade active; with both at 0, as below, there is none.
    EXPECT_TRUE(p.fade_active);
    EXPECT_FLOAT_EQ(p.volume_factor(0.0), 0.0f);
    p.set_fade(true, 0.0f, 0.0f, 0, 0, 0);
    EXPECT_FALSE(p.fade_active);

    // Blending: bytes 0 to 2 towards blue, green, red; byte 3 untouched.
    p.set_fade(true, 1.0f, 1.0f, 200, 100, 50);
    // Two rows of two pixels, of which blend gets one row with a pitch of 8 bytes. The 0xEE row
    // shows whether it writes past the given height.
    std::uint8_t pixels[2 * 8] = {10,   20,   30,   40,   255,  255,  255,  7,
                                  0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    p.blend(pixels, 8, 2, 1, 0.3f);
    const float keep = 1.0f - 0.3f;
    // About 15 + 7 = 22. The expected values use the same float steps and the same cut to an
    // integer as the blend, since rounding instead could differ by one.
    EXPECT_EQ(pixels[0], std::uint8_t(int(50 * 0.3f + 10 * keep)));
    EXPECT_EQ(pixels[1], std::uint8_t(int(100 * 0.3f + 20 * keep)));
    EXPECT_EQ(pixels[2], std::uint8_t(int(200 * 0.3f + 30 * keep)));
    EXPECT_EQ(pixels[3], 40);
    EXPECT_EQ(pixels[4], std::uint8_t(int(50 * 0.3f + 255 * keep)));
    EXPECT_EQ(pixels[7], 7);
    EXPECT_EQ(pixels[8], 0xEE) << "only the given width is blended";
}

// A synchronous video fading in from a colour: the stream's volume and the
// blended picture at a known time, then the fade's end; then a fade-out set
// through the script member with its five values.
TEST_F(VideoPlayerTest, FadesChangeTheVolumeAndBlendThePicture)
{
    write_video("fade.avi", 20, 10, 16, 16);
    make_device(32, 32);
    // The first argument false means synchronous. The sound fades in over 4 s and the picture over
    // 2 s, from the colour 30, 20, 10, which is 0x1E140A below.
    player->start_playing(false, "movies\\fade.avi", true, 0, 0, false, 4.0f, 2.0f, 30, 20, 10);
    clock.advance_seconds(0.5);
    ASSERT_TRUE(player->update());
    EXPECT_EQ(player->stream.volume(), 4096); // 0.5 / 4 of full volume
    const float f = 0.75f;                    // 1 - 0.5 / 2
    // Mixes each channel with weight f for the fade colour and cuts off the fraction. Red of frame
    // 3 gives 30 * 0.75 + 230 * 0.25 = 80; green gives 15 + 32.5, cut to 47.
    auto blended = [&](std::uint32_t colour, std::uint32_t fade) {
        return std::uint32_t(int(float(fade >> 16 & 0xFF) * f + float(colour >> 16 & 0xFF) * (1 - f))) << 16 |
               std::uint32_t(int(float(fade >> 8 & 0xFF) * f + float(colour >> 8 & 0xFF) * (1 - f))) << 8 |
               std::uint32_t(int(float(fade & 0xFF) * f + float(colour & 0xFF) * (1 - f)));
    };
    // Frames 0 to 5 are due after 0.5 s; one update decodes four of them.
    EXPECT_EQ(screen.pixel(3, 3), blended(frame_colour(3), 0x1E140A));
    // This pixel lies outside the 16 by 16 video: the fade covers the whole screen, not just the
    // video.
    EXPECT_EQ(screen.pixel(20, 20), blended(video_background, 0x1E140A));
    EXPECT_TRUE(player->fade_active);

    // The clock is now at 4.5 s, past both fade times, so this update ends the fade at full
    // volume, 32768.
    clock.advance_seconds(4.0);
    ASSERT_TRUE(player->update());
    EXPECT_EQ(player->stream.volume(), 32768);
    EXPECT_FALSE(player->fade_active);
    // The unfaded colour at this spot, kept to show below that the fade-out changes it.
    const std::uint32_t shown = screen.pixel(3, 3);
    // The exact background is back, so the blend was done on a copy. Blending the stored picture
    // itself would add up from update to update.
    EXPECT_EQ(screen.pixel(20, 20), video_background);

    // Fade out to red over 1 s (sound 2 s): the values come from positions 0 to 4.
    player->start_fadeout({tvx::script::ScriptValue(2.0f), tvx::script::ScriptValue(1.0f),
                           tvx::script::ScriptValue(255.0f), tvx::script::ScriptValue(0.0f),
                           tvx::script::ScriptValue(256.0f)});
    EXPECT_TRUE(player->fading_out);
    EXPECT_FLOAT_EQ(player->sound_fade_time, 2.0f);
    EXPECT_FLOAT_EQ(player->picture_fade_time, 1.0f);
    EXPECT_EQ(player->fade_red, 255);
    EXPECT_EQ(player->fade_blue, 0) << "the low 8 bits of 256";
    clock.advance_seconds(0.5);
    ASSERT_TRUE(player->update());
    // The fade-out counts its time from start_fadeout, so 0.5 s have passed: 32768 * 0.75 = 24576.
    EXPECT_EQ(player->stream.volume(), 24576); // 1 - 0.5 / 2
    EXPECT_NE(screen.pixel(3, 3), shown);
    // Half red and half background: 127.5 + 8 is cut to 135, and green and blue are halved to 16
    // and 24.
    EXPECT_EQ(screen.pixel(20, 20), std::uint32_t(int(255 * 0.5f + 0x10 * 0.5f)) << 16 |
                                        std::uint32_t(int(0x20 * 0.5f)) << 8 |
                                        std::uint32_t(int(0x30 * 0.5f)));
    // 3.5 s into the fade-out both times are over. The update that ends the fade still draws it at
    // full weight, so the screen is left red and not with the video showing again.
    clock.advance_seconds(3.0);
    ASSERT_TRUE(player->update());
    EXPECT_EQ(player->stream.volume(), 0);
    EXPECT_EQ(screen.pixel(20, 20), 0xFF0000u);
    EXPECT_FALSE(player->fade_active);
}

TEST_F(VideoPlayerTest, WithoutAFadeTheVolumeIsLeftAlone)
{
    write_video("plain.avi", 4, 10, 16, 16);
    make_device(16, 16);
    // With both times 0 there is no fade, whatever the colour, so the white given here must not
    // reach the picture.
    player->start_playing(false, "movies\\plain.avi", true, 0, 0, true, 0.0f, 0.0f, 255, 255, 255);
    EXPECT_FALSE(player->fade_active);
    // A volume that is neither silent nor full, so an update that set either would be noticed.
    player->stream.set_volume_linear(0.3f);
    const std::int32_t volume = player->stream.volume();
    ASSERT_TRUE(player->update());
    EXPECT_EQ(player->stream.volume(), volume);
    EXPECT_EQ(screen.pixel(5, 5), frame_colour(0));
}

TEST_F(VideoPlayerTest, ALostDeviceEndsAnUpdateWithFalse)
{
    write_video("lost.avi", 4, 10, 16, 16);
    make_device(16, 16);
    player->start_playing(false, "movies\\lost.avi", true, 0, 0, false, 0.0f, 0.0f, 0, 0, 0);
    screen.lose_device = true;
    // A failed present is reported by the return value and not by an exception, and the stream
    // stays open for a later try.
    EXPECT_FALSE(player->update());
    screen.lose_device = false;
    // Makes the next frame due, so that the update has something to present.
    clock.advance_seconds(0.1);
    EXPECT_TRUE(player->update());
}

TEST_F(VideoPlayerTest, ABackBufferWithoutFourBytesPerPixelPlaysNothing)
{
    write_video("narrow.avi", 2, 10, 16, 16);
    make_device(32, 32, plat::d3d9::Format::r5g6b5);
    // This format has two bytes per pixel. The start returns without an error and leaves nothing
    // open, so the null handle is how a caller can tell.
    player->start_playing(false, "movies\\narrow.avi", true, 0, 0, false, 0.0f, 0.0f, 0, 0, 0);
    EXPECT_EQ(player->stream.handle, nullptr);
    EXPECT_EQ(player->frame_texture, nullptr);
    EXPECT_EQ(message_of([&] { player->update(); }),
              "[VideoPlayer] Update called when bink video was not loaded");
}

// A background video that does not loop ends by itself and leaves its last
// frame on screen.
TEST_F(VideoPlayerTest, ABackgroundVideoThatDoesNotLoopEndsByItself)
{
    write_video("once.avi", 3, 30, 16, 16);
    make_device(32, 32);
    player->start_playing_asynch(start_args("movies\\once.avi", false, -1, -1));
    EXPECT_TRUE(player->playing);
    EXPECT_FALSE(player->stream.follow_sound_settings);
    // The player's fields and the screen are read after the thread has ended.
    ASSERT_TRUE(clock.join_playback_thread());
    EXPECT_EQ(player->loop_count(), 1);
    // The number of presented frames is left open; what counts is that the last one, checked next,
    // stayed on screen.
    EXPECT_GE(screen.presented, 1u);
    EXPECT_EQ(screen.pixel(8, 8), frame_colour(2));
    EXPECT_EQ(screen.pixel(0, 0), video_background);
    EXPECT_NE(player->stream.handle, nullptr) << "the stream stays until the next stop";
    player->stop_playing(false);
    EXPECT_EQ(player->stream.handle, nullptr);
}

// stop_playing(true) while a fade-out runs lets the fade finish: the last
// frame presented is the fade colour all over.
TEST_F(VideoPlayerTest, StoppingWithTheFadeLetsTheFadeFinish)
{
    // At 200 frames per second every pass of the thread shows a new frame,
    // so the pass that ends the fade presents it fully blended.
    write_video("loop.avi", 5, 200, 16, 16);
    make_device(32, 32);
    // The video covers 8 to 23 on both axes, so of the two pixels checked at the end one lies
    // outside it and one inside.
    player->start_playing(true, "movies\\loop.avi", true, 8, 8, false, 0.0f, 0.0f, 0, 0, 0);
    player->begin_fade_out(0.3f, 0.3f, 0, 0, 0);
    player->stop_playing(true);
    EXPECT_FALSE(player->thread_running);
    EXPECT_FALSE(player->fade_active);
    EXPECT_EQ(player->stream.handle, nullptr);
    EXPECT_EQ(screen.pixel(0, 0), 0u);
    EXPECT_EQ(screen.pixel(10, 10), 0u);
}

// A fade that would outlast the wait is cleared after 101 waits of 50 ms;
// then the waits are 500 ms long.
TEST_F(VideoPlayerTest, StoppingClearsAnEndlessFadeAfterFiveSeconds)
{
    write_video("long.avi", 5, 30, 16, 16);
    make_device(32, 32);
    std::mutex mutex;
    std::vector<std::int64_t> main_waits;
    const std::thread::id main_thread = std::this_thread::get_id();
    // Set before playback starts, because both threads use it. Waits of the playback thread are
    // not recorded, and yielding in place of sleeping keeps the test short. It refers to locals of
    // this test, so the thread must have ended before they go, which stop_playing sees to.
    player->sleep = [&](std::int64_t milliseconds) {
        if (std::this_thread::get_id() == main_thread) {
            std::lock_guard<std::mutex> guard(mutex);
            main_waits.push_back(milliseconds);
        }
        std::this_thread::yield();
    };
    player->start_playing(true, "movies\\long.avi", true, 0, 0, false, 0.0f, 0.0f, 0, 0, 0);
    player->begin_fade_out(1000.0f, 1000.0f, 0, 0, 0);
    player->stop_playing(true);
    EXPECT_FALSE(player->thread_running);
    std::lock_guard<std::mutex> guard(mutex);
    // 101 short waits make 101 * 50 ms = 5.05 s; one more is needed for the check of the long
    // waits to cover anything.
    ASSERT_GE(main_waits.size(), 102u);
    for (std::size_t i = 0; i < 101; ++i)
        ASSERT_EQ(main_waits[i], 50) << i;
    for (std::size_t i = 101; i < main_waits.size(); ++i)
        EXPECT_EQ(main_waits[i], 500) << i;
}

TEST_F(VideoPlayerTest, AThreadThatCannotStartLeavesNothingToWaitFor)
{
    write_video("nothread.avi", 3, 30, 16, 16);
    make_device(32, 32);
    // Returning false stands for a thread that could not be created.
    player->start_thread = [](std::function<void()>) { return false; };
    EXPECT_EQ(
        message_of([&] { player->start_playing_asynch(start_args("movies\\nothread.avi", true, 0, 0)); }),
        "[VideoPlayer] Failure spawning thread for background playback of movies\\nothread.avi");
    // Both flags must be down again, or the stop below would wait for a thread that does not
    // exist. The stream was already open and is closed by that stop.
    EXPECT_FALSE(player->thread_running);
    EXPECT_FALSE(player->playing);
    player->stop_playing(true); // returns at once
    EXPECT_EQ(player->stream.handle, nullptr);
}

// An error on the playback thread stops the playback and is thrown on the
// main thread by the next call, once.
TEST_F(VideoPlayerTest, AnErrorOnThePlaybackThreadIsThrownOnTheMainThread)
{
    write_video("fails.avi", 5, 30, 16, 16);
    make_device(32, 32);
    player->start_playing_asynch(start_args("movies\\fails.avi", true, 0, 0));
    {
        // The playback thread calls device_source, so it is replaced under the player's lock. The
        // block ends before the join, since a thread waiting for this lock could not finish.
        plat::LockGuard guard(player->lock);
        player->device_source = [] { return static_cast<plat::d3d9::Device*>(nullptr); };
    }
    ASSERT_TRUE(clock.join_playback_thread());
    EXPECT_FALSE(player->playing);
    // The thread keeps its error for the main thread; this call throws it and clears it, so the
    // next one succeeds.
    EXPECT_EQ(message_of([&] { player->loop_count(); }),
              "[VideoPlayer] Failure accessing d3d device in update");
    EXPECT_EQ(message_of([&] { player->loop_count(); }), "(no error)");
    // The error ended the thread but the stream still has to be closed by a stop.
    player->stop_playing(false);
    EXPECT_EQ(player->stream.handle, nullptr);
}

TEST_F(VideoPlayerTest, DestroyingThePlayerStopsItsThread)
{
    write_video("endless.avi", 5, 30, 16, 16);
    make_device(32, 32);
    player->start_playing_asynch(start_args("movies\\endless.avi", true, 0, 0));
    EXPECT_TRUE(player->thread_running);
    // The video loops without end, so the destructor has to stop the thread itself, while the
    // device is still there. Returning from this line is the whole check, as no player is left to
    // ask.
    player.reset();
    SUCCEED();
}

} // namespace
