// A 256 x 256 water surface per frame: the surface's update (its state's
// controllers, level change and bounds), the water height and wave rate at
// every vertex of its mesh through height_at, and the mesh's extra vertex
// channels produced as the render device takes them; against a plain loop
// that evaluates the same wave sums from the same maps at the same points.
// The heights of both are checked equal before timing.
#include "bench/support/ratio_reporter.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "script/libraries/timer.h"
#include "utility/xml_document.h"
#include "water/water_surface.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// 256 is the largest side whose vertices a 16-bit index can reach: the last one is 255 * 256 + 255
// = 65535.
constexpr int water_bench_side = 256;
constexpr float water_bench_spacing = 10.0f;

// One colour word per texel, each channel wrapped to 8 bits: (10, 3) gives 403 & 255 = 147, then
// 137, then 10 ^ 3 = 9, so 0xff938909. In plain_frame bits 16 to 23 feed the first wave and the
// lower bytes the second and third.
std::uint32_t water_bench_angle(std::uint32_t x, std::uint32_t y)
{
    return 0xff000000u | ((x * 37u + y * 11u) & 255u) << 16 | ((x * 5u + y * 29u) & 255u) << 8 |
           ((x ^ y) & 255u);
}
// These bytes set the fade weights in plain_frame. In the first channel x * 3 runs from 0 to 189,
// so the first wave is absent at texels with x below 32, ramps up, and has full weight from x =
// 54.
std::uint32_t water_bench_flow(std::uint32_t x, std::uint32_t y)
{
    return 0xff000000u | ((x * 3u) & 255u) << 16 | ((y * 7u) & 255u) << 8 | ((x + y) & 255u);
}

// Resolves the one model name the document uses; other names give null. The model pointer is
// borrowed.
class WaterBenchLookup : public tvx::WaterSurface::Object3DLookupBase
{
  public:
    explicit WaterBenchLookup(tvx::Model* model) : model_(model) {}
    tvx::Object3D* find(tvx::script::idstring name) const override
    {
        return name == tvx::script::idstring("sea") ? model_ : nullptr;
    }

  private:
    tvx::Model* model_;
};

// One scene serves both sides: surface_frame and plain_frame share the clock, the maps and the
// play time, and write to separate result arrays that the check compares.
struct WaterBenchScene
{
    WaterBenchScene()
    {
        tvx::ModelDescription d;
        d.name = "sea";
        const float far = float(water_bench_side - 1);
        for (int y = 0; y < water_bench_side; ++y)
            for (int x = 0; x < water_bench_side; ++x) {
                d.positions.push_back({float(x) * water_bench_spacing, float(y) * water_bench_spacing, 0.0f});
                d.texcoords.push_back(float(x) / far);
                d.texcoords.push_back(float(y) / far);
            }
        for (int y = 0; y + 1 < water_bench_side; ++y)
            for (int x = 0; x + 1 < water_bench_side; ++x) {
                const auto at = [](int cx, int cy) { return std::uint16_t(cy * water_bench_side + cx); };
                d.indices.insert(d.indices.end(), {at(x, y), at(x + 1, y), at(x + 1, y + 1), at(x, y),
                                                   at(x + 1, y + 1), at(x, y + 1)});
            }
        d.parts = {{0, std::uint32_t(d.indices.size() / 3), 0, std::uint32_t(d.positions.size()), 0}};
        d.materials = {"water"};
        built = tvx::build_model(d);
        surface = std::make_unique<tvx::WaterSurface>(nullptr, &clock);
        auto put = [this](const char* name, std::uint32_t (*pixel)(std::uint32_t, std::uint32_t)) {
            const std::uint32_t side = 64;
            auto* image =
                surface->image_manager->create_named_image(tvx::script::idstring(name), {11, side, side});
            for (std::uint32_t y = 0; y < side; ++y)
                for (std::uint32_t x = 0; x < side; ++x) {
                    const std::uint32_t word = pixel(x, y);
                    // The lowest byte goes first: 0xff938909 is stored as 09 89 93 ff.
                    for (int b = 0; b < 4; ++b)
                        image->pixels[(std::size_t(y) * side + x) * 4 + b] = std::uint8_t(word >> (8 * b));
                }
            return image;
        };
        // The images must exist under these names before create runs, since the document refers to
        // them.
        angle = put("angles", water_bench_angle);
        flow = put("flow", water_bench_flow);
        tvx::XMLDocument document;
        // plain_frame repeats these frequencies, speeds, amplitudes, fades and slopes as
        // constants; a change here must be made there too, or the check reports a difference.
        document.parse_memory(
            "<water_surface default_state='s'><state name='s' time='1'>"
            "<wave_frequencies v='1 2 3'/><wave_speeds v='0.3 0.2 0.1'/><wave_amplitudes v='4 2 1'/>"
            "<fade v='0.5 0.5 0.5'/><fade_slope v='0.25 0.25 0.25'/>"
            "<angle_map texture='angles' uv_channel='0'/><flow_map texture='flow' uv_channel='0'/></state>"
            "<model name='sea' material='water'/></water_surface>");
        WaterBenchLookup lookup(built.model);
        surface->create(document, lookup, "bench");
        surface->current_state->play(1.0f);
        for (int y = 0; y < water_bench_side; ++y)
            for (int x = 0; x < water_bench_side; ++x)
                points.push_back({float(x) * water_bench_spacing, float(y) * water_bench_spacing, 0.0f});
        heights.resize(points.size());
        rates.resize(points.size());
        tvx::ChannelList channels;
        std::uint32_t count = 0;
        surface->surface_models[0]->producer->description(channels, count);
        // Sized from the producer's own vertex count and channel layout, so that produce in
        // surface_frame has room for the whole mesh.
        vertex_data.resize(std::size_t(count) * tvx::vertex_size(channels));
    }

