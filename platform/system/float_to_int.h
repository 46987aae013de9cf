// Float to integer conversion with the x86 instruction's results.
//
// Truncates toward zero. NaN and values whose truncation does not fit give
// the "integer indefinite" value INT32_MIN (or INT64_MIN for the 64-bit form),
// as the conversion instructions do; no undefined behaviour is involved.
#pragma once

#include <cstdint>

namespace plat {

inline std::int32_t float_to_int32(double value) noexcept
{
    // The valid range is (-2^31 - 1, 2^31) before truncation; NaN fails both tests.
    if (value > -2147483649.0 && value < 2147483648.0)
        return static_cast<std::int32_t>(value);
    return INT32_MIN;
}

inline std::int32_t float_to_int32(float value) noexcept
{
    return float_to_int32(static_cast<double>(value));
}

inline std::int64_t float_to_int64(double value) noexcept
{
    // -2^63 itself converts; 2^63 does not. Both bounds are exact doubles.
    if (value >= -9223372036854775808.0 && value < 9223372036854775808.0)
        return static_cast<std::int64_t>(value);
    return INT64_MIN;
}

inline std::int64_t float_to_int64(float value) noexcept
{
    return float_to_int64(static_cast<double>(value));
}

// Unsigned 32-bit result as a 64-bit conversion followed by truncation to 32
// bits (what compiled code of the engine's first platform did for
// float-to-unsigned casts); NaN and out-of-range give 0.
inline std::uint32_t float_to_uint32(double value) noexcept
{
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(float_to_int64(value)));
}

} // namespace plat
