#pragma once
// Echo placement: where around the listener the echo of a sound is heard and
// how long after it, from the current milieu's echo settings.
#include "utility/math/vector3.h"

#include <functional>

namespace openal {

struct EchoSettings
{
    float echo_distance = 500.0f;
    tvx::Vector3 echo_direction{};
    float echo_gain = 1.0f;
};

// The echo's angle about the vertical axis, kept while echoes start less
// than the quiet time apart.
struct EchoAngle
{
    float quiet_time_before_move = 0.0f;
    float min_angle = 0.0f;
    float max_angle = 0.0f;
    float angle = 0.0f;
    double time = -1.0e30;
};

struct EchoPlacement
{
    tvx::Vector3 position;
    float delay = 0.0f;
};

// Echoes are placed at most this far from the listener.
constexpr float max_echo_distance = 1500.0f;
// Seconds per engine unit of echo distance.
constexpr float echo_seconds_per_unit = 5.877340e-05f;

// `listener_forward` is the listener's forward axis; `random` answers values
// in 0..32767.
EchoPlacement place_echo(const tvx::Vector3& listener, const tvx::Vector3& listener_forward,
                         const tvx::Vector3& emitter, const EchoSettings& milieu, EchoAngle& angle, double now,
                         const std::function<int()>& random);

} // namespace openal
