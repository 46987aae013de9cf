#pragma once
// Helpers for measuring what a loopback device renders: a looping test tone
// on one AL source and the loudness of each output channel.
#include <AL/al.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sound/openal.h"
#include "script/libraries/timer_manager.h"
#include "sound/openal_device.h"
#include "sound/support/engine_sound_device.h"
#include "utility/async_file_reader.h"

namespace sound_test {

// An OpenAL sound device with the default settings on a loopback output,
// which renders into memory without a sound card.
inline std::unique_ptr<openal::Device> make_loopback_device()
{
    openal::DeviceInfo::instance()->set_settings(tvx::script::idstring(), false, tvx::script::idstring());
    plat::sound::set_loopback_mode(true);
    auto device = make_device("");
    plat::sound::set_loopback_mode(false);
    return device;
}

// A looping 441 Hz sine at full scale (mono, 16-bit, 44100 Hz), 100 periods.
inline ALuint make_tone_buffer()
{
    std::vector<std::int16_t> samples(44100);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] =
            static_cast<std::int16_t>(32000.0 * std::sin(2.0 * 3.14159265358979 * 441.0 * i / 44100.0));
    ALuint buffer = 0;
    alGenBuffers(1, &buffer);
    alBufferData(buffer, AL_FORMAT_MONO16, samples.data(), static_cast<ALsizei>(samples.size() * 2), 44100);
    return buffer;
}

// Hands finished file reads over to the main thread, where waves load.
inline void pump_reads()
{
    tvx::AsyncFileReader* reader = &test_file_reader();
    for (int i = 0; i < 4; ++i) {
        reader->update();
        reader->wait_until_idle();
    }
    reader->update();
}

// One frame of a running device: the reads, the wall timer, the device;
// then the samples of that frame's length.
inline std::vector<float> render_frame(openal::Device& device, float seconds)
{
    pump_reads();
    tvx::TimerManager::instance()->wall().update(seconds);
    device.update();
    return plat::sound::render(device.al_device(),
                               static_cast<std::size_t>(seconds * plat::sound::loopback_rate));
}

struct Loudness
{
    double left = 0.0;
    double right = 0.0;
};

// Root mean square of each channel of interleaved stereo samples.
inline Loudness loudness(const std::vector<float>& samples)
{
    Loudness result;
    const std::size_t frames = samples.size() / 2;
    if (frames == 0)
        return result;
    for (std::size_t i = 0; i < frames; ++i) {
        result.left += double(samples[2 * i]) * samples[2 * i];
        result.right += double(samples[2 * i + 1]) * samples[2 * i + 1];
    }
    result.left = std::sqrt(result.left / frames);
    result.right = std::sqrt(result.right / frames);
    return result;
}

// Positive-going zero crossings of the left channel (the tone's periods).
inline int periods(const std::vector<float>& samples)
{
    int count = 0;
    for (std::size_t i = 2; i + 1 < samples.size(); i += 2)
        if (samples[i - 2] < 0.0f && samples[i] >= 0.0f)
            ++count;
    return count;
}

} // namespace sound_test