    // One frame of the surface: the clock steps, the surface updates, the
    // heights are asked and the extra channels produced.
    void surface_frame()
    {
        clock.update(1.0f / 60.0f);
        surface->update();
        // When height_at returns false both values are cleared, so that results of an earlier
        // frame do not linger in the arrays.
        for (std::size_t i = 0; i < points.size(); ++i)
            if (!surface->height_at(points[i], heights[i], &rates[i]))
                heights[i] = rates[i] = 0.0f;
        tvx::TextureSampleGP& producer = *surface->surface_models[0]->producer;
        producer.produce(vertex_data.data(), 0, producer.vertex_count());
    }

    // The same sums in a plain loop over the grid: the frame's state values,
    // then per point the two texels and three faded sines.
    void plain_frame()
    {
        clock.update(1.0f / 60.0f);
        const tvx::WaterSurface::State& s = *surface->current_state;
        const float t = s.play_time.current_time();
        const tvx::Vector3 f{1, 2, 3}, sp{0.3f, 0.2f, 0.1f}, a{4, 2, 1}, fa{0.5f, 0.5f, 0.5f},
            fs{0.25f, 0.25f, 0.25f};
        const float base = built.model->world.translation().z;
        const float offset = s.level_offset;
        const float step = 1.0f / float(water_bench_side - 1);
        for (int y = 0; y < water_bench_side; ++y)
            for (int x = 0; x < water_bench_side; ++x) {
                const std::size_t i = std::size_t(y) * water_bench_side + std::size_t(x);
                // The spacing cancels out and leaves x / 255: x = 51 gives u = 0.2, the texture
                // coordinate the mesh has at that vertex.
                const float u = float(x) * water_bench_spacing * step / water_bench_spacing;
                const float v = float(y) * water_bench_spacing * step / water_bench_spacing;
                const std::uint32_t c = tvx::sample_water_image(angle, u, v);
                const std::uint32_t b = tvx::sample_water_image(flow, u, v);
                const float fv[3] = {f.x, f.y, f.z}, spv[3] = {sp.x, sp.y, sp.z}, av[3] = {a.x, a.y, a.z};
                const float fav[3] = {fa.x, fa.y, fa.z}, fsv[3] = {fs.x, fs.y, fs.z};
                float h = 0.0f, r = 0.0f, wx = 0.0f;
                // k = 0 takes bits 16 to 23 of both texels, k = 1 bits 8 to 15 and k = 2 the
                // lowest byte.
                for (int k = 2; k >= 0; --k) {
                    const int shift = 16 - 8 * k;
                    // 0.003921569 is 1 / 255. A byte of 147 at t = 1 gives wave 0 a phase of 0.576
                    // + 0.3 = 0.876 turns, about 5.51 radians; the 0.5 added here is taken off
                    // again on the next line.
                    const float p = float((c >> shift) & 255u) * 0.003921569f * fv[k] + 0.5f + t * spv[k];
                    const float phase = (p - 0.5f) * 6.2831855f;
                    // With fade 0.5 and slope 0.25 the threshold is 1 - 1.25 * 0.5 = 0.375. A byte
                    // of 128 is 0.502, so d = 0.127 and the weight is 0.127 / 0.25, about 0.51.
                    const float d =
                        float((b >> shift) & 255u) * 0.003921569f - (1.0f - (fsv[k] + 1.0f) * fav[k]);
                    // Testing against the slope first means that a slope of 0 gives a hard edge
                    // and no division by zero.
                    const float w = d >= fsv[k] ? 1.0f : d <= 0.0f ? 0.0f : d / fsv[k];
                    h += w * av[k] * std::sin(phase);
                    r += w * av[k] * std::cos(phase);
                    if (k == 0)
                        wx = w;
                }
                // The level change is scaled by the first wave's weight alone, so it fades out
                // with that wave, while base applies in full.
                plain_heights[i] = h + wx * offset + base;
                plain_rates[i] = r;
            }
    }

