/*
 * Parses small XML snippets into object definitions and checks the resulting fields, then does the
 * same for the list readers that take one attribute. Most tests go through parsed(), which starts
 * from a fresh definition, so table rows can't affect one another. Inline triggers need more:
 * parsing looks up the current reader by itself, so that test installs one for a scope and
 * compares what the slots bound with what the reader kept.
 */
#include "gui/object_definition.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gui/support/gui_test_objects.h"

namespace {

using gui_test::parse_element;
using gui_test::TestDefinition;
using tvx::script::idstring;

TestDefinition parsed(const std::string& xml)
{
    TestDefinition definition;
    definition.parse(*parse_element(xml));
    return definition;
}

TEST(GuiObjectDefinition, AnElementWithoutAttributesGivesTheDefaults)
{
    const TestDefinition d = parsed("<rect/>");
    EXPECT_EQ(d.color, (tvx::Color{1.0f, 1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(d.gradient_color, (tvx::Color{1.0f, 1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(d.gradient_edge, 0u);
    EXPECT_EQ(d.alignment.x, 0.0f);
    EXPECT_EQ(d.blend_mode, idstring("normal"));
    EXPECT_EQ(d.position.x, 0.0f);
    EXPECT_EQ(d.rotation, 0.0f);
    EXPECT_EQ(d.scale_x, 1.0f);
    EXPECT_EQ(d.scale_y, 1.0f);
    EXPECT_EQ(d.size.x, 1.0f);
    EXPECT_EQ(d.size.y, 1.0f);
    EXPECT_TRUE(d.name.empty());
    EXPECT_FALSE(d.track_mouse);
    EXPECT_EQ(d.mouse_visibility, 0u);
    EXPECT_TRUE(d.render_template.empty());
    EXPECT_TRUE(d.slots.empty());
    EXPECT_TRUE(d.connections.empty());
}

// Number pairs show how far parsing gets: one number fills both parts, and so does '2 abc', giving
// 2 and 2. Text with no leading number ('abc', '- 1') leaves the default. Words match exactly, so
// 'True' is not true, and an unlisted gradient or visibility word gives 0. A blend mode is stored
// as written, even 'weird'.
TEST(GuiObjectDefinition, AttributesGoodAndBad)
{
    struct Case
    {
        const char* xml;
        std::function<bool(const TestDefinition&)> holds;
    };
    // Both differences must be below the tolerance, so a NaN fails as well. It serves values that
    // come from a division, such as 128 / 255 = 0.50196.
    const auto near = [](float a, float b) { return a - b < 1e-5f && b - a < 1e-5f; };
    // Colour text may be hex, bytes or fractions. In '10 20 30 40' the first number is the text's
    // alpha, so red is 20 / 255 and blue 40 / 255. The stored alpha comes from its own attribute:
    // 80FF0000 still ends with alpha 1. Each digit of f80 is a channel out of 15, which makes
    // green 8 / 15. Text that is no colour gives a value-initialised tvx::Color.
    const Case cases[] = {
        {"<rect alpha='128'/>", [&](auto& d) { return near(d.color.a, 0.50196f) && d.color.r == 1.0f; }},
        {"<rect color='80FF0000'/>", [&](auto& d) { return d.color.r == 1.0f && d.color.g == 0.0f && d.color.a == 1.0f; }},
        {"<rect alpha='0' color='10 20 30 40'/>",
         [&](auto& d) { return d.color.a == 0.0f && near(d.color.r, 20.0f / 255.0f) && near(d.color.b, 40.0f / 255.0f); }},
        {"<rect color='0.5 0.25 1'/>", [&](auto& d) { return d.color.r == 0.5f && d.color.g == 0.25f; }},
        {"<rect color='f80'/>", [&](auto& d) { return d.color.r == 1.0f && near(d.color.g, 8.0f / 15.0f) && d.color.b == 0.0f; }},
        {"<rect color='not a colour'/>", [&](auto& d) { return d.color == tvx::Color{}; }},
        {"<rect color='red'/>", [&](auto& d) { return d.color == tvx::Color{}; }},
        {"<rect color='123456789abcdef'/>", [&](auto& d) { return d.color.a == 1.0f; }},
        {"<rect gradient_alpha='51' gradient_color='0 0 255'/>",
         [&](auto& d) { return near(d.gradient_color.a, 0.2f) && d.gradient_color.r == 0.0f && d.gradient_color.b == 1.0f; }},
        {"<rect gradient='top'/>", [](auto& d) { return d.gradient_edge == 2u; }},
        {"<rect gradient='bottom'/>", [](auto& d) { return d.gradient_edge == 1u; }},
        {"<rect gradient='left'/>", [](auto& d) { return d.gradient_edge == 4u; }},
        {"<rect gradient='right'/>", [](auto& d) { return d.gradient_edge == 3u; }},
        {"<rect gradient='middle'/>", [](auto& d) { return d.gradient_edge == 0u; }},
        {"<rect align='0.5'/>", [](auto& d) { return d.alignment.x == 0.5f && d.alignment.y == 0.5f; }},
        {"<rect align='0.5 1'/>", [](auto& d) { return d.alignment.x == 0.5f && d.alignment.y == 1.0f; }},
        {"<rect at='1 2'/>", [](auto& d) { return d.position.x == 1.0f && d.position.y == 2.0f && d.position.z == 0.0f; }},
        {"<rect at='1 2 3'/>", [](auto& d) { return d.position.z == 3.0f; }},
        {"<rect at='x'/>", [](auto& d) { return d.position.x == 0.0f; }},
        {"<rect rotation='90'/>", [&](auto& d) { return near(d.rotation, 1.5707964f); }},
        {"<rect scale='2'/>", [](auto& d) { return d.scale_x == 2.0f && d.scale_y == 2.0f; }},
        {"<rect scale='2 3'/>", [](auto& d) { return d.scale_x == 2.0f && d.scale_y == 3.0f; }},
        {"<rect size='0.5'/>", [](auto& d) { return d.size.x == 0.5f && d.size.y == 0.5f; }},
        {"<rect size='abc'/>", [](auto& d) { return d.size.x == 1.0f && d.size.y == 1.0f; }},
        {"<rect scale='2 abc'/>", [](auto& d) { return d.scale_x == 2.0f && d.scale_y == 2.0f; }},
        {"<rect align='- 1'/>", [](auto& d) { return d.alignment.x == 0.0f && d.alignment.y == 0.0f; }},
        {"<rect track_mouse='true'/>", [](auto& d) { return d.track_mouse; }},
        {"<rect track_mouse='True'/>", [](auto& d) { return !d.track_mouse; }},
        {"<rect mouse_visibility='over'/>", [](auto& d) { return d.mouse_visibility == 1u; }},
        {"<rect mouse_visibility='up'/>", [](auto& d) { return d.mouse_visibility == 2u; }},
        {"<rect mouse_visibility='down'/>", [](auto& d) { return d.mouse_visibility == 0u; }},
        {"<rect blend_mode='add'/>", [](auto& d) { return d.blend_mode == idstring("add"); }},
        {"<rect blend_mode='weird'/>", [](auto& d) { return d.blend_mode == idstring("weird"); }},
        {"<rect name='n' render_template='Gouraud'/>",
         [](auto& d) { return d.name == idstring("n") && d.render_template == idstring("Gouraud"); }},
        {"<rect unknown='1'><unknown/></rect>", [](auto& d) { return d.slots.empty() && d.connections.empty(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        EXPECT_TRUE(c.holds(parsed(c.xml)));
    }
}

TEST(GuiObjectDefinition, SlotAndConnectChildren)
{
    // Slots are keyed by name and the later one wins: a binds t1, then t2. Connections are a plain
    // list, so the repeated one and the empty one both stay, in document order, and the count is
    // 3.
    const TestDefinition d = parsed("<rect>"
                                    "<slot name='a' trigger='t1'/><slot name='a' trigger='t2'/>"
                                    "<slot name='b' trigger=''/>"
                                    "<connect signal='pressed' to='../x' slot='show'/>"
                                    "<connect/>"
                                    "<connect signal='pressed' to='../x' slot='show'/>"
                                    "</rect>");
    ASSERT_EQ(d.slots.size(), 1u) << "an empty trigger without a reader binds nothing";
    EXPECT_EQ(d.slots.at(idstring("a")), idstring("t2"));
    ASSERT_EQ(d.connections.size(), 3u);
    EXPECT_EQ(d.connections[0].target, idstring("../x"));
    EXPECT_TRUE(d.connections[1].signal.empty());
    EXPECT_TRUE(d.connections[1].target.empty());

    const TestDefinition copy = d;
    EXPECT_EQ(copy.connections.size(), 3u);
    EXPECT_EQ(copy.slots, d.slots);
}

TEST(GuiObjectDefinition, InlineTriggersGetConsecutiveAnonymousNames)
{
    class Reader : public gui::DefinitionReader
    {
      public:
        // The returned name is what the slot binds to, so it must be the one parse_anonymous gave
        // this definition. The definition is kept so the test can compare the two.
        idstring add_anonymous_trigger(const tvx::XMLNode& element) override
        {
            auto definition = std::make_unique<TestDefinition>();
            const idstring name = definition->parse_anonymous(element);
            kept.push_back(std::move(definition));
            return name;
        }
        std::vector<std::unique_ptr<TestDefinition>> kept;
    } reader;

    TestDefinition d;
    {
        // The scope ends with the inner braces, before the check that no reader is current. Inside
        // it, the slot without a trigger and the slot with an empty one both go to the reader.
        gui::DefinitionReaderScope scope(&reader);
        d.parse(*parse_element("<rect><slot name='a'>one</slot><slot name='b' trigger=''/></rect>"));
    }
    EXPECT_EQ(gui::current_definition_reader(), nullptr);
    ASSERT_EQ(reader.kept.size(), 2u);
    const std::string first = d.slots.at(idstring("a")).str();
    const std::string second = d.slots.at(idstring("b")).str();
    ASSERT_EQ(first.rfind("__anon_", 0), 0u);
    // The counter's value is not known here, since earlier parses may have used it, so the names
    // are compared with each other: __anon_4 must be followed by __anon_5. The seven characters
    // cut off are the prefix checked just above.
    EXPECT_EQ(second, "__anon_" + std::to_string(std::stoi(first.substr(7)) + 1));
    EXPECT_EQ(reader.kept[0]->name, idstring(first));
}

TEST(GuiObjectDefinition, FloatPairAndNameLists)
{
    struct Case
    {
        const char* xml;
        bool found;
        std::vector<std::pair<float, float>> pairs;
    };
    // Numbers are paired from the left and a lone last one is doubled: '1 2 3' gives (1, 2) and
    // (3, 3). Reading stops at the first non-number, so the 4 in '1 2 x 4' is lost. An empty
    // attribute counts as found with no pairs; a missing one does not.
    const Case cases[] = {
        {"<b grid='1 2 3'/>", true, {{1.0f, 2.0f}, {3.0f, 3.0f}}},
        {"<b grid=''/>", true, {}},
        {"<b grid='1 2 x 4'/>", true, {{1.0f, 2.0f}}},
        {"<b grid='5 x'/>", true, {{5.0f, 5.0f}}},
        {"<b/>", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        std::vector<std::pair<float, float>> pairs;
        EXPECT_EQ(gui::read_float_pair_list(*parse_element(c.xml), pairs, "grid"), c.found);
        EXPECT_EQ(pairs, c.pairs);
    }

    // A missing attribute must leave the caller's list alone, hence the old entry. A present one
    // replaces the list, and runs of blanks or tabs make no empty names.
    std::vector<idstring> names{idstring("old")};
    EXPECT_FALSE(gui::read_name_list(*parse_element("<b/>"), names, "button"));
    EXPECT_EQ(names.size(), 1u);
    EXPECT_TRUE(gui::read_name_list(*parse_element("<b button=' a  b\tc '/>"), names, "button"));
    EXPECT_EQ(names, (std::vector<idstring>{idstring("a"), idstring("b"), idstring("c")}));
}

} // namespace
