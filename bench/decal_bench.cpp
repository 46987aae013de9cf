// Projecting 1,000 decals onto a floor mesh of 100,352 triangles: the
// surface shape's tree finds the triangles under each decal's box, the
// projector maps and clips them and a producer keeps them. The time per
// decal is printed, and beside it the ratio against handing every triangle
// of the mesh to the projector (measured over 20 decals).
//
// The peer a user would reach for finds the triangles with Bullet's own
// triangle-mesh tree (btBvhTriangleMeshShape over the same triangles, built
// once as the surface shape is) and hands them to the same projector and
// producer. Before the runs both are checked to give every decal the same
// number of triangles (the runs fail otherwise); the ratio is printed last.

#include "render_setup/decal_producer.h"

#include <BulletCollision/CollisionShapes/btBvhTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btTriangleCallback.h>
#include <BulletCollision/CollisionShapes/btTriangleMesh.h>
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

// The same floor in Bullet's triangle-mesh tree (built once, as the
// surface shape is).
struct DecalBenchBulletFloor
{
    DecalBenchBulletFloor()
    {
        for (const auto& t : decal_bench_floor().triangles())
            mesh.addTriangle(btVector3(t.points[0].x, t.points[0].y, t.points[0].z),
                             btVector3(t.points[1].x, t.points[1].y, t.points[1].z),
                             btVector3(t.points[2].x, t.points[2].y, t.points[2].z));
        shape = std::make_unique<btBvhTriangleMeshShape>(&mesh, true);
    }
    btTriangleMesh mesh{true, false};
    std::unique_ptr<btBvhTriangleMeshShape> shape;
};

const DecalBenchBulletFloor& decal_bench_bullet_floor()
{
    static const DecalBenchBulletFloor* floor = new DecalBenchBulletFloor();
    return *floor;
}

// Hands each triangle Bullet finds to the projector.
struct DecalBenchBulletCallback : btTriangleCallback
{
    tvx::Collector<tvx::decal_producer::Triangle>* next = nullptr;
    void processTriangle(btVector3* t, int, int) override
    {
        next->take({{Vector3{float(t[0].x()), float(t[0].y()), float(t[0].z())},
                     Vector3{float(t[1].x()), float(t[1].y()), float(t[1].z())},
                     Vector3{float(t[2].x()), float(t[2].y()), float(t[2].z())}}});
    }
};

enum class DecalBenchSearch
{
    Tree,          // the surface shape's tree
    EveryTriangle, // every triangle of the mesh
    Bullet         // Bullet's triangle-mesh tree
};

// Projects decals 0..decals-1 into the producer (cleared first); writes
// each decal's triangle count into counts when given.
void decal_bench_project_once(DecalBenchSearch search, int decals, tvx::DecalProducer& producer,
                              tvx::DecalProjector& projector, std::vector<std::uint32_t>* counts)
{
    const tvx::DecalSurfaceShape& floor = decal_bench_floor();
    const tvx::Matrix4 world = tvx::Matrix4::identity();
    DecalBenchBulletCallback bullet;
    bullet.next = &projector;
    tvx::DecalAppearance appearance;
    appearance.sustain = 1000.0f;
    producer.clear();
    for (int i = 0; i < decals; ++i) {
        const Vector3 hit = decal_bench_hit(i);
        projector.setup(nullptr, hit, {0, 0, -1}, {0, 1, 0}, (i * 7919) % 32768);
        Vector3 maximum, minimum;
        projector.query_bounds(maximum, minimum);
        const std::uint32_t before = producer.triangle_count();
        producer.begin_decal(nullptr, appearance, hit);
        if (search == DecalBenchSearch::Tree) {
            floor.query(minimum, maximum, world, projector);
        } else if (search == DecalBenchSearch::Bullet) {
            decal_bench_bullet_floor().shape->processAllTriangles(&bullet,
                                                                  btVector3(minimum.x, minimum.y, minimum.z),
                                                                  btVector3(maximum.x, maximum.y, maximum.z));
        } else {
            for (const auto& t : floor.triangles())
                projector.take(t);
        }
        producer.end_decal();
        if (counts != nullptr)
            counts->push_back(producer.triangle_count() - before);
    }
}

