#include "gui/line.h"
#include "gui/polyline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utility/xml_document.h"

namespace {

using tvx::Vector2;

struct PolylinePointsCase
{
    const char* name;
    const char* text;
    std::vector<Vector2> points;
};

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
    EXPECT_EQ(polyline.points.size(), 2u);
    EXPECT_FALSE(polyline.closed); // only the exact text "true" counts
    EXPECT_FLOAT_EQ(polyline.line_width, 3);

    tvx::XMLDocument closed_text;
    ASSERT_TRUE(closed_text.parse_memory("<polyline closed='true'/>"));
    gui::PolylineDefinition closed;
    closed.parse(closed_text.root());
    EXPECT_TRUE(closed.closed);
    EXPECT_TRUE(closed.points.empty());
    EXPECT_FLOAT_EQ(closed.line_width, 0.1f);
}

} // namespace
