#include "utility/math/sqrt_table.h"

#include <bit>
#include <cmath>

namespace tvx {

alignas(64) std::uint32_t sqrt_table[65536];

void init_sqrt_tables()
{
    for (std::uint32_t i = 0; i < 32768; ++i) {
        // A double square root rounded to float is the correctly rounded float root.
        const float low = std::bit_cast<float>(0x3F800000u | (i << 8));
        const float high = std::bit_cast<float>(0x40000000u | (i << 8));
        sqrt_table[i] =
            std::bit_cast<std::uint32_t>(static_cast<float>(std::sqrt(static_cast<double>(low)))) &
            0x007FFFFFu;
        sqrt_table[32768 + i] =
            std::bit_cast<std::uint32_t>(static_cast<float>(std::sqrt(static_cast<double>(high)))) &
            0x007FFFFFu;
    }
}

namespace {

// Fills the table ahead of every ordinary static initialiser of the program
// (they run after all initialisers with a priority).
struct FillSqrtTable
{
    FillSqrtTable() { init_sqrt_tables(); }
};
__attribute__((init_priority(101))) FillSqrtTable g_fill_sqrt_table;

} // namespace

} // namespace tvx
