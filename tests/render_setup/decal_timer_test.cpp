// Timer references (paused, speed, limits forwards and backwards) and the
// alpha-level records of decal types over injected timer steps.
#include "render_setup/decal_timer.h"

#include "script/libraries/timer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using tvx::AlphaLevelProducer;
using tvx::Timer;
using tvx::TimerReference;

// Steps a Timer by hand and compares the times and alpha levels derived from it with worked
// values. The timer reference cases form a table: each row gets a new Timer, one update to its
// base time, and a reference filled field by field. The alpha-level tests share one clock, which
// the fixture attaches to the producer before anything is added; a test moves the clock, calls
// update on the producer, and reads the records or the vertex channel built from them.
struct TimerReferenceCase
{
    const char* what;
    float start, offset, multiplier;
    bool paused, limited;
    float limit;
    float base_time;
    float expected;
};

// The expected times follow (base - start) * multiplier + offset: the running row gives (14 - 10)
// * 0.5 + 2 = 4, and a paused reference gives its offset alone. With a negative multiplier the
// limit is a floor whether or not limited is set, so u = 2 becomes 3 in both rows.
TEST(TimerReference, TimeRuleTable)
{
    // With start 0 and offset 0 the unclamped time is base * multiplier, so
    // u = 3.5 with multiplier -1 is base time -3.5.
    const TimerReferenceCase cases[] = {
        {"running", 10, 2, 0.5f, false, false, 0, 14, 4.0f},
        {"paused", 10, 2, 0.5f, true, false, 0, 14, 2.0f},
        {"limited below the limit", 0, 0, 1, false, true, 3, 2.9f, 2.9f},
        {"limited past the limit", 0, 0, 1, false, true, 3, 3.5f, 3.0f},
        {"limited backwards above", 0, 0, -1, false, true, 3, -3.5f, 3.5f},
        {"limited backwards below", 0, 0, -1, false, true, 3, -2.0f, 3.0f},
        {"unlimited forwards", 0, 0, 1, false, false, 3, 3.5f, 3.5f},
        {"unlimited backwards above", 0, 0, -1, false, false, 3, -3.5f, 3.5f},
        {"unlimited backwards held", 0, 0, -1, false, false, 3, -2.0f, 3.0f},
        {"limited and stopped", 0, 7, 0, false, true, 3, 5.0f, 3.0f},
    };
    for (const TimerReferenceCase& c : cases) {
        Timer timer;
        timer.update(c.base_time);
        TimerReference reference;
        reference.base = &timer;
        reference.start = c.start;
        reference.offset = c.offset;
        reference.multiplier = c.multiplier;
        reference.paused = c.paused;
        reference.limited = c.limited;
        reference.limit = c.limit;
        EXPECT_FLOAT_EQ(reference.time(), c.expected) << c.what;
    }
}

TEST(TimerReference, WithoutTimerStandsAtZero)
{
    TimerReference reference;
    reference.offset = 1.5f;
    EXPECT_FLOAT_EQ(reference.time(), 1.5f);
}

class AlphaLevels : public ::testing::Test
{
  protected:
    void SetUp() override { levels.timer.base = &clock; }
    // The clock's update takes a step, not a time, so the step is the distance from the clock's
    // present time to t.
    void step_to(double t) { clock.update(static_cast<float>(t - clock.exact_time())); }

    Timer clock;
    AlphaLevelProducer levels;
};

