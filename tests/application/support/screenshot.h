#pragma once
// The pixels of a screenshot the application wrote: an uncompressed 32-bit
// Targa file, read top row first whatever the file's row order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Screenshot
{
    std::size_t width = 0;
    std::size_t height = 0;
    // B, G, R, A bytes, top row first.
    std::vector<std::uint8_t> bgra;

    bool empty() const { return bgra.empty(); }
    const std::uint8_t* at(std::size_t x, std::size_t y) const { return bgra.data() + (y * width + x) * 4; }
};

// Empty when the bytes are not a 32-bit Targa picture or are cut short.
Screenshot read_screenshot(const std::string& file_bytes);

// How many pixels of the screenshot file have a colour the test (given red,
// green and blue) accepts; 0 for a file that is not a screenshot.
template <typename ColourTest> std::size_t count_pixels(const std::string& file_bytes, ColourTest accepts)
{
    const Screenshot shot = read_screenshot(file_bytes);
    std::size_t count = 0;
    for (std::size_t i = 0; i < shot.width * shot.height; ++i) {
        const std::uint8_t* p = shot.bgra.data() + i * 4;
        if (accepts(int(p[2]), int(p[1]), int(p[0])))
            ++count;
    }
    return count;
}
