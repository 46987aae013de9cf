// The OpenAL layer on a loopback device: what a source plays is rendered into
// memory and measured, so gain and stereo placement are checked by ear.
#include "platform/sound/openal.h"

#include "sound/support/loopback_signal.h"

#include <AL/al.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Fixture that gives a test its own loopback device, context and looping tone source. The al calls
// act on whichever context is current, so play() depends on SetUp() having made this one current.
class LoopbackOutput : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Loopback mode is on only around the open call, so devices opened later in the process
        // are ordinary ones again.
        plat::sound::set_loopback_mode(true);
        device = plat::sound::open_device("any name");
        plat::sound::set_loopback_mode(false);
        ASSERT_NE(device, nullptr);
        context = plat::sound::create_context(device);
        ASSERT_NE(context, nullptr);
        plat::sound::make_context_current(context);
        // Without a distance model the position affects only panning, so loudness depends on gain
        // and direction alone.
        alDistanceModel(AL_NONE);
        // The first three numbers are the direction of view, +Y, and the last three the up
        // direction, +Z.
        const ALfloat orientation[6] = {0, 1, 0, 0, 0, 1};
        alListenerfv(AL_ORIENTATION, orientation);
        buffer = sound_test::make_tone_buffer();
        alGenSources(1, &source);
        alSourcei(source, AL_BUFFER, static_cast<ALint>(buffer));
        // Looping keeps the tone sounding through both renders in play(), whatever the length of
        // the buffer.
        alSourcei(source, AL_LOOPING, AL_TRUE);
        ASSERT_EQ(alGetError(), AL_NO_ERROR);
    }
    void TearDown() override
    {
        // TearDown() also runs after a failed assertion in SetUp(), when there may be no context.
        // The source goes before the buffer because OpenAL refuses to delete a buffer that is
        // still attached to a source.
        if (context) {
            alDeleteSources(1, &source);
            alDeleteBuffers(1, &buffer);
            plat::sound::make_context_current(nullptr);
            plat::sound::destroy_context(context);
        }
        plat::sound::close_device(device);
    }

    // Plays the tone from `position` at `gain` and measures a settled stretch.
    sound_test::Loudness play(float x, float y, float gain)
    {
        alSource3f(source, AL_POSITION, x, y, 0.0f);
        alSourcef(source, AL_GAIN, gain);
        alSourcePlay(source);
        plat::sound::render(device, 4096); // gains settle
        sound_test::Loudness result = sound_test::loudness(plat::sound::render(device, 44100 / 10));
        alSourceStop(source);
        return result;
    }

    plat::sound::OutputDevice* device = nullptr;
    plat::sound::OutputContext* context = nullptr;
    ALuint buffer = 0;
    ALuint source = 0;
};

TEST_F(LoopbackOutput, SourceOnTheRightOfTheListenerComesOutOfTheRightChannel)
{
    // Looking along +Y with +Z up, +X is the listener's right.
    sound_test::Loudness right = play(1.0f, 0.0f, 1.0f);
    // The absolute floor keeps near-silence from passing on the ratio alone.
    EXPECT_GT(right.right, 0.1);
    EXPECT_GT(right.right, 4.0 * right.left);
    sound_test::Loudness left = play(-1.0f, 0.0f, 1.0f);
    EXPECT_GT(left.left, 4.0 * left.right);
    sound_test::Loudness front = play(0.0f, 1.0f, 1.0f);
    EXPECT_NEAR(front.left, front.right, 0.01 * front.left);
}

TEST_F(LoopbackOutput, GainScalesTheAmplitude)
{
    sound_test::Loudness full = play(0.0f, 1.0f, 1.0f);
    // Both ratios below divide by this reference run, so it must be clearly audible before they
    // mean anything.
    ASSERT_GT(full.left, 0.1);
    for (float gain : {0.5f, 0.25f, 0.0f}) {
        sound_test::Loudness part = play(0.0f, 1.0f, gain);
        EXPECT_NEAR(part.left / full.left, gain, 0.01) << gain;
        EXPECT_NEAR(part.right / full.right, gain, 0.01) << gain;
    }
}

TEST_F(LoopbackOutput, EaxIsEmulatedOverEfxOnly)
{
    EXPECT_TRUE(plat::sound::extension_present("EAX4.0Emulated"));
    EXPECT_FALSE(plat::sound::extension_present("EAX4.0"));
    EXPECT_FALSE(plat::sound::extension_present("EAX2.0Emulated"));
    EXPECT_FALSE(plat::sound::extension_present(nullptr));
}

TEST(OpenAlLayer, RendersOnlyFromLoopbackDevicesAndNamesAListedDefaultDevice)
{
    EXPECT_TRUE(plat::sound::render(nullptr, 16).empty());
    // What is listed depends on the machine's outputs; the default device is
    // always one of them.
    std::vector<std::string> names = plat::sound::device_names();
    if (!names.empty()) {
        EXPECT_NE(std::find(names.begin(), names.end(), plat::sound::default_device_name()), names.end());
    }
    plat::sound::OutputDevice* device = plat::sound::open_device("");
    // A machine without outputs may give no device. One that does open is not a loopback device,
    // so render() returns nothing for it.
    if (device) {
        EXPECT_TRUE(plat::sound::render(device, 16).empty());
        plat::sound::close_device(device);
    }
    // Closing null must be harmless, since TearDown() does so when SetUp() got no device.
    plat::sound::close_device(nullptr);
}

} // namespace
