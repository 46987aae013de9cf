// Baking a small room: the six walls of a box, each a baked model of 8 x 8
// patches, rendered patch by patch through the hemicube renderer at
// resolution 16 on the recording device (whose read-back gives a uniform
// view), culled, read back and gathered. Its peer is a plain CPU radiosity
// gather over the same patches: for every patch, the point-to-point form
// factor sum over all the others. Counters: "ns_per_patch", and in the bake
// "peer_ns_per_patch" and "ratio" (bake time per patch over the peer's).
#include "lightmaps/radiosity_generator.h"
#include "lightmaps/radiosity_renderers.h"

#include "render/model.h"
#include "render/model_builder.h"
#include "render/recording_render_device.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int room_side_patches = 8;
constexpr float room_size = 400.0f;

using tvx::Vector3;
using tvx::lightmaps::RadiosityGenerator;

class UniformReadBackDevice : public tvx::RecordingRenderDevice
{
  public:
    bool read_target_pixels(std::uint8_t* destination, tvx::Texture* target) override
    {
        const tvx::ImageInfo* info = target->image_info();
        const float texel[4] = {0.5f, 0.5f, 0.5f, 1.0f};
        for (std::size_t i = 0; i < std::size_t(info->width) * info->height; ++i)
            std::memcpy(destination + 16 * i, texel, 16);
        return true;
    }
};

struct Room
{
    UniformReadBackDevice device;
    RadiosityGenerator generator{&device};
    std::vector<tvx::BuiltModel> walls;

    Room()
    {
        const Vector3 normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
        for (int w = 0; w < 6; ++w) {
            const Vector3 n = normals[w];
            const Vector3 centre = n * (-room_size / 2);
            tvx::ModelDescription d;
            d.name = "wall" + std::to_string(w);
            const float h = room_size / 2;
            d.positions = {{-h, -h, 0}, {h, -h, 0}, {h, h, 0}};
            d.indices = {0, 1, 2};
            d.materials = {"plaster"};
            d.parts = {{0, 1, 0, 3, 0}};
            walls.push_back(tvx::build_model(d));
            tvx::Model& model = *walls.back().model;
            model.name = tvx::script::idstring(d.name);
            model.set_local_position(centre);
            model.volume.radius = h * 1.5f;
            model.volume.min = {-h, -h, -1};
            model.volume.max = {h, h, 1};
            RadiosityGenerator::ModelRequest request;
            request.model = &model;
            request.number = w;
            request.coordinate_set = 1;
            request.emission = w == 5 ? 1.0f : 0.0f;
            request.width = request.height = room_side_patches;
            generator.add_model(request);
            RadiosityGenerator::BakedModel& baked = *generator.baked_models.back();
            RadiosityGenerator::set_patch_image(baked, baked.energy_image);
            // Patches on a grid over the wall, facing into the room.
            const Vector3 a = std::fabs(n.x) > 0.5f ? Vector3{0, 1, 0} : Vector3{1, 0, 0};
            const Vector3 b = n.cross(a);
            for (int y = 0; y < room_side_patches; ++y)
                for (int x = 0; x < room_side_patches; ++x) {
                    RadiosityGenerator::Patch patch;
                    const float u = (float(x) + 0.5f) / room_side_patches - 0.5f;
                    const float v = (float(y) + 0.5f) / room_side_patches - 0.5f;
                    patch.position = centre + a * (u * room_size) + b * (v * room_size) + n * 2.0f;
                    patch.normal = n;
                    patch.texel_x = float(x);
                    patch.texel_y = float(y);
                    patch.baked_model = &baked;
                    generator.patches.push_back(patch);
                }
        }
        generator.set_render_resolution(16);
        generator.set_renderer(tvx::script::idstring("hemicube"));
    }
};

// The peer: every patch gathers emission x cos x cos x area / (pi r^2) from
// every other patch.
double plain_form_factor_gather(const std::vector<RadiosityGenerator::Patch>& patches)
{
    const float area = (room_size / room_side_patches) * (room_size / room_side_patches);
    double total = 0.0;
    for (const RadiosityGenerator::Patch& p : patches) {
        double gathered = 0.0;
        for (const RadiosityGenerator::Patch& q : patches) {
            const Vector3 d = q.position - p.position;
            const float r2 = d.dot(d);
            if (r2 <= 0.0f)
                continue;
            const float cos_p = p.normal.dot(d), cos_q = -q.normal.dot(d);
            if (cos_p <= 0.0f || cos_q <= 0.0f)
                continue;
            const float emission = q.baked_model->emission;
            gathered += emission * cos_p * cos_q * area / (3.14159265f * r2 * r2);
        }
        total += gathered;
    }
    return total;
}

double peer_ns_per_patch(const std::vector<RadiosityGenerator::Patch>& patches)
{
    constexpr int rounds = 5;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        double gathered = plain_form_factor_gather(patches);
        benchmark::DoNotOptimize(gathered);
        benchmark::ClobberMemory();
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return ns / (rounds * double(patches.size()));
}

void BM_BakeRoomHemicube(benchmark::State& state)
{
    Room room;
    const std::int32_t patches = room.generator.num_patches();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        room.generator.render_patch(0, patches, 0);
    const double elapsed =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    const double bake =
        state.iterations() > 0 ? elapsed / (double(patches) * double(state.iterations())) : 0.0;
    const double peer = peer_ns_per_patch(room.generator.patches);
    state.counters["ns_per_patch"] = bake;
    state.counters["peer_ns_per_patch"] = peer;
    state.counters["ratio"] = peer > 0.0 ? bake / peer : 0.0;
}
BENCHMARK(BM_BakeRoomHemicube)->Unit(benchmark::kMillisecond);

void BM_PlainFormFactorPeer(benchmark::State& state)
{
    Room room;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(plain_form_factor_gather(room.generator.patches));
    const double elapsed =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.counters["ns_per_patch"] =
        state.iterations() > 0
            ? elapsed / (double(room.generator.patches.size()) * double(state.iterations()))
            : 0.0;
}
BENCHMARK(BM_PlainFormFactorPeer)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
