// The state machine share of a frame for 200 animated units: each unit's
// instance runs a looping mix state of two animations whose weights follow a
// global that every unit changes each frame (so the weights are applied and
// the mixer's root realigned every frame), and one unit in eight plays a
// one-shot state that exits back to the mix. Reports the time of one frame
// of state machine updates (the mixers' blending is measured by
// animation_bench).
//
// Beside it, a plain loop over flat arrays of the same 200 units doing the
// state machine's share by hand: the two weight formulas evaluated, the
// weights written to the unit's two playing animations when they changed,
// the playback rate and strongest animation kept, and the one-shot state
// counted down. Before the runs both sides are checked to give every unit's
// animations the same weights over 200 frames (the runs fail otherwise);
// the ratio is printed last.

#include "animation/animation.h"
#include "animation/animation_definitions.h"
#include "animation/animation_file.h"
#include "animation/animator.h"
#include "animation/state_machine.h"
#include "animation/state_machine_instance.h"
#include "scene/object3d.h"
#include "scene/object_database.h"
#include "scene/scene_object_types.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/xml_document.h"

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int unit_count = 200;
constexpr float frame_step = 1.0f / 60.0f;

using tvx::script::idstring;

class BenchUnit : public tvx::animation::AnimatedUnit
{
  public:
    explicit BenchUnit(tvx::animation::AnimationSet& set) : animator_(set), handle_(idstring("unit")) {}
    tvx::script::ScriptValue unit_script_value() override
    {
        return tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(&handle_));
    }
    tvx::animation::Animator* animator() override { return &animator_; }
    tvx::Object3D* find_object(idstring) override { return nullptr; }
    tvx::Matrix4 world_matrix() override { return {}; }
    tvx::GQuat local_rotation() override { return {}; }
    tvx::Vector3 base_position() override { return {}; }

  private:
    tvx::animation::Animator animator_;
    tvx::Object3D handle_;
};

struct MachineScene
{
    MachineScene()
    {
        tvx::register_scene_object_types(registry);
        tvx::XMLDocument defs;
        defs.parse_memory(
            "<anim_def><animatable_set name='rig'><bone name='hip' root='true' alignment='true'/>"
            "<bone name='arm'/></animatable_set><animation_set name='acts' animatable_set='rig'>"
            "<anim name='walk' file='sm_walk.anim'/><anim name='run' file='sm_run.anim'/>"
            "</animation_set></anim_def>");
        database.read_anim_def(defs.root(), "bench");
        set = database.find_animation_set(idstring("acts"));
        const float lengths[2] = {1.0f, 0.5f};
        const char* names[2] = {"sm_walk.anim", "sm_run.anim"};
        for (int a = 0; a < 2; ++a) {
            tvx::AnimationFileWriter writer(lengths[a]);
            writer.add_bone("hip").positions = {{0.0f, {0, 0, 0}}, {lengths[a], {1, 0, 0}}};
            writer.add_bone("arm").positions = {{0.0f, {0, 1, 0}}, {lengths[a], {0, 2, 0}}};
            const std::vector<std::uint8_t> bytes = writer.bytes();
            auto* store = new tvx::MemoryDataStore();
            store->write(0, bytes.data(), std::uint32_t(bytes.size()));
            tvx::Archive archive(names[a], store, 0, std::int64_t(bytes.size()), false);
            tvx::AnimationFile* file =
                database.animation_files().acquire(idstring(names[a]), 4, nullptr, false, 0, false);
            file->load_from(archive);
            database.animation_files().release(file);
        }
        tvx::XMLDocument machines;
        machines.parse_memory(
            "<state_machines><state_machine name='walker' timebase='seconds'><global name='w' value='0'/>"
            "<state name='move' type='mixloop'><anim name='walk' weight='1 - w'/>"
            "<anim name='run' weight='range(w, 0.5, 2, 0.5)'/><from name='wave' blend='0.2'/></state>"
            "<state name='wave' type='once'><anim name='walk'/><exit name='move'/>"
            "<keys><key name='k' at='0.5'/></keys></state>"
            "<default state='move'/></state_machine></state_machines>");
        database.read_state_machines(machines.root(), "bench");
        machine = database.find_state_machine(idstring("walker"));
    }

    tvx::ObjectFactoryRegistry registry;
    tvx::AnimationDefinitionDatabase database;
    tvx::animation::AnimationSet* set = nullptr;
    tvx::animation::StateMachine* machine = nullptr;
};

MachineScene& machine_scene()
{
    static MachineScene* scene = new MachineScene();
    return *scene;
}

float machine_bench_global(int frame, int unit)
{
    return 0.5f + 0.5f * std::sin(0.05f * float(frame + unit));
}

// The units of the engine side.
struct MachineUnits
{
    MachineUnits()
    {
        for (int u = 0; u < unit_count; ++u) {
            units.push_back(std::make_unique<BenchUnit>(*machine_scene().set));
            instances.push_back(std::make_unique<tvx::animation::StateMachineInstance>(
                *machine_scene().machine, *units.back()));
        }
    }
    void frame(int frame)
    {
        for (int u = 0; u < unit_count; ++u) {
            auto& instance = *instances[std::size_t(u)];
            instance.set_global_value("w", machine_bench_global(frame, u));
            if ((frame + u) % 480 == 0)
                instance.play(idstring("wave"));
            instance.update(frame_step);
            instance.trigger_queue.records.clear();
        }
    }
    // The mixers only advance, so that their instances end when faded.
    void advance_mixers()
    {
        for (auto& unit : units)
            unit->animator()->mixer().update(frame_step);
    }

