// A frame of the demo's render layers on the OpenGL device (640 x 480,
// headless: SDL's offscreen driver on Mesa's software renderer): the
// demo's layers file (data/demo/data/settings/layers.xml) with its
// post-processor "letterbox", whose clipper fills the bottom of the frame,
// and a solids layer holding one screen-covering triangle. One iteration is
// begin_scene, the triangle's submission, end_scene (the passes in order,
// then the post-processor) and present. The same frame with the passes'
// renderables switched off shows what the post-processing step costs.
// Reported: frames per second (items_per_second) for both; the closing
// line gives the medians.
#include "d3d9/d3d_render_device.h"
#include "d3d9/display_adapters.h"
#include "render/render_method.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "render_setup/layer_manager.h"
#include "scene/producers.h"
#include "scene/render_atom.h"
#include "utility/disk_file_system.h"
#include "utility/virtual_file_system.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// One triangle over the whole screen, in one colour.
class LayersBenchTriangle : public tvx::GeometryProducer
{
  public:
    void description(tvx::ChannelList& channels, std::uint32_t& vertex_count) const override
    {
        channels = {{3, tvx::vertex_channel::position}, {5, tvx::vertex_channel::colour0}};
        vertex_count = 3;
    }
    void produce(std::uint8_t* destination, std::uint32_t, std::uint32_t) override
    {
        const float positions[9] = {-1, 3, 0.5f, -1, -1, 0.5f, 3, -1, 0.5f};
        const std::uint32_t colour = 0xFF3060C0;
        for (int v = 0; v < 3; ++v) {
            std::memcpy(destination + v * 16, positions + v * 3, 12);
            std::memcpy(destination + v * 16 + 12, &colour, 4);
        }
    }
};

// The render system, the device in a 640 x 480 window and the demo's
// layers, read through a file system over the demo's data directory.
struct LayersBenchFrame
{
    bool start()
    {
        vfs = std::make_unique<tvx::VirtualFileSystem>();
        vfs->mount("", new tvx::DiskFileSystem(std::string(PELM_SOURCE_DIR) + "/data/demo"), true);
        std::vector<tvx::wd3d::AdapterInfo> adapters;
        tvx::wd3d::enumerate_adapters(adapters);
        if (adapters.empty())
            return false;
        tvx::wd3d::D3DRenderDeviceParameters parameters;
        parameters.resolution_ = {640.0f, 480.0f};
        parameters.windowed_ = true;
        parameters.refresh_rate_ = 60;
        parameters.adapter_name = adapters[0].description;
        if (!device.set_mode(parameters))
            return false;
        system.database().load_document("data/settings/post_templates.xml", false);
        layers = std::make_unique<tvx::LayerManager>(&device);
        layers->load("data/settings/layers.xml");
        tvx::PostProcessor* letterbox = layers->find_post_processor(tvx::script::idstring("letterbox"));
        if (!letterbox || !letterbox->instance())
            return false;
        auto* bar = dynamic_cast<tg::ClipperScriptInterface*>(
            letterbox->instance()->modifier(tvx::script::idstring("bar")));
        if (!bar)
            return false;
        bar->script_add_point({-1.0f, -0.85f, 0.0f});
        bar->script_add_point({1.0f, -0.85f, 0.0f});
        method.shader_id = 1;
        flat.techniques = {{{&method, false, 0.0f, 0.0f}}};
        atom.render_template = &flat;
        atom.geometry = {&triangle};
        atom.primitive_kind = 3;
        atom.primitive_count = 1;
        atom.parameters = &plain;
        atom.layer = tvx::render_layer::solids;
        return true;
    }
    void frame()
    {
        device.begin_scene();
        device.clear(3);
        device.submit_atom(atom);
        device.end_scene();
        device.present();
    }
    ~LayersBenchFrame()
    {
        layers.reset();
        vfs.reset();
    }

    std::unique_ptr<tvx::VirtualFileSystem> vfs;
    tvx::RenderSystem system;
    tvx::RenderSettings settings;
    tvx::wd3d::D3DRenderDevice device;
    std::unique_ptr<tvx::LayerManager> layers;
    LayersBenchTriangle triangle;
    tvx::ShaderParameterSource plain;
    tvx::DefaultRenderMethod method;
    tvx::RenderTemplate flat;
    tvx::RenderAtomBase atom;
};

std::map<std::string, double>& layers_bench_rates()
{
    static std::map<std::string, double> rates;
    return rates;
}

void run_layers_frames(benchmark::State& state, bool post_processing)
{
    LayersBenchFrame frame;
    if (!frame.start()) {
        state.SkipWithError("no OpenGL 3.3 context, or the demo's layers did not load");
        return;
    }
    frame.device.set_pass_renderables_disabled(!post_processing);
    // The first frames make the device resources.
    for (int i = 0; i < 3; ++i)
        frame.frame();
    for (auto _ : state)
        frame.frame();
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}

void BM_DemoLayersWithPostProcessor(benchmark::State& state)
{
    run_layers_frames(state, true);
}
void BM_DemoLayersWithoutPostProcessor(benchmark::State& state)
{
    run_layers_frames(state, false);
}

BENCHMARK(BM_DemoLayersWithPostProcessor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DemoLayersWithoutPostProcessor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Keeps the frame rate of each benchmark (its median when repeated).
class LayersReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            const auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end())
                layers_bench_rates()[run.run_name.function_name] = rate->second.value;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const auto& [name, rate] : layers_bench_rates())
            std::printf("%s: %.1f frames/s\n", name.c_str(), rate);
    }
};

} // namespace

int main(int argc, char** argv)
{
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("PELM_NO_DIALOGS", "1", 0);
    benchmark::Initialize(&argc, argv);
    LayersReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
