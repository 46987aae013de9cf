// The collision tree of a 100,000-triangle mesh: building it against
// loading it from its cache file (through the virtual file system, with the
// header, fingerprint and node checks of every load). The ratio (CPU time,
// medians of interleaved repetitions) is printed at the end.
#include "bench/support/ratio_reporter.h"
#include "physics/mopp_cache.h"
#include "utility/disk_file_system.h"
#include "utility/virtual_file_system.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// 250 x 200 quads of a rolling terrain: 100,000 triangles, 50,451 vertices.
struct CollisionTreeBenchMesh
{
    std::vector<float> positions;
    std::vector<std::uint16_t> indices;

    CollisionTreeBenchMesh()
    {
        const int nx = 250, nz = 200;
        for (int z = 0; z <= nz; ++z)
            for (int x = 0; x <= nx; ++x) {
                positions.push_back(x * 50.0f);
                positions.push_back(((x * 37 + z * 11) % 23) * 4.0f);
                positions.push_back(z * 50.0f);
            }
        for (int z = 0; z < nz; ++z)
            for (int x = 0; x < nx; ++x) {
                const auto a = static_cast<std::uint16_t>(z * (nx + 1) + x);
                const auto b = static_cast<std::uint16_t>(a + nx + 1);
                indices.insert(indices.end(), {a, static_cast<std::uint16_t>(a + 1), b});
                indices.insert(indices.end(),
                               {static_cast<std::uint16_t>(a + 1), static_cast<std::uint16_t>(b + 1), b});
            }
    }

    plat::physics::TriangleMeshView view() const
    {
        plat::physics::TriangleMeshView v;
        v.positions = reinterpret_cast<const std::uint8_t*>(positions.data());
        v.vertex_count = static_cast<int>(positions.size() / 3);
        v.indices = indices.data();
        v.triangle_count = static_cast<int>(indices.size() / 3);
        return v;
    }
};

struct CollisionTreeBenchData
{
    std::string base;
    CollisionTreeBenchMesh mesh;
    tvx::VirtualFileSystem vfs;

    CollisionTreeBenchData()
    {
        std::string pattern = (fs::temp_directory_path() / "pelm_collision_tree_bench_XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        base = pattern;
        fs::create_directories(base + "/models");
        std::ofstream(base + "/models/terrain.tarvex") << "source";
        vfs.mount("", new tvx::DiskFileSystem(base), true);
        // Writes the cache the loading side reads.
        tvx::MoppCache cache("models\\terrain.tarvex", "ground", mesh.view(), 0.01f);
        tvx::MoppCode* code = cache.load_or_build();
        if (!code)
            std::abort();
        code->release();
    }

    ~CollisionTreeBenchData()
    {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

CollisionTreeBenchData& collision_tree_data()
{
    static CollisionTreeBenchData instance;
    return instance;
}

void BM_CollisionTreeBuild(benchmark::State& state)
{
    CollisionTreeBenchData& d = collision_tree_data();
    for (auto _ : state) {
        plat::physics::TriangleTree* tree = plat::physics::TriangleTree::build(d.mesh.view(), 0.01f);
        benchmark::DoNotOptimize(tree);
        tree->release();
    }
}

void BM_CollisionTreeLoadFromCache(benchmark::State& state)
{
    CollisionTreeBenchData& d = collision_tree_data();
    for (auto _ : state) {
        tvx::MoppCache cache("models\\terrain.tarvex", "ground", d.mesh.view(), 0.01f);
        if (!cache.is_current())
            std::abort();
        tvx::MoppCode* code = cache.read();
        if (!code)
            std::abort();
        benchmark::DoNotOptimize(code);
        code->release();
    }
}

BENCHMARK(BM_CollisionTreeBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollisionTreeLoadFromCache)->Unit(benchmark::kMillisecond);

class CollisionTreeRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio_with_noise("collision tree of 100,000 triangles, build / load from cache",
                               "BM_CollisionTreeBuild", "BM_CollisionTreeLoadFromCache");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    CollisionTreeRatioReporter reporter;
    bench_support::run_and_shut_down(reporter);
    return 0;
}
