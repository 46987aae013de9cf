// Per-frame CPU cost of two ways of drawing many things cheaply, through the
// recording render device, each beside a plain loop doing the same work on
// the same data:
// - silhouette shadow volumes of 100 casters of 1,000 triangles each, with
//   the light moving every frame so that every volume is found and written
//   again (the worst case; a still light costs one comparison per caster).
//   The plain loop takes the light into each caster's space, marks the
//   triangles facing away (their cap), keeps the edges between a facing
//   and an away triangle and writes the side vertices (nine a silhouette
//   edge, as the device's buffer holds them) and the cap indices into
//   arrays of its own;
// - the atom batcher queueing and flushing 10,000 instances of a small
//   model in batches of 64. The plain loop packs each instance's world
//   matrix and material colour into arrays of 64 and records one draw per
//   full array (no culling or sorting: the floor).
// Before the runs both sides are compared: per caster the same silhouette,
// cap and side vertices for two light positions; per frame the same number
// of draws, each with the same instances' world matrices in the same order
// (the runs fail otherwise). Each benchmark runs five times, interleaved
// with the others' runs; after the runs the median CPU time per frame of
// each is printed as a share of a 60 Hz frame (16.67 ms), then the ratio
// of each engine side to its plain loop.

#include "render/atom_batcher.h"
#include "render/edges.h"
#include "render/light_selection.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "render/recording_render_device.h"
#include "render/render_system.h"
#include "render/shadow_caster.h"
#include "render/silhouette_shadow_method.h"
#include "render/triangle_normals.h"
#include "scene/geometry.h"
#include "scene/light.h"
#include "utility/xml_document.h"

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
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

// The casters' scene: 100 spheres on a 10 x 10 grid, one light.
struct ShadowScene
{
    ShadowScene()
    {
        system.database().load_text(R"(<tarvex_render_system><render_templates>
<template name="silhouette_shadow_volume"><technique name="default"><method name="Gouraud"/></technique></template>
<template name="cap_shadow_volume"><technique name="default"><method name="Gouraud"/></technique></template>
</render_templates></tarvex_render_system>)",
                                    "shadow_templates.xml", false);
        light.far_range = 1e6f;
        selection.lights[0] = &light;
        selection.light_count = 1;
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
    }
    static tvx::Vector3 light_at(int frame) { return {18 + 10 * std::sin(0.1f * frame), 18, 30}; }
    void frame(int number)
    {
        light.world.set_translation(light_at(number));
        device.begin_scene();
        for (auto& c : casters)
            c->caster.render(device);
        device.end_scene();
    }

    tvx::RenderSystem system;
    tvx::RecordingRenderDevice device;
    tvx::Light light;
    tvx::LightSelection selection;
    const tvx::ModelDescription description = sphere(25, 21);
    std::vector<std::unique_ptr<Caster>> casters;
};

// The plain loop's casters: the same spheres' positions, indices, face
// normals and edges, and arrays of its own for what a frame writes.
struct PlainShadows
{
    struct PlainCaster
    {
        tvx::Matrix4 world;
        std::vector<tvx::Edges::Edge> silhouette;
        std::vector<std::uint16_t> cap;
        std::vector<float> sides; // four floats a vertex, nine vertices an edge
    };

    explicit PlainShadows(const ShadowScene& scene)
        : positions(scene.description.positions), indices(scene.description.indices),
          edges(edges_of(scene.description.indices))
    {
        for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
            const tvx::Vector3 a = positions[indices[t]];
            normals.push_back((positions[indices[t + 1]] - a).cross(positions[indices[t + 2]] - a));
        }
        for (const auto& c : scene.casters) {
            casters.emplace_back();
            casters.back().world = c->built.model->world;
        }
    }

    void frame(int number)
    {
        const tvx::Vector3 light = ShadowScene::light_at(number);
        for (PlainCaster& c : casters) {
            // The light in the caster's space (its world matrix is rigid).
            const tvx::Vector3 d = light - c.world.translation();
            const tvx::Vector3 l{d.dot(c.world.row(0)), d.dot(c.world.row(1)), d.dot(c.world.row(2))};
            away.assign(normals.size(), 0);
            c.cap.clear();
            for (std::size_t t = 0; t < normals.size(); ++t)
                if ((l - positions[indices[3 * t]]).dot(normals[t]) < 0.0f) {
                    away[t] = 1;
                    c.cap.insert(c.cap.end(), &indices[3 * t], &indices[3 * t] + 3);
                }
            c.silhouette.clear();
            tvx::Vector3 sum;
            for (const tvx::Edges::Edge& edge : edges)
                if (away[edge.face0] != away[edge.face1]) {
                    c.silhouette.push_back(edge);
                    c.silhouette.back().orientation = away[edge.face0] == 0 ? 1 : 0;
                    sum += positions[edge.vertex0];
                }
            const float reciprocal = c.silhouette.empty() ? 0.0f : 1.0f / float(c.silhouette.size());
            const tvx::Vector3 apex{sum.x * reciprocal, sum.y * reciprocal, sum.z * reciprocal};
            c.sides.resize(c.silhouette.size() * 36);
            float* out = c.sides.data();
            const auto put = [&out](const tvx::Vector3& p, float w) {
                out[0] = p.x;
                out[1] = p.y;
                out[2] = p.z;
                out[3] = w;
                out += 4;
            };
            for (const tvx::Edges::Edge& edge : c.silhouette) {
                tvx::Vector3 a = positions[edge.vertex0], b = positions[edge.vertex1];
                if (edge.orientation != 0)
                    std::swap(a, b);
                put(a, 0), put(b, 1), put(b, 0), put(a, 0), put(a, 1), put(b, 1), put(a, 1), put(apex, 1),
                    put(b, 1);
            }
        }
    }

    std::vector<tvx::Vector3> positions;
    std::vector<std::uint16_t> indices;
    std::vector<tvx::Vector3> normals;
    std::vector<tvx::Edges::Edge> edges;
    std::vector<std::uint8_t> away;
    std::vector<PlainCaster> casters;
};

