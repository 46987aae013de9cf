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
//
// The peer is the same frame in OpenGL 3.3 directly, as a user without the
// engine would draw it on the same offscreen driver: a window and context
// of its own, one program passing vertex colours through, and per frame a
// clear, the triangle, the bar and the buffer swap. Before the runs both
// frames are read back and checked to be the same picture (the runs fail
// otherwise); the ratio of wall times is printed last.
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

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL.h>
#include <benchmark/benchmark.h>

#include "bench/support/raw_gl.h"

#include "bench/support/ratio_reporter.h"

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
        device.set_render_settings(&settings);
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

// The bar's colour as the demo's unlit template draws it (white).
constexpr float layers_bench_bar_colour[4] = {1.0f, 1.0f, 1.0f, 1.0f};

// The same frame in OpenGL directly.
struct RawGlLayersFrame
{
    bool start(std::string& error)
    {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            error = std::string("SDL video: ") + SDL_GetError();
            return false;
        }
        video = true;
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
        if (!bench_support::open_raw_gl_window("raw OpenGL frame", 640, 480, window, context, error))
            return false;
        SDL_GL_SetSwapInterval(0);
        const char* vertex_text = "#version 330 core\n"
                                  "layout(location = 0) in vec3 position;\n"
                                  "layout(location = 1) in vec4 colour;\n"
                                  "out vec4 shade;\n"
                                  "void main() { gl_Position = vec4(position, 1.0); shade = colour; }\n";
        const char* fragment_text = "#version 330 core\n"
                                    "in vec4 shade;\n"
                                    "out vec4 result;\n"
                                    "void main() { result = shade; }\n";
        program = bench_support::raw_gl_program(vertex_text, fragment_text, error);
        if (program == 0)
            return false;
        // The triangle (the colour 0xFF3060C0 as floats), then the bar as a
        // strip from the line y = -0.85 down to the frame's bottom.
        const float t[4] = {0x30 / 255.0f, 0x60 / 255.0f, 0xC0 / 255.0f, 1.0f};
        const float* b = layers_bench_bar_colour;
        const float vertices[] = {-1,   3,    0.5f,   t[0], t[1], t[2], t[3],   -1,   -1,   0.5f,
                                  t[0], t[1], t[2],   t[3], 3,    -1,   0.5f,   t[0], t[1], t[2],
                                  t[3], -1,   -0.85f, 0,    b[0], b[1], b[2],   b[3], -1,   -1,
                                  0,    b[0], b[1],   b[2], b[3], 1,    -0.85f, 0,    b[0], b[1],
                                  b[2], b[3], 1,      -1,   0,    b[0], b[1],   b[2], b[3]};
        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        glGenBuffers(1, &buffer);
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glBufferData(GL_ARRAY_BUFFER, sizeof vertices, vertices, GL_STATIC_DRAW);
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 7 * sizeof(float), nullptr);
        glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 7 * sizeof(float),
                              reinterpret_cast<const void*>(3 * sizeof(float)));
        glEnableVertexAttribArray(0);
        glEnableVertexAttribArray(1);
        glViewport(0, 0, 640, 480);
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        return glGetError() == GL_NO_ERROR;
    }
    void draw()
    {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        glUseProgram(program);
        glBindVertexArray(vao);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glDrawArrays(GL_TRIANGLE_STRIP, 3, 4);
    }
    void frame()
    {
        draw();
        SDL_GL_SwapWindow(window);
    }
    // The frame drawn and read back before the swap: rows top first, bytes
    // blue, green, red, alpha (as the device's read-back orders them).
    std::vector<std::uint8_t> picture()
    {
        draw();
        std::vector<std::uint8_t> rows(640 * 480 * 4);
        glReadBuffer(GL_BACK);
        glReadPixels(0, 0, 640, 480, GL_BGRA, GL_UNSIGNED_BYTE, rows.data());
        std::vector<std::uint8_t> flipped(rows.size());
        for (int y = 0; y < 480; ++y)
            std::memcpy(&flipped[std::size_t(y) * 640 * 4], &rows[std::size_t(479 - y) * 640 * 4], 640 * 4);
        return flipped;
    }
    ~RawGlLayersFrame()
    {
        bench_support::close_raw_gl_window(window, context, video, [this] {
            glDeleteBuffers(1, &buffer);
            glDeleteVertexArrays(1, &vao);
            glDeleteProgram(program);
        });
    }

    bool video = false;
    SDL_Window* window = nullptr;
    SDL_GLContext context = nullptr;
    GLuint program = 0, vao = 0, buffer = 0;
};

