// Frames of the demo (data/demo) drawn headless on the OpenGL device: the
// application started in-process on a copy of the demo's data directory,
// SDL's offscreen video driver and Mesa's software renderer, one frame
// step per iteration. The clock the game reads is stepped by hand (ten
// microseconds a frame), so the demo never reaches its timed quit and
// every frame does the same work; the frame's present is timed on the wall
// clock through the application's frame trace. Reported: frames per second
// (items_per_second) and the share of the frame spent in present; the
// closing line gives the medians.
//
// The whole frame (scripts, units, culling, sound, the render passes) has
// no comparable peer. The nearest honest comparison is its drawing load in
// raw OpenGL on a context of its own on the same driver: the device's
// statistics of a demo frame (draw calls, triangles, texture switches)
// taken before the runs, issued as that many draws of textured triangles
// that tile a frame buffer of the demo's size once, with that many texture
// changes, a clear and a buffer swap a frame. Before the runs the raw frame
// is checked to issue exactly the demo frame's counts and to cover every
// pixel (the runs fail otherwise). The ratio printed at the end is the demo
// frame's wall time over the raw frame's: what the engine adds to its own
// drawing load, plus whatever its draws cost beyond the simple ones.
#define GL_GLEXT_PROTOTYPES 1
#include "application/application.h"
#include "application/context.h"
#include "bench/support/ratio_reporter.h"
#include "platform/system/c_heap.h"
#include "script/script_rte.h"
#include "utility/high_resolution_counter.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL.h>
#include <benchmark/benchmark.h>

#include "bench/support/raw_gl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

using demo_clock = std::chrono::steady_clock;

// A copy of the demo's data directory (its script writes files into it).
struct DemoDataCopy
{
    DemoDataCopy()
    {
        std::string pattern = (fs::temp_directory_path() / "pelm_demo_frame_bench_XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        root = pattern;
        fs::copy(fs::path(PELM_SOURCE_DIR) / "data" / "demo", root, fs::copy_options::recursive);
    }
    ~DemoDataCopy()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
};

// The application on a copy of the demo's data, its game clock driven by hand.
struct DemoOnCopy
{
    DemoDataCopy data;
    tvx::ManualCounterSource game_clock;
    std::unique_ptr<tvx::Application> app;

