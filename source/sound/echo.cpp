/*
 * Places an echo beyond the listener, on the side away from the emitter, unless the milieu fixes a
 * direction. The derived direction is turned about the vertical axis by an angle that the caller's
 * EchoAngle carries from one call to the next.
 */
#include "sound/echo.h"

#include <algorithm>
#include <cmath>

namespace openal {

EchoPlacement place_echo(const tvx::Vector3& listener, const tvx::Vector3& listener_forward,
                         const tvx::Vector3& emitter, const EchoSettings& milieu, EchoAngle& angle, double now,
                         const std::function<int()>& random)
{
    const tvx::Vector3 rel{listener.x - emitter.x, listener.y - emitter.y, listener.z - emitter.z};
    const float dist = std::sqrt(rel.x * rel.x + rel.y * rel.y + rel.z * rel.z);
    tvx::Vector3 direction = milieu.echo_direction;
    if (direction.x == 0.0f && direction.y == 0.0f && direction.z == 0.0f) {
        tvx::Vector3 n{};
        if (dist >= 0.0001f)
            n = tvx::Vector3{rel.x / dist, rel.y / dist, rel.z / dist};
        else
            n = tvx::Vector3{-listener_forward.x, -listener_forward.y, -listener_forward.z};
        // The time is renewed at each such echo, so a steady run keeps its angle; the initial time
        // of -1.0e30 makes the first echo draw one.
        if (now - angle.time > angle.quiet_time_before_move) {
            const float r = static_cast<float>(random()) / 32767.0f;
            angle.angle = (1.0f - r) * angle.min_angle + r * angle.max_angle;
            if (random() > 16383)
                angle.angle = -angle.angle;
        }
        angle.time = now;
        const float c = std::cos(angle.angle), s = std::sin(angle.angle);
        direction = tvx::Vector3{n.x * c + n.y * s, n.y * c - n.x * s, n.z};
    }
    const float reach = std::min(dist + milieu.echo_distance, max_echo_distance);
    EchoPlacement out;
    out.position = tvx::Vector3{listener.x + direction.x * reach, listener.y + direction.y * reach, emitter.z};
    // Uses the full echo distance, not the capped reach: 500 units give about 0.029 s.
    out.delay = milieu.echo_distance * echo_seconds_per_unit;
    return out;
}

} // namespace openal
