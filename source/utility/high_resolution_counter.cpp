/*
 * Reads a clock through one shared, replaceable function and turns reading differences into
 * seconds. An empty function falls back to the platform counter, while the frequency comes from
 * the platform even when a manual source is installed. A manual source installs itself on
 * construction and hands the earlier function back on destruction, so nested ones must be
 * destroyed in reverse order.
 */
#include "utility/high_resolution_counter.h"

#include <cmath>
#include <utility>

#include "platform/system/clock.h"

namespace tvx {

namespace {
HighResolutionCounter::Source& current_source()
{
    static HighResolutionCounter::Source source;
    return source;
}
} // namespace

HighResolutionCounter::HighResolutionCounter() : frequency(query_frequency())
{
    // The constructor's readings are taken start first, then last.
    start = now();
    last = now();
}

std::int64_t HighResolutionCounter::now()
{
    const Source& source = current_source();
    if (source)
        return source();
    return plat::clock_counter();
}

std::int64_t HighResolutionCounter::query_frequency()
{
    return plat::clock_frequency();
}

double HighResolutionCounter::seconds_between(std::int64_t a, std::int64_t b) const
{
    // The difference wraps like the counter itself rather than overflowing.
    const auto difference =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
    return static_cast<double>(difference) / static_cast<double>(frequency);
}

double HighResolutionCounter::seconds_since(std::int64_t reading) const
{
    return seconds_between(now(), reading);
}

HighResolutionCounter::Source HighResolutionCounter::set_source(Source source)
{
    return std::exchange(current_source(), std::move(source));
}

ManualCounterSource::ManualCounterSource(std::int64_t start_reading)
    : current_(new std::atomic<std::int64_t>(start_reading))
{
    // The lambda captures the counter's address, so it stays valid only while the allocation
    // lives.
    std::atomic<std::int64_t>* current = current_;
    previous_ =
        HighResolutionCounter::set_source([current] { return current->load(std::memory_order_relaxed); });
}

ManualCounterSource::~ManualCounterSource()
{
    // The earlier source goes back before the delete; otherwise a later now() would read through a
    // dangling pointer.
    HighResolutionCounter::set_source(std::move(previous_));
    delete current_;
}

void ManualCounterSource::advance_seconds(double seconds)
{
    // At 1e9 counts per second, 0.25 s becomes 250,000,000 counts.
    advance(static_cast<std::int64_t>(
        std::llround(seconds * static_cast<double>(HighResolutionCounter::query_frequency()))));
}

} // namespace tvx