// Empty when the engine's frame and the raw OpenGL frame read back as the
// same picture (checked once: every channel of every pixel within 2 of
// the other's); otherwise where they part.
const std::string& layers_bench_difference()
{
    static const std::string difference = []() -> std::string {
        tvx::BackBufferImage engine;
        {
            LayersBenchFrame frame;
            if (!frame.start())
                return "no OpenGL 3.3 context, or the demo's layers did not load";
            for (int i = 0; i < 3; ++i)
                frame.frame();
            if (!frame.device.read_back_buffer(engine))
                return "the engine's frame cannot be read back";
        }
        RawGlLayersFrame raw;
        std::string error;
        if (!raw.start(error))
            return error.empty() ? "the raw OpenGL frame could not be set up" : error;
        const std::vector<std::uint8_t> peer = raw.picture();
        if (engine.width != 640 || engine.height != 480 || engine.pixels.size() != peer.size())
            return "the engine's frame reads back as " + std::to_string(engine.width) + " x " +
                   std::to_string(engine.height) + " (" + std::to_string(engine.pixels.size()) + " bytes)";
        for (std::size_t i = 0; i < peer.size(); ++i) {
            if (i % 4 == 3)
                continue; // the unused fourth byte
            const int a = engine.pixels[i], b = peer[i];
            if (a - b > 2 || b - a > 2) {
                const std::size_t pixel = i / 4;
                return "pixel (" + std::to_string(pixel % 640) + ", " + std::to_string(pixel / 640) +
                       ") channel " + std::to_string(i % 4) + ": the engine draws " + std::to_string(a) +
                       ", raw OpenGL " + std::to_string(b);
            }
        }
        std::printf("both sides: the same 640 x 480 picture\n");
        return {};
    }();
    return difference;
}

std::map<std::string, double>& layers_bench_rates()
{
    static std::map<std::string, double> rates;
    return rates;
}

void run_layers_frames(benchmark::State& state, bool post_processing)
{
    if (!layers_bench_difference().empty()) {
        state.SkipWithError(layers_bench_difference().c_str());
        return;
    }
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

void BM_RawOpenGlFrame(benchmark::State& state)
{
    if (!layers_bench_difference().empty()) {
        state.SkipWithError(layers_bench_difference().c_str());
        return;
    }
    RawGlLayersFrame frame;
    std::string error;
    if (!frame.start(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    bench_support::time_raw_gl_frames(state, frame);
}

BENCHMARK(BM_DemoLayersWithPostProcessor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DemoLayersWithoutPostProcessor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawOpenGlFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Keeps the frame rate of each benchmark (its median when repeated).
class LayersReporter : public bench_support::TimeKeepingReporter
{
  public:
    LayersReporter() : TimeKeepingReporter(Clock::wall) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        TimeKeepingReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median"))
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
        print_ratio_with_noise("demo layers frame / the same frame in raw OpenGL",
                               "BM_DemoLayersWithPostProcessor/min_time:1.000/real_time",
                               "BM_RawOpenGlFrame/min_time:1.000/real_time");
    }
};

} // namespace

int main(int argc, char** argv)
{
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("PELM_NO_DIALOGS", "1", 0);
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    layers_bench_difference();
    LayersReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
