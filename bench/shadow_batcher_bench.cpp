// Per-frame CPU cost of two ways of drawing many things cheaply, through the
// recording render device:
// - silhouette shadow volumes of 100 casters of 1,000 triangles each, with
//   the light moving every frame so that every volume is found and written
//   again (the worst case; a still light costs one comparison per caster);
// - the atom batcher queueing and flushing 10,000 instances of a small
//   model in batches of 64.
// Each benchmark runs five times, interleaved with the other's runs; after
// the runs the median CPU time per frame of each is printed as a share of a
// 60 Hz frame (16.67 ms).

#include "render/atom_batcher.h"
#include "render/edges.h"
#include "render/light_selection.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "render/recording_render_device.h"
#include "render/render_system.h"
#include "render/shadow_caster.h"
#include "render/triangle_normals.h"
#include "scene/geometry.h"
#include "scene/light.h"
#include "utility/xml_document.h"

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace {

// A closed sphere of `segments` around and `bands` from pole to pole:
// 2 * segments * (bands - 1) triangles (1,000 for 25 and 21).
tvx::ModelDescription sphere(std::uint32_t segments, std::uint32_t bands)
{
    tvx::ModelDescription d;
    d.name = "sphere";
    d.positions.push_back({0, 0, 1});
    for (std::uint32_t b = 1; b < bands; ++b) {
        const float theta = 3.1415927f * float(b) / float(bands);
        for (std::uint32_t s = 0; s < segments; ++s) {
            const float phi = 6.2831855f * float(s) / float(segments);
            d.positions.push_back(
                {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)});
        }
    }
    d.positions.push_back({0, 0, -1});
    const std::uint16_t south = std::uint16_t(d.positions.size() - 1);
    auto ring = [&](std::uint32_t b, std::uint32_t s) {
        return std::uint16_t(1 + (b - 1) * segments + s % segments);
    };
    for (std::uint32_t s = 0; s < segments; ++s) {
        for (std::uint16_t i : {std::uint16_t(0), ring(1, s), ring(1, s + 1)})
            d.indices.push_back(i);
        for (std::uint32_t b = 1; b + 1 < bands; ++b)
            for (std::uint16_t i : {ring(b, s), ring(b + 1, s), ring(b + 1, s + 1), ring(b, s),
                                    ring(b + 1, s + 1), ring(b, s + 1)})
                d.indices.push_back(i);
        for (std::uint16_t i : {ring(bands - 1, s), south, ring(bands - 1, s + 1)})
            d.indices.push_back(i);
    }
    d.materials = {"stone"};
    d.parts = {{0, std::uint32_t(d.indices.size() / 3), 0, std::uint32_t(d.positions.size()), 0}};
    return d;
}

// One edge per pair of triangles sharing two vertices.
std::vector<tvx::Edges::Edge> edges_of(const std::vector<std::uint16_t>& indices)
{
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::pair<std::uint32_t, std::uint32_t>> open;
    std::vector<tvx::Edges::Edge> edges;
    for (std::uint32_t t = 0; t < indices.size() / 3; ++t)
        for (std::uint32_t c = 0; c < 3; ++c) {
            const std::uint16_t a = indices[3 * t + c], b = indices[3 * t + (c + 1) % 3];
            const auto key = std::minmax(a, b);
            const auto found = open.find(key);
            if (found == open.end()) {
                open[key] = {t, (std::uint32_t(a) << 16) | b};
                continue;
            }
            edges.push_back({found->second.first, t, std::uint16_t(found->second.second >> 16),
                             std::uint16_t(found->second.second & 0xffff), 0});
            open.erase(found);
        }
    return edges;
}

struct Caster
{
    tvx::BuiltModel built;
    tvx::TriangleNormals normals;
    tvx::Edges edges;
    tvx::ShadowCaster caster;
};

