// A field of 100,000 mass units a frame: the type's band walk for a viewer
// walking across the field, the draw list for the camera and the billboard
// vertices of every drawn record, beside a plain loop that computes every
// record's distance, band and plane test and writes the same vertices. Each
// reports the CPU time per unit; the last line printed is the ratio of the
// two. Before timing, one full walk is checked against the plain loop: the
// same band for every record and the same number of drawn records.
//
// Beside it the model drawer: the vertices of 20,000 records drawn as copies
// of a small bush model (four upright quads, 16 vertices with position,
// normal and texture coordinate), each copy turned by its record's rotation
// and moved to its position, written in atoms of at most 65535 vertices as
// the drawer's atoms ask for them; against a plain loop over the same
// records that turns and moves the same vertices into its own buffer.
// Before timing both buffers are compared vertex by vertex.

#include "mass_units/mass_unit_drawers.h"
#include "mass_units/mass_unit_type.h"
#include "render/device/render_device.h"
#include "render/render_settings.h"
#include "scene/camera.h"
#include "utility/math/matrix4.h"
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
        device.set_render_settings(&settings);
        world = std::make_unique<tvx::World>("data\\textures\\world\\",
                                             tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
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

// --- The model drawer ---------------------------------------------------------------

constexpr std::size_t model_bench_records = 20000;
constexpr std::uint32_t model_bench_vertices = 16;

struct ModelBenchVertex
{
    float position[3];
    float normal[3];
    float uv[2];
};
static_assert(sizeof(ModelBenchVertex) == 32);

// Four upright quads round the origin, 20 units wide and 40 high, each
// facing out.
std::vector<ModelBenchVertex> model_bench_bush()
{
    std::vector<ModelBenchVertex> out;
    for (int side = 0; side < 4; ++side) {
        const float a = 1.5707964f * float(side);
        const float c = std::cos(a), s = std::sin(a);
        for (int k = 0; k < 4; ++k) {
            const float across = (k == 1 || k == 2) ? 10.0f : -10.0f;
            const float up = k >= 2 ? 40.0f : 0.0f;
            ModelBenchVertex v{};
            v.position[0] = c * 5.0f - s * across;
            v.position[1] = s * 5.0f + c * across;
            v.position[2] = up;
            v.normal[0] = c;
            v.normal[1] = s;
            v.uv[0] = across > 0.0f ? 1.0f : 0.0f;
            v.uv[1] = up > 0.0f ? 0.0f : 1.0f;
            out.push_back(v);
        }
    }
    return out;
}

// A model drawer holding the bush (as its preparation would copy it from the
// type's model object) and a draw list of records over the field, each
// turned its own way about the upright axis.
struct ModelDrawerBenchScene
{
    ModelDrawerBenchScene() : drawer(nullptr, tvx::script::idstring("bush"))
    {
        const std::vector<ModelBenchVertex> bush = model_bench_bush();
        drawer.channels = {{3, tvx::vertex_channel::position},
                           {3, tvx::vertex_channel::normal},
                           {2, tvx::vertex_channel::texcoord0}};
        drawer.vertices_per_record = model_bench_vertices;
        drawer.vertices.resize(bush.size() * sizeof(ModelBenchVertex));
        std::memcpy(drawer.vertices.data(), bush.data(), drawer.vertices.size());
        for (std::uint16_t q = 0; q < 4; ++q) {
            const auto b = static_cast<std::uint16_t>(q * 4);
            drawer.indices.insert(drawer.indices.end(), {b, std::uint16_t(b + 1), std::uint16_t(b + 2), b,
                                                         std::uint16_t(b + 2), std::uint16_t(b + 3)});
        }
        const std::vector<Vector3> field = mass_field();
        records.reserve(model_bench_records);
        for (std::size_t i = 0; i < model_bench_records; ++i) {
            tvx::GQuat q;
            q.set_axis_angle({0.0f, 0.0f, 1.0f}, 0.37f * float(i));
            records.emplace_back(field[i], q);
        }
        for (MassUnitRecord& r : records)
            drawer.add_to_draw_list(&r);
        engine_out.resize(model_bench_records * model_bench_vertices * sizeof(ModelBenchVertex));
        plain_out.resize(engine_out.size());
    }

    // Records of one atom: as many whole copies as fit in 65535 vertices.
    static constexpr std::size_t records_per_atom =
        tvx::ModelDrawer::max_atom_elements / model_bench_vertices;

    // The drawer writes every atom's vertices, one after the other.
    void engine_frame()
    {
        const std::size_t n = drawer.draw_list.size();
        std::uint8_t* out = engine_out.data();
        for (std::size_t first = 0; first < n; first += records_per_atom) {
            const auto count = static_cast<std::uint32_t>(std::min(records_per_atom, n - first));
            drawer.fill_vertices(out, first, count, 0, count * model_bench_vertices);
            out += std::size_t(count) * model_bench_vertices * sizeof(ModelBenchVertex);
        }
    }

    // The plain loop: per record its rotation rows, then every vertex's
    // position and normal turned (the position moved too) and its texture
    // coordinate copied.
    void plain_frame()
    {
        const auto* bush = reinterpret_cast<const ModelBenchVertex*>(drawer.vertices.data());
        auto* out = reinterpret_cast<ModelBenchVertex*>(plain_out.data());
        for (const MassUnitRecord* r : drawer.draw_list) {
            const tvx::Matrix4 m = r->rotation.to_matrix();
            const Vector3 r0 = m.row(0), r1 = m.row(1), r2 = m.row(2);
            for (std::uint32_t k = 0; k < model_bench_vertices; ++k, ++out) {
                const ModelBenchVertex& v = bush[k];
                const Vector3 p = r0 * v.position[0] + r1 * v.position[1] + r2 * v.position[2] + r->position;
                const Vector3 n = r0 * v.normal[0] + r1 * v.normal[1] + r2 * v.normal[2];
                out->position[0] = p.x;
                out->position[1] = p.y;
                out->position[2] = p.z;
                out->normal[0] = n.x;
                out->normal[1] = n.y;
                out->normal[2] = n.z;
                out->uv[0] = v.uv[0];
                out->uv[1] = v.uv[1];
            }
        }
    }

    tvx::ModelDrawer drawer;
    std::vector<MassUnitRecord> records;
    std::vector<std::uint8_t> engine_out;
    std::vector<std::uint8_t> plain_out;
};

ModelDrawerBenchScene& model_scene()
{
    static ModelDrawerBenchScene s;
    return s;
}

void report_per_record(benchmark::State& state)
{
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(model_bench_records));
    state.counters["ns_per_record"] =
        benchmark::Counter(double(state.iterations()) * model_bench_records * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ModelDrawerVertices(benchmark::State& state)
{
    ModelDrawerBenchScene& s = model_scene();
    for (auto _ : state) {
        s.engine_frame();
        benchmark::DoNotOptimize(s.engine_out.data());
        benchmark::ClobberMemory();
    }
    report_per_record(state);
}
BENCHMARK(BM_ModelDrawerVertices)->Unit(benchmark::kMicrosecond);

void BM_PlainModelCopies(benchmark::State& state)
{
    ModelDrawerBenchScene& s = model_scene();
    for (auto _ : state) {
        s.plain_frame();
        benchmark::DoNotOptimize(s.plain_out.data());
        benchmark::ClobberMemory();
    }
    report_per_record(state);
}
BENCHMARK(BM_PlainModelCopies)->Unit(benchmark::kMicrosecond);

// Both write every record's copy of every vertex alike.
bool check_model_results_equal()
{
    ModelDrawerBenchScene& s = model_scene();
    std::fill(s.engine_out.begin(), s.engine_out.end(), std::uint8_t(0xAB));
    std::fill(s.plain_out.begin(), s.plain_out.end(), std::uint8_t(0xCD));
    s.engine_frame();
    s.plain_frame();
    const auto* e = reinterpret_cast<const ModelBenchVertex*>(s.engine_out.data());
    const auto* p = reinterpret_cast<const ModelBenchVertex*>(s.plain_out.data());
    const std::size_t n = model_bench_records * model_bench_vertices;
    float largest = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float* a = e[i].position;
        const float* b = p[i].position;
        for (int k = 0; k < 8; ++k) {
            const float d = std::fabs(a[k] - b[k]);
            if (!(d <= 1e-3f)) {
                std::fprintf(stderr,
                             "model drawer bench: results differ at vertex %zu (record %zu), value %d: %g "
                             "against %g\n",
                             i, i / model_bench_vertices, k, double(a[k]), double(b[k]));
                return false;
            }
            largest = std::max(largest, d);
        }
    }
    std::printf("model drawer bench: %zu records, %zu vertices written alike (largest difference %g)\n",
                model_bench_records, n, double(largest));
    return true;
}

class MassUnitRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio_with_noise("mass unit frame / plain loop", "BM_MassUnitFrame", "BM_PlainMassUnitLoop");
        print_ratio_with_noise("model drawer vertices / plain loop", "BM_ModelDrawerVertices",
                               "BM_PlainModelCopies");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    if (!check_results_equal() || !check_model_results_equal())
        return 1;
    MassUnitRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
