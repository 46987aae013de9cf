/*
 * Decodes a Targa file by its fixed 18-byte header, checking type of depth and total length before
 * copying rows.
 */
#include "application/support/screenshot.h"

#include <algorithm>

Screenshot read_screenshot(const std::string& shot)
{
    Screenshot out;
    if (shot.size() < 18 || shot[16] != 32)
        return out;
    const std::size_t width = std::uint8_t(shot[12]) | std::uint8_t(shot[13]) << 8;
    const std::size_t height = std::uint8_t(shot[14]) | std::uint8_t(shot[15]) << 8;
    // The pixels start after the header and an optional identification field, whose length is byte
    // 0.
    const std::size_t first = 18 + std::uint8_t(shot[0]);
    if (shot.size() < first + width * height * 4)
        return out;
    const bool top_first = (std::uint8_t(shot[17]) & 0x20) != 0;
    out.width = width;
    out.height = height;
    out.bgra.resize(width * height * 4);
    for (std::size_t y = 0; y < height; ++y) {
        // In a bottom-up file of 3 rows, output row 0 comes from file row 2.
        const std::size_t from = top_first ? y : height - 1 - y;
        std::copy_n(shot.data() + first + from * width * 4, width * 4, out.bgra.data() + y * width * 4);
    }
    return out;
}
