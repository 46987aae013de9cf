#pragma once
// What a patch receives from the view a radiosity renderer drew from it.
// The renderers multiply their views by these texel weights on the device
// before the "accumulator" reduces them (radiosity_renderers.h); gather_view
// computes the same on the CPU, from a read-back view.
//
// A view is a read-back image of four floats per texel (pixel format 18)
// holding the radiance seen through each texel. Every texel carries the
// share of the patch's hemisphere it covers, weighted by the cosine to the
// patch normal (its delta form factor), the shares of a view adding up to
// 1: a view filled with a radiance E gathers E, and an emitter gathers
// E times its form factor to the patch.
//
// Layouts, for a renderer resolution n:
// - hemisphere: one n x n perspective view along the normal with a field of
//   view of 179.9 degrees across and an aspect of 4:3;
// - hemicube: a 2n x 2n image holding the full front face in its middle
//   (texels n/2 to 3n/2 - 1 both ways) and the halves of the four side
//   faces on the normal's side around it; the four corners carry nothing.

#include "render_setup/image_manager.h"

#include <cstdint>
#include <vector>

namespace tvx::lightmaps {

enum class ViewLayout
{
    hemisphere,
    hemicube,
};

// Width (and height) of a view of the layout at the resolution.
std::uint32_t view_side(ViewLayout layout, std::uint32_t resolution);

// One weight per texel of a view, row after row from the top, adding up to
// 1. Throws std::invalid_argument for a resolution below 2, a view side
// (view_side) longer than `largest_side` (the longest side the device
// draws the view in) or, for the hemicube, an odd resolution.
std::vector<float> view_texel_weights(ViewLayout layout, std::uint32_t resolution,
                                      std::uint32_t largest_side);

// The energy a patch gathers from a view: the sum of each texel's colour
// (all four channels) times its weight. Throws std::invalid_argument when
// the view is not an image of format 18 with one texel per weight.
void gather_view(const ImageManager::Image& view, const std::vector<float>& weights, float out[4]);

} // namespace tvx::lightmaps
