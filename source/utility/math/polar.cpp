#include "utility/math/polar.h"

#include <algorithm>
#include <cmath>

namespace tvx
{

namespace
{
constexpr float pi_f = 3.1415927f;
constexpr float two_pi_f = 6.2831855f;

// Moves s by whole turns until it lies within pi of reference, as the
// step-by-step wrap does; far-off and infinite values are reduced with a
// remainder first so that the loops stay short.
float wrap_spin_towards(float s, float reference)
{
    if (!std::isfinite(s) || !std::isfinite(reference))
        return s;
    if (std::fabs(s - reference) > 64.0f * two_pi_f) {
        const double turns = std::floor((static_cast<double>(reference) - s) / two_pi_f + 0.5);
        s = static_cast<float>(s + turns * two_pi_f);
    }
    // Each step changes s by a whole turn; a bound keeps values whose turn is
    // below their float spacing from looping.
    for (int i = 0; i < 256 && reference - s > pi_f; ++i)
        s += two_pi_f;
    for (int i = 0; i < 256 && s - reference > pi_f; ++i)
        s -= two_pi_f;
    return s;
}
} // namespace

Polar Polar::operator-(const Polar& other) const
{
    const float s = wrap_spin_towards(spin, other.spin);
    return {r - other.r, pitch - other.pitch, s - other.spin};
}

Vector3 Polar::to_vector3() const
{
    const float cp = std::cos(pitch);
    return {r * cp * std::cos(spin), r * cp * std::sin(spin), r * std::sin(pitch)};
}

Polar Polar::from_vector3(const Vector3& v)
{
    const float len = v.length();
    if (len == 0.0f)
        return {};
    const float q = std::clamp(v.z / len, -1.0f, 1.0f);
    return {len, std::asin(q), std::atan2(v.y, v.x)};
}

} // namespace tvx
