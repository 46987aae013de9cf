// 10,000 render atoms per frame drawn on the OpenGL layer through the atom
// drawing, once with the device state cache (states sent only when they
// change) and once with every state request sent straight to the layer.
// Atoms come in runs of 25 sharing a render template (as the render passes'
// sorting hands them over), over 8 templates with different built-in pixel
// shaders and provider lists, 40 static producers of one small triangle
// (each in a vertex buffer of its own, filled once) and 8 dynamic ones (every
// tenth atom; copied into the frame's dynamic vertex buffer at each draw).
// Vertices reach the layer from the resource manager's device buffers, as in
// the render device; the run fails when a draw took another path.
// Reported per run: draws per second (items_per_second), and per frame the
// state requests and the state calls that reached the layer; at the end the
// calls the cache saved per frame. (The rasterizer's states pass the cache in
// both runs.) The ratio printed at the end is cached over uncached wall
// time (medians of interleaved repetitions); below 1 the cache is faster. A
// line follows when the difference is below the noise of the repetitions.
//
// The peer is the same frame in OpenGL 3.3 directly, on a context of its
// own on the same driver: the same 48 triangles in the same vertex format,
// one vertex array and buffer per static producer filled once, the dynamic
// ones produced for each of their draws and sent to one stream buffer in
// one upload per frame, a program change at each
// run of 25, 10,000 draw calls into a 64 x 64 frame buffer and the same read
// back at the end of the frame. Before the runs both are checked to draw
// the same picture (the runs fail otherwise); a second ratio sets the
// cached run against it.
#define GL_GLEXT_PROTOTYPES 1
#include "bench/support/ratio_reporter.h"
#include "d3d9/atom_drawing.h"
#include "render/render_method.h"
#include "render/render_settings.h"
#include "scene/producers.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL.h>
#include <benchmark/benchmark.h>

#include "bench/support/raw_gl.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace d3d = plat::d3d9;
using namespace tvx;
using namespace tvx::wd3d;

constexpr std::size_t atoms_per_frame = 10000;
constexpr std::size_t run_length = 25;

class SmallTriangle : public GeometryProducer
{
  public:
    explicit SmallTriangle(int n, std::uint32_t usage = producer_usage::static_data) : n_(n), usage_(usage) {}
    std::uint32_t usage() const override { return usage_; }
    void description(ChannelList& channels, std::uint32_t& vertex_count) const override
    {
        channels = {{3, vertex_channel::position},
                    {3, vertex_channel::normal},
                    {5, vertex_channel::colour0},
                    {2, vertex_channel::texcoord0}};
        vertex_count = 3;
    }
    void produce(std::uint8_t* destination, std::uint32_t, std::uint32_t count) override
    {
        const float x = -1.0f + 0.05f * float(n_ % 40), y = 1.0f - 0.05f * float(n_ / 40);
        const float corners[3][2] = {{x, y}, {x, y - 0.04f}, {x + 0.04f, y - 0.04f}};
        for (std::uint32_t i = 0; i < count; ++i) {
            const float v[8] = {corners[i][0], corners[i][1], 0.5f, 0, 0, -1, 0, 0};
            std::memcpy(destination + i * 36, v, 24);
            const std::uint32_t colour = 0xFF000000u | std::uint32_t(n_ * 2654435761u >> 8);
            std::memcpy(destination + i * 36 + 24, &colour, 4);
            std::memcpy(destination + i * 36 + 28, v + 6, 8);
        }
    }

  private:
    int n_;
    std::uint32_t usage_;
};

