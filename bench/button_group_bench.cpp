// The per-update work of a movie's button group over a grid of 400 buttons
// (20 x 20, 10 x 10 units each) in pointer mode and in controller mode.
//
// BM_ButtonGroupPointer moves the pointer to another button every update:
// the group rebuilds its selectable list, hit-tests every button (their
// matrices do not change, so no inverse is recomputed) and moves the hover.
// BM_ButtonGroupNavigate presses "right" every update: a grid search along
// the focused button's row with wrap-around.
//
// Beside each, a plain loop over a flat array of the same 400 rectangles
// doing the same work (a selectable list rebuilt, every rectangle tested, the
// nearest hit kept; the row searched for the next cell with wrap-around).
// Before the runs both sides are checked to pick the same button at every
// step (the runs fail otherwise); the ratios are printed last.

#include "gui/button.h"
#include "gui/button_group.h"
#include "gui/handle.h"
#include "gui/movie.h"
#include "gui/movie_definition.h"
#include "input/input_controller.h"
#include "utility/xml_document.h"

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <cstdio>
#include <limits>
#include <map>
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
        movie = std::make_unique<gui::Movie>(definition, nullptr, gui::Graveyard::instance());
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

    // The index of a button of the grid; -1 for null or another object.
    int index_of(const gui::Button* button) const
    {
        if (button == nullptr)
            return -1;
        for (int i = 0; i < bench_button_rows * bench_button_columns; ++i)
            if (movie->object_namespace().get_object("b" + std::to_string(i), nullptr) ==
                static_cast<const gui::Object*>(button))
                return i;
        return -1;
    }

    gui::MovieDefinition definition;
    std::unique_ptr<gui::Movie> movie;
    bool complete = false;
};

// The pointer position of the update at step (the same walk on both sides).
tvx::Vector3 bench_button_pointer(int step)
{
    return tvx::Vector3{static_cast<float>(step % bench_button_columns) * 10.0f + 5.0f,
                        static_cast<float>(step / bench_button_columns) * 10.0f + 5.0f, 0.0f};
}

// The plain side: the same buttons as a flat array of rectangles.
struct PlainButton
{
    float x0, y0, x1, y1;
    float depth;
    bool selectable;
};

struct PlainButtonGrid
{
    PlainButtonGrid()
    {
        for (int row = 0; row < bench_button_rows; ++row)
            for (int column = 0; column < bench_button_columns; ++column) {
                const float x = static_cast<float>(column * 10), y = static_cast<float>(row * 10);
                buttons.push_back(PlainButton{x, y, x + 10.0f, y + 10.0f, 0.0f, true});
            }
    }

    // One pointer update: the selectable list rebuilt, every button tested
    // (strictly inside), the nearest hit kept.
    int pointer_update(const tvx::Vector3& p)
    {
        selectable.clear();
        for (int i = 0; i < static_cast<int>(buttons.size()); ++i)
            if (buttons[static_cast<std::size_t>(i)].selectable)
                selectable.push_back(i);
        int winner = -1;
        float best_depth = std::numeric_limits<float>::max();
        for (const int i : selectable) {
            const PlainButton& b = buttons[static_cast<std::size_t>(i)];
            if (p.x > b.x0 && p.x < b.x1 && p.y > b.y0 && p.y < b.y1 && b.depth < best_depth) {
                winner = i;
                best_depth = b.depth;
            }
        }
        current = winner;
        return winner;
    }

    // One press of "right": the next cell along the current button's row,
    // wrapping to the row's first.
    int navigate_right()
    {
        selectable.clear();
        for (int i = 0; i < static_cast<int>(buttons.size()); ++i)
            if (buttons[static_cast<std::size_t>(i)].selectable)
                selectable.push_back(i);
        if (current < 0) {
            current = selectable.empty() ? -1 : selectable.front();
            return current;
        }
        const PlainButton& from = buttons[static_cast<std::size_t>(current)];
        int best = -1;
        float best_x = 0.0f;
        for (const int i : selectable) {
            const PlainButton& b = buttons[static_cast<std::size_t>(i)];
            if (i == current || b.y0 != from.y0)
                continue;
            const bool better = best < 0 || (best_x > from.x0 ? (from.x0 < b.x0 && b.x0 < best_x)
                                                              : (b.x0 > from.x0 || b.x0 < best_x));
            if (better) {
                best = i;
                best_x = b.x0;
            }
        }
        if (best >= 0)
            current = best;
        return current;
    }

