#include "utility/math/pose_interpolation.h"

#include <cmath>

namespace tvx {

namespace {

constexpr float pose_blend_pi = 3.1415927f;
constexpr float pose_blend_two_pi = 6.2831855f;
constexpr double pose_blend_tie_tolerance = 0.0001;

// Moves h by whole turns of 2 pi until it lies within pi of h2 (exactly pi
// apart stays), as stepping one turn at a time would. Far-off spins are
// brought near with a remainder first so that the steps stay few; a
// non-finite spin is returned unchanged.
float pose_blend_wrap_spin(float h, float h2)
{
    if (!std::isfinite(h) || !std::isfinite(h2))
        return h;
    if (std::fabs(h2 - h) > 8.0f * pose_blend_two_pi) {
        const double turns = std::floor((static_cast<double>(h2) - h) / pose_blend_two_pi);
        h = static_cast<float>(h + turns * pose_blend_two_pi);
    }
    // The bound only matters where a turn is below the float spacing of h.
    for (int i = 0; i < 64 && h2 - h > pose_blend_pi; ++i)
        h += pose_blend_two_pi;
    for (int i = 0; i < 64 && h - h2 > pose_blend_pi; ++i)
        h -= pose_blend_two_pi;
    return h;
}

} // namespace

Polar interpolate_polar(const Polar& a, const Polar& b, float s)
{
    const float w = 1.0f - s;
    const float h = pose_blend_wrap_spin(a.spin, b.spin);
    return {w * a.r + s * b.r, w * a.pitch + s * b.pitch, w * h + s * b.spin};
}

Polar interpolate_polar_directed(const Polar& a, const Polar& b, float s, std::uint8_t& turning)
{
    const float w = 1.0f - s;
    float h = pose_blend_wrap_spin(a.spin, b.spin);
    const float h2 = b.spin;
    const double apart =
        std::fabs(static_cast<double>(std::fabs(h - h2)) - static_cast<double>(pose_blend_pi));
    if (apart < pose_blend_tie_tolerance) {
        if (turning != 0) {
            if (h > h2)
                h -= pose_blend_two_pi;
        } else if (h < h2) {
            h += pose_blend_two_pi;
        }
    }
    turning = h2 > h ? 1 : 0;
    return {w * a.r + s * b.r, w * a.pitch + s * b.pitch, w * h + s * h2};
}

CameraPose interpolate_camera_pose(const CameraPose& a, const CameraPose& b, float s, std::uint8_t* turning)
{
    const float w = 1.0f - s;
    CameraPose out;
    out.position = w * a.position + s * b.position;
    const Polar target =
        interpolate_polar_directed(Polar::from_vector3(a.target - a.position),
                                   Polar::from_vector3(b.target - b.position), s, turning[0]);
    out.target = out.position + target.to_vector3();
    const Polar direction = interpolate_polar_directed(Polar::from_vector3(a.direction),
                                                       Polar::from_vector3(b.direction), s, turning[1]);
    out.direction = direction.to_vector3();
    return out;
}

} // namespace tvx
