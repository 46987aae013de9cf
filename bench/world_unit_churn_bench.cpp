// The demo's World under the soak's unit churn: the drop level (a fixed
// slab, three crates) loaded from a copy of data/demo, walkers of the
// demo's unit type with their scene model, state machine and capsule mover.
// Every 4 frames the next of 8 spawn points, 60 units apart (closer than two
// separation distances), gets a new walker that plays "walk", and the one
// there before is deleted; the live ones step half a unit a frame. The
// baseline is the same World with one walker at each point for the whole
// run, stepping the same way. One iteration is one frame of 1/60 s (the
// physics world steps at 30 per second, as the demo's does).
//
// Reported per benchmark: the time of a frame, and the engine heap and the
// C heap in use at the start and at the end of the run (after a warm-up
// that fills every spawn point), with their growth per 1,000 frames: the
// churn must leave memory flat. The closing lines give the ratio of the
// frame times and the heap figures of the last runs.
#include "animation/animation_definitions.h"
#include "animation/state_machine_instance.h"
#include "bench/support/ratio_reporter.h"
#include "physics/body_template.h"
#include "render/recording_render_device.h"
#include "render/render_system.h"
#include "scene_models/scene_model_loader.h"
#include "utility/disk_file_system.h"
#include "utility/heap.h"
#include "script/libraries/timer_manager.h"
#include "utility/virtual_file_system.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/world.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using tvx::Vector3;
using tvx::script::idstring;

constexpr float churn_bench_step = 1.0f / 60.0f;
constexpr int churn_bench_frames = 20000;
constexpr int churn_bench_warm_up = 400;
constexpr int churn_bench_points = 8;

// A copy of the demo's data directory: nothing is read from, or written
// beside, the source tree's files.
struct ChurnBenchData
{
    ChurnBenchData()
    {
        std::string pattern = (fs::temp_directory_path() / "pelm_world_unit_churn_bench_XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        root = pattern;
        fs::copy(fs::path(PELM_SOURCE_DIR) / "data" / "demo", root, fs::copy_options::recursive);
    }
    ~ChurnBenchData()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
};

// Bytes in use in the engine heap (what operator new takes when the heap
// hook is built in).
std::int64_t churn_bench_engine_heap()
{
    std::ostream discard(nullptr);
    return tvx::dump_heap_statistics(discard, 0);
}

// Bytes in use in the C library's heap (Bullet's and the C runtime's own
// blocks).
std::int64_t churn_bench_c_heap()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

class ChurnBenchWorld
{
  public:
    explicit ChurnBenchWorld(bool churning) : churning_(churning)
    {
        vfs_.mount("", new tvx::DiskFileSystem(data_.root.string()), true);
        system_.device_holder().set_device(&device_);
        animations_.load_anim_defs("data/anims/walker_defs.xml", nullptr);
        animations_.load_state_machines("data/anims/walker_machines.xml", nullptr);
        database_.create("data/units");
        world_ = std::make_unique<tvx::World>(
            "data\\textures\\world\\",
            tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}, nullptr, &animations_});
        world_->set_wall_clock([] { return 0.0; });
        world_->set_physics_rate(30);
        world_->set_unit_database(&database_);
        world_->unit_manager().factory().set_loader(
            std::make_unique<tvx::SceneModelLoader>(tvx::SceneModelLoader::Settings{}));
        world_->load_world("data/worlds/drop.xml");
        tvx::TimerManager::instance()->game().reset();
        if (!churning_)
            for (int point = 0; point < churn_bench_points; ++point)
                units_[point] = spawn(point);
    }
    ~ChurnBenchWorld()
    {
        world_.reset();
        system_.device_holder().set_device(nullptr);
    }
    ChurnBenchWorld(const ChurnBenchWorld&) = delete;
    ChurnBenchWorld& operator=(const ChurnBenchWorld&) = delete;

    // What is missing for the run; empty when the World holds the level and
    // walkers spawn.
    std::string problem() const
    {
        if (world_->body(idstring("crate_1")) == nullptr)
            return "the drop level did not load";
        if (database_.get_unit_data(idstring("walker")) == nullptr)
            return "the walker unit type did not load";
        return {};
    }

    void frame()
    {
        if (churning_ && frame_ % 4 == 0) {
            const int point = (frame_ / 4) % churn_bench_points;
            if (units_[point] != nullptr)
                world_->delete_unit(*units_[point]);
            units_[point] = spawn(point);
        }
        const float step = (frame_ / 30) % 2 == 1 ? -0.5f : 0.5f;
        for (tvx::Unit* unit : units_)
            if (unit != nullptr)
                unit->move({step, 0.0f, 0.0f});
        tvx::TimerManager::instance()->game().update(churn_bench_step);
        tvx::TimerManager::instance()->game_animation().update(churn_bench_step);
        world_->update(churn_bench_step);
        // The stand-in device logs every call; what it logs is no part of
        // the World's memory.
        device_.clear_events();
        ++frame_;
    }

    std::size_t unit_count() const { return world_->unit_manager().all_units().size(); }

  private:
    tvx::Unit* spawn(int point)
    {
        const Vector3 at{20150.0f + float(point % 4) * 60.0f, -300.0f + float(point / 4) * 150.0f, 0.0f};
        tvx::Unit* unit = world_->spawn_unit(idstring("walker"), at, tvx::GQuat(), {});
        if (unit != nullptr && unit->state_machine() != nullptr)
            unit->state_machine()->play(idstring("walk"));
        return unit;
    }

    ChurnBenchData data_;
    tvx::VirtualFileSystem vfs_;
    tvx::RecordingRenderDevice device_;
    tvx::RenderSystem system_;
    tvx::BodyTemplateDatabase templates_;
    tvx::UnitDatabase database_;
    tvx::AnimationDefinitionDatabase animations_;
    std::unique_ptr<tvx::World> world_;
    bool churning_;
    int frame_ = 0;
    std::array<tvx::Unit*, churn_bench_points> units_{};
};

