// The sound track player of videos, on media files the test writes (a WAV
// file is a media file with one sound track and no picture), rendered by a
// loopback device.
#include "platform/sound/video_sound_track.h"

#include "support/loopback_signal.h"
#include "support/wav_files.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace sound_test;
using plat::sound::VideoSoundTrack;

std::vector<float> play(openal::Device& device, VideoSoundTrack& track, double seconds)
{
    std::vector<float> all;
    const std::size_t step = 441;
    for (double t = 0.0; t < seconds; t += 0.01) {
        track.update();
        std::vector<float> part = plat::sound::render(device.al_device(), step);
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

double level(const std::vector<float>& samples)
{
    Loudness l = loudness(samples);
    return std::sqrt((l.left * l.left + l.right * l.right) / 2.0);
}

TEST(VideoSoundTrack, PlaysTheTrackAtItsGainAndEnds)
{
    setenv("ALSOFT_DRIVERS", "null", 0);
    auto device = make_loopback_device();
    std::string error;
    auto track = VideoSoundTrack::open_memory(bytes_of(tone_wav(441.0, 0.5, 0.5)), &error);
    ASSERT_NE(track, nullptr) << error;
    EXPECT_EQ(track->sample_rate(), 44100);
    EXPECT_EQ(track->channels(), 1);
    std::vector<float> full = play(*device, *track, 0.2);
    track->set_gain(0.5f);
    std::vector<float> half = play(*device, *track, 0.2);
    ASSERT_GT(level(full), 0.05);
    EXPECT_NEAR(level(half) / level(full), 0.5, 0.05);
    // 441 Hz: about 88 periods in the first 0.2 s.
    EXPECT_NEAR(periods(full), 88, 4);
    play(*device, *track, 0.3);
    EXPECT_TRUE(track->finished());
    EXPECT_LT(level(play(*device, *track, 0.1)), 1e-4);

    // Back to the start: it plays again.
    ASSERT_TRUE(track->rewind());
    track->set_gain(1.0f);
    EXPECT_GT(level(play(*device, *track, 0.1)), 0.05);
}

TEST(VideoSoundTrack, NoTrackFromDamagedFilesOrWithoutASoundDevice)
{
    std::string error;
    // Without a sound device (no current context) there is no track.
    EXPECT_EQ(VideoSoundTrack::open_memory(bytes_of(tone_wav(441.0, 0.1)), &error), nullptr);
    EXPECT_EQ(error, "no sound device");
    setenv("ALSOFT_DRIVERS", "null", 0);
    auto device = make_loopback_device();
    EXPECT_EQ(VideoSoundTrack::open_memory(bytes_of("not a media file at all"), &error), nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(VideoSoundTrack::open_memory({}, &error), nullptr);
    EXPECT_EQ(VideoSoundTrack::open_file("/no/such/file.bik", &error), nullptr);
    EXPECT_NE(error.find("cannot open"), std::string::npos);
    // A truncated file plays what it has and ends.
    std::string cut = tone_wav(441.0, 0.5).substr(0, 5000);
    auto track = VideoSoundTrack::open_memory(bytes_of(cut), &error);
    ASSERT_NE(track, nullptr) << error;
    play(*device, *track, 0.3);
    EXPECT_TRUE(track->finished());
}

} // namespace
