#pragma once
// A list of records cut from a fuzz input, for targets that feed several
// parties or several pieces in turn.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzz_mm {

// Records of the input: a selector byte, a u16 length (little-endian, cut to
// what is left) and that many bytes.
struct Records
{
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool next(std::uint8_t& selector, std::string_view& bytes)
    {
        if (at + 3 > size)
            return false;
        selector = data[at];
        std::size_t length = std::size_t(data[at + 1]) | std::size_t(data[at + 2]) << 8;
        at += 3;
        if (length > size - at)
            length = size - at;
        bytes = std::string_view(reinterpret_cast<const char*>(data + at), length);
        at += length;
        return true;
    }
};

} // namespace fuzz_mm
