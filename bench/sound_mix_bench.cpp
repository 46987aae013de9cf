// Mixing cost: 64 playing sounds (the looping synthesizer stream on one, a
// looping tone on the others, spread around the listener) with every source
// sent into the EAX reverb, rendered through a loopback device. The counter
// "real_time_share" is the time spent per second of audio rendered. Beside
// it, the same 64 sources rendered by OpenAL Soft directly, with no engine
// code in between. Both sides' output levels (root mean square over every
// sample rendered) and playing sources are compared before the ratio of
// their wall times (medians of interleaved repetitions; the mixer works in
// threads of its own) is printed: the ratio is left out when they differ.
// The effect functions are called by name, as OpenAL Soft exports them.
#define AL_ALEXT_PROTOTYPES
#include "platform/sound/efx_reverb.h"
#include "platform/sound/openal.h"
#include "sound/sound_stream.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <AL/alext.h>
#include <AL/efx-presets.h>
#include <AL/efx.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// What each side rendered: its sum of squared samples, its sample count and
// its playing sources at the end (of its last run).
struct SoundMixOutput
{
    double squares = 0.0;
    double samples = 0.0;
    std::int64_t playing = 0;
    double level() const { return samples > 0 ? std::sqrt(squares / samples) : 0.0; }
};
std::map<std::string, SoundMixOutput> g_sound_mix_outputs;

void sound_mix_add(SoundMixOutput& output, const std::vector<float>& block)
{
    double squares = 0.0;
    for (float v : block)
        squares += double(v) * double(v);
    output.squares += squares;
    output.samples += double(block.size());
}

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
        SoundMixOutput output;
        for (auto _ : state) {
            auto out = plat::sound::render(device, frames);
            benchmark::DoNotOptimize(out.data());
            sound_mix_add(output, out);
            player.update();
        }
        for (ALuint s : sources) {
            ALint st = 0;
            alGetSourcei(s, AL_SOURCE_STATE, &st);
            playing += st == AL_PLAYING;
        }
        output.playing = playing;
        g_sound_mix_outputs["engine"] = output;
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

// A tone of one second at 44.1 kHz, as both sides play it.
std::vector<std::int16_t> sound_mix_tone()
{
    std::vector<std::int16_t> tone(44100);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<std::int16_t>(20000.0 * std::sin(2.0 * 3.14159265358979 * 441.0 * i / 44100.0));
    return tone;
}

