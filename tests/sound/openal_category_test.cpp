// Categories and control ramps of the OpenAL device, and what a category
// does to a voice, measured on a loopback device.
#include "sound/openal_device.h"
#include "sound/openal_instance.h"

#include "platform/sound/openal.h"
#include "script/script_vector.h"
#include "sound/support/loopback_signal.h"
#include "script/libraries/timer_manager.h"

#include <AL/al.h>
#include <gtest/gtest.h>

#include <memory>

namespace {

using openal::Category;
using tvx::script::idstring;

const idstring gain("gain");
const idstring pitch("pitch");

TEST(SoundCategory, ControlsConvertDecibelsAndSemitones)
{
    struct Case
    {
        const char* control;
        float set;
        float stored_gain;
        float stored_pitch;
        float read;
    };
    const Case cases[] = {
        {"gain", 0.0f, 1.0f, 1.0f, 0.0f},           {"gain", -50.0f, 0.0f, 1.0f, -100.0f},
        {"gain", -49.0f, 0.0035481f, 1.0f, -49.0f}, {"gain", -6.0f, 0.5011872f, 1.0f, -6.0f},
        {"gain", 6.0f, 1.9952623f, 1.0f, 6.0f},     {"pitch", 12.0f, 1.0f, 2.0f, 12.0f},
        {"pitch", -12.0f, 1.0f, 0.5f, -12.0f},      {"pitch", 7.0f, 1.0f, 1.4983071f, 7.0f},
    };
    for (const Case& c : cases) {
        Category category(idstring("music"));
        category.set_control(idstring(c.control), c.set);
        EXPECT_NEAR(category.gain, c.stored_gain, 1e-5f) << c.control << " " << c.set;
        EXPECT_NEAR(category.pitch, c.stored_pitch, 1e-5f) << c.control << " " << c.set;
        EXPECT_NEAR(category.get_control(idstring(c.control)), c.read, 1e-3f) << c.control << " " << c.set;
    }
    Category category(idstring("music"));
    category.set_control(idstring("echo"), 3.0f);
    EXPECT_EQ(category.gain, 1.0f);
    EXPECT_EQ(category.pitch, 1.0f);
    EXPECT_EQ(category.get_control(idstring("echo")), -1.0f);
    // A louder category cannot push a voice past its own full gain.
    category.set_control(gain, 6.0f);
    EXPECT_EQ(category.voice_gain(1.0f), 1.0f);
    EXPECT_NEAR(category.voice_gain(0.25f), 0.4988f, 1e-3f);
    category.set_control(pitch, 24.0f);
    EXPECT_EQ(category.voice_pitch(1.0f), 2.0f);
    EXPECT_EQ(category.voice_pitch(-1.0f), 0.0f);
}

// A device on a loopback output, with the wall clock stepped by the test.
class DeviceOnLoopback : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(tvx::SoundDevice::instance(), nullptr);
        device = sound_test::make_loopback_device();
    }
    void TearDown() override { device.reset(); }

    void advance(float seconds)
    {
        tvx::TimerManager::instance()->wall().update(seconds);
        device->update();
    }

    std::unique_ptr<openal::Device> device;
};

TEST_F(DeviceOnLoopback, CategoriesAreMadeOnFirstUseInInterningOrder)
{
    const idstring late("category interned late");
    const idstring early("category interned early");
    // Reading a category never used makes it, at 0 dB.
    EXPECT_EQ(device->get_volume(late), 0.0f);
    device->set_volume(early, -50.0f);
    EXPECT_EQ(device->get_volume(early), -100.0f);
    device->set_control(late, pitch, -12.0f);
    EXPECT_NEAR(device->get_control(late, pitch), -12.0f, 1e-4f);
    EXPECT_EQ(device->get_control(late, idstring("echo")), -1.0f);
    device->category(idstring());
    std::unique_ptr<tvx::script::ScriptVector> names(device->categories());
    ASSERT_EQ(names->size(), 3u);
    // The map is ordered by the names' idstring indices: "late" was interned
    // first, and the empty name is index 0.
    EXPECT_EQ(names->get_at(0).to_string(), "");
    EXPECT_EQ(names->get_at(1).to_string(), "category interned late");
    EXPECT_EQ(names->get_at(2).to_string(), "category interned early");
}

TEST_F(DeviceOnLoopback, RampsRunOnTheWallClockAndEndOnce)
{
    const idstring music("music");
    device->set_volume(music, -30.0f);
    device->set_control_ramp(music, gain, -20.0f, 0.0f, 2.0f);
    // The old value holds until the next update.
    EXPECT_NEAR(device->get_volume(music), -30.0f, 1e-3f);
    ASSERT_EQ(device->control_ramps().size(), 1u);
    advance(0.5f);
    EXPECT_NEAR(device->get_volume(music), -15.0f, 1e-3f);
    // Another control of the same category runs side by side; a new ramp of
    // the same control replaces the old one.
    device->set_control_ramp(music, pitch, 0.0f, 12.0f, 1.0f);
    EXPECT_EQ(device->control_ramps().size(), 2u);
    advance(0.5f);
    EXPECT_NEAR(device->get_volume(music), -10.0f, 1e-3f);
    EXPECT_NEAR(device->get_control(music, pitch), 6.0f, 1e-3f);
    advance(1.0f);
    // t = 1: the end value, still listed.
    EXPECT_NEAR(device->get_volume(music), 0.0f, 1e-3f);
    EXPECT_EQ(device->control_ramps().size(), 1u);
    device->set_volume(music, -3.0f);
    advance(0.1f);
    // Past the end: the end value once more, then the ramp is gone.
    EXPECT_NEAR(device->get_volume(music), 0.0f, 1e-3f);
    EXPECT_TRUE(device->control_ramps().empty());
    device->set_volume(music, -3.0f);
    advance(0.1f);
    EXPECT_NEAR(device->get_volume(music), -3.0f, 1e-3f);

    // Duration 0 sets the end value at once and lists nothing.
    device->set_control_ramp(music, gain, -40.0f, -6.0f, 0.0f);
    EXPECT_NEAR(device->get_volume(music), -6.0f, 1e-3f);
    EXPECT_TRUE(device->control_ramps().empty());
    // A replacing ramp starts over; clearing the device drops ramps and
    // keeps the values.
    device->set_control_ramp(music, gain, -20.0f, 0.0f, 2.0f);
    advance(1.0f);
    device->set_control_ramp(music, gain, -40.0f, -20.0f, 2.0f);
    ASSERT_EQ(device->control_ramps().size(), 1u);
    EXPECT_EQ(device->control_ramps()[0].start_value, -40.0f);
    advance(1.0f);
    EXPECT_NEAR(device->get_volume(music), -30.0f, 1e-3f);
    device->clear();
    EXPECT_TRUE(device->control_ramps().empty());
    advance(1.0f);
    EXPECT_NEAR(device->get_volume(music), -30.0f, 1e-3f);
}

