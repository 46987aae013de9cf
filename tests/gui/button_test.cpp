// Buttons: what a `button` element becomes, the visual state as a function
// of enabled, down, over and the mode, presses and releases by mode, the
// order of a firing, slots, the hit test, the container's child order and
// the script members through a real script environment.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui/button.h"
#include "gui/container.h"
#include "gui/namespace.h"
#include "gui/support/gui_button_fixture.h"
#include "gui/support/widget_scripts.h"
#include "gui/trigger.h"
#include "script/member_factory.h"
#include "utility/xml_document.h"

namespace {

using gui::Button;
using gui_button_test::MovieHolder;
using gui_button_test::SlotLog;
using tvx::script::idstring;

// Checks buttons from their XML definition to calls out of a script. The definition tests parse
// one element and read the result; the others load a movie, set over, down and enabled or press
// and release, and compare the visual state with the events logged since the last take(). The
// events are compared as one string, so their order counts and an extra one fails the test. Of the
// names listed here, "fired" and "ran" are signals that the tests' own actions emit, which places
// those actions among the button's events.
const std::vector<std::string> button_test_events = {"up",       "over",    "down",  "disabled", "pressed",
                                                     "released", "aborted", "fired", "ran"};

// Reads a definition without making a button from it. The document ends with this function, while
// the definition lives on in the caller.
std::unique_ptr<gui::ButtonDefinition> read_button_definition(const std::string& xml)
{
    tvx::XMLDocument document;
    // A fatal check is not possible in a function that returns a value, so a parse error is noted
    // and reading goes on.
    EXPECT_TRUE(document.parse_memory(xml));
    auto definition = std::make_unique<gui::ButtonDefinition>();
    definition->parse(document.root());
    return definition;
}

// Joins the names with commas, in the order of the set; an empty set gives an empty text.
std::string button_names_text(const gui::ButtonNameSet& set)
{
    std::string text;
    for (const idstring name : set.names())
        text += (text.empty() ? "" : ",") + name.str();
    return text;
}

// Writes each cell as whole numbers, such as "(1,2)(3,3)", so that a grid compares as one text.
std::string button_grid_text(const std::vector<tvx::Vector2>& grid)
{
    std::string text;
    for (const tvx::Vector2& cell : grid)
        text += "(" + std::to_string(static_cast<int>(cell.x)) + "," +
                std::to_string(static_cast<int>(cell.y)) + ")";
    return text;
}

TEST(ButtonDefinition, ReadsItsOwnKeys)
{
    struct Case
    {
        const char* xml;
        // Numbers are taken in pairs, and a last one without a partner is used twice: "1 2 3"
        // gives (1,2) and (3,3). Reading stops at the first thing that is not a number, so "1 x 3"
        // leaves the single 1 and gives (1,1).
        const char* grid;
        // A missing attribute means enabled, but one that is present must be exactly "true":
        // "True" disables the button.
        bool enabled;
        // Kept apart from the value, since a button that says no differs from one that says
        // nothing and may take its trigger's setting. "yes" is given, yet reads as false.
        bool repeat_given;
        bool repeat;
        const char* mode;
        // Spaces and tabs separate names, and a run of them counts as one break.
        const char* names;
    };
    const Case cases[] = {
        {"<button/>", "", true, false, false, "normal", ""},
        {"<button grid='1 2 3'/>", "(1,2)(3,3)", true, false, false, "normal", ""},
        {"<button grid='1 x 3'/>", "(1,1)", true, false, false, "normal", ""},
        {"<button enabled='True'/>", "", false, false, false, "normal", ""},
        {"<button enabled='true'/>", "", true, false, false, "normal", ""},
        {"<button repeat='yes'/>", "", true, true, false, "normal", ""},
        {"<button repeat='true'/>", "", true, true, true, "normal", ""},
        {"<button mode='toggle'/>", "", true, false, false, "toggle", ""},
        {"<button button=' a  start\tb '/>", "", true, false, false, "normal", "a,start,b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        const auto definition = read_button_definition(c.xml);
        EXPECT_EQ(button_grid_text(definition->grid), c.grid);
        EXPECT_EQ(definition->enabled, c.enabled);
        EXPECT_EQ(definition->repeat_given, c.repeat_given);
        EXPECT_EQ(definition->repeat, c.repeat);
        EXPECT_EQ(definition->mode.str(), c.mode);
        EXPECT_EQ(button_names_text(definition->button_names), c.names);
    }
}

TEST(ButtonDefinition, StateListsAccumulateAndCopiesCloneTheirActions)
{
    // The two "up" elements add up, 1 + 2 = 3 actions, and the unknown element between them is
    // passed over. "action" fills the list that runs on firing.
    const auto definition =
        read_button_definition("<button><up><emit signal='a'/></up><other><emit signal='x'/></other>"
                               "<up><emit signal='b'/><emit signal='c'/></up>"
                               "<action><emit signal='f'/></action><start><emit signal='s'/></start>"
                               "</button>");
    EXPECT_EQ(definition->up_actions.actions.size(), 3u);
    EXPECT_EQ(definition->fire_actions.actions.size(), 1u);
    EXPECT_EQ(definition->start_actions.actions.size(), 1u);
    EXPECT_TRUE(definition->down_actions.actions.empty());

    const gui::ButtonDefinition copy(*definition);
    ASSERT_EQ(copy.up_actions.actions.size(), 3u);
    // The copy has action objects of its own, so neither definition depends on the other's.
    EXPECT_NE(copy.up_actions.actions[0].get(), definition->up_actions.actions[0].get());
    EXPECT_EQ(copy.mode, definition->mode);
}

class ButtonTest : public ::testing::Test
{
  protected:
    void load(const std::string& body) { holder.load("<movie name='m'>" + body + "</movie>"); }
    // Returns null for a path that names no button, and leaves the check to the caller. Listening
    // starts here, so events from the making of the button are not in the log.
    Button* listened(const std::string& path)
    {
        Button* b = holder.button(path);
        if (b != nullptr)
            events.listen(*b, button_test_events);
        return b;
    }

    MovieHolder holder;
    SlotLog events;
};

TEST_F(ButtonTest, StateFollowsEnabledDownOverAndMode)
{
    struct Case
    {
        const char* mode;
        bool enabled;
        bool down;
        bool over;
        std::uint32_t state;
    };
    // Disabled goes before the rest, then down, then over, and up is what remains. Normal mode
    // shows down only while the button is also over; the other modes, even an unknown one, show it
    // without.
    const Case cases[] = {
        {"normal", false, true, true, Button::state_disabled},
        {"toggle", false, false, false, Button::state_disabled},
        {"normal", true, true, true, Button::state_down},
        {"toggle", true, true, false, Button::state_down},
        {"select", true, true, false, Button::state_down},
        {"other", true, true, false, Button::state_down},
        {"normal", true, true, false, Button::state_up},
        {"normal", true, false, true, Button::state_over},
        {"select", true, false, false, Button::state_up},
    };
    load("<button name='normal'/><button name='toggle' mode='toggle'/><button name='select' mode='select'/>"
         "<button name='other' mode='other'/>");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.enabled ? " enabled" : "") + (c.down ? " down" : "") +
                     (c.over ? " over" : ""));
        Button* b = holder.button(c.mode);
        ASSERT_NE(b, nullptr);
        b->set_over(c.over);
        b->set_down(c.down);
        b->set_enabled(c.enabled);
        EXPECT_EQ(b->state(), c.state);
        // The buttons are shared between cases, so each case puts its button back to enabled and
        // up.
        b->set_over(false);
        b->set_down(false);
        b->set_enabled(true);
        EXPECT_EQ(b->state(), Button::state_up);
    }
}

