// Reverb environments: blending, and the EFX reverb slot heard through a
// loopback device.
#include "sound/reverb_environment.h"

#include "platform/sound/efx_reverb.h"
#include "support/loopback_signal.h"

#include <AL/al.h>
#include <AL/efx.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

TEST(ReverbEnvironment, BlendMixesLinearlyAndTruncatesLevels)
{
    openal::Environment a, b;
    a.reverb.room = -1000;
    b.reverb.room = -2001;
    a.reverb.decay_time = 1.0f;
    b.reverb.decay_time = 3.0f;
    b.reverb.environment = 5;
    b.reverb.flags = 0x1f;
    a.echo_distance = 100.0f;
    b.echo_distance = 300.0f;
    const openal::Environment half = a.blend_to(b, 0.5f);
    EXPECT_EQ(half.reverb.room, -1500); // -1500.5 truncated toward zero
    EXPECT_FLOAT_EQ(half.reverb.decay_time, 2.0f);
    EXPECT_FLOAT_EQ(half.echo_distance, 200.0f);
    EXPECT_EQ(half.reverb.environment, 5u);
    EXPECT_EQ(half.reverb.flags, 0x1fu);
    const openal::Environment whole = a.blend_to(b, 1.0f);
    EXPECT_EQ(std::memcmp(&whole.reverb, &b.reverb, sizeof b.reverb), 0);
    // (1 - t) x current + t x target in single precision: -10000 toward -10
    // by 0.6 is -4005.9998, truncated to -4005.
    a.reverb.room = -10000;
    b.reverb.room = -10;
    EXPECT_EQ(a.blend_to(b, 0.6f).reverb.room, -4005);
}

// Plays a short burst of the tone, stops it and measures the loudness of what
// follows: with a long reverb the tail rings on, without it there is silence.
double tail_after_burst(const plat::sound::EaxReverb* reverb)
{
    auto device = sound_test::make_loopback_device();
    plat::sound::OutputDevice* al_device = plat::sound::current_output_device();
    const unsigned source = device->voice(0);
    const ALuint buffer = sound_test::make_tone_buffer();
    if (reverb) {
        EXPECT_TRUE(plat::sound::efx_reverb_available());
        EXPECT_TRUE(plat::sound::set_reverb(*reverb));
        EXPECT_TRUE(plat::sound::attach_reverb(source));
    }
    alSourcei(source, AL_BUFFER, static_cast<ALint>(buffer));
    alSourcei(source, AL_SOURCE_RELATIVE, AL_TRUE);
    alSourcePlay(source);
    plat::sound::render(al_device, 8820);
    alSourceStop(source);
    // Skip the first 20 ms after the stop, then measure 200 ms.
    plat::sound::render(al_device, 882);
    const auto tail = sound_test::loudness(plat::sound::render(al_device, 8820));
    alSourcei(source, AL_BUFFER, 0);
    plat::sound::attach_reverb(source, false);
    plat::sound::release_reverb();
    alDeleteBuffers(1, &buffer);
    return tail.left + tail.right;
}

TEST(ReverbEnvironment, ReverbRingsOnAfterTheSoundStops)
{
    setenv("ALSOFT_DRIVERS", "null", 0);
    const double dry = tail_after_burst(nullptr);
    plat::sound::EaxReverb hall;
    hall.room = 0;
    hall.decay_time = 4.0f;
    hall.reverb = 1000;
    hall.environment_size = 50.0f;
    const double wet = tail_after_burst(&hall);
    EXPECT_LT(dry, 1e-4);
    EXPECT_GT(wet, 0.01);

    // A block of nonsense values is clamped, never refused or passed on.
    plat::sound::EaxReverb wild;
    wild.decay_time = std::numeric_limits<float>::quiet_NaN();
    wild.environment_size = -5.0f;
    wild.room = 100000;
    wild.reverb_pan[0] = 1e30f;
    wild.hf_reference = std::numeric_limits<float>::infinity();
    const double clamped = tail_after_burst(&wild);
    EXPECT_TRUE(std::isfinite(clamped));
}

} // namespace

