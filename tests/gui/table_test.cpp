/*
 * Checks the table widget from its XML definition up to its use from scripts. Definition tests
 * parse text straight into records, while grid tests build a live table in a widget tree and look
 * at its cells through both the table and the namespace. Scrolling and edits take effect on the
 * indices at once, but cell positions and visibility are checked after a frame, since the table
 * sets them during its update. The script tests repeat the main operations through compiled
 * snippets, with a separate table for each listed case.
 */
#include "gui/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/polyline.h"
#include "gui/support/widget_scripts.h"
#include "gui/support/widget_test_tree.h"
#include "utility/xml_document.h"

namespace {

// Uses EXPECT rather than ASSERT because a fatal assertion cannot return from a function that
// yields a value. Text that fails to parse is reported, and the function still goes on to return a
// definition.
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
    // The full number of columns after padding or cutting. It may exceed the length of the lists
    // below, which then cover only the leading columns.
    std::size_t count;
    // The first records.
    std::vector<const char*> column_definitions;
    // Widths and offsets are read with the index of column_definitions, so both lists need at
    // least as many entries as that one.
    std::vector<float> widths;
    std::vector<float> offsets;
};

// An offset is the sum of the widths before it: widths 0.2, 0.3, 0.3, 0.3 start at 0, 0.2, 0.5 and
// 0.8. A column without a width gets 0.1. The columns attribute can only lengthen the list by
// repeating the last record, so it adds nothing when there is no record to repeat, and the result
// stops at max_columns.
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
    // Fatal, because the loop below indexes the columns and would read past the end of a shorter
    // list.
    ASSERT_EQ(definition.columns.size(), c.count);
    for (std::size_t i = 0; i < c.column_definitions.size(); ++i) {
        EXPECT_EQ(definition.columns[i].definition.str(), c.column_definitions[i]) << i;
        EXPECT_FLOAT_EQ(definition.columns[i].width, c.widths[i]) << i;
        EXPECT_FLOAT_EQ(definition.columns[i].offset, c.offsets[i]) << i;
    }
}

// The case name becomes part of the test name, so it may hold only letters, digits and underscores
// and must be unique in the list.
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
    // The name is plain formatting with no range check, so a negative row is written as it is.
    EXPECT_EQ(gui::table_cell_name(-1, 7).str(), "-1,7");
}

// ------------------------------------------------------------------ grids

using tvx::script::idstring;

// Tables of "cell" (first column, 0.25 wide) and "other" (second column)
// objects.
class TableGridTest : public ::testing::Test
{
  protected:
    // A table makes its cells by looking up these names, so both definitions are in place before
    // table() creates one. The polylines have no points, so the cells draw nothing.
    TableGridTest()
    {
        tree.define<gui::PolylineDefinition>("cell", "<polyline/>");
        tree.define<gui::PolylineDefinition>("other", "<polyline/>");
    }

    // The attributes are pasted into the table element; the two columns stay fixed at widths 0.25
    // and the default 0.1. Call it once per test, since the lookup creates t only on first use. It
    // may answer null, which callers assert against.
    gui::Table* table(const std::string& attributes)
    {
        tree.define<gui::TableDefinition>(
            "t", "<table " + attributes + "><column object='cell' width='0.25'/><column object='other'/></table>");
        gui::Table* made = tree.get<gui::Table>("t");
        if (made != nullptr) {
            made->show();
        }
        return made;
    }

    // The names of the cells in map order, each with the cell's key.
    static std::vector<std::string> cell_names(const gui::Table& t)
    {
        std::vector<std::string> names;
        for (const auto& [key, object] : t.cells()) {
            // Key and name stand side by side so that a cell moved without being renamed shows up,
            // for example as "2,0=1,0".
            names.push_back(std::to_string(key.first) + "," + std::to_string(key.second) + "=" + object->name().str());
        }
        return names;
    }

    widget_tree::WidgetTree tree;
};

