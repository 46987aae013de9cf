// Tables of the classic gradient noise (permutation and gradients of one,
// two and three dimensions), 256 entries followed by a copy of the first 258.
//
// init_perlin_noise() reseeds the calling thread's C-runtime generator
// (plat::crt_srand) with 0 and draws every value from it: afterwards that
// generator has moved on by exactly 1791 draws.
#pragma once

#include <cstdint>

namespace tvx {

struct PerlinNoiseTables
{
    static constexpr int kSize = 256;
    static constexpr int kEntries = kSize + kSize + 2;

    std::int32_t p[kEntries]; // permutation of 0 to 255, repeated
    float g1[kEntries];       // gradients in [-1, 1)
    float g2[kEntries][2];    // unit vectors
    float g3[kEntries][3];    // unit vectors
};

// Fills the tables (again, identically, when called again).
void init_perlin_noise();

// The tables; all zero until init_perlin_noise() has run.
const PerlinNoiseTables& perlin_noise_tables();

} // namespace tvx