struct Scene
{
    Scene()
    {
        direct3d = d3d::create_gl_direct3d();
        if (!direct3d)
            return;
        d3d::PresentParameters parameters;
        parameters.back_buffer_width = 64;
        parameters.back_buffer_height = 64;
        if (direct3d->create_device(0, d3d::device_type_hal, nullptr, d3d::create_hardware_vertex_processing,
                                    parameters, &layer) != d3d::ok)
            return;
        layer->get_device_caps(&context.caps);
        context.layer = layer.get();
        context.cache = &cache;
        context.restore_default_states();
        layer->set_render_state(d3d::render_state::color_write_enable, 15);
        manager.attach(layer->resources(), context.caps.decl_types);
        source = std::make_unique<DeviceBufferSource>(manager, &frame_number);
        drawer = std::make_unique<AtomDrawer>(&context, source.get());

        const std::int32_t shaders[8] = {0, 1, 2, 3, 4, 5, 8, 9};
        const std::vector<std::uint32_t> providers[3] = {{}, {0}, {0, 2}};
        methods.resize(8);
        templates.resize(8);
        for (int t = 0; t < 8; ++t) {
            methods[t].shader_id = shaders[t];
            methods[t].providers = providers[t % 3];
            templates[t].techniques = {{{&methods[t], false, 0.0f, 0.0f}}};
        }
        for (int p = 0; p < 40; ++p)
            producers.push_back(std::make_unique<SmallTriangle>(p));
        for (int p = 0; p < 8; ++p)
            dynamic.push_back(std::make_unique<SmallTriangle>(40 + p, producer_usage::dynamic_data));
        atoms.resize(atoms_per_frame);
        for (std::size_t i = 0; i < atoms_per_frame; ++i) {
            RenderAtom& atom = atoms[i];
            atom.render_template = &templates[(i / run_length) % 8];
            atom.geometry = {i % 10 == 9 ? static_cast<GeometryProducer*>(dynamic[i % dynamic.size()].get())
                                         : producers[i % producers.size()].get()};
            atom.primitive_kind = 3;
            atom.primitive_count = 1;
            atom.parameters = &drawable;
        }
    }

    ~Scene()
    {
        // The buffers go before the layer's device.
        drawer.reset();
        manager.release_device_objects();
    }

    void frame()
    {
        layer->clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer, 0xFF000000, 1.0f, 0);
        for (const RenderAtom& atom : atoms)
            drawer->draw(atom, nullptr);
        ++frame_number;
        // Waits for the frame: the time includes the GL work.
        layer->read_back_buffer(pixels.data(), 64 * 4);
    }

    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(64 * 64 * 4);

    std::unique_ptr<d3d::Direct3D> direct3d;
    std::unique_ptr<d3d::GraphicsDevice> layer;
    DeviceStateCache cache;
    ShaderContext context;
    D3DResourceManager manager;
    std::uint32_t frame_number = 0;
    std::unique_ptr<DeviceBufferSource> source;
    std::unique_ptr<AtomDrawer> drawer;
    std::vector<DefaultRenderMethod> methods;
    std::vector<RenderTemplate> templates;
    std::vector<std::unique_ptr<SmallTriangle>> producers;
    std::vector<std::unique_ptr<SmallTriangle>> dynamic;
    std::vector<RenderAtom> atoms;
    ShaderParameterSource drawable;
};

// The same frame in OpenGL directly, on a hidden window and context of its
// own (the one current before is made current again when it goes).
struct RawGlAtomFrame
{
    static constexpr int programs_made = 8;