TEST_F(TableGridTest, MakesNamedCellsAndPlacesThem)
{
    gui::Table* t = table("rows='3'");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type_name(), "<Table>");
    EXPECT_EQ(t->rows(), 3);
    EXPECT_EQ(t->columns(), 2);
    EXPECT_EQ(cell_names(*t), (std::vector<std::string>{"0,0=0,0", "0,1=0,1", "1,0=1,0", "1,1=1,1", "2,0=2,0",
                                                         "2,1=2,1"}));
    // Cells are named children of the table, so the path and the row and column indices must lead
    // to the same object.
    gui::Object* cell = tree.space.get_object("t/2,1", nullptr);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell, t->get(2, 1));
    EXPECT_EQ(cell->type().str(), "other");
    EXPECT_EQ(t->get(3, 0), nullptr);
    EXPECT_EQ(t->row_of_item(cell), 2);
    EXPECT_EQ(t->column_of_item(cell), 1);
    // The table is not one of its own cells, so it has no row and the answer is -1.
    EXPECT_EQ(t->row_of_item(t), -1);

    // Positions are checked after a frame. Cell 2,1 lies at x 0.25, the width of column 0, and at
    // y 0.2, two rows of the default height 0.1.
    tree.frame();
    EXPECT_FLOAT_EQ(cell->position().x, 0.25f);
    EXPECT_FLOAT_EQ(cell->position().y, 0.2f);
    EXPECT_TRUE(cell->is_visible());
    // Cells hang below the content object.
    EXPECT_EQ(cell->workspace_object()->parent, &t->container().content_object());
}

struct TableScrollCase
{
    const char* name;
    std::int32_t first_row;
    // scroll_to_view, scroll_to_center or a scroll step.
    const char* operation;
    // A row index for view and center, but a relative distance for step, where negative values
    // scroll up.
    std::int32_t row_or_step;
    std::int32_t expected_first_row;
};

// With 10 rows and 4 visible, the first row can be at most 10 - 4 = 6. Bringing row 7 into view
// from the top moves only as far as needed, to a window of rows 4 to 7. Centering row 5 also
// starts at 4, with one row above it and two below; rows near either end are held to the range 0
// to 6.
const TableScrollCase table_scroll_cases[] = {
    {"to_bottom", 0, "step", 1000000, 6},
    {"down_at_the_bottom", 6, "step", 1, 6},
    {"up_at_the_top", 0, "step", -1, 0},
    {"view_below_the_window", 0, "view", 7, 4},
    {"view_inside_the_window", 0, "view", 2, 0},
    {"view_above_the_window", 5, "view", 3, 3},
    {"center_in_the_middle", 0, "center", 5, 4},
    {"center_near_the_end", 0, "center", 9, 6},
    {"center_at_the_start", 3, "center", 0, 0},
};

TEST_F(TableGridTest, ScrollsItsWindowWithinTheGrid)
{
    gui::Table* t = table("rows='10' visible_rows='4'");
    ASSERT_NE(t, nullptr);
    for (const TableScrollCase& c : table_scroll_cases) {
        // Scrolling is relative, so each case first runs into the top, which gives offset 0
        // whatever the case before it left, and then steps down to its starting row.
        t->scroll(-1000000, 0);
        t->scroll(c.first_row, 0);
        ASSERT_EQ(t->offset_row(), c.first_row) << c.name;
        const std::string operation = c.operation;
        if (operation == "step") {
            t->scroll(c.row_or_step, 0);
        } else if (operation == "view") {
            // Uses a cell of column 1, while centering uses column 0; the expected row offset
            // depends only on the row.
            t->scroll_to_view(t->get(c.row_or_step, 1));
        } else {
            t->scroll_to_center(t->get(c.row_or_step, 0));
        }
        EXPECT_EQ(t->offset_row(), c.expected_first_row) << c.name;
    }
    // Objects that are no cells move nothing.
    t->scroll(-1000000, 0);
    // Starting from row 2 makes a wrong jump to the top visible, which an offset of 0 would hide.
    t->scroll(2, 0);
    t->scroll_to_view(t);
    t->scroll_to_center(nullptr);
    EXPECT_EQ(t->offset_row(), 2);
    // Columns: two columns, one visible.
    t->set_visible_columns(1);
    // Two columns with one visible leave 1 as the largest column offset, so the huge step stops
    // there.
    t->scroll(0, 1000000);
    EXPECT_EQ(t->offset_column(), 1);
    tree.frame();
    // Positions are relative to the first visible cell, here row 2 and column 1. Column 1 lands at
    // 0.25 - 0.25 = 0, column 0 at -0.25, and row 0 at (0 - 2) * 0.1 = -0.2.
    EXPECT_FLOAT_EQ(t->get(2, 1)->position().x, 0.0f);
    EXPECT_FLOAT_EQ(t->get(2, 0)->position().x, -0.25f);
    EXPECT_FLOAT_EQ(t->get(0, 0)->position().y, -0.2f);
}

