// GUI tables: the per-update cost of a scrolling table and the cost of
// filling one.
//
// BM_GuiTableScrollUpdate scrolls a table of 1000 rows and 4 columns (20
// rows visible) by one row every update: the scroll marks the layout dirty,
// so each update places all 4000 cells, shows and updates the 80 inside the
// window and hides the rest.
// BM_GuiTableFill makes a table of `range` rows and 4 columns from its
// definition, cells named "%i,%i", and destroys it.
//
// Beside each, a plain loop on the same grid: a flat array of 4000 cells
// placed and shown or hidden the same way each update, and a fill that makes
// each cell as an object of its own with its "%i,%i" name and frees them.
// Before the runs both sides are checked to place and show the same cells
// at every step of a scroll walk, and to make the same cells (the runs fail
// otherwise); the ratios are printed last.

#include "gui/handle.h"
#include "gui/namespace.h"
#include "gui/object.h"
#include "gui/polyline.h"
#include "gui/table.h"
#include "utility/xml_document.h"

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

class BenchTableOwner : public gui::NamespaceOwner
{
  public:
    BenchTableOwner()
    {
        define<gui::PolylineDefinition>("cell", "<polyline/>");
        define<gui::TableDefinition>("bench_table", "<table visible_rows='20'>"
                                                    "<column object='cell'/><column object='cell'/>"
                                                    "<column object='cell'/><column object='cell'/>"
                                                    "</table>");
    }
    ~BenchTableOwner() override
    {
        root.reset();
        gui::Graveyard::instance().empty();
    }

    gui::Object* create_object(tvx::script::idstring type, gui::NamespaceElement* parent,
                               tvx::script::idstring name) override
    {
        const auto found = definitions.find(type);
        return found != definitions.end() ? found->second->create(type, parent, name) : nullptr;
    }
    bool has_definition(tvx::script::idstring type) const override { return definitions.count(type) != 0; }

    template <class D> void define(const char* name, const char* text)
    {
        tvx::XMLDocument document;
        document.parse_memory(text);
        auto definition = std::make_unique<D>();
        definition->parse(document.root());
        definitions[tvx::script::idstring(name)] = std::move(definition);
    }

    gui::Table* make_table(int rows)
    {
        auto* table =
            dynamic_cast<gui::Table*>(space.clone(tvx::script::idstring("bench_table"), "t", nullptr));
        for (int i = 0; i < rows; ++i) {
            table->add_row();
        }
        table->show();
        return table;
    }

    std::map<tvx::script::idstring, std::unique_ptr<gui::ObjectDefinition>> definitions;
    gui::Namespace space{this, nullptr, gui::Graveyard::instance()};
    std::unique_ptr<gui::NamespaceElement> root = make_root();

  private:
    std::unique_ptr<gui::NamespaceElement> make_root()
    {
        auto made = std::make_unique<gui::NamespaceElement>(&space);
        space = gui::Namespace(this, made.get(), gui::Graveyard::instance());
        return made;
    }
};

// The plain side: the table's cells as a flat array.
struct PlainTableCell
{
    int row, column;
    float x, y;
    bool visible;
};

struct PlainTable
{
    static constexpr int columns = 4;
    static constexpr int visible_rows = 20;
    static constexpr float row_height = 0.1f;

    explicit PlainTable(int rows) : rows(rows)
    {
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c)
                cells.push_back(PlainTableCell{r, c, 0.0f, 0.0f, false});
    }
    void scroll(int step)
    {
        first_row += step;
        if (first_row > rows - visible_rows)
            first_row = rows - visible_rows;
        if (first_row < 0)
            first_row = 0;
    }
    // Places every cell relative to the window's first row (columns 0.1
    // wide, the table's default) and shows the ones inside it.
    void update()
    {
        for (PlainTableCell& cell : cells) {
            cell.x = static_cast<float>(cell.column) * 0.1f;
            cell.y = static_cast<float>(cell.row - first_row) * row_height;
            cell.visible = cell.row >= first_row && cell.row < first_row + visible_rows;
        }
    }

    int rows;
    int first_row = 0;
    std::vector<PlainTableCell> cells;
};

// A cell of the plain fill: an object of its own with its name.
struct PlainFilledCell
{
    std::string name;
    float x = 0.0f, y = 0.0f;
    bool visible = false;
};

std::vector<std::unique_ptr<PlainFilledCell>> plain_table_fill(int rows)
{
    std::vector<std::unique_ptr<PlainFilledCell>> cells;
    char name[32];
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < PlainTable::columns; ++c) {
            std::snprintf(name, sizeof name, "%i,%i", r, c);
            auto cell = std::make_unique<PlainFilledCell>();
            cell->name = name;
            cells.push_back(std::move(cell));
        }
    return cells;
}

