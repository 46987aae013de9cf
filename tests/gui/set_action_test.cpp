// Set actions and tweens: which properties an action applies to its
// targets (axes, colour and alpha order, gradients, widget-only parts), and
// the place actions a tween segment adds to the frames of a reel.
#include "gui/set_action.h"

#include "gui/bitmap.h"
#include "gui/button.h"
#include "gui/button_group.h"
#include "gui/line.h"
#include "gui/support/widget_owner.h"
#include "gui/text.h"
#include "gui/unit_view.h"
#include "gui/video.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

using widget_test::widget_element;
using widget_test::WidgetOwner;

// The element name picks the action class, which then reads the attributes itself. Tests apply the
// result to a widget of their choice.
std::unique_ptr<gui::SetAction> read_set_action(const std::string& xml)
{
    const auto element = widget_element(xml);
    auto action = gui::make_set_action(element->name());
    EXPECT_NE(action, nullptr) << xml;
    action->parse(*element);
    return action;
}

struct SetActionFixture : ::testing::Test
{
    // The properties have values of their own, different from the defaults, so a row can tell an
    // untouched property from one the action reset. The text is used again to define a box in a
    // fresh owner for each row.
    static constexpr const char* box_xml = R"(<rect name="box" at="1 2 3" scale="2 3" size="4 5" color="10 20 30"
        alpha="40" gradient_color="50 60 70" gradient_alpha="80"/>)";
    SetActionFixture()
    {
        owner.define(box_xml);
        owner.define(R"(<bitmap name="picture"/>)");
    }
    WidgetOwner owner;
};

