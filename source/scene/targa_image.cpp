#include "scene/targa_image.h"

#include "utility/archive.h"

#include <cstdint>

namespace tvx {

bool write_targa_image(Archive& archive, const ImageInfo& info, const void* pixels)
{
    if (info.format != 10 && info.format != 11)
        return false;
    // The header keeps each side in 16 bits; a larger image would be written
    // with a wrong size and unreadable pixels.
    if (info.width > 0xFFFF || info.height > 0xFFFF)
        return false;
    const std::uint32_t bytes_per_pixel = 4;
    std::uint8_t header[18] = {};
    header[2] = 2; // uncompressed true colour
    header[12] = static_cast<std::uint8_t>(info.width);
    header[13] = static_cast<std::uint8_t>(info.width >> 8);
    header[14] = static_cast<std::uint8_t>(info.height);
    header[15] = static_cast<std::uint8_t>(info.height >> 8);
    header[16] = static_cast<std::uint8_t>(8 * bytes_per_pixel);
    header[17] = 0x28; // 8 alpha bits, top-left origin
    archive.checked_write(header, sizeof header);
    // Row by row, so that no single write needs a count above 32 bits.
    const std::uint32_t row_bytes = info.width * bytes_per_pixel;
    const auto* row = static_cast<const std::uint8_t*>(pixels);
    for (std::uint32_t y = 0; y < info.height && row_bytes > 0; ++y, row += row_bytes)
        archive.checked_write(row, row_bytes);
    return true;
}

} // namespace tvx
