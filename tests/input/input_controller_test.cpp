// The controller model: button thresholds and edges, frame brackets, the
// per-frame lists, disabling, name maps and the trigger store.
#include "input/input_controller.h"
#include "input/support/input_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// The engine's game classes (application, input) live in tvx.
using namespace tvx;

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

// The threshold of 0.7 itself does not count as down. The sign matters, so -5 is up, and NaN is up
// because comparing it with anything is false. Each case uses a new button, which was not down
// before, so pressed must equal down.
TEST(InputButtonTest, DownOnlyStrictlyAboveTheThreshold)
{
    struct Case
    {
        float value;
        bool down;
    } cases[] = {{0.0f, false}, {0.7f, false},  {0.7000001f, true},
                 {1.0f, true},  {-5.0f, false}, {std::numeric_limits<float>::quiet_NaN(), false}};
    for (const Case& c : cases) {
        InputButton b;
        b.set_value(c.value);
        EXPECT_EQ(b.down, c.down) << c.value;
        EXPECT_EQ(b.pressed, c.down) << c.value;
    }
}

TEST(InputButtonTest, EdgesOnlyWhenTracked)
{
    InputButton b;
    b.tracks_edges = false;
    b.set_value(1.0f);
    EXPECT_TRUE(b.down);
    EXPECT_FALSE(b.pressed);
    // Setting the previous state by hand makes the drop to 0 a real release edge, so only the
    // switched-off tracking can keep released false.
    b.previous_down = true;
    b.set_value(0.0f);
    EXPECT_FALSE(b.released);
}

// The edges come from comparing a frame with the one before: five frames with values 1, 1, 1, 0, 0
// give a press in the first, a release in the fourth and no edge in between.
TEST(InputControllerTest, HeldButtonPressesOnceAndReleasesOnce)
{
    TestController c(3, 0);
    const struct
    {
        float value;
        bool pressed, released, down;
    } frames[] = {{1, true, false, true},
                  {1, false, false, true},
                  {1, false, false, true},
                  {0, false, true, false},
                  {0, false, false, false}};
    for (const auto& f : frames) {
        c.frame({{1, f.value}});
        EXPECT_EQ(c.button(1).pressed, f.pressed);
        EXPECT_EQ(c.button(1).released, f.released);
        EXPECT_EQ(c.button(1).down, f.down);
        EXPECT_EQ(c.any_down(), f.down);
    }
}

TEST(InputControllerTest, ListsAndBitSetsAscend)
{
    TestController c(40, 0);
    // The buttons are fed out of order on purpose, as the lists must come out ascending. The bit
    // sets use 32 bits per word, so button 35 is bit 3 of word 1.
    c.frame({{35, 1}, {2, 1}, {5, 1}});
    EXPECT_EQ(c.down_list(), (std::vector<std::int32_t>{2, 5, 35}));
    EXPECT_EQ(c.pressed_list(), (std::vector<std::int32_t>{2, 5, 35}));
    ASSERT_EQ(c.down_bits().size(), 2u);
    EXPECT_EQ(c.down_bits()[0], (1u << 2) | (1u << 5));
    EXPECT_EQ(c.down_bits()[1], 1u << 3);
    // Only button 35 is given a value; 2 and 5 keep theirs and stay down, but they are no longer
    // newly pressed.
    c.frame({{35, 0}});
    EXPECT_EQ(c.down_list(), (std::vector<std::int32_t>{2, 5}));
    EXPECT_TRUE(c.pressed_list().empty());
    EXPECT_EQ(c.released_list(), (std::vector<std::int32_t>{35}));
    // The set shrinks to the last word that has a bit set, so a reader must check its size before
    // looking up a high button.
    ASSERT_EQ(c.down_bits().size(), 1u);
}

