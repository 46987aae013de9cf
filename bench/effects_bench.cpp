// 2,000 live billboard effects (simple halo groups of one halo each, on one
// billboard key) updated and drawn per frame through the effect manager,
// beside a plain loop that works out the same billboard records from the
// same halo record and hands them to one billboard group (the floor the
// manager is measured against). Both sides draw through the recording
// render device. Before timing, one frame of each is compared: the bench
// stops when they disagree. Each reports the time per effect; the last line
// printed is the ratio of manager to plain loop.

#include "effects/effect_manager.h"
#include "effects/simple_halo_group.h"
#include "render/billboard_group.h"
#include "render/recording_render_device.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "scene/camera.h"
#include "script/libraries/timer.h"
#include "utility/xml_document.h"

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using tvx::Vector3;
using Billboard = tvx::BillboardGroup::Billboard;

constexpr int effect_count = 2000;
constexpr float frame_step = 1.0f / 60.0f;

const char* const halo_definition = R"(<effects><effect name="spark">
    <simple_halo_group image="spark" blend="add" gravity="0 0 -100">
      <simple_halo time="1000" velocity="0 0 20" color="ffc080">
        <sh_keyframe time="0" opacity="0" size="4"/>
        <sh_keyframe time="0.0001" opacity="1" size="8"/>
        <sh_keyframe time="0.5" opacity="0.5" size="16"/>
      </simple_halo>
    </simple_halo_group></effect></effects>)";

// The point depends on the index alone, so the spawned effects and the plain loop's list get
// identical positions without sharing storage. X and y stay within 500 of the origin and z within
// 50; index 0 gives (0, 500, 0).
Vector3 spark_position(int i)
{
    const float f = float(i);
    return {std::sin(f) * 500.0f, std::cos(f * 0.7f) * 500.0f, std::sin(f * 0.3f) * 50.0f};
}

// The manager with 2,000 sparks, a camera and the recording device.
struct EffectsBenchScene
{
    EffectsBenchScene()
    {
        device.set_render_settings(&settings);
        camera.local.set_translation({0, -1000, 100});
        camera.dirty = true;
        camera.update_tree();
        settings.camera = &camera;
        // The callback captures this, so the scene has to stay at one address for as long as the
        // manager may ask for the timer.
        manager.game_timer = [this]() -> tvx::Timer* { return &timer; };
        manager.texture_loader = [](tvx::script::idstring) -> tvx::Texture* { return nullptr; };
        tvx::XMLDocument document;
        if (!document.parse_memory(halo_definition))
            std::abort();
        manager.load_root(document.root(), "e_bench.xml");
        for (int i = 0; i < effect_count; ++i) {
            tvx::EffectSpawn spawn;
            spawn.position = spark_position(i);
            // A negative result counts as a failed spawn. Stopping here keeps the effect count
            // exact, since the per-effect figures divide by it.
            if (manager.play_effect(tvx::script::idstring("spark"), &spawn, nullptr, 0.0f, 0, nullptr,
                                    nullptr) < 0)
                std::abort();
        }
        // The plain loop reads its inputs from this definition, and only from the first halo, so a
        // different group type or a second halo would make the two sides do different work.
        halo = dynamic_cast<tvx::EffectClasses::SimpleHaloGroup*>(manager.definition(0));
        if (halo == nullptr || halo->halos.size() != 1)
            std::abort();
        for (int i = 0; i < effect_count; ++i)
            positions.push_back(spark_position(i));
        plain_group.set_blend_mode(2);
    }

    // The timer advances before the update so that the records drawn belong to the new time, as
    // they do in plain_frame.
    void manager_frame()
    {
        timer.update(frame_step);
        manager.update();
        device.begin_scene();
        manager.render(device);
        device.end_scene();
    }

