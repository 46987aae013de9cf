// Monotonic clock: CLOCK_MONOTONIC in nanoseconds.
//
// plat::clock_counter() stands in for a performance counter: a reading in
// ticks of plat::clock_frequency() (1e9 per second), never going backwards and
// unaffected by changes of the calendar time.
#pragma once

#include <cstdint>
#include <ctime>

namespace plat {

// Ticks per second of clock_counter().
constexpr std::int64_t clock_frequency() noexcept
{
    return 1000000000;
}

// The current reading in nanoseconds since an arbitrary start.
inline std::int64_t clock_counter() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Seconds between two readings (later minus earlier).
inline double clock_seconds_between(std::int64_t earlier, std::int64_t later) noexcept
{
    return static_cast<double>(later - earlier) / 1e9;
}

// The current reading in seconds.
inline double clock_seconds() noexcept
{
    return static_cast<double>(clock_counter()) / 1e9;
}

} // namespace plat
