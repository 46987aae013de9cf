// The collision tree of a 100,000-triangle mesh: building it against
// loading it from its cache file (through the virtual file system, with the
// header, fingerprint and node checks of every load), and against building
// Bullet's quantized bounding-volume tree (btOptimizedBvh) of the same mesh
// directly. Before the runs the engine's tree and Bullet's are checked to
// hold the same nodes (the runs fail otherwise). The ratios (CPU time,
// medians of interleaved repetitions) are printed at the end.
#include "bench/support/ratio_reporter.h"
#include "physics/mopp_cache.h"
#include "utility/disk_file_system.h"
#include "utility/virtual_file_system.h"

#include <BulletCollision/CollisionShapes/btOptimizedBvh.h>
#include <BulletCollision/CollisionShapes/btTriangleIndexVertexArray.h>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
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
        // 251 x 201 vertices end at index 50,450, which still fits the 16-bit indices; a grid of
        // more than 65,536 vertices would wrap in the casts below.
        const int nx = 250, nz = 200;
        for (int z = 0; z <= nz; ++z)
            for (int x = 0; x <= nx; ++x) {
                positions.push_back(x * 50.0f);
                // Heights repeat through 23 levels, from 0 to 88 in steps of 4. At x = 1, z = 0
                // the remainder of 37 is 14, giving 56.
                positions.push_back(((x * 37 + z * 11) % 23) * 4.0f);
                positions.push_back(z * 50.0f);
            }
        for (int z = 0; z < nz; ++z)
            for (int x = 0; x < nx; ++x) {
                // a is a corner of the quad and b the vertex one row on. The first quad has a = 0
                // and b = 251, so its triangles are 0, 1, 251 and 1, 252, 251.
                const auto a = static_cast<std::uint16_t>(z * (nx + 1) + x);
                const auto b = static_cast<std::uint16_t>(a + nx + 1);
                indices.insert(indices.end(), {a, static_cast<std::uint16_t>(a + 1), b});
                indices.insert(indices.end(),
                               {static_cast<std::uint16_t>(a + 1), static_cast<std::uint16_t>(b + 1), b});
            }
    }

    // The view only points into the two vectors, so it is valid while the mesh lives and they are
    // not changed.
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

// Sets up a temporary directory holding a source file and a finished cache, so the loading
// benchmark has something to read from its first iteration.
struct CollisionTreeBenchData
{
    std::string base;
    CollisionTreeBenchMesh mesh;
    tvx::VirtualFileSystem vfs;

