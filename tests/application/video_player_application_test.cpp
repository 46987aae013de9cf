// The application's video player: created by init as the script global
// "VideoPlayer" on the Direct3D device, played by a script into the back
// buffer, and faded out and stopped by every main-script start.
#include "application/application.h"
#include "application/context.h"
#include "application/loaded_main_script.h"
#include "application/video_player.h"
#include "d3d9/d3d_render_device.h"
#include "platform/d3d9/d3d9.h"
#include "platform/video/decoder.h"
#include "script/script_rte.h"
#include "script/script_value.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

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

constexpr int width = 64;
constexpr int height = 48;

class VideoPlayerApplicationTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root = std::filesystem::path(PELM_BINARY_DIR) / "test_scratch" / "application" /
               ("video_player_" + std::to_string(getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "movies");
        data_root = root.string() + "/";
        write("context.xml",
              "<context><script exec=\"main\"/><compile scripts=\"false\" xml=\"false\"/></context>");
        write("data/settings/renderer_settings.xml",
              "<renderer_config><d3d_device adapter=\"\" resolution=\"" + std::to_string(width) + " " +
                  std::to_string(height) + "\" windowed=\"true\" refresh_rate=\"60\"/></renderer_config>");
        write("data/settings/scenes.xml", "<scenes/>");
        write("data/main.tsf", video_script);
        plat::video::write_test_video((root / "movies" / "intro.avi").string(), 32, 24, 3, 30,
                                      [](std::uint32_t, std::uint32_t, std::uint32_t) { return 0x336699u; });
        tvx::script::ScriptRTE::forget_directory_trees();
        app = std::make_unique<Application>();
        ASSERT_TRUE(app->init());
        app->start_main_script("main", "main");
    }
    void TearDown() override
    {
        app.reset();
        std::filesystem::remove_all(root);
    }
    void write(const std::string& relative, const std::string& content)
    {
        auto file = root / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }
    ScriptValue call(const char* function, std::vector<ScriptValue> args = {})
    {
        auto* script = dynamic_cast<LoadedMainScript*>(app->main_script.get());
        EXPECT_NE(script, nullptr);
        ScriptValue out;
        if (script)
            script->loaded_script()->call(out, idstring(function), args);
        return out;
    }
    std::uint32_t back_buffer_pixel(int x, int y)
    {
        auto* device = dynamic_cast<tvx::wd3d::D3DRenderDevice*>(app->render_device);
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

    std::filesystem::path root;
    std::unique_ptr<Application> app;
};

TEST_F(VideoPlayerApplicationTest, AScriptPlaysAVideoIntoTheBackBuffer)
{
    ASSERT_NE(app->video_player, nullptr);
    EXPECT_TRUE(app->allow_background_threads);
    EXPECT_EQ(app->video_player->type_name(), "<VideoPlayer>");
    call("play_synch", {ScriptValue("movies\\intro.avi")});
    EXPECT_EQ(app->video_player->offset_x, 16);
    EXPECT_EQ(app->video_player->offset_y, 12);
    EXPECT_TRUE(call("update").to_boolean());
    EXPECT_EQ(back_buffer_pixel(16, 12), 0x336699u);
    EXPECT_EQ(back_buffer_pixel(47, 35), 0x336699u);
    EXPECT_EQ(call("loops").to_number(), 0.0f);
    call("stop");
    EXPECT_EQ(app->video_player->stream.handle, nullptr);
}

TEST_F(VideoPlayerApplicationTest, AMainScriptStartStopsABackgroundVideo)
{
    call("play_asynch", {ScriptValue("movies\\intro.avi")});
    EXPECT_TRUE(app->video_player->thread_running);
    app->start_main_script("main", "main");
    EXPECT_FALSE(app->video_player->thread_running);
    EXPECT_EQ(app->video_player->stream.handle, nullptr);
    // The fade to black was set with one second for sound and picture.
    EXPECT_TRUE(app->video_player->fading_out);
    EXPECT_FLOAT_EQ(app->video_player->sound_fade_time, 1.0f);
    EXPECT_FLOAT_EQ(app->video_player->picture_fade_time, 1.0f);
}

} // namespace
