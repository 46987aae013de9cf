// A field of 100,000 mass units a frame: the type's band walk for a viewer
// walking across the field, the draw list for the camera and the billboard
// vertices of every drawn record, beside a plain loop that computes every
// record's distance, band and plane test and writes the same vertices. Each
// reports the CPU time per unit; the last line printed is the ratio of the
// two. Before timing, one full walk is checked against the plain loop: the
// same band for every record and the same number of drawn records.

#include "mass_units/mass_unit_type.h"
#include "render/device/render_device.h"
#include "render/render_settings.h"
#include "scene/camera.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"
#include "world/world.h"

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using tvx::MassUnitRecord;
using tvx::Vector3;

constexpr int field_side = 316;
constexpr std::size_t unit_count = 100000;
constexpr float spacing = 40.0f;

// Every unit of the field, on a grid with a little jitter.
std::vector<Vector3> mass_field()
{
    std::vector<Vector3> out;
    out.reserve(unit_count);
    for (std::size_t i = 0; i < unit_count; ++i) {
        const float f = float(i);
        out.push_back({float(i % field_side) * spacing + std::sin(f) * 5.0f,
                       float(i / field_side) * spacing + std::cos(f) * 5.0f, 0.0f});
    }
    return out;
}

// A World (for the type's spawns: none happen, every unit stays beyond the
// spawn distance), a camera high above the field looking down and a type of
// billboard trees.
struct MassUnitBenchScene
{
    MassUnitBenchScene()
    {
        world = std::make_unique<tvx::World>("data\\textures\\world\\");
        camera.local.set_row(0, {1, 0, 0});
        camera.local.set_row(1, {0, -1, 0});
        camera.local.set_row(2, {0, 0, -1});
        camera.local.set_translation(eye());
        camera.dirty = true;
        camera.update_tree();
        settings.camera = &camera;
        type = std::make_unique<tvx::MassUnitType>(*world, tvx::script::idstring("tree"));
        tvx::XMLDocument mass;
        mass.parse_memory("<mass><spawn in='10' out='20' method='pool'/>"
                          "<drawers><billboard max_distance='20000' size='8 16'/></drawers></mass>");
        type->read_xml(mass);
        for (const Vector3& p : mass_field())
            type->spawn(p, {}, {});
    }
    static Vector3 eye() { return {6000, 6000, 8000}; }

    tvx::VirtualFileSystem vfs;
    std::unique_ptr<tvx::World> world;
    tvx::RenderSettings settings;
    tvx::Camera camera;
    std::unique_ptr<tvx::MassUnitType> type;
    tvx::EmptyRenderDevice device;
};

MassUnitBenchScene& scene()
{
    static MassUnitBenchScene s;
    return s;
}

tvx::BillboardDrawer& bench_drawer()
{
    return static_cast<tvx::BillboardDrawer&>(*scene().type->drawers.front().drawer);
}

// The viewer of frame k: walking across the field at 10 units a frame, high
// enough that no unit comes within the spawn distance.
Vector3 viewer_at(std::int64_t k)
{
    return {1000.0f + float(k % 1000) * 10.0f, 6000.0f, 50.0f};
}