TEST(InputControllerTest, BracketBuildsListsWhenAnExceptionLeaves)
{
    TestController c(2, 0);
    try {
        // The bracket's destructor ends the frame. It also runs while the exception unwinds, so
        // the lists match the values that were set before the failure.
        InputFrameBracket bracket(c);
        c.button(0).set_value(1.0f);
        throw std::runtime_error("device failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(c.down_list(), (std::vector<std::int32_t>{0}));
    EXPECT_TRUE(c.any_down());
}

TEST(InputControllerTest, DisablingReleasesAndZeroesOnce)
{
    TestController c(2, 1);
    c.frame({{0, 1}}, {{0, tvx::Vector3{1, 2, 3}}});
    c.set_enabled(false);
    EXPECT_FALSE(c.enabled());
    EXPECT_TRUE(c.button(0).released);
    EXPECT_EQ(c.released_list(), (std::vector<std::int32_t>{0}));
    EXPECT_EQ(c.axis(0).current.y, 0.0f);
    // Disabling zeroes the current value but keeps the last one as previous, so the drop from 2 to
    // 0 can still be seen.
    EXPECT_EQ(c.axis(0).previous.y, 2.0f);
    c.set_enabled(false); // already disabled: nothing changes
    // A second disable that began a new frame would have cleared this flag, since the button is
    // already up.
    EXPECT_TRUE(c.button(0).released);
    c.frame({{1, 1}}); // disabled: no update
    EXPECT_FALSE(c.button(1).down);
    c.set_enabled(true);
    c.frame({{1, 1}});
    // The value sent while disabled was not stored, so this counts as a new press.
    EXPECT_TRUE(c.button(1).pressed);
}

TEST(InputNameMapTest, RenamingMovesTheNameAndKeepsTheOldIndexEntry)
{
    TestController c(4, 0);
    // Two maps are involved, name to index and index to name. After the rename "b1" finds 3 and
    // "b3" finds nothing, yet index 1 still answers "b1", so the two directions may disagree.
    c.set_button_name(3, idstring("b1"));
    EXPECT_EQ(c.button_index(idstring("b1")), 3);
    EXPECT_EQ(c.button_name(1).str(), "b1");
    EXPECT_EQ(c.button_index(idstring("b3")), -1); // index 3's old name is gone
    EXPECT_EQ(c.button_index(idstring("nothing")), -1);
    EXPECT_TRUE(c.button_name(17).empty());
    // A name past the records reads the shared zero record.
    c.set_button_name(50, idstring("far"));
    // The write lands in the shared record, which is zeroed again by the next lookup, so the 5
    // does not show up for another caller.
    c.button_by_name(idstring("far")).value = 5.0f;
    EXPECT_EQ(c.button_by_name(idstring("far")).value, 0.0f);
    EXPECT_EQ(c.axis_by_name(idstring("missing")).current.x, 0.0f);
}

TEST(InputControllerTest, TriggersFireOnTheirEdgeInDenseOrder)
{
    std::vector<TriggerCall> calls;
    CallLog first(calls, "first"), second(calls, "second"), release(calls, "release"), never(calls, "never");
    TestController c(3, 0);
    // The last argument chooses the edge, true for a press and false for a release. Buttons -1 and
    // 3 lie outside the range 0 to 2: their triggers are accepted but do not fire.
    int a = c.add_trigger_record(1, ScriptValue(&first), true);
    int b = c.add_trigger_record(1, ScriptValue(&second), true);
    c.add_trigger_record(1, ScriptValue(&release), false);
    c.add_trigger_record(-1, ScriptValue(&never), true);
    c.add_trigger_record(3, ScriptValue(&never), true);
    c.frame({{1, 1}, {0, 1}, {2, 1}});
    c.run_triggers();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].tag, "first");
    EXPECT_EQ(calls[0].trigger_id, a);
    EXPECT_EQ(calls[0].button, 1);
    EXPECT_EQ(calls[0].name, "b1");
    EXPECT_EQ(calls[0].controller_index, -1); // not listed in an input manager
    EXPECT_EQ(calls[1].trigger_id, b);
    // Button 1 is still held, so there is neither a press nor a release, and the queue stays
    // empty.
    c.frame({});
    c.run_triggers();
    EXPECT_EQ(calls.size(), 2u);
    c.frame({{1, 0}});
    c.run_triggers();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].tag, "release");
}

TEST(InputControllerTest, RemovalSwapsWithTheLastAndReusesIds)
{
    std::vector<TriggerCall> calls;
    CallLog x(calls, "x"), y(calls, "y"), z(calls, "z"), w(calls, "w");
    TestController c(1, 0);
    int ix = c.add_trigger_record(0, ScriptValue(&x), true);
    c.add_trigger_record(0, ScriptValue(&y), true);
    int iz = c.add_trigger_record(0, ScriptValue(&z), true);
    // The dense order goes from x, y, z to z, y, and then to z, y, w once w is added. The id stays
    // with z as it moves, but the freed id of x is given to w, so an id kept after its removal can
    // later name another trigger.
    c.remove_trigger(ix); // z moves into x's place
    c.remove_trigger(ix); // already free: ignored
    c.remove_trigger(99);
    c.remove_trigger(-1);
    int iw = c.add_trigger_record(0, ScriptValue(&w), true);
    EXPECT_EQ(iw, ix);
    c.frame({{0, 1}});
    c.run_triggers();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].tag, "z");
    EXPECT_EQ(calls[0].trigger_id, iz);
    EXPECT_EQ(calls[1].tag, "y");
    EXPECT_EQ(calls[2].tag, "w");
}

TEST(InputControllerTest, ARemovedQueuedTriggerStillFiresOnceItsCallIsPrepared)
{
    std::vector<TriggerCall> calls;
    CallLog first(calls, "first"), second(calls, "second");
    TestController c(1, 0);
    int id_first = c.add_trigger_record(0, ScriptValue(&first), true);
    int id_second = c.add_trigger_record(0, ScriptValue(&second), true);
    // The first callback removes the second trigger while run_triggers is still delivering, and
    // the second call is made all the same.
    first.action = [&] { c.remove_trigger(id_second); };
    c.frame({{0, 1}});
    c.run_triggers();
    ASSERT_EQ(calls.size(), 2u); // both calls were prepared before the first ran
    EXPECT_EQ(calls[0].trigger_id, id_first);

    // Removed after update queued it, before run_triggers: it does not fire.
    calls.clear();
    // The button has to go up and down again, since holding it would give no new press edge to
    // queue the trigger.
    c.frame({{0, 0}});
    c.frame({{0, 1}});
    c.remove_trigger(id_first);
    c.run_triggers();
    EXPECT_TRUE(calls.empty());
}

TEST(InputControllerTest, ClearTriggersDropsTheQueue)
{
    std::vector<TriggerCall> calls;
    CallLog log(calls);
    TestController c(1, 0);
    c.add_trigger_record(0, ScriptValue(&log), true);
    c.frame({{0, 1}});
    // Clearing comes between the frame that queued the call and run_triggers, so it must drop the
    // queued ids as well as the records.
    c.clear_triggers();
    c.run_triggers();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(c.num_triggers(), 0);
}

} // namespace
