/*
 * Fills the vertex and index buffers from which landscape patches are drawn at several levels of
 * detail. The two vertex streams walk the same grid row by row from the top left, so vertex n of
 * one belongs to vertex n of the other. The index builder relies on that same numbering and skips
 * vertices by a level's step. It joins a back-and-forth block for the inside with fans along the
 * stitched sides, all in one strip. A change of vertex order in one of these places must be made
 * in the others too.
 */
#include "landscape/patch_geometry.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace tvx {

// --- Positions -------------------------------------------------------------------------

void CommonPatchGeometry::description(ChannelList& channels, std::uint32_t& vertex_count) const
{
    channels.push_back({2, 1});
    vertex_count = std::uint32_t(res_x_ + 1) * std::uint32_t(res_y_ + 1);
}

// The requested range is ignored and the whole grid is written, 8 bytes a vertex. A patch 64 wide
// with res_x 32 has a step of 2, and x runs from -32 to 32. x starts afresh in each row, so its
// rounding does not build up over the rows.
void CommonPatchGeometry::produce(std::uint8_t* destination, std::uint32_t, std::uint32_t)
{
    const float step_x = patch_size_.x / float(res_x_), step_y = patch_size_.y / float(res_y_);
    float y = patch_size_.y * 0.5f;
    for (std::int32_t j = 0; j <= res_y_; ++j, y -= step_y) {
        float x = -patch_size_.x * 0.5f;
        for (std::int32_t i = 0; i <= res_x_; ++i, x += step_x) {
            std::memcpy(destination, &x, 4);
            std::memcpy(destination + 4, &y, 4);
            destination += 8;
        }
    }
}

// --- Heights and colours -----------------------------------------------------------------

UniquePatchGeometry::UniquePatchGeometry(std::int32_t column, std::int32_t row, std::int32_t res_x,
                                         std::int32_t res_y, std::int32_t levels)
    : lod_errors(std::size_t(std::max(levels, 1)), 0), column_(column), row_(row), res_x_(res_x),
      res_y_(res_y)
{}

void UniquePatchGeometry::description(ChannelList& channels, std::uint32_t& count) const
{
    // The three channels take four bytes each, and their order must match the offsets 0, 4 and 8
    // that produce_from writes.
    channels.push_back({5, 25});
    channels.push_back({5, 2});
    channels.push_back({5, 5});
    count = vertex_count();
}

void UniquePatchGeometry::produce(std::uint8_t* destination, std::uint32_t, std::uint32_t)
{
    produce_from(heights, colours, destination);
}

