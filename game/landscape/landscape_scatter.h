#pragma once
// Scatter: units dropped over a landscape when it is built. Every pixel of a
// layer's scatter map (byte 2, the red byte) selects the palettes whose
// range holds its value; each unit of a palette is placed density x the
// palette's scale (interpolated over its range) x the pixel's area in
// 100 x 100 units times, a fraction placed by chance. Each placement tries
// three random spots of the pixel: one closer to an earlier unit than their
// radii allow, or steeper than the unit's slope limit, fails. Units stand on
// the surface, turned to its normal (clamped), then turned at random about
// it or downhill, as the unit says.
//
// Map rows run from the image's bottom row; border pixels use the half of
// their area inside the map. A layer whose map is missing places nothing;
// at most 1000 units a pixel and 100000 a layer are tried.
#include "landscape/landscape.h"
#include "utility/math/gquat.h"

#include <cstddef>
#include <functional>

namespace tvx {

struct ScatterPlacement
{
    script::idstring unit;
    Vector3 position;
    GQuat rotation;
};

// Places the units of every layer of the landscape's description, in
// order; random gives 0 to 32767 (the C runtime's generator by default).
// Answers the number of units placed.
std::size_t scatter_landscape(const Landscape& landscape,
                              const std::function<void(const ScatterPlacement&)>& spawn,
                              const std::function<int()>& random = {});

// The rotation of a unit standing on ground of normal n (Algorithms above);
// draws once from random in mode 1.
GQuat scatter_orientation(Vector3 n, float normal_clamp, std::uint32_t mode,
                          const std::function<int()>& random);

} // namespace tvx