void run_world_frames(benchmark::State& state, bool churning)
{
    ChurnBenchWorld world(churning);
    if (const std::string problem = world.problem(); !problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
    }
    for (int i = 0; i < churn_bench_warm_up; ++i)
        world.frame();
    if (world.unit_count() != churn_bench_points) {
        state.SkipWithError("the walkers did not spawn");
        return;
    }
    const std::int64_t engine_start = churn_bench_engine_heap();
    const std::int64_t c_start = churn_bench_c_heap();
    for (auto _ : state)
        world.frame();
    const std::int64_t engine_end = churn_bench_engine_heap();
    const std::int64_t c_end = churn_bench_c_heap();
    const double thousands = static_cast<double>(state.iterations()) / 1000.0;
    state.counters["engine_heap_start"] = static_cast<double>(engine_start);
    state.counters["engine_heap_end"] = static_cast<double>(engine_end);
    state.counters["engine_heap_growth_per_1k"] = static_cast<double>(engine_end - engine_start) / thousands;
    state.counters["c_heap_start"] = static_cast<double>(c_start);
    state.counters["c_heap_end"] = static_cast<double>(c_end);
    state.counters["c_heap_growth_per_1k"] = static_cast<double>(c_end - c_start) / thousands;
    state.counters["units"] = static_cast<double>(world.unit_count());
}

void BM_WorldFrameWithUnitChurn(benchmark::State& state)
{
    run_world_frames(state, true);
}

void BM_WorldFrameWithoutUnitChurn(benchmark::State& state)
{
    run_world_frames(state, false);
}

BENCHMARK(BM_WorldFrameWithUnitChurn)->Unit(benchmark::kMicrosecond)->Iterations(churn_bench_frames);
BENCHMARK(BM_WorldFrameWithoutUnitChurn)->Unit(benchmark::kMicrosecond)->Iterations(churn_bench_frames);

// The ratio of the frame times, then the heap figures of each side's last
// run (or median, with repetitions).
class ChurnBenchReporter : public bench_support::TimeKeepingReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        TimeKeepingReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            std::map<std::string, double>& kept = counters_[run.run_name.function_name];
            for (const auto& [name, counter] : run.counters)
                kept[name] = counter.value;
        }
    }
    void Finalize() override
    {
        TimeKeepingReporter::Finalize();
        print_ratio_with_noise("frame with churn / without", "BM_WorldFrameWithUnitChurn/iterations:20000",
                               "BM_WorldFrameWithoutUnitChurn/iterations:20000");
        for (const auto& [name, kept] : counters_) {
            // Captured by reference through a name of its own: clang 14
            // cannot capture a structured binding.
            const auto& counters = kept;
            auto value = [&counters](const char* key) {
                const auto found = counters.find(key);
                return found != counters.end() ? found->second : 0.0;
            };
            std::printf(
                "%s: engine heap %.0f -> %.0f bytes (%+.0f per 1000 frames), C heap %.0f -> %.0f bytes "
                "(%+.0f per 1000 frames), %.0f units\n",
                name.c_str(), value("engine_heap_start"), value("engine_heap_end"),
                value("engine_heap_growth_per_1k"), value("c_heap_start"), value("c_heap_end"),
                value("c_heap_growth_per_1k"), value("units"));
        }
    }

  private:
    std::map<std::string, std::map<std::string, double>> counters_;
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    ChurnBenchReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