void UniquePatchGeometry::produce_from(const LandscapeImageView& height_map,
                                       const LandscapeImageView& colour_map, std::uint8_t* destination)
{
    // The range starts inverted so that the first vertex sets both ends; without a height map it
    // stays at maximum 0 and minimum 255.
    max_height_byte = 0;
    min_height_byte = 255;
    // The coarser levels keep the largest error they have had: a crater
    // that smooths the ground does not make a patch drop to a level that
    // earlier ground needed more detail for.
    if (!lod_errors.empty())
        lod_errors[0] = 0;
    const std::int32_t w = height_map.width, h = height_map.height;
    if (height_map.pixels == nullptr || w <= 0 || h <= 0) {
        if (destination != nullptr)
            std::memset(destination, 0, std::size_t(vertex_count()) * 12);
        return;
    }
    // Colours are read at the height map's row and column, so a colour map of another size counts
    // as absent and its vertices get 0xff bytes.
    const bool has_colours = colour_map.pixels != nullptr && colour_map.width == w && colour_map.height == h;
    // Every read is clamped to the image: the outermost patches may reach
    // past its last row and column.
    const auto pixel = [&](std::int32_t r, std::int32_t c) {
        r = std::clamp(r, 0, h - 1);
        c = std::clamp(c, 0, w - 1);
        return height_map.pixels + (std::size_t(r) * std::size_t(w) + std::size_t(c)) * 4;
    };
    const auto levels = static_cast<std::int32_t>(lod_errors.size());
    for (std::int32_t j = 0; j <= res_y_; ++j) {
        for (std::int32_t i = 0; i <= res_x_; ++i) {
            // Patches advance by res_x pixels but hold res_x + 1 vertices, so neighbours share a
            // border: with res_x 32, vertex 32 of column 0 and vertex 0 of column 1 both read
            // pixel 32 and agree in height.
            const std::int32_t c = std::min(column_ * res_x_ + i, w - 1);
            const std::int32_t r = std::min(row_ * res_y_ + j, h - 1);
            const std::uint8_t* p = pixel(r, c);
            const std::int32_t p0 = p[0];
            max_height_byte = std::max<std::uint8_t>(max_height_byte, p[0]);
            min_height_byte = std::min<std::uint8_t>(min_height_byte, p[0]);
            const auto at = [&](std::int32_t dr, std::int32_t dc) {
                return std::int32_t(pixel(r + dr, c + dc)[0]);
            };
            for (std::int32_t k = 1; k < levels; ++k) {
                const std::int32_t s = 1 << k, half = 1 << (k - 1);
                // Bit k of the column and row picks the vertices to measure, for k = 1 columns 2,
                // 3, 6, 7 and so on. A column bit looks left, a row bit looks up, and both
                // together add the diagonal up and to the right.
                const bool in_i = (i >> k) & 1, in_j = (j >> k) & 1;
                // Compares the height half a step away with the average of this vertex and the one
                // a full step away: heights 100 here, 90 midway and 60 at the far end give |90 -
                // 30 - 50| = 10. The result stays within 0 to 255, so the later cast to a byte
                // loses nothing.
                const auto error = [&](std::int32_t mid_r, std::int32_t mid_c, std::int32_t far_r,
                                       std::int32_t far_c) {
                    return std::abs(at(mid_r, mid_c) - at(far_r, far_c) / 2 - p0 / 2);
                };
                std::int32_t e = 0;
                if (in_i && in_j)
                    e = std::max({error(0, -half, 0, -s), error(-half, 0, -s, 0), error(-half, half, -s, s)});
                else if (in_i)
                    e = error(0, -half, 0, -s);
                else if (in_j)
                    e = error(-half, 0, -s, 0);
                else
                    continue;
                lod_errors[std::size_t(k)] = std::max(lod_errors[std::size_t(k)], std::uint8_t(e));
            }
            // Tested only after the measuring, so a call without a buffer still updates the errors
            // and the height range.
            if (destination == nullptr)
                continue;
            std::memcpy(destination, p, 4);
            // At the image's edge the clamp makes a missing neighbour repeat the vertex's own
            // height.
            destination[4] = pixel(r - 1, c)[0];
            destination[5] = pixel(r + 1, c)[0];
            destination[6] = pixel(r, c - 1)[0];
            destination[7] = pixel(r, c + 1)[0];
            if (has_colours)
                std::memcpy(destination + 8,
                            colour_map.pixels + (std::size_t(r) * std::size_t(w) + std::size_t(c)) * 4, 4);
            else
                std::memset(destination + 8, 0xff, 4);
            destination += 12;
        }
    }
}

// --- Index lists -------------------------------------------------------------------------

namespace {

// The values are bit numbers in the variant mask and run clockwise, so adding 1 or 3 modulo 4
// gives the next or the previous side.
enum PatchSide : std::int32_t
{
    side_top = 0,
    side_right = 1,
    side_bottom = 2,
    side_left = 3,
};

// Coordinates count the level's cells, 0 to nx and 0 to ny; only vertex() turns them into grid
// indices. block and edges each append an even number of indices, which keeps the winding of
// whatever follows in the strip from flipping.
struct PatchStripBuilder
{
    std::int32_t res_x, step_x, step_y, nx, ny;
    std::vector<std::uint16_t> out;

    std::uint16_t vertex(std::int32_t x, std::int32_t y) const
    {
        // With res_x 32 and steps of 2, point (3, 1) is 33 * 2 + 6 = 72. Indices have 16 bits, so
        // a grid of more than 65536 vertices would wrap.
        return static_cast<std::uint16_t>(((res_x + 1) * y * step_y + x * step_x) & 0xffff);
    }
    void emit(std::int32_t x, std::int32_t y) { out.push_back(vertex(x, y)); }

