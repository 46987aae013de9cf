// The state machine share of a frame for 200 animated units: each unit's
// instance runs a looping mix state of two animations whose weights follow a
// global that every unit changes each frame (so the weights are applied and
// the mixer's root realigned every frame), and one unit in eight plays a
// one-shot state that exits back to the mix. Reports the time of one frame
// of state machine updates (the mixers' blending is measured by
// animation_bench).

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

#include <cmath>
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
                tvx::AnimationFileCache::instance().acquire(idstring(names[a]), 4, nullptr, false, 0, false);
            file->load_from(archive);
            tvx::AnimationFileCache::instance().release(file);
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

void BM_StateMachineUpdates(benchmark::State& state)
{
    static MachineScene* scene = new MachineScene();
    std::vector<std::unique_ptr<BenchUnit>> units;
    std::vector<std::unique_ptr<tvx::animation::StateMachineInstance>> instances;
    for (int u = 0; u < unit_count; ++u) {
        units.push_back(std::make_unique<BenchUnit>(*scene->set));
        instances.push_back(
            std::make_unique<tvx::animation::StateMachineInstance>(*scene->machine, *units.back()));
    }
    int frame = 0;
    for (auto _ : state) {
        ++frame;
        for (int u = 0; u < unit_count; ++u) {
            auto& instance = *instances[std::size_t(u)];
            instance.set_global_value("w", 0.5f + 0.5f * std::sin(0.05f * float(frame + u)));
            if ((frame + u) % 480 == 0)
                instance.play(idstring("wave"));
            instance.update(frame_step);
            instance.trigger_queue.records.clear();
        }
        // The mixers only advance, so that their instances end when faded.
        state.PauseTiming();
        for (auto& unit : units)
            unit->animator()->mixer().update(frame_step);
        state.ResumeTiming();
    }
    state.counters["units/frame"] = unit_count;
}
BENCHMARK(BM_StateMachineUpdates)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
