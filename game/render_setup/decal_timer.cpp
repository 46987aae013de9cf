/*
 * Computes the time a decal type runs on and, from it, the fade level of each committed decal.
 * AlphaLevelProducer::add stamps a record with absolute times from its TimerReference, update ages
 * the records, and Geometry spreads their values over the vertices at draw time. The total vertex
 * count must equal the sum over the records, so whatever adds or removes a record changes both.
 */
#include "render_setup/decal_timer.h"

#include "script/libraries/timer.h"

#include <algorithm>
#include <cstring>

namespace tvx {

float TimerReference::base_time() const
{
    return base != nullptr ? static_cast<float>(base->exact_time()) : 0.0f;
}

// With base time 12, start 10, multiplier 2 and offset 1 this gives 5. While paused only the
// offset counts, so holding the current time means storing it there.
float TimerReference::unclamped_time() const
{
    if (paused)
        return 0.0f + offset;
    return (base_time() - start) * multiplier + offset;
}

// The second test does not ask for limited: a reference running backwards with no limit set stops
// at 0. With multiplier -1, start 2 and offset 3 that happens at base time 5.
bool TimerReference::limit_reached() const
{
    const float u = unclamped_time();
    if (limited && multiplier >= 0.0f && u >= limit)
        return true;
    return multiplier <= 0.0f && u <= limit;
}

float TimerReference::time() const
{
    return limit_reached() ? limit : unclamped_time();
}

void AlphaLevelProducer::Geometry::description(ChannelList& channels, std::uint32_t& vertex_count) const
{
    channels.push_back({4, vertex_channel::colour1});
    vertex_count = owner_.total_;
}

// Vertices are matched to records by running count alone, so the records must follow the order of
// the decals' vertices. With records of 6 and 9 vertices, first 4 and count 4, vertices 4 and 5
// take the first record and 6 and 7 the second.
void AlphaLevelProducer::Geometry::produce(std::uint8_t* destination, std::uint32_t first,
                                           std::uint32_t count)
{
    auto write = [&](std::uint64_t vertex, float threshold, float level) {
        const float values[4] = {0.0f, 0.0f, threshold, level};
        std::memcpy(destination + 16 * (vertex - first), values, sizeof values);
    };
    std::uint64_t record_first = 0;
    std::uint64_t want = first;
    const std::uint64_t want_end = std::uint64_t(first) + count;
    for (const FadeRecord& record : owner_.records_) {
        if (want >= want_end)
            return;
        const std::uint64_t record_end = record_first + record.vertex_count;
        for (; want < want_end && want < record_end; ++want)
            write(want, record.threshold, record.level);
        record_first = record_end;
    }
    for (; want < want_end; ++want)
        write(want, 0.0f, 1.0f);
}

// The geometry refers back to this object, which must therefore stay at its address while the
// geometry is in use.
AlphaLevelProducer::AlphaLevelProducer() : geometry_(*this) {}

// The level of a record at time t: 1 up to the ramp start, falling linearly
// to 0 at the ramp end, and 0 from then until the record ends. An empty ramp
// switches from 1 to 0 at its start.
float AlphaLevelProducer::level_at(const FadeRecord& record, float t)
{
    if (t <= record.ramp_start)
        return 1.0f;
    // Here ramp_start < t < ramp_end, so the divisor is positive. A ramp from 10 to 12 gives 0.25
    // at 11.5.
    if (t < record.ramp_end)
        return (record.ramp_end - t) / (record.ramp_end - record.ramp_start);
    return 0.0f;
}

void AlphaLevelProducer::add(std::uint32_t vertex_count, float life, float start, float fade_in,
                             float threshold, std::uint64_t decal)
{
    // At time 10, life 8, start 5 and fade_in 2 give a ramp from 15 to 17 and an end at 18.
    const float t = timer.time();
    FadeRecord record;
    record.end = t + life;
    record.ramp_start = t + start;
    record.ramp_end = t + start + fade_in;
    // The next update replaces this level; an empty ramp has no finite
    // quotient, so it takes the level the update would give.
    record.level = record.ramp_end > record.ramp_start
                       ? (record.ramp_end - t) / (record.ramp_end - record.ramp_start)
                       : level_at(record, t);
    record.threshold = threshold;
    record.vertex_count = vertex_count;
    record.decal = decal;
    records_.push_back(record);
    total_ += vertex_count;
}

void AlphaLevelProducer::remove_records_of(std::uint64_t decal)
{
    // 0 marks records that belong to no decal; without this test they would all be removed
    // together.
    if (decal == 0)
        return;
    for (auto it = records_.begin(); it != records_.end();) {
        if (it->decal == decal) {
            total_ -= it->vertex_count;
            it = records_.erase(it);
        } else {
            ++it;
        }
    }
}

void AlphaLevelProducer::update()
{
    const float t = timer.time();
    for (auto it = records_.begin(); it != records_.end();) {
        // The end is independent of the ramp: a record whose life runs out in mid-fade is dropped
        // at once.
        if (t >= it->end) {
            total_ -= it->vertex_count;
            it = records_.erase(it);
            continue;
        }
        it->level = level_at(*it, t);
        ++it;
    }
}

void AlphaLevelProducer::clear()
{
    records_.clear();
    total_ = 0;
}

} // namespace tvx
