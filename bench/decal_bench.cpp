// Projecting 1,000 decals onto a floor mesh of 100,352 triangles: the
// surface shape's tree finds the triangles under each decal's box, the
// projector maps and clips them and a producer keeps them. The time per
// decal is printed, and beside it the ratio against handing every triangle
// of the mesh to the projector (measured over 20 decals).

#include "render_setup/decal_producer.h"

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::Vector3;

constexpr int decal_bench_grid = 224; // 2 x 224 x 224 = 100,352 triangles
constexpr int decal_bench_decals = 1000;
constexpr int decal_bench_scan_decals = 20;

const tvx::DecalSurfaceShape& decal_bench_floor()
{
    static const tvx::DecalSurfaceShape shape = [] {
        std::vector<tvx::decal_producer::Triangle> triangles;
        const float h = decal_bench_grid * 0.5f;
        for (int y = 0; y < decal_bench_grid; ++y)
            for (int x = 0; x < decal_bench_grid; ++x) {
                // A gentle swell, so that the floor is not one plane.
                auto at = [&](int i, int j) {
                    const float fx = float(i) - h, fy = float(j) - h;
                    return Vector3{fx, fy, 0.3f * std::sin(fx * 0.2f) * std::cos(fy * 0.15f)};
                };
                const Vector3 a = at(x, y), b = at(x + 1, y), c = at(x + 1, y + 1), d = at(x, y + 1);
                triangles.push_back({{a, b, c}});
                triangles.push_back({{a, c, d}});
            }
        return tvx::DecalSurfaceShape(std::move(triangles));
    }();
    return shape;
}

Vector3 decal_bench_hit(int i)
{
    const float f = float(i);
    const float reach = decal_bench_grid * 0.45f;
    return {std::sin(f * 12.9898f) * reach, std::cos(f * 78.233f) * reach, 0.5f};
}

// Every triangle of the shape, for the comparison.
struct DecalBenchEverything : tvx::Collector<tvx::decal_producer::Triangle>
{
    tvx::Collector<tvx::decal_producer::Triangle>* next = nullptr;
    void take(const tvx::decal_producer::Triangle& t) override { next->take(t); }
};

void decal_bench_project(benchmark::State& state, bool use_tree, int decals)
{
    const tvx::DecalSurfaceShape& floor = decal_bench_floor();
    const tvx::Matrix4 world = tvx::Matrix4::identity();
    tvx::DecalProducer producer(decal_bench_decals, decal_bench_decals, 1 << 30, 0.0f);
    tvx::DecalProjector projector;
    projector.size_min = {2, 2, 2};
    projector.size_max = {4, 4, 4};
    projector.output = &producer;
    tvx::DecalAppearance appearance;
    appearance.sustain = 1000.0f;
    std::uint64_t triangles = 0;
    for (auto _ : state) {
        producer.clear();
        for (int i = 0; i < decals; ++i) {
            const Vector3 hit = decal_bench_hit(i);
            projector.setup(nullptr, hit, {0, 0, -1}, {0, 1, 0}, (i * 7919) % 32768);
            Vector3 maximum, minimum;
            projector.query_bounds(maximum, minimum);
            producer.begin_decal(nullptr, appearance, hit);
            if (use_tree) {
                floor.query(minimum, maximum, world, projector);
            } else {
                for (const auto& t : floor.triangles())
                    projector.take(t);
            }
            producer.end_decal();
        }
        triangles = producer.triangle_count();
        benchmark::DoNotOptimize(triangles);
    }
    state.counters["decal_triangles"] = double(triangles);
    state.counters["decals"] = double(decals);
}

void BM_DecalProjection(benchmark::State& state)
{
    decal_bench_project(state, true, decal_bench_decals);
}
BENCHMARK(BM_DecalProjection)->Unit(benchmark::kMillisecond);

void BM_DecalProjectionEveryTriangle(benchmark::State& state)
{
    // A full scan of the mesh per decal is slow: 20 decals stand for it.
    decal_bench_project(state, false, decal_bench_scan_decals);
}
BENCHMARK(BM_DecalProjectionEveryTriangle)->Unit(benchmark::kMillisecond)->Iterations(1);

class DecalBenchReporter : public bench_support::TimeKeepingReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        TimeKeepingReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration ||
                (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median"))
                // Milliseconds per batch of decals to microseconds per decal.
                per_decal_[run.run_name.str()] =
                    run.GetAdjustedCPUTime() * 1000.0 /
                    (run.run_name.str().find("EveryTriangle") != std::string::npos ? decal_bench_scan_decals
                                                                                     : decal_bench_decals);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const auto& [name, us] : per_decal_)
            std::printf("%s: %.2f us per decal (%d triangles in the mesh)\n", name.c_str(), us,
                        2 * decal_bench_grid * decal_bench_grid);
        const auto scan = per_decal_.find("BM_DecalProjectionEveryTriangle/iterations:1");
        const auto tree = per_decal_.find("BM_DecalProjection");
        if (scan != per_decal_.end() && tree != per_decal_.end() && tree->second > 0)
            std::printf("ratio full scan / tree query per decal: %.1f\n", scan->second / tree->second);
    }

  private:
    std::map<std::string, double> per_decal_;
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    DecalBenchReporter reporter;
    bench_support::run_and_shut_down(reporter);
    return 0;
}
