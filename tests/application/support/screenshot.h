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
