#pragma once
// gui::Table: GUI objects laid out in a grid of rows and columns, with a
// scrollable window of visible rows and columns.
//
// Each cell holds one object made from the object definition its column
// names (or that `set` names), a child of the table named "%i,%i" after its
// row and column. Every update places every cell by its column's offset and
// the row height relative to the window's first row and column, shows and
// updates the cells inside the window and hides the others; only cells in
// the window are drawn.
//
// Rows, columns and indices come from files and scripts and are bounded:
// a grid never holds more than max_cells cells or max_columns columns, an
// index outside the grid is refused (the operation does nothing, a query
// answers 0, -1 or nil), and a cell whose column has no record or whose
// definition the movie does not know is left out. Renaming shifts go in an
// order in which no moved cell takes a name that another cell still bears.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gui/container.h"
#include "gui/object.h"
#include "gui/object_definition.h"
#include "render/workspace_object.h"
#include "utility/math/vector2.h"
#include "utility/math/vector3.h"
#include "script/script_value.h"
#include "script/script_bound.h"
#include "script/strings/id_string.h"

namespace tvx {
class XMLNode;
}

namespace gui {

struct TableColumn
{
    tvx::script::idstring definition;
    float width = 0.1f;
    float offset = 0.0f;
};

class TableDefinition : public ObjectDefinition
{
  public:
    // The most cells a table makes and the most columns it keeps; larger
    // counts from a file or a script are cut to these. Every cell interns
    // its "%i,%i" name, so the cap also keeps the process-wide name table
    // from filling up.
    static constexpr std::int32_t max_cells = 100000;
    static constexpr std::int32_t max_columns = 1000;

    void parse(const tvx::XMLNode& element) override;
    Object* create(tvx::script::idstring type, NamespaceElement* parent, tvx::script::idstring name) override;

    // Offsets from the widths: 0 for the first, each further one the sum of
    // the widths before it.
    void compute_offsets();

    std::vector<TableColumn> columns;
    float row_height = 0.1f;
    std::int32_t visible_rows = 1000;
    std::int32_t visible_columns = 1000;
    std::int32_t initial_rows = 0;
    std::int32_t column_count = 0;
};

// The name of the cell at (row, column): "%i,%i".
tvx::script::idstring table_cell_name(std::int32_t row, std::int32_t column);

class Table : public tvx::script::ScriptBound<Table, Object>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x273749ED;
    static constexpr const char* script_class_name = "gui::Table";
    static constexpr const char* script_type_name = "Table";
    static constexpr const char* script_signature_name = "gui::Table";

    using CellKey = std::pair<std::int32_t, std::int32_t>;

    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    Table(tvx::script::idstring type, NamespaceElement* parent, const TableDefinition& definition,
          tvx::script::idstring name);
    ~Table() override;

    std::uint32_t type_id() const override { return script_class_id; }
    static void register_members(tvx::script::MemberTable& table);

    // Alignment and size are the content object's.
    void set_align(const tvx::Vector2& align) override { container_.set_align(align); }
    const tvx::Vector2& align() override { return container_.align(); }
    void set_size(const tvx::Vector2& size) override { container_.set_size(size); }
    const tvx::Vector2& size() override { return container_.size(); }
    tvx::Vector3 content_to_world(const tvx::Vector3& point) const { return container_.content_to_world(point); }
    tvx::Vector3 world_to_content(const tvx::Vector3& point) const { return container_.world_to_content(point); }

    void update() override;
    void update_hidden() override;
    void render(tvx::RenderDevice& device) override;
    bool trigger_slot(tvx::script::idstring slot, Object* sender) override;

    // A child taken out of the table (destroyed by a script): its cell goes.
    void add_object(Object* child) override;
    void remove_object(Object* child) override;

    // Grid operations (script members of the same names).
    std::int32_t add_row();
    void insert_row(std::int32_t row);
    void delete_row(std::int32_t row);
    void clear_rows();
    void add_column(tvx::script::idstring definition, float width);
    void insert_column(std::int32_t index, tvx::script::idstring definition, float width);
    void delete_column(std::int32_t index);
    Object* get(std::int32_t row, std::int32_t column) const;
    // The script member lookup by name.
    using ScriptBound::get;
    void set(std::int32_t row, std::int32_t column, tvx::script::idstring definition);
    std::int32_t rows() const { return row_count_; }
    std::int32_t columns() const { return static_cast<std::int32_t>(settings_.columns.size()); }
    std::int32_t column_of_item(const Object* object) const;
    std::int32_t row_of_item(const Object* object) const;

    // Scrolling: the first row and column move by the steps, clamped to the
    // grid; the layout is redone at the next update.
    void scroll(std::int32_t rows, std::int32_t columns);
    void scroll_to_view(const Object* object);
    void scroll_to_center(const Object* object);

    std::int32_t visible_rows() const { return settings_.visible_rows; }
    std::int32_t visible_columns() const { return settings_.visible_columns; }
    float row_height() const { return settings_.row_height; }
    float column_width(std::int32_t index) const;
    void set_visible_rows(std::int32_t count);
    void set_visible_columns(std::int32_t count);
    void set_row_height(float height);
    void set_column_width(std::int32_t index, float width);
    std::int32_t offset_row() const { return first_row_; }
    std::int32_t offset_column() const { return first_column_; }

    bool layout_dirty() const { return layout_dirty_; }
    Container& container() { return container_; }
    const std::map<CellKey, Object*>& cells() const { return cells_; }
    bool in_window(const CellKey& cell) const;

  private:
    // Script adapters.
    tvx::script::ScriptValue script_get(std::int32_t row, std::int32_t column);
    void script_scroll_down() { scroll(1, 0); }
    void script_scroll_up() { scroll(-1, 0); }
    void script_scroll_left() { scroll(0, -1); }
    void script_scroll_right() { scroll(0, 1); }
    void script_scroll_to_bottom() { scroll(1000000, 0); }
    void script_scroll_to_top() { scroll(-1000000, 0); }
    void script_scroll_to_left_edge() { scroll(0, -1000000); }
    void script_scroll_to_right_edge() { scroll(0, 1000000); }
    void script_scroll_to_view(Object* object) { scroll_to_view(object); }
    void script_scroll_to_center(Object* object) { scroll_to_center(object); }
    std::int32_t script_column_of_item(Object* object) { return column_of_item(object); }
    std::int32_t script_row_of_item(Object* object) { return row_of_item(object); }

    // False when making the cell's object destroyed the table.
    bool make_cell(std::int32_t row, std::int32_t column, tvx::script::idstring definition);
    void make_row(std::int32_t row);
    void make_column(std::int32_t column);
    // Takes the cell out of the map and destroys its object.
    void destroy_cell(const CellKey& cell);
    void destroy_row_cells(std::int32_t row);
    void destroy_column_cells(std::int32_t column);
    void shift_rows(std::int32_t from, std::int32_t by);
    void shift_columns(std::int32_t from, std::int32_t by);
    // Whether one more row (or column) keeps the grid within max_cells.
    bool room_for_row() const;
    bool room_for_column() const;
    void run_layout();
    // The keys of the cells in (row, column) order.
    std::vector<CellKey> cell_keys() const;
    std::int32_t clamp_first_row(std::int64_t row) const;

    tvx::EmptyWorkspaceObject own_object_;
    Container container_;
    TableDefinition settings_;
    std::map<CellKey, Object*> cells_;
    std::int32_t row_count_ = 0;
    std::int32_t first_row_ = 0;
    std::int32_t first_column_ = 0;
    bool layout_dirty_ = false;
};

} // namespace gui
