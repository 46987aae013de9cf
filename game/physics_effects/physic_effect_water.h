#pragma once
// The geometry of the water action: how much of a body's oriented box lies
// below a water plane, and where the middle of that part is. Exact for the
// box: the box is cut into five tetrahedra, each clipped by the plane.
#include "utility/math/vector3.h"

namespace tvx::physics_effects {

// A volume and its centroid; the empty moment is volume 0 at the origin.
struct VolumeMoment
{
    float volume = 0.0f;
    Vector3 centroid;
};

struct OrientedBox
{
    Vector3 centre;
    Vector3 axes[3];
    // Half extents along the three axes.
    float extents[3] = {0.0f, 0.0f, 0.0f};
};

// Corner k of the box: + along axis 0 when bit 2 of k is set, along axis 1
// for bit 1, along axis 2 for bit 0.
Vector3 box_corner(const OrientedBox& box, int k);

// The part of the box strictly below the plane through `point` with the
// normal `normal` ((x - point) . normal < 0). With shortcuts off, the box is
// always cut into its five tetrahedra (the result is the same).
VolumeMoment submerged_box_part(const OrientedBox& box, const Vector3& point, const Vector3& normal,
                                bool shortcuts = true);

// Sum of two moments (empty when the volumes add up to 0 or less) and the
// first less the second (empty when the difference is 0 or less).
VolumeMoment add_moments(const VolumeMoment& a, const VolumeMoment& b);
VolumeMoment subtract_moments(const VolumeMoment& a, const VolumeMoment& b);

} // namespace tvx::physics_effects