TEST_F(ButtonTest, ADisabledDefinitionStartsDisabledAndStillFiresFromItsMember)
{
    load("<button name='b' enabled='no'/>");
    Button* b = listened("b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->state(), Button::state_disabled);
    EXPECT_FALSE(b->is_enabled());
    EXPECT_FALSE(b->is_selectable());
    // Firing by this call does not ask whether the button is enabled, and it leaves the visual
    // state alone: only "pressed" is logged.
    b->trigger();
    EXPECT_EQ(events.take(), "pressed");
    // Enabling enters the new state at once, without a refresh.
    b->trigger_slot(idstring("enable"), nullptr);
    EXPECT_EQ(b->state(), Button::state_up);
    EXPECT_EQ(events.take(), "up");
}

TEST_F(ButtonTest, EnteringAStateHidesNamedChildrenEmitsAndRunsItsActions)
{
    load("<trigger name='mark'/>"
         "<button name='b'><start><trigger_slot object='mark' slot='hide'/></start>"
         "<over><trigger_slot object='mark' slot='show'/><emit signal='fired'/></over></button>");
    Button* b = listened("b");
    ASSERT_NE(b, nullptr);
    // "mark" is defined beside the button, but because the button's actions name it, an object of
    // its own is made under the button.
    gui::Object* mark = holder.movie->object_namespace().get_object("b/mark", nullptr);
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->parent(), b);

    b->set_over(true);
    b->refresh_state();
    // The state's event comes before the actions of that state.
    EXPECT_EQ(events.take(), "over fired");
    EXPECT_TRUE(mark->is_visible());

    // Hidden by something else, the state's objects stay hidden while the
    // wanted state does not change: no event, no actions.
    mark->hide();
    // A refresh acts on a change of the wanted state only; it does not repair what others did to
    // the state's objects.
    b->refresh_state();
    EXPECT_EQ(events.take(), "");
    EXPECT_FALSE(mark->is_visible());

    b->set_over(false);
    b->refresh_state();
    EXPECT_EQ(events.take(), "up");
    EXPECT_FALSE(mark->is_visible());
}

