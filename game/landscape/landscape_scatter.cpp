/*
 * Scattering walks each layer's map pixel by pixel, turns the pixel's value into an expected count
 * for every unit of the matching palettes, and hands each accepted spot to the spawn callback.
 * Units with a radius are kept apart through a coarse grid of cells, of which only the current and
 * the previous row are held, so pixels must be visited row by row. The orientation function turns
 * the ground normal into a rotation and shares the random source with the placement loop. Given
 * the same random sequence, the same placements follow only while the order of draws stays
 * unchanged.
 */
#include "landscape/landscape_scatter.h"

#include "platform/system/crt_random.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tvx {

namespace {

// Counts units tried, so a crowded or steep layer ends as surely as an open one.
constexpr std::size_t scatter_most_per_layer = 100000;
// Applied to each unit entry of a palette separately, not to the pixel's sum.
constexpr float scatter_most_per_pixel = 1000.0f;

// A spot taken in the grid. Units of radius 0 leave no record, so they neither block others nor
// are blocked.
struct ScatterRecord
{
    Vector3 position;
    float radius;
};

using ScatterCell = std::vector<ScatterRecord>;

// Signs are ignored, so an axis and its opposite count as the same. It guards cross products and
// projections that shrink towards zero when the two directions nearly line up.
bool scatter_differs_from_axis(const Vector3& n, const Vector3& axis)
{
    return std::fabs(std::fabs(n.x) - std::fabs(axis.x)) > 0.1f ||
           std::fabs(std::fabs(n.y) - std::fabs(axis.y)) > 0.1f ||
           std::fabs(std::fabs(n.z) - std::fabs(axis.z)) > 0.1f;
}

Matrix4 scatter_rotation(const Vector3& axis, float angle)
{
    GQuat q;
    q.set_axis_angle(axis, angle);
    return q.to_matrix();
}

} // namespace

GQuat scatter_orientation(Vector3 n, float c, std::uint32_t mode, const std::function<int()>& random)
{
    // The default clamp is skipped by exact comparison. Otherwise a normal leaning further than c
    // radians is replaced by one with the same compass heading.
    if (c != 3.1415927f && n.z < std::cos(c)) {
        const float a = std::atan2(n.y, n.x);
        const float sx = std::sin(c) * std::cos(a), sy = std::sin(c) * std::sin(a);
        n = {sx, sy, 1.0f - std::sqrt(sx * sx + sy * sy)};
    }
    const Vector3 z_axis = n.normalized();
    // The helper axis must not be parallel to the normal, hence the second choice near the x axis.
    // On flat ground, z (0,0,1) gives y (0,1,0) and x (1,0,0), so the frame is the identity.
    const Vector3 y_axis = scatter_differs_from_axis(z_axis, {1, 0, 0})
                               ? z_axis.cross({1, 0, 0}).normalized()
                               : z_axis.cross({0, 0, 1}).normalized();
    const Vector3 x_axis = y_axis.cross(z_axis).normalized();
    Matrix4 frame = Matrix4::identity();
    frame.set_row(0, x_axis);
    frame.set_row(1, y_axis);
    frame.set_row(2, z_axis);
    if (mode == 1) {
        // The factor maps 0..32767 onto 0 to 2 pi, a full turn.
        frame = frame * scatter_rotation(z_axis, float(random()) * 0.00019175345f);
    } else if (mode == 2 && scatter_differs_from_axis(z_axis, {0, 0, 1})) {
        // Gravity with its part along the normal removed points downhill. Nearly level ground is
        // excluded above because that remainder would vanish and could not be normalised.
        const Vector3 g{0.0f, 0.0f, -1.0f};
        const Vector3 d = (g - z_axis * g.dot(z_axis)).normalized();
        // Rounding can push the dot product just past 1, where acos gives NaN. For the normal
        // (0.6,0,0.8) both d and x are (0.8,0,-0.6), so the angle is 0.
        const float angle = std::acos(std::clamp(d.dot(x_axis), -1.0f, 1.0f));
        // acos only gives 0 to pi; the side of x on which d lies decides the direction of the
        // turn.
        const Vector3 axis = d.dot(y_axis) > 0.0f ? z_axis : z_axis * -1.0f;
        frame = frame * scatter_rotation(axis, angle);
    }
    GQuat q;
    q.set_from_matrix(frame);
    return q;
}

