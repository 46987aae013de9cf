#pragma once
// The CPU side of placing patches in lightmap space: where a triangle is
// drawn in the placement grid in each of the four placement passes, and the
// coverage mask that keeps widened slivers off texels already covered. The
// drawing itself, on the GPU, is RadiosityGenerator::find_patch_locations
// (patch_placement.cpp).
//
// Lightmap v coordinates are stored negated (v <= 0) and sampled with wrap
// addressing: a coordinate (u, v) lies at (frac(clamp(u)), frac(clamp(-v)))
// of the grid, clamp limiting to [0, 1], except that a clamped 1 stays at
// the far edge (the largest float below 1) rather than wrapping to 0, so a
// model mapped over the whole lightmap keeps its last row and column.

#include "render_setup/image_manager.h"

#include <cstdint>

namespace tvx::lightmaps {

// Clip-space positions of one triangle in the placement grid (x, y, z per
// vertex).
struct GridTriangle
{
    float clip[3][3] = {};
};

// Places a triangle given by its three (already half-texel shifted)
// lightmap coordinates in a grid of width x height texels. Pass 0 draws
// every triangle as it is. Passes 1 to 3 draw only triangles less than
// `pass` texels wide or tall, stretched about their centroid to exactly
// `pass` texels in that direction (a direction without any extent is not
// stretched), and only when no stretched corner lands on a non-zero texel
// of the coverage mask (pixel format 11); false rejects the triangle.
bool place_in_grid(const float (&uv)[3][2], float width, float height, int pass,
                   const ImageManager::Image& coverage_mask, GridTriangle& out);

// Marks the mask's texels (format 11) whose texel of the position image
// (format 18, same size) is not (0, 0, 0), then grows the marks by one texel
// to the left, right, above and below.
void build_coverage_mask(const ImageManager::Image& positions, ImageManager::Image& coverage_mask);

} // namespace tvx::lightmaps