    std::vector<std::unique_ptr<BenchUnit>> units;
    std::vector<std::unique_ptr<tvx::animation::StateMachineInstance>> instances;
};

// The plain side: the same units as flat arrays.
struct PlainMachineUnits
{
    // The animations' rates relative to the first (walk 1 s, run 0.5 s).
    static constexpr float rate_factors[2] = {1.0f, 0.5f};
    static constexpr int wave_frames = 60;

    PlainMachineUnits()
        : formula(unit_count * 2, 0.0f), weights(unit_count * 2, 1.0f), rate(unit_count, 1.0f),
          speed_factor(unit_count, 1.0f), strongest(unit_count, -1), waving(unit_count, 0)
    {}

    static float range(float x, float lo, float hi, float fade)
    {
        float r = 1.0f;
        if (x < lo)
            r = 1.0f - (lo - x) / fade;
        else if (x >= hi)
            r = 1.0f - (x - hi) / fade;
        return std::max(r, 0.0f);
    }

    void frame(int frame)
    {
        for (int u = 0; u < unit_count; ++u) {
            const float w = machine_bench_global(frame, u);
            if ((frame + u) % 480 == 0)
                waving[std::size_t(u)] = wave_frames;
            if (waving[std::size_t(u)] > 0) {
                --waving[std::size_t(u)];
                continue;
            }
            const float now[2] = {1.0f - w, range(w, 0.5f, 2.0f, 0.5f)};
            float* before = &formula[std::size_t(u) * 2];
            const float change = std::fabs(before[0] - now[0]) + std::fabs(before[1] - now[1]);
            before[0] = now[0];
            before[1] = now[1];
            if (change < 0.01f)
                continue;
            float acc = 0.0f, total = 0.0f, greatest = 0.0f;
            int strong = -1;
            for (int i = 0; i < 2; ++i) {
                weights[std::size_t(u) * 2 + std::size_t(i)] = std::max(now[i], 0.0f);
                acc += now[i] / rate_factors[i];
                total += now[i];
                if (now[i] > greatest) {
                    greatest = now[i];
                    strong = i;
                }
            }
            const float f = total != 0.0f ? acc / total : 1.0f;
            if (std::isfinite(f) && f != speed_factor[std::size_t(u)]) {
                rate[std::size_t(u)] = rate[std::size_t(u)] * f / speed_factor[std::size_t(u)];
                speed_factor[std::size_t(u)] = f;
            }
            strongest[std::size_t(u)] = strong;
        }
    }

    std::vector<float> formula; // the formulas' last values, two per unit
    std::vector<float> weights; // the weights of the unit's two animations
    std::vector<float> rate;
    std::vector<float> speed_factor;
    std::vector<int> strongest;
    std::vector<int> waving; // frames of the one-shot state left
};

// Empty when both sides give every unit's two animations the same weights
// over the first 200 frames (checked once; no unit plays its one-shot state
// that early); otherwise where they part.
const std::string& machine_bench_difference()
{
    static const std::string difference = []() -> std::string {
        MachineUnits engine;
        PlainMachineUnits plain;
        for (int frame = 1; frame <= 200; ++frame) {
            engine.frame(frame);
            plain.frame(frame);
            engine.advance_mixers();
            for (int u = 0; u < unit_count; ++u) {
                std::vector<float> playing;
                for (const auto& layer : engine.units[std::size_t(u)]->animator()->mixer().layers())
                    for (const auto& instance : layer.instances)
                        playing.push_back(instance->weight);
                const float* expected = &plain.weights[std::size_t(u) * 2];
                if (playing.size() != 2 || std::fabs(playing[0] - expected[0]) > 1e-5f ||
                    std::fabs(playing[1] - expected[1]) > 1e-5f)
                    return "frame " + std::to_string(frame) + ", unit " + std::to_string(u) +
                           ": the state machine plays " + std::to_string(playing.size()) +
                           " animations, weighted " + (playing.empty() ? "-" : std::to_string(playing[0])) +
                           " first; the plain loop weights " + std::to_string(expected[0]) + " and " +
                           std::to_string(expected[1]);
            }
        }
        std::printf("both sides: the same weights for every unit's animations over 200 frames\n");
        return {};
    }();
    return difference;
}

void BM_StateMachineUpdates(benchmark::State& state)
{
    if (!machine_bench_difference().empty()) {
        state.SkipWithError(machine_bench_difference().c_str());
        return;
    }
    MachineUnits engine;
    int frame = 0;
    for (auto _ : state) {
        engine.frame(++frame);
        state.PauseTiming();
        engine.advance_mixers();
        state.ResumeTiming();
    }
    state.counters["units/frame"] = unit_count;
}
BENCHMARK(BM_StateMachineUpdates)->Unit(benchmark::kMicrosecond);

void BM_PlainMachineLoop(benchmark::State& state)
{
    if (!machine_bench_difference().empty()) {
        state.SkipWithError(machine_bench_difference().c_str());
        return;
    }
    PlainMachineUnits plain;
    int frame = 0;
    for (auto _ : state) {
        plain.frame(++frame);
        benchmark::DoNotOptimize(plain.weights.data());
        benchmark::ClobberMemory();
    }
    state.counters["units/frame"] = unit_count;
}
BENCHMARK(BM_PlainMachineLoop)->Unit(benchmark::kMicrosecond);

class StateMachineRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio_with_noise("state machine frame of 200 units / plain loop", "BM_StateMachineUpdates",
                               "BM_PlainMachineLoop");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    machine_bench_difference();
    StateMachineRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
