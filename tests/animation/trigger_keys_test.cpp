/*
 * Checks how the XML of a key list becomes a KeyList and which of its keys fire for a given step
 * or moment. read_keys parses the text and loads it under a time base; the tests then either
 * compare the loaded fields or pass the list a RecordingTrigger and compare the names it
 * collected, in firing order. Most tests are tables of cases, with the XML text or case name as
 * the failure message.
 */
#include "animation/support/animation_fixture.h"
#include "animation/trigger_keys.h"

#include "script/script_value.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

using namespace tvx::animation;
using animation_test::RecordingTrigger;

namespace {

// The document lives only for this call, so the returned list is used after its XML is gone. A
// parse failure is recorded but does not stop the test.
KeyList read_keys(const std::string& text, TimeBase base = {})
{
    tvx::XMLDocument document;
    EXPECT_TRUE(document.parse_memory(text));
    KeyList keys;
    keys.load(document.root(), base);
    return keys;
}

struct KeyCase
{
    const char* keys_text;
    std::uint32_t mode;
    float at;
    float interval;
};

// In the frames base at="15" becomes 0.5, a thirtieth per frame, while interval="10" is expected
// to stay 10. An interval wins over at, as the row with both shows. Signed numbers such as "+1"
// and "-1" are not taken as times and end as key_enter at 0, the same result as a missing at.
TEST(TriggerKeys, ModesAndTimesFollowTheTimeBase)
{
    const KeyCase cases[] = {
        {R"(<keys timebase="frames"><key at="15"/></keys>)", key_at, 0.5f, 0.0f},
        {R"(<keys timebase="seconds"><key at="15"/></keys>)", key_at, 15.0f, 0.0f},
        {R"(<keys timebase="relative"><key at="0.5"/></keys>)", key_at, 0.5f, 0.0f},
        {R"(<keys timebase="frames"><key interval="10"/></keys>)", key_interval, 0.0f, 10.0f},
        {R"(<keys><key interval="0.5" at="exit"/></keys>)", key_interval, 0.0f, 0.5f},
        {R"(<keys><key at=".25"/></keys>)", key_at, 0.25f, 0.0f},
        {R"(<keys><key at="+1"/></keys>)", key_enter, 0.0f, 0.0f},
        {R"(<keys><key at="-1"/></keys>)", key_enter, 0.0f, 0.0f},
        {R"(<keys><key at="Enter"/></keys>)", key_enter, 0.0f, 0.0f},
        {R"(<keys><key/></keys>)", key_enter, 0.0f, 0.0f},
        {R"(<keys><key at="exit"/></keys>)", key_exit, 0.0f, 0.0f},
        {R"(<keys><key at="loop"/></keys>)", key_loop, 0.0f, 0.0f},
        {R"(<keys><key at="enter_strongest"/></keys>)", key_enter_strongest, 0.0f, 0.0f},
        {R"(<keys><key at="exit_strongest"/></keys>)", key_exit_strongest, 0.0f, 0.0f},
        {R"(<keys><key at="full_blend"/></keys>)", key_full_blend, 0.0f, 0.0f},
    };
    for (const KeyCase& c : cases) {
        const KeyList keys = read_keys(c.keys_text);
        // Fatal, because the lines below read keys[0], which an empty list does not have.
        ASSERT_EQ(keys.size(), 1u) << c.keys_text;
        EXPECT_EQ(keys.keys[0].mode, c.mode) << c.keys_text;
        EXPECT_FLOAT_EQ(keys.keys[0].at, c.at) << c.keys_text;
        EXPECT_FLOAT_EQ(keys.keys[0].interval, c.interval) << c.keys_text;
    }
}

// Only the two key elements count; the other element and the loose text between them are skipped.
// Without a timebase attribute the list is relative.
TEST(TriggerKeys, ListFlagsAndChildren)
{
    const KeyList relative = read_keys("<keys><other/><key/>text<key/></keys>");
    EXPECT_TRUE(relative.relative);
    EXPECT_EQ(relative.size(), 2u);
    const KeyList seconds = read_keys(R"(<keys timebase="seconds"/>)");
    EXPECT_FALSE(seconds.relative);
    EXPECT_EQ(seconds.size(), 0u);
}

// Zero, text that is no number and 0.00001 are each dropped with one problem, which leaves only
// "d". The problems follow document order, so the first one names 'a'.
TEST(TriggerKeys, TinyIntervalsAreLeftOutWithAProblem)
{
    const KeyList keys =
        read_keys(R"(<keys><key name="a" interval="0"/><key name="b" interval="x"/>)"
                  R"(<key name="c" interval="0.00001"/><key name="d" interval="0.5"/></keys>)");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys.keys[0].name, "d");
    ASSERT_EQ(keys.problems.size(), 3u);
    EXPECT_NE(keys.problems[0].find("'a'"), std::string::npos);
    EXPECT_NE(keys.problems[0].find("interval"), std::string::npos);
}

