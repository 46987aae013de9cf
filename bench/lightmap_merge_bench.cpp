// Model locking: merging 1,000 static models of 500 triangles each (the
// merged vertices produced for the device included), against a plain loop
// doing the same work on the same models: every vertex moved by its model's
// world matrix (positions and normals), texture coordinates copied and
// lightmap coordinates mapped by the model's lightmap scale and offset,
// into new vertex and 16-bit index arrays filled a batch of at most 65,535
// vertices at a time. Before the runs the merged models' vertices, brought
// back to world space, and their index count are checked against the plain
// loop's (the runs fail where they differ); the ratio of the two is printed
// after the runs. Also drawing the level merged against the same models
// unmerged (counter "draws": draw calls per frame).
#include "lightmaps/model_locker.h"

#include "render/device/render_device_holder.h"
#include "render/material.h"
#include "render/recording_render_device.h"
#include "render/render_system.h"
#include "world/scene/culling_manager.h"

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"
#include "platform/system/c_heap.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The three sizes are tied together: 300 vertices a model put 218 models in a batch (218 * 300 =
// 65,400, one more would pass 65,535), so the plain loop fills five batches for 1,000 models.
// Raising the vertex count changes how often the 16-bit indices start over.
constexpr std::uint32_t model_count = 1000;
constexpr std::uint32_t triangles_per_model = 500;
constexpr std::uint32_t vertices_per_model = 300;

class BenchProducer : public tvx::GeometryProducer
{
  public:
    void load(tvx::Archive&, tvx::ReferenceMap&) override {}
    void save(tvx::Archive&, tvx::ReferenceMap&) const override {}
    void description(tvx::ChannelList& out, std::uint32_t& count) const override
    {
        out = channels;
        count = vertices_per_model;
    }
    // Ignores both numbers and copies the whole buffer, so the destination must hold all 300
    // vertices of 40 bytes, 12,000 bytes.
    void produce(std::uint8_t* destination, std::uint32_t, std::uint32_t) override
    {
        std::memcpy(destination, bytes.data(), bytes.size());
    }
    // Four channels of 3, 3, 2 and 2 floats put the normal at byte 12, the texture coordinate at
    // 24 and the lightmap coordinate at 32. plain_merge and the check use these offsets as
    // literals, so a change here must be carried over to them.
    tvx::ChannelList channels{{3, 1}, {3, 2}, {2, 7}, {2, 10}};
    std::vector<std::uint8_t> bytes;
};

// One source model with everything its atom points to. The atom keeps the addresses of producer
// and indices, and indices that of topology, so an object must stay where it was built; BenchLevel
// holds each by unique_ptr for that reason.
struct BenchModel
{
    BenchProducer producer;
    tvx::Topology topology{3, 0};
    tvx::TopologyIP indices;
    tvx::Model model;

    BenchModel(std::uint32_t k, tvx::Material* material)
    {
        producer.bytes.resize(std::size_t(tvx::vertex_size(producer.channels)) * vertices_per_model);
        float* f = reinterpret_cast<float*>(producer.bytes.data());
        // Ten floats make a vertex and the pattern repeats after 97 floats, so neighbouring
        // vertices differ: vertex 0 starts at 0, vertex 1 at 1.25. The values are multiples of an
        // eighth up to 12, which a float holds exactly.
        for (std::size_t i = 0; i < producer.bytes.size() / 4; ++i)
            f[i] = float(i % 97) * 0.125f;
        // Each triangle takes three vertices in a row and wraps at the end: triangle 0 is 0, 1, 2,
        // triangle 298 is 298, 299, 0, and triangle 300 is 0, 1, 2 again. That gives 1,500
        // indices, none above 299.
        for (std::uint32_t t = 0; t < triangles_per_model; ++t)
            for (std::uint32_t c = 0; c < 3; ++c)
                topology.indices.push_back(std::uint16_t((t + c) % vertices_per_model));
        topology.index_count = std::uint32_t(topology.indices.size());
        topology.drop_cpu_copy = 0;
        indices.topology = &topology;
        tvx::RenderAtom atom;
        atom.layer = 1;
        atom.primitive_kind = 3;
        atom.geometry = {&producer};
        atom.index_producer = &indices;
        atom.primitive_count = triangles_per_model;
        atom.vertex_count = vertices_per_model;
        model.atoms.push_back(atom);
        model.atom_materials.push_back(material);
        model.material_indices.push_back(0);
        model.parameters.push_back(std::make_unique<tvx::Model::ShaderParameters>(&model));
        model.parameters[0]->material = material;
        // Set on the model's own atom, since push_back stored a copy and the local atom no longer
        // counts.
        model.atoms[0].parameters = model.parameters[0].get();
        model.volume.min = {-1, -1, -1};
        model.volume.max = {1, 1, 1};
        model.volume.radius = 2;
        // Models stand one unit apart in rows of 40: model 0 at (0, 0, 0), model 41 at (1, 1, 0),
        // model 999 at (39, 24, 0).
        model.local.set_translation({float(k % 40), float(k / 40), 0});
        // The flag is set after the translation and before update, as plain_merge reads the
        // model's world matrix and not the local one.
        model.dirty = true;
        model.update();
        model.build_full_atoms();
    }
};

