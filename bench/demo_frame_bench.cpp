// Frames of the demo (data/demo) drawn headless on the OpenGL device: the
// application started in-process on a copy of the demo's data directory,
// SDL's offscreen video driver and Mesa's software renderer, one frame
// step per iteration. The clock the game reads is stepped by hand (ten
// microseconds a frame), so the demo never reaches its timed quit and
// every frame does the same work; the frame's present is timed on the wall
// clock through the application's frame trace. Reported: frames per second
// (items_per_second) and the share of the frame spent in present; the
// closing line gives the medians.
#include "application/application.h"
#include "application/context.h"
#include "bench/support/ratio_reporter.h"
#include "platform/system/c_heap.h"
#include "script/script_rte.h"
#include "utility/high_resolution_counter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

using demo_clock = std::chrono::steady_clock;

// A copy of the demo's data directory (its script writes files into it).
struct DemoDataCopy
{
    DemoDataCopy()
    {
        std::string pattern = (fs::temp_directory_path() / "pelm_demo_frame_bench_XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        root = pattern;
        fs::copy(fs::path(PELM_SOURCE_DIR) / "data" / "demo", root, fs::copy_options::recursive);
    }
    ~DemoDataCopy()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
};

void BM_DemoFrame(benchmark::State& state)
{
    DemoDataCopy data;
    tvx::ManualCounterSource game_clock;
    tvx::data_root = data.root.string() + "/";
    tvx::script::ScriptRTE::forget_directory_trees();
    auto app = std::make_unique<tvx::Application>();
    if (!app->init()) {
        state.SkipWithError("the application did not start on the demo data");
        return;
    }
    demo_clock::time_point present_started{};
    demo_clock::duration in_present{};
    app->set_frame_trace([&](std::string_view step) {
        if (step == "present") {
            present_started = demo_clock::now();
        } else if (present_started != demo_clock::time_point{}) {
            in_present += demo_clock::now() - present_started;
            present_started = {};
        }
    });
    app->start_main_script("main", "main");
    // The first frames make the device resources.
    for (int i = 0; i < 5; ++i) {
        game_clock.advance_seconds(1e-5);
        app->update();
    }
    in_present = {};
    const demo_clock::time_point started = demo_clock::now();
    for (auto _ : state) {
        game_clock.advance_seconds(1e-5);
        if (app->update()) {
            state.SkipWithError("the demo quit");
            break;
        }
    }
    const double total = std::chrono::duration<double>(demo_clock::now() - started).count();
    state.SetItemsProcessed(std::int64_t(state.iterations()));
    state.counters["present_share"] = total > 0 ? std::chrono::duration<double>(in_present).count() / total : 0.0;
    app.reset();
}

BENCHMARK(BM_DemoFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Keeps the medians of the frame rate and of the present share.
class DemoFrameReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            const auto rate = run.counters.find("items_per_second");
            const auto share = run.counters.find("present_share");
            if (rate != run.counters.end())
                frames_per_second_ = rate->second.value;
            if (share != run.counters.end())
                present_share_ = share->second.value;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        if (frames_per_second_ > 0)
            std::printf("demo frame: %.1f frames/s, present %.1f%% of the frame time\n", frames_per_second_,
                        100.0 * present_share_);
    }

  private:
    double frames_per_second_ = 0;
    double present_share_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    // Headless: SDL's offscreen driver on Mesa's software renderer, unless
    // the caller chose otherwise.
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("PELM_NO_DIALOGS", "1", 0);
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    plat::keep_large_blocks_in_c_heap();
    DemoFrameReporter reporter;
    bench_support::run_and_shut_down(reporter);
    return 0;
}