// Each row applies one action to a new box and also checks the properties it should leave alone,
// so side effects show up. The axes text limits position, scale and size: 'only y' turns (1, 2, 3)
// into (1, 8, 3), and size 8 9 on y gives (4, 9). A lone number fills both parts, so size 8 is (8,
// 8). place shows its target; the other actions here leave it hidden.
TEST_F(SetActionFixture, CommonPropertiesFollowTheirAttributesAndAxes)
{
    // 1 / 255, which turns the byte values of the XML into the 0..1 range stored on the widget.
    const float k = 0.003921569f;
    struct Case
    {
        const char* xml;
        tvx::Vector3 position;
        float scale_x, scale_y;
        tvx::Vector2 size;
        tvx::Color color;
        tvx::Color gradient;
        bool shown;
    };
    const tvx::Vector3 p0{1, 2, 3};
    // tvx::Color is listed red, green, blue, alpha, unlike four-number colour text, which starts
    // with alpha. Colour and alpha are separate attributes, so a row that sets one keeps the
    // other: 40 * k stays behind a new colour.
    const tvx::Color c0{10 * k, 20 * k, 30 * k, 40 * k}, g0{50 * k, 60 * k, 70 * k, 80 * k};
    const Case cases[] = {
        {R"(<place object="box" at="7 8 9" axes="only y"/>)", {1, 8, 3}, 2, 3, {4, 5}, c0, g0, true},
        {R"(<place object="box" at="7 8 9"/>)", {7, 8, 9}, 2, 3, {4, 5}, c0, g0, true},
        {R"(<place object="box" scale="5 6" axes="x"/>)", p0, 5, 3, {4, 5}, c0, g0, true},
        {R"(<place object="box" size="8 9" axes="y"/>)", p0, 2, 3, {4, 9}, c0, g0, true},
        {R"(<place object="box" size="8"/>)", p0, 2, 3, {8, 8}, c0, g0, true},
        {R"(<place object="box" alpha="255"/>)", p0, 2, 3, {4, 5}, {10 * k, 20 * k, 30 * k, 1.0f}, g0, true},
        {R"(<place object="box" color="FF0000"/>)", p0, 2, 3, {4, 5}, {1, 0, 0, 40 * k}, g0, true},
        // Four numbers: the first is the colour text's alpha, which is dropped.
        {R"(<place object="box" color="0 255 0 0"/>)", p0, 2, 3, {4, 5}, {1, 0, 0, 40 * k}, g0, true},
        {R"(<place object="box" color="0 0 255" alpha="0"/>)", p0, 2, 3, {4, 5}, {0, 0, 1, 0}, g0, true},
        {R"(<place object="box" gradient_color="255 255 255"/>)", p0, 2, 3, {4, 5}, c0, {1, 1, 1, 80 * k}, true},
        {R"(<place object="box" gradient_alpha="0"/>)", p0, 2, 3, {4, 5}, c0, {50 * k, 60 * k, 70 * k, 0}, true},
        // A widget's own action on another class: common part only, not shown.
        {R"(<set_text object="box" text="x" at="0 0 0"/>)", {0, 0, 0}, 2, 3, {4, 5}, c0, g0, false},
        {R"(<set_bitmap object="box" texture="a" alpha="0"/>)", p0, 2, 3, {4, 5}, {10 * k, 20 * k, 30 * k, 0}, g0,
         false},
        {R"(<set_video object="box" volume="3" axes=""/>)", p0, 2, 3, {4, 5}, c0, g0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        // New for each row, because actions change the box, and visibility would carry over from a
        // place row.
        WidgetOwner fresh;
        fresh.define(box_xml);
        gui::Rect& box = fresh.object<gui::Rect>("box");
        const auto action = read_set_action(c.xml);
        action->apply(gui::ActionContext{}, box);
        const gui::Object2D::Parts parts = box.decompose();
        EXPECT_NEAR(parts.position.x, c.position.x, 1e-5f);
        EXPECT_NEAR(parts.position.y, c.position.y, 1e-5f);
        EXPECT_NEAR(parts.position.z, c.position.z, 1e-5f);
        EXPECT_NEAR(parts.scale_x, c.scale_x, 1e-5f);
        EXPECT_NEAR(parts.scale_y, c.scale_y, 1e-5f);
        EXPECT_EQ(box.size().x, c.size.x);
        EXPECT_EQ(box.size().y, c.size.y);
        const tvx::WorkspaceObject& drawn = box.workspace_rect();
        EXPECT_NEAR(drawn.color.r, c.color.r, 1e-6f);
        EXPECT_NEAR(drawn.color.g, c.color.g, 1e-6f);
        EXPECT_NEAR(drawn.color.b, c.color.b, 1e-6f);
        EXPECT_NEAR(drawn.color.a, c.color.a, 1e-6f);
        EXPECT_NEAR(drawn.gradient_color.r, c.gradient.r, 1e-6f);
        EXPECT_NEAR(drawn.gradient_color.a, c.gradient.a, 1e-6f);
        EXPECT_EQ(box.is_visible(), c.shown);
    }
}

TEST_F(SetActionFixture, AttributesSetTheirFlags)
{
    const struct
    {
        const char* xml;
        // Flags record which attributes were given, whatever their value: track_mouse 'True' still
        // sets 0x80, and the exact word true adds 0x100. An unlisted mouse visibility word such as
        // sideways counts as given as well.
        std::uint32_t flags;
        // One bit per axis letter found anywhere in the text: zx gives 5, while 'none here' has no
        // x, y or z and gives 0. Without the attribute the value is 7, which means no restriction.
        std::uint8_t axes;
    } cases[] = {
        {R"(<place/>)", 0, 7},
        {R"(<place at="1 2 3" rotation="90"/>)", 0x1 | 0x400, 7},
        {R"(<place scale="1" color="FFF" alpha="1" axes="zx"/>)", 0x2 | 0x4 | 0x8, 5},
        {R"(<place gradient_color="1 2 3" gradient_alpha="4" align="0.5" size="1 1"/>)", 0x10 | 0x20 | 0x40 | 0x800,
         7},
        {R"(<place track_mouse="true"/>)", 0x80 | 0x100, 7},
        {R"(<place track_mouse="True" mouse_visibility="sideways" volume="-3"/>)", 0x80 | 0x200 | 0x1000, 7},
        {R"(<place axes="none here"/>)", 0, 0},
    };
    for (const auto& c : cases) {
        const auto action = read_set_action(c.xml);
        EXPECT_EQ(action->flags, c.flags) << c.xml;
        EXPECT_EQ(action->axes, c.axes) << c.xml;
    }
    // Values are converted while parsing: 90 degrees become pi / 2 radians and the word up becomes
    // 2. The odd grid number pairs with itself, so 1 2 3 gives (1, 2) and (3, 3).
    const auto turned = read_set_action(R"(<place rotation="90" mouse_visibility="up" grid="1 2 3"/>)");
    EXPECT_NEAR(turned->rotation, 1.5707964f, 1e-6f);
    EXPECT_EQ(turned->mouse_visibility, 2);
    ASSERT_EQ(turned->grid.size(), 2u);
    EXPECT_EQ(turned->grid[1].x, 3.0f);
    EXPECT_EQ(turned->grid[1].y, 3.0f);
}

TEST_F(SetActionFixture, SetBitmapTakesTheEightCoordinatesOverTheRectangle)
{
    gui::Bitmap& picture = owner.object<gui::Bitmap>("picture");
    // Both forms are given at once and the eight numbers win. They are four corners in order, (1,
    // 1), (0, 1), (1, 0), (0, 0), so corner 1 has x 0 where the rectangle alone gives 0.5.
    const auto action = read_set_action(
        R"(<set_bitmap object="picture" uv_rect="0 0 0.5 0.5" uv_coordinates="1 1 0 1 1 0 0 0" tile="true"/>)");
    action->apply(gui::ActionContext{}, picture);
    // Points into the picture's own drawing data, so the result of the second apply is read
    // through the same pointer without fetching it again.
    const tvx::Vector2* uv = picture.workspace_bitmap().texture_corners;
    EXPECT_EQ(uv[0].x, 1.0f);
    EXPECT_EQ(uv[1].x, 0.0f);
    EXPECT_EQ(uv[2].y, 0.0f);
    EXPECT_EQ(uv[3].x, 0.0f);
    EXPECT_TRUE(picture.tile());
    EXPECT_FALSE(picture.is_visible()) << "set actions do not show";
    // With the rectangle alone the corners follow from it: 0 0 0.5 0.5 puts x 0.5 on corners 1 and
    // 3, and y 0.5 on corners 2 and 3.
    const auto quarter = read_set_action(R"(<set_bitmap object="picture" uv_rect="0 0 0.5 0.5"/>)");
    quarter->apply(gui::ActionContext{}, picture);
    EXPECT_EQ(uv[1].x, 0.5f);
    EXPECT_EQ(uv[2].y, 0.5f);
    EXPECT_EQ(uv[3].x, 0.5f);
    EXPECT_EQ(uv[3].y, 0.5f);
}

TEST_F(SetActionFixture, SetButtonSetsTheButtonsOwnParts)
{
    owner.define(R"(<button name="knob"/>)");
    gui::Button& knob = owner.object<gui::Button>("knob");
    // One action sets the button's own parts and the common ones together. The path nowhere
    // resolves to nothing, which leaves the left neighbour null instead of failing the action.
    const auto action = read_set_action(R"(<set_button object="knob" mode="toggle" enabled="false" repeat="true"
        button="a b" state="down" grid="1 2 3" left="nowhere" alpha="0"/>)");
    action->apply(gui::ActionContext{}, knob);
    EXPECT_EQ(knob.mode(), tvx::script::idstring("toggle"));
    EXPECT_FALSE(knob.is_enabled());
    EXPECT_TRUE(knob.is_down());
    EXPECT_TRUE(knob.repeat_given());
    EXPECT_TRUE(knob.repeat());
    ASSERT_EQ(knob.button_names().names().size(), 2u);
    EXPECT_EQ(knob.button_names().names()[1], tvx::script::idstring("b"));
    ASSERT_EQ(knob.grid().size(), 2u);
    EXPECT_EQ(knob.grid()[1].x, 3.0f);
    EXPECT_EQ(knob.neighbour(gui::ButtonGroup::left), nullptr);
    EXPECT_FALSE(knob.is_visible());
    // set_action reaches the state and enabled parts just as set_button does. It names those two
    // to turn back what the first action left.
    const auto up = read_set_action(R"(<set_action object="knob" state="up" enabled="true"/>)");
    up->apply(gui::ActionContext{}, knob);
    EXPECT_FALSE(knob.is_down());
    EXPECT_TRUE(knob.is_enabled());
    // On a rectangle only the common part applies.
    gui::Rect& box = owner.object<gui::Rect>("box");
    read_set_action(R"(<set_button object="box" state="down" grid="1 2" alpha="0"/>)")
        ->apply(gui::ActionContext{}, box);
    EXPECT_EQ(box.workspace_rect().color.a, 0.0f);
}

// The line, video and unit actions on their own widgets, and the common
// volume and mouse-visibility mode, each on a fresh set of widgets.
TEST(SetActionWidgetsTest, OwnPartsReachLinesVideosAndUnitViews)
{
    struct Case
    {
        const char* xml;
        const char* target;
        std::function<void(WidgetOwner&)> check;
    };
    // Each accessor looks the widget up in the owner it is given, so the same checks work on the
    // fresh owner of a row. The rows capture the accessors by reference, which holds because the
    // loop runs in this function.
    const auto wire = [](WidgetOwner& o) -> gui::Line& { return o.object<gui::Line>("wire"); };
    const auto clip = [](WidgetOwner& o) -> gui::Video& { return o.object<gui::Video>("clip"); };
    const auto figure = [](WidgetOwner& o) -> gui::Unit& { return o.object<gui::Unit>("figure"); };
    // A line's size is its length by its width: the wire runs to (3, 4, 0) with width 0.5, so it
    // starts out as (5, 0.5). Rows check that the named part changes while others keep the value
    // they were defined with.
    const Case cases[] = {
        {R"(<set_line object="wire" to="0 2 0"/>)", "wire",
         [&](WidgetOwner& o) {
             EXPECT_EQ(wire(o).end_point().y, 2.0f);
             // From the origin to (0, 2, 0) the length is 2. The width keeps its 0.5, and the line
             // now points along y, a turn of pi / 2.
             EXPECT_NEAR(wire(o).size().x, 2.0f, 1e-5f);
             EXPECT_EQ(wire(o).size().y, 0.5f);
             EXPECT_NEAR(wire(o).decompose().angle, 1.5707964f, 1e-5f);
             EXPECT_FALSE(wire(o).is_visible());
         }},
        {R"(<set_line object="wire" line_width="2"/>)", "wire",
         [&](WidgetOwner& o) {
             EXPECT_EQ(wire(o).line_width(), 2.0f);
             EXPECT_EQ(wire(o).size().y, 2.0f);
             EXPECT_NEAR(wire(o).size().x, 5.0f, 1e-5f);
         }},
        // A width of 0 or less is ignored; the end point still applies.
        {R"(<set_line object="wire" line_width="0" to="6 8 0"/>)", "wire",
         [&](WidgetOwner& o) {
             EXPECT_EQ(wire(o).line_width(), 0.5f);
             // The new end point gives a length of sqrt(36 + 64) = 10 although the width was
             // refused.
             EXPECT_NEAR(wire(o).size().x, 10.0f, 1e-5f);
         }},
        {R"(<set_line object="wire" line_width="-1"/>)", "wire",
         [&](WidgetOwner& o) { EXPECT_EQ(wire(o).size().y, 0.5f); }},
        {R"(<set_video object="clip" video="Movies/next.bik" video_size="64 32" volume="-6" loop="true"/>)", "clip",
         [&](WidgetOwner& o) {
             EXPECT_EQ(clip(o).video(), "Movies/next.bik");
             EXPECT_EQ(clip(o).workspace_video().frame_width, 64.0f);
             EXPECT_EQ(clip(o).workspace_video().frame_height, 32.0f);
             EXPECT_EQ(clip(o).volume(), -6.0f);
             EXPECT_TRUE(clip(o).loop());
             EXPECT_FALSE(clip(o).is_visible());
         }},
        {R"(<set_video object="clip" loop="false"/>)", "clip",
         [&](WidgetOwner& o) {
             // The action names just the loop, so file, frame size and volume stay as the
             // definition gave them.
             EXPECT_EQ(clip(o).video(), "Movies/first.bik");
             EXPECT_EQ(clip(o).workspace_video().frame_width, 320.0f);
             EXPECT_EQ(clip(o).volume(), -2.0f);
             EXPECT_FALSE(clip(o).loop());
         }},
        // The common volume reaches a video from any set action.
        {R"(<place object="clip" volume="-9"/>)", "clip",
         [&](WidgetOwner& o) {
             EXPECT_EQ(clip(o).volume(), -9.0f);
             EXPECT_TRUE(clip(o).is_visible());
         }},
        {R"(<set_unit object="figure" unit="crate" alpha="0"/>)", "figure",
         [&](WidgetOwner& o) {
             EXPECT_EQ(figure(o).definition().unit_type, tvx::script::idstring("crate"));
             EXPECT_EQ(figure(o).workspace_object()->color.a, 0.0f);
         }},
        {R"(<set_unit object="figure" at="1 1 0"/>)", "figure",
         [&](WidgetOwner& o) {
             EXPECT_EQ(figure(o).definition().unit_type, tvx::script::idstring("barrel"));
             EXPECT_EQ(figure(o).decompose().position.x, 1.0f);
         }},
        // Another class's action on these widgets: the common part only.
        {R"(<set_line object="clip" to="1 1 1" volume="-4"/>)", "clip",
         [&](WidgetOwner& o) { EXPECT_EQ(clip(o).volume(), -4.0f); }},
        {R"(<set_video object="wire" video="x.bik" volume="-4" at="2 0 0"/>)", "wire",
         [&](WidgetOwner& o) {
             EXPECT_EQ(wire(o).decompose().position.x, 2.0f);
             // The end point keeps its own x of 3 while the line moves to x 2; moving does not
             // shift it.
             EXPECT_EQ(wire(o).end_point().x, 3.0f);
         }},
        {R"(<set_unit object="wire" unit="crate"/>)", "wire",
         [&](WidgetOwner& o) { EXPECT_EQ(wire(o).line_width(), 0.5f); }},
        // The mode is the object's own, with or without a movie's list.
        {R"(<place object="wire" mouse_visibility="up"/>)", "wire",
         [&](WidgetOwner& o) { EXPECT_EQ(wire(o).mouse_visibility(), gui::Object::mouse_visibility_up); }},
        {R"(<set_video object="clip" mouse_visibility="none"/>)", "clip",
         [&](WidgetOwner& o) { EXPECT_EQ(clip(o).mouse_visibility(), gui::Object::mouse_visibility_none); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        WidgetOwner fresh;
        fresh.define(R"(<line name="wire" to="3 4 0" line_width="0.5"/>)");
        fresh.define(R"(<video name="clip" video="Movies/first.bik" video_size="320 240" volume="-2"
            mouse_visibility="over"/>)");
        fresh.define(R"(<unit name="figure" unit="barrel"/>)");
        gui::Object& target = fresh.object<gui::Object>(c.target);
        read_set_action(c.xml)->apply(gui::ActionContext{}, target);
        c.check(fresh);
    }
}

// Reads tween elements frame by frame as a reel reader does: the builder
// sees the reel grow, so each element belongs to the reel's last frame.
std::unique_ptr<gui::Reel> read_tweens(int frames, const std::vector<std::pair<int, std::string>>& elements)
{
    auto owned = std::make_unique<gui::Reel>();
    gui::Reel& reel = *owned;
    gui::TweenBuilder builder(reel);
    // Elements must be sorted by frame. The inner loop stops at the first one meant for another
    // frame, so a frame 2 element listed after a frame 4 one would not be read.
    std::size_t next = 0;
    for (int f = 0; f < frames; ++f) {
        reel.frames.push_back(std::make_unique<gui::Frame>());
        for (; next < elements.size() && elements[next].first == f; ++next)
            builder.read_tween_element(*widget_element(elements[next].second));
    }
    return owned;
}

// Writes one bracket per frame with a letter per action in stored order: p for a place action, v
// for anything else. A frame with a place action followed by a video action gives [pv].
std::string actions_of(const gui::Reel& reel)
{
    std::string out;
    for (const auto& frame : reel.frames) {
        out += "[";
        for (const auto& action : frame->actions)
            out += dynamic_cast<gui::PlaceAction*>(action.get()) != nullptr ? "p" : "v";
        out += "]";
    }
    return out;
}

// Nothing is added until an end closes a start; then the frames from start to end, both included,
// get their action: frames 0 to 4 give five. A middle ends one segment and starts the next, so
// frame 2 gets two. Start and end must agree on object, material and the set of attributes, or the
// start yields nothing. Position and volume are stepped by separate actions, the place action
// first.
TEST(TweenBuilderTest, SegmentsBecomeOneActionPerFrame)
{
    const struct
    {
        const char* name;
        std::vector<std::pair<int, std::string>> elements;
        std::string actions;
    } cases[] = {
        {"start and end",
         {{0, R"(<tween_start object="a" at="0 0 0"/>)"}, {4, R"(<tween_end object="a" at="4 8 0"/>)"}},
         "[p][p][p][p][p]"},
        {"middle closes one segment and opens the next",
         {{0, R"(<tween_start object="a" at="0 0 0"/>)"},
          {2, R"(<tween_middle object="a" at="1 0 0"/>)"},
          {4, R"(<tween_end object="a" at="2 0 0"/>)"}},
         "[p][p][pp][p][p]"},
        {"another object closes nothing",
         {{0, R"(<tween_start object="a" at="0 0 0"/>)"}, {4, R"(<tween_end object="b" at="4 0 0"/>)"}},
         "[][][][][]"},
        {"other attributes close nothing",
         {{0, R"(<tween_start object="a" at="0 0 0"/>)"}, {4, R"(<tween_end object="a" at="4 0 0" alpha="3"/>)"}},
         "[][][][][]"},
        {"another material closes nothing",
         {{0, R"(<tween_start object="a" alpha="0"/>)"}, {4, R"(<tween_end object="a" alpha="9" material="m"/>)"}},
         "[][][][][]"},
        {"volume alone makes video actions",
         {{0, R"(<tween_start object="a" volume="0"/>)"}, {2, R"(<tween_end object="a" volume="-10"/>)"}},
         "[v][v][v][][]"},
        {"position and volume make both",
         {{1, R"(<tween_start object="a" at="0 0 0" volume="0"/>)"},
          {3, R"(<tween_end object="a" at="1 1 1" volume="-10"/>)"}},
         "[][pv][pv][pv][]"},
        {"an end without a start",
         {{2, R"(<tween_end object="a" at="1 1 1"/>)"}}, "[][][][][]"},
        {"a segment within one frame gets the end state",
         {{2, R"(<tween_start object="a" at="0 0 0"/>)"}, {2, R"(<tween_end object="a" at="5 0 0"/>)"}},
         "[][][p][][]"},
    };
    for (const auto& c : cases) {
        const auto reel = read_tweens(5, c.elements);
        EXPECT_EQ(actions_of(*reel), c.actions) << c.name;
    }
}

TEST(TweenBuilderTest, StepsMoveLinearlyFromStartToEnd)
{
    // Frame 2 lies halfway between 0 and 4, so its values are half the end state: (2, 4, 0), 45
    // degrees in radians, colour and alpha 0.5. Object and material are carried into the step
    // unchanged.
    const auto reel = read_tweens(
        5, {{0, R"(<tween_start object="a" at="0 0 0" rotation="0" color="000000" alpha="0" material="m"/>)"},
            {4, R"(<tween_end object="a" at="4 8 0" rotation="90" color="FFFFFF" alpha="255" material="m"/>)"}});
    const auto& half = dynamic_cast<const gui::PlaceAction&>(*reel->frames[2]->actions[0]);
    EXPECT_FLOAT_EQ(half.at.x, 2.0f);
    EXPECT_FLOAT_EQ(half.at.y, 4.0f);
    EXPECT_NEAR(half.rotation, 0.7853982f, 1e-6f);
    EXPECT_FLOAT_EQ(half.color[1], 0.5f);
    EXPECT_NEAR(half.alpha, 0.5f, 1e-6f);
    EXPECT_EQ(half.object, tvx::script::idstring("a"));
    EXPECT_EQ(half.material, tvx::script::idstring("m"));
    const auto& last = dynamic_cast<const gui::PlaceAction&>(*reel->frames[4]->actions[0]);
    EXPECT_FLOAT_EQ(last.at.y, 8.0f);
    // A volume step is a video action that sets the video's volume.
    const auto fading = read_tweens(
        5, {{0, R"(<tween_start object="clip" volume="0"/>)"}, {4, R"(<tween_end object="clip" volume="-20"/>)"}});
    WidgetOwner owner;
    owner.define(R"(<video name="clip" video="Movies/first.bik"/>)");
    gui::Video& clip = owner.object<gui::Video>("clip");
    // Volume runs from 0 to -20 over four steps: frame 1 has -5 and frame 4 the end value. A step
    // sets the volume itself rather than adding to it, so frames 2 and 3 can be left out.
    for (const auto& [frame, volume] : {std::pair{1, -5.0f}, std::pair{4, -20.0f}}) {
        auto& step = dynamic_cast<gui::SetVideoAction&>(*fading->frames[std::size_t(frame)]->actions[0]);
        step.apply(gui::ActionContext{}, clip);
        EXPECT_FLOAT_EQ(clip.volume(), volume) << "frame " << frame;
    }
    // Start and end in one frame leave no distance to divide by; 0 / 0 would give NaN, and the
    // step must hold the end state instead.
    const auto same = read_tweens(
        1, {{0, R"(<tween_start object="a" at="0 0 0"/>)"}, {0, R"(<tween_end object="a" at="5 0 0"/>)"}});
    const auto& only = dynamic_cast<const gui::PlaceAction&>(*same->frames[0]->actions[0]);
    EXPECT_FALSE(std::isnan(only.at.x));
    EXPECT_FLOAT_EQ(only.at.x, 5.0f);
}

TEST(SetActionNamesTest, EveryElementNameMakesItsClass)
{
    for (const char* name :
         {"place", "set_text", "set_bitmap", "set_video", "set_button", "set_action", "set_line", "set_unit"})
        EXPECT_NE(gui::make_set_action(tvx::script::idstring(name)), nullptr) << name;
    // The name must match as a whole: neither the shorter set nor the longer placed is accepted,
    // and tween elements are read by the builder instead. A name without a class gives null, which
    // callers have to check.
    for (const char* name : {"tween_start", "set", "placed", ""})
        EXPECT_EQ(gui::make_set_action(tvx::script::idstring(name)), nullptr) << name;
}

} // namespace
