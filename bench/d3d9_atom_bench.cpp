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
#include "bench/support/ratio_reporter.h"
#include "d3d9/atom_drawing.h"
#include "render/render_method.h"
#include "render/render_settings.h"
#include "scene/producers.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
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
        std::uint8_t pixels[64 * 64 * 4];
        layer->read_back_buffer(pixels, 64 * 4);
    }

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

// State calls per frame that reached the layer, with and without the cache.
double sent_cached = -1, sent_uncached = -1;

Scene& scene()
{
    static Scene s;
    return s;
}

void draw_atoms(benchmark::State& state, bool cached)
{
    Scene& s = scene();
    if (!s.drawer) {
        state.SkipWithError("no OpenGL 3.3 context");
        return;
    }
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
BENCHMARK(BM_AtomsThroughStateCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtomsWithoutStateCache)->Unit(benchmark::kMillisecond);

class Reporter : public bench_support::TimeKeepingReporter
{
  public:
    // Other threads (the driver's, the mixer's) and the disk count.
    Reporter() : TimeKeepingReporter(Clock::wall) {}
    void Finalize() override
    {
        TimeKeepingReporter::Finalize();
        print_ratio_with_noise("cached over uncached", "BM_AtomsThroughStateCache", "BM_AtomsWithoutStateCache");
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
    Reporter reporter;
    bench_support::run_and_shut_down(reporter);
    return 0;
}