    std::vector<PlainButton> buttons;
    std::vector<int> selectable;
    int current = -1;
};

// Empty when the group and the plain loop pick the same button at every
// step of both walks (checked once); otherwise where they part.
const std::string& bench_button_difference()
{
    static const std::string difference = []() -> std::string {
        constexpr int steps = bench_button_rows * bench_button_columns;
        {
            BenchButtonMovie bench;
            if (!bench.complete)
                return "movies make no buttons";
            gui::ButtonGroup& group = *bench.movie->button_group();
            group.set_pointer_mode(true);
            PlainButtonGrid plain;
            int step = 0;
            for (int k = 0; k < steps; ++k) {
                step = (step + 7) % steps;
                group.set_pointer_position(bench_button_pointer(step));
                group.update();
                const int engine = bench.index_of(group.current());
                const int expected = plain.pointer_update(bench_button_pointer(step));
                if (engine != expected)
                    return "pointer step " + std::to_string(k) + ": the group picks button " +
                           std::to_string(engine) + ", the plain loop " + std::to_string(expected);
            }
        }
        {
            BenchButtonMovie bench;
            gui::ButtonGroup& group = *bench.movie->button_group();
            BenchButtonPad pad;
            const std::vector<std::uint32_t> no_activation;
            const std::int32_t right = pad.button_index(tvx::script::idstring("right"));
            group.update();
            PlainButtonGrid plain;
            plain.navigate_right(); // the first selectable button, as the group's update picks it
            for (int k = 0; k < steps; ++k) {
                group.update();
                group.on_button_pressed(&pad, right, no_activation);
                const int engine = bench.index_of(group.current());
                const int expected = plain.navigate_right();
                if (engine != expected)
                    return "press " + std::to_string(k) + " of right: the group picks button " +
                           std::to_string(engine) + ", the plain loop " + std::to_string(expected);
            }
        }
        std::printf("both sides pick the same button at each of %d pointer moves and %d presses of right\n",
                    steps, steps);
        return {};
    }();
    return difference;
}

void BM_ButtonGroupPointer(benchmark::State& state)
{
    if (!bench_button_difference().empty()) {
        state.SkipWithError(bench_button_difference().c_str());
        return;
    }
    BenchButtonMovie bench;
    gui::ButtonGroup& group = *bench.movie->button_group();
    group.set_pointer_mode(true);
    int step = 0;
    for (auto _ : state) {
        step = (step + 7) % (bench_button_rows * bench_button_columns);
        group.set_pointer_position(bench_button_pointer(step));
        group.update();
        benchmark::DoNotOptimize(group.current());
    }
}
BENCHMARK(BM_ButtonGroupPointer);

void BM_PlainButtonPointer(benchmark::State& state)
{
    if (!bench_button_difference().empty()) {
        state.SkipWithError(bench_button_difference().c_str());
        return;
    }
    PlainButtonGrid plain;
    int step = 0;
    for (auto _ : state) {
        step = (step + 7) % (bench_button_rows * bench_button_columns);
        benchmark::DoNotOptimize(plain.pointer_update(bench_button_pointer(step)));
    }
}
BENCHMARK(BM_PlainButtonPointer);

void BM_ButtonGroupNavigate(benchmark::State& state)
{
    if (!bench_button_difference().empty()) {
        state.SkipWithError(bench_button_difference().c_str());
        return;
    }
    BenchButtonMovie bench;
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

void BM_PlainButtonNavigate(benchmark::State& state)
{
    if (!bench_button_difference().empty()) {
        state.SkipWithError(bench_button_difference().c_str());
        return;
    }
    PlainButtonGrid plain;
    plain.navigate_right();
    for (auto _ : state)
        benchmark::DoNotOptimize(plain.navigate_right());
}
BENCHMARK(BM_PlainButtonNavigate);

class ButtonGroupRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio_with_noise("pointer update of 400 buttons, button group / plain loop",
                               "BM_ButtonGroupPointer", "BM_PlainButtonPointer");
        print_ratio_with_noise("press of right in a 20 x 20 grid, button group / plain loop",
                               "BM_ButtonGroupNavigate", "BM_PlainButtonNavigate");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    bench_button_difference();
    ButtonGroupRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