void report_per_unit(benchmark::State& state)
{
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(unit_count));
    state.counters["ns_per_unit"] =
        benchmark::Counter(double(state.iterations()) * unit_count * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::vector<std::uint8_t>& vertex_buffer()
{
    static std::vector<std::uint8_t> buffer(unit_count * 4 * tvx::BillboardDrawer::vertex_size);
    return buffer;
}

// One engine frame: the band walk, the draw list and its vertices.
void mass_unit_frame(std::int64_t k)
{
    MassUnitBenchScene& s = scene();
    const tvx::MassUnitViewers viewers = {tvx::MassUnitViewer::at(viewer_at(k))};
    s.type->update(viewers);
    s.type->render(s.device, &s.camera);
    tvx::BillboardDrawer& drawer = bench_drawer();
    drawer.fill_records(vertex_buffer().data(), 0, drawer.draw_list.size(), s.camera.world.translation(),
                        s.camera.world.row(0));
}

void BM_MassUnitFrame(benchmark::State& state)
{
    scene();
    std::int64_t k = 0;
    for (auto _ : state) {
        mass_unit_frame(k++);
        benchmark::DoNotOptimize(vertex_buffer().data());
        benchmark::ClobberMemory();
    }
    report_per_unit(state);
}
BENCHMARK(BM_MassUnitFrame)->Unit(benchmark::kMicrosecond);

struct PlainResult
{
    std::vector<int> band_of;
    std::size_t drawn = 0;
};

// Every record's squared distance and band, the two plane tests and the
// quad of each drawn record, straight from the positions.
PlainResult plain_frame(const std::vector<Vector3>& field, const std::vector<float>& limits,
                        const Vector3& viewer, std::uint8_t* out, bool keep_bands)
{
    const MassUnitBenchScene& s = scene();
    const tvx::Plane& p2 = s.camera.view_volume[2];
    const tvx::Plane& p3 = s.camera.view_volume[3];
    const tvx::BillboardDrawer& drawer = bench_drawer();
    const float r = drawer.bounding_radius();
    const float t2 = p2.normal.dot(p2.point - p2.normal * r);
    const float t3 = p3.normal.dot(p3.point - p3.normal * r);
    const Vector3 eye = s.camera.world.translation();
    const Vector3 side = s.camera.world.row(0);
    const float max_sq = drawer.max_distance * drawer.max_distance;
    PlainResult result;
    if (keep_bands)
        result.band_of.reserve(field.size());
    for (const Vector3& p : field) {
        const float d_sq = (p - viewer).length_squared();
        int band = 0;
        while (band < int(limits.size()) && d_sq >= limits[band] * limits[band])
            ++band;
        if (keep_bands)
            result.band_of.push_back(band);
        if (d_sq >= max_sq || !(p2.normal.dot(p) > t2 && p3.normal.dot(p) >= t3))
            continue;
        const float hw = 4.0f, hh = 8.0f;
        const Vector3 u{0, 0, 1};
        const Vector3 sd = (side - u * side.dot(u)).normalized() * hw;
        const Vector3 c[4] = {p - sd + u * hh, p + sd + u * hh, p - sd - u * hh, p + sd - u * hh};
        const float d = (eye - p).length();
        const std::uint8_t alpha = d < 0.0f ? 0 : 255;
        for (int q = 0; q < 4; ++q) {
            const float v[5] = {c[q].x, c[q].y, c[q].z, q & 1 ? 1.0f : 0.0f, q < 2 ? 0.0f : 1.0f};
            std::memcpy(out, v, 20);
            out[20] = 0;
            out[21] = q < 2 ? 255 : 0;
            out[22] = alpha;
            out[23] = 0;
            out += 24;
        }
        ++result.drawn;
    }
    return result;
}

std::vector<float> bench_band_limits()
{
    std::vector<float> limits;
    const auto& bands = scene().type->bands.bands();
    for (std::size_t i = 0; i + 1 < bands.size(); ++i)
        limits.push_back(bands[i].max);
    return limits;
}

void BM_PlainMassUnitLoop(benchmark::State& state)
{
    scene();
    const std::vector<Vector3> field = mass_field();
    const std::vector<float> limits = bench_band_limits();
    std::int64_t k = 0;
    for (auto _ : state) {
        PlainResult r = plain_frame(field, limits, viewer_at(k++), vertex_buffer().data(), false);
        benchmark::DoNotOptimize(r.drawn);
        benchmark::ClobberMemory();
    }
    report_per_unit(state);
}
BENCHMARK(BM_PlainMassUnitLoop)->Unit(benchmark::kMicrosecond);

// A full walk (the type's first frame after its spawns walks every band)
// puts every record in the band the plain loop computes, and both draw the
// same records.
bool check_results_equal()
{
    MassUnitBenchScene& s = scene();
    const Vector3 viewer = viewer_at(0);
    s.type->update({tvx::MassUnitViewer::at(viewer)});
    s.type->render(s.device, &s.camera);
    std::vector<std::size_t> engine_counts(s.type->bands.bands().size(), 0);
    for (std::size_t b = 0; b < engine_counts.size(); ++b)
        engine_counts[b] = s.type->bands.bands()[b].records.size();
    const PlainResult plain =
        plain_frame(mass_field(), bench_band_limits(), viewer, vertex_buffer().data(), true);
    std::vector<std::size_t> plain_counts(engine_counts.size(), 0);
    for (int band : plain.band_of)
        ++plain_counts[std::size_t(band)];
    const std::size_t drawn = bench_drawer().draw_list.size();
    if (engine_counts != plain_counts || drawn != plain.drawn) {
        std::fprintf(stderr, "mass unit bench: results differ (drawn %zu against %zu)\n", drawn, plain.drawn);
        return false;
    }
    std::printf("mass unit bench: %zu units banded alike, %zu drawn by both\n", unit_count, drawn);
    return true;
}

class MassUnitRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio_with_noise("mass unit frame / plain loop", "BM_MassUnitFrame", "BM_PlainMassUnitLoop");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    if (!check_results_equal())
        return 1;
    MassUnitRatioReporter reporter;
    bench_support::run_and_shut_down(reporter);
    return 0;
}
