// Small helpers the particle code shares.
#pragma once

#include "platform/system/crt_random.h"
#include "utility/math/vector3.h"

#include <cmath>

namespace tvx {

// rand() / 32767: a fraction from 0 to 1, both ends included.
inline float particle_random_fraction()
{
    return static_cast<float>(plat::crt_rand()) / 32767.0f;
}

inline bool finite_vector(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

} // namespace tvx