void BM_SilhouetteVolumes100x1000(benchmark::State& state)
{
    tvx::RenderSystem system;
    system.database().load_text(R"(<tarvex_render_system><render_templates>
<template name="silhouette_shadow_volume"><technique name="default"><method name="Gouraud"/></technique></template>
<template name="cap_shadow_volume"><technique name="default"><method name="Gouraud"/></technique></template>
</render_templates></tarvex_render_system>)",
                                "shadow_templates.xml", false);
    tvx::RecordingRenderDevice device;
    tvx::Light light;
    light.far_range = 1e6f;
    tvx::LightSelection selection;
    selection.lights[0] = &light;
    selection.light_count = 1;
    const tvx::ModelDescription description = sphere(25, 21);
    std::vector<std::unique_ptr<Caster>> casters;
    for (int i = 0; i < 100; ++i) {
        auto c = std::make_unique<Caster>();
        c->built = tvx::build_model(description);
        c->built.geometry->drop_cpu_copy = 0;
        c->built.topology->drop_cpu_copy = 0;
        tvx::Model* model = c->built.model;
        model->world.set_translation({float(i % 10) * 4, float(i / 10) * 4, 0});
        c->normals.geometry_producer = model->atoms[0].geometry[0];
        c->normals.index_producer = model->atoms[0].index_producer;
        c->edges.edges = edges_of(description.indices);
        c->caster.model = model;
        c->caster.edges = &c->edges;
        c->caster.triangle_normals = &c->normals;
        c->caster.geometry = model->atoms[0].geometry[0];
        c->caster.indices = model->atoms[0].index_producer;
        c->caster.render_word = reinterpret_cast<std::uintptr_t>(&selection);
        const std::int32_t kind = tvx::ShadowCaster::silhouette_kind;
        c->caster.set_shadow_method(kind);
        casters.push_back(std::move(c));
    }
    int frame = 0;
    std::size_t drawn = 0;
    for (auto _ : state) {
        ++frame;
        light.world.set_translation({18 + 10 * std::sin(0.1f * frame), 18, 30});
        device.begin_scene();
        for (auto& c : casters)
            c->caster.render(device);
        device.end_scene();
        drawn = device.last_frame_draws(tvx::render_layer::shadow_volume).size();
    }
    state.counters["draws"] = double(drawn);
    state.counters["triangles_per_caster"] = double(description.indices.size() / 3);
}
BENCHMARK(BM_SilhouetteVolumes100x1000)->Unit(benchmark::kMillisecond);

void BM_AtomBatcher10000Instances(benchmark::State& state)
{
    tvx::RenderSystem system;
    tvx::RecordingRenderDevice device;
    tvx::AtomBatcherRegistry registry;
    tvx::XMLDocument document;
    document.parse_memory(R"(<s><instance_struct name="crate" instances_per_batch="64">
        <variable type="world_tm"/><variable type="diffuse_color"/></instance_struct></s>)");
    registry.read_structures(document.root());
    tvx::BuiltModel built = tvx::build_model(sphere(6, 4));
    built.geometry->drop_cpu_copy = 0;
    built.topology->drop_cpu_copy = 0;
    built.model->atom_materials[0]->render_template = tvx::script::idstring("Gouraud");
    std::vector<std::unique_ptr<tvx::atombatcher::ModelInstance>> instances;
    for (int i = 0; i < 10000; ++i) {
        instances.push_back(std::make_unique<tvx::atombatcher::ModelInstance>(*built.model));
        instances.back()->world.set_translation({float(i % 100), float(i / 100), 0});
        registry.get_batcher(*instances.back(), tvx::script::idstring("crate"), {});
    }
    std::size_t drawn = 0;
    for (auto _ : state) {
        device.begin_scene();
        for (auto& instance : instances)
            instance->render(device);
        registry.render_batches(device);
        device.end_scene();
        drawn = device.last_frame_draws(1).size();
    }
    state.counters["draws"] = double(drawn);
}
BENCHMARK(BM_AtomBatcher10000Instances)->Unit(benchmark::kMillisecond);

// Prints each benchmark's CPU time per frame as a share of a 60 Hz frame:
// the median of its repetitions when it has several, else its one run.
class FrameShareReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if ((run.run_type == Run::RT_Iteration && run.iterations > 0) ||
                (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median"))
                shares_[run.run_name.str()] =
                    run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) / (1.0 / 60.0);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const auto& [name, share] : shares_)
            std::printf("%s: %.1f%% of a 60 Hz frame\n", name.c_str(), 100.0 * share);
    }

  private:
    std::map<std::string, double> shares_;
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    FrameShareReporter reporter;
    bench_support::run_and_shut_down(reporter);
    return 0;
}