namespace {

// Loudness of the steady tone with the source obstructed by `level` mB.
double obstructed(std::int32_t level, float lf_ratio)
{
    auto device = sound_test::make_loopback_device();
    plat::sound::OutputDevice* al_device = plat::sound::current_output_device();
    const unsigned source = device->voice(0);
    const ALuint buffer = sound_test::make_tone_buffer();
    EXPECT_TRUE(plat::sound::set_obstruction(source, level, lf_ratio));
    alSourcei(source, AL_BUFFER, static_cast<ALint>(buffer));
    alSourcei(source, AL_SOURCE_RELATIVE, AL_TRUE);
    alSourcei(source, AL_LOOPING, AL_TRUE);
    alSourcePlay(source);
    plat::sound::render(al_device, 4410);
    const auto out = sound_test::loudness(plat::sound::render(al_device, 8820));
    alSourceStop(source);
    alSourcei(source, AL_BUFFER, 0);
    alSourcei(source, AL_DIRECT_FILTER, 0);
    plat::sound::release_reverb();
    alDeleteBuffers(1, &buffer);
    return out.left + out.right;
}

TEST(ReverbEnvironment, ObstructionLowersTheDirectPath)
{
    setenv("ALSOFT_DRIVERS", "null", 0);
    const double open = obstructed(0, 0.0f);
    ASSERT_GT(open, 0.01);
    // With an LF ratio of 1 the whole band drops by the level: -2000 mB is a
    // tenth of the amplitude.
    EXPECT_NEAR(obstructed(-2000, 1.0f) / open, 0.1, 0.02);
    // With a ratio of 0 only the highs drop; the 441 Hz tone mostly stays.
    const double highs = obstructed(-3000, 0.0f) / open;
    EXPECT_GT(highs, 0.5);
    EXPECT_LE(highs, 1.0 + 1e-3);
    // Levels beyond the range are clamped, not passed on.
    EXPECT_GE(obstructed(-1000000, 1.0f), 0.0);
    EXPECT_NEAR(obstructed(500, 1.0f) / open, 1.0, 0.02);
}

} // namespace

namespace {

TEST(ReverbEnvironment, PresetsCarryTheStandardBlocks)
{
    const openal::Environment generic = openal::preset_environment(0);
    EXPECT_EQ(generic.name, "generic");
    EXPECT_EQ(generic.reverb.room, -1000);
    EXPECT_EQ(generic.reverb.room_hf, -100);
    EXPECT_EQ(generic.reverb.reflections, -2602);
    EXPECT_EQ(generic.reverb.reverb, 200);
    EXPECT_NEAR(generic.reverb.air_absorption_hf, -5.0f, 0.05f);
    EXPECT_EQ(generic.reverb.flags, 0x3fu);
    EXPECT_FLOAT_EQ(generic.milieu_range, 500.0f);
    const openal::Environment cell = openal::preset_environment(1);
    EXPECT_EQ(cell.name, "padded_cell");
    EXPECT_NEAR(cell.reverb.environment_size, 1.4f, 0.01f);
    EXPECT_EQ(openal::preset_environment(25).name, "psychotic");
    EXPECT_EQ(openal::preset_environment(25).reverb.environment, 25u);
    EXPECT_EQ(openal::preset_environment(26).name, "");
    EXPECT_EQ(openal::preset_environment(-1).name, "");
}

TEST(ReverbEnvironment, APresetsTailOutlastsAnother)
{
    setenv("ALSOFT_DRIVERS", "null", 0);
    const auto cell = openal::preset_environment(1).reverb; // padded cell: short
    const auto hall = openal::preset_environment(7).reverb; // concert hall: long
    EXPECT_GT(tail_after_burst(&hall), 2.0 * tail_after_burst(&cell));
}

} // namespace