    bool start(std::string& error)
    {
        previous_window = SDL_GL_GetCurrentWindow();
        previous_context = SDL_GL_GetCurrentContext();
        if (!bench_support::open_raw_gl_window("raw OpenGL atoms", 64, 64, window, context, error))
            return false;
        // Direct3D's pixel centres (half a pixel off GL's), as the engine's
        // layer places them, and y down in memory rows.
        const char* vertex_text =
            "#version 330 core\n"
            "layout(location = 0) in vec3 position;\n"
            "layout(location = 1) in vec4 colour;\n"
            "out vec4 shade;\n"
            "void main() {\n"
            "  gl_Position = vec4(position.x + 1.0 / 64.0, -(position.y - 1.0 / 64.0),\n"
            "                     position.z * 2.0 - 1.0, 1.0);\n"
            "  shade = colour;\n"
            "}\n";
        for (int p = 0; p < programs_made; ++p) {
            // Eight materials: the same colour out, each its own program.
            const std::string fragment_text = "#version 330 core\nin vec4 shade;\nout vec4 result;\n"
                                              "void main() { result = shade * " +
                                              std::to_string(1.0 + p * 1e-7).substr(0, 3) + "; }\n";
            const GLuint program = bench_support::raw_gl_program(vertex_text, fragment_text.c_str(), error);
            if (program == 0)
                return false;
            programs.push_back(program);
        }
        // The 40 static producers, each in a buffer of its own, and one
        // stream buffer for the dynamic ones.
        for (int p = 0; p < 41; ++p) {
            GLuint array = 0, buffer = 0;
            glGenVertexArrays(1, &array);
            glBindVertexArray(array);
            glGenBuffers(1, &buffer);
            glBindBuffer(GL_ARRAY_BUFFER, buffer);
            std::uint8_t vertices[3 * 36] = {};
            if (p < 40)
                SmallTriangle(p).produce(vertices, 0, 3);
            glBufferData(GL_ARRAY_BUFFER, sizeof vertices, vertices,
                         p < 40 ? GL_STATIC_DRAW : GL_STREAM_DRAW);
            glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 36, nullptr);
            glVertexAttribPointer(1, GL_BGRA, GL_UNSIGNED_BYTE, GL_TRUE, 36,
                                  reinterpret_cast<const void*>(24));
            glEnableVertexAttribArray(0);
            glEnableVertexAttribArray(1);
            arrays.push_back(array);
            buffers.push_back(buffer);
        }
        for (int p = 0; p < 8; ++p)
            dynamic.push_back(std::make_unique<SmallTriangle>(40 + p, producer_usage::dynamic_data));
        glGenFramebuffers(1, &framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glGenRenderbuffers(2, renderbuffers);
        glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers[0]);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 64, 64);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffers[0]);
        glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers[1]);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 64, 64);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER,
                                  renderbuffers[1]);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            error = "the raw OpenGL frame buffer is not complete";
            return false;
        }
        glViewport(0, 0, 64, 64);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LEQUAL);
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClearDepth(1.0);
        return glGetError() == GL_NO_ERROR;
    }

    void frame()
    {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        // The frame's dynamic vertices, produced in draw order and sent in
        // one upload to a fresh stream buffer.
        stream.clear();
        for (std::size_t i = 9; i < atoms_per_frame; i += 10) {
            const std::size_t at = stream.size();
            stream.resize(at + 3 * 36);
            dynamic[i % dynamic.size()]->produce(stream.data() + at, 0, 3);
        }
        glBindBuffer(GL_ARRAY_BUFFER, buffers[40]);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(stream.size()), stream.data(), GL_STREAM_DRAW);
        GLuint bound = 0, bound_array = 0;
        std::size_t written = 0;
        for (std::size_t i = 0; i < atoms_per_frame; ++i) {
            const GLuint program = programs[(i / run_length) % programs.size()];
            if (program != bound) {
                glUseProgram(program);
                bound = program;
            }
            if (i % 10 == 9) {
                if (bound_array != arrays[40]) {
                    glBindVertexArray(arrays[40]);
                    bound_array = arrays[40];
                }
                glDrawArrays(GL_TRIANGLES, GLint(written * 3), 3);
                ++written;
            } else {
                if (bound_array != arrays[i % 40]) {
                    glBindVertexArray(arrays[i % 40]);
                    bound_array = arrays[i % 40];
                }
                glDrawArrays(GL_TRIANGLES, 0, 3);
            }
        }
        // Rows top first, bytes blue, green, red, alpha.
        glReadPixels(0, 0, 64, 64, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
    }

    ~RawGlAtomFrame()
    {
        if (context != nullptr) {
            glDeleteFramebuffers(1, &framebuffer);
            glDeleteRenderbuffers(2, renderbuffers);
            glDeleteBuffers(GLsizei(buffers.size()), buffers.data());
            glDeleteVertexArrays(GLsizei(arrays.size()), arrays.data());
            for (GLuint program : programs)
                glDeleteProgram(program);
            SDL_GL_DeleteContext(context);
        }
        if (window != nullptr)
            SDL_DestroyWindow(window);
        if (previous_context != nullptr)
            SDL_GL_MakeCurrent(previous_window, previous_context);
    }

    SDL_Window* previous_window = nullptr;
    SDL_GLContext previous_context = nullptr;
    SDL_Window* window = nullptr;
    SDL_GLContext context = nullptr;
    std::vector<GLuint> programs, arrays, buffers;
    std::vector<std::unique_ptr<SmallTriangle>> dynamic;
    std::vector<std::uint8_t> stream;
    GLuint framebuffer = 0, renderbuffers[2] = {};
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(64 * 64 * 4);
};

Scene& scene();

