// Mixing cost: 64 playing sounds (the looping synthesizer stream on one, a
// looping tone on the others, spread around the listener) with every source
// sent into the EAX reverb, rendered through a loopback device. The counter
// "real_time_share" is the CPU time spent per second of audio rendered.
#include "platform/sound/efx_reverb.h"
#include "platform/sound/openal.h"
#include "sound/sound_stream.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void BM_Mix64SoundsWithReverb(benchmark::State& state)
{
    setenv("ALSOFT_DRIVERS", "null", 0);
    plat::sound::set_loopback_mode(true);
    ALCdevice* device = plat::sound::open_device("");
    plat::sound::set_loopback_mode(false);
    ALCcontext* context = device ? plat::sound::create_context(device) : nullptr;
    if (!context) {
        state.SkipWithError("no loopback device");
        plat::sound::close_device(device);
        return;
    }
    alcMakeContextCurrent(context);
    const bool reverb = plat::sound::set_reverb(plat::sound::EaxReverb{});

    std::vector<std::int16_t> tone(44100);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<std::int16_t>(20000.0 * std::sin(2.0 * 3.14159265358979 * 441.0 * i / 44100.0));
    ALuint buffer = 0;
    alGenBuffers(1, &buffer);
    alBufferData(buffer, AL_FORMAT_MONO16, tone.data(), static_cast<ALsizei>(tone.size() * 2), 44100);

    constexpr int sounds = 64;
    std::vector<ALuint> sources(sounds);
    alGenSources(sounds, sources.data());
    for (int i = 0; i < sounds; ++i) {
        const float a = 6.2831853f * i / sounds;
        alSource3f(sources[i], AL_POSITION, std::cos(a), std::sin(a), 0.0f);
        alSourcef(sources[i], AL_GAIN, 1.0f / sounds);
        if (reverb)
            plat::sound::attach_reverb(sources[i]);
        if (i > 0) {
            alSourcei(sources[i], AL_BUFFER, static_cast<ALint>(buffer));
            alSourcei(sources[i], AL_LOOPING, AL_TRUE);
            alSourcePlay(sources[i]);
        }
    }
    std::int64_t playing = 0;
    {
        openal::Synthesizer synth;
        openal::StreamPlayer player(synth, sources[0], true);
        player.update();
        constexpr std::size_t frames = 1024;
        for (auto _ : state) {
            auto out = plat::sound::render(device, frames);
            benchmark::DoNotOptimize(out.data());
            player.update();
        }
        for (ALuint s : sources) {
            ALint st = 0;
            alGetSourcei(s, AL_SOURCE_STATE, &st);
            playing += st == AL_PLAYING;
        }
        const double seconds_per_iteration = double(frames) / plat::sound::loopback_rate;
        state.counters["real_time_share"] = benchmark::Counter(
            seconds_per_iteration, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    }
    state.counters["playing"] = static_cast<double>(playing);
    state.counters["reverb"] = reverb ? 1.0 : 0.0;
    for (ALuint s : sources)
        alSourcei(s, AL_BUFFER, 0);
    alDeleteSources(sounds, sources.data());
    alDeleteBuffers(1, &buffer);
    plat::sound::release_reverb();
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    plat::sound::close_device(device);
}
BENCHMARK(BM_Mix64SoundsWithReverb)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
