// Thin helpers over std::thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace plat {

// Blocks the calling thread for at least the given time (0 yields).
inline void sleep_milliseconds(std::int64_t milliseconds)
{
    if (milliseconds <= 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

inline void sleep_seconds(double seconds)
{
    if (seconds <= 0.0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

inline void yield_thread()
{
    std::this_thread::yield();
}

// Number of hardware threads; at least 1.
inline unsigned hardware_threads()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// Starts a thread running function(args...) that nobody joins: it runs until
// it returns or the process ends.
template <class Function, class... Args> void start_detached_thread(Function&& function, Args&&... args)
{
    std::thread(std::forward<Function>(function), std::forward<Args>(args)...).detach();
}

} // namespace plat
