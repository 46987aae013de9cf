#pragma once
// Time views and the alpha-level channel of decal types.
//
// A TimerReference follows a timer with its own start, offset, speed,
// pause flag and optional limit. An AlphaLevelProducer keeps one fade
// record per committed decal of its type and supplies, for every vertex of
// those decals, four floats (0, 0, threshold, level) as an extra vertex
// channel of the type's decal producer.
#include "scene/animatable.h"
#include "scene/producers.h"
#include "scene/vertex_layout.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace tvx {

class Timer;

struct TimerReference
{
    // The timer followed; null reads as a timer standing at 0.
    const Timer* base = nullptr;
    float start = 0.0f;
    float offset = 0.0f;
    float multiplier = 1.0f;
    bool paused = false;
    bool limited = false;
    // References that never set a limit hold 0 here; it is read only when
    // the multiplier is 0 or below.
    float limit = 0.0f;

    // The base time rounded to a 32-bit float (0 without a base).
    float base_time() const;
    // The offset while paused, else (base time - start) * multiplier + offset.
    float unclamped_time() const;
    // True when limited, multiplier >= 0 and the time reached the limit, and
    // also whenever multiplier <= 0 and the time is at or below the limit.
    bool limit_reached() const;
    // The limit once reached, otherwise the unclamped time.
    float time() const;
};

// The alpha channel of a decal type's decals.
class AlphaLevelProducer : public Animatable
{
  public:
    struct FadeRecord
    {
        float end = 0.0f;
        float ramp_start = 0.0f;
        float ramp_end = 0.0f;
        float level = 1.0f;
        float threshold = 0.0f;
        std::uint32_t vertex_count = 0;
        // The decal this record belongs to (0: none), so that a decal the
        // producer drops early takes its record with it.
        std::uint64_t decal = 0;
    };

    // The vertex channel supplier handed to the decal producer: one channel
    // of four floats (element type 4) in the second colour channel (6),
    // refilled at every draw.
    class Geometry : public GeometryProducer
    {
      public:
        explicit Geometry(AlphaLevelProducer& owner) : owner_(owner) {}
        std::uint32_t usage() const override { return producer_usage::dynamic_data; }
        // Appends the channel and sets the vertex count to the owner's total.
        void description(ChannelList& channels, std::uint32_t& vertex_count) const override;
        // Writes (0, 0, threshold, level) for vertices first .. first+count-1
        // of the record sequence; vertices beyond the records get the
        // neutral values (0, 0, 0, 1). The buffer holds 16 * count bytes.
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;

      private:
        AlphaLevelProducer& owner_;
    };

    AlphaLevelProducer();

    // Appends a record for a committed decal: end t + life, ramp from
    // t + start over fade_in seconds.
    void add(std::uint32_t vertex_count, float life, float start, float fade_in, float threshold,
             std::uint64_t decal = 0);
    // Removes the records of a decal that its producer dropped.
    void remove_records_of(std::uint64_t decal);
    // Drops ended records and recomputes the levels.
    void update() override;
    void clear();

    std::uint32_t total() const { return total_; }
    const std::deque<FadeRecord>& records() const { return records_; }
    Geometry& geometry() { return geometry_; }
    const Geometry& geometry() const { return geometry_; }

    // The time the records are measured in.
    TimerReference timer;

  private:
    static float level_at(const FadeRecord& record, float t);

    Geometry geometry_;
    std::uint32_t total_ = 0;
    std::deque<FadeRecord> records_;
};

} // namespace tvx
