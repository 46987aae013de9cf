#pragma once

// A vector in polar form: length r, pitch (elevation towards +Z) and spin
// (turn in the X-Y plane from +X towards +Y), both angles in radians. The
// polar value (r, pitch, spin) stands for the vector
// (r cos pitch cos spin, r cos pitch sin spin, r sin pitch).

#include "utility/math/vector3.h"

namespace tvx
{

struct Polar
{
    float r = 0.0f;
    float pitch = 0.0f;
    float spin = 0.0f;

    friend constexpr bool operator==(const Polar& a, const Polar& b) = default;

    // The difference this - other: radius and pitch are subtracted as they
    // are; the spin difference is brought into [-pi, pi] by whole turns.
    Polar operator-(const Polar& other) const;

    // The vector this value stands for.
    Vector3 to_vector3() const;

    // The polar form of v: (0, 0, 0) for the zero vector; otherwise pitch in
    // [-pi/2, pi/2] and spin in [-pi, pi].
    static Polar from_vector3(const Vector3& v);
};

static_assert(sizeof(Polar) == 12, "Polar is three packed floats");

} // namespace tvx