TEST_F(TableGridTest, WindowDecidesVisibilityEveryUpdate)
{
    gui::Table* t = table("rows='3' visible_rows='2'");
    ASSERT_NE(t, nullptr);
    tree.frame();
    gui::Object* first = t->get(0, 0);
    gui::Object* last = t->get(2, 0);
    EXPECT_TRUE(first->is_visible());
    EXPECT_FALSE(last->is_visible());
    // Hiding a cell by hand lasts only until the next update, because the table sets visibility
    // again from its window.
    first->hide();
    // The frame() call inside this check also runs the update that the next line depends on.
    EXPECT_EQ(tree.frame().size(), 0u) << "polylines without points draw no band";
    EXPECT_TRUE(first->is_visible()) << "shown again by the table";
    // The window moves from rows 0 and 1 to rows 1 and 2, so the first and last rows swap
    // visibility once a frame has run.
    t->scroll(1, 0);
    tree.frame();
    EXPECT_FALSE(first->is_visible());
    EXPECT_TRUE(last->is_visible());
}

TEST_F(TableGridTest, InsertAndDeleteRenameShiftedCells)
{
    gui::Table* t = table("rows='3'");
    ASSERT_NE(t, nullptr);
    gui::Object* old_row1 = t->get(1, 0);
    gui::Object* old_row2 = t->get(2, 1);
    // Rows 1 and 2 move to 2 and 3 as the same objects under new names, and a fresh row fills the
    // gap. Pointers taken before the insert therefore stay usable, while stored paths and indices
    // do not. Four rows of two columns make 8 cells.
    t->insert_row(1);
    EXPECT_EQ(t->rows(), 4);
    EXPECT_EQ(t->get(2, 0), old_row1);
    EXPECT_EQ(t->get(3, 1), old_row2);
    EXPECT_EQ(old_row1->name().str(), "2,0");
    EXPECT_EQ(tree.space.get_object("t/2,0", nullptr), old_row1);
    EXPECT_EQ(tree.space.get_object("t/3,1", nullptr), old_row2);
    ASSERT_NE(t->get(1, 0), nullptr);
    EXPECT_NE(t->get(1, 0), old_row1);
    EXPECT_EQ(t->cells().size(), 8u);
    EXPECT_TRUE(t->layout_dirty());

    // Removing the inserted row shifts the old cells back. The last row's former name must vanish
    // from the namespace as well, or a stale path would still find a cell.
    t->delete_row(1);
    EXPECT_EQ(t->rows(), 3);
    EXPECT_EQ(t->get(1, 0), old_row1);
    EXPECT_EQ(tree.space.get_object("t/1,0", nullptr), old_row1);
    EXPECT_EQ(tree.space.get_object("t/3,1", nullptr), nullptr);
    EXPECT_EQ(t->cells().size(), 6u);

    gui::Object* second_column = t->get(0, 1);
    // The widths become 0.25, 0.5 and 0.1, so the old second column, now at index 2, starts at
    // 0.25 + 0.5 = 0.75 after the next frame.
    t->insert_column(1, idstring("cell"), 0.5f);
    EXPECT_EQ(t->columns(), 3);
    EXPECT_EQ(t->get(0, 2), second_column);
    EXPECT_EQ(second_column->name().str(), "0,2");
    EXPECT_EQ(t->get(0, 1)->type().str(), "cell");
    EXPECT_FLOAT_EQ(t->column_width(1), 0.5f);
    tree.frame();
    EXPECT_FLOAT_EQ(second_column->position().x, 0.75f);

    // Every later column moves one to the left and its cells are renamed, so the tracked cell goes
    // from 0,2 to 0,1. Three rows of two columns leave 6 cells.
    t->delete_column(0);
    EXPECT_EQ(t->columns(), 2);
    EXPECT_EQ(t->get(0, 1), second_column);
    EXPECT_EQ(tree.space.get_object("t/0,1", nullptr), second_column);
    EXPECT_EQ(t->cells().size(), 6u);

    // A third column brings 3 * 3 = 9 cells. The new row then answers its own index, 3, and brings
    // 4 * 3 = 12.
    t->add_column(idstring("other"), 0.1f);
    EXPECT_EQ(t->cells().size(), 9u);
    EXPECT_EQ(t->add_row(), 3);
    EXPECT_EQ(t->cells().size(), 12u);

    // The position is already taken by an object of type cell, so this replaces it and the count
    // stays at 12.
    t->set(0, 0, idstring("other"));
    EXPECT_EQ(t->get(0, 0)->type().str(), "other");
    EXPECT_EQ(t->cells().size(), 12u);

    t->clear_rows();
    EXPECT_EQ(t->rows(), 0);
    EXPECT_TRUE(t->cells().empty());
    EXPECT_EQ(tree.space.get_object("t/0,0", nullptr), nullptr);
    // Row numbering starts again at 0 once the rows are cleared.
    EXPECT_EQ(t->add_row(), 0);
}