TEST_F(AlphaLevels, RecordFollowsItsRampAndEnds)
{
    step_to(10);
    // Added at t = 10: the life of 6 ends at 16, the delay of 1 starts the ramp at 11 and its
    // length of 4 ends it at 15. Adding does not clamp the level: (15 - 10) / 4 = 1.25.
    levels.add(6, 6.0f, 1.0f, 4.0f, 0.25f);
    levels.add(3, 100.0f, 0.0f, 1.0f, 0.5f);
    ASSERT_EQ(levels.records().size(), 2u);
    const auto& record = levels.records().front();
    EXPECT_FLOAT_EQ(record.end, 16.0f);
    EXPECT_FLOAT_EQ(record.ramp_start, 11.0f);
    EXPECT_FLOAT_EQ(record.ramp_end, 15.0f);
    EXPECT_FLOAT_EQ(record.level, 1.25f);
    EXPECT_EQ(levels.total(), 9u);

    const struct
    {
        double t;
        float level;
    } steps[] = {{11, 1.0f}, {13, 0.5f}, {15, 0.0f}, {15.5, 0.0f}};
    for (const auto& s : steps) {
        step_to(s.t);
        levels.update();
        EXPECT_FLOAT_EQ(levels.records().front().level, s.level) << "t " << s.t;
    }
    step_to(16);
    // A record goes as soon as the clock reaches its end, and takes its vertices out of the total:
    // 9 - 6 = 3.
    levels.update();
    ASSERT_EQ(levels.records().size(), 1u);
    EXPECT_EQ(levels.total(), 3u);
}

TEST_F(AlphaLevels, EmptyRampSwitchesAtItsStart)
{
    step_to(2);
    levels.add(3, 10.0f, 1.0f, 0.0f, 0.0f);
    EXPECT_FLOAT_EQ(levels.records().front().level, 1.0f);
    step_to(3);
    // At exactly the ramp's start the level is still 1; a ramp of no length drops to 0 only once
    // the clock is past it.
    levels.update();
    EXPECT_FLOAT_EQ(levels.records().front().level, 1.0f);
    step_to(3.5);
    levels.update();
    EXPECT_FLOAT_EQ(levels.records().front().level, 0.0f);
}

TEST_F(AlphaLevels, ChannelLinesUpWithRecordsAndDropsRemovedDecals)
{
    levels.add(3, 10.0f, 5.0f, 1.0f, 0.25f, 1);
    levels.add(6, 10.0f, 5.0f, 1.0f, 0.75f, 2);
    levels.update();
    tvx::ChannelList channels;
    std::uint32_t count = 0;
    levels.geometry().description(channels, count);
    ASSERT_EQ(channels, (tvx::ChannelList{{4, 6}}));
    ASSERT_EQ(count, 9u);
    std::vector<float> buffer(4 * count, -1.0f);
    levels.geometry().produce(reinterpret_cast<std::uint8_t*>(buffer.data()), 0, count);
    for (std::uint32_t v = 0; v < count; ++v) {
        EXPECT_FLOAT_EQ(buffer[4 * v + 0], 0.0f);
        EXPECT_FLOAT_EQ(buffer[4 * v + 1], 0.0f);
        EXPECT_FLOAT_EQ(buffer[4 * v + 2], v < 3 ? 0.25f : 0.75f) << v;
        EXPECT_FLOAT_EQ(buffer[4 * v + 3], 1.0f);
    }
    // A part of the sequence: vertices 2 to 4 straddle both records.
    std::vector<float> part(12, -1.0f);
    // Vertex 2 is the last of the first record's three; 3 and 4 belong to the second. At four
    // floats a vertex, their third floats are part[2], part[6] and part[10].
    levels.geometry().produce(reinterpret_cast<std::uint8_t*>(part.data()), 2, 3);
    EXPECT_FLOAT_EQ(part[2], 0.25f);
    EXPECT_FLOAT_EQ(part[6], 0.75f);
    EXPECT_FLOAT_EQ(part[10], 0.75f);

    levels.remove_records_of(1);
    EXPECT_EQ(levels.total(), 6u);
    levels.remove_records_of(0); // records of no decal are never matched
    EXPECT_EQ(levels.total(), 6u);
    // Asking past the records writes neutral values, never past the buffer.
    std::vector<float> beyond(8, -1.0f);
    // Six vertices remain after the removal, so vertex 5 is the last real one and vertex 6 lies
    // past the end.
    levels.geometry().produce(reinterpret_cast<std::uint8_t*>(beyond.data()), 5, 2);
    EXPECT_FLOAT_EQ(beyond[2], 0.75f);
    EXPECT_FLOAT_EQ(beyond[6], 0.0f);
    EXPECT_FLOAT_EQ(beyond[7], 1.0f);
}

} // namespace