std::size_t scatter_landscape(const Landscape& landscape,
                              const std::function<void(const ScatterPlacement&)>& spawn,
                              const std::function<int()>& random_source)
{
    const std::function<int()> random = random_source ? random_source : [] { return plat::crt_rand(); };
    const LandscapeParameters& p = landscape.manager();
    std::size_t total = 0;
    // Cells and counts start afresh for each layer, so units of different layers do not keep
    // apart.
    for (const ScatterLayer& layer : p.scatter_layers) {
        const ImageManager::Image* map = p.static_maps->find_named_image(layer.map);
        if (map == nullptr || map->width == 0 || map->height == 0 ||
            map->pixels.size() < std::size_t(map->width) * map->height * 4)
            continue;
        const auto map_w = std::int32_t(map->width), map_h = std::int32_t(map->height);
        const float pixel_w = p.size.x / float(map_w), pixel_h = p.size.y / float(map_h);
        // Area in 100 x 100 units: a 10 x 10 pixel gives 0.01.
        const float pixel_area = pixel_w * pixel_h * 0.0001f;
        const float d = 2.0f * layer.max_radius;
        // Cells at least as wide as a unit's diameter, and no wider than the
        // map (the float is bounded before it becomes an integer).
        const auto cells_for = [d](float pixel, std::int32_t most) {
            const float cells = d > 0.0f ? std::ceil(d / pixel) : 1.0f;
            // The negated test also sends NaN and infinity to the upper bound. With a diameter of
            // 25 and pixels of 10, a cell is 3 pixels wide.
            return !(cells < float(most)) ? most : std::max(std::int32_t(cells), std::int32_t(1));
        };
        const std::int32_t cell_rows = cells_for(pixel_h, map_h);
        const std::int32_t cell_cols = cells_for(pixel_w, map_w);
        const std::int32_t grid_cols = (map_w + cell_cols - 1) / cell_cols;
        // Converts scatter-map pixels to the height-map pixels that the landscape queries take.
        const Vector2 scale{p.heightmap_resolution.x / float(map_w), p.heightmap_resolution.y / float(map_h)};
        // The previous and the current row of cells.
        std::vector<ScatterCell> previous, current;
        // Units placed, and units tried (each with up to three spots).
        std::size_t placed = 0, tried = 0;
        for (std::int32_t y = 0; y < map_h && tried < scatter_most_per_layer; ++y) {
            // Older rows can be dropped: a whole cell lies between them and the new one, more than
            // two units can span while no radius exceeds the layer's max_radius.
            if (y % cell_rows == 0) {
                previous = std::move(current);
                current.assign(std::size_t(grid_cols), {});
            }
            const std::uint8_t* row = map->pixels.data() + std::size_t(map_h - 1 - y) * map->width * 4;
            for (std::int32_t x = 0; x < map_w && tried < scatter_most_per_layer; ++x) {
                const std::uint8_t v = row[std::size_t(x) * 4 + 2];
                // Bits 1 and 2 mark the first and last column, 4 and 8 the first and last row. In
                // a map one pixel wide or high the first wins.
                const std::uint32_t flags = (x == 0           ? 1u
                                             : x == map_w - 1 ? 2u
                                                              : 0u) |
                                            (y == 0           ? 4u
                                             : y == map_h - 1 ? 8u
                                                              : 0u);
                const std::size_t column = std::size_t(x / cell_cols);
                // The right-hand cell of the current row matters too, since earlier pixel rows of
                // the same cell row may have filled it.
                ScatterCell* neighbours[6] = {
                    &current[column],
                    column > 0 ? &current[column - 1] : nullptr,
                    previous.empty() ? nullptr : &previous[column],
                    previous.empty() || column == 0 ? nullptr : &previous[column - 1],
                    previous.empty() || column + 1 >= previous.size() ? nullptr : &previous[column + 1],
                    column + 1 < current.size() ? &current[column + 1] : nullptr};
                const auto free_spot = [&](const Vector3& w, float r) {
                    // In double: the distances of huge terrains stay finite.
                    for (const ScatterCell* cell : neighbours)
                        if (cell != nullptr)
                            for (const ScatterRecord& record : *cell) {
                                const double dx = double(w.x) - record.position.x,
                                             dy = double(w.y) - record.position.y,
                                             dz = double(w.z) - record.position.z;
                                // Touching is allowed: radii 2 and 3 fit at distance 5. Written
                                // negated so that a NaN distance blocks the spot.
                                if (!(double(r) + record.radius <= std::sqrt(dx * dx + dy * dy + dz * dz)))
                                    return false;
                            }
                    // Success also claims the spot. The push comes after the search, as it may
                    // reallocate a cell being iterated.
                    current[column].push_back({w, r});
                    return true;
                };
                const Vector2 pos{float(x) * scale.x, float(y) * scale.y};
                for (const ScatterPalette& palette : layer.palettes) {
                    // Both ends are inclusive. Skipping equal ends keeps the division below from
                    // being by zero.
                    if (v < palette.start || v > palette.end || palette.end == palette.start)
                        continue;
                    Vector2 extent = scale, half{scale.x * 0.5f, scale.y * 0.5f};
                    float area = pixel_area;
                    if (flags & 3u) {
                        area *= 0.5f;
                        // A negative extent makes spots run inwards from the last column; a corner
                        // pixel ends with a quarter of the area.
                        extent.x = (flags & 1u) ? 0.5f * scale.x : -0.5f * scale.x;
                        half.x = 0.0f;
                    }
                    if (flags & 12u) {
                        area *= 0.5f;
                        extent.y = (flags & 4u) ? 0.5f * scale.y : -0.5f * scale.y;
                        half.y = 0.0f;
                    }
                    const float t = float(v - palette.start) / float(palette.end - palette.start);
                    // For a range 100..200 with scales 0 and 2, value 150 gives t 0.5 and s 1.
                    const float s = (1.0f - t) * palette.density_scale_start + t * palette.density_scale_end;
                    for (const ScatterUnit& unit : palette.units) {
                        float n = s * unit.density * area;
                        if (!(n > 0.0f))
                            continue;
                        n = std::min(n, scatter_most_per_pixel);
                        // An n of 2.3 tries two units for certain and a third with chance 0.3. A
                        // lost draw leaves the loop without counting as tried.
                        for (; n > 0.0f && tried < scatter_most_per_layer; n -= 1.0f, ++tried) {
                            if (n < 1.0f && float(random()) / 32767.0f >= n)
                                break;
                            for (int attempt = 0; attempt < 3; ++attempt) {
                                const float r1 = float(random()) / 32767.0f;
                                const float r2 = float(random()) / 32767.0f;
                                const Vector2 spot{pos.x + r1 * extent.x - half.x,
                                                   pos.y + r2 * extent.y - half.y};
                                const Vector3 w = landscape.pixel_to_world(spot.x, spot.y);
                                if (unit.radius > 0.0f && !free_spot(w, unit.radius))
                                    continue;
                                const Vector3 normal = landscape.normal_at(spot.x, spot.y);
                                if (normal.z < unit.min_up)
                                    continue;
                                spawn(
                                    {unit.name, w,
                                     scatter_orientation(normal, unit.normal_clamp, unit.rotation, random)});
                                ++placed;
                                break;
                            }
                        }
                    }
                }
            }
        }
        total += placed;
    }
    return total;
}

} // namespace tvx
