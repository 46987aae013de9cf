#include "sound/reverb_environment.h"

#include <cstdint>

namespace openal {
namespace {

float mix(float a, float b, float t)
{
    return a + (b - a) * t;
}

std::int32_t mix_level(std::int32_t a, std::int32_t b, float t)
{
    return static_cast<std::int32_t>(mix(static_cast<float>(a), static_cast<float>(b), t));
}

} // namespace

bool Environment::select() const
{
    return plat::sound::set_reverb(reverb);
}

Environment Environment::blend_to(const Environment& target, float t) const
{
    Environment out = *this;
    const auto& a = reverb;
    const auto& b = target.reverb;
    auto& r = out.reverb;
    r.environment = b.environment;
    r.flags = b.flags;
    r.environment_size = mix(a.environment_size, b.environment_size, t);
    r.environment_diffusion = mix(a.environment_diffusion, b.environment_diffusion, t);
    r.room = mix_level(a.room, b.room, t);
    r.room_hf = mix_level(a.room_hf, b.room_hf, t);
    r.room_lf = mix_level(a.room_lf, b.room_lf, t);
    r.decay_time = mix(a.decay_time, b.decay_time, t);
    r.decay_hf_ratio = mix(a.decay_hf_ratio, b.decay_hf_ratio, t);
    r.decay_lf_ratio = mix(a.decay_lf_ratio, b.decay_lf_ratio, t);
    r.reflections = mix_level(a.reflections, b.reflections, t);
    r.reflections_delay = mix(a.reflections_delay, b.reflections_delay, t);
    r.reverb = mix_level(a.reverb, b.reverb, t);
    r.reverb_delay = mix(a.reverb_delay, b.reverb_delay, t);
    for (int i = 0; i < 3; ++i) {
        r.reflections_pan[i] = mix(a.reflections_pan[i], b.reflections_pan[i], t);
        r.reverb_pan[i] = mix(a.reverb_pan[i], b.reverb_pan[i], t);
    }
    r.echo_time = mix(a.echo_time, b.echo_time, t);
    r.echo_depth = mix(a.echo_depth, b.echo_depth, t);
    r.modulation_time = mix(a.modulation_time, b.modulation_time, t);
    r.modulation_depth = mix(a.modulation_depth, b.modulation_depth, t);
    r.air_absorption_hf = mix(a.air_absorption_hf, b.air_absorption_hf, t);
    r.hf_reference = mix(a.hf_reference, b.hf_reference, t);
    r.lf_reference = mix(a.lf_reference, b.lf_reference, t);
    r.room_rolloff_factor = mix(a.room_rolloff_factor, b.room_rolloff_factor, t);
    out.echo_distance = mix(echo_distance, target.echo_distance, t);
    out.echo_gain = mix(echo_gain, target.echo_gain, t);
    out.milieu_range = mix(milieu_range, target.milieu_range, t);
    return out;
}

} // namespace openal