    // Strips over the cells between columns x0..x1 and rows y0..y1.
    void block(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1)
    {
        if (y0 == y1)
            return;
        const std::int32_t n = std::abs(x1 - x0);
        std::int32_t dx = x0 < x1 ? 1 : -1;
        const std::int32_t dy = y0 < y1 ? 1 : -1;
        std::int32_t x = x0, y = y0;
        while (y != y1) {
            for (std::int32_t k = 0; k <= n; ++k, x += dx) {
                // The order within each pair depends on both travel directions, so that triangles
                // wind the same way whichever corner the block starts from.
                if (dy > 0) {
                    if (dx > 0) {
                        emit(x, y);
                        emit(x, y + 1);
                    } else {
                        emit(x, y + 1);
                        emit(x, y);
                    }
                } else if (dx > 0) {
                    emit(x, y - 1);
                    emit(x, y);
                } else {
                    emit(x, y);
                    emit(x, y - 1);
                }
            }
            // The loop leaves x one step past the row, so it is taken back first. The repeated
            // vertex then leads to the next row through triangles without area. A block of 2 x 1
            // cells gives (0,0) (0,1) (1,0) (1,1) (2,0) (2,1) and then (2,1) twice.
            x -= dx;
            emit(x, y + dy);
            emit(x, y + dy);
            dx = -dx;
            y += dy;
        }
    }

    // The outer-line and inner-line points of a side at travel coordinate t.
    void outer(std::int32_t side, std::int32_t t, std::int32_t& x, std::int32_t& y) const
    {
        switch (side) {
        case side_top:
            x = t, y = 0;
            break;
        case side_right:
            x = nx, y = t;
            break;
        case side_bottom:
            x = t, y = ny;
            break;
        default:
            x = 0, y = t;
            break;
        }
    }
    void inner(std::int32_t side, std::int32_t t, std::int32_t& x, std::int32_t& y) const
    {
        switch (side) {
        case side_top:
            x = t, y = 1;
            break;
        case side_right:
            x = nx - 1, y = t;
            break;
        case side_bottom:
            x = t, y = ny - 1;
            break;
        default:
            x = 1, y = t;
            break;
        }
    }
    void emit_outer(std::int32_t side, std::int32_t t)
    {
        std::int32_t x, y;
        outer(side, t, x, y);
        emit(x, y);
    }
    void emit_inner(std::int32_t side, std::int32_t t)
    {
        std::int32_t x, y;
        inner(side, t, x, y);
        emit(x, y);
    }

    // Fans along the sides of mask, clockwise from `side`; answers the last
    // side visited.
    std::int32_t edges(std::int32_t mask, std::int32_t x, std::int32_t y, std::int32_t side)
    {
        const auto in_mask = [&](std::int32_t s) { return ((mask >> (s & 3)) & 1) != 0; };
        // In a full ring the left side comes last and its corner covers the first two cells of the
        // top, so the top starts two cells in.
        if (mask == 15)
            x += 2;
        // As many consecutive sides are visited as the mask has bits, so the set sides must follow
        // one another clockwise from the starting side.
        const int visits = std::popcount(static_cast<unsigned>(mask & 15));
        std::int32_t last = side;
        bool cornered = false;
        for (int visit = 0; visit < visits; ++visit, side = (side + 1) & 3) {
            if (!in_mask(side))
                continue;
            last = side;
            cornered = false;
            const bool horizontal = side == side_top || side == side_bottom;
            const std::int32_t d = side == side_top || side == side_right ? 1 : -1;
            std::int32_t t = horizontal ? x : y;
            const bool next_in = in_mask(side + 1), previous_in = in_mask(side + 3);
            // A fan spans two cells, so a stitched side needs an even number of them. Each
            // neighbouring stitched side takes one fan away for the shared corner: 8 cells with
            // both neighbours leave 4 - 1 - 1 = 2.
            std::int32_t fans = (horizontal ? nx : ny) / 2 - (next_in ? 1 : 0) - (previous_in ? 1 : 0);
            for (; fans > 0; --fans) {
                // From t = 0 along the top this emits outer 0, inner 0, outer 2, inner 1. Outer 1
                // is never used, which is what matches the coarser neighbour's edge.
                emit_outer(side, t);
                emit_inner(side, t);
                emit_outer(side, t + 2 * d);
                emit_inner(side, t + d);
                t += 2 * d;
            }
            outer(side, t, x, y);
            // The corner fan ends on the next side's inner line, and x, y move to where that side
            // goes on. With nx 8 the top's corner emits (6,0) (6,1) (8,0) (7,1), and the right
            // side continues from (8,2).
            if (next_in) {
                emit_outer(side, t);
                emit_inner(side, t);
                emit_outer(side, t + 2 * d);
                emit_inner(side, t + d);
                cornered = true;
                if (horizontal) {
                    x += 2 * d;
                    y += side == side_top ? 2 : -2;
                } else {
                    x += side == side_right ? -2 : 2;
                    y += 2 * d;
                }
            }
        }
        // Closes the last fan with the outer point and the inner point beside it, from which the
        // caller's block can start. Only a full ring ends on a corner; it closes at (2,0) and
        // (2,1).
        emit(x, y);
        const bool row_step = last == side_top || last == side_bottom || cornered;
        if (row_step)
            emit(x, y + (last == side_top || last == side_left ? 1 : -1));
        else
            emit(x + (last == side_left ? 1 : -1), y);
        return last;
    }
};

} // namespace