TEST_F(ButtonTest, StateActionsThatChangeTheStateAgainNestABoundedDepth)
{
    // Over disables the button, which enables it again, which brings back over: without a bound on
    // the nesting this would never end.
    load("<button name='b'><over><trigger_slot slot='disable'/></over>"
         "<disabled><trigger_slot slot='enable'/></disabled></button>");
    Button* b = listened("b");
    ASSERT_NE(b, nullptr);
    b->set_over(true);
    b->refresh_state();
    // Counted from the log itself, as the number of changes matters here and not their names. The
    // limits show that the actions did nest and that they stopped.
    const std::size_t changes = events.log.size();
    EXPECT_GT(changes, 2u);
    EXPECT_LE(changes, 8u);
    events.take();
    // Once the nesting unwinds, a change is entered again.
    b->set_over(false);
    // The nesting count must have come back down, or this change would be refused.
    b->set_enabled(true);
    b->refresh_state();
    EXPECT_EQ(b->state(), Button::state_up);
}

// Each state change of one button disables and enables the next, so the
// changes double with every button of the chain while they nest only as
// deep as the chain is long; making the first one fails once the changes of
// one operation pass the bound.
TEST_F(ButtonTest, StateChangesThatDoubleDownAChainFailWithinTheBound)
{
    const int chain = 14;
    // One change at the first button becomes 2 at the second and 4 at the third, so the end of the
    // chain would see about 2 to the 14th, which must exceed the bound for the test to mean
    // anything.
    static_assert((1 << 14) > gui::Namespace::max_state_changes_per_operation);
    // The nesting stays under its own limit, so it is the count of changes that stops the
    // operation and not the depth.
    static_assert(14 + 1 < gui::Namespace::max_state_change_nesting);
    std::string movie = "<movie name='bt_chain'>";
    for (int i = 0; i < chain; ++i) {
        const std::string next = "../c" + std::to_string(i + 1);
        // The path goes up to the movie and down to the next button. Both states of a button carry
        // this pair, so entering either one changes the next button twice.
        const std::string toggle_next = "<trigger_slot object='" + next +
                                        "' slot='disable'/><trigger_slot object='" + next +
                                        "' slot='enable'/>";
        movie += "<button name='c" + std::to_string(i) + "'><up>" + toggle_next + "</up><disabled>" +
                 toggle_next + "</disabled></button>";
    }
    holder.load(movie + "</movie>");
    try {
        // Asking for c0 makes it, and entering its first state starts the whole chain.
        holder.movie->object_namespace().get_object("c0", nullptr);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        // Searching from position 0 backwards finds the text only at the very start of the
        // message.
        EXPECT_EQ(message.rfind("GUI movie 'bt_chain'", 0), 0u) << message;
        EXPECT_NE(message.find(": making object 'c0' from definition 'c0' changed button states more than " +
                               std::to_string(gui::Namespace::max_state_changes_per_operation) + " times"),
                  std::string::npos)
            << message;
    }
    // The chain was made; the next operation has a budget of its own.
    Button* last = holder.button("c" + std::to_string(chain - 1));
    ASSERT_NE(last, nullptr);
    last->set_enabled(false);
    EXPECT_EQ(last->state(), Button::state_disabled);
}