    // False when the application did not start.
    bool start()
    {
        tvx::data_root = data.root.string() + "/";
        tvx::script::ScriptRTE::forget_directory_trees();
        app = std::make_unique<tvx::Application>();
        return app->init();
    }
    // Frames of ten microseconds of game time each.
    void frames(int count)
    {
        for (int i = 0; i < count; ++i) {
            game_clock.advance_seconds(1e-5);
            app->update();
        }
    }
};

void BM_DemoFrame(benchmark::State& state)
{
    DemoOnCopy demo;
    if (!demo.start()) {
        state.SkipWithError("the application did not start on the demo data");
        return;
    }
    tvx::Application* app = demo.app.get();
    tvx::ManualCounterSource& game_clock = demo.game_clock;
    demo_clock::time_point present_started{};
    demo_clock::duration in_present{};
    app->set_frame_trace([&](std::string_view step) {
        if (step == "present") {
            present_started = demo_clock::now();
        } else if (present_started != demo_clock::time_point{}) {
            in_present += demo_clock::now() - present_started;
            present_started = {};
        }
    });
    app->start_main_script("main", "main");
    // The first frames make the device resources.
    demo.frames(5);
    in_present = {};
    const demo_clock::time_point started = demo_clock::now();
    for (auto _ : state) {
        game_clock.advance_seconds(1e-5);
        if (app->update()) {
            state.SkipWithError("the demo quit");
            break;
        }
    }
    const double total = std::chrono::duration<double>(demo_clock::now() - started).count();
    state.SetItemsProcessed(std::int64_t(state.iterations()));
    state.counters["present_share"] =
        total > 0 ? std::chrono::duration<double>(in_present).count() / total : 0.0;
    // Before the frame trace's counters go.
    demo.app.reset();
}

BENCHMARK(BM_DemoFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// What one demo frame drew, by the device's statistics, and the frame's size.
struct DemoFrameLoad
{
    std::uint32_t batches = 0;
    std::uint32_t triangles = 0;
    std::uint32_t texture_switches = 0;
    int width = 0;
    int height = 0;
    std::string error;
};

const DemoFrameLoad& demo_frame_load()
{
    static const DemoFrameLoad load = [] {
        DemoFrameLoad out;
        DemoOnCopy demo;
        if (!demo.start()) {
            out.error = "the application did not start on the demo data";
            return out;
        }
        tvx::Application* app = demo.app.get();
        app->start_main_script("main", "main");
        demo.frames(6);
        if (app->render_device() != nullptr) {
            const tvx::FrameStatistics drawn = app->render_device()->last_frame_statistics();
            out.batches = drawn.batches;
            out.triangles = drawn.triangles;
            out.texture_switches = drawn.texture_switches;
        }
        out.width = app->frame_state().screen_width;
        out.height = app->frame_state().screen_height;
        demo.app.reset();
        if (out.batches == 0 || out.triangles < out.batches || out.width <= 0 || out.height <= 0)
            out.error = "the demo frame drew nothing the raw frame could repeat";
        else
            std::printf("a demo frame draws %u batches, %u triangles, %u texture switches at %d x %d\n",
                        out.batches, out.triangles, out.texture_switches, out.width, out.height);
        return out;
    }();
    return load;
}

// The demo frame's drawing load in OpenGL directly: a grid of textured
// triangles over the whole frame buffer, drawn as the frame's batches with
// its texture switches.
struct RawGlDemoLoad
{
    bool start(const DemoFrameLoad& load, std::string& error)
    {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            error = std::string("SDL video: ") + SDL_GetError();
            return false;
        }
        video = true;
        width = load.width;
        height = load.height;
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
        if (!bench_support::open_raw_gl_window("raw OpenGL demo load", width, height, window, context, error))
            return false;
        SDL_GL_SetSwapInterval(0);
        const char* vertex_text = "#version 330 core\n"
                                  "layout(location = 0) in vec3 position;\n"
                                  "layout(location = 1) in vec2 uv;\n"
                                  "out vec2 texel;\n"
                                  "void main() { gl_Position = vec4(position, 1.0); texel = uv; }\n";
        const char* fragment_text = "#version 330 core\n"
                                    "uniform sampler2D picture;\n"
                                    "in vec2 texel;\n"
                                    "out vec4 result;\n"
                                    "void main() { result = texture(picture, texel); }\n";
        program = bench_support::raw_gl_program(vertex_text, fragment_text, error);
        if (program == 0)
            return false;
        // Cells of two triangles in rows over the whole frame, each row as
        // wide as the frame; with an odd count the last cell has three.
        const std::uint32_t cells = load.triangles / 2;
        const std::uint32_t rows = std::max<std::uint32_t>(
            1, std::min(cells, std::uint32_t(std::sqrt(double(cells) * height / width) + 0.5)));
        std::vector<float> vertices;
        vertices.reserve(std::size_t(load.triangles) * 15);
        const auto put = [&vertices](std::initializer_list<const float*> corners) {
            for (const float* v : corners)
                vertices.insert(vertices.end(), v, v + 5);
        };
        std::uint32_t cell = 0;
        for (std::uint32_t row = 0; row < rows; ++row) {
            const std::uint32_t in_row =
                std::uint32_t(std::uint64_t(cells) * (row + 1) / rows - std::uint64_t(cells) * row / rows);
            const float y0 = -1.0f + 2.0f * float(row) / float(rows),
                        y1 = -1.0f + 2.0f * float(row + 1) / float(rows);
            for (std::uint32_t k = 0; k < in_row; ++k, ++cell) {
                const float x0 = -1.0f + 2.0f * float(k) / float(in_row);
                const float x1 = -1.0f + 2.0f * float(k + 1) / float(in_row);
                const float a[5] = {x0, y0, 0.5f, 0, 0}, b[5] = {x1, y0, 0.5f, 1, 0},
                            c[5] = {x1, y1, 0.5f, 1, 1}, d[5] = {x0, y1, 0.5f, 0, 1};
                put({a, b, c});
                if (cell + 1 == cells && load.triangles % 2 == 1) {
                    const float m[5] = {(x0 + x1) / 2, y1, 0.5f, 0.5f, 1};
                    put({a, c, m, a, m, d});
                } else {
                    put({a, c, d});
                }
            }
        }
        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        glGenBuffers(1, &buffer);
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices.size() * sizeof(float)), vertices.data(),
                     GL_STATIC_DRAW);
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 5 * sizeof(float), nullptr);
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 5 * sizeof(float),
                              reinterpret_cast<const void*>(3 * sizeof(float)));
        glEnableVertexAttribArray(0);
        glEnableVertexAttribArray(1);
        // One more texture than switches, so that every switch changes it.
        textures.resize(std::size_t(load.texture_switches) + 1);
        glGenTextures(GLsizei(textures.size()), textures.data());
        std::vector<std::uint8_t> pixels(64 * 64 * 4);
        for (std::size_t t = 0; t < textures.size(); ++t) {
            for (std::size_t i = 0; i < pixels.size(); ++i)
                pixels[i] = std::uint8_t(i % 4 == 3 ? 255 : 64 + (i * 7 + t * 31) % 191);
            glBindTexture(GL_TEXTURE_2D, textures[t]);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        }
        glViewport(0, 0, width, height);
        glEnable(GL_DEPTH_TEST);
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        this->load = load;
        return glGetError() == GL_NO_ERROR;
    }
    // Draws the frame; counts what it issued.
    void draw()
    {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        glUseProgram(program);
        glBindVertexArray(vao);
        draws = 0;
        drawn_triangles = 0;
        switches = 0;
        std::uint32_t bound = 0;
        glBindTexture(GL_TEXTURE_2D, textures[0]);
        for (std::uint32_t batch = 0; batch < load.batches; ++batch) {
            // The switches spread over the batches.
            const std::uint32_t wanted = std::uint32_t(std::uint64_t(batch) * (textures.size() - 1) /
                                                       std::max<std::uint32_t>(1, load.batches));
            if (wanted != bound && wanted < textures.size()) {
                bound = wanted;
                glBindTexture(GL_TEXTURE_2D, textures[bound]);
                ++switches;
            }
            const std::uint32_t first = std::uint32_t(std::uint64_t(load.triangles) * batch / load.batches);
            const std::uint32_t end =
                std::uint32_t(std::uint64_t(load.triangles) * (batch + 1) / load.batches);
            glDrawArrays(GL_TRIANGLES, GLint(3 * first), GLsizei(3 * (end - first)));
            ++draws;
            drawn_triangles += end - first;
        }
        // The rest of the switches, where there were fewer batches.
        while (switches < load.texture_switches && bound + 1 < textures.size()) {
            glBindTexture(GL_TEXTURE_2D, textures[++bound]);
            ++switches;
        }
    }
    void frame()
    {
        draw();
        SDL_GL_SwapWindow(window);
    }
    // Empty when a frame issued the load's counts and left no pixel
    // uncovered; else what differs.
    std::string check()
    {
        draw();
        std::vector<std::uint8_t> rows(std::size_t(width) * height * 4);
        glReadBuffer(GL_BACK);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
        // The clear is black; every texel is brighter.
        std::size_t uncovered = 0;
        for (std::size_t i = 0; i < rows.size(); i += 4)
            uncovered += rows[i] == 0 && rows[i + 1] == 0 && rows[i + 2] == 0 ? 1 : 0;
        if (draws != load.batches || drawn_triangles != load.triangles || switches != load.texture_switches)
            return "the raw frame issued " + std::to_string(draws) + " draws, " +
                   std::to_string(drawn_triangles) + " triangles and " + std::to_string(switches) +
                   " texture switches, the demo frame " + std::to_string(load.batches) + ", " +
                   std::to_string(load.triangles) + " and " + std::to_string(load.texture_switches);
        if (uncovered != 0)
            return "the raw frame left " + std::to_string(uncovered) + " pixels uncovered";
        return {};
    }
    ~RawGlDemoLoad()
    {
        bench_support::close_raw_gl_window(window, context, video, [this] {
            glDeleteTextures(GLsizei(textures.size()), textures.data());
            glDeleteBuffers(1, &buffer);
            glDeleteVertexArrays(1, &vao);
            glDeleteProgram(program);
        });
    }

    DemoFrameLoad load;
    bool video = false;
    int width = 0, height = 0;
    SDL_Window* window = nullptr;
    SDL_GLContext context = nullptr;
    GLuint program = 0, vao = 0, buffer = 0;
    std::vector<GLuint> textures;
    std::uint32_t draws = 0, drawn_triangles = 0, switches = 0;
};

