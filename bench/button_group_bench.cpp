// The per-update work of a movie's button group over a grid of 400 buttons
// (20 x 20, 10 x 10 units each) in pointer mode and in controller mode.
//
// BM_ButtonGroupPointer moves the pointer to another button every update:
// the group rebuilds its selectable list, hit-tests every button (their
// matrices do not change, so no inverse is recomputed) and moves the hover.
// BM_ButtonGroupNavigate presses "right" every update: a grid search along
// the focused button's row with wrap-around.

#include "gui/button.h"
#include "gui/button_group.h"
#include "gui/handle.h"
#include "gui/movie.h"
#include "gui/movie_definition.h"
#include "input/input_controller.h"
#include "utility/xml_document.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int bench_button_columns = 20;
constexpr int bench_button_rows = 20;

class BenchButtonPad : public tvx::InputController
{
  public:
    BenchButtonPad()
    {
        for (const char* name : {"0", "up", "down", "left", "right"})
            set_button_name(add_button_record(), tvx::script::idstring(name));
    }
    std::string type() override { return "bench"; }
    std::string name() override { return "bench pad"; }
};

struct BenchButtonMovie
{
    BenchButtonMovie()
    {
        std::string xml = "<movie name='bench'>";
        for (int row = 0; row < bench_button_rows; ++row) {
            for (int column = 0; column < bench_button_columns; ++column) {
                xml += "<button name='b" + std::to_string(row * bench_button_columns + column) + "' at='" +
                       std::to_string(column * 10) + " " + std::to_string(row * 10) + "' size='10 10'/>";
            }
        }
        xml += "</movie>";
        tvx::XMLDocument document;
        document.parse_memory(xml);
        definition.parse(document.root());
        movie = std::make_unique<gui::Movie>(definition, nullptr);
        movie->start();
        for (int i = 0; i < bench_button_rows * bench_button_columns; ++i) {
            gui::Object* object = movie->object_namespace().get_object("b" + std::to_string(i), nullptr);
            if (object == nullptr)
                return;
            object->show();
            object->update();
        }
        complete = movie->button_group() != nullptr;
    }
    ~BenchButtonMovie()
    {
        movie.reset();
        gui::Graveyard::instance().empty();
    }

    gui::MovieDefinition definition;
    std::unique_ptr<gui::Movie> movie;
    bool complete = false;
};

void BM_ButtonGroupPointer(benchmark::State& state)
{
    BenchButtonMovie bench;
    if (!bench.complete) {
        state.SkipWithError("movies make no buttons");
        return;
    }
    gui::ButtonGroup& group = *bench.movie->button_group();
    group.set_pointer_mode(true);
    int step = 0;
    for (auto _ : state) {
        step = (step + 7) % (bench_button_rows * bench_button_columns);
        const float x = static_cast<float>(step % bench_button_columns) * 10.0f + 5.0f;
        const float y = static_cast<float>(step / bench_button_columns) * 10.0f + 5.0f;
        group.set_pointer_position(tvx::Vector3{x, y, 0.0f});
        group.update();
        benchmark::DoNotOptimize(group.current());
    }
}
BENCHMARK(BM_ButtonGroupPointer);

void BM_ButtonGroupNavigate(benchmark::State& state)
{
    BenchButtonMovie bench;
    if (!bench.complete) {
        state.SkipWithError("movies make no buttons");
        return;
    }
    gui::ButtonGroup& group = *bench.movie->button_group();
    BenchButtonPad pad;
    const std::vector<std::uint32_t> no_activation;
    const std::int32_t right = pad.button_index(tvx::script::idstring("right"));
    group.update();
    for (auto _ : state) {
        group.update();
        group.on_button_pressed(&pad, right, no_activation);
        benchmark::DoNotOptimize(group.current());
    }
}
BENCHMARK(BM_ButtonGroupNavigate);

} // namespace

BENCHMARK_MAIN();
