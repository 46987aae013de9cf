/*
 * Checks how a layout turns the size of its parent into positions, sizes and scales for the
 * objects it names. The first half works on parsed definitions alone: a table of one-record
 * layouts is evaluated for given parent sizes, and a longer layout shows how children become
 * records. The second half puts a live layout into a widget tree and checks when a pass runs.
 * Showing a hidden layout runs one at once, while update() runs one only for a visible layout
 * whose parent size has changed.
 */
#include "gui/layout.h"

#include <gtest/gtest.h>

#include <string>

#include "gui/polyline.h"
#include "gui/support/widget_test_tree.h"
#include "utility/xml_document.h"

namespace {

using gui::LayoutDefinition;
using gui::LayoutRecord;
using tvx::Vector2;

// Parses the text and returns the definition by value; the document is destroyed on return, so the
// definition must hold what it needs itself.
LayoutDefinition parse_layout(const std::string& text)
{
    tvx::XMLDocument document;
    // EXPECT and not ASSERT, because a gtest ASSERT can only be used in a function that returns
    // void.
    EXPECT_TRUE(document.parse_memory(text)) << text;
    LayoutDefinition definition;
    definition.parse(document.root());
    return definition;
}

// One record evaluated for one parent size. A value the record does not have is written as {0, 0}
// and is not compared.
struct LayoutRecordCase
{
    const char* name;
    const char* layout;
    // The size the record is evaluated for; the design size stands in the layout text.
    Vector2 parent;
    // A right anchor adds the whole change in parent width and a center anchor half of it. With
    // 600 designed at 640 and a parent of 1280, that gives 600 + 640 = 1240 and 600 + 320 = 920. A
    // position may become negative: for a parent width of 0 it is 600 - 640 = -40.
    Vector2 position;
    // Only grow changes a size: 100 + (1280 - 640) = 740. With second points the value follows a
    // line from the design size to twice that size. For 1 to 3 at design 10, a parent of 15 is
    // halfway and gives 2; for 1 to 5, a parent of 5 gives 1 - 2 = -1, which is clamped to 0.
    Vector2 size;
    // A growing scale is measured from a parent size of 1 and not from the design size, so a scale
    // of 1 becomes 1 + (1280 - 1) = 1280.
    Vector2 scale;
};

// Each layout holds one record; the values it gives for the parent size.
const LayoutRecordCase layout_record_cases[] = {
    {"anchor_right_keeps_the_right_distance",
     "<layout size='640 480'><r object='a' at='600 20' x='right'/></layout>", {1280, 480}, {1240, 20}, {0, 0},
     {0, 0}},
    {"anchor_center_moves_half_as_far",
     "<layout size='640 480'><r object='a' at='600 20' x='center'/></layout>", {1280, 480}, {920, 20}, {0, 0},
     {0, 0}},
    {"anchor_left_stays", "<layout size='640 480'><r object='a' at='600 20' x='left'/></layout>", {1280, 480},
     {600, 20}, {0, 0}, {0, 0}},
    {"anchor_bottom_keeps_the_bottom_distance",
     "<layout size='640 480'><r object='a' at='10 400' y='bottom'/></layout>", {640, 960}, {10, 880}, {0, 0},
     {0, 0}},
    {"grow_widens_and_keeps_the_height",
     "<layout size='640 480'><r object='a' size='100 50' x='grow'/></layout>", {1280, 480}, {0, 0}, {740, 50},
     {0, 0}},
    {"grow_scale_is_not_divided_by_the_design_size",
     "<layout size='640 480'><r object='a' scale='1 1' x='grow'/></layout>", {1280, 480}, {0, 0}, {0, 0},
     {1280, 1}},
    {"grow_scale_with_the_default_design_size", "<layout><r object='a' scale='1 1' x='grow'/></layout>", {2, 1},
     {0, 0}, {0, 0}, {2, 1}},
    {"small_parent_clamps_size_and_scale_but_not_position",
     "<layout size='640 480'><r object='a' at='600 0' size='100 50' scale='1 1' x='right' y='grow'/></layout>"
     "",
     {0, 0}, {-40, 0}, {100, 0}, {1, 0}},
    {"second_points_given_ignore_the_anchors",
     "<layout size='10 10'><r object='a' at='1 2' at2='3 6' size='5 5' scale='2 2' x='grow' y='grow'/></layout>",
     {20, 20}, {3, 6}, {5, 5}, {2, 2}},
    {"second_points_draw_the_line_through_both",
     "<layout size='10 10'><r object='a' size='1 1' size2='3 5'/></layout>", {15, 5}, {0, 0}, {2, 0}, {0, 0}},
    {"zero_design_size_keeps_the_first_value",
     "<layout size='0 480'><r object='a' at='600 20' at2='700 20' size='100 50' size2='200 50'/></layout>",
     {1280, 480}, {600, 20}, {100, 50}, {0, 0}},
};

class LayoutRecordTest : public testing::TestWithParam<LayoutRecordCase>
{
};

// All three values are computed even where the record lacks one, so asking for an absent value
// must be harmless too.
TEST_P(LayoutRecordTest, GivesValuesForParentSize)
{
    const LayoutRecordCase& c = GetParam();
    const LayoutDefinition definition = parse_layout(c.layout);
    // Must stop here on failure, since records[0] is read next.
    ASSERT_EQ(definition.records.size(), 1u);
    const LayoutRecord& record = definition.records[0];
    const Vector2 position = record.position_for(c.parent);
    const Vector2 size = record.size_for(c.parent);
    const Vector2 scale = record.scale_for(c.parent);
    // Only the values the record has are applied.
    if (record.has_position) {
        EXPECT_FLOAT_EQ(position.x, c.position.x);
        EXPECT_FLOAT_EQ(position.y, c.position.y);
    }
    if (record.has_size) {
        EXPECT_FLOAT_EQ(size.x, c.size.x);
        EXPECT_FLOAT_EQ(size.y, c.size.y);
    }
    if (record.has_scale) {
        EXPECT_FLOAT_EQ(scale.x, c.scale.x);
        EXPECT_FLOAT_EQ(scale.y, c.scale.y);
    }
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Records, LayoutRecordTest, testing::ValuesIn(layout_record_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LayoutDefinition, ReadsEveryChildInOrderWithItsFlags)
{
    const LayoutDefinition definition =
        parse_layout("<layout size='320 200'>"
                     "<item object='a' at='1 1'/>"
                     "text between"
                     "<other object='b/c' size='2'/>"
                     "<item scale='3 4'/>"
                     "<item/>"
                     "</layout>");
    // A layout's size attribute serves as the design size that its records are measured against.
    EXPECT_FLOAT_EQ(definition.design_size.x, 320);
    EXPECT_FLOAT_EQ(definition.design_size.y, 200);
    // The layout's own size comes from the same attribute.
    EXPECT_FLOAT_EQ(definition.size.x, 320);
    // Each child element makes a record whatever its tag is, while the text between them makes
    // none.
    ASSERT_EQ(definition.records.size(), 4u);
    EXPECT_EQ(definition.records[0].object.str(), "a");
    EXPECT_TRUE(definition.records[0].has_position);
    EXPECT_FALSE(definition.records[0].has_size);
    EXPECT_EQ(definition.records[1].object.str(), "b/c");
    EXPECT_TRUE(definition.records[1].has_size);
    // A single number fills both axes, so size='2' gives y = 2. The parent here equals the design
    // size, so no anchor can alter it.
    EXPECT_FLOAT_EQ(definition.records[1].size_for({320, 200}).y, 2);
    // A record without an object name is kept, with an empty name, and so is one without any
    // values.
    EXPECT_TRUE(definition.records[2].object.empty());
    EXPECT_TRUE(definition.records[2].has_scale);
    EXPECT_FALSE(definition.records[3].has_position || definition.records[3].has_size ||
                 definition.records[3].has_scale);
}

// ------------------------------------------------------------- layout pass

// A panel of design size 640 x 480 with a layout that keeps "box" at the
// right edge and widens "bar"; "resized" hides "flag", so a pass shows.
class LayoutPassTest : public ::testing::Test
{
  protected:
    // Builds the tree in which the layout is a child of the panel, next to the objects it
    // arranges. The record for "missing" names an object that does not exist and stands before
    // "bar", so the values checked on "bar" also show that a pass skips it and carries on.
    LayoutPassTest()
    {
        tree.define<gui::PolylineDefinition>("panel", "<polyline size='640 480'/>");
        tree.define<gui::PolylineDefinition>("box", "<polyline at='0 0 0.5'/>");
        tree.define<gui::PolylineDefinition>("bar", "<polyline/>");
        tree.define<gui::PolylineDefinition>("flag", "<polyline/>");
        tree.define<gui::LayoutDefinition>("lay", "<layout size='640 480'>"
                                                  "<r object='box' at='600 20' x='right'/>"
                                                  "<r object='missing' at='1 1'/>"
                                                  "<r object='bar' size='100 50' scale='1 1' x='grow'/>"
                                                  "</layout>");
        panel = tree.get<gui::Polyline>("panel");
        layout = dynamic_cast<gui::Layout*>(tree.space.clone(tvx::script::idstring("lay"), "panel/lay", nullptr));
        box = tree.get<gui::Polyline>("panel/box");
        bar = tree.get<gui::Polyline>("panel/bar");
        flag = tree.get<gui::Polyline>("panel/flag");
        // A constructor cannot use ASSERT, so null pointers are only stepped around here; the test
        // checks them before it uses them.
        if (layout != nullptr && flag != nullptr) {
            layout->connect(tvx::script::idstring("resized"), flag, tvx::script::idstring("hide"));
        }
    }

    // Whether a pass ran since the last call (it hid the flag).
    bool passed()
    {
        const bool hidden = !flag->is_visible();
        flag->show();
        return hidden;
    }

    widget_tree::WidgetTree tree;
    gui::Polyline* panel = nullptr;
    gui::Layout* layout = nullptr;
    gui::Polyline* box = nullptr;
    gui::Polyline* bar = nullptr;
    gui::Polyline* flag = nullptr;
};

TEST_F(LayoutPassTest, RunsWhenShownAndWhenTheParentSizeChanges)
{
    ASSERT_NE(layout, nullptr);
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(layout->type_name(), "<Layout>");
    EXPECT_TRUE(layout->is_a(0xC6130FEC));
    // The flag starts hidden, which passed() would take for a pass, so it is shown first.
    flag->show();

    // Created hidden: no pass until shown, then one at once.
    layout->update();
    EXPECT_FALSE(passed());
    EXPECT_EQ(box->position().x, 0.0f);
    layout->show();
    EXPECT_TRUE(passed());
    EXPECT_FLOAT_EQ(box->position().x, 600);
    EXPECT_FLOAT_EQ(box->position().y, 20);
    EXPECT_FLOAT_EQ(box->position().z, 0.5f) << "z is kept";
    EXPECT_FLOAT_EQ(bar->size().x, 100);
    // At the design width the scale is already 640 and not 1, because it is measured from a parent
    // size of 1.
    EXPECT_FLOAT_EQ(bar->scale_x(), 640);

    // Same size: no pass; a moved object stays where it was put.
    box->set_position({5, 5, 0});
    // Values are written only during a pass, so a position set by hand lasts until the next one.
    layout->update();
    EXPECT_FALSE(passed());
    EXPECT_FLOAT_EQ(box->position().x, 5);
    layout->show();
    EXPECT_FALSE(passed()) << "showing a visible layout does nothing";

    panel->set_size({1280, 480});
    layout->update();
    EXPECT_TRUE(passed());
    // The parent is 640 wider than the design, so the box moves from 600 to 1240 and the bar
    // widens from 100 to 740.
    EXPECT_FLOAT_EQ(box->position().x, 1240);
    EXPECT_FLOAT_EQ(bar->size().x, 740);
    EXPECT_FLOAT_EQ(bar->size().y, 50);
    EXPECT_FLOAT_EQ(bar->scale_x(), 1280);
    EXPECT_FLOAT_EQ(bar->scale_y(), 1);

    // Hidden: the objects keep their values; shown again: a pass at once,
    // even though the size did not change since.
    layout->hide();
    panel->set_size({100, 480});
    layout->update();
    EXPECT_FALSE(passed());
    EXPECT_FLOAT_EQ(box->position().x, 1240);
    // Back to the size of the last pass, so the pass that follows can only come from showing the
    // layout.
    panel->set_size({1280, 480});
    layout->show();
    EXPECT_TRUE(passed());

    // A small parent clamps size and scale at 0, not the position.
    panel->set_size({0, 480});
    layout->update();
    // 600 - 640 = -40 is kept as a position, while the bar's width of 100 - 640 = -540 becomes 0.
    EXPECT_FLOAT_EQ(box->position().x, -40);
    EXPECT_EQ(bar->size().x, 0.0f);
}

// Without a parent object the size is taken as 1 by 1. The default design size is also 1, so the
// right anchor adds nothing and 0.25 stays 0.25.
TEST(LayoutUnderTheRoot, LaysOutForTheUnitSizeOnce)
{
    widget_tree::WidgetTree tree;
    tree.define<gui::PolylineDefinition>("box", "<polyline/>");
    tree.define<gui::LayoutDefinition>("lay", "<layout><r object='box' at='0.25 0' x='right'/></layout>");
    gui::Layout* layout = tree.get<gui::Layout>("lay");
    gui::Polyline* box = tree.get<gui::Polyline>("box");
    ASSERT_NE(layout, nullptr);
    ASSERT_NE(box, nullptr);
    layout->show();
    EXPECT_FLOAT_EQ(box->position().x, 0.25f);
    EXPECT_EQ(layout->last_size().x, 1.0f);
    box->set_position({0, 0, 0});
    layout->update();
    // The unit size does not change, so update() leaves the moved box alone; only hiding and
    // showing the layout places it again.
    EXPECT_EQ(box->position().x, 0.0f);
    layout->hide();
    layout->show();
    EXPECT_FLOAT_EQ(box->position().x, 0.25f);
}

} // namespace