void BM_RawOpenGlDemoLoad(benchmark::State& state)
{
    const DemoFrameLoad& load = demo_frame_load();
    if (!load.error.empty()) {
        state.SkipWithError(load.error.c_str());
        return;
    }
    RawGlDemoLoad frame;
    std::string error;
    if (!frame.start(load, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::string difference = frame.check();
    if (!difference.empty()) {
        state.SkipWithError(difference.c_str());
        return;
    }
    bench_support::time_raw_gl_frames(state, frame);
}
BENCHMARK(BM_RawOpenGlDemoLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Keeps the medians of the frame rate and of the present share.
class DemoFrameReporter : public bench_support::TimeKeepingReporter
{
  public:
    DemoFrameReporter() : TimeKeepingReporter(Clock::wall) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        TimeKeepingReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_name.function_name != "BM_DemoFrame")
                continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            const auto rate = run.counters.find("items_per_second");
            const auto share = run.counters.find("present_share");
            if (rate != run.counters.end())
                frames_per_second_ = rate->second.value;
            if (share != run.counters.end())
                present_share_ = share->second.value;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        if (frames_per_second_ > 0)
            std::printf("demo frame: %.1f frames/s, present %.1f%% of the frame time\n", frames_per_second_,
                        100.0 * present_share_);
        print_ratio(
            "demo frame / its drawing load in raw OpenGL (no comparable peer for the whole frame; the "
            "nearest: its draw calls, triangles and texture switches issued directly, the triangles "
            "tiling the frame once)",
            "BM_DemoFrame/min_time:2.000/real_time", "BM_RawOpenGlDemoLoad/min_time:1.000/real_time");
    }

  private:
    double frames_per_second_ = 0;
    double present_share_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    // Headless: SDL's offscreen driver on Mesa's software renderer, unless
    // the caller chose otherwise.
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("PELM_NO_DIALOGS", "1", 0);
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    plat::keep_large_blocks_in_c_heap();
    demo_frame_load();
    DemoFrameReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
