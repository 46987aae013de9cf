#pragma once
// Blends between two orientations or camera set-ups without letting a
// heading take the long way round. A direction is blended as a polar triple
// (radius, pitch, spin) rather than as a vector, so that a camera swinging
// around its target keeps its distance and turns along the shorter arc.
//
// A factor of 0 gives the first argument, 1 the second; other factors are
// not clamped. Non-finite spins are passed through unwrapped (the blend is
// then non-finite too) rather than wrapped.

#include "utility/math/polar.h"
#include "utility/math/vector3.h"

#include <cstdint>

namespace tvx {

// Position, target point and a free direction vector. The target is blended
// as an offset from the position; the direction vector on its own.
struct CameraPose
{
    Vector3 position;
    Vector3 target;
    Vector3 direction;
};

// Radius and pitch linearly; the first spin is first moved by whole turns
// to within pi of the second.
Polar interpolate_polar(const Polar& a, const Polar& b, float s);

// As interpolate_polar, but when the two spins are opposite (both arcs
// equally short) the turning flag decides: set turns towards increasing
// spin, clear towards decreasing. The flag is then set to whether this
// blend turned towards increasing spin, so successive calls of one
// transition keep one direction.
Polar interpolate_polar_directed(const Polar& a, const Polar& b, float s, std::uint8_t& turning);

// Position linearly; target offset and direction vector as polar triples,
// with turning[0] for the target and turning[1] for the direction.
CameraPose interpolate_camera_pose(const CameraPose& a, const CameraPose& b, float s, std::uint8_t* turning);

} // namespace tvx
