// Model locking: merging 1,000 static models of 500 triangles each (the
// merged vertices produced for the device included), against a plain copy
// of the same vertex and index bytes; and drawing the level merged against
// the same models unmerged (counter "draws": draw calls per frame).
#include "lightmaps/model_locker.h"

#include "render/device/render_device_holder.h"
#include "render/material.h"
#include "render/recording_render_device.h"
#include "render/render_system.h"
#include "world/scene/culling_manager.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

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
    void produce(std::uint8_t* destination, std::uint32_t, std::uint32_t) override
    {
        std::memcpy(destination, bytes.data(), bytes.size());
    }
    tvx::ChannelList channels{{3, 1}, {3, 2}, {2, 7}, {2, 10}};
    std::vector<std::uint8_t> bytes;
};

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
        for (std::size_t i = 0; i < producer.bytes.size() / 4; ++i)
            f[i] = float(i % 97) * 0.125f;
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
        model.atoms[0].parameters = model.parameters[0].get();
        model.volume.min = {-1, -1, -1};
        model.volume.max = {1, 1, 1};
        model.volume.radius = 2;
        model.local.set_translation({float(k % 40), float(k / 40), 0});
        model.dirty = true;
        model.update();
        model.build_full_atoms();
    }
};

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
        material.render_template = tvx::script::idstring("rock");
        for (std::uint32_t k = 0; k < model_count; ++k) {
            models.push_back(std::make_unique<BenchModel>(k, &material));
            list.push_back(&models.back()->model);
        }
    }
};

constexpr float no_near = -std::numeric_limits<float>::max();
constexpr float no_far = std::numeric_limits<float>::max();

void BM_MergeModels(benchmark::State& state)
{
    BenchLevel level;
    for (auto _ : state) {
        tvx::lightmaps::LightmapModelLocker locker(level.culling);
        locker.create_lock(tvx::script::idstring("level"), level.list, false, no_near, no_far);
        locker.set_enabled(tvx::script::idstring("level"), true);
        benchmark::DoNotOptimize(locker.lock_count());
        locker.remove_lock(tvx::script::idstring("level"));
    }
    state.counters["ns_per_triangle"] =
        benchmark::Counter(double(model_count) * triangles_per_model,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MergeModels)->Unit(benchmark::kMillisecond);

void BM_PlainCopyOfTheSameBytes(benchmark::State& state)
{
    BenchLevel level;
    std::vector<std::uint8_t> vertices;
    std::vector<std::uint16_t> indices;
    for (auto _ : state) {
        vertices.clear();
        indices.clear();
        for (const auto& m : level.models) {
            vertices.insert(vertices.end(), m->producer.bytes.begin(), m->producer.bytes.end());
            indices.insert(indices.end(), m->topology.indices.begin(), m->topology.indices.end());
        }
        benchmark::DoNotOptimize(vertices.data());
        benchmark::DoNotOptimize(indices.data());
    }
    state.counters["ns_per_triangle"] =
        benchmark::Counter(double(model_count) * triangles_per_model,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlainCopyOfTheSameBytes)->Unit(benchmark::kMillisecond);

void BM_DrawLevel(benchmark::State& state)
{
    const bool merged = state.range(0) != 0;
    BenchLevel level;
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
        draws = level.device.last_frame_draws(1).size();
    }
    state.counters["draws"] = double(draws);
}
BENCHMARK(BM_DrawLevel)->Arg(0)->Arg(1)->ArgNames({"merged"})->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
