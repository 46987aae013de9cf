#pragma once
// The geometry of a landscape patch: a grid of (res_x + 1) x (res_y + 1)
// vertices, column i from the patch's left (lowest x), row j from its top
// (highest y). Two vertex streams feed it:
// - CommonPatchGeometry: the horizontal positions, the same for every patch
//   of a landscape (channel (2, 1): x, y in the patch's frame);
// - UniquePatchGeometry: per patch, the height-map pixel (channel (5, 25),
//   byte 0 the height), the heights above, below, left and right of it
//   (channel (5, 2), one byte each) and the colour-map pixel (channel
//   (5, 5)); it also measures the patch's height range and its geometric
//   error per level of detail.
// Level L draws every 2^L-th vertex through a CommonPatchIndices list; a
// side that borders a coarser patch (variant bit 0 top, 1 right, 2 bottom,
// 3 left) uses every other vertex of its level there, so no crack opens.
#include "scene/producers.h"
#include "utility/math/vector2.h"

#include <cstdint>
#include <vector>

namespace tvx {

// A four-byte-per-pixel image as the patches read it.
struct LandscapeImageView
{
    const std::uint8_t* pixels = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

class CommonPatchGeometry : public GeometryProducer
{
  public:
    CommonPatchGeometry(Vector2 patch_size, std::int32_t res_x, std::int32_t res_y)
        : patch_size_(patch_size), res_x_(res_x), res_y_(res_y)
    {}
    void description(ChannelList& channels, std::uint32_t& vertex_count) const override;
    void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;

  private:
    Vector2 patch_size_;
    std::int32_t res_x_, res_y_;
};

class UniquePatchGeometry : public GeometryProducer
{
  public:
    // The patch at grid column `column`, row `row` (rows from the top).
    UniquePatchGeometry(std::int32_t column, std::int32_t row, std::int32_t res_x, std::int32_t res_y,
                        std::int32_t levels);
    std::uint32_t usage() const override { return producer_usage::versioned_data; }
    void description(ChannelList& channels, std::uint32_t& vertex_count) const override;
    // Writes the whole grid (12 bytes a vertex) from the current maps.
    void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;
    // The same, into a buffer of vertex_count() * 12 bytes (null: measure
    // only).
    void produce_from(const LandscapeImageView& heights, const LandscapeImageView& colours,
                      std::uint8_t* destination);

    std::uint32_t vertex_count() const { return std::uint32_t(res_x_ + 1) * std::uint32_t(res_y_ + 1); }

    // Where produce reads the maps from (set by the landscape).
    LandscapeImageView heights;
    LandscapeImageView colours;
    std::vector<std::uint8_t> lod_errors;
    std::uint8_t max_height_byte = 0;
    std::uint8_t min_height_byte = 255;

  private:
    std::int32_t column_, row_, res_x_, res_y_;
};

// The triangle-strip list of one level of detail (step 2^level) and one
// stitching variant, shared by every patch.
class CommonPatchIndices : public IndexProducer
{
  public:
    static constexpr std::uint32_t triangle_strip = 4;

    CommonPatchIndices(std::int32_t res_x, std::int32_t res_y, std::int32_t step_x, std::int32_t step_y,
                       std::int32_t variant);
    void description(std::uint32_t& primitive_kind, std::uint32_t& index_count) const override;
    void produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count) override;

    // The indices a patch draws (a final repeated pair is left off).
    std::uint32_t draw_count() const { return draw_count_; }
    const std::vector<std::uint16_t>& indices() const { return indices_; }
    std::int32_t variant() const { return variant_; }

  private:
    std::int32_t res_x_, res_y_, step_x_, step_y_, variant_;
    std::vector<std::uint16_t> indices_;
    std::uint32_t draw_count_ = 0;
};

// Builds the strip of a level and variant (nx, ny lattice cells).
std::vector<std::uint16_t> build_patch_indices(std::int32_t res_x, std::int32_t step_x, std::int32_t step_y,
                                               std::int32_t nx, std::int32_t ny, std::int32_t variant);

} // namespace tvx