// The models and the material they share. Members are destroyed in reverse order, so the models go
// before the material they point to; keep material declared above models.
struct BenchLevel
{
    tvx::RenderSystem system;
    tvx::RecordingRenderDevice device;
    tvx::culling_manager::CullingManager culling;
    tvx::Material material;
    std::vector<std::unique_ptr<BenchModel>> models;
    std::vector<tvx::Model*> list;

    BenchLevel()
    {
        system.database().load_text(R"(<tarvex_render_system><render_templates>
<template name="rock"><technique name="default"><method name="Gouraud"/></technique></template>
</render_templates></tarvex_render_system>)",
                                    "bench_templates.xml", false);
        // Must be the name of the template loaded just above.
        material.render_template = tvx::script::idstring("rock");
        for (std::uint32_t k = 0; k < model_count; ++k) {
            models.push_back(std::make_unique<BenchModel>(k, &material));
            list.push_back(&models.back()->model);
        }
    }
};

// The lowest finite float, not numeric_limits::min(), which is the smallest positive one. With
// no_far it spans every finite distance.
constexpr float no_near = -std::numeric_limits<float>::max();
constexpr float no_far = std::numeric_limits<float>::max();

const std::string& lightmap_merge_bench_difference();

void BM_MergeModels(benchmark::State& state)
{
    if (!lightmap_merge_bench_difference().empty()) {
        state.SkipWithError(lightmap_merge_bench_difference().c_str());
        return;
    }
    BenchLevel level;
    // Building the locker, making and enabling the lock, removing it and destroying the locker are
    // all timed; building the level is not. The lock is made with the same arguments as in the
    // check, so what is timed is what was compared.
    for (auto _ : state) {
        tvx::lightmaps::LightmapModelLocker locker(level.culling);
        locker.create_lock(tvx::script::idstring("level"), level.list, false, no_near, no_far);
        locker.set_enabled(tvx::script::idstring("level"), true);
        benchmark::DoNotOptimize(locker.lock_count());
        locker.remove_lock(tvx::script::idstring("level"));
    }
    // The counter comes out in seconds per triangle, which the console shows with a suffix: 10 ms
    // for one merge of 500,000 triangles is 2e-8, printed as 20n.
    state.counters["ns_per_triangle"] =
        benchmark::Counter(double(model_count) * triangles_per_model,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MergeModels)->Unit(benchmark::kMillisecond);

// The vertices of the level as the plain loop writes them: interleaved
// position, normal, texture and lightmap coordinates (40 bytes), in world
// space, model after model; and the indices, moved by each model's first
// vertex within its batch.
struct PlainMerge
{
    static constexpr std::uint32_t stride = 40;
    std::vector<std::uint8_t> vertices;
    std::vector<std::uint16_t> indices;
};

// Copies each component by itself, so neither the alignment of the bytes nor the layout of Vector3
// matters.
tvx::Vector3 read_vector(const std::uint8_t* at)
{
    tvx::Vector3 v;
    std::memcpy(&v.x, at, 4);
    std::memcpy(&v.y, at + 4, 4);
    std::memcpy(&v.z, at + 8, 4);
    return v;
}

void write_vector(std::uint8_t* at, const tvx::Vector3& v)
{
    std::memcpy(at, &v.x, 4);
    std::memcpy(at + 4, &v.y, 4);
    std::memcpy(at + 8, &v.z, 4);
}

// Allocates both arrays anew on every call, so the allocation is part of the time measured in
// BM_PlainMergeLoop, as the merge also builds its arrays from nothing.
PlainMerge plain_merge(const BenchLevel& level)
{
    static const tvx::script::idstring offset_name("lightmap_offset");
    static const tvx::script::idstring scale_name("lightmap_scale");
    PlainMerge out;
    out.vertices.resize(std::size_t(model_count) * vertices_per_model * PlainMerge::stride);
    out.indices.reserve(std::size_t(model_count) * triangles_per_model * 3);
    std::uint8_t* to = out.vertices.data();
    std::uint32_t base = 0;
    for (const auto& m : level.models) {
        // Only the index base starts over with a new batch; the write position runs on, so model
        // k's vertices always begin at vertex k * 300. The check depends on this. The last model
        // of a full batch has base 65,100, and its highest index, 65,399, still fits 16 bits.
        if (base + vertices_per_model > 0xFFFF)
            base = 0;
        tvx::Vector3 offset, scale;
        if (!m->model.parameters.empty())
            if (tvx::CustomSP* custom = m->model.parameters[0]->custom()) {
                offset = custom->vector3_value(offset_name);
                scale = custom->vector3_value(scale_name);
            }
        const tvx::Matrix4& world = m->model.world;
        const std::uint8_t* from = m->producer.bytes.data();
        for (std::uint32_t v = 0; v < vertices_per_model;
             ++v, from += PlainMerge::stride, to += PlainMerge::stride) {
            write_vector(to, world.transform_point(read_vector(from)));
            write_vector(to + 12, world.transform_direction(read_vector(from + 12)));
            std::memcpy(to + 24, from + 24, 8);
            float uv[2];
            std::memcpy(uv, from + 32, 8);
            // The check compares these bytes exactly, so even a different rounding here would
            // count as a difference.
            const float mapped[2] = {scale.x * uv[0] + offset.x, scale.y * uv[1] + offset.y};
            std::memcpy(to + 32, mapped, 8);
        }
        for (const std::uint16_t index : m->topology.indices)
            out.indices.push_back(std::uint16_t(base + index));
        base += vertices_per_model;
    }
    return out;
}

// Empty when the lock's merged models hold the plain loop's vertices (each
// brought back to world space by its merged model's world matrix, within a
// thousandth) and as many indices; else the first difference.
const std::string& lightmap_merge_bench_difference()
{
    // The static runs the comparison on the first call and keeps its result for later ones. Its
    // level, arrays and locker are locals of the lambda and are freed before it returns.
    static const std::string difference = []() -> std::string {
        BenchLevel level;
        const PlainMerge plain = plain_merge(level);
        // The merge may group models in another order than the level's list, so each source is
        // traced back to its number by address.
        std::map<const tvx::Model*, std::uint32_t> number_of;
        for (std::uint32_t k = 0; k < model_count; ++k)
            number_of[level.list[k]] = k;
        tvx::lightmaps::LightmapModelLocker locker(level.culling);
        locker.create_lock(tvx::script::idstring("level"), level.list, false, no_near, no_far);
        locker.set_enabled(tvx::script::idstring("level"), true);
        const tvx::lightmaps::LightmapModelLocker::Lock* lock = locker.find(tvx::script::idstring("level"));
        if (lock == nullptr || lock->merged_models.empty())
            return std::string("the lock merged no models");
        std::size_t vertices = 0, indices = 0;
        float largest = 0.0f;
        for (const auto& merged : lock->merged_models) {
            const tvx::lightmaps::LockerGeometry& geometry = *merged->geometry;
            // Tested before any vertex is read, since the reads below assume 40 bytes a vertex.
            if (geometry.channels.size() != 4 || tvx::vertex_size(geometry.channels) != PlainMerge::stride)
                return std::string("a merged model's vertices have another layout than its sources'");
            if (geometry.produced.size() != std::size_t(geometry.vertex_count) * PlainMerge::stride)
                return std::string("a merged model's vertices were not produced for the device");
            indices += merged->topology->indices.size();
            // Counts through the merged model's vertices across all its sources, which must lie
            // one after the other in the order of geometry.sources, 300 each.
            std::uint32_t o = 0;
            for (const auto& source : geometry.sources) {
                const auto found = number_of.find(source.model.get());
                if (found == number_of.end())
                    return std::string("a merged model holds a model that is not the level's");
                for (std::uint32_t v = 0; v < vertices_per_model; ++v, ++o) {
                    const std::uint8_t* a = geometry.produced.data() + std::size_t(o) * PlainMerge::stride;
                    // Vertex 5 of model 2 is vertex 605 of the plain loop, at byte 24,200.
                    const std::uint8_t* b =
                        plain.vertices.data() +
                        (std::size_t(found->second) * vertices_per_model + v) * PlainMerge::stride;
                    const tvx::Vector3 p = merged->world.transform_point(read_vector(a)) - read_vector(b);
                    const tvx::Vector3 n =
                        merged->world.transform_direction(read_vector(a + 12)) - read_vector(b + 12);
                    const float d = std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z), std::fabs(n.x),
                                              std::fabs(n.y), std::fabs(n.z)});
                    largest = std::max(largest, d);
                    // Positions and normals have gone through the merged model's matrix and back,
                    // so they get a tolerance; the 16 bytes of texture and lightmap coordinates
                    // must match bit for bit.
                    if (!(d <= 1e-3f) || std::memcmp(a + 24, b + 24, 16) != 0)
                        return "model " + std::to_string(found->second) + ", vertex " + std::to_string(v) +
                               ": the merge and the plain loop wrote different vertices";
                }
            }
            vertices += o;
        }
        // The loop above sees only what was merged, so a model left out shows up only here, as
        // fewer than 300,000 vertices or 1,500,000 indices.
        if (vertices != std::size_t(model_count) * vertices_per_model || indices != plain.indices.size())
            return "the merge holds " + std::to_string(vertices) + " vertices and " +
                   std::to_string(indices) + " indices, the plain loop " +
                   std::to_string(plain.vertices.size() / PlainMerge::stride) + " and " +
                   std::to_string(plain.indices.size());
        std::printf("the merge and the plain loop wrote the same %zu vertices and %zu indices in %zu merged "
                    "models (largest difference %.2g)\n",
                    vertices, indices, lock->merged_models.size(), double(largest));
        return {};
    }();
    return difference;
}

