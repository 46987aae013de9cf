// Button groups: focus, navigation along neighbour links and grid rows and
// columns with wrap-around, presses from controllers and the activating
// button sets, auto-repeats, release when the pressing button reads zero,
// and hover and presses by the pointer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gui/button.h"
#include "gui/button_group.h"
#include "gui/support/gui_button_fixture.h"
#include "gui/trigger.h"

namespace {

using gui::Button;
using gui::ButtonGroup;
using gui_button_test::MovieHolder;
using gui_button_test::NamedPad;
using gui_button_test::SlotLog;
using tvx::script::idstring;

// Drives a movie's button group with a simulated pad and a pointer, and checks which button has
// the focus and which events the buttons emit. load() builds the movie, listens to the named
// buttons and updates the group once, so a test body starts with the focus already placed. press()
// raises a pad input and reports it to the group; the input stays raised until the test sets it to
// zero, and the group's next update then ends the press. Events gather in one shared log, and
// take() hands them over and empties it, so a check covers only what happened since the last one.
class ButtonGroupTest : public ::testing::Test
{
  protected:
    void load(const std::string& body, const std::vector<std::string>& names)
    {
        holder.load("<movie name='m'>" + body + "</movie>");
        for (const std::string& name : names) {
            Button* b = holder.button(name);
            // A fatal failure here leaves only this helper, not the test that called it.
            ASSERT_NE(b, nullptr) << name;
            buttons.push_back(b);
            events.listen(*b, {"pressed", "released", "aborted"});
        }
        // Places the first focus; without this update current() would not yet be a button.
        group().update();
    }
    ButtonGroup& group() { return holder.group(); }
    std::string current_name()
    {
        Button* b = group().current();
        return b == nullptr ? "none" : b->name().str();
    }
    // The movie's default activating bits for the pad ("0").
    std::vector<std::uint32_t> default_bits()
    {
        gui::ButtonNameSet set;
        set.set_names({idstring("0")});
        // Names become bits only against a particular pad, so the set is resolved for the one that
        // press() and repeat() report.
        set.resolve(&pad);
        return set.bits();
    }
    void press(const std::string& name)
    {
        // The value has to be raised before the report, because a later update ends the press of
        // an input that reads zero.
        pad.set(name, 1.0f);
        group().on_button_pressed(&pad, pad.index(name), default_bits());
    }
    void repeat(const std::string& name)
    {
        // Leaves the pad's value alone: a repeat stands for an input that is already held.
        group().on_button_repeated(&pad, pad.index(name), default_bits());
    }

    MovieHolder holder;
    NamedPad pad{{"0", "up", "down", "left", "right", "a", "b"}};
    SlotLog events;
    std::vector<Button*> buttons;
};

// Three buttons share the row y = 0, and "below" shares the column x = 100. "off_row" lies one
// unit under the row and has a column to itself.
const char* const button_group_row = "<button name='x0' at='0 0'/><button name='x100' at='100 0'/>"
                                     "<button name='x200' at='200 0'/><button name='off_row' at='50 1'/>"
                                     "<button name='below' at='100 30'/>";

TEST_F(ButtonGroupTest, NavigationAlongRowsAndColumnsWrapsAround)
{
    struct Case
    {
        const char* from;
        const char* direction;
        const char* to;
    };
    // A move past the end comes round to the other end: right from x200 gives x0, and down from
    // "below" gives x100. One unit of difference is enough to leave a row, so "off_row" has no
    // partner in either direction and keeps the focus.
    const Case cases[] = {
        {"x200", "right", "x0"}, {"x0", "left", "x200"},         {"x0", "right", "x100"},
        {"x100", "left", "x0"},  {"x100", "down", "below"},      {"below", "down", "x100"},
        {"x100", "up", "below"}, {"off_row", "left", "off_row"}, {"off_row", "up", "off_row"},
    };
    load(button_group_row, {"x0", "x100", "x200", "off_row", "below"});
    // Controller mode focuses the first selectable button at once.
    EXPECT_EQ(current_name(), "x0");
    EXPECT_TRUE(holder.button("x0")->is_over());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.direction);
        // Starts each case from its own button, so no case depends on where the previous one
        // ended.
        holder.button(c.from)->select();
        press(c.direction);
        EXPECT_EQ(current_name(), c.to);
        EXPECT_EQ(holder.button(c.to)->state(), Button::state_over);
    }
    // Moving the focus fires nothing.
    EXPECT_EQ(events.take(), "");
}