// Empty when the table and the plain loop agree (checked once); otherwise
// where they part.
const std::string& gui_table_bench_difference()
{
    static const std::string difference = []() -> std::string {
        BenchTableOwner owner;
        gui::Table* table = owner.make_table(1000);
        PlainTable plain(1000);
        if (table->cells().size() != plain.cells.size())
            return "the table has " + std::to_string(table->cells().size()) + " cells, the plain loop " +
                   std::to_string(plain.cells.size());
        int step = 1;
        for (int k = 0; k < 2000; ++k) {
            if (table->offset_row() == 0)
                step = 1;
            else if (table->offset_row() == table->rows() - table->visible_rows())
                step = -1;
            table->scroll(step, 0);
            table->update();
            plain.scroll(step);
            plain.update();
            for (const PlainTableCell& cell : plain.cells) {
                gui::Object* object = table->get(cell.row, cell.column);
                const tvx::Vector3 p = object != nullptr ? object->position() : tvx::Vector3{};
                if (object == nullptr || object->is_visible() != cell.visible ||
                    std::fabs(p.x - cell.x) > 1e-4f || std::fabs(p.y - cell.y) > 1e-4f)
                    return "update " + std::to_string(k) + ", cell " + std::to_string(cell.row) + "," +
                           std::to_string(cell.column) +
                           ": the table and the plain loop place or show it apart";
            }
        }
        const auto filled = plain_table_fill(1000);
        for (int r = 0; r < 1000; ++r)
            for (int c = 0; c < PlainTable::columns; ++c) {
                gui::Object* object = table->get(r, c);
                if (object == nullptr || table->row_of_item(object) != r ||
                    table->column_of_item(object) != c ||
                    filled[static_cast<std::size_t>(r * PlainTable::columns + c)]->name !=
                        std::to_string(r) + "," + std::to_string(c))
                    return "cell " + std::to_string(r) + "," + std::to_string(c) + " is made apart";
            }
        std::printf("both sides place and show the same %zu cells over 2000 scrolled updates, and make the "
                    "same cells\n",
                    plain.cells.size());
        return {};
    }();
    return difference;
}

void BM_GuiTableScrollUpdate(benchmark::State& state)
{
    if (!gui_table_bench_difference().empty()) {
        state.SkipWithError(gui_table_bench_difference().c_str());
        return;
    }
    BenchTableOwner owner;
    gui::Table* table = owner.make_table(1000);
    int step = 1;
    for (auto _ : state) {
        if (table->offset_row() == 0) {
            step = 1;
        } else if (table->offset_row() == table->rows() - table->visible_rows()) {
            step = -1;
        }
        table->scroll(step, 0);
        table->update();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(table->cells().size()));
}
BENCHMARK(BM_GuiTableScrollUpdate);

void BM_PlainTableScrollUpdate(benchmark::State& state)
{
    if (!gui_table_bench_difference().empty()) {
        state.SkipWithError(gui_table_bench_difference().c_str());
        return;
    }
    PlainTable plain(1000);
    int step = 1;
    for (auto _ : state) {
        if (plain.first_row == 0)
            step = 1;
        else if (plain.first_row == plain.rows - PlainTable::visible_rows)
            step = -1;
        plain.scroll(step);
        plain.update();
        benchmark::DoNotOptimize(plain.cells.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(plain.cells.size()));
}
BENCHMARK(BM_PlainTableScrollUpdate);

void BM_GuiTableFill(benchmark::State& state)
{
    if (!gui_table_bench_difference().empty()) {
        state.SkipWithError(gui_table_bench_difference().c_str());
        return;
    }
    BenchTableOwner owner;
    for (auto _ : state) {
        owner.make_table(static_cast<int>(state.range(0)));
        owner.space.destroy("t", nullptr);
        gui::Graveyard::instance().empty();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * 4);
}
BENCHMARK(BM_GuiTableFill)->Arg(100)->Arg(1000);

void BM_PlainTableFill(benchmark::State& state)
{
    if (!gui_table_bench_difference().empty()) {
        state.SkipWithError(gui_table_bench_difference().c_str());
        return;
    }
    for (auto _ : state) {
        auto cells = plain_table_fill(static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(cells.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * 4);
}
BENCHMARK(BM_PlainTableFill)->Arg(100)->Arg(1000);

class GuiTableRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio_with_noise("scrolled update of 4000 cells, table / plain loop", "BM_GuiTableScrollUpdate",
                               "BM_PlainTableScrollUpdate");
        for (const char* rows : {"100", "1000"})
            print_ratio_with_noise((std::string("fill of ") + rows + " rows, table / plain objects").c_str(),
                                   std::string("BM_GuiTableFill/") + rows,
                                   std::string("BM_PlainTableFill/") + rows);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    gui_table_bench_difference();
    GuiTableRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
