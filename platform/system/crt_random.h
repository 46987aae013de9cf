// The engine's pseudo-random generator: the classic C runtime rand/srand.
//
// Each thread has its own 32-bit state, starting at 1. A draw sets
// state = state * 214013 + 2531011 (modulo 2^32) and returns
// (state >> 16) & 0x7FFF, a value from 0 to CRT_RAND_MAX. Seeding sets the
// state. The sequences are the same on every platform and every run; the C
// library's own rand() is a different generator and is never used.
#pragma once

#include <cstdint>

namespace plat {

constexpr int CRT_RAND_MAX = 0x7FFF;

namespace detail {
inline thread_local std::uint32_t crt_random_state = 1;
}

// srand: sets the calling thread's state.
inline void crt_srand(std::uint32_t seed) noexcept
{
    detail::crt_random_state = seed;
}

// rand: the next value (0 to 32767) of the calling thread's sequence.
inline int crt_rand() noexcept
{
    std::uint32_t& state = detail::crt_random_state;
    state = state * 214013u + 2531011u;
    return static_cast<int>((state >> 16) & 0x7FFFu);
}

// The calling thread's current state (what the next draw starts from).
inline std::uint32_t crt_random_state() noexcept
{
    return detail::crt_random_state;
}

} // namespace plat
