#include "lightmaps/radiosity_gathering.h"

#include "lightmaps/energy_file.h"
#include "render/image/pixel_format.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tvx::lightmaps {

namespace {

// Half the field of view of the hemisphere renderer (179.9 degrees).
constexpr double hemisphere_half_fov = 3.1398473 / 2.0;
// The hemisphere camera keeps a camera's default aspect, so its view spans
// less vertically than horizontally.
constexpr double hemisphere_aspect = 1.3333334;

// Delta form factor (without the texel's area) of a point (u, v) on a plane
// at distance 1 facing the patch, and of a point at height z above the
// patch's plane on a side plane at distance 1.
double front_factor(double u, double v)
{
    const double r = u * u + v * v + 1.0;
    return 1.0 / (r * r);
}

double side_factor(double z, double v)
{
    const double r = z * z + v * v + 1.0;
    return z / (r * r);
}

// Weight of a hemicube texel at unfolded cube coordinates (x, y), each from
// -2 to 2: the front face covers -1 to 1 both ways, the side halves the
// strips up to 2 beyond it.
double hemicube_factor(double x, double y)
{
    const double ax = std::fabs(x), ay = std::fabs(y);
    if (ax < 1.0 && ay < 1.0)
        return front_factor(x, y);
    if (ax < 1.0)
        return side_factor(2.0 - ay, x);
    if (ay < 1.0)
        return side_factor(2.0 - ax, y);
    return 0.0;
}

} // namespace

std::uint32_t view_side(ViewLayout layout, std::uint32_t resolution)
{
    return layout == ViewLayout::hemicube ? 2 * resolution : resolution;
}

std::vector<float> view_texel_weights(ViewLayout layout, std::uint32_t resolution, std::uint32_t largest_side)
{
    if (resolution < 2 || (layout == ViewLayout::hemicube && resolution % 2 != 0) ||
        (layout == ViewLayout::hemicube ? 2u : 1u) * std::uint64_t(resolution) > largest_side)
        throw std::invalid_argument(
            "A radiosity view of resolution " + std::to_string(resolution) +
            " has no texel weights (2 or more, even for a hemicube, and a view side of at "
            "most " +
            std::to_string(largest_side) + ")");
    const std::uint32_t side = view_side(layout, resolution);
    std::vector<double> factors(std::size_t(side) * side);
    // Texel size in face units: a face is 2 units across.
    const double scale = 2.0 / resolution;
    const double extent = layout == ViewLayout::hemicube ? 1.0 : std::tan(hemisphere_half_fov);
    double sum = 0.0;
    for (std::uint32_t y = 0; y < side; ++y)
        for (std::uint32_t x = 0; x < side; ++x) {
            // Texel centres, from the top left corner of the view.
            const double cx = (x + 0.5) * scale - side * scale / 2.0;
            const double cy = (y + 0.5) * scale - side * scale / 2.0;
            const double factor = layout == ViewLayout::hemicube
                                      ? hemicube_factor(cx, cy)
                                      : front_factor(cx * extent, cy * extent / hemisphere_aspect);
            factors[std::size_t(y) * side + x] = factor;
            sum += factor;
        }
    std::vector<float> weights(factors.size());
    for (std::size_t i = 0; i < factors.size(); ++i)
        weights[i] = float(factors[i] / sum);
    return weights;
}

void gather_view(const ImageManager::Image& view, const std::vector<float>& weights, float out[4])
{
    const std::size_t texels = std::size_t(view.width) * view.height;
    if (view.format != energy_pixel_format || texels != weights.size() ||
        view.pixels.size() != texels * energy_texel_bytes)
        throw std::invalid_argument("A radiosity view of " + std::to_string(view.width) + " x " +
                                    std::to_string(view.height) + " texels in pixel format " +
                                    std::to_string(view.format) + " does not fit " +
                                    std::to_string(weights.size()) + " texel weights of format 18");
    double sum[4] = {};
    for (std::size_t i = 0; i < texels; ++i) {
        float texel[4];
        std::memcpy(texel, view.pixels.data() + i * energy_texel_bytes, sizeof texel);
        for (int c = 0; c < 4; ++c)
            sum[c] += double(texel[c]) * weights[i];
    }
    for (int c = 0; c < 4; ++c)
        out[c] = float(sum[c]);
}

} // namespace tvx::lightmaps