TEST_F(ButtonTest, PressesByMode)
{
    struct Case
    {
        const char* mode;
        int presses;
        const char* events;
        bool down;
    };
    // A second press in normal mode fires again, but the button is already down and no state is
    // entered. Toggle alternates: down, over, down. Select stays down after its first press and
    // ignores the second. An unknown mode does not react at all.
    const Case cases[] = {
        {"normal", 2, "pressed down pressed", true},
        {"toggle", 3, "pressed down pressed over pressed down", true},
        {"select", 2, "pressed down", true},
        {"other", 2, "", false},
    };
    std::string body;
    for (const Case& c : cases)
        body += std::string("<button name='") + c.mode + "' mode='" + c.mode + "'/>";
    load(body);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Button* b = listened(c.mode);
        ASSERT_NE(b, nullptr);
        // With the button over, a normal press can show as down and a toggle that is let up goes
        // to over.
        b->set_over(true);
        b->refresh_state();
        events.take();
        for (int i = 0; i < c.presses; ++i)
            b->press();
        EXPECT_EQ(events.take(), std::string(c.events).empty() ? "" : c.events);
        EXPECT_EQ(b->is_down(), c.down);
    }
    // A latched select button fires again once set_down(false) lets it up.
    Button* select = holder.button("select");
    select->set_down(false);
    // Letting the button up enters a state and logs it; that event is dropped so that only the new
    // press is compared.
    events.take();
    select->press();
    EXPECT_EQ(events.take(), "pressed down");
}

TEST_F(ButtonTest, ReleaseEndsOnlyNormalPresses)
{
    load("<button name='n'/><button name='t' mode='toggle'/>");
    Button* n = listened("n");
    Button* t = listened("t");
    ASSERT_NE(n, nullptr);
    ASSERT_NE(t, nullptr);

    n->set_over(true);
    n->press();
    events.take();
    n->release();
    // The release is announced first, then the state changes.
    EXPECT_EQ(events.take(), "released over");
    EXPECT_FALSE(n->is_down());

    n->press();
    // Moved off while held: the button is still down, but in normal mode it shows up.
    n->set_over(false);
    n->refresh_state();
    EXPECT_EQ(events.take(), "pressed down up");
    n->release();
    // No state event follows, as the button already shows up. Whether it is over decides between
    // "released" and "aborted".
    EXPECT_EQ(events.take(), "aborted");

    t->press();
    events.take();
    // A toggle changes on the press alone, so a release neither logs anything nor lets it up.
    t->release();
    EXPECT_EQ(events.take(), "");
    EXPECT_TRUE(t->is_down());
}

TEST_F(ButtonTest, FiringEmitsThenRunsItsActionsThenItsTrigger)
{
    load("<trigger name='t'><emit signal='ran'/></trigger><button name='not_a_trigger'/>"
         "<button name='b'><action><emit signal='fired'/></action></button>");
    Button* b = listened("b");
    ASSERT_NE(b, nullptr);
    b->set_trigger(idstring("/t"));
    ASSERT_NE(b->trigger_object(), nullptr);
    b->trigger();
    // "pressed" is the event, "fired" comes from the button's own actions and "ran" from the
    // trigger. The log listens to the button only, so the trigger's actions emit from the button
    // that fired it.
    EXPECT_EQ(events.take(), "pressed fired ran");

    // Paths that name nothing, or no trigger, leave the trigger object.
    b->set_trigger(idstring("/missing"));
    b->set_trigger(idstring("/not_a_trigger"));
    EXPECT_NE(b->trigger_object(), nullptr);
    gui::Trigger* t = b->trigger_object();
    // The button must forget a trigger that is destroyed; the next firing then ends after its own
    // actions.
    holder.movie->object_namespace().destroy("/t", nullptr);
    EXPECT_EQ(b->trigger_object(), nullptr) << t;
    b->trigger();
    EXPECT_EQ(events.take(), "pressed fired");
}

