// Filling a billboard group's vertices: 16,000 billboards a frame (the most
// one group draws) through the group's geometry producer, for each of the
// five orientation algorithms, beside a plain loop that writes the same
// vertices from the same records with the axes worked out in the loop (the
// floor the producer is measured against). Each reports the time per
// billboard. Before the runs, the vertices both sides write for every
// algorithm are compared (the runs fail where they differ); the last lines
// printed are the ratios of producer to plain loop per algorithm (medians of
// interleaved repetitions).

#include "render/billboard_group.h"
#include "render/render_settings.h"
#include "scene/camera.h"

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using tvx::BillboardGroup;
using tvx::Vector3;
using Billboard = BillboardGroup::Billboard;

constexpr std::uint32_t billboard_count = BillboardGroup::max_billboards;

const char* const kind_names[] = {"camera_facing", "axial_z", "normal_locked", "normal_facing",
                                  "screen_aligned"};

// A field of billboards around the origin: every fourth turned, every
// eighth with a pivot of its own, normals of all directions.
std::vector<Billboard> billboard_field()
{
    std::vector<Billboard> out(billboard_count);
    for (std::uint32_t i = 0; i < billboard_count; ++i) {
        Billboard& b = out[i];
        const float f = float(i);
        b.position = {std::sin(f) * 50.0f, std::cos(f * 0.7f) * 50.0f, std::sin(f * 0.3f) * 5.0f};
        b.width = 1.0f + float(i % 5);
        b.height = 1.0f + float(i % 3);
        b.texture_end[0] = 1.0f;
        b.texture_end[1] = 1.0f;
        b.rotation = i % 4 == 0 ? f * 0.01f : 0.0f;
        if (i % 8 == 0) {
            b.pivot[0] = 0.25f;
            b.pivot[1] = 0.75f;
        }
        b.colour = 0xFF000000u | i;
        b.normal = Vector3{std::sin(f * 1.3f), std::cos(f * 1.3f), 0.5f}.normalized();
    }
    return out;
}

// The global settings with a camera at (0, -100, 20) looking along +Y.
struct BillboardBenchScene
{
    BillboardBenchScene()
    {
        camera.local.set_row(0, {1, 0, 0});
        camera.local.set_row(1, {0, 0, 1});
        camera.local.set_row(2, {0, -1, 0});
        camera.local.set_translation({0, -100, 20});
        camera.dirty = true;
        camera.update_tree();
        settings.camera = &camera;
    }
    tvx::RenderSettings settings;
    tvx::Camera camera;
};

BillboardBenchScene& scene()
{
    static BillboardBenchScene s;
    return s;
}

