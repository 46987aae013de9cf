#include "lightmaps/patch_placement.h"

#include "lightmaps/energy_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace tvx::lightmaps {

namespace {

float clamp_unit(float value)
{
    return std::clamp(value, 0.0f, 1.0f);
}

float frac(float value)
{
    return value - std::floor(value);
}

// The texel index of a grid position in [0, 1), kept inside the mask even
// for values that are not finite.
std::uint32_t mask_index(float position, std::uint32_t side)
{
    const float scaled = std::floor(frac(position) * float(side - 1));
    if (!(scaled >= 0.0f))
        return 0;
    return std::min(std::uint32_t(std::min(scaled, 4294967040.0f)), side - 1);
}

bool mask_texel_set(const ImageManager::Image& mask, std::uint32_t x, std::uint32_t y)
{
    std::uint32_t word;
    std::memcpy(&word, mask.pixels.data() + (std::size_t(y) * mask.width + x) * 4, 4);
    return word != 0;
}

} // namespace

bool place_in_grid(const float (&uv)[3][2], float width, float height, int pass,
                   const ImageManager::Image& coverage_mask, GridTriangle& out)
{
    float c[3][2];
    for (int k = 0; k < 3; ++k) {
        c[k][0] = frac(clamp_unit(uv[k][0]));
        c[k][1] = frac(clamp_unit(-uv[k][1]));
    }
    if (pass > 0) {
        const float dx = std::max({c[0][0], c[1][0], c[2][0]}) - std::min({c[0][0], c[1][0], c[2][0]});
        const float dy = std::max({c[0][1], c[1][1], c[2][1]}) - std::min({c[0][1], c[1][1], c[2][1]});
        float sx = 1.0f, sy = 1.0f;
        // A direction without extent stays as it is: there is nothing to
        // scale, and dividing by it would make the corners meaningless.
        if (dx > 0.0f && int(std::floor(dx * width)) < pass)
            sx = float(pass) / width / dx;
        if (dy > 0.0f && int(std::floor(dy * height)) < pass)
            sy = float(pass) / height / dy;
        if (sx == 1.0f && sy == 1.0f)
            return false;
        const float mx = (c[0][0] + c[1][0] + c[2][0]) * 0.33333334f;
        const float my = (c[0][1] + c[1][1] + c[2][1]) * 0.33333334f;
        for (auto& corner : c) {
            corner[0] = (corner[0] - mx) * sx + mx;
            corner[1] = (corner[1] - my) * sy + my;
        }
        if (coverage_mask.width > 0 && coverage_mask.height > 0)
            for (const auto& corner : c)
                if (mask_texel_set(coverage_mask, mask_index(corner[0], coverage_mask.width),
                                   mask_index(-corner[1], coverage_mask.height)))
                    return false;
    }
    for (int k = 0; k < 3; ++k) {
        out.clip[k][0] = 2.0f * c[k][0] - 1.0f;
        out.clip[k][1] = 2.0f * c[k][1] - 1.0f;
        out.clip[k][2] = 0.0f;
    }
    return true;
}

void build_coverage_mask(const ImageManager::Image& positions, ImageManager::Image& coverage_mask)
{
    const std::uint32_t w = positions.width, h = positions.height;
    if (positions.format != energy_pixel_format || coverage_mask.width != w || coverage_mask.height != h ||
        ImageManager::bytes_per_pixel(coverage_mask.format) != 4 ||
        positions.pixels.size() != std::size_t(w) * h * energy_texel_bytes ||
        coverage_mask.pixels.size() != std::size_t(w) * h * 4)
        throw std::invalid_argument("The coverage mask needs a position image and a 4-byte mask of one size");
    std::vector<std::uint8_t> covered(std::size_t(w) * h, 0);
    for (std::size_t i = 0; i < covered.size(); ++i) {
        float p[3];
        std::memcpy(p, positions.pixels.data() + i * energy_texel_bytes, sizeof p);
        covered[i] = p[0] != 0.0f || p[1] != 0.0f || p[2] != 0.0f;
    }
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const auto at = [&](std::uint32_t cx, std::uint32_t cy) {
                return covered[std::size_t(cy) * w + cx];
            };
            const bool set = at(x, y) || at(x > 0 ? x - 1 : x, y) || at(x + 1 < w ? x + 1 : x, y) ||
                             at(x, y > 0 ? y - 1 : y) || at(x, y + 1 < h ? y + 1 : y);
            const std::uint32_t word = set ? 0xFFFFFFFFu : 0u;
            std::memcpy(coverage_mask.pixels.data() + (std::size_t(y) * w + x) * 4, &word, 4);
        }
}

} // namespace tvx::lightmaps