    // The same records from the halo record, written in a plain loop.
    void plain_frame()
    {
        // This clock is separate from the manager's timer but takes the same step, so after one
        // frame on each side both stand at 1/60.
        plain_time += frame_step;
        const float t = plain_time;
        const tvx::EffectClasses::HaloRecord& h = halo->halos[0];
        // Gravity is halved once here to give the usual half g t squared below. With velocity 20,
        // gravity -100 and dt 0.5, the z offset is 20 * 0.5 - 50 * 0.25 = -2.5.
        const Vector3 g = halo->gravity * 0.5f;
        std::vector<Billboard>& out = plain_group.billboards;
        out.resize(positions.size());
        const float a = h.opacity.at(t);
        const float w = h.width.at(t);
        const float hh = h.height.at(t);
        const float dt = t - h.start;
        const Vector3 offset = h.position + h.velocity * dt + g * (dt * dt);
        // Opacity goes into the top byte above the colour. An opacity of 0.5 rounds to 128, so
        // ffc080 becomes 80ffc080. Values of 1 and above take the first branch, because a product
        // over 255 would not fit the byte.
        const std::uint32_t colour =
            a >= 1.0f ? (h.color | 0xff000000u) : (std::uint32_t(std::lrintf(a * 255.0f)) << 24) | h.color;
        // Size, colour and offset are worked out once above because every spark shares one halo
        // record and one age; only the spawn position differs.
        for (std::size_t i = 0; i < positions.size(); ++i) {
            Billboard& b = out[i];
            b.position = offset + positions[i];
            b.pivot[0] = b.pivot[1] = 0.5f;
            b.texture_start[0] = b.texture_start[1] = 0.0f;
            b.texture_end[0] = b.texture_end[1] = 1.0f;
            b.width = w;
            b.height = hh;
            b.rotation = 0.0f;
            b.colour = colour;
            b.normal = Vector3();
            b.spare = 0;
        }
        device.begin_scene();
        plain_group.render(device);
        device.end_scene();
    }

    // Needs at least one manager_frame first, since it dereferences the first group without
    // checking that there is one. The result refers to the manager's own storage, so a later frame
    // can change it.
    const std::vector<Billboard>& manager_records() const
    {
        return manager.default_group().billboard_groups.begin()->second->billboards;
    }

    tvx::RenderSystem system;
    tvx::RecordingRenderDevice device;
    tvx::RenderSettings settings;
    tvx::Camera camera;
    tvx::Timer timer;
    tvx::EffectManager manager;
    // Points into the manager's definition and is not owned here.
    tvx::EffectClasses::SimpleHaloGroup* halo = nullptr;
    std::vector<Vector3> positions;
    tvx::BillboardGroup plain_group{0};
    float plain_time = 0.0f;
};

// Built on the first call, which main makes through both_sides_agree, so loading and spawning stay
// out of the timed loops. Both benchmarks then carry on from the state that check left.
EffectsBenchScene& scene()
{
    static EffectsBenchScene s;
    return s;
}

// One frame of each side from the same start: the records must agree.
bool both_sides_agree()
{
    EffectsBenchScene& s = scene();
    s.manager_frame();
    s.plain_frame();
    const std::vector<Billboard>& a = s.manager_records();
    const std::vector<Billboard>& b = s.plain_group.billboards;
    // Equal sizes make the shared index below valid, and the fixed count rejects two sides that
    // agree on too few records.
    if (a.size() != b.size() || a.size() != std::size_t(effect_count))
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Positions get a small tolerance because the order of float operations may differ; colour
        // and size must match exactly. Records are paired by index, so their order counts too.
        const Vector3 d = a[i].position - b[i].position;
        if (d.length() > 1e-3f || a[i].colour != b[i].colour || a[i].width != b[i].width ||
            a[i].height != b[i].height)
            return false;
    }
    return true;
}

void report_per_effect(benchmark::State& state)
{
    state.SetItemsProcessed(std::int64_t(state.iterations()) * effect_count);
    // The rate flag divides by the elapsed seconds and the invert flag turns the result over,
    // leaving nanoseconds per effect. For 100 iterations in 0.02 s: 200,000 * 1e-9 / 0.02 = 0.01,
    // inverted 100.
    state.counters["ns_per_effect"] =
        benchmark::Counter(double(state.iterations()) * effect_count * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EffectManagerFrame(benchmark::State& state)
{
    EffectsBenchScene& s = scene();
    for (auto _ : state) {
        s.manager_frame();
        // Makes the compiler treat memory as read here, so the frame's writes cannot be optimised
        // away.
        benchmark::ClobberMemory();
    }
    report_per_effect(state);
}
BENCHMARK(BM_EffectManagerFrame)->Unit(benchmark::kMicrosecond);

void BM_PlainBillboardRecords(benchmark::State& state)
{
    EffectsBenchScene& s = scene();
    for (auto _ : state) {
        s.plain_frame();
        benchmark::ClobberMemory();
    }
    report_per_effect(state);
}
BENCHMARK(BM_PlainBillboardRecords)->Unit(benchmark::kMicrosecond);

class EffectsRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // The two names have to match the registered benchmark functions.
        print_ratio_with_noise("effect manager / plain loop", "BM_EffectManagerFrame",
                               "BM_PlainBillboardRecords");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    // Has to run before any benchmark, while both clocks still stand at zero; afterwards the sides
    // will have run different numbers of frames.
    if (!both_sides_agree()) {
        std::fprintf(stderr, "effects_bench: the manager and the plain loop drew different records\n");
        return 1;
    }
    EffectsRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