TEST_F(ButtonGroupTest, GridCellsJoinRowsAndNavigationLeavesFromTheFirstCell)
{
    // Four grid numbers are two cells, so "wide" covers (0, 0) and (1, 0) and is found upwards
    // from both columns below it.
    load("<button name='wide' grid='0 0 1 0'/><button name='left' grid='0 1'/><button name='right' grid='1 "
         "1'/>"
         "<button name='far' grid='5 0'/>",
         {"wide", "left", "right", "far"});
    holder.button("left")->select();
    press("up");
    EXPECT_EQ(current_name(), "wide");
    holder.button("right")->select();
    press("up");
    EXPECT_EQ(current_name(), "wide");
    // From (0, 0): down finds column 0 only.
    press("down");
    EXPECT_EQ(current_name(), "left");
    holder.button("wide")->select();
    press("right");
    // The empty columns 2 to 4 are passed over; "far" is simply the next button in row 0.
    EXPECT_EQ(current_name(), "far");
}

TEST_F(ButtonGroupTest, NeighbourLinksSkipUnselectableButtonsAndEndOnACycle)
{
    load("<button name='a' at='0 0'/><button name='b' at='0 10' enabled='no'/>"
         "<button name='c' at='0 20' enabled='no'/><button name='d' at='0 30'/>",
         {"a", "b", "c", "d"});
    Button* a = holder.button("a");
    Button* b = holder.button("b");
    Button* c = holder.button("c");
    Button* d = holder.button("d");
    // The links lead from a through the disabled b and c to d. A disabled button cannot take the
    // focus, but its own link is still followed.
    a->set_neighbour(ButtonGroup::down, b);
    b->set_neighbour(ButtonGroup::down, c);
    c->set_neighbour(ButtonGroup::down, d);
    a->select();
    press("down");
    EXPECT_EQ(current_name(), "d");

    // b and c now point at each other: the walk ends, the focus stays.
    c->set_neighbour(ButtonGroup::down, b);
    a->select();
    press("down");
    // d lies in the same column and could be selected, but the links given to a decide: a walk
    // that fails does not fall back on positions.
    EXPECT_EQ(current_name(), "a");
}

TEST_F(ButtonGroupTest, FocusLeavesAButtonThatCannotBeSelected)
{
    load("<button name='top' at='0 0'/><button name='under' at='0 10'/><button name='beside' at='10 0'/>",
         {"top", "under", "beside"});
    Button* top = holder.button("top");
    ASSERT_EQ(current_name(), "top");
    top->hide();
    group().update();
    // The focus moves to a button in the same column before one in the same row: "under" is taken,
    // not "beside".
    EXPECT_EQ(current_name(), "under");
    EXPECT_FALSE(top->is_over());

    holder.button("under")->hide();
    group().update();
    // Down from "under" finds nothing shown in its column; right neither:
    // the focus is dropped, and the next update focuses the first one.
    EXPECT_EQ(current_name(), "beside");
    // Disabling counts like hiding. With no selectable button left the focus is empty, and it
    // returns as soon as an update finds one.
    holder.button("beside")->set_enabled(false);
    group().update();
    EXPECT_EQ(current_name(), "none");
    top->show();
    group().update();
    EXPECT_EQ(current_name(), "top");
}

TEST_F(ButtonGroupTest, ActivatingButtons)
{
    struct Case
    {
        const char* button;
        const char* pressed;
        bool fires;
    };
    // A button's own names replace the default "0", and a trigger's names do the same for "via". A
    // trigger without names leaves the default in force. A name the pad does not have still counts
    // as given, so "unknown" does not react to "0" either.
    const Case cases[] = {
        {"plain", "0", true}, {"plain", "a", false}, {"own", "a", true},       {"own", "0", false},
        {"via", "b", true},   {"via", "0", false},   {"empty_via", "0", true}, {"unknown", "0", false},
    };
    load("<trigger name='tb' button='b'/><trigger name='t_none'/>"
         "<button name='plain'/><button name='own' button='a'/><button name='via'/><button name='empty_via'/>"
         "<button name='unknown' button='nothing_like_it'/>",
         {"plain", "own", "via", "empty_via", "unknown"});
    holder.button("via")->set_trigger(idstring("/tb"));
    holder.button("empty_via")->set_trigger(idstring("/t_none"));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.button) + " " + c.pressed);
        holder.button(c.button)->select();
        press(c.pressed);
        EXPECT_EQ(events.take(), c.fires ? "pressed" : "");
        EXPECT_EQ(group().press_in_progress(), c.fires);
        // Ends the press, so the next case starts with none in progress; where nothing fired, the
        // release is silent too.
        pad.set(c.pressed, 0.0f);
        group().update();
        EXPECT_FALSE(group().press_in_progress());
        EXPECT_EQ(events.take(), c.fires ? "released" : "");
    }
}

