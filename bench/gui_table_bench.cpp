// GUI tables: the per-update cost of a scrolling table and the cost of
// filling one.
//
// BM_GuiTableScrollUpdate scrolls a table of 1000 rows and 4 columns (20
// rows visible) by one row every update: the scroll marks the layout dirty,
// so each update places all 4000 cells, shows and updates the 80 inside the
// window and hides the rest.
// BM_GuiTableFill makes a table of `range` rows and 4 columns from its
// definition, cells named "%i,%i", and destroys it.

#include "gui/handle.h"
#include "gui/namespace.h"
#include "gui/object.h"
#include "gui/polyline.h"
#include "gui/table.h"
#include "utility/xml_document.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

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
        auto* table = dynamic_cast<gui::Table*>(space.clone(tvx::script::idstring("bench_table"), "t", nullptr));
        for (int i = 0; i < rows; ++i) {
            table->add_row();
        }
        table->show();
        return table;
    }

    std::map<tvx::script::idstring, std::unique_ptr<gui::ObjectDefinition>> definitions;
    gui::Namespace space{this, nullptr};
    std::unique_ptr<gui::NamespaceElement> root = make_root();

  private:
    std::unique_ptr<gui::NamespaceElement> make_root()
    {
        auto made = std::make_unique<gui::NamespaceElement>(&space);
        space = gui::Namespace(this, made.get());
        return made;
    }
};

void BM_GuiTableScrollUpdate(benchmark::State& state)
{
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

void BM_GuiTableFill(benchmark::State& state)
{
    BenchTableOwner owner;
    for (auto _ : state) {
        owner.make_table(static_cast<int>(state.range(0)));
        owner.space.destroy("t", nullptr);
        gui::Graveyard::instance().empty();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * 4);
}
BENCHMARK(BM_GuiTableFill)->Arg(100)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
