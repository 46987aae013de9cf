#include "gui/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utility/xml_document.h"

namespace {

gui::TableDefinition parse_table(const std::string& text)
{
    tvx::XMLDocument document;
    EXPECT_TRUE(document.parse_memory(text)) << text;
    gui::TableDefinition definition;
    definition.parse(document.root());
    return definition;
}

struct TableDefinitionCase
{
    const char* name;
    const char* text;
    std::size_t count;
    // The first records.
    std::vector<const char*> column_definitions;
    std::vector<float> widths;
    std::vector<float> offsets;
};

const TableDefinitionCase table_definition_cases[] = {
    {"columns_in_order_with_offsets",
     "<table><column object='a' width='0.25'/><column object='b' width='0.5'/><column object='c'/></table>",
     3,
     {"a", "b", "c"},
     {0.25f, 0.5f, 0.1f},
     {0.0f, 0.25f, 0.75f}},
    {"count_pads_with_copies_of_the_last",
     "<table columns='4'><column object='a' width='0.2'/><column object='b' width='0.3'/></table>",
     4,
     {"a", "b", "b", "b"},
     {0.2f, 0.3f, 0.3f, 0.3f},
     {0.0f, 0.2f, 0.5f, 0.8f}},
    {"count_never_shortens",
     "<table columns='1'><column object='a'/><column object='b'/></table>",
     2,
     {"a", "b"},
     {0.1f, 0.1f},
     {0.0f, 0.1f}},
    {"count_without_records_pads_nothing", "<table columns='5'/>", 0, {}, {}, {}},
    {"other_children_are_ignored", "<table><row/><column/>text<cell object='x'/></table>", 1, {""}, {0.1f}, {0.0f}},
    {"huge_count_is_cut", "<table columns='2000000000'><column object='a' width='0'/></table>",
     gui::TableDefinition::max_columns, {"a", "a"}, {0.0f, 0.0f}, {0.0f, 0.0f}},
};

class TableDefinitionTest : public testing::TestWithParam<TableDefinitionCase>
{
};

TEST_P(TableDefinitionTest, ReadsColumns)
{
    const TableDefinitionCase& c = GetParam();
    const gui::TableDefinition definition = parse_table(c.text);
    ASSERT_EQ(definition.columns.size(), c.count);
    for (std::size_t i = 0; i < c.column_definitions.size(); ++i) {
        EXPECT_EQ(definition.columns[i].definition.str(), c.column_definitions[i]) << i;
        EXPECT_FLOAT_EQ(definition.columns[i].width, c.widths[i]) << i;
        EXPECT_FLOAT_EQ(definition.columns[i].offset, c.offsets[i]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Elements, TableDefinitionTest, testing::ValuesIn(table_definition_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TableDefinition, ReadsCountsAndKeepsDefaults)
{
    const gui::TableDefinition bare = parse_table("<table/>");
    EXPECT_FLOAT_EQ(bare.row_height, 0.1f);
    EXPECT_EQ(bare.visible_rows, 1000);
    EXPECT_EQ(bare.visible_columns, 1000);
    EXPECT_EQ(bare.initial_rows, 0);

    const gui::TableDefinition given =
        parse_table("<table rows='3' row_height='0.05' visible_rows='4' visible_columns='2'/>");
    EXPECT_EQ(given.initial_rows, 3);
    EXPECT_FLOAT_EQ(given.row_height, 0.05f);
    EXPECT_EQ(given.visible_rows, 4);
    EXPECT_EQ(given.visible_columns, 2);
}

TEST(TableCellNames, AreRowCommaColumn)
{
    EXPECT_EQ(gui::table_cell_name(0, 0).str(), "0,0");
    EXPECT_EQ(gui::table_cell_name(12, 3).str(), "12,3");
    EXPECT_EQ(gui::table_cell_name(-1, 7).str(), "-1,7");
}

} // namespace