// A sound object whose control changes are recorded.
class RecordingSound : public tvx::NilSound
{
  public:
    void set_control(idstring control, float value, int id) override
    {
        calls.push_back({control, value, id});
    }
    struct Call
    {
        idstring control;
        float value;
        int id;
    };
    std::vector<Call> calls;
};

TEST_F(DeviceOnLoopback, SoundRampsPassTheInstanceAndEndWithTheSound)
{
    RecordingSound door;
    RecordingSound engine;
    device->add_control_ramp(&door, gain, 0.0f, -10.0f, 1.0f, 7);
    device->add_control_ramp(&engine, gain, 0.0f, 10.0f, 1.0f, -1);
    // Same sound and control, another instance: replaced.
    device->add_control_ramp(&door, gain, -20.0f, -10.0f, 1.0f, 8);
    ASSERT_EQ(device->control_ramps().size(), 2u);
    advance(0.5f);
    ASSERT_EQ(door.calls.size(), 1u);
    EXPECT_NEAR(door.calls[0].value, -15.0f, 1e-3f);
    EXPECT_EQ(door.calls[0].id, 8);
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls[0].id, -1);
    device->remove_control_ramps(&door);
    advance(0.25f);
    EXPECT_EQ(door.calls.size(), 1u);
    EXPECT_EQ(engine.calls.size(), 2u);
}

TEST_F(DeviceOnLoopback, CategoryGainAndPitchReachTheVoiceOutput)
{
    ASSERT_GT(device->voice_count(), 0u);
    ALuint source = device->voice(0);
    ALuint buffer = sound_test::make_tone_buffer();
    alSourcei(source, AL_BUFFER, static_cast<ALint>(buffer));
    alSourcei(source, AL_LOOPING, AL_TRUE);
    alSource3f(source, AL_POSITION, 0.0f, 1.0f, 0.0f);
    device->update();
    const idstring effects("effects");
    auto measure = [&] {
        const Category& category = device->category(effects);
        alSourcef(source, AL_GAIN, category.voice_gain(1.0f));
        alSourcef(source, AL_PITCH, category.voice_pitch(1.0f));
        alSourcePlay(source);
        plat::sound::OutputDevice* output = device->al_device();
        plat::sound::render(output, 4096);
        std::vector<float> samples = plat::sound::render(output, 44100 / 5);
        alSourceStop(source);
        return samples;
    };
    std::vector<float> full = measure();
    sound_test::Loudness full_loudness = sound_test::loudness(full);
    ASSERT_GT(full_loudness.left, 0.1);
    EXPECT_NEAR(sound_test::periods(full), 88, 1);

    device->set_volume(effects, -6.0f);
    EXPECT_NEAR(sound_test::loudness(measure()).left / full_loudness.left, 0.501, 0.01);
    device->set_volume(effects, 6.0f);
    EXPECT_NEAR(sound_test::loudness(measure()).left / full_loudness.left, 1.0, 0.01);
    device->set_volume(effects, -60.0f);
    EXPECT_LT(sound_test::loudness(measure()).left, 1e-4);

    device->set_volume(effects, 0.0f);
    device->set_control(effects, pitch, 12.0f);
    EXPECT_NEAR(sound_test::periods(measure()), 176, 2);
    device->set_control(effects, pitch, -12.0f);
    EXPECT_NEAR(sound_test::periods(measure()), 44, 1);

    alSourcei(source, AL_BUFFER, 0);
    alDeleteBuffers(1, &buffer);
}

// A voice sends the pitch it is given, 0 included (a sound held still), and
// skips changes of 0.01 or less.
TEST_F(DeviceOnLoopback, VoicePitchReachesTheSourceAsGiven)
{
    ASSERT_GT(device->voice_count(), 0u);
    openal::Voice voice(device->voice(0));
    const struct
    {
        float given;
        float source;
    } cases[] = {{1.0f, 1.0f}, {0.0f, 0.0f}, {0.005f, 0.0f}, {0.5f, 0.5f}, {0.509f, 0.5f}, {2.0f, 2.0f},
                 {0.0f, 0.0f}};
    for (const auto& c : cases) {
        voice.set_pitch(c.given);
        ALfloat sent = -1.0f;
        alGetSourcef(device->voice(0), AL_PITCH, &sent);
        EXPECT_EQ(alGetError(), AL_NO_ERROR);
        EXPECT_EQ(sent, c.source) << c.given;
    }
}

} // namespace
