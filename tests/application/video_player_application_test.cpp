// The application's video player: created by init as the script global
// "VideoPlayer" on the Direct3D device, played by a script into the back
// buffer, and faded out and stopped by every main-script start.
#include "application/support/test_application.h"
#include "application/support/video_playback_clock.h"
#include "application/video_player.h"
#include "d3d9/d3d_render_device.h"
#include "platform/d3d9/d3d9.h"
#include "platform/video/decoder.h"
#include "script/script_value.h"

#include <gtest/gtest.h>

#include <filesystem>

// The engine's game classes (application, input) live in tvx.
using namespace tvx;

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

const char* const video_script =
    "import VideoPlayer;\n"
    "init() { }\n"
    "play_synch(name) { VideoPlayer.start_playing_synch(name, false, -1, -1, false, 0, 0, 0, 0, 0); }\n"
    "play_asynch(name) { VideoPlayer.start_playing_asynch(name, true, 0, 0, true, 0, 0, 0, 0, 0); }\n"
    "update() { return VideoPlayer.update(); }\n"
    "loops() { return VideoPlayer.loop_count(); }\n"
    "stop() { VideoPlayer.stop_playing(false); }\n";

constexpr int video_width = 64;
constexpr int video_height = 48;

class VideoPlayerApplicationTest : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("video_player");
        write_standard_files(video_script, video_width, video_height);
        std::filesystem::create_directories(root / "movies");
        plat::video::write_test_video((root / "movies" / "intro.avi").string(), 32, 24, 3, 30,
                                      [](std::uint32_t, std::uint32_t, std::uint32_t) { return 0x336699u; });
        ASSERT_TRUE(init_application());
        video_clock.attach(*app->video_player());
        start_main_script();
    }
    // The application (and its player) goes before the clock.
    void TearDown() override { app.reset(); }
    std::uint32_t back_buffer_pixel(int x, int y)
    {
        auto* device = dynamic_cast<tvx::wd3d::D3DRenderDevice*>(app->render_device());
        plat::d3d9::Surface* back = nullptr;
        EXPECT_EQ(device->direct3d_device()->get_back_buffer(0, 0, &back), plat::d3d9::ok);
        plat::d3d9::LockedRect locked;
        EXPECT_EQ(back->lock_rect(&locked, nullptr, plat::d3d9::lock_read_only), plat::d3d9::ok);
        const auto* p = static_cast<const std::uint8_t*>(locked.bits) + y * locked.pitch + x * 4;
        const std::uint32_t value = std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
        back->unlock_rect();
        back->release();
        return value;
    }

    // The whole application runs by this clock, and the video's frames fall
    // due by it only, never because the machine was slow.
    VideoPlaybackClock video_clock;
};

TEST_F(VideoPlayerApplicationTest, AScriptPlaysAVideoIntoTheBackBuffer)
{
    ASSERT_NE(app->video_player(), nullptr);
    EXPECT_TRUE(app->background_threads_allowed());
    EXPECT_EQ(app->video_player()->type_name(), "<VideoPlayer>");
    call("play_synch", {ScriptValue("movies\\intro.avi")});
    EXPECT_EQ(app->video_player()->offset_x, 16);
    EXPECT_EQ(app->video_player()->offset_y, 12);
    EXPECT_TRUE(call("update").to_boolean());
    EXPECT_EQ(back_buffer_pixel(16, 12), 0x336699u);
    EXPECT_EQ(back_buffer_pixel(47, 35), 0x336699u);
    // Only the first of the three frames has been shown ...
    EXPECT_TRUE(call("update").to_boolean());
    EXPECT_EQ(call("loops").to_number(), 0.0f);
    // ... and the last falls due two frame times (1/30 s each) later.
    video_clock.advance_seconds(1.0 / 30.0);
    EXPECT_TRUE(call("update").to_boolean());
    EXPECT_EQ(call("loops").to_number(), 0.0f);
    video_clock.advance_seconds(1.0 / 30.0);
    EXPECT_TRUE(call("update").to_boolean());
    EXPECT_EQ(call("loops").to_number(), 1.0f);
    call("stop");
    EXPECT_EQ(app->video_player()->stream.handle, nullptr);
}

TEST_F(VideoPlayerApplicationTest, AMainScriptStartStopsABackgroundVideo)
{
    call("play_asynch", {ScriptValue("movies\\intro.avi")});
    EXPECT_TRUE(app->video_player()->thread_running);
    app->start_main_script("main", "main");
    EXPECT_FALSE(app->video_player()->thread_running);
    EXPECT_EQ(app->video_player()->stream.handle, nullptr);
    // The fade to black was set with one second for sound and picture.
    EXPECT_TRUE(app->video_player()->fading_out);
    EXPECT_FLOAT_EQ(app->video_player()->sound_fade_time, 1.0f);
    EXPECT_FLOAT_EQ(app->video_player()->picture_fade_time, 1.0f);
}

} // namespace
