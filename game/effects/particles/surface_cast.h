// Casts that particle simulations use to find the world's surfaces ahead of
// a particle: a ray, or a sphere of a radius, from one point to another
// against the bodies of the collision slots in a mask.
#pragma once

#include "utility/math/vector3.h"

#include <cstdint>
#include <functional>

namespace tvx {

class SphereCaster;

// What a surface cast hit: the point, the surface normal and the size of
// what was hit (its bounding radius; 0 when unknown).
struct SurfaceHit
{
    Vector3 point;
    Vector3 normal;
    float size = 0.0f;
};

// True on a hit, which it writes. A zero radius casts a ray.
using SurfaceCast = std::function<bool(const Vector3& from, const Vector3& to, float sphere_radius,
                                       std::uint64_t slot_mask, SurfaceHit& hit)>;

// Casts against the bodies of a World through its ray-cast service, asked
// for at every cast (none, or no physics world: nothing is hit).
SurfaceCast world_surface_cast(std::function<SphereCaster*()> source);

} // namespace tvx
