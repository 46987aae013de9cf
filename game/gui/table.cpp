/*
 * Shows a scrolling window onto a grid of cell objects, usually cloned from the definition named
 * by their column. cells_ maps (row, column) to the object, which is also a child of the table
 * under a name such as "2,0"; moving a cell has to keep key and name in step. Scrolling and edits
 * that move cells mark the layout dirty, and the next visible update places the cells, then shows
 * those in the window and hides the others. Making or updating a cell can run scripts that change
 * or destroy the table, which is why loops re-read state and hold weak references.
 */
#include "gui/table.h"

#include <algorithm>
#include <cstdio>

#include "gui/namespace.h"
#include "script/member_factory.h"
#include "utility/xml_node.h"

namespace gui {

namespace {

std::int32_t table_clamp_count(std::int32_t value, std::int32_t most)
{
    return std::clamp(value, 0, most);
}

} // namespace

// The name is the cell's identity in the namespace: make_cell clones under it, add_row looks
// children up by it, and the shifts rename by it. Two 32-bit numbers, a comma and the end mark
// need at most 24 characters, so they fit in the buffer.
tvx::script::idstring table_cell_name(std::int32_t row, std::int32_t column)
{
    char text[32];
    std::snprintf(text, sizeof text, "%i,%i", static_cast<int>(row), static_cast<int>(column));
    return tvx::script::idstring(text);
}

// ------------------------------------------------------------- definition

void TableDefinition::parse(const tvx::XMLNode& element)
{
    ObjectDefinition::parse(element);
    element.read_int_parameter(initial_rows, "rows");
    element.read_int_parameter(column_count, "columns");
    element.read_int_parameter(visible_rows, "visible_rows");
    element.read_int_parameter(visible_columns, "visible_columns");
    element.read_float_parameter(row_height, "row_height");
    static const tvx::script::idstring column_element("column");
    for (const tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
        if (child->name() != column_element || columns.size() >= static_cast<std::size_t>(max_columns)) {
            continue;
        }
        TableColumn column;
        column.definition = tvx::script::idstring();
        child->read_idstring_parameter(column.definition, "object");
        column.width = 0.1f;
        child->read_float_parameter(column.width, "width");
        columns.push_back(column);
    }
    // `columns` pads the list with copies of its last record; with no record
    // there is nothing to copy.
    const std::size_t wanted = static_cast<std::size_t>(table_clamp_count(column_count, max_columns));
    // With three `column` elements, `columns` 5 appends two copies of the third, while `columns` 2
    // removes nothing.
    while (!columns.empty() && columns.size() < wanted) {
        columns.push_back(columns.back());
    }
    compute_offsets();
}

// A column's offset is the sum of the widths before it: widths 0.1, 0.2 and 0.3 give 0, 0.1 and
// 0.3. Run it after any change to the widths, count or order of columns, since run_layout reads
// the stored offsets.
void TableDefinition::compute_offsets()
{
    float offset = 0.0f;
    for (TableColumn& column : columns) {
        column.offset = offset;
        offset += column.width;
    }
}

Object* TableDefinition::create(tvx::script::idstring type, NamespaceElement* parent, tvx::script::idstring name)
{
    return new Table(type, parent, *this, name);
}

// ------------------------------------------------------------------ table

Table::Table(tvx::script::idstring type, NamespaceElement* parent, const TableDefinition& definition,
             tvx::script::idstring name)
    : ScriptBound(type, parent, &own_object_, name), container_(own_object_), settings_(definition)
{
    // settings_ is the table's own copy, so later changes to columns, sizes and visible counts
    // leave the definition and its other tables alone.
    apply_definition(definition);
    const std::int32_t rows = table_clamp_count(definition.initial_rows, TableDefinition::max_cells);
    // The clamp bounds the loop, and room_for_row counts whole rows of cells: with 4 columns it
    // stops at a quarter of max_cells.
    for (std::int32_t i = 0; i < rows && room_for_row(); ++i) {
        add_row();
    }
}

Table::~Table()
{
    // The cells are named children of the table: the namespace element
    // deletes them with the table.
    cells_.clear();
}

void Table::register_members(tvx::script::MemberTable& table)
{
    using tvx::script::add_member;
    Object::bind_members(table);
    add_member(table, "add_row", &Table::add_row);
    add_member(table, "insert_row", &Table::insert_row);
    add_member(table, "delete_row", &Table::delete_row);
    add_member(table, "clear_rows", &Table::clear_rows);
    add_member(table, "add_column", &Table::add_column);
    add_member(table, "insert_column", &Table::insert_column);
    add_member(table, "delete_column", &Table::delete_column);
    add_member(table, "get", &Table::script_get, {tvx::script::ScriptValue(0.0f)});
    add_member(table, "set", &Table::set);
    add_member(table, "rows", &Table::rows);
    add_member(table, "columns", &Table::columns);
    add_member(table, "column_of_item", &Table::script_column_of_item);
    add_member(table, "row_of_item", &Table::script_row_of_item);
    add_member(table, "scroll_down", &Table::script_scroll_down);
    add_member(table, "scroll_up", &Table::script_scroll_up);
    add_member(table, "scroll_left", &Table::script_scroll_left);
    add_member(table, "scroll_right", &Table::script_scroll_right);
    add_member(table, "scroll_to_bottom", &Table::script_scroll_to_bottom);
    add_member(table, "scroll_to_top", &Table::script_scroll_to_top);
    add_member(table, "scroll_to_left_edge", &Table::script_scroll_to_left_edge);
    add_member(table, "scroll_to_right_edge", &Table::script_scroll_to_right_edge);
    add_member(table, "scroll_to_view", &Table::script_scroll_to_view);
    add_member(table, "scroll_to_center", &Table::script_scroll_to_center);
    add_member(table, "scroll", &Table::scroll);
    add_member(table, "visible_rows", &Table::visible_rows);
    add_member(table, "visible_columns", &Table::visible_columns);
    add_member(table, "row_height", &Table::row_height);
    add_member(table, "column_width", &Table::column_width);
    add_member(table, "set_visible_rows", &Table::set_visible_rows);
    add_member(table, "set_visible_columns", &Table::set_visible_columns);
    add_member(table, "set_row_height", &Table::set_row_height);
    add_member(table, "set_column_width", &Table::set_column_width);
    add_member(table, "offset_row", &Table::offset_row);
    add_member(table, "offset_column", &Table::offset_column);
}

// -------------------------------------------------------------- per frame

bool Table::in_window(const CellKey& cell) const
{
    // The sums are made in 64 bits because first row plus visible count could overflow 32. The far
    // end is exclusive: first row 2 with 3 visible covers rows 2 to 4, and a visible count of 0 or
    // less shows nothing.
    const std::int64_t row = cell.first;
    const std::int64_t column = cell.second;
    return row >= first_row_ && row < std::int64_t(first_row_) + settings_.visible_rows &&
           column >= first_column_ && column < std::int64_t(first_column_) + settings_.visible_columns;
}

// Places cells relative to the first visible row and column and leaves z alone. With column
// offsets 0, 0.1 and 0.3, first column 1, first row 1 and row height 0.05, cell (3, 2) goes to x
// 0.3 - 0.1 = 0.2 and y 2 x 0.05 = 0.1; cells before the window get negative positions.
void Table::run_layout()
{
    const float first_offset = first_column_ >= 0 && first_column_ < columns()
                                   ? settings_.columns[static_cast<std::size_t>(first_column_)].offset
                                   : 0.0f;
    for (const auto& [cell, object] : cells_) {
        // Table::set accepts columns that have no record; those cells count as offset 0.
        const float column_offset = cell.second >= 0 && cell.second < columns()
                                        ? settings_.columns[static_cast<std::size_t>(cell.second)].offset
                                        : 0.0f;
        const tvx::Vector3 current = object->position();
        object->set_position({column_offset - first_offset,
                              static_cast<float>(cell.first - first_row_) * settings_.row_height, current.z});
    }
}

std::vector<Table::CellKey> Table::cell_keys() const
{
    std::vector<CellKey> keys;
    keys.reserve(cells_.size());
    for (const auto& entry : cells_) {
        keys.push_back(entry.first);
    }
    return keys;
}

void Table::update()
{
    if (!own_object_.is_visible()) {
        update_hidden();
        return;
    }
    // Laid out before anything updates, so the objects below work from the new positions. A change
    // made by a cell's own update sets the flag again and waits for the next visible update.
    if (layout_dirty_) {
        run_layout();
        layout_dirty_ = false;
    }
    own_object_.update();
    container_.content_object().update();
    // A cell's update may run scripts that change the grid or destroy the
    // table: walk a snapshot of the keys, look each cell up again before
    // using it, and stop when the table is gone.
    const WeakRef<Object> self(this);
    for (const CellKey& key : cell_keys()) {
        const auto found = cells_.find(key);
        if (found == cells_.end()) {
            continue;
        }
        Object* cell = found->second;
        // The window decides visibility on each visible update, so a script's hide() of a cell
        // inside it lasts only until the next one.
        if (in_window(key)) {
            cell->show();
            cell->update();
        } else {
            cell->hide();
            cell->update_hidden();
        }
        if (!self) {
            return;
        }
    }
}

// Reaches the cells outside the window too and leaves layout_dirty_ as it is, so changes made
// while hidden are laid out once the table is shown.
void Table::update_hidden()
{
    const WeakRef<Object> self(this);
    for (const CellKey& key : cell_keys()) {
        const auto found = cells_.find(key);
        if (found == cells_.end()) {
            continue;
        }
        found->second->update_hidden();
        if (!self) {
            return;
        }
    }
}

void Table::render(tvx::RenderDevice& device)
{
    if (!own_object_.is_visible()) {
        return;
    }
    for (const auto& [cell, object] : cells_) {
        // The window is tested here too, because scrolling after the last update has not yet
        // hidden the cells that left it.
        if (in_window(cell)) {
            object->render(device);
        }
    }
}

bool Table::trigger_slot(tvx::script::idstring slot, Object* sender)
{
    static const tvx::script::idstring scroll_up_slot("scroll_up");
    static const tvx::script::idstring scroll_down_slot("scroll_down");
    static const tvx::script::idstring scroll_left_slot("scroll_left");
    static const tvx::script::idstring scroll_right_slot("scroll_right");
    static const tvx::script::idstring scroll_to_bottom_slot("scroll_to_bottom");
    static const tvx::script::idstring scroll_to_top_slot("scroll_to_top");
    static const tvx::script::idstring scroll_to_left_edge_slot("scroll_to_left_edge");
    static const tvx::script::idstring scroll_to_right_edge_slot("scroll_to_right_edge");
    static const tvx::script::idstring scroll_to_view_slot("scroll_to_view");
    static const tvx::script::idstring scroll_to_center_slot("scroll_to_center");

    const WeakRef<Object> self(this);
    // The base result is not needed: Object::trigger_slot returns false on each path, after
    // running a bound trigger and handling hide and show. That trigger may have destroyed the
    // table, hence the test.
    Object::trigger_slot(slot, sender);
    if (!self) {
        return false;
    }
    if (slot == scroll_up_slot) {
        scroll(-1, 0);
    } else if (slot == scroll_down_slot) {
        scroll(1, 0);
    } else if (slot == scroll_left_slot) {
        scroll(0, -1);
    } else if (slot == scroll_right_slot) {
        scroll(0, 1);
    } else if (slot == scroll_to_bottom_slot) {
        // scroll clamps the target, so an oversized step in either direction ends at the edge of
        // the grid.
        scroll(1000000, 0);
    } else if (slot == scroll_to_top_slot) {
        scroll(-1000000, 0);
    } else if (slot == scroll_to_left_edge_slot) {
        scroll(0, -1000000);
    } else if (slot == scroll_to_right_edge_slot) {
        scroll(0, 1000000);
    } else if (slot == scroll_to_view_slot) {
        // The sender has to be a cell of this table; for any other object row_of_item gives -1 and
        // nothing moves.
        scroll_to_view(sender);
    } else if (slot == scroll_to_center_slot) {
        scroll_to_center(sender);
    } else {
        return false;
    }
    return true;
}

void Table::add_object(Object*)
{
    // Cells are linked under the content object when they are made.
}

// Only unlinks and forgets the cell: the child is not destroyed here, and an object that is no
// cell is ignored.
void Table::remove_object(Object* child)
{
    for (auto it = cells_.begin(); it != cells_.end(); ++it) {
        if (it->second == child) {
            child->workspace_object()->unlink();
            cells_.erase(it);
            return;
        }
    }
}

// ------------------------------------------------------------------- cells

bool Table::room_for_row() const
{
    // A table without columns counts as one wide, which keeps its row count bounded. With 4 rows
    // of 3 columns, one more row needs room for (4 + 1) x 3 = 15 cells.
    const std::int64_t per_row = std::max<std::int64_t>(columns(), 1);
    return (std::int64_t(row_count_) + 1) * per_row <= TableDefinition::max_cells;
}

bool Table::room_for_column() const
{
    return columns() < TableDefinition::max_columns &&
           std::int64_t(row_count_) * (columns() + 1) <= TableDefinition::max_cells;
}

// The result says whether the table still exists, not whether a cell was made: true also comes
// back without a namespace or when clone gives null, leaving the place empty. After false the
// caller must not touch any member.
bool Table::make_cell(std::int32_t row, std::int32_t column, tvx::script::idstring definition)
{
    const CellKey key{row, column};
    // A cell already stored there is replaced: its object goes first, so
    // that the lookup below makes a new object under the freed name.
    destroy_cell(key);
    Namespace* names = object_namespace();
    if (names == nullptr) {
        return true;
    }
    const WeakRef<Object> self(this);
    const tvx::script::idstring name = table_cell_name(row, column);
    Object* object = names->clone(definition, name.str(), this);
    // Making the object runs its definition's set-up, which may destroy
    // the table.
    if (!self) {
        return false;
    }
    if (object == nullptr) {
        return true;
    }
    object->workspace_object()->link(&container_.content_object());
    object->show();
    // Stored only now, so a cell whose making throws never enters cells_; add_row finds such
    // leftovers by name.
    cells_[key] = object;
    return true;
}

void Table::make_row(std::int32_t row)
{
    for (std::int32_t column = 0; column < columns(); ++column) {
        if (!make_cell(row, column, settings_.columns[static_cast<std::size_t>(column)].definition)) {
            return;
        }
    }
    layout_dirty_ = true;
}

void Table::make_column(std::int32_t column)
{
    // Taken by value: making cells can run scripts that change settings_.columns, and a reference
    // into it could then dangle.
    const tvx::script::idstring definition = settings_.columns[static_cast<std::size_t>(column)].definition;
    for (std::int32_t row = 0; row < row_count_; ++row) {
        if (!make_cell(row, column, definition)) {
            return;
        }
    }
    layout_dirty_ = true;
}

void Table::destroy_cell(const CellKey& cell)
{
    const auto found = cells_.find(cell);
    if (found == cells_.end()) {
        return;
    }
    Object* object = found->second;
    // Dropped from the map first, so that a call back into the table during the destruction no
    // longer finds the cell.
    cells_.erase(found);
    object->workspace_object()->unlink();
    // Cells are made only in a tree, and go to its graveyard.
    if (Namespace* names = object_namespace()) {
        destroy_element(object, names->graveyard());
    }
}

void Table::destroy_row_cells(std::int32_t row)
{
    for (std::int32_t column = 0; column < columns(); ++column) {
        destroy_cell({row, column});
    }
    layout_dirty_ = true;
}

void Table::destroy_column_cells(std::int32_t column)
{
    for (std::int32_t row = 0; row < row_count_; ++row) {
        destroy_cell({row, column});
    }
    layout_dirty_ = true;
}

void Table::shift_rows(std::int32_t from, std::int32_t by)
{
    std::vector<std::pair<CellKey, Object*>> moved;
    std::map<CellKey, Object*> kept;
    for (const auto& entry : cells_) {
        if (entry.first.first >= from) {
            moved.push_back(entry);
        } else {
            kept.insert(entry);
        }
    }
    // Moving down, the last rows go first; moving up, the first ones: a
    // cell's new name is then free or was just given up by the cell that
    // bore it.
    if (by > 0) {
        // The map is ordered by row, then column, so a plain reverse suffices. Inserting at row 1
        // of 3 renames "2,0" to "3,0" before "1,0" takes "2,0".
        std::reverse(moved.begin(), moved.end());
    }
    for (auto& [key, object] : moved) {
        const CellKey target{key.first + by, key.second};
        object->set_name(table_cell_name(target.first, target.second));
        kept[target] = object;
    }
    cells_ = std::move(kept);
    layout_dirty_ = true;
}

void Table::shift_columns(std::int32_t from, std::int32_t by)
{
    std::vector<std::pair<CellKey, Object*>> moved;
    std::map<CellKey, Object*> kept;
    for (const auto& entry : cells_) {
        if (entry.first.second >= from) {
            moved.push_back(entry);
        } else {
            kept.insert(entry);
        }
    }
    // The map is ordered by row first, so columns need a sort of their own. Cells of different
    // rows never compete for a name; only the order within a row matters.
    std::stable_sort(moved.begin(), moved.end(), [by](const auto& a, const auto& b) {
        return by > 0 ? a.first.second > b.first.second : a.first.second < b.first.second;
    });
    for (auto& [key, object] : moved) {
        const CellKey target{key.first, key.second + by};
        object->set_name(table_cell_name(target.first, target.second));
        kept[target] = object;
    }
    cells_ = std::move(kept);
    layout_dirty_ = true;
}

// Returns the new row's index, or -1 when the cell limit is reached. The row is counted only after
// make_row returns, so an exception leaves row_count_ as it was.
std::int32_t Table::add_row()
{
    if (!room_for_row()) {
        return -1;
    }
    const std::int32_t row = row_count_;
    // The names of the row's cells that the table already holds: making a
    // cell takes such a child over instead of making one.
    std::vector<bool> held(static_cast<std::size_t>(columns()));
    for (std::int32_t column = 0; column < columns(); ++column)
        held[static_cast<std::size_t>(column)] = find_child(table_cell_name(row, column).str()) != nullptr;
    const WeakRef<Object> self(this);
    try {
        make_row(row);
    } catch (...) {
        // A row whose cells cannot all be made is not added, and leaves
        // nothing behind: the cells made for it go again, and so does the
        // object that the failing cell had made under its name.
        if (self) {
            destroy_row_cells(row);
            Namespace* names = object_namespace();
            for (std::int32_t column = 0; column < columns() && names != nullptr; ++column) {
                if (held[static_cast<std::size_t>(column)])
                    continue;
                if (NamespaceElement* left = find_child(table_cell_name(row, column).str()))
                    destroy_element(left, names->graveyard());
            }
        }
        throw;
    }
    ++row_count_;
    return row;
}

void Table::insert_row(std::int32_t row)
{
    if (row < 0 || row > row_count_ || !room_for_row()) {
        return;
    }
    // The shift comes before the new cells are made, because they need the keys and names it
    // frees. The count goes up before make_row, so code run while the cells are made sees it. A
    // `row` equal to the old count appends.
    shift_rows(row, 1);
    ++row_count_;
    make_row(row);
}

void Table::delete_row(std::int32_t row)
{
    if (row < 0 || row >= row_count_) {
        return;
    }
    // The row's cells go first, since the rows below take over their names: deleting row 1 turns
    // "2,0" into "1,0".
    destroy_row_cells(row);
    shift_rows(row, -1);
    --row_count_;
}

void Table::clear_rows()
{
    std::map<CellKey, Object*> cells;
    // Emptying cells_ first lets calls back into the table during the loop change cells_ without
    // disturbing this walk.
    cells.swap(cells_);
    Namespace* names = object_namespace();
    for (const auto& entry : cells) {
        entry.second->workspace_object()->unlink();
        // Cells are made only in a tree, and go to its graveyard.
        if (names != nullptr) {
            destroy_element(entry.second, names->graveyard());
        }
    }
    row_count_ = 0;
}

void Table::add_column(tvx::script::idstring definition, float width)
{
    if (!room_for_column()) {
        return;
    }
    settings_.columns.push_back({definition, width, 0.0f});
    settings_.compute_offsets();
    make_column(columns() - 1);
}

void Table::insert_column(std::int32_t index, tvx::script::idstring definition, float width)
{
    if (index < 0 || index > columns() || !room_for_column()) {
        return;
    }
    settings_.columns.insert(settings_.columns.begin() + index, {definition, width, 0.0f});
    settings_.compute_offsets();
    // Columns from the index on move right first, which frees the names that make_column then
    // uses.
    shift_columns(index, 1);
    make_column(index);
}

void Table::delete_column(std::int32_t index)
{
    if (index < 0 || index >= columns()) {
        return;
    }
    // The record can go first because the destruction and the shift below work from cells_ and
    // row_count_ and do not read the column list.
    settings_.columns.erase(settings_.columns.begin() + index);
    settings_.compute_offsets();
    destroy_column_cells(index);
    shift_columns(index, -1);
}

Object* Table::get(std::int32_t row, std::int32_t column) const
{
    const auto found = cells_.find({row, column});
    return found != cells_.end() ? found->second : nullptr;
}

tvx::script::ScriptValue Table::script_get(std::int32_t row, std::int32_t column)
{
    Object* object = get(row, column);
    return object != nullptr ? object->script_value() : tvx::script::ScriptValue();
}

void Table::set(std::int32_t row, std::int32_t column, tvx::script::idstring definition)
{
    // The row must exist, but the column is checked against max_columns only, so a cell can stand
    // in a column that has no record.
    if (row < 0 || row >= row_count_ || column < 0 || column >= TableDefinition::max_columns) {
        return;
    }
    destroy_cell({row, column});
    make_cell(row, column, definition);
    layout_dirty_ = true;
}

// Searches the cells one by one, so the cost grows with the grid. Null finds nothing, since
// make_cell never stores a null object.
std::int32_t Table::column_of_item(const Object* object) const
{
    for (const auto& [cell, cell_object] : cells_) {
        if (cell_object == object) {
            return cell.second;
        }
    }
    return -1;
}

std::int32_t Table::row_of_item(const Object* object) const
{
    for (const auto& [cell, cell_object] : cells_) {
        if (cell_object == object) {
            return cell.first;
        }
    }
    return -1;
}

// -------------------------------------------------------------- scrolling

std::int32_t Table::clamp_first_row(std::int64_t row) const
{
    // The last useful first row fills the window exactly: 10 rows with 4 visible stop at 6. Fewer
    // rows than visible ones give 0.
    const std::int64_t last = std::max<std::int64_t>(0, std::int64_t(row_count_) - settings_.visible_rows);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(row, 0, last));
}

