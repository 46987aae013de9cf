// Square roots by table lookup on the bits of a 32-bit float.
//
// tvx::sqrt_table holds 65536 mantissas (23 bits each, exponent and sign
// zero): entry i (i < 32768) is the mantissa of the correctly rounded float
// square root of 1 + i/32768, entry 32768 + i that of 2 + i/16384. The table
// is filled before any static initialiser of the program runs, so it is ready
// for every use; init_sqrt_tables() fills it again (identically).
//
// Lookup of a positive normal float x with bits b:
//   h = ((b - 0x3F800000) >> 1) + 0x3F800000        (unsigned, modulo 2^32)
//   result bits = (h & 0x7F800000) | sqrt_table[(h >> 7) & 0xFFFF]
// The result has the precision of the top 15 mantissa bits of x.
#pragma once

#include <bit>
#include <cstdint>

namespace tvx {

extern std::uint32_t sqrt_table[65536];

void init_sqrt_tables();

// The lookup above.
inline float sqrt_from_table(float x) noexcept
{
    const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
    const std::uint32_t h = ((b - 0x3F800000u) >> 1) + 0x3F800000u;
    return std::bit_cast<float>((h & 0x7F800000u) | sqrt_table[(h >> 7) & 0xFFFFu]);
}

} // namespace tvx