TEST_F(TableGridTest, RefusesIndicesOutsideTheGrid)
{
    gui::Table* t = table("rows='2'");
    ASSERT_NE(t, nullptr);
    // The grid is 2 by 2, so each index used here lies outside it. The calls report nothing; the
    // unchanged counts below show that they had no effect.
    t->delete_row(5);
    t->delete_row(-1);
    t->insert_row(3);
    t->delete_column(2);
    t->insert_column(-1, idstring("cell"), 1);
    t->set_column_width(7, 1);
    t->set(9, 0, idstring("cell"));
    EXPECT_EQ(t->rows(), 2);
    EXPECT_EQ(t->columns(), 2);
    EXPECT_EQ(t->cells().size(), 4u);
    // A width asked for outside the grid is 0, so callers cannot tell it from a column that is
    // really 0 wide.
    EXPECT_EQ(t->column_width(7), 0.0f);
    EXPECT_EQ(t->column_width(-1), 0.0f);
    // A definition the movie does not know makes no cell.
    t->add_column(idstring("nothing"), 0.1f);
    // The column itself is still added, so the column count and the number of cells can disagree.
    EXPECT_EQ(t->columns(), 3);
    EXPECT_EQ(t->cells().size(), 4u);
    // Row counts from a file are cut to the most cells a table holds (here
    // of a column whose cells cannot be made, to keep the test small).
    tree.define<gui::TableDefinition>("huge", "<table rows='2000000000'><column object='nothing'/></table>");
    gui::Table* huge = tree.get<gui::Table>("huge");
    ASSERT_NE(huge, nullptr);
    // The cap of 100000 counts cells, and with one column that allows 100000 rows. The table is
    // then full, so add_row() answers -1.
    EXPECT_EQ(huge->rows(), 100000);
    EXPECT_TRUE(huge->cells().empty());
    EXPECT_EQ(huge->add_row(), -1);
}