TEST_F(ButtonTest, Slots)
{
    struct Case
    {
        const char* slot;
        bool handled;
        std::uint32_t state;
        bool down;
    };
    // The cases run in order on one button: "enable" undoes "disable", and "up" undoes "down".
    // After "down" the button is down but still shows up, because it is in normal mode and not
    // over.
    const Case cases[] = {
        {"disable", true, Button::state_disabled, false}, {"enable", true, Button::state_up, false},
        {"down", true, Button::state_up, true},           {"up", true, Button::state_up, false},
        {"unknown", false, Button::state_up, false},
    };
    load("<button name='b'/>");
    Button* b = holder.button("b");
    ASSERT_NE(b, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        EXPECT_EQ(b->trigger_slot(idstring(c.slot), nullptr), c.handled);
        EXPECT_EQ(b->state(), c.state);
        EXPECT_EQ(b->is_down(), c.down);
    }
}

TEST_F(ButtonTest, HitTestIsStrictlyInsideTheContentRectangle)
{
    // The rectangle runs from 10 to 110 across and from 20 to 70 down. The second button is scaled
    // to no width, so its matrix has no inverse and no point may hit it.
    load("<button name='b' at='10 20' size='100 50'/><button name='flat' at='10 20' size='100 50' scale='0 "
         "1'/>");
    Button* b = holder.button("b");
    Button* flat = holder.button("flat");
    ASSERT_NE(b, nullptr);
    ASSERT_NE(flat, nullptr);
    // The matrices have to be up to date before points are tested.
    holder.update_objects();
    struct Case
    {
        float x, y;
        bool hit;
    };
    // The points half a unit inside the corners hit; those exactly on the left or top edge do not.
    const Case cases[] = {{60, 45, true},  {10.5f, 20.5f, true}, {109.5f, 69.5f, true}, {10, 45, false},
                          {60, 20, false}, {9, 45, false},       {120, 45, false},      {60, 80, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + " " + std::to_string(c.y));
        EXPECT_EQ(b->hit_test(tvx::Vector3{c.x, c.y, 0.0f}), c.hit);
        EXPECT_FALSE(flat->hit_test(tvx::Vector3{c.x, c.y, 0.0f}));
    }
    // The far edges: the inverse is the engine's general one, whose
    // reciprocal of the determinant is an estimate; a hair beyond them is
    // outside.
    EXPECT_FALSE(b->hit_test(tvx::Vector3{110.001f, 45.0f, 0.0f}));
    EXPECT_FALSE(b->hit_test(tvx::Vector3{60.0f, 70.001f, 0.0f}));
    // Moved: the cached inverse follows the new matrix.
    b->set_position(tvx::Vector3{1000.0f, 0.0f, 0.0f});
    holder.update_objects();
    EXPECT_FALSE(b->hit_test(tvx::Vector3{60.0f, 45.0f, 0.0f}));
    EXPECT_TRUE(b->hit_test(tvx::Vector3{1050.0f, 25.0f, 0.0f}));
}

// An object that notes its updates in a shared log; with the layout's type
// id it counts as a layout.
template <std::uint32_t Id>
class ButtonTestChild : public tvx::script::ScriptBound<ButtonTestChild<Id>, gui::Object>
{
  public:
    static constexpr std::uint32_t script_class_id = Id;
    static constexpr const char* script_class_name = "ButtonTestChild";
    // Adds no script members of its own, only those of the base.
    static void register_members(tvx::script::MemberTable& table) { gui::Object::bind_members(table); }
    ButtonTestChild(std::vector<std::string>& log, const char* name)
        : tvx::script::ScriptBound<ButtonTestChild<Id>, gui::Object>(idstring(name), nullptr, &own,
                                                                     idstring(name)),
          log(log), label(name)
    {}
    // Which of the two functions is called tells whether the parent treated its children as shown
    // or hidden.
    void update() override { log.push_back("update " + label); }
    void update_hidden() override { log.push_back("hidden " + label); }
    // Refers to the test's own list, which must outlive the child; the test therefore declares the
    // list first.
    std::vector<std::string>& log;
    std::string label;
    tvx::EmptyWorkspaceObject own;
};