// Empty when, for two light positions, every caster found the same
// silhouette, cap and side vertices on both sides; else the first caster
// that differed.
std::string shadow_difference()
{
    ShadowScene scene;
    PlainShadows plain(scene);
    std::vector<std::uint8_t> sides;
    std::size_t edges = 0;
    for (const int frame : {1, 20}) {
        scene.frame(frame);
        plain.frame(frame);
        for (std::size_t i = 0; i < scene.casters.size(); ++i) {
            auto* method = static_cast<tvx::SilhouetteFindingShadowMethod*>(scene.casters[i]->caster.method);
            const PlainShadows::PlainCaster& p = plain.casters[i];
            const std::string where =
                "light " + std::to_string(frame) + ", caster " + std::to_string(i) + ": ";
            if (method == nullptr || method->records.empty())
                return where + "no silhouette method";
            auto& record = *method->records.front();
            if (record.shadow_geometry.silhouette.edges != p.silhouette)
                return where + "the silhouettes differ";
            if (record.cap_indices.indices != p.cap)
                return where + "the caps differ";
            sides.assign(p.sides.size() * 4, 0);
            record.shadow_geometry.produce(sides.data(), 0, std::uint32_t(p.silhouette.size() * 9));
            if (std::memcmp(sides.data(), p.sides.data(), sides.size()) != 0)
                return where + "the side vertices differ";
            edges += p.silhouette.size();
        }
    }
    if (edges == 0)
        return "no caster has a silhouette";
    std::printf("shadow volumes: both sides found the same %zu silhouette edges, caps and side vertices\n",
                edges);
    return {};
}

const std::string& shadow_bench_difference()
{
    static const std::string difference = shadow_difference();
    return difference;
}

void BM_SilhouetteVolumes100x1000(benchmark::State& state)
{
    if (!shadow_bench_difference().empty()) {
        state.SkipWithError(shadow_bench_difference().c_str());
        return;
    }
    ShadowScene scene;
    int frame = 0;
    std::size_t drawn = 0;
    for (auto _ : state) {
        scene.frame(++frame);
        drawn = scene.device.last_frame_draws(tvx::render_layer::shadow_volume).size();
    }
    state.counters["draws"] = double(drawn);
    state.counters["triangles_per_caster"] = double(scene.description.indices.size() / 3);
}
BENCHMARK(BM_SilhouetteVolumes100x1000)->Unit(benchmark::kMillisecond);