void BM_PlainMergeLoop(benchmark::State& state)
{
    if (!lightmap_merge_bench_difference().empty()) {
        state.SkipWithError(lightmap_merge_bench_difference().c_str());
        return;
    }
    BenchLevel level;
    for (auto _ : state) {
        PlainMerge merged = plain_merge(level);
        // Handing both pointers to the library keeps the compiler from dropping the writes as
        // unused.
        benchmark::DoNotOptimize(merged.vertices.data());
        benchmark::DoNotOptimize(merged.indices.data());
    }
    state.counters["ns_per_triangle"] =
        benchmark::Counter(double(model_count) * triangles_per_model,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlainMergeLoop)->Unit(benchmark::kMillisecond);

void BM_DrawLevel(benchmark::State& state)
{
    const bool merged = state.range(0) != 0;
    BenchLevel level;
    // Must outlive the timed loop: with merged set, drawn holds plain pointers to models the lock
    // owns.
    tvx::lightmaps::LightmapModelLocker locker(level.culling);
    std::vector<tvx::Model*> drawn = level.list;
    if (merged) {
        locker.create_lock(tvx::script::idstring("level"), level.list, false, no_near, no_far);
        drawn.clear();
        for (const auto& m : locker.find(tvx::script::idstring("level"))->merged_models)
            drawn.push_back(m.get());
    }
    std::size_t draws = 0;
    for (auto _ : state) {
        level.device.begin_scene();
        for (tvx::Model* model : drawn)
            model->render(level.device);
        level.device.end_scene();
        // Overwritten each frame, not summed, so the counter is the draw count of the last frame
        // alone.
        draws = level.device.last_frame_draws(1).size();
    }
    state.counters["draws"] = double(draws);
}
// The argument name makes the runs "BM_DrawLevel/merged:0" and "BM_DrawLevel/merged:1", the names
// the reporter looks up.
BENCHMARK(BM_DrawLevel)->Arg(0)->Arg(1)->ArgNames({"merged"})->Unit(benchmark::kMicrosecond);

class LightmapMergeRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // Results are found by these strings, so renaming a benchmark function means changing them
        // too.
        print_ratio("merge / plain merge loop (1,000 models of 500 triangles)", "BM_MergeModels",
                    "BM_PlainMergeLoop");
        print_ratio("unmerged level draw / merged level draw", "BM_DrawLevel/merged:0",
                    "BM_DrawLevel/merged:1");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    // Comes before the check, which makes the first large allocations, so that the check and the
    // runs allocate under the same setting.
    plat::keep_large_blocks_in_c_heap(); // as the executable starts
    // The result is not needed here: on a difference both merge benchmarks skip themselves with
    // the message, while the draw benchmark still runs. Calling it now puts the check and its
    // printed line ahead of the runs.
    lightmap_merge_bench_difference();
    LightmapMergeRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
