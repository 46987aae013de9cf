// The synthesizer stream and the player that keeps a source's queue filled
// from a stream, rendered through a loopback device.
#include "sound/sound_stream.h"

#include "support/loopback_signal.h"

#include <AL/al.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Synthesizer, ChunksHoldTheSquareWaveAndShareReferences)
{
    setenv("ALSOFT_DRIVERS", "null", 0);
    auto device = sound_test::make_loopback_device();
    openal::Synthesizer synth;
    EXPECT_EQ(synth.chunk_count(), 28u);
    EXPECT_EQ(synth.name(), "Synthesizer sound");
    EXPECT_EQ(synth.format_info().data_size, 225280u);
    EXPECT_EQ(synth.format_info().frequency, 22528u);
    for (std::uint32_t n : {0u, 63u, 64u, 127u, 128u, 191u, 4095u})
        EXPECT_EQ(openal::Synthesizer::sample(n), ((n / 64) % 2) ? -32640 : 0) << n;

    // Every chunk 8192 bytes except the last, which holds 4096.
    for (std::uint32_t i : {0u, 26u, 27u}) {
        synth.acquire_chunk(i);
        ALint size = 0;
        alGetBufferi(synth.chunk_buffer(i), AL_SIZE, &size);
        EXPECT_EQ(size, i == 27 ? 4096 : 8192) << i;
        synth.release_chunk(i);
        EXPECT_EQ(synth.chunk_buffer(i), 0u);
    }
    // Two acquires, one release keeps the buffer; the second deletes it.
    synth.acquire_chunk(3);
    const unsigned buffer = synth.chunk_buffer(3);
    synth.acquire_chunk(3);
    EXPECT_EQ(synth.chunk_buffer(3), buffer);
    synth.release_chunk(3);
    EXPECT_TRUE(alIsBuffer(synth.chunk_buffer(3)));
    EXPECT_EQ(synth.memory_used(), 8192u);
    synth.release_chunk(3);
    EXPECT_FALSE(alIsBuffer(buffer));
    EXPECT_EQ(synth.memory_used(), 0u);
    // Out-of-range chunks are ignored.
    synth.acquire_chunk(28);
    EXPECT_EQ(synth.chunk_buffer(28), 0u);
}

// Renders the player in steps of `step` frames and checks that the tone never
// stops: every block of 2048 frames has signal, across refills and the loop.
TEST(StreamPlayer, PlaysWithoutGapsAcrossRefillsAndLoops)
{
    setenv("ALSOFT_DRIVERS", "null", 0);
    auto device = sound_test::make_loopback_device();
    ASSERT_GT(device->voice_count(), 0u);
    const unsigned source = device->voice(0);
    alSourcei(source, AL_SOURCE_RELATIVE, AL_TRUE);
    alSource3f(source, AL_POSITION, 0.0f, 0.0f, 0.0f);
    alSourcef(source, AL_GAIN, 1.0f);
    plat::sound::OutputDevice* al_device = plat::sound::current_output_device();

    openal::Synthesizer synth;
    {
        openal::StreamPlayer player(synth, source, true);
        ASSERT_TRUE(player.update());
        // 12 seconds: more than two passes over the five-second stream.
        const std::size_t block = 2048;
        const std::size_t blocks = 12 * plat::sound::loopback_rate / block;
        int silent_blocks = 0;
        int crossings = 0;
        for (std::size_t b = 0; b < blocks; ++b) {
            auto samples = plat::sound::render(al_device, block);
            ASSERT_EQ(samples.size(), block * 2);
            if (sound_test::loudness(samples).left < 0.05)
                ++silent_blocks;
            for (std::size_t i = 2; i < samples.size(); i += 2)
                if ((samples[i - 2] < -0.2f) != (samples[i] < -0.2f) && samples[i] < -0.2f)
                    ++crossings;
            ASSERT_TRUE(player.update());
        }
        EXPECT_EQ(silent_blocks, 0);
        EXPECT_EQ(player.underruns(), 0);
        // 176 periods a second of the square wave.
        const double seconds = double(blocks * block) / plat::sound::loopback_rate;
        EXPECT_NEAR(crossings / seconds, 22528.0 / 128.0, 3.0);
        EXPECT_GT(synth.memory_used(), 0u);
    }
    // The player released every chunk it held.
    EXPECT_EQ(synth.memory_used(), 0u);

    // Without looping the stream plays out after five seconds.
    openal::StreamPlayer once(synth, source, false);
    bool playing = true;
    std::size_t frames = 0;
    while (playing && frames < 8u * plat::sound::loopback_rate) {
        plat::sound::render(al_device, 2048);
        frames += 2048;
        playing = once.update();
    }
    EXPECT_FALSE(playing);
    EXPECT_NEAR(double(frames) / plat::sound::loopback_rate, 5.0, 0.1);
}

} // namespace
