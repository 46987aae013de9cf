// CPU skinning of a 10,000-vertex mesh with four bone weights per vertex:
// the skinning producer (skinned positions, face normals, weld-run
// averaging) once per frame after the bones moved, beside a plain loop over
// flat arrays doing the same arithmetic (the floor the producer is measured
// against: the same arithmetic in the same order, four lanes at a time, with
// the same table square root). Before the runs both are checked to write the
// same bytes for the same frames (the runs fail otherwise). Both report
// vertices per second; the last line printed is the ratio of their times
// (medians of interleaved repetitions).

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

// The skinning producer over the mesh with its bones, ready to produce.
struct ProducerRig
{
    tvx::Geometry geometry;
    tvx::Topology topology{3, std::uint32_t(mesh().indices.size())};
    std::vector<tvx::Object3D> nodes{bone_count};
    tvx::SkinBones bones;
    tvx::BoneBlendingGP producer;

    ProducerRig()
    {
        tvx::init_sqrt_tables();
        const Mesh& m = mesh();
        geometry.reformat(vertex_count, {{3, 1}, {5, 15}, {4, 17}});
        std::memcpy(geometry.block(0), m.positions.data(), vertex_count * 12);
        std::memcpy(geometry.block(1), m.bones.data(), vertex_count * 4);
        std::memcpy(geometry.block(2), m.weights.data(), vertex_count * 16);
        topology.indices = m.indices;
        for (std::uint32_t v = 0; v < vertex_count; ++v)
            topology.weld_markers.push_back(std::uint8_t(v & 1));
        std::vector<tvx::Object3D*> pointers;
        for (auto& n : nodes)
            pointers.push_back(&n);
        bones.set_bones(nullptr, pointers, std::vector<tvx::Matrix4>(bone_count));
        bones.after_load();
        producer.geometry = &geometry;
        producer.topology = &topology;
        producer.bones = &bones;
    }

    // One frame: the bones moved, the vertices (position, normal) produced.
    void frame(int number, std::uint8_t* out)
    {
        move_bones(nodes, number);
        bones.update();
        producer.sync_version();
        producer.produce(out, 0, vertex_count);
    }
};

// The plain loop's frame on flat arrays: matrices recomputed for the moved
// bones, four weighted point transforms per vertex, face normals summed per
// vertex and normalised, the vertices (position, normal) written out. It
// does the producer's arithmetic in the producer's order, four lanes at a
// time, with the same table square root, so that both write the same bytes.
typedef float PlainSkinLanes __attribute__((vector_size(16)));

PlainSkinLanes plain_lanes(const float* f)
{
    PlainSkinLanes lanes;
    std::memcpy(&lanes, f, 16);
    return lanes;
}

struct PlainSkinning
{
    std::vector<tvx::Object3D> nodes{bone_count};
    std::vector<tvx::Matrix4> matrices{bone_count};
    std::vector<PlainSkinLanes> skinned{vertex_count};
    std::vector<PlainSkinLanes> normals{vertex_count};

    void frame(int number, std::uint8_t* out)
    {
        const Mesh& m = mesh();
        move_bones(nodes, number);
        for (std::uint32_t b = 0; b < bone_count; ++b)
            matrices[b] = tvx::affine_product(
                tvx::affine_product(tvx::affine_product(tvx::Matrix4(), nodes[b].world), tvx::Matrix4()),
                tvx::Matrix4());
        const PlainSkinLanes zero = {0.0f, 0.0f, 0.0f, 0.0f};
        for (std::uint32_t v = 0; v < vertex_count; ++v) {
            const tvx::Vector3& p = m.positions[v];
            const PlainSkinLanes px = {p.x, p.x, p.x, p.x}, py = {p.y, p.y, p.y, p.y},
                                 pz = {p.z, p.z, p.z, p.z};
            PlainSkinLanes r = zero;
            for (int k = 0; k < 4; ++k) {
                const float* x = matrices[m.bones[v][k]].m;
                const float w = m.weights[v][k];
                r += PlainSkinLanes{w, w, w, w} * (px * plain_lanes(x) + py * plain_lanes(x + 4) +
                                                   pz * plain_lanes(x + 8) + plain_lanes(x + 12));
            }
            skinned[v] = r;
            normals[v] = zero;
        }
        for (std::size_t i = 0; i < m.indices.size(); i += 3) {
            const PlainSkinLanes a = skinned[m.indices[i]];
            const PlainSkinLanes e1 = skinned[m.indices[i + 1]] - a;
            const PlainSkinLanes e2 = skinned[m.indices[i + 2]] - a;
            const PlainSkinLanes n =
                __builtin_shufflevector(e1, e1, 1, 2, 0, 3) * __builtin_shufflevector(e2, e2, 2, 0, 1, 3) -
                __builtin_shufflevector(e1, e1, 2, 0, 1, 3) * __builtin_shufflevector(e2, e2, 1, 2, 0, 3);
            normals[m.indices[i]] += n;
            normals[m.indices[i + 1]] += n;
            normals[m.indices[i + 2]] += n;
        }
        for (std::uint32_t v = 0; v < vertex_count; ++v) {
            const PlainSkinLanes s = normals[v];
            const float l2 = s[0] * s[0] + s[1] * s[1] + s[2] * s[2];
            const PlainSkinLanes n = l2 >= 1e-8f ? s * (1.0f / tvx::fast_sqrt(l2)) : zero;
            std::memcpy(out + std::size_t(v) * 24, &skinned[v], 12);
            std::memcpy(out + std::size_t(v) * 24 + 12, &n, 12);
        }
    }
};

// Whether both sides wrote the same vertices for the same frames (checked
// once, before the runs).
bool same_results()
{
    static const bool same = [] {
        ProducerRig rig;
        PlainSkinning plain;
        std::vector<std::uint8_t> a(std::size_t(vertex_count) * 24), b(a.size());
        for (int frame = 0; frame < 3; ++frame) {
            rig.frame(frame, a.data());
            plain.frame(frame, b.data());
            if (a != b)
                return false;
        }
        return true;
    }();
    return same;
}

void BM_SkinningProducer(benchmark::State& state)
{
    if (!same_results()) {
        state.SkipWithError("the producer and the plain loop wrote different vertices");
        return;
    }
    ProducerRig rig;
    std::vector<std::uint8_t> out(std::size_t(vertex_count) * 24);
    int frame = 0;
    for (auto _ : state) {
        rig.frame(frame++, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * vertex_count);
    state.counters["vertices_per_second"] =
        benchmark::Counter(double(state.iterations()) * vertex_count, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SkinningProducer)->Unit(benchmark::kMicrosecond);

void BM_PlainSkinningLoop(benchmark::State& state)
{
    if (!same_results()) {
        state.SkipWithError("the producer and the plain loop wrote different vertices");
        return;
    }
    PlainSkinning plain;
    std::vector<std::uint8_t> out(std::size_t(vertex_count) * 24);
    int frame = 0;
    for (auto _ : state) {
        plain.frame(frame++, out.data());
        benchmark::DoNotOptimize(out.data());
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
    return bench_support::run_and_shut_down(reporter);
}
