// Virtual controllers: connections and their ranges, the largest-value
// rules, the builder's sides, forgetting sources, and the empty controller.
#include "input/support/input_fixture.h"
#include "input/virtual_controller.h"

#include <gtest/gtest.h>

#include <cmath>

// The engine's game classes (application, input) live in tvx.
using namespace tvx;

namespace {

using tvx::script::idstring;

// Joins one hand-driven source, with buttons b0 to b3 and axes a0 and a1, to one virtual
// controller. The source is updated before the pad, so a value given to frame() reaches the pad
// within the same call, without the one-frame delay seen in the manager's list.
struct VirtualControllerTest : ::testing::Test
{
    TestController source{4, 2};
    VirtualController pad{"pad"};

    void frame(const std::vector<std::pair<int, float>>& values,
               const std::vector<std::pair<int, tvx::Vector3>>& axes = {})
    {
        source.frame(values, axes);
        pad.update();
    }
};

TEST_F(VirtualControllerTest, ButtonToButtonAndConnectByName)
{
    pad.connect_by_name(&source, idstring("b2"), idstring("fire"));
    // The source has no such button, so no connection is stored, but the target "jump" is still
    // created. That is why there are two buttons and one connection.
    pad.connect_by_name(&source, idstring("missing"), idstring("jump"));
    ASSERT_EQ(pad.num_buttons(), 2);
    EXPECT_EQ(pad.button_index(idstring("jump")), 1);
    EXPECT_EQ(pad.connections().size(), 1u);
    frame({{2, 1}});
    EXPECT_TRUE(pad.script_down({tvx::script::ScriptValue("fire")}));
    EXPECT_TRUE(pad.button(0).pressed);
    EXPECT_FALSE(pad.button(1).down);
    EXPECT_EQ(pad.add_button(idstring("fire")), 0); // existing name: same index
}

TEST_F(VirtualControllerTest, StickComponentOnAButtonIsHalfAtRest)
{
    // With no explicit ranges the component's -1..1 is mapped onto the button's 0..1, so value =
    // (x + 1) / 2.
    make_controller_connection(&pad, &source).axis_component(idstring("a0"), 0).button(idstring("push"));
    // A rest position of 0 gives 0.5 and must not count as down. At x = 0.4 the value is 0.7,
    // still up; at 0.41 it is 0.705 and down, so the limit lies just above 0.7.
    const struct
    {
        float x;
        bool down;
    } cases[] = {{0.0f, false}, {0.4f, false}, {0.41f, true}, {-1.0f, false}};
    for (const auto& c : cases) {
        frame({}, {{0, tvx::Vector3{c.x, 0, 0}}});
        EXPECT_EQ(pad.button(0).down, c.down) << c.x;
    }
    frame({}, {{0, tvx::Vector3{0, 0, 0}}});
    EXPECT_FLOAT_EQ(pad.button(0).value, 0.5f);
}

// Three buttons drive the y component of one axis, and the connection with the largest absolute
// value sets it; values are not added. Each range() applies to the side named just before it, so
// (0, -1) turns a pressed button's 1 into -1.
TEST_F(VirtualControllerTest, LargestMagnitudeWinsAndTiesKeepTheEarlier)
{
    make_controller_connection(&pad, &source)
        .button(idstring("b0"))
        .axis_component(idstring("move"), 1)
        .range(0, 1);
    make_controller_connection(&pad, &source)
        .button(idstring("b1"))
        .axis_component(idstring("move"), 1)
        .range(0, -1);
    make_controller_connection(&pad, &source)
        .button(idstring("b2"))
        .axis_component(idstring("move"), 1)
        .range(0, -0.5f);
    // With b0 and b1 both down, 1 and -1 tie in magnitude and the connection made first gives 1.
    // Adding b2 at -0.5 changes nothing, since its magnitude is smaller.
    const struct
    {
        std::vector<std::pair<int, float>> keys;
        float y;
    } cases[] = {{{{0, 1}}, 1.0f},
                 {{{1, 1}}, -1.0f},
                 {{{0, 1}, {1, 1}}, 1.0f},
                 {{{2, 1}}, -0.5f},
                 {{{0, 1}, {1, 1}, {2, 1}}, 1.0f}};
    for (const auto& c : cases) {
        // Zeros are listed for all three buttons because frame() holds any button left out;
        // without them the keys of one case would stay down in the next.
        std::vector<std::pair<int, float>> values = {{0, 0}, {1, 0}, {2, 0}};
        for (auto k : c.keys)
            values[static_cast<std::size_t>(k.first)].second = k.second;
        frame(values);
        EXPECT_FLOAT_EQ(pad.axis(0).current.y, c.y);
        EXPECT_FLOAT_EQ(pad.axis(0).current.x, 0.0f);
    }
}

// A whole axis is stored as one connection per component, and values pass through unscaled with
// their sign, so -0.25 arrives as -0.25.
TEST_F(VirtualControllerTest, WholeAxisConnectsThreeComponents)
{
    pad.connect_by_name(&source, idstring("a1"), idstring("stick"));
    EXPECT_EQ(pad.connections().size(), 3u);
    frame({}, {{1, tvx::Vector3{0.5f, -0.25f, 1.0f}}});
    EXPECT_FLOAT_EQ(pad.axis(0).current.x, 0.5f);
    EXPECT_FLOAT_EQ(pad.axis(0).current.y, -0.25f);
    EXPECT_FLOAT_EQ(pad.axis(0).current.z, 1.0f);
}

// One bad step voids the whole description, not just the step itself: b0 to t1 would be valid
// alone, but the third side cancels it.
TEST_F(VirtualControllerTest, DescriptionsThatCannotCommit)
{
    // A third side, a range before any side, one side only, mismatched
    // component counts: nothing is connected (the virtual side's names
    // may still be made).
    make_controller_connection(&pad, &source)
        .button(idstring("b0"))
        .button(idstring("t1"))
        .button(idstring("t2"));
    make_controller_connection(&pad, &source).range(0, 1).button(idstring("b0")).button(idstring("t3"));
    make_controller_connection(&pad, &source).button(idstring("b0")).range(0, 1);
    // An axis side has three components and a button side one, so they cannot be paired.
    make_controller_connection(&pad, &source).axis(idstring("a0")).button(idstring("t4"));
    // With null controllers there is nothing to look names up on, and the chain must still run
    // through without a crash.
    ControllerConnection(nullptr, nullptr).button(idstring("x")).button(idstring("y"));
    EXPECT_TRUE(pad.connections().empty());
}

// These descriptions are well formed, so all six are stored; the bad ends show up only when the
// pad evaluates them. The first side is the source and the second the pad's own.
TEST_F(VirtualControllerTest, EndsThatNameNothingOrZeroRangesReadNothing)
{
    // Unknown source name (-1), an index past the records on either side, a
    // zero-width source range.
    make_controller_connection(&pad, &source).button(idstring("nothing")).button(idstring("t"));
    make_controller_connection(&pad, &source).add_button_side(1000).button(idstring("t"));
    make_controller_connection(&pad, &source).add_axis_component_side(7, 1).button(idstring("t"));
    // Here the source is valid and the pad's end is not. An index side does not create a record,
    // so "t" remains the pad's one button.
    make_controller_connection(&pad, &source).add_button_side(0).add_button_side(55);
    make_controller_connection(&pad, &source).add_axis_component_side(0, 9).button(idstring("t"));
    // A source range from 1 to 1 has no width, and scaling by it would divide 0 by 0 when b0 is 1.
    // The NaN check below covers this.
    make_controller_connection(&pad, &source).button(idstring("b0")).range(1, 1).button(idstring("t"));
    EXPECT_EQ(pad.connections().size(), 6u);
    // The valid source button and axis are at full value, so the 0 read below comes from the bad
    // ends and not from an idle source.
    frame({{0, 1}}, {{0, tvx::Vector3{1, 1, 1}}});
    EXPECT_EQ(pad.num_buttons(), 1);
    EXPECT_EQ(pad.button(0).value, 0.0f);
    EXPECT_FALSE(std::isnan(pad.button(0).value));
}

TEST_F(VirtualControllerTest, ForgetAndClearConnections)
{
    pad.connect_by_name(&source, idstring("b0"), idstring("fire"));
    frame({{0, 1}});
    pad.clear_connections();
    // The source releases b0, but with no connection left the pad does not follow it.
    frame({{0, 0}});
    EXPECT_TRUE(pad.button(0).down); // keeps its last value, no edges
    EXPECT_FALSE(pad.button(0).released);
    pad.connect_by_name(&source, idstring("b0"), idstring("fire"));
    pad.forget_controller(&source);
    EXPECT_TRUE(pad.connections().empty());
}

TEST_F(VirtualControllerTest, DisabledPadStaysAtRestAndEnablingEvaluatesAtOnce)
{
    std::vector<TriggerCall> calls;
    CallLog log(calls);
    pad.connect_by_name(&source, idstring("b0"), idstring("fire"));
    pad.add_trigger_record(0, tvx::script::ScriptValue(&log), true);
    pad.set_enabled(false);
    // The source does go to 1 here, and the disabled pad takes neither the value nor a trigger
    // call.
    frame({{0, 1}});
    pad.run_triggers();
    EXPECT_FALSE(pad.button(0).down);
    EXPECT_TRUE(calls.empty());
    // No update follows: enabling evaluates the connections itself, finds b0 still at 1 and
    // records the press.
    pad.set_enabled(true);
    EXPECT_TRUE(pad.button(0).down);
    EXPECT_TRUE(pad.button(0).pressed);
    // The pad is a fixture member and outlives the local log, so the trigger that refers to the
    // log must be dropped first.
    pad.clear_triggers();
}

TEST(EmptyControllerTest, AnswersEmptyAndNeverQueues)
{
    // The one shared instance stands in for absent controllers. It has no records, so updating it
    // leaves nothing that could be down.
    EmptyController& e = EmptyController::shared();
    EXPECT_EQ(e.type(), "empty");
    EXPECT_EQ(e.name(), "no name");
    EXPECT_EQ(e.num_buttons(), 0);
    EXPECT_EQ(e.num_axes(), 0);
    e.update();
    EXPECT_FALSE(e.any_down());
}

} // namespace