TEST_F(ButtonGroupTest, AutoRepeatsPressAgainOnlyWhereRepeatIsAllowed)
{
    struct Case
    {
        const char* button;
        bool repeats;
    };
    // The button's own repeat attribute goes before its trigger's. "via" gives none and takes true
    // from the trigger, while "overridden" says no and stays at one press.
    const Case cases[] = {{"plain", false}, {"own", true}, {"via", true}, {"overridden", false}};
    load("<trigger name='tr' repeat='true'/>"
         "<button name='plain' at='0 0'/><button name='own' at='10 0' repeat='true'/>"
         "<button name='via' at='20 0'/><button name='overridden' at='30 0' repeat='no'/>",
         {"plain", "own", "via", "overridden"});
    holder.button("via")->set_trigger(idstring("/tr"));
    holder.button("overridden")->set_trigger(idstring("/tr"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        holder.button(c.button)->select();
        press("0");
        repeat("0");
        repeat("0");
        // One press and two repeats make three firings where repeating is allowed.
        EXPECT_EQ(events.take(), c.repeats ? "pressed pressed pressed" : "pressed");
        pad.set("0", 0.0f);
        group().update();
        events.take();
    }
    // A held direction keeps moving the focus.
    holder.button("plain")->select();
    // "plain" allows no repeats, yet the focus moves on: 0 to 10 to 20. The permission concerns
    // firing, not moving.
    repeat("right");
    repeat("right");
    EXPECT_EQ(current_name(), "via");
}

TEST_F(ButtonGroupTest, APressEndsWhenItsControllerGoes)
{
    load("<button name='b'/>", {"b"});
    auto other = std::make_unique<NamedPad>(std::vector<std::string>{"0"});
    other->set("0", 1.0f);
    gui::ButtonNameSet set;
    set.set_names({idstring("0")});
    set.resolve(other.get());
    group().on_button_pressed(other.get(), 0, set.bits());
    EXPECT_TRUE(group().press_in_progress());
    // The pad goes while its input still reads 1, so the press cannot end by a zero reading. The
    // next update has to notice that the pad is gone and let the button go.
    other.reset();
    group().update();
    EXPECT_FALSE(group().press_in_progress());
    EXPECT_EQ(events.take(), "pressed released");
}

TEST_F(ButtonGroupTest, PointerModeHoversAndPresses)
{
    load("<button name='left' at='0 0' size='10 10'/><button name='right' at='20 0' size='10 10'/>"
         "<button name='under' at='20 0' size='10 10'/>",
         {"left", "right", "under"});
    // Brings the buttons' placement up to date before the pointer is tested against them.
    holder.update_objects();
    // Drops the focus that load() gave, so that what follows can only come from the pointer.
    group().select(nullptr);
    group().set_pointer_mode(true);
    Button* left = holder.button("left");

    group().set_pointer_position(tvx::Vector3{5.0f, 5.0f, 0.0f});
    group().update();
    // The update uses up the pointer's movement.
    EXPECT_FALSE(group().pointer_moved());
    EXPECT_EQ(current_name(), "left");
    EXPECT_EQ(left->state(), Button::state_over);

    // Overlapping buttons of equal depth: the first in list order wins.
    group().set_pointer_position(tvx::Vector3{25.0f, 5.0f, 0.0f});
    group().update();
    EXPECT_EQ(current_name(), "right");
    EXPECT_EQ(left->state(), Button::state_up);

    // Directions do nothing in pointer mode.
    press("left");
    EXPECT_EQ(current_name(), "right");
    pad.set("left", 0.0f);

    // Pressed and dragged off: the focus stays, the button shows "up" and
    // the release is an abort.
    group().set_pointer_position(tvx::Vector3{5.0f, 5.0f, 0.0f});
    press("0");
    EXPECT_EQ(events.take(), "pressed");
    group().update();
    EXPECT_EQ(current_name(), "right");
    EXPECT_EQ(holder.button("right")->state(), Button::state_up);
    pad.set("0", 0.0f);
    group().update();
    EXPECT_EQ(events.take(), "aborted");

    // Off every button: no focus.
    group().set_pointer_position(tvx::Vector3{50.0f, 50.0f, 0.0f});
    group().update();
    EXPECT_EQ(current_name(), "none");
}

TEST_F(ButtonGroupTest, DestroyedButtonsLeaveTheGroup)
{
    load("<button name='a' at='0 0'/><button name='b' at='0 10'/>", {"a", "b"});
    ASSERT_EQ(current_name(), "a");
    press("0");
    // Destroyed in the middle of a press: the focus is empty at once, and the next update chooses
    // b and finds no press left.
    holder.movie->object_namespace().destroy("a", nullptr);
    EXPECT_EQ(current_name(), "none");
    group().update();
    EXPECT_EQ(current_name(), "b");
    EXPECT_FALSE(group().press_in_progress());
    // After this the group's list holds b alone.
    MovieHolder::empty_graveyard();
    EXPECT_EQ(group().buttons().size(), 1u);
    // A button made during a frame is a candidate from the next update on.
    holder.movie->object_namespace().clone(idstring("a"), "again", nullptr);
    EXPECT_EQ(group().selectable_buttons().size(), 1u);
    holder.shown("again");
    group().update();
    EXPECT_EQ(group().selectable_buttons().size(), 2u);
}

} // namespace