    // Declared before the surface, which is given its address, so the clock is destroyed after it.
    tvx::Timer clock;
    tvx::BuiltModel built;
    std::unique_ptr<tvx::WaterSurface> surface;
    const tvx::ImageManager::Image* angle = nullptr;
    const tvx::ImageManager::Image* flow = nullptr;
    std::vector<tvx::Vector3> points;
    std::vector<float> heights, rates;
    std::vector<float> plain_heights = std::vector<float>(water_bench_side * water_bench_side);
    std::vector<float> plain_rates = std::vector<float>(water_bench_side * water_bench_side);
    std::vector<std::uint8_t> vertex_data;
};

WaterBenchScene& water_bench_scene()
{
    // Built on the first call, which main makes through the check, so the set-up is not part of a
    // timing.
    static WaterBenchScene scene;
    return scene;
}

// The largest difference between the surface's heights and the plain
// loop's at the same play time.
float water_bench_checked_difference()
{
    WaterBenchScene& scene = water_bench_scene();
    scene.surface_frame();
    const float now = scene.surface->current_state->play_time.current_time();
    // plain_frame steps the shared clock too. Stopping the play time here makes it evaluate the
    // same moment as surface_frame; otherwise its waves would be 1/60 s ahead. Afterwards the time
    // is put back and play resumes.
    scene.surface->current_state->play(0.0f);
    scene.plain_frame();
    scene.surface->current_state->set_time(now);
    scene.surface->current_state->play(1.0f);
    float worst = 0.0f;
    for (std::size_t i = 0; i < scene.heights.size(); ++i) {
        worst = std::max(worst, std::fabs(scene.heights[i] - scene.plain_heights[i]));
        worst = std::max(worst, std::fabs(scene.rates[i] - scene.plain_rates[i]));
    }
    return worst;
}

void BM_WaterSurfaceFrame(benchmark::State& state)
{
    WaterBenchScene& scene = water_bench_scene();
    for (auto _ : state) {
        scene.surface_frame();
        benchmark::DoNotOptimize(scene.heights.data());
    }
}

void BM_PlainWaveSums(benchmark::State& state)
{
    WaterBenchScene& scene = water_bench_scene();
    for (auto _ : state) {
        scene.plain_frame();
        benchmark::DoNotOptimize(scene.plain_heights.data());
    }
}

BENCHMARK(BM_WaterSurfaceFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWaveSums)->Unit(benchmark::kMillisecond);

class WaterRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio_with_noise("256 x 256 water surface per frame, surface / plain wave sums",
                               "BM_WaterSurfaceFrame", "BM_PlainWaveSums");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    const float difference = water_bench_checked_difference();
    // The waves reach 4 + 2 + 1 = 7 at full weight, so 1e-4 leaves room for little more than
    // rounding. A larger difference is printed and the runs go on.
    if (difference > 1e-4f)
        std::printf("the heights differ from the plain loop's by up to %g\n", double(difference));
    else
        std::printf("the surface's heights and wave rates equal the plain loop's (largest difference %g)\n",
                    double(difference));
    WaterRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