// Empty when the engine's frame and the raw OpenGL frame draw the same
// picture (checked once; colour channels, the fourth byte left out);
// otherwise where they part.
const std::string& atom_bench_difference()
{
    static const std::string difference = []() -> std::string {
        Scene& s = scene();
        if (!s.drawer)
            return "no OpenGL 3.3 context";
        s.frame();
        const std::vector<std::uint8_t> engine = s.pixels;
        RawGlAtomFrame raw;
        std::string error;
        if (!raw.start(error))
            return error.empty() ? "the raw OpenGL frame could not be set up" : error;
        raw.frame();
        int covered = 0;
        for (std::size_t i = 0; i < engine.size(); ++i) {
            if (i % 4 == 3)
                continue;
            if (engine[i] != raw.pixels[i]) {
                const std::size_t pixel = i / 4;
                return "pixel (" + std::to_string(pixel % 64) + ", " + std::to_string(pixel / 64) +
                       ") channel " + std::to_string(i % 4) + ": the engine draws " +
                       std::to_string(engine[i]) + ", raw OpenGL " + std::to_string(raw.pixels[i]);
            }
            covered += engine[i] != 0;
        }
        if (covered == 0)
            return "neither side drew anything";
        std::printf("both sides: the same 64 x 64 picture\n");
        return {};
    }();
    return difference;
}

// State calls per frame that reached the layer, with and without the cache.
double sent_cached = -1, sent_uncached = -1;

Scene& scene()
{
    static Scene s;
    return s;
}

void draw_atoms(benchmark::State& state, bool cached)
{
    if (!atom_bench_difference().empty()) {
        state.SkipWithError(atom_bench_difference().c_str());
        return;
    }
    Scene& s = scene();
    s.context.direct_states = !cached;
    s.frame(); // programs linked, producers produced
    const std::uint64_t requested = s.context.requested, sent = s.context.sent, draws = s.drawer->draws;
    const std::uint64_t buffer_draws = s.drawer->buffer_draws;
    for (auto _ : state)
        s.frame();
    if (s.drawer->buffer_draws - buffer_draws != s.drawer->draws - draws ||
        s.drawer->draws - draws != atoms_per_frame * state.iterations()) {
        state.SkipWithError("an atom was not drawn from the device buffers");
        return;
    }
    const double frames = double(state.iterations());
    state.SetItemsProcessed(std::int64_t(s.drawer->draws - draws));
    state.counters["requested/frame"] = double(s.context.requested - requested) / frames;
    state.counters["sent/frame"] = double(s.context.sent - sent) / frames;
    (cached ? sent_cached : sent_uncached) = double(s.context.sent - sent) / frames;
}

void BM_AtomsThroughStateCache(benchmark::State& state)
{
    draw_atoms(state, true);
}
void BM_AtomsWithoutStateCache(benchmark::State& state)
{
    draw_atoms(state, false);
}
void BM_AtomsInRawOpenGl(benchmark::State& state)
{
    if (!atom_bench_difference().empty()) {
        state.SkipWithError(atom_bench_difference().c_str());
        return;
    }
    RawGlAtomFrame raw;
    std::string error;
    if (!raw.start(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    raw.frame();
    for (auto _ : state)
        raw.frame();
    state.SetItemsProcessed(std::int64_t(atoms_per_frame * state.iterations()));
}

BENCHMARK(BM_AtomsThroughStateCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtomsWithoutStateCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtomsInRawOpenGl)->Unit(benchmark::kMillisecond);

class Reporter : public bench_support::TimeKeepingReporter
{
  public:
    // Other threads (the driver's, the mixer's) and the disk count.
    Reporter() : TimeKeepingReporter(Clock::wall) {}
    void Finalize() override
    {
        TimeKeepingReporter::Finalize();
        print_ratio_with_noise("cached over uncached", "BM_AtomsThroughStateCache",
                               "BM_AtomsWithoutStateCache");
        print_ratio_with_noise("10,000 atoms, cached / raw OpenGL", "BM_AtomsThroughStateCache",
                               "BM_AtomsInRawOpenGl");
        if (sent_cached >= 0 && sent_uncached >= 0)
            std::printf("state calls per frame: %.0f with the cache, %.0f without; saved %.0f (%.1f%%)\n",
                        sent_cached, sent_uncached, sent_uncached - sent_cached,
                        sent_uncached > 0 ? 100.0 * (sent_uncached - sent_cached) / sent_uncached : 0.0);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    atom_bench_difference();
    Reporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
