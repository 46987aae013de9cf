#pragma once
// The geometry of the water action: how much of a body's oriented box lies
// below a water plane, and where the middle of that part is. Exact for the
// box: the box is cut into five tetrahedra, each clipped by the plane.
#include "utility/math/vector3.h"

#include <cstdint>

namespace tvx {
class DebugLines;
}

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
// always cut into its five tetrahedra (the result is the same), and with
// lines each of them is drawn by its six edges: what lies above the plane
// in water_emerged_colour, what lies below in water_submerged_colour (a cut
// tetrahedron drawn whole in the one colour and its parts in the other).
VolumeMoment submerged_box_part(const OrientedBox& box, const Vector3& point, const Vector3& normal,
                                bool shortcuts = true, DebugLines* lines = nullptr);

constexpr std::uint32_t water_emerged_colour = 0x80808080u;
constexpr std::uint32_t water_submerged_colour = 0xFFFFFF00u;
// A body's force drawn from the centre of its part below the water, and
// from where it acts.
constexpr std::uint32_t water_force_colour = 0xFF00FFFFu;
constexpr std::uint32_t water_force_point_colour = 0xFFFF0000u;
// A unit that moves with a mover and stands below the water level.
constexpr std::uint32_t water_mover_colour = 0xFF9999FFu;

// Sum of two moments (empty when the volumes add up to 0 or less) and the
// first less the second (empty when the difference is 0 or less).
VolumeMoment add_moments(const VolumeMoment& a, const VolumeMoment& b);
VolumeMoment subtract_moments(const VolumeMoment& a, const VolumeMoment& b);

} // namespace tvx::physics_effects