// The same 64 sources rendered by OpenAL Soft with no engine code in
// between: a loopback device of the engine's format, the generic EFX reverb
// preset (the engine's default reverb block), 63 looping tones placed as on
// the engine's side, and on the first source a stream of 8 KB chunks of
// 16-bit mono at 22,528 Hz (the synthesizer stream's format), four queued
// and refilled as they finish.
void BM_OpenAlDirect(benchmark::State& state)
{
    setenv("ALSOFT_DRIVERS", "null", 0);
    auto open_loopback = reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(
        alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
    auto render =
        reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
    ALCdevice* device = open_loopback != nullptr && render != nullptr ? open_loopback(nullptr) : nullptr;
    const ALCint attributes[] = {ALC_FORMAT_CHANNELS_SOFT,
                                 ALC_STEREO_SOFT,
                                 ALC_FORMAT_TYPE_SOFT,
                                 ALC_FLOAT_SOFT,
                                 ALC_FREQUENCY,
                                 plat::sound::loopback_rate,
                                 0};
    ALCcontext* context = device != nullptr ? alcCreateContext(device, attributes) : nullptr;
    if (context == nullptr) {
        state.SkipWithError("no loopback device");
        if (device != nullptr)
            alcCloseDevice(device);
        return;
    }
    alcMakeContextCurrent(context);

    ALuint slot = 0, effect = 0;
    alGenAuxiliaryEffectSlots(1, &slot);
    alGenEffects(1, &effect);
    alEffecti(effect, AL_EFFECT_TYPE, AL_EFFECT_EAXREVERB);
    const EFXEAXREVERBPROPERTIES r = EFX_REVERB_PRESET_GENERIC;
    alEffectf(effect, AL_EAXREVERB_DENSITY, r.flDensity);
    alEffectf(effect, AL_EAXREVERB_DIFFUSION, r.flDiffusion);
    alEffectf(effect, AL_EAXREVERB_GAIN, r.flGain);
    alEffectf(effect, AL_EAXREVERB_GAINHF, r.flGainHF);
    alEffectf(effect, AL_EAXREVERB_GAINLF, r.flGainLF);
    alEffectf(effect, AL_EAXREVERB_DECAY_TIME, r.flDecayTime);
    alEffectf(effect, AL_EAXREVERB_DECAY_HFRATIO, r.flDecayHFRatio);
    alEffectf(effect, AL_EAXREVERB_DECAY_LFRATIO, r.flDecayLFRatio);
    alEffectf(effect, AL_EAXREVERB_REFLECTIONS_GAIN, r.flReflectionsGain);
    alEffectf(effect, AL_EAXREVERB_REFLECTIONS_DELAY, r.flReflectionsDelay);
    alEffectfv(effect, AL_EAXREVERB_REFLECTIONS_PAN, r.flReflectionsPan);
    alEffectf(effect, AL_EAXREVERB_LATE_REVERB_GAIN, r.flLateReverbGain);
    alEffectf(effect, AL_EAXREVERB_LATE_REVERB_DELAY, r.flLateReverbDelay);
    alEffectfv(effect, AL_EAXREVERB_LATE_REVERB_PAN, r.flLateReverbPan);
    alEffectf(effect, AL_EAXREVERB_ECHO_TIME, r.flEchoTime);
    alEffectf(effect, AL_EAXREVERB_ECHO_DEPTH, r.flEchoDepth);
    alEffectf(effect, AL_EAXREVERB_MODULATION_TIME, r.flModulationTime);
    alEffectf(effect, AL_EAXREVERB_MODULATION_DEPTH, r.flModulationDepth);
    alEffectf(effect, AL_EAXREVERB_AIR_ABSORPTION_GAINHF, r.flAirAbsorptionGainHF);
    alEffectf(effect, AL_EAXREVERB_HFREFERENCE, r.flHFReference);
    alEffectf(effect, AL_EAXREVERB_LFREFERENCE, r.flLFReference);
    alEffectf(effect, AL_EAXREVERB_ROOM_ROLLOFF_FACTOR, r.flRoomRolloffFactor);
    alEffecti(effect, AL_EAXREVERB_DECAY_HFLIMIT, r.iDecayHFLimit);
    alAuxiliaryEffectSloti(slot, AL_EFFECTSLOT_EFFECT, static_cast<ALint>(effect));
    const bool reverb = alGetError() == AL_NO_ERROR;

    const std::vector<std::int16_t> tone = sound_mix_tone();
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
            alSource3i(sources[i], AL_AUXILIARY_SEND_FILTER, static_cast<ALint>(slot), 0, AL_FILTER_NULL);
        if (i > 0) {
            alSourcei(sources[i], AL_BUFFER, static_cast<ALint>(buffer));
            alSourcei(sources[i], AL_LOOPING, AL_TRUE);
            alSourcePlay(sources[i]);
        }
    }
    // The stream: 8 KB chunks cut from the tone in turn.
    constexpr std::size_t chunk_samples = 4096;
    constexpr ALsizei stream_rate = 22528;
    std::size_t cursor = 0;
    auto fill = [&](ALuint chunk) {
        std::int16_t samples[chunk_samples];
        for (std::int16_t& v : samples) {
            v = tone[cursor];
            cursor = cursor + 1 == tone.size() ? 0 : cursor + 1;
        }
        alBufferData(chunk, AL_FORMAT_MONO16, samples, sizeof samples, stream_rate);
    };
    ALuint chunks[4];
    alGenBuffers(4, chunks);
    for (ALuint chunk : chunks)
        fill(chunk);
    alSourceQueueBuffers(sources[0], 4, chunks);
    alSourcePlay(sources[0]);
    auto refill = [&] {
        ALint processed = 0;
        alGetSourcei(sources[0], AL_BUFFERS_PROCESSED, &processed);
        while (processed-- > 0) {
            ALuint chunk = 0;
            alSourceUnqueueBuffers(sources[0], 1, &chunk);
            fill(chunk);
            alSourceQueueBuffers(sources[0], 1, &chunk);
        }
        ALint st = 0;
        alGetSourcei(sources[0], AL_SOURCE_STATE, &st);
        if (st != AL_PLAYING)
            alSourcePlay(sources[0]);
    };

    constexpr std::size_t frames = 1024;
    std::int64_t playing = 0;
    SoundMixOutput output;
    for (auto _ : state) {
        // A new block of samples each time, as the engine's render answers.
        std::vector<float> out(frames * 2);
        render(device, out.data(), static_cast<ALCsizei>(frames));
        benchmark::DoNotOptimize(out.data());
        sound_mix_add(output, out);
        refill();
    }
    for (ALuint source : sources) {
        ALint st = 0;
        alGetSourcei(source, AL_SOURCE_STATE, &st);
        playing += st == AL_PLAYING;
    }
    output.playing = playing;
    g_sound_mix_outputs["direct"] = output;
    const double seconds_per_iteration = double(frames) / plat::sound::loopback_rate;
    state.counters["real_time_share"] = benchmark::Counter(
        seconds_per_iteration, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["playing"] = static_cast<double>(playing);
    state.counters["reverb"] = reverb ? 1.0 : 0.0;
    if (playing != sounds)
        state.SkipWithError("not every source was playing at the end");
    alSourceStopv(sounds, sources.data());
    for (ALuint source : sources)
        alSourcei(source, AL_BUFFER, 0);
    alDeleteSources(sounds, sources.data());
    alDeleteBuffers(4, chunks);
    alDeleteBuffers(1, &buffer);
    alDeleteAuxiliaryEffectSlots(1, &slot);
    alDeleteEffects(1, &effect);
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    alcCloseDevice(device);
}
BENCHMARK(BM_OpenAlDirect)->Unit(benchmark::kMicrosecond);

class SoundMixRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    // Other threads (the driver's, the mixer's) and the disk count.
    SoundMixRatioReporter() : TimeKeepingReporter(Clock::wall) {}
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const SoundMixOutput& engine = g_sound_mix_outputs["engine"];
        const SoundMixOutput& direct = g_sound_mix_outputs["direct"];
        std::printf(
            "output level (RMS): %.4f engine, %.4f OpenAL Soft directly; playing sources %lld and %lld\n",
            engine.level(), direct.level(), static_cast<long long>(engine.playing),
            static_cast<long long>(direct.playing));
        if (engine.playing != direct.playing || engine.level() <= 0.0 ||
            std::fabs(engine.level() - direct.level()) > 0.1 * direct.level()) {
            std::printf("no ratio: the two sides did not render the same mix\n");
            return;
        }
        print_ratio("mix of 64 sounds with reverb / OpenAL Soft directly", "BM_Mix64SoundsWithReverb",
                    "BM_OpenAlDirect");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    SoundMixRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
