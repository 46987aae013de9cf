#include "sound/occlusion.h"

#include <algorithm>
#include <cmath>

namespace openal {
namespace {

float component(const tvx::Vector3& v, int axis)
{
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
}

float distance(const tvx::Vector3& a, const tvx::Vector3& b)
{
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

} // namespace

std::optional<float> PlaneWallRay::cast(const tvx::Vector3& from, const tvx::Vector3& to)
{
    std::optional<float> nearest;
    const float length = distance(from, to);
    for (const Wall& w : walls) {
        const float a = component(from, w.axis), b = component(to, w.axis);
        if (a == b || (w.at - a) * (w.at - b) > 0.0f)
            continue;
        const float hit = length * (w.at - a) / (b - a);
        if (!nearest || hit < *nearest)
            nearest = hit;
    }
    return nearest;
}

void Occlusion::set_maximum(float decibels)
{
    if (std::isnan(decibels))
        return;
    if (-decibels > -50.0f)
        maximum_attenuation = std::max(0.0f, 1.0f - static_cast<float>(std::pow(10.0, -decibels / 20.0)));
    else
        maximum_attenuation = 1.0f;
}

void Occlusion::set_range(float near_distance, float far_distance)
{
    near = near_distance;
    far = far_distance;
}

float Occlusion::range_factor(float d) const
{
    if (d < near)
        return 0.0f;
    if (!(far > near))
        return 1.0f;
    return std::clamp((d - near) / (far - near), 0.0f, 1.0f);
}

std::int32_t Occlusion::level_millibels(float occlusion) const
{
    const float g = 1.0f - maximum_attenuation * occlusion;
    double level = 0.0;
    // Silence (g = 0) is -100 dB; any g above it gives its own level, which
    // for a nearly full occlusion lies below -100 dB.
    if (g <= 0.0f)
        level = -100.0;
    else if (g < 1.0f)
        level = 20.0 * std::log10(static_cast<double>(g));
    // Rounded to a tenth of a millibel before the truncation, so that the
    // float noise of the attenuation (30 dB comes out as 29.9999 dB) does
    // not cost a whole millibel.
    return static_cast<std::int32_t>(std::round(level * 1000.0) / 10.0);
}

std::int32_t Occlusion::evaluate(const tvx::Vector3& listener, const tvx::Vector3& position,
                                 OcclusionState& state, OcclusionRay& ray) const
{
    const float d = distance(listener, position);
    float raw = 0.0f;
    if (d >= near) {
        if (auto hit = ray.cast(listener, position))
            raw = std::clamp(d / (*hit + hit_padding) - 1.0f, 0.0f, 1.0f);
        if (state.inverted)
            raw = 1.0f - raw;
        raw *= range_factor(d);
    }
    if (!(raw >= 0.0f))
        raw = 0.0f;
    if (state.smoothed < 0.0f)
        state.smoothed = raw;
    else
        state.smoothed = 0.8f * state.smoothed + 0.2f * raw;
    state.countdown = interval;
    return level_millibels(state.smoothed);
}

} // namespace openal