struct DecalBenchRig
{
    DecalBenchRig() : producer(decal_bench_decals, decal_bench_decals, 1 << 30, 0.0f)
    {
        projector.size_min = {2, 2, 2};
        projector.size_max = {4, 4, 4};
        projector.output = &producer;
    }
    tvx::DecalProducer producer;
    tvx::DecalProjector projector;
};

// Empty when the tree, Bullet and (for the first decals) the full scan give
// every decal the same number of triangles (checked once); otherwise where
// they part.
const std::string& decal_bench_difference()
{
    static const std::string difference = []() -> std::string {
        std::vector<std::uint32_t> tree, bullet, scan;
        DecalBenchRig rig;
        decal_bench_project_once(DecalBenchSearch::Tree, decal_bench_decals, rig.producer, rig.projector,
                                 &tree);
        decal_bench_project_once(DecalBenchSearch::Bullet, decal_bench_decals, rig.producer, rig.projector,
                                 &bullet);
        decal_bench_project_once(DecalBenchSearch::EveryTriangle, decal_bench_scan_decals, rig.producer,
                                 rig.projector, &scan);
        std::uint64_t total = 0;
        for (int i = 0; i < decal_bench_decals; ++i) {
            const auto d = std::size_t(i);
            if (tree[d] != bullet[d] || (d < scan.size() && tree[d] != scan[d]))
                return "decal " + std::to_string(i) + ": the tree gives " + std::to_string(tree[d]) +
                       " triangles, Bullet's tree " + std::to_string(bullet[d]) +
                       (d < scan.size() ? ", the full scan " + std::to_string(scan[d]) : std::string());
            total += tree[d];
        }
        if (total == 0)
            return "no decal got a triangle";
        std::printf("all sides: the same triangles per decal (%llu for %d decals)\n",
                    static_cast<unsigned long long>(total), decal_bench_decals);
        return {};
    }();
    return difference;
}

void decal_bench_project(benchmark::State& state, DecalBenchSearch search, int decals)
{
    if (!decal_bench_difference().empty()) {
        state.SkipWithError(decal_bench_difference().c_str());
        return;
    }
    DecalBenchRig rig;
    std::uint64_t triangles = 0;
    for (auto _ : state) {
        decal_bench_project_once(search, decals, rig.producer, rig.projector, nullptr);
        triangles = rig.producer.triangle_count();
        benchmark::DoNotOptimize(triangles);
    }
    state.counters["decal_triangles"] = double(triangles);
    state.counters["decals"] = double(decals);
}

void BM_DecalProjection(benchmark::State& state)
{
    decal_bench_project(state, DecalBenchSearch::Tree, decal_bench_decals);
}
BENCHMARK(BM_DecalProjection)->Unit(benchmark::kMillisecond);

void BM_DecalProjectionBulletTree(benchmark::State& state)
{
    decal_bench_project(state, DecalBenchSearch::Bullet, decal_bench_decals);
}
BENCHMARK(BM_DecalProjectionBulletTree)->Unit(benchmark::kMillisecond);

void BM_DecalProjectionEveryTriangle(benchmark::State& state)
{
    // A full scan of the mesh per decal is slow: 20 decals stand for it.
    decal_bench_project(state, DecalBenchSearch::EveryTriangle, decal_bench_scan_decals);
}
BENCHMARK(BM_DecalProjectionEveryTriangle)->Unit(benchmark::kMillisecond)->Iterations(1);

class DecalBenchReporter : public bench_support::TimeKeepingReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        TimeKeepingReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (!run.error_occurred &&
                (run.run_type == Run::RT_Iteration ||
                 (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")))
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
        print_ratio_with_noise(
            "1,000 decals on 100,352 triangles, surface tree / Bullet's triangle-mesh tree",
            "BM_DecalProjection", "BM_DecalProjectionBulletTree");
    }

  private:
    std::map<std::string, double> per_decal_;
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    decal_bench_difference();
    DecalBenchReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
