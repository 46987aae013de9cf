#pragma once
// The engine's real-time clock: readings of a monotonic counter and the
// seconds between them. Readings count nanoseconds (frequency 1e9).
//
// Every reading goes through one replaceable source, so tests (and anything
// that must run without real time passing) can drive the clock by hand with
// ManualCounterSource instead of sleeping.

#include <atomic>
#include <cstdint>
#include <functional>

namespace tvx {

class HighResolutionCounter
{
  public:
    // Where readings come from. An empty function means the monotonic clock.
    using Source = std::function<std::int64_t()>;

    // frequency, then start and last from one reading each.
    HighResolutionCounter();

    // A fresh reading of the counter.
    static std::int64_t now();

    // Counts per second of every reading.
    static std::int64_t query_frequency();

    // (a - b) in seconds; equal readings are 0 apart, a < b gives a negative result.
    double seconds_between(std::int64_t a, std::int64_t b) const;

    // Seconds from `reading` to a fresh reading.
    double seconds_since(std::int64_t reading) const;

    // Replaces the reading source and returns the previous one; an empty
    // function restores the monotonic clock. Main thread only.
    static Source set_source(Source source);

    std::int64_t last = 0;      // refreshed by the owner (the timer manager: each frame's reading)
    std::int64_t start = 0;     // the reading taken at construction
    std::int64_t frequency = 0; // counts per second
};

// A hand-driven clock: while one exists, HighResolutionCounter readings come
// from it. Destroying it puts back whatever source was in use before. The
// main thread moves it; other threads (a video's playback) may read it.
class ManualCounterSource
{
  public:
    explicit ManualCounterSource(std::int64_t start_reading = 1'000'000'000);
    ~ManualCounterSource();
    ManualCounterSource(const ManualCounterSource&) = delete;
    ManualCounterSource& operator=(const ManualCounterSource&) = delete;

    std::int64_t reading() const { return current_->load(std::memory_order_relaxed); }
    void set(std::int64_t reading) { current_->store(reading, std::memory_order_relaxed); }
    void advance(std::int64_t counts) { current_->fetch_add(counts, std::memory_order_relaxed); }
    // Moves the clock on by a number of seconds (rounded to whole counts).
    void advance_seconds(double seconds);

  private:
    std::atomic<std::int64_t>* current_;
    HighResolutionCounter::Source previous_;
};

} // namespace tvx