// A table of 1000 rows of 11 columns keeps every cell, as scripts fill it
// row by row; a row or column past 100000 cells is refused.
TEST_F(TableGridTest, KeepsEveryCellOfAThousandRowsOfElevenColumns)
{
    std::string columns;
    for (int i = 0; i < 11; ++i)
        columns += "<column object='cell'/>";
    tree.define<gui::TableDefinition>("wide", "<table rows='1000'>" + columns + "</table>");
    gui::Table* t = tree.get<gui::Table>("wide");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->rows(), 1000);
    EXPECT_EQ(t->columns(), 11);
    // 1000 rows of 11 columns are 11000 cells; one more row has index 1000 and adds 11.
    EXPECT_EQ(t->cells().size(), 11000u);
    EXPECT_EQ(t->add_row(), 1000);
    EXPECT_EQ(t->cells().size(), 11011u);
    // Of 10000 rows of 10 columns a further row or column would pass the
    // cap (made of a column whose cells cannot be made, to keep it small).
    std::string nothing;
    for (int i = 0; i < 10; ++i)
        nothing += "<column object='nothing'/>";
    tree.define<gui::TableDefinition>("full", "<table rows='10000'>" + nothing + "</table>");
    gui::Table* full = tree.get<gui::Table>("full");
    ASSERT_NE(full, nullptr);
    // 10000 * 10 is exactly the cap and is accepted. Another row would need 100010 places and
    // another column 110000, so both are refused. The cap goes by rows times columns, not by
    // objects made, since none can be made here.
    EXPECT_EQ(full->rows(), 10000);
    EXPECT_EQ(full->add_row(), -1);
    full->add_column(idstring("nothing"), 0.1f);
    EXPECT_EQ(full->columns(), 10);
}

TEST_F(TableGridTest, TableWithoutColumnsCountsRowsOnly)
{
    tree.define<gui::TableDefinition>("bare", "<table rows='2'/>");
    gui::Table* t = tree.get<gui::Table>("bare");
    ASSERT_NE(t, nullptr);
    // Rows are counted even when there is no column to put a cell in, so the third row gets index
    // 2.
    EXPECT_EQ(t->add_row(), 2);
    EXPECT_TRUE(t->cells().empty());
}

TEST_F(TableGridTest, DestroyedCellLeavesTheMap)
{
    gui::Table* t = table("rows='2'");
    ASSERT_NE(t, nullptr);
    gui::Object* cell = t->get(1, 0);
    tree.space.destroy("t/1,0", nullptr);
    EXPECT_EQ(t->get(1, 0), nullptr);
    EXPECT_EQ(t->rows(), 2);
    // The pointer is read before tree.frame(), which empties the graveyard; the destroyed cell
    // must not be touched after that.
    EXPECT_EQ(cell->workspace_object()->parent, nullptr);
    tree.frame();
    // Three of the four cells remain: the gap stays empty, and a frame does not fill it again.
    EXPECT_EQ(t->cells().size(), 3u);
}

TEST_F(TableGridTest, ScrollSlotsAnswerHandled)
{
    gui::Table* t = table("rows='5' visible_rows='2'");
    ASSERT_NE(t, nullptr);
    // A true answer means the table handled the slot itself. For scroll_to_view and
    // scroll_to_center the second argument, the sender, is the cell to scroll to. Five rows with
    // two visible limit the offset to 3, which is also where centering row 4 ends.
    EXPECT_TRUE(t->trigger_slot(idstring("scroll_down"), nullptr));
    EXPECT_EQ(t->offset_row(), 1);
    EXPECT_TRUE(t->trigger_slot(idstring("scroll_to_bottom"), nullptr));
    EXPECT_EQ(t->offset_row(), 3);
    EXPECT_TRUE(t->trigger_slot(idstring("scroll_to_view"), t->get(0, 0)));
    EXPECT_EQ(t->offset_row(), 0);
    EXPECT_TRUE(t->trigger_slot(idstring("scroll_to_center"), t->get(4, 0)));
    EXPECT_EQ(t->offset_row(), 3);
    // The slot does hide the table, yet the answer is false, so false does not mean that nothing
    // happened.
    EXPECT_FALSE(t->trigger_slot(idstring("hide"), nullptr));
    EXPECT_FALSE(t->is_visible());
    EXPECT_FALSE(t->trigger_slot(idstring("unknown"), nullptr));
}

class TableScriptTest : public widget_tree::WidgetScriptTest
{
  protected:
    widget_tree::WidgetTree tree;
};