namespace {

TEST(EaxOverEfx, SlotPropertiesAreStoredAsSetAndBadRequestsAreRefused)
{
    using namespace plat::sound;
    setenv("ALSOFT_DRIVERS", "null", 0);
    EaxReverb block{};
    std::uint32_t index = 8;
    // Without a context there is no EFX.
    alcMakeContextCurrent(nullptr);
    EXPECT_EQ(eax_set(&eax_fx_slot0, eax_all_parameters, 0, &block, sizeof block), AL_INVALID_OPERATION);

    auto device = sound_test::make_loopback_device();
    ASSERT_TRUE(efx_reverb_available());
    // Before any set: the generic environment.
    EaxReverb got{};
    ASSERT_EQ(eax_get(&eax_fx_slot0, eax_all_parameters, 0, &got, sizeof got), AL_NO_ERROR);
    EaxReverb generic{};
    ASSERT_TRUE(eax_preset(0, generic));
    EXPECT_EQ(std::memcmp(&got, &generic, sizeof got), 0);

    // Values EFX cannot take are clamped on the way to OpenAL, but the
    // block reads back exactly as it was set.
    block.decay_time = 1000.0f;
    block.room = -20000;
    block.reflections_pan[0] = std::numeric_limits<float>::quiet_NaN();
    block.flags = 0x12345678;
    ASSERT_EQ(eax_set(&eax_fx_slot0, eax_all_parameters, 0, &block, sizeof block), AL_NO_ERROR);
    ASSERT_EQ(eax_get(&eax_fx_slot0, eax_all_parameters, 0, &got, sizeof got), AL_NO_ERROR);
    EXPECT_EQ(std::memcmp(&got, &block, sizeof got), 0);

    // The environment index loads that standard environment.
    ASSERT_EQ(eax_set(&eax_fx_slot0, eax_environment, 0, &index, sizeof index), AL_NO_ERROR);
    EaxReverb cave{};
    ASSERT_TRUE(eax_preset(8, cave));
    ASSERT_EQ(eax_get(&eax_fx_slot0, eax_all_parameters, 0, &got, sizeof got), AL_NO_ERROR);
    EXPECT_EQ(std::memcmp(&got, &cave, sizeof got), 0);
    std::uint32_t read_index = 0;
    EXPECT_EQ(eax_get(&eax_fx_slot0, eax_environment, 0, &read_index, sizeof read_index), AL_NO_ERROR);
    EXPECT_EQ(read_index, 8u);

    const EaxGuid other = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    std::uint32_t beyond = 26;
    struct Case
    {
        const EaxGuid* set;
        std::uint32_t property;
        void* value;
        std::uint32_t size;
        int error;
    } cases[] = {
        {&other, eax_all_parameters, &block, sizeof block, AL_INVALID_NAME},
        {nullptr, eax_all_parameters, &block, sizeof block, AL_INVALID_NAME},
        {&eax_fx_slot0, 3, &block, sizeof block, AL_INVALID_NAME},
        {&eax_fx_slot0, eax_all_parameters, nullptr, sizeof block, AL_INVALID_VALUE},
        {&eax_fx_slot0, eax_all_parameters, &block, sizeof block - 4, AL_INVALID_VALUE},
        {&eax_fx_slot0, eax_environment, &index, 2, AL_INVALID_VALUE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(eax_set(c.set, c.property, 0, c.value, c.size), c.error);
        EXPECT_EQ(eax_get(c.set, c.property, 0, c.value, c.size), c.error);
    }
    EXPECT_EQ(eax_set(&eax_fx_slot0, eax_environment, 0, &beyond, sizeof beyond), AL_INVALID_VALUE);
    // Refused requests leave the slot as it was.
    ASSERT_EQ(eax_get(&eax_fx_slot0, eax_all_parameters, 0, &got, sizeof got), AL_NO_ERROR);
    EXPECT_EQ(std::memcmp(&got, &cave, sizeof got), 0);
}

} // namespace
