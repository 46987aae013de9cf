// CPU skinning of a 10,000-vertex mesh with four bone weights per vertex:
// the skinning producer (skinned positions, face normals, weld-run
// averaging) once per frame after the bones moved, beside a plain loop over
// flat arrays doing the same arithmetic (the floor the producer is measured
// against). Both report vertices per second; the last line printed is the
// ratio of their times (medians of interleaved repetitions).

#include "scene/bones.h"
#include "scene/geometry.h"
#include "utility/math/gquat.h"
#include "utility/math/sqrt_table.h"
#include "scene/object3d.h"

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint32_t side = 100;
constexpr std::uint32_t vertex_count = side * side;
constexpr std::uint32_t bone_count = 32;

struct Mesh
{
    std::vector<tvx::Vector3> positions;
    std::vector<std::array<std::uint8_t, 4>> bones;
    std::vector<std::array<float, 4>> weights;
    std::vector<std::uint16_t> indices;

    Mesh()
    {
        for (std::uint32_t y = 0; y < side; ++y)
            for (std::uint32_t x = 0; x < side; ++x) {
                positions.push_back({float(x), float(y), 0.0f});
                const std::uint8_t b = std::uint8_t((x / 4 + y / 4) % (bone_count - 3));
                bones.push_back({b, std::uint8_t(b + 1), std::uint8_t(b + 2), std::uint8_t(b + 3)});
                weights.push_back({0.4f, 0.3f, 0.2f, 0.1f});
            }
        for (std::uint32_t y = 0; y + 1 < side; ++y)
            for (std::uint32_t x = 0; x + 1 < side; ++x) {
                const std::uint16_t a = std::uint16_t(y * side + x);
                for (std::uint16_t i :
                     {a, std::uint16_t(a + 1), std::uint16_t(a + side), std::uint16_t(a + 1),
                      std::uint16_t(a + side + 1), std::uint16_t(a + side)})
                    indices.push_back(i);
            }
    }
};

const Mesh& mesh()
{
    static const Mesh m;
    return m;
}

void move_bones(std::vector<tvx::Object3D>& nodes, int frame)
{
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].set_local_position({std::sin(float(frame + int(i))), 0.0f, 0.0f});
        nodes[i].update_tree();
    }
}

void BM_SkinningProducer(benchmark::State& state)
{
    tvx::init_sqrt_tables();
    const Mesh& m = mesh();
    tvx::Geometry geometry;
    geometry.reformat(vertex_count, {{3, 1}, {5, 15}, {4, 17}});
    std::memcpy(geometry.block(0), m.positions.data(), vertex_count * 12);
    std::memcpy(geometry.block(1), m.bones.data(), vertex_count * 4);
    std::memcpy(geometry.block(2), m.weights.data(), vertex_count * 16);
    tvx::Topology topology(3, std::uint32_t(m.indices.size()));
    topology.indices = m.indices;
    for (std::uint32_t v = 0; v < vertex_count; ++v)
        topology.weld_markers.push_back(std::uint8_t(v & 1));

    std::vector<tvx::Object3D> nodes(bone_count);
    std::vector<tvx::Object3D*> pointers;
    for (auto& n : nodes)
        pointers.push_back(&n);
    tvx::SkinBones bones;
    bones.set_bones(nullptr, pointers, std::vector<tvx::Matrix4>(bone_count));
    bones.after_load();

    tvx::BoneBlendingGP producer;
    producer.geometry = &geometry;
    producer.topology = &topology;
    producer.bones = &bones;
    std::vector<std::uint8_t> out(std::size_t(vertex_count) * 24);
    int frame = 0;
    for (auto _ : state) {
        move_bones(nodes, frame++);
        bones.update();
        producer.sync_version();
        producer.produce(out.data(), 0, vertex_count);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * vertex_count);
    state.counters["vertices_per_second"] =
        benchmark::Counter(double(state.iterations()) * vertex_count, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SkinningProducer)->Unit(benchmark::kMicrosecond);

// The same work on flat arrays: matrices recomputed for the moved bones,
// four weighted point transforms per vertex, face normals summed per vertex
// and normalised.
void BM_PlainSkinningLoop(benchmark::State& state)
{
    const Mesh& m = mesh();
    std::vector<tvx::Object3D> nodes(bone_count);
    std::vector<tvx::Matrix4> matrices(bone_count);
    std::vector<tvx::Vector3> skinned(vertex_count);
    std::vector<tvx::Vector3> normals(vertex_count);
    int frame = 0;
    for (auto _ : state) {
        move_bones(nodes, frame++);
        for (std::uint32_t b = 0; b < bone_count; ++b)
            matrices[b] = tvx::affine_product(tvx::Matrix4(), nodes[b].world);
        for (std::uint32_t v = 0; v < vertex_count; ++v) {
            const tvx::Vector3& p = m.positions[v];
            float r[3] = {0, 0, 0};
            for (int k = 0; k < 4; ++k) {
                const float w = m.weights[v][k];
                const float* x = matrices[m.bones[v][k]].m;
                r[0] += w * (p.x * x[0] + p.y * x[4] + p.z * x[8] + x[12]);
                r[1] += w * (p.x * x[1] + p.y * x[5] + p.z * x[9] + x[13]);
                r[2] += w * (p.x * x[2] + p.y * x[6] + p.z * x[10] + x[14]);
            }
            skinned[v] = {r[0], r[1], r[2]};
            normals[v] = {};
        }
        for (std::size_t i = 0; i < m.indices.size(); i += 3) {
            const tvx::Vector3& a = skinned[m.indices[i]];
            const tvx::Vector3 n = (skinned[m.indices[i + 1]] - a).cross(skinned[m.indices[i + 2]] - a);
            normals[m.indices[i]] += n;
            normals[m.indices[i + 1]] += n;
            normals[m.indices[i + 2]] += n;
        }
        for (tvx::Vector3& n : normals) {
            const float l2 = n.length_squared();
            n = l2 >= 1e-8f ? n * (1.0f / std::sqrt(l2)) : tvx::Vector3();
        }
        benchmark::DoNotOptimize(normals.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * vertex_count);
    state.counters["vertices_per_second"] =
        benchmark::Counter(double(state.iterations()) * vertex_count, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainSkinningLoop)->Unit(benchmark::kMicrosecond);

class SkinningRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio("skinning producer / plain loop", "BM_SkinningProducer", "BM_PlainSkinningLoop");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    SkinningRatioReporter reporter;
    bench_support::run_and_shut_down(reporter);
    return 0;
}