    CollisionTreeBenchData()
    {
        // mkdtemp replaces the six X characters in place, which is why the pattern is a writable
        // string and is read again as the base afterwards.
        std::string pattern = (fs::temp_directory_path() / "pelm_collision_tree_bench_XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        base = pattern;
        fs::create_directories(base + "/models");
        // The cache is created under this file's path. Its text is no mesh; the triangles come
        // from mesh.view().
        std::ofstream(base + "/models/terrain.tarvex") << "source";
        vfs.mount("", new tvx::DiskFileSystem(base), true);
        // Writes the cache the loading side reads.
        tvx::MoppCache cache("models\\terrain.tarvex", "ground", mesh.view(), 0.01f);
        tvx::MoppCode* code = cache.load_or_build();
        if (!code)
            std::abort();
        // Only the file on disk is wanted here, so the code itself is given back at once.
        code->release();
    }

    ~CollisionTreeBenchData()
    {
        // The overload taking an error code does not throw on a failed removal, which matters
        // inside a destructor.
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

// Created on first use, outside the timed loops, and destroyed at normal exit, when the directory
// is removed.
CollisionTreeBenchData& collision_tree_data()
{
    static CollisionTreeBenchData instance;
    return instance;
}

// Declared ahead because the benchmark below asks for the result before the definitions appear.
std::string collision_tree_difference();
const std::string& collision_tree_checked_difference();

// Times building and releasing the engine's tree, at the same 0.01 given to the cache and to
// Bullet's scaling. All three must change together for the trees to stay comparable.
void BM_CollisionTreeBuild(benchmark::State& state)
{
    if (!collision_tree_checked_difference().empty()) {
        state.SkipWithError(collision_tree_checked_difference().c_str());
        return;
    }
    CollisionTreeBenchData& d = collision_tree_data();
    for (auto _ : state) {
        plat::physics::TriangleTree* tree = plat::physics::TriangleTree::build(d.mesh.view(), 0.01f);
        benchmark::DoNotOptimize(tree);
        tree->release();
    }
}

// Each iteration constructs the cache object, tests that it is current and reads it. It aborts if
// either fails instead of calling load_or_build(), so a build can never be timed as a load.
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

// Bullet's tree of the mesh, built as a program using Bullet alone would.
struct CollisionTreeBenchBullet
{
    btTriangleIndexVertexArray array;
    btOptimizedBvh* bvh = nullptr;

    explicit CollisionTreeBenchBullet(const CollisionTreeBenchMesh& mesh)
    {
        btIndexedMesh part;
        part.m_numTriangles = static_cast<int>(mesh.indices.size() / 3);
        part.m_triangleIndexBase = reinterpret_cast<const unsigned char*>(mesh.indices.data());
        // Three 16-bit indices a triangle, and below it three floats a vertex; both strides must
        // follow the element types of the mesh.
        part.m_triangleIndexStride = 6;
        part.m_numVertices = static_cast<int>(mesh.positions.size() / 3);
        part.m_vertexBase = reinterpret_cast<const unsigned char*>(mesh.positions.data());
        part.m_vertexStride = 12;
        part.m_indexType = PHY_SHORT;
        part.m_vertexType = PHY_FLOAT;
        array.addIndexedMesh(part, PHY_SHORT);
        // Set before the bounds are computed, as those must enclose the scaled vertices.
        array.setScaling(btVector3(0.01f, 0.01f, 0.01f));
        btVector3 lo, hi;
        array.calculateAabbBruteForce(lo, hi);
        // Bullet's aligned allocator with placement new meets the 16-byte alignment of its vector
        // types. The destructor has to mirror it: an explicit destructor call, then btAlignedFree,
        // never delete.
        void* memory = btAlignedAlloc(sizeof(btOptimizedBvh), 16);
        bvh = new (memory) btOptimizedBvh();
        // The flag asks for quantized nodes, and lo and hi are the range the box corners are
        // quantized over. Another range would give other node values.
        bvh->build(&array, true, lo, hi);
    }
    ~CollisionTreeBenchBullet()
    {
        bvh->~btOptimizedBvh();
        btAlignedFree(bvh);
    }
};

// Empty when the engine's tree and Bullet's hold the same nodes; else how
// they differ.
std::string collision_tree_difference()
{
    CollisionTreeBenchData& d = collision_tree_data();
    plat::physics::TriangleTree* tree = plat::physics::TriangleTree::build(d.mesh.view(), 0.01f);
    // Held in a local vector, so the bytes stay valid after the tree is released on the next line.
    const std::vector<std::uint8_t> bytes = tree->bytes();
    tree->release();
    CollisionTreeBenchBullet bullet(d.mesh);
    const auto& nodes = bullet.bvh->getQuantizedNodeArray();
    // The engine's layout: 9 floats and 3 counts, then 16 bytes a node.
    constexpr std::size_t header = 48;
    std::int32_t count = 0;
    // The count read is the second of the three: the floats fill bytes 0 to 35 and the counts
    // start at 36, 40 and 44. With too few bytes it stays 0 and the test below reports the
    // mismatch.
    if (bytes.size() >= header)
        std::memcpy(&count, bytes.data() + 40, 4);
    // Also makes sure every node lies inside the bytes, which the loop relies on.
    if (count != nodes.size() || bytes.size() < header + std::size_t(count) * 16)
        return "the trees have " + std::to_string(count) + " and " + std::to_string(nodes.size()) + " nodes";
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* n = bytes.data() + header + std::size_t(i) * 16;
        std::uint16_t box[6];
        std::int32_t index = 0;
        // Six 16-bit values, the low corner and then the high one, followed by a 32-bit index.
        // memcpy avoids relying on the alignment of a byte buffer.
        std::memcpy(box, n, 12);
        std::memcpy(&index, n + 12, 4);
        const btQuantizedBvhNode& b = nodes[i];
        for (int k = 0; k < 3; ++k)
            if (box[k] != b.m_quantizedAabbMin[k] || box[3 + k] != b.m_quantizedAabbMax[k])
                return "node " + std::to_string(i) + " has another box";
        // In Bullet a leaf keeps its triangle here and an inner node a negative escape index, so
        // one comparison covers both the leaves and the shape of the tree.
        if (index != b.m_escapeIndexOrTriangleIndex)
            return "node " + std::to_string(i) + " has another triangle or escape index";
    }
    return {};
}

const std::string& collision_tree_checked_difference()
{
    // Computed once, on the first call; main and both building benchmarks then share the answer
    // without building the trees again.
    static const std::string difference = collision_tree_difference();
    return difference;
}

void BM_BulletTreeBuild(benchmark::State& state)
{
    if (!collision_tree_checked_difference().empty()) {
        state.SkipWithError(collision_tree_checked_difference().c_str());
        return;
    }
    CollisionTreeBenchData& d = collision_tree_data();
    for (auto _ : state) {
        // The timed work includes filling the vertex array, the pass over all vertices for the
        // bounds, and freeing the tree at the end of each iteration.
        CollisionTreeBenchBullet bullet(d.mesh);
        benchmark::DoNotOptimize(bullet.bvh);
    }
}

BENCHMARK(BM_CollisionTreeBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulletTreeBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollisionTreeLoadFromCache)->Unit(benchmark::kMillisecond);

// Prints the ratios after the normal console output, finding the times by the names of the
// benchmark functions.
class CollisionTreeRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio_with_noise("collision tree of 100,000 triangles, build / load from cache",
                               "BM_CollisionTreeBuild", "BM_CollisionTreeLoadFromCache");
        print_ratio_with_noise(
            "collision tree of 100,000 triangles, engine build / Bullet's btOptimizedBvh build",
            "BM_CollisionTreeBuild", "BM_BulletTreeBuild");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    // A difference is printed but does not end the program: the two building benchmarks then
    // report it as an error, while the loading one still runs. This call also does the comparison
    // before any timing.
    if (!collision_tree_checked_difference().empty())
        std::printf("the trees differ: %s\n", collision_tree_checked_difference().c_str());
    else
        std::printf("the engine's tree and Bullet's hold the same nodes\n");
    CollisionTreeRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
