/*
 * Computes the texels of one normalisation cube map face on the CPU. read_level has write_face
 * turn each texel position into a direction, scale it to unit length and pack it through
 * component_byte. The result is always built as 32-bit pixels first, then copied or converted into
 * the caller's buffer. The size comes from the request, while the face comes from the earlier set
 * call.
 */
#include "d3d9/builtin_textures.h"

#include "render/image/pixel_format.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace tvx {

namespace {

// Truncates rather than rounds: -1 gives 0, 0 gives 127 (from 127.5) and 1 gives 255. The mask
// keeps a value from spilling into the neighbouring channel.
std::uint32_t component_byte(float n)
{
    return std::uint32_t(std::int32_t((n * 0.5f + 0.5f) * 255.0f)) & 255u;
}

void write_face(std::uint32_t* pixels, std::uint32_t face, std::uint32_t width, std::uint32_t height)
{
    // Half the width centres rows as well as columns, so the mapping assumes a square face. At
    // width 4, h is 2 and column - h + 0.5 runs -1.5, -0.5, 0.5, 1.5, the texel centres.
    const float h = float(width / 2);
    for (std::uint32_t r = 0; r < height; ++r) {
        const float row = float(r);
        for (std::uint32_t c = 0; c < width; ++c) {
            const float column = float(c);
            float x = 0, y = 0, z = 0;
            // One axis is fixed at plus or minus h while the other two vary across the face. A
            // face number above 5 ends in the default branch.
            switch (face) {
            case 0:
                x = h, y = row - h + 0.5f, z = h - column + 0.5f;
                break;
            case 1:
                x = -h, y = row - h + 0.5f, z = column - h + 0.5f;
                break;
            case 2:
                x = column - h + 0.5f, y = -h, z = row - h + 0.5f;
                break;
            case 3:
                x = column - h + 0.5f, y = h, z = h - row + 0.5f;
                break;
            case 4:
                x = column - h + 0.5f, y = row - h + 0.5f, z = h;
                break;
            default:
                x = h - column + 0.5f, y = row - h + 0.5f, z = -h;
                break;
            }
            const float length = std::sqrt(x * x + y * y + z * z);
            float nx = 0, ny = 0, nz = 0;
            // A near-zero vector keeps zero components instead of being divided by its length.
            if (!(length < 0.0001f)) {
                const float inverse = 1.0f / length;
                nx = x * inverse, ny = y * inverse, nz = z * inverse;
            }
            pixels[std::size_t(r) * width + c] = component_byte(nx) << 16 | component_byte(ny) << 8 |
                                                 component_byte(nz);
        }
    }
}

} // namespace

void NormalizeImageGenerator::read_level(void* destination, std::uint32_t*, const ImageInfo& requested)
{
    const std::uint32_t width = requested.width, height = requested.height;
    if (requested.format == pixel_formats::x8r8g8b8 || requested.format == pixel_formats::a8r8g8b8) {
        // Rows are copied without padding, so the destination needs width * height * 4 bytes.
        std::vector<std::uint32_t> pixels(std::size_t(width) * height);
        write_face(pixels.data(), face_, width, height);
        std::memcpy(destination, pixels.data(), pixels.size() * 4);
        return;
    }
    std::vector<std::uint32_t> pixels(std::size_t(width) * height);
    write_face(pixels.data(), face_, width, height);
    convert_pixel_format(pixels.data(), destination, ImageInfo{pixel_formats::x8r8g8b8, width, height}, requested,
                         width, height, nullptr, "normalisation cube map");
}

} // namespace tvx