void Table::scroll(std::int32_t rows, std::int32_t columns_by)
{
    first_row_ = clamp_first_row(std::int64_t(first_row_) + rows);
    const std::int64_t last_column =
        std::max<std::int64_t>(0, std::int64_t(columns()) - settings_.visible_columns);
    first_column_ =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t(first_column_) + columns_by, 0, last_column));
    layout_dirty_ = true;
}

void Table::scroll_to_view(const Object* object)
{
    const std::int32_t row = row_of_item(object);
    if (row < 0) {
        return;
    }
    // Moves as little as needed. With 5 visible and first row 0, row 7 gives max(0, 7 - 5 + 1) =
    // 3, so rows 3 to 7 show; row 4 is in view already and gives 0. A row above the window becomes
    // the first.
    const std::int32_t first =
        row < first_row_
            ? row
            : static_cast<std::int32_t>(
                  std::max<std::int64_t>(first_row_, std::int64_t(row) - settings_.visible_rows + 1));
    if (first != first_row_) {
        first_row_ = first;
        layout_dirty_ = true;
    }
}

void Table::scroll_to_center(const Object* object)
{
    const std::int32_t row = row_of_item(object);
    if (row < 0) {
        return;
    }
    // With 5 visible, row 7 gives 7 - (5 - 1) / 2 = 5, putting it in the middle of rows 5 to 9;
    // near an end the clamp wins and the row sits off centre. An even count leaves the extra row
    // below: 4 visible give first row 6.
    const std::int32_t first = clamp_first_row(std::int64_t(row) - (std::int64_t(settings_.visible_rows) - 1) / 2);
    if (first != first_row_) {
        first_row_ = first;
        layout_dirty_ = true;
    }
}

float Table::column_width(std::int32_t index) const
{
    if (index < 0 || index >= columns()) {
        return 0.0f;
    }
    return settings_.columns[static_cast<std::size_t>(index)].width;
}

void Table::set_visible_rows(std::int32_t count)
{
    // Cell positions do not depend on the visible count, so no layout is due; in_window reads the
    // new value at the next update or render.
    settings_.visible_rows = count;
}

void Table::set_visible_columns(std::int32_t count)
{
    settings_.visible_columns = count;
}

void Table::set_row_height(float height)
{
    settings_.row_height = height;
    layout_dirty_ = true;
}

void Table::set_column_width(std::int32_t index, float width)
{
    if (index < 0 || index >= columns()) {
        return;
    }
    settings_.columns[static_cast<std::size_t>(index)].width = width;
    // A new width moves the columns after it, so the offsets are summed again.
    settings_.compute_offsets();
    layout_dirty_ = true;
}

} // namespace gui