void BM_PlainSilhouetteLoop(benchmark::State& state)
{
    if (!shadow_bench_difference().empty()) {
        state.SkipWithError(shadow_bench_difference().c_str());
        return;
    }
    ShadowScene scene;
    PlainShadows plain(scene);
    int frame = 0;
    for (auto _ : state) {
        plain.frame(++frame);
        benchmark::DoNotOptimize(plain.casters.back().sides.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainSilhouetteLoop)->Unit(benchmark::kMillisecond);

// The batched instances' scene: 10,000 instances of a small sphere.
struct BatcherScene
{
    BatcherScene()
    {
        document.parse_memory(R"(<s><instance_struct name="crate" instances_per_batch="64">
        <variable type="world_tm"/><variable type="diffuse_color"/></instance_struct></s>)");
        registry.read_structures(document.root());
        built.geometry->drop_cpu_copy = 0;
        built.topology->drop_cpu_copy = 0;
        tvx::Material* material = built.model->atom_materials[0];
        material->render_template = tvx::script::idstring("Gouraud");
        const float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
        std::memcpy(material->diffuse_color, colour, sizeof colour);
        for (int i = 0; i < 10000; ++i) {
            instances.push_back(std::make_unique<tvx::atombatcher::ModelInstance>(*built.model));
            instances.back()->world.set_translation({float(i % 100), float(i / 100), 0});
            registry.get_batcher(*instances.back(), tvx::script::idstring("crate"), {});
        }
    }
    void frame()
    {
        device.begin_scene();
        for (auto& instance : instances)
            instance->render(device);
        registry.render_batches(device);
        device.end_scene();
    }

    tvx::RenderSystem system;
    tvx::RecordingRenderDevice device;
    tvx::AtomBatcherRegistry registry;
    tvx::XMLDocument document;
    tvx::BuiltModel built = tvx::build_model(sphere(6, 4));
    std::vector<std::unique_ptr<tvx::atombatcher::ModelInstance>> instances;
};

// The plain loop's batches: per draw, the instances' world matrices and
// colours (with opacity) in arrays of at most 64.
struct PlainBatches
{
    static constexpr std::size_t capacity = 64;
    struct Batch
    {
        std::vector<tvx::Matrix4> worlds;
        std::vector<tvx::Vector3> colours;
        std::vector<float> opacities;
    };
    void frame(const BatcherScene& scene)
    {
        draws = 0;
        for (const auto& instance : scene.instances) {
            if (draws == 0 || batches[draws - 1].worlds.size() == capacity) {
                if (batches.size() == draws)
                    batches.emplace_back();
                Batch& fresh = batches[draws++];
                fresh.worlds.clear();
                fresh.colours.clear();
                fresh.opacities.clear();
            }
            Batch& batch = batches[draws - 1];
            const float* c = instance->atom_materials[0]->diffuse_color;
            batch.worlds.push_back(instance->world);
            batch.colours.push_back({c[0], c[1], c[2]});
            batch.opacities.push_back(c[3]);
        }
    }
    std::vector<Batch> batches;
    std::size_t draws = 0;
};

// Empty when one frame of the batcher drew as many batches as the plain
// loop made, each with the same instances' world matrices and colours in
// the same order; else the first that differed.
std::string batcher_difference()
{
    BatcherScene scene;
    PlainBatches plain;
    scene.frame();
    plain.frame(scene);
    const std::vector<tvx::RecordingRenderDevice::RecordedDraw>& draws = scene.device.last_frame_draws(1);
    if (draws.size() != plain.draws)
        return "the batcher drew " + std::to_string(draws.size()) + " batches, the plain loop " +
               std::to_string(plain.draws);
    static const tvx::script::idstring world_name("world_tm"), colour_name("diffuse_color");
    for (std::size_t d = 0; d < draws.size(); ++d) {
        tvx::CustomSP* custom = draws[d].parameters != nullptr ? draws[d].parameters->custom() : nullptr;
        if (custom == nullptr)
            return "batch " + std::to_string(d) + " has no instance arrays";
        const std::vector<tvx::Matrix4>& worlds = custom->matrix4_array(world_name);
        const std::vector<tvx::Vector3>& colours = custom->vector3_array(colour_name);
        const PlainBatches::Batch& batch = plain.batches[d];
        if (worlds.size() != batch.worlds.size() || colours.size() != batch.colours.size())
            return "batch " + std::to_string(d) + " holds another number of instances";
        for (std::size_t i = 0; i < worlds.size(); ++i)
            if (worlds[i].translation() != batch.worlds[i].translation() || colours[i] != batch.colours[i])
                return "batch " + std::to_string(d) + ", instance " + std::to_string(i) + " differs";
    }
    std::printf("atom batcher: both sides drew %zu batches of the same instances\n", draws.size());
    return {};
}

const std::string& batcher_bench_difference()
{
    static const std::string difference = batcher_difference();
    return difference;
}

void BM_AtomBatcher10000Instances(benchmark::State& state)
{
    if (!batcher_bench_difference().empty()) {
        state.SkipWithError(batcher_bench_difference().c_str());
        return;
    }
    BatcherScene scene;
    std::size_t drawn = 0;
    for (auto _ : state) {
        scene.frame();
        drawn = scene.device.last_frame_draws(1).size();
    }
    state.counters["draws"] = double(drawn);
}
BENCHMARK(BM_AtomBatcher10000Instances)->Unit(benchmark::kMillisecond);

void BM_PlainInstancePacking(benchmark::State& state)
{
    if (!batcher_bench_difference().empty()) {
        state.SkipWithError(batcher_bench_difference().c_str());
        return;
    }
    BatcherScene scene;
    PlainBatches plain;
    for (auto _ : state) {
        plain.frame(scene);
        benchmark::DoNotOptimize(plain.batches.data());
        benchmark::ClobberMemory();
    }
    state.counters["draws"] = double(plain.draws);
}
BENCHMARK(BM_PlainInstancePacking)->Unit(benchmark::kMillisecond);

// Prints each benchmark's CPU time per frame as a share of a 60 Hz frame:
// the median of its repetitions when it has several, else its one run.
class FrameShareReporter : public bench_support::TimeKeepingReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        TimeKeepingReporter::ReportRuns(runs);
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
        print_ratio("silhouette volumes / plain silhouette loop", "BM_SilhouetteVolumes100x1000",
                    "BM_PlainSilhouetteLoop");
        print_ratio("atom batcher / plain instance packing", "BM_AtomBatcher10000Instances",
                    "BM_PlainInstancePacking");
    }

  private:
    std::map<std::string, double> shares_;
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    shadow_bench_difference();
    batcher_bench_difference();
    FrameShareReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
