// Baking a small room: the six walls of a box, each a baked model of 8 x 8
// patches, rendered patch by patch through the hemicube renderer at
// resolution 16 on the recording device (whose read-back gives a uniform
// view: it rasterizes nothing, so the bake's side is its own work around the
// views, not the drawing of them), culled, read back and gathered. Its peer
// is a plain CPU gather of the same quantity over the same patches: for
// every patch, the form factors of all the others (each sampled at 4 x 4
// points over its square, which keeps the sum within a few percent of the
// exact one even at the room's corners) times the radiance the bake's views
// show. Before the runs each patch's gathered energy is compared on both
// sides (within 5%; the runs fail otherwise): in a closed room every surface
// of which shows the same radiance, both must gather that radiance.
// Counter: "time_per_patch"; the ratio printed at the end is the bake's time
// over the peer's (medians of interleaved repetitions).
#include "lightmaps/radiosity_generator.h"
#include "lightmaps/radiosity_renderers.h"

#include "render/model.h"
#include "render/model_builder.h"
#include "render/recording_render_device.h"

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int room_side_patches = 8;
constexpr float room_size = 400.0f;
// The radiance every view of the bake shows (the read-back below).
constexpr float shown_radiance[4] = {0.5f, 0.5f, 0.5f, 1.0f};
// Sample points along each side of a source patch in the peer's gather.
constexpr int peer_samples = 4;

using tvx::Vector3;
using tvx::lightmaps::RadiosityGenerator;

class UniformReadBackDevice : public tvx::RecordingRenderDevice
{
  public:
    bool read_target_pixels(std::uint8_t* destination, tvx::Texture* target) override
    {
        const tvx::ImageInfo* info = target->image_info();
        for (std::size_t i = 0; i < std::size_t(info->width) * info->height; ++i)
            std::memcpy(destination + 16 * i, shown_radiance, 16);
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

// The axes of a wall's patch square, as the room lays them out.
void patch_axes(const Vector3& n, Vector3& a, Vector3& b)
{
    a = std::fabs(n.x) > 0.5f ? Vector3{0, 1, 0} : Vector3{1, 0, 0};
    b = n.cross(a);
}

// The peer: every patch gathers the radiance shown x cos x cos x area /
// (pi r^2) from sample points spread over every other patch; the energy
// (four channels a patch) goes to `gathered`.
void plain_form_factor_gather(const std::vector<RadiosityGenerator::Patch>& patches,
                              std::vector<float>& gathered)
{
    const float side = room_size / room_side_patches;
    const float sample_area = side * side / (peer_samples * peer_samples);
    for (std::size_t i = 0; i < patches.size(); ++i) {
        const RadiosityGenerator::Patch& p = patches[i];
        float form_factor = 0.0f;
        for (const RadiosityGenerator::Patch& q : patches) {
            Vector3 a, b;
            patch_axes(q.normal, a, b);
            for (int sy = 0; sy < peer_samples; ++sy)
                for (int sx = 0; sx < peer_samples; ++sx) {
                    const float u = ((float(sx) + 0.5f) / peer_samples - 0.5f) * side;
                    const float v = ((float(sy) + 0.5f) / peer_samples - 0.5f) * side;
                    const Vector3 d = q.position + a * u + b * v - p.position;
                    const float r2 = d.dot(d);
                    if (r2 <= 0.0f)
                        continue;
                    const float cos_p = p.normal.dot(d), cos_q = -q.normal.dot(d);
                    if (cos_p <= 0.0f || cos_q <= 0.0f)
                        continue;
                    form_factor += cos_p * cos_q * sample_area / (3.14159265f * r2 * r2);
                }
        }
        for (int c = 0; c < 4; ++c)
            gathered[4 * i + c] = shown_radiance[c] * form_factor;
    }
}

// The energy the bake stored for the patch (four channels).
void baked_energy(const RadiosityGenerator::Patch& patch, float out[4])
{
    const tvx::ImageManager::Image& image = *patch.baked_model->patch_image;
    const std::size_t texel = std::size_t(patch.texel_y) * image.width + std::size_t(patch.texel_x);
    std::memcpy(out, image.pixels.data() + texel * 16, 16);
}

// Empty when the bake and the peer gathered the same energy for every patch
// (within 5%); else the first patch where they did not.
const std::string& radiosity_bench_difference()
{
    static const std::string difference = []() -> std::string {
        Room room;
        const std::vector<RadiosityGenerator::Patch>& patches = room.generator.patches;
        if (patches.empty() || patches.front().baked_model->patch_image == nullptr)
            return std::string("the room has no patches to bake");
        room.generator.render_patch(0, room.generator.num_patches(), 0);
        std::vector<float> peer(4 * patches.size());
        plain_form_factor_gather(patches, peer);
        float largest = 0.0f;
        for (std::size_t i = 0; i < patches.size(); ++i) {
            float bake[4];
            baked_energy(patches[i], bake);
            for (int c = 0; c < 4; ++c) {
                const float d = std::fabs(bake[c] - peer[4 * i + c]) / shown_radiance[c];
                largest = std::max(largest, d);
                if (!(d <= 0.05f))
                    return "patch " + std::to_string(i) + ": the bake gathered " + std::to_string(bake[c]) +
                           ", the form-factor gather " + std::to_string(peer[4 * i + c]);
            }
        }
        std::printf(
            "the bake and the form-factor gather agree on all %zu patches (largest difference %.1f%% of the "
            "radiance shown)\n",
            patches.size(), 100.0 * double(largest));
        return {};
    }();
    return difference;
}

void report_per_patch(benchmark::State& state, std::size_t patches)
{
    state.counters["time_per_patch"] = benchmark::Counter(
        double(patches), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_BakeRoomHemicube(benchmark::State& state)
{
    if (!radiosity_bench_difference().empty()) {
        state.SkipWithError(radiosity_bench_difference().c_str());
        return;
    }
    Room room;
    const std::int32_t patches = room.generator.num_patches();
    for (auto _ : state)
        room.generator.render_patch(0, patches, 0);
    report_per_patch(state, room.generator.patches.size());
}
BENCHMARK(BM_BakeRoomHemicube)->Unit(benchmark::kMillisecond);

void BM_PlainFormFactorPeer(benchmark::State& state)
{
    if (!radiosity_bench_difference().empty()) {
        state.SkipWithError(radiosity_bench_difference().c_str());
        return;
    }
    Room room;
    std::vector<float> gathered(4 * room.generator.patches.size());
    for (auto _ : state) {
        plain_form_factor_gather(room.generator.patches, gathered);
        benchmark::DoNotOptimize(gathered.data());
        benchmark::ClobberMemory();
    }
    report_per_patch(state, room.generator.patches.size());
}
BENCHMARK(BM_PlainFormFactorPeer)->Unit(benchmark::kMillisecond);

class RadiosityRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio("hemicube bake (views not rasterized) / form-factor gather (6 walls of 8 x 8 patches)",
                    "BM_BakeRoomHemicube", "BM_PlainFormFactorPeer");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    radiosity_bench_difference();
    RadiosityRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