TEST_F(ButtonTest, LayoutsGoFirstAndChildrenUpdateOnlyWhileShown)
{
    load("<button name='b'/>");
    Button* b = holder.button("b");
    ASSERT_NE(b, nullptr);
    std::vector<std::string> log;
    ButtonTestChild<0x5E7A0B02> first(log, "first");
    ButtonTestChild<0x5E7A0B02> second(log, "second");
    // The type id alone makes this one a layout. It is added last, so that coming first in the
    // updates is due to its kind.
    ButtonTestChild<gui::Container::layout_type_id> layout(log, "layout");
    b->add_object(&first);
    b->add_object(&second);
    b->add_object(&layout);
    // Adding a child again must not list it twice, hence three children below.
    b->add_object(&first);
    ASSERT_EQ(b->children().size(), 3u);
    // A child's workspace object hangs under the container's content, so it follows the button's
    // placement.
    EXPECT_EQ(first.own.parent, &b->container().content_object());

    b->update();
    // The layout goes before the others, which keep the order in which they were added.
    EXPECT_EQ(log, (std::vector<std::string>{"update layout", "update first", "update second"}));
    log.clear();
    b->hide();
    // The button itself is still updated while hidden, and passes the other call on to its
    // children in the same order.
    b->update();
    EXPECT_EQ(log, (std::vector<std::string>{"hidden layout", "hidden first", "hidden second"}));

    b->remove_object(&first);
    // Removing a child also unhooks its workspace object.
    EXPECT_EQ(first.own.parent, nullptr);
    EXPECT_EQ(b->children().size(), 2u);
    // The children are local objects and end before the button does, so they are taken out while
    // they still exist.
    b->remove_object(&layout);
    b->remove_object(&second);
}

TEST_F(ButtonTest, ContentPointsFollowSizeAndAlignment)
{
    load("<button name='b' at='100 50' size='20 10' align='0.5 0.5'/>");
    Button* b = holder.button("b");
    ASSERT_NE(b, nullptr);
    holder.update_objects();
    const tvx::Vector3 world = b->content_to_world(tvx::Vector3{0.0f, 0.0f, 0.0f});
    // Alignment moves the content back by its share of the size: 100 - 20 * 0.5 = 90 across and 50
    // - 10 * 0.5 = 45 down.
    EXPECT_FLOAT_EQ(world.x, 90.0f);
    EXPECT_FLOAT_EQ(world.y, 45.0f);
    const tvx::Vector3 back = b->world_to_content(world);
    // The way back goes through an inverse that is not exact, so a small tolerance is allowed.
    EXPECT_NEAR(back.x, 0.0f, 1e-4f);
    EXPECT_NEAR(back.y, 0.0f, 1e-4f);
    EXPECT_EQ(b->size().x, 20.0f);
    EXPECT_EQ(b->align().y, 0.5f);
}

class ButtonScriptTest : public widget_tree::ScriptSnippetTest
{
  protected:
    // The movie is held by pointer so that this hook can destroy it, with its buttons, before the
    // fixture itself ends.
    void drop_widgets() override { holder.reset(); }

    std::unique_ptr<MovieHolder> holder = std::make_unique<MovieHolder>();
};

TEST_F(ButtonScriptTest, MembersThroughTheScriptMachine)
{
    struct Case
    {
        const char* body;
        const char* result;
        std::uint32_t state;
    };
    // One toggle button goes through the cases in order. In this mode set_down(true) shows down
    // although the button is not over. Triggering fires without latching, so is_down() stays
    // false. The call without an argument must fail and leave the state as it was.
    const Case cases[] = {
        {"b.set_down(true); return b.is_down();", "true", Button::state_down},
        {"b.set_down(false); return b.is_down();", "false", Button::state_up},
        {"b.set_enabled(false); return b.is_down();", "false", Button::state_disabled},
        {"b.set_enabled(true); b.trigger(); return b.is_down();", "false", Button::state_up},
        {"b.set_trigger('t'); return b.is_down();", "false", Button::state_up},
        {"b.set_down();", "To few arguments to: ", Button::state_up},
    };
    holder->load("<movie name='m'><button name='b' mode='toggle'/></movie>");
    Button* b = holder->button("b");
    ASSERT_NE(b, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        std::string text;
        try {
            const tvx::script::ScriptValue result =
                call_f(std::string("f(b) { ") + c.body + " }\n", tvx::script::ScriptValue(b));
            text = result.to_boolean() ? "true" : "false";
        } catch (const std::runtime_error& error) {
            // A script error becomes text, so one comparison serves results and failures alike.
            text = std::string("error: ") + error.what();
        }
        // Only part of the text has to match, which leaves the rest of an error message open.
        EXPECT_NE(text.find(c.result), std::string::npos) << text;
        EXPECT_EQ(b->state(), c.state);
    }
}

} // namespace