void report_per_billboard(benchmark::State& state)
{
    state.SetItemsProcessed(std::int64_t(state.iterations()) * billboard_count);
    state.counters["time_per_billboard"] =
        benchmark::Counter(double(state.iterations()) * billboard_count,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

const std::string& billboard_bench_difference();

void BM_BillboardProducer(benchmark::State& state)
{
    if (!billboard_bench_difference().empty()) {
        state.SkipWithError(billboard_bench_difference().c_str());
        return;
    }
    BillboardGroup group(std::uint32_t(state.range(0)));
    group.billboards = billboard_field();
    std::vector<std::uint8_t> buffer(std::size_t(billboard_count) * 4 * BillboardGroup::vertex_size);
    for (auto _ : state) {
        group.geometry()->produce(buffer.data(), 0, 4 * billboard_count);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(kind_names[state.range(0)]);
    report_per_billboard(state);
}
BENCHMARK(BM_BillboardProducer)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

// The layout of the group's vertices: position, packed colour, texture
// coordinates.
struct PlainBillboardVertex
{
    float x, y, z;
    std::uint32_t colour;
    float u, v;
};
static_assert(sizeof(PlainBillboardVertex) == BillboardGroup::vertex_size);

// The same vertices, written field by field into an array of vertex
// structs.
void plain_fill(std::uint32_t kind, const std::vector<Billboard>& billboards, PlainBillboardVertex* out)
{
    const tvx::Camera& camera = scene().camera;
    const Vector3 cx = camera.world.row(0);
    const Vector3 cy = camera.world.row(1);
    const Vector3 eye = camera.world.translation();
    for (const Billboard& b : billboards) {
        Vector3 w, h;
        switch (kind) {
        case 0:
            w = cx;
            h = -cy;
            break;
        case 1:
            w = cx;
            h = {0, 0, -1};
            break;
        case 2:
            w = b.normal.cross((eye - b.position).normalized());
            h = -b.normal;
            break;
        case 3: {
            const Vector3& n = b.normal;
            const bool near_x =
                std::fabs(std::fabs(n.x) - 1.0f) <= 0.1f && std::fabs(n.y) <= 0.1f && std::fabs(n.z) <= 0.1f;
            const Vector3 s = near_x ? n.cross({0, 0, 1}) : n.cross({1, 0, 0});
            w = n.cross(s);
            h = s;
            break;
        }
        default:
            w = {1, 0, 0};
            h = {0, -1, 0};
            break;
        }
        if (b.rotation != 0.0f) {
            const float cs = std::cos(b.rotation), sn = std::sin(b.rotation);
            const Vector3 w0 = w;
            w = w0 * cs + h * sn;
            h = h * cs - w0 * sn;
        }
        const float a = b.width * b.pivot[0], c = b.height * b.pivot[1];
        const Vector3 l = w * a, r = w * (b.width - a), t = h * c, d = h * (b.height - c);
        const Vector3 p[4] = {b.position - l - t, b.position + r - t, b.position - l + d, b.position + r + d};
        const float u[4] = {b.texture_start[0], b.texture_end[0], b.texture_start[0], b.texture_end[0]};
        const float v[4] = {b.texture_start[1], b.texture_start[1], b.texture_end[1], b.texture_end[1]};
        for (int k = 0; k < 4; ++k)
            *out++ = {p[k].x, p[k].y, p[k].z, b.colour, u[k], v[k]};
    }
}

// Empty when, for every algorithm, the producer and the plain loop wrote
// the same vertices (positions within a thousandth of a unit, colours and
// texture coordinates exactly); else the first vertex that differs.
const std::string& billboard_bench_difference()
{
    static const std::string difference = []() -> std::string {
        scene();
        const std::vector<Billboard> billboards = billboard_field();
        std::vector<PlainBillboardVertex> plain(std::size_t(billboard_count) * 4);
        std::vector<PlainBillboardVertex> produced(plain.size());
        float largest = 0.0f;
        for (std::uint32_t kind = 0; kind < 5; ++kind) {
            BillboardGroup group(kind);
            group.billboards = billboards;
            group.geometry()->produce(reinterpret_cast<std::uint8_t*>(produced.data()), 0,
                                      4 * billboard_count);
            plain_fill(kind, billboards, plain.data());
            for (std::size_t i = 0; i < plain.size(); ++i) {
                const PlainBillboardVertex& a = produced[i];
                const PlainBillboardVertex& b = plain[i];
                const float d = std::max({std::fabs(a.x - b.x), std::fabs(a.y - b.y), std::fabs(a.z - b.z)});
                largest = std::max(largest, d);
                if (!(d <= 1e-3f) || a.colour != b.colour || a.u != b.u || a.v != b.v)
                    return std::string(kind_names[kind]) + ", vertex " + std::to_string(i) +
                           ": the producer and the plain loop wrote different vertices";
            }
        }
        std::printf("both sides wrote the same %u vertices for every algorithm (largest position difference "
                    "%.2g)\n",
                    4 * billboard_count, double(largest));
        return {};
    }();
    return difference;
}

void BM_PlainBillboardLoop(benchmark::State& state)
{
    if (!billboard_bench_difference().empty()) {
        state.SkipWithError(billboard_bench_difference().c_str());
        return;
    }
    const std::vector<Billboard> billboards = billboard_field();
    std::vector<PlainBillboardVertex> buffer(std::size_t(billboard_count) * 4);
    const std::uint32_t kind = std::uint32_t(state.range(0));
    for (auto _ : state) {
        plain_fill(kind, billboards, buffer.data());
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(kind_names[state.range(0)]);
    report_per_billboard(state);
}
BENCHMARK(BM_PlainBillboardLoop)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

class BillboardRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (int kind = 0; kind < 5; ++kind) {
            const std::string label = std::string("producer / plain loop, ") + kind_names[kind];
            const std::string arg = "/" + std::to_string(kind);
            print_ratio_with_noise(label.c_str(), "BM_BillboardProducer" + arg,
                                   "BM_PlainBillboardLoop" + arg);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    billboard_bench_difference();
    BillboardRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