// Parameters stop at the first gap: param1 to param3 count, even the empty one, and param5 is lost
// because param4 is missing. "fast" is found among the constants, whereas the unknown "slow"
// leaves sustain at 1. In the second key the capitals in "Strongest" and "Left" are not
// recognised, "12abc" reads as 12, and without a callback both class_name and param1 are dropped.
TEST(TriggerKeys, TriggerRecordAttributes)
{
    const std::map<idstring, float> constants = {{idstring("fast"), 42.0f}};
    const KeyList keys = read_keys(
        R"(<keys>)"
        R"(<key mix="strongest" rumble="both" spawnrate="fast" sustain="slow" callback="hit" param1="3" param2="three" param3="" param5="9" class_name="c"/>)"
        R"(<key mix="Strongest" rumble="Left" class_name="c" param1="4" test="true" value="12abc"/>)"
        R"(</keys>)",
        TimeBase{1.0f, true, &constants});
    ASSERT_EQ(keys.size(), 2u);
    const TriggerRecord& first = keys.keys[0].trigger;
    EXPECT_EQ(keys.keys[0].mix, mix_strongest);
    EXPECT_TRUE(first.rumble);
    EXPECT_EQ(first.rumble_side, 3u);
    EXPECT_EQ(first.spawnrate, 42.0f);
    EXPECT_EQ(first.sustain, 1.0f);
    EXPECT_EQ(first.class_name.str(), "c");
    ASSERT_EQ(first.arguments.size(), 3u);
    EXPECT_EQ(first.arguments[0].to_number(), 3.0f);
    EXPECT_EQ(first.normal.program.constant, (tvx::Vector3{0.0f, 0.0f, 1.0f}));
    EXPECT_EQ(first.velocity.program.constant, (tvx::Vector3{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(first.slot_mask, ~std::uint64_t(0));

    const TriggerRecord& second = keys.keys[1].trigger;
    EXPECT_EQ(keys.keys[1].mix, mix_always);
    EXPECT_FALSE(second.rumble);
    EXPECT_TRUE(second.test);
    EXPECT_FLOAT_EQ(second.value, 12.0f);
    EXPECT_TRUE(second.class_name.empty());
    EXPECT_TRUE(second.arguments.empty());
    EXPECT_EQ(second.rate, 1.0f);
}

// The step t0 to t1 is given in fractions of an animation of length seconds, and fired lists the
// expected key names in order.
struct TimesCase
{
    const char* name;
    const char* keys_text;
    float t0;
    float t1;
    float length;
    bool strongest;
    std::vector<std::string> fired;
};

// A step holds t0 but not t1, so a key on the border of two steps fires once, in the later one.
// Interval 0.25 over 0.3 to 0.8 fires at 0.5 and 0.75. For a list in seconds, 0.5 to 0.8 of 2 s is
// 1.0 to 1.6 s, which takes in 1.5. Keys fire in list order, not time order, hence "b" before "a".
// The last row would fire a million times without the cap.
TEST(TriggerKeys, ProcessTimesFiresMomentsInTheHalfOpenStep)
{
    const TimesCase cases[] = {
        {"interval inside the step",
         R"(<keys><key name="i" interval="0.25"/></keys>)",
         0.3f,
         0.8f,
         2.0f,
         true,
         {"i", "i"}},
        {"at key at t1 waits", R"(<keys><key name="a" at="0.5"/></keys>)", 0.25f, 0.5f, 2.0f, true, {}},
        {"at key at t0 fires", R"(<keys><key name="a" at="0.5"/></keys>)", 0.5f, 0.75f, 2.0f, true, {"a"}},
        {"seconds list scales the step",
         R"(<keys timebase="seconds"><key name="s" at="1.5"/></keys>)",
         0.5f,
         0.8f,
         2.0f,
         true,
         {"s"}},
        {"strongest mix while not strongest",
         R"(<keys><key name="m" at="0.5" mix="strongest"/></keys>)",
         0.0f,
         1.0f,
         1.0f,
         false,
         {}},
        {"list order",
         R"(<keys><key name="b" at="0.6"/><key name="a" at="0.2"/></keys>)",
         0.0f,
         1.0f,
         1.0f,
         true,
         {"b", "a"}},
        {"empty step", R"(<keys><key name="i" interval="0.25"/></keys>)", 0.5f, 0.5f, 1.0f, true, {}},
        {"interval firings are capped", R"(<keys><key name="i" interval="0.0001"/></keys>)", 0.0f, 100.0f,
         1.0f, true, std::vector<std::string>(KeyList::max_interval_firings, "i")},
    };
    for (const TimesCase& c : cases) {
        const KeyList keys = read_keys(c.keys_text);
        RecordingTrigger listener;
        keys.process_times(c.t0, c.t1, c.length, &listener, c.strongest);
        EXPECT_EQ(listener.fired, c.fired) << c.name;
    }
}

// The first call fires both enter keys, the second leaves out e2 because its mix asks for the
// strongest, and the third has no listener and must simply do nothing. The exit key stays silent
// throughout.
TEST(TriggerKeys, FireModeHonoursTheMix)
{
    const KeyList keys = read_keys(R"(<keys><key name="e1" at="enter"/><key name="x" at="exit"/>)"
                                   R"(<key name="e2" at="enter" mix="strongest"/></keys>)");
    RecordingTrigger listener;
    keys.fire_enter(&listener, true);
    keys.fire_enter(&listener, false);
    keys.fire_enter(nullptr, true);
    EXPECT_EQ(listener.fired, (std::vector<std::string>{"e1", "e2", "e1"}));
}

} // namespace
