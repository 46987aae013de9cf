// A random direction-like vector from the engine's C runtime generator.
#pragma once

#include "platform/system/crt_random.h"
#include "utility/math/vector3.h"

namespace tvx {

// Three draws of the engine's generator, each mapped onto [-1, 1], in the
// order y, x, z (the order the game's random sequence depends on).
inline Vector3 random_signed_vector3()
{
    Vector3 v;
    v.y = (static_cast<float>(plat::crt_rand()) * 3.051851e-5f - 0.5f) * 2.0f;
    v.x = (static_cast<float>(plat::crt_rand()) * 3.051851e-5f - 0.5f) * 2.0f;
    v.z = (static_cast<float>(plat::crt_rand()) * 3.051851e-5f - 0.5f) * 2.0f;
    return v;
}

} // namespace tvx