std::vector<std::uint16_t> build_patch_indices(std::int32_t res_x, std::int32_t step_x, std::int32_t step_y,
                                               std::int32_t nx, std::int32_t ny, std::int32_t variant)
{
    PatchStripBuilder b{res_x, step_x, step_y, nx, ny, {}};
    // A step larger than the patch leaves no cells, and the list is then empty.
    if (nx < 1 || ny < 1)
        return {};
    variant &= 15;
    if (variant == 0) {
        b.block(0, 0, nx, ny);
    } else if (variant == 10) {
        // Opposite sides do not follow one another, so each gets its own edges call. The right
        // side ends at (nx - 1, ny), exactly where the block begins.
        b.edges(1 << side_left, 0, ny, side_left);
        b.edges(1 << side_right, nx, 0, side_right);
        b.block(nx - 1, ny, 1, 0);
    } else if (variant == 5) {
        b.edges(1 << side_top, 0, 0, side_top);
        b.block(nx, 1, 0, ny - 1);
        b.edges(1 << side_bottom, nx, ny, side_bottom);
    } else {
        // The lowest set bit starts the run unless the run wraps from left to top. Variant 13
        // (top, bottom, left) must therefore start at the bottom to be visited without a gap.
        std::int32_t start = variant == 9 || variant == 11 ? side_left
                             : variant == 13               ? side_bottom
                                                           : std::countr_zero(static_cast<unsigned>(variant));
        static constexpr std::int32_t corner_x[4] = {0, 1, 1, 0}, corner_y[4] = {0, 0, 1, 1};
        const std::int32_t last = b.edges(variant, corner_x[start] * nx, corner_y[start] * ny, start);
        // The inner rectangle loses one cell on each stitched side. Variant 3 with 8 x 8 cells
        // leaves columns 0 to 7 and rows 1 to 8; the right side is visited last and ends at (7,8),
        // so the block runs from there to (0,1).
        const std::int32_t a = nx - ((variant >> 1) & 1), bb = (variant >> 3) & 1, c = variant & 1,
                           e = ny - ((variant >> 2) & 1);
        switch (last) {
        case side_left:
            b.block(bb, c, a, e);
            break;
        case side_top:
            b.block(a, c, bb, e);
            break;
        case side_right:
            b.block(a, e, bb, c);
            break;
        default:
            b.block(bb, e, a, c);
            break;
        }
    }
    // The strip is a member of a local object, so without the move it would be copied.
    return std::move(b.out);
}

CommonPatchIndices::CommonPatchIndices(std::int32_t res_x, std::int32_t res_y, std::int32_t step_x,
                                       std::int32_t step_y, std::int32_t variant)
    : res_x_(res_x), res_y_(res_y), step_x_(step_x), step_y_(step_y), variant_(variant)
{
    indices_ = build_patch_indices(res_x_, step_x_, step_y_, res_x_ / step_x_, res_y_ / step_y_, variant_);
    draw_count_ = static_cast<std::uint32_t>(indices_.size());
    // A list ending in a block closes with a row change that leads nowhere: 2 x 1 cells at variant
    // 0 hold 8 indices and draw 6. The index count in the description still includes the pair.
    if (indices_.size() >= 2 && indices_[indices_.size() - 1] == indices_[indices_.size() - 2])
        draw_count_ -= 2;
}

void CommonPatchIndices::description(std::uint32_t& primitive_kind, std::uint32_t& index_count) const
{
    primitive_kind = triangle_strip;
    index_count = static_cast<std::uint32_t>(indices_.size());
}

// Honours the requested range; entries past the end of the list are left unwritten.
void CommonPatchIndices::produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count)
{
    for (std::uint32_t k = 0; k < count && first + k < indices_.size(); ++k)
        destination[k] = indices_[first + k];
}

} // namespace tvx
