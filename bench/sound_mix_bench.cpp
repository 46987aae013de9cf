// Mixing cost: 64 playing sounds (the looping synthesizer stream on one, a
// looping tone on the others, spread around the listener) with every source
// sent into the EAX reverb, rendered through a loopback device. The counter
// "real_time_share" is the CPU time spent per second of audio rendered.
// Beside it, a plain loop over flat arrays doing the work a mixer cannot do
// without: 64 looping 16-bit sources panned into stereo float, every one sent
// into a small reverb (four feedback combs, two all-passes). The last line
// printed is the ratio of their times (medians of interleaved repetitions).
#include "platform/sound/efx_reverb.h"
#include "platform/sound/openal.h"
#include "sound/sound_stream.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void BM_Mix64SoundsWithReverb(benchmark::State& state)
{
    setenv("ALSOFT_DRIVERS", "null", 0);
    plat::sound::set_loopback_mode(true);
    plat::sound::OutputDevice* device = plat::sound::open_device("");
    plat::sound::set_loopback_mode(false);
    plat::sound::OutputContext* context = device ? plat::sound::create_context(device) : nullptr;
    if (!context) {
        state.SkipWithError("no loopback device");
        plat::sound::close_device(device);
        return;
    }
    plat::sound::make_context_current(context);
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
    plat::sound::make_context_current(nullptr);
    plat::sound::destroy_context(context);
    plat::sound::close_device(device);
}
BENCHMARK(BM_Mix64SoundsWithReverb)->Unit(benchmark::kMicrosecond);

// A delay line with feedback (comb) or with the all-pass arrangement.
struct PlainMixDelay
{
    std::vector<float> line;
    std::size_t at = 0;
    explicit PlainMixDelay(std::size_t length) : line(length, 0.0f) {}
    float comb(float in, float feedback)
    {
        const float out = line[at];
        line[at] = in + out * feedback;
        at = at + 1 == line.size() ? 0 : at + 1;
        return out;
    }
    float all_pass(float in, float gain)
    {
        const float delayed = line[at];
        const float out = delayed - gain * in;
        line[at] = in + gain * out;
        at = at + 1 == line.size() ? 0 : at + 1;
        return out;
    }
};

void BM_PlainMixLoop(benchmark::State& state)
{
    std::vector<std::int16_t> tone(44100);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<std::int16_t>(20000.0 * std::sin(2.0 * 3.14159265358979 * 441.0 * i / 44100.0));
    constexpr int sounds = 64;
    std::array<float, sounds> left{}, right{};
    std::array<std::size_t, sounds> cursor{};
    for (int i = 0; i < sounds; ++i) {
        const float a = 6.2831853f * i / sounds;
        const float pan = 0.5f + 0.5f * std::cos(a); // 0 left .. 1 right
        left[i] = std::sqrt(1.0f - pan) / sounds;
        right[i] = std::sqrt(pan) / sounds;
        cursor[i] = static_cast<std::size_t>(i) * 97 % tone.size();
    }
    std::vector<PlainMixDelay> combs{PlainMixDelay(1557), PlainMixDelay(1617), PlainMixDelay(1491),
                                     PlainMixDelay(1422)};
    std::vector<PlainMixDelay> all_passes{PlainMixDelay(225), PlainMixDelay(556)};
    constexpr std::size_t frames = 1024;
    std::vector<float> send(frames);
    for (auto _ : state) {
        std::vector<float> out(frames * 2, 0.0f);
        std::fill(send.begin(), send.end(), 0.0f);
        for (int i = 0; i < sounds; ++i) {
            std::size_t c = cursor[i];
            for (std::size_t f = 0; f < frames; ++f) {
                const float x = tone[c] * (1.0f / 32768.0f);
                c = c + 1 == tone.size() ? 0 : c + 1;
                out[2 * f] += x * left[i];
                out[2 * f + 1] += x * right[i];
                send[f] += x * (1.0f / sounds);
            }
            cursor[i] = c;
        }
        for (std::size_t f = 0; f < frames; ++f) {
            float wet = 0.0f;
            for (PlainMixDelay& comb : combs)
                wet += comb.comb(send[f], 0.84f);
            for (PlainMixDelay& all_pass : all_passes)
                wet = all_pass.all_pass(wet, 0.5f);
            out[2 * f] += 0.25f * wet;
            out[2 * f + 1] += 0.25f * wet;
        }
        benchmark::DoNotOptimize(out.data());
    }
    const double seconds_per_iteration = double(frames) / plat::sound::loopback_rate;
    state.counters["real_time_share"] = benchmark::Counter(
        seconds_per_iteration, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlainMixLoop)->Unit(benchmark::kMicrosecond);

class SoundMixRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    // Other threads (the driver's, the mixer's) and the disk count.
    SoundMixRatioReporter() : TimeKeepingReporter(Clock::wall) {}
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio("mix of 64 sounds with reverb / plain loop", "BM_Mix64SoundsWithReverb", "BM_PlainMixLoop");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    SoundMixRatioReporter reporter;
    bench_support::run_and_shut_down(reporter);
    return 0;
}
