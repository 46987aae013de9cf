// The sound of a video stream: the track chosen from the wanted and the
// fallback id among the tracks the file has, played through a loopback
// device at the stream's volume, starting again when the picture loops.
#include "render/bink_stream.h"

#include "gui/video.h"
#include "platform/video/decoder.h"
#include "utility/high_resolution_counter.h"
#include "support/loopback_signal.h"
#include "support/temp_folder_vfs_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace sound_test;

class VideoStreamSoundTest : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        if (IsSkipped())
            return;
        setenv("ALSOFT_DRIVERS", "null", 0);
        device = make_loopback_device();
        std::filesystem::create_directories(root / "movies");
    }
    void TearDown() override
    {
        device.reset();
        tvx::BinkStream::settings_video_gain_db = nullptr;
        TempFolderVfsTest::TearDown();
    }

    // movies/<name>: `frames` frames at 10 per second with one sound track
    // per tone.
    void write_video(const std::string& name, std::uint32_t frames, const std::vector<double>& tones)
    {
        plat::video::write_test_video(
            (root / "movies" / name).string(), 8, 8, frames, 10,
            [](std::uint32_t f, std::uint32_t, std::uint32_t) { return f * 0x101010u; }, true, tones);
    }

    // Plays the stream for `seconds` in steps of 10 ms: the stream advances,
    // the clock moves on and the device renders the step.
    template <class Stream> std::vector<float> play(Stream& stream, double seconds)
    {
        std::vector<float> all;
        for (double t = 0.0; t + 1e-9 < seconds; t += 0.01) {
            stream.advance();
            clock.advance_seconds(0.01);
            std::vector<float> part = plat::sound::render(device->al_device(), 441);
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }

    static double level(const std::vector<float>& samples)
    {
        const Loudness l = loudness(samples);
        return std::sqrt((l.left * l.left + l.right * l.right) / 2.0);
    }

    tvx::ManualCounterSource clock;
    std::unique_ptr<openal::Device> device;
};

TEST_F(VideoStreamSoundTest, PlaysTheChosenSoundTrack)
{
    // Track 0 sounds at 441 Hz, track 1 at 882 Hz: 88 or 176 periods in
    // 0.2 s tell them apart.
    write_video("tracks.mkv", 20, {441.0, 882.0});
    struct Case
    {
        std::int32_t wanted;
        std::int32_t fallback;
        std::uint32_t sound_track; // the stream's sound-track field
        std::int32_t playing;      // the track heard
        int periods;
    };
    const Case cases[] = {
        {-1, -1, 0, 0, 88},  // no wanted track: the first track plays
        {1, -1, 1, 1, 176},  // the wanted track
        {0, 1, 0, 0, 88},    // the wanted track over the fallback
        {5, 1, 1, 1, 176},   // a wanted track the file lacks: the fallback
        {5, 7, 5, 0, 88},    // neither: the first track, the wanted id kept
        {-1, 1, 0, 0, 88},   // no wanted track: the fallback is not looked at
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "wanted " << c.wanted << ", fallback " << c.fallback);
        tvx::BinkStream stream;
        ASSERT_TRUE(stream.open("movies\\tracks.mkv", c.wanted, c.fallback, 1.0f, -1.0f, false));
        EXPECT_EQ(stream.sound_track, c.sound_track);
        EXPECT_EQ(stream.playing_sound_track(), c.playing);
        const std::vector<float> heard = play(stream, 0.2);
        EXPECT_GT(level(heard), 0.1);
        EXPECT_NEAR(periods(heard), c.periods, 6);
        stream.close();
        EXPECT_LT(level(play(stream, 0.05)), 1e-4) << "a closed stream is silent";
    }
}

TEST_F(VideoStreamSoundTest, TheVolumeAndTheSettingsGainReachTheSound)
{
    write_video("gain.mkv", 20, {441.0});
    tvx::BinkStream stream;
    ASSERT_TRUE(stream.open("movies\\gain.mkv", 0, -1, 1.0f, -1.0f, true));
    const double full = level(play(stream, 0.2));
    ASSERT_GT(full, 0.1);
    stream.set_volume(-60.0f);
    play(stream, 0.05);
    EXPECT_LT(level(play(stream, 0.1)), 1e-4) << "below -50 dB the track is silent";
    // The settings' "video" gain of -6 dB halves it.
    tvx::BinkStream::settings_video_gain_db = [] { return -6.0f; };
    stream.set_volume(0.0f);
    play(stream, 0.05);
    EXPECT_NEAR(level(play(stream, 0.1)) / full, 0.5012, 0.05);
    // Paused, the sound pauses too.
    stream.pause();
    play(stream, 0.05);
    EXPECT_LT(level(play(stream, 0.1)), 1e-4);
}

TEST_F(VideoStreamSoundTest, TheSoundStartsAgainWhenThePictureLoops)
{
    // 0.3 s of picture and sound: a looping stream keeps sounding past it,
    // one that does not loop falls silent.
    write_video("short.mkv", 3, {441.0});
    tvx::BinkStream looping;
    ASSERT_TRUE(looping.open("movies\\short.mkv", -1, -1, 1.0f, -1.0f, false));
    play(looping, 0.9);
    EXPECT_GE(looping.loops_completed, 2u);
    EXPECT_GT(level(play(looping, 0.1)), 0.1);
    looping.close();

    tvx::BinkStream once;
    ASSERT_TRUE(once.open("movies\\short.mkv", -1, -1, 1.0f, -1.0f, false));
    once.looping = false;
    play(once, 0.9);
    EXPECT_GE(once.loops_completed, 1u);
    EXPECT_LT(level(play(once, 0.1)), 1e-4);

    // A video without sound plays no track.
    write_video("silent.mkv", 3, {});
    tvx::BinkStream silent;
    ASSERT_TRUE(silent.open("movies\\silent.mkv", 0, 0, 1.0f, -1.0f, false));
    EXPECT_EQ(silent.playing_sound_track(), -1);
    EXPECT_EQ(silent.sound_track, 0u);
}

// A GUI video plays its language's track and follows the sound settings'
// "video" gain of the running sound device.
TEST_F(VideoStreamSoundTest, GuiVideosSoundAtTheSettingsVideoGain)
{
    write_video("gui.mkv", 30, {441.0, 882.0});
    tvx::BinkStream::settings_video_gain_db = nullptr;
    gui::BinkVideoStream stream;
    ASSERT_TRUE(stream.open("movies\\gui.mkv", 11, 1, 1.0f, -1.0f));
    const std::vector<float> full = play(stream, 0.2);
    ASSERT_GT(level(full), 0.1);
    EXPECT_NEAR(periods(full), 176, 6) << "the fallback track 1";
    device->set_control(tvx::script::idstring("video"), tvx::script::idstring("gain"), -6.0f);
    play(stream, 0.05);
    EXPECT_NEAR(level(play(stream, 0.1)) / level(full), 0.5012, 0.05);
    stream.set_volume(-60.0f);
    play(stream, 0.05);
    EXPECT_LT(level(play(stream, 0.1)), 1e-4);
}

} // namespace
