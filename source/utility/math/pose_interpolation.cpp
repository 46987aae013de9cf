#include "utility/math/pose_interpolation.h"

#include <algorithm>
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

Polar pose_blend_polar_of(const Vector3& d)
{
    const float r = d.length();
    if (r == 0.0f)
        return {};
    const float q = std::clamp(d.z / r, -1.0f, 1.0f);
    return {r, std::asin(q), std::atan2(d.y, d.x)};
}

Vector3 pose_blend_vector_of(const Polar& p)
{
    const float cp = std::cos(p.pitch);
    return {p.r * cp * std::cos(p.spin), p.r * cp * std::sin(p.spin), p.r * std::sin(p.pitch)};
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
        interpolate_polar_directed(pose_blend_polar_of(a.target - a.position),
                                   pose_blend_polar_of(b.target - b.position), s, turning[0]);
    out.target = out.position + pose_blend_vector_of(target);
    const Polar direction = interpolate_polar_directed(pose_blend_polar_of(a.direction),
                                                       pose_blend_polar_of(b.direction), s, turning[1]);
    out.direction = pose_blend_vector_of(direction);
    return out;
}

} // namespace tvx