struct TableScriptCase
{
    const char* name;
    // The body of f(o), where o is the table under test.
    const char* body;
    float result;
};

// Each case starts from 3 rows and 2 columns. The offsets follow from the visible count: with 1
// visible row the offset can reach 2, and with 2 visible rows it stops at 1.
const TableScriptCase table_script_cases[] = {
    {"rows", "return o.rows();", 3},
    {"columns", "return o.columns();", 2},
    {"add_row_answers_the_index", "return o.add_row();", 3},
    {"scroll_by_steps", "o.set_visible_rows(1); o.scroll(2.9, 0); return o.offset_row();", 2},
    {"scroll_down", "o.set_visible_rows(1); o.scroll_down(); return o.offset_row();", 1},
    {"scroll_to_bottom", "o.set_visible_rows(2); o.scroll_to_bottom(); return o.offset_row();", 1},
    {"scroll_right", "o.set_visible_columns(1); o.scroll_right(); return o.offset_column();", 1},
    {"scroll_to_right_edge", "o.set_visible_columns(1); o.scroll_to_right_edge(); return o.offset_column();", 1},
    {"row_of_item", "return o.row_of_item(o.get(2, 1));", 2},
    {"column_of_item", "return o.column_of_item(o.get(2, 1));", 1},
    {"get_defaults_to_column_0", "return o.column_of_item(o.get(1));", 0},
    {"column_width", "return o.column_width(0);", 0.25f},
    {"set_column_width", "o.set_column_width(1, 0.5); return o.column_width(1);", 0.5f},
    {"row_height", "o.set_row_height(0.3); return o.row_height();", 0.3f},
    {"visible_rows", "o.set_visible_rows(2); return o.visible_rows();", 2},
    {"visible_columns", "o.set_visible_columns(1); return o.visible_columns();", 1},
    {"scroll_to_view", "o.set_visible_rows(1); o.scroll_to_view(o.get(2, 0)); return o.offset_row();", 2},
    {"scroll_to_center", "o.set_visible_rows(1); o.scroll_to_center(o.get(1, 0)); return o.offset_row();", 1},
    {"delete_row", "o.delete_row(0); return o.rows();", 2},
    {"insert_column", "o.insert_column(0, 'cell', 0.1); return o.columns();", 3},
    {"delete_column", "o.delete_column(1); return o.columns();", 1},
    {"clear_rows", "o.clear_rows(); return o.rows();", 0},
    {"width_of_the_content", "o.set_size(2, 3); return o.width();", 2},
};

TEST_F(TableScriptTest, MembersThroughTheScriptMachine)
{
    if (IsSkipped()) {
        return;
    }
    tree.define<gui::PolylineDefinition>("cell", "<polyline/>");
    for (const TableScriptCase& c : table_script_cases) {
        // The case name serves as both definition and object name, so each case gets a new table
        // and cannot see the scrolling or edits of another.
        tree.define<gui::TableDefinition>(
            c.name, "<table rows='3'><column object='cell' width='0.25'/><column object='cell'/></table>");
        gui::Table* t = tree.get<gui::Table>(c.name);
        ASSERT_NE(t, nullptr) << c.name;
        // Compared with a tolerance because values such as 0.3 have no exact binary form and may
        // be rounded on the way through the script.
        EXPECT_NEAR(run(c.body, t->script_value()).to_number(), c.result, 1e-5f) << c.name;
    }
    tree.define<gui::TableDefinition>("n", "<table rows='1'><column object='cell'/></table>");
    gui::Table* t = tree.get<gui::Table>("n");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(run("return o.get(0, 0).name();", t->script_value()).to_string(), "0,0");
    // A position outside the grid gives the script a void value rather than an error.
    EXPECT_TRUE(run("return o.get(5, 5);", t->script_value()).is_void());
    // Setting an occupied position from a script replaces the cell, so the table still holds one.
    run("o.set(0, 0, 'cell');", t->script_value());
    EXPECT_EQ(t->cells().size(), 1u);
}

} // namespace
