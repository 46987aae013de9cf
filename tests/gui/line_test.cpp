/*
 * Checks the line and polyline widgets from their XML text to the vertices on the recording
 * device. A line is drawn as a rectangle: its width is the distance between start and end, its
 * height is the line width, and its rotation points it at the end. The tests define an element in
 * a widget tree, fetch the widget, change it and read back its size, angle or buffers. Moving the
 * start takes effect in the next update, while setting the line width rebuilds at once. The last
 * tests make the same changes from scripts.
 */
#include "gui/line.h"
#include "gui/polyline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "gui/support/widget_scripts.h"
#include "render/support/workspace_fixture.h"
#include "gui/support/widget_test_tree.h"
#include "utility/xml_document.h"

namespace {

using tvx::Vector2;

// A points text and the list it must give; unreadable input shortens the list instead of raising
// an error.
struct PolylinePointsCase
{
    const char* name;
    const char* text;
    std::vector<Vector2> points;
};

// A point counts only when both of its numbers were read. In "1 2 3 x 5 6" the 3 is lost together
// with the x, and reading stops there, so 5 and 6 are not reached. In "1 2x 3 4" the 2 is still
// read before the x ends the list.
const PolylinePointsCase polyline_points_cases[] = {
    {"empty", "", {}},
    {"pairs", "0 0 1 0.5 -2 3", {{0, 0}, {1, 0.5f}, {-2, 3}}},
    {"any_white_space", " 1\t2\n3   4 ", {{1, 2}, {3, 4}}},
    {"odd_last_number_dropped", "1 2 3 4 5 6 7", {{1, 2}, {3, 4}, {5, 6}}},
    {"text_ends_the_list_at_its_pair", "1 2 3 x 5 6", {{1, 2}}},
    {"number_glued_to_text_ends_after_it", "1 2x 3 4", {{1, 2}}},
    {"plus_sign_and_exponent", "+1 2e1", {{1, 20}}},
    {"largest_float_marks_an_unread_pair", "1 2 3.4028235e38 4 5 6", {{1, 2}}},
    {"non_finite_numbers_end_the_list", "1 2 inf 4 nan 6", {{1, 2}}},
};

class PolylinePointsTest : public testing::TestWithParam<PolylinePointsCase>
{
};

TEST_P(PolylinePointsTest, ReadsPairs)
{
    const PolylinePointsCase& c = GetParam();
    const std::vector<Vector2> points = gui::read_polyline_points(c.text);
    // Must stop on a mismatch, because the loop indexes both lists with the same counter.
    ASSERT_EQ(points.size(), c.points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_FLOAT_EQ(points[i].x, c.points[i].x) << i;
        EXPECT_FLOAT_EQ(points[i].y, c.points[i].y) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, PolylinePointsTest, testing::ValuesIn(polyline_points_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineDefinitions, ReadTheirKeysWithDefaults)
{
    tvx::XMLDocument bare;
    ASSERT_TRUE(bare.parse_memory("<line/>"));
    gui::LineDefinition line;
    line.parse(bare.root());
    EXPECT_FLOAT_EQ(line.line_width, 0.1f);
    EXPECT_FLOAT_EQ(line.end_point.x, 1);
    EXPECT_FLOAT_EQ(line.end_point.y, 1);
    // The default end lies at 1 on z as well, although z has no part in the length or the angle of
    // the band.
    EXPECT_FLOAT_EQ(line.end_point.z, 1);

    tvx::XMLDocument given;
    ASSERT_TRUE(given.parse_memory("<line line_width='2.5' to='3 4 5' at='1 1'/>"));
    gui::LineDefinition line2;
    line2.parse(given.root());
    EXPECT_FLOAT_EQ(line2.line_width, 2.5f);
    EXPECT_FLOAT_EQ(line2.end_point.x, 3);
    EXPECT_FLOAT_EQ(line2.end_point.z, 5);
    EXPECT_FLOAT_EQ(line2.position.x, 1);

    tvx::XMLDocument polyline_text;
    ASSERT_TRUE(polyline_text.parse_memory("<polyline points='0 0 1 1 2' closed='True' line_width='3'/>"));
    gui::PolylineDefinition polyline;
    polyline.parse(polyline_text.root());
    // Five numbers make two points; the last one has no partner and is dropped.
    EXPECT_EQ(polyline.points.size(), 2u);
    EXPECT_FALSE(polyline.closed); // only the exact text "true" counts
    EXPECT_FLOAT_EQ(polyline.line_width, 3);

    tvx::XMLDocument closed_text;
    ASSERT_TRUE(closed_text.parse_memory("<polyline closed='true'/>"));
    gui::PolylineDefinition closed;
    closed.parse(closed_text.root());
    EXPECT_TRUE(closed.closed);
    EXPECT_TRUE(closed.points.empty());
    // Lines and polylines share the default width of 0.1.
    EXPECT_FLOAT_EQ(closed.line_width, 0.1f);
}

// ------------------------------------------------------------------ lines

struct LineBandCase
{
    const char* name;
    const char* element;
    // x is the distance from start to end in the x-y plane, y is the line width.
    Vector2 size;
    // The direction from start to end, in radians.
    float angle;
};

// The start is the "at" attribute and defaults to the origin. From (0, 0) to (3, 4, 100) the
// length is 5, since z is ignored. From (1, 1) to (-1, 1) it is 2 at an angle of pi. When both
// points coincide there is no direction, and the angle is 0.
const LineBandCase line_band_cases[] = {
    {"up_the_y_axis", "<line to='0 10 0' line_width='0.5'/>", {10, 0.5f}, std::numbers::pi_v<float> / 2},
    {"only_x_and_y_count", "<line to='3 4 100'/>", {5, 0.1f}, std::atan2(4.0f, 3.0f)},
    {"end_on_the_start", "<line at='2 3' to='2 3 0' line_width='0.2'/>", {0, 0.2f}, 0.0f},
    {"default_end_point", "<line/>", {std::sqrt(2.0f), 0.1f}, std::numbers::pi_v<float> / 4},
    {"from_a_moved_start", "<line at='1 1' to='-1 1 0' line_width='2'/>", {2, 2}, std::numbers::pi_v<float>},
};

TEST(LineWidget, BandFollowsItsTwoPoints)
{
    widget_tree::WidgetTree tree;
    for (const LineBandCase& c : line_band_cases) {
        tree.define<gui::LineDefinition>(c.name, c.element);
        gui::Line* line = tree.get<gui::Line>(c.name);
        ASSERT_NE(line, nullptr) << c.name;
        EXPECT_EQ(line->type_name(), "<Line>");
        EXPECT_NEAR(line->size().x, c.size.x, 1e-5f) << c.name;
        EXPECT_FLOAT_EQ(line->size().y, c.size.y) << c.name;
        // An alignment of 0 makes the band begin at the line's position, so that it turns about
        // its start.
        EXPECT_EQ(line->align().x, 0.0f) << c.name;
        EXPECT_EQ(line->align().y, 0.0f) << c.name;
        // Angles compared on the circle (pi and -pi are one direction).
        EXPECT_NEAR(std::cos(line->decompose().angle), std::cos(c.angle), 1e-5f) << c.name;
        EXPECT_NEAR(std::sin(line->decompose().angle), std::sin(c.angle), 1e-5f) << c.name;
    }
}

TEST(LineWidget, MovedStartRebuildsInTheNextUpdateAndTheEndStays)
{
    widget_tree::WidgetTree tree;
    // The alignment is given here to show that the line still measures from its start.
    tree.define<gui::LineDefinition>("l", "<line to='4 0 0' line_width='0.5' align='0.5 0.5'/>");
    gui::Line* line = tree.get<gui::Line>("l");
    ASSERT_NE(line, nullptr);
    EXPECT_FLOAT_EQ(line->size().x, 4);
    line->show();

    // The end is a fixed point and not an offset: moving the start from 0 to 1 leaves the end at 4
    // and shortens the band to 3.
    line->set_position({1, 0, 0});
    EXPECT_FLOAT_EQ(line->size().x, 4) << "no rebuild before the update";
    tree.frame();
    EXPECT_FLOAT_EQ(line->size().x, 3);
    EXPECT_FLOAT_EQ(line->end_point().x, 4);

    // Turning by less than 0.01 radians keeps the old angle.
    line->set_position({1, -0.02f, 0});
    tree.frame();
    EXPECT_EQ(line->decompose().angle, 0.0f);
    line->set_position({1, -1, 0});
    tree.frame();
    EXPECT_NEAR(line->decompose().angle, std::atan2(1.0f, 3.0f), 1e-5f);

    // The same width again still rebuilds, here before any update.
    line->set_position({0, 0, 0});
    // Setting the width is a way to force a rebuild without waiting for a frame; the new start is
    // picked up at the same time.
    line->set_line_width(0.5f);
    EXPECT_FLOAT_EQ(line->size().x, 4);
    EXPECT_EQ(line->decompose().angle, 0.0f);
}

TEST(LineWidget, DrawsItsBandWithTheDefinitionColour)
{
    widget_tree::WidgetTree tree;
    tree.define<gui::LineDefinition>("l", "<line to='0 2 0' line_width='0.25' color='FF0000' alpha='128'/>");
    gui::Line* line = tree.get<gui::Line>("l");
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(tree.frame().empty()) << "created hidden";
    line->show();
    const auto& draws = tree.frame();
    ASSERT_EQ(draws.size(), 1u);
    // The device finds a buffer by the address of its producer, so the line's own rectangle has to
    // be passed and not a copy.
    const auto* buffer = tree.device.geometry_buffer(&line->rectangle().producer);
    ASSERT_NE(buffer, nullptr);
    const auto vertices = workspace_test::vertices_of<tvx::WorkspaceColouredVertex>(buffer->bytes);
    // Two triangles with no shared vertices, so the loop below can read six entries.
    ASSERT_EQ(vertices.size(), 6u);
    // Triangles 0, 2, 1 and 1, 2, 3 of the corners (0, 0), (2, 0), (0, 0.25),
    // (2, 0.25): the band lies along the local x axis.
    const float xs[6] = {0, 0, 2, 2, 0, 2};
    const float ys[6] = {0, 0.25f, 0, 0, 0.25f, 0.25f};
    for (int i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(vertices[i].x, xs[i]) << i;
        EXPECT_FLOAT_EQ(vertices[i].y, ys[i]) << i;
        // The alpha of 128 is 0x80 and goes into the top byte, above the red, green and blue of
        // the definition.
        EXPECT_EQ(vertices[i].colour, 0x80FF0000u) << i;
    }
    // The world matrix turns the local x axis onto +y.
    const tvx::Matrix4& world = line->rectangle().world;
    EXPECT_NEAR(world.m[0], 0.0f, 1e-6f);
    EXPECT_NEAR(world.m[1], 1.0f, 1e-6f);
}

// -------------------------------------------------------------- polylines

TEST(PolylineWidget, TakesTheDefinitionsPointsFlagAndWidth)
{
    widget_tree::WidgetTree tree;
    tree.define<gui::PolylineDefinition>("p", "<polyline points='0 0 1 0 1 1' closed='true' line_width='0.5'/>");
    gui::Polyline* polyline = tree.get<gui::Polyline>("p");
    ASSERT_NE(polyline, nullptr);
    EXPECT_EQ(polyline->type_name(), "<Polyline>");
    EXPECT_EQ(polyline->polyline().points.size(), 3u);
    EXPECT_TRUE(polyline->polyline().closed);
    EXPECT_FLOAT_EQ(polyline->polyline().width, 0.5f);
    // Three points make two segments, and the closing one from the last point back to the first is
    // the third.
    EXPECT_EQ(polyline->polyline().segment_count(), 3u);
    polyline->show();
    const auto& draws = tree.frame();
    ASSERT_EQ(draws.size(), 1u);
    const auto* buffer = tree.device.geometry_buffer(&polyline->polyline().producer);
    ASSERT_NE(buffer, nullptr);
    // Three segments of six vertices each give 18.
    EXPECT_EQ(buffer->vertex_count, 18u) << "six vertices a segment";
}

// ------------------------------------------------------------ script members

class LineScriptTest : public widget_tree::WidgetScriptTest
{
  protected:
    widget_tree::WidgetTree tree;
};

// A script body run on the line as "o", and the number it must return.
struct LineScriptCase
{
    const char* name;
    const char* body;
    float result;
};

// In scripts width() is the length of the line, height() its line width, and rotation() is in
// degrees: pointing from the origin to (0, 3) gives 90. In the last case the start moves to 1
// while the end stays at 2, so the width is 1 after the rebuild.
const LineScriptCase line_script_cases[] = {
    {"set_to_rebuilds", "o.set_to(Math.Vector3(0, 3, 0)); return o.width();", 3},
    {"set_to_turns", "o.set_to(Math.Vector3(0, 3, 0)); return o.rotation();", 90},
    {"set_line_width_rebuilds", "o.set_line_width(0.75); return o.height();", 0.75f},
    {"object_members_answer_too", "o.set_color(255, 0, 255, 0); return o.green();", 255},
    {"moves_keep_the_end", "o.set_position(Math.Vector3(1, 0, 0)); o.set_line_width(0.1); return o.width();", 1},
};

TEST_F(LineScriptTest, MembersThroughTheScriptMachine)
{
    // A test already marked as skipped returns before it builds or runs anything.
    if (IsSkipped()) {
        return;
    }
    tree.define<gui::LineDefinition>("l", "<line to='2 0 0'/>");
    gui::Line* line = tree.get<gui::Line>("l");
    ASSERT_NE(line, nullptr);
    for (const LineScriptCase& c : line_script_cases) {
        // All cases share one line, so each begins by putting back its start, end and width. The
        // colour is not put back, and only the case that sets it reads it. The width comes last
        // because setting it rebuilds the band.
        line->set_position({0, 0, 0});
        line->set_to({2, 0, 0});
        line->set_line_width(0.1f);
        EXPECT_NEAR(run(c.body, line->script_value()).to_number(), c.result, 1e-4f) << c.name;
    }
    EXPECT_NE(error_of("o.set_to();", line->script_value()).find("To few arguments to: "), std::string::npos);
}

TEST_F(LineScriptTest, PolylinePointsFromScripts)
{
    if (IsSkipped()) {
        return;
    }
    tree.define<gui::PolylineDefinition>("p", "<polyline points='0 0 1 1'/>");
    gui::Polyline* polyline = tree.get<gui::Polyline>("p");
    ASSERT_NE(polyline, nullptr);
    // The same script value serves for all the calls below, so each step starts from what the one
    // before left.
    const tvx::script::ScriptValue value = polyline->script_value();

    // The vectors have three components but a polyline keeps only x and y: from (7, 8, 9) it keeps
    // 7 and 8. The second argument is the closed flag.
    run("o.set_points(Containers.Vector(Math.Vector3(1, 2, 3), Math.Vector3(4, 5, 6), Math.Vector3(7, 8, 9)),"
        " true);",
        value);
    ASSERT_EQ(polyline->polyline().points.size(), 3u);
    EXPECT_FLOAT_EQ(polyline->polyline().points[2].x, 7);
    EXPECT_FLOAT_EQ(polyline->polyline().points[2].y, 8);
    EXPECT_TRUE(polyline->polyline().closed);

    run("o.set_line_width(0.3);", value);
    EXPECT_FLOAT_EQ(polyline->polyline().width, 0.3f);

    // A wrong element changes nothing.
    EXPECT_NE(error_of("o.set_points(Containers.Vector(Math.Vector3(0, 0, 0), 5), false);", value),
              "(no error)");
    EXPECT_EQ(polyline->polyline().points.size(), 3u);
    // The failed call also passed false, so the flag must not be stored ahead of the points
    // either.
    EXPECT_TRUE(polyline->polyline().closed);
    // The void value in place of the vector is refused the same way.
    EXPECT_NE(error_of("o.set_points(void, false);", value).find("Value is not of type <ScriptVector>"),
              std::string::npos);
    EXPECT_EQ(polyline->polyline().points.size(), 3u);

    // An empty vector is a valid argument, unlike void: it clears the points, and the flag is
    // stored as given.
    run("o.set_points(Containers.Vector(), false);", value);
    EXPECT_TRUE(polyline->polyline().points.empty());
    EXPECT_FALSE(polyline->polyline().closed);
}

} // namespace
