// The pose-modifier share of a frame for 200 standing units: each unit's
// drop modifier probes the ground under both feet, two stand modifiers
// reuse those hits to lift the feet onto a slope, and an IK modifier with
// two bones and four iterations brings a hand to a moving script target.
// The ground probe is a plane, so the time is the modifiers' own.

#include "animation/animation_definitions.h"
#include "animation/animation_mixer.h"
#include "animation/foot_modifiers.h"
#include "animation/ground_probe.h"
#include "animation/ik_modifier.h"
#include "animation/modifier.h"
#include "animation/state_machine.h"
#include "animation/state_machine_instance.h"
#include "scene/object3d.h"
#include "utility/xml_document.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int unit_count = 200;

using tvx::Vector3;
using tvx::script::idstring;

class SlopeProbe : public tvx::animation::GroundProbe
{
  public:
    tvx::animation::GroundHit cast(const Vector3& from, const Vector3& to, std::uint64_t) override
    {
        const float height = 0.2f * from.y;
        tvx::animation::GroundHit hit;
        if (height <= from.z && height >= to.z) {
            hit.hit = true;
            hit.position = {from.x, from.y, height};
            hit.normal = Vector3{0, -0.2f, 1}.normalized();
        }
        return hit;
    }
};

class StandingUnit : public tvx::animation::AnimatedUnit
{
  public:
    StandingUnit() : handle_(idstring("unit"))
    {
        add("body", "", {0, 0, 0});
        for (const char* side : {"l", "r"}) {
            const std::string s(side);
            add("thigh_" + s, "body", {s == "l" ? -15.0f : 15.0f, 0, 100});
            add("calf_" + s, "thigh_" + s, {0, 5, -50});
            add("foot_" + s, "calf_" + s, {0, -5, -50});
        }
        add("upper", "body", {0, 0, 150});
        add("lower", "upper", {30, 0, 0});
        add("hand", "lower", {30, 0, 0});
    }
    tvx::script::ScriptValue unit_script_value() override
    {
        return tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(&handle_));
    }
    tvx::animation::Animator* animator() override { return nullptr; }
    tvx::Object3D* find_object(idstring name) override
    {
        const auto found = objects_.find(name.str());
        return found == objects_.end() ? nullptr : found->second.get();
    }
    tvx::Matrix4 world_matrix() override { return {}; }
    tvx::GQuat local_rotation() override { return {}; }
    Vector3 base_position() override { return {}; }
    tvx::animation::GroundProbe* ground_probe() override { return &probe_; }
    std::int32_t airborn() override { return 0; }

  private:
    void add(const std::string& name, const std::string& parent, const Vector3& at)
    {
        auto& object = objects_[name];
        object = std::make_unique<tvx::Object3D>(idstring(name));
        object->local.set_translation(at);
        if (!parent.empty()) {
            object->link(objects_.at(parent).get());
            object->world = object->local * object->parent->world;
        } else {
            object->world = object->local;
        }
    }

    tvx::Object3D handle_;
    std::map<std::string, std::unique_ptr<tvx::Object3D>> objects_;
    SlopeProbe probe_;
};

struct ModifierScene
{
    ModifierScene()
    {
        tvx::XMLDocument defs;
        defs.parse_memory(
            "<anim_def><animatable_set name='body'>"
            "<bone name='thigh_l'/><bone name='calf_l'/><bone name='foot_l'/>"
            "<bone name='thigh_r'/><bone name='calf_r'/><bone name='foot_r'/>"
            "<bone name='upper'/><bone name='lower'/><bone name='hand'/></animatable_set>"
            "<modifier type='drop' name='drop' animatable_set='body'>"
            "<foot name='foot_l' thigh='thigh_l'/><foot name='foot_r' thigh='thigh_r'/>"
            "<target name='thigh_l'/><target name='thigh_r'/></modifier>"
            "<modifier type='stand' name='stand_l' animatable_set='body'><foot name='foot_l'/>"
            "<calf name='calf_l'/><thigh name='thigh_l'/></modifier>"
            "<modifier type='stand' name='stand_r' animatable_set='body'><foot name='foot_r'/>"
            "<calf name='calf_r'/><thigh name='thigh_r'/></modifier>"
            "<modifier type='ik' name='reach' animatable_set='body' iterations='4'><target name='hand'/>"
            "<bone name='upper' rotate='1'/><bone name='lower' rotate='1'/><position "
            "type='script'/></modifier>"
            "</anim_def>");
        database.read_anim_def(defs.root(), "bench");
        tvx::XMLDocument machines;
        machines.parse_memory("<state_machines><state_machine name='m'><state name='a' type='emptyloop'/>"
                              "<default state='a'/></state_machine></state_machines>");
        database.read_state_machines(machines.root(), "bench");
        set = database.find_animatable_set(idstring("body"));
        machine = database.find_state_machine(idstring("m"));
    }

    tvx::AnimationDefinitionDatabase database;
    const tvx::animation::AnimatableSet* set = nullptr;
    tvx::animation::StateMachine* machine = nullptr;
};

struct BenchUnitModifiers
{
    std::unique_ptr<StandingUnit> unit;
    std::unique_ptr<tvx::animation::StateMachineInstance> instance;
    std::vector<std::unique_ptr<tvx::animation::ModifierInstance>> modifiers;
    std::vector<tvx::animation::BonePose> pose;
};

void BM_PoseModifiers(benchmark::State& state)
{
    static ModifierScene* scene = new ModifierScene();
    std::vector<BenchUnitModifiers> units(unit_count);
    for (auto& u : units) {
        u.unit = std::make_unique<StandingUnit>();
        u.instance = std::make_unique<tvx::animation::StateMachineInstance>(*scene->machine, *u.unit);
        for (const char* name : {"drop", "stand_l", "stand_r", "reach"}) {
            u.modifiers.push_back(
                scene->database.find_modifier(scene->set, idstring(name))->create_instance(*u.instance));
            u.modifiers.back()->blend_in();
        }
        u.pose.resize(std::size_t(scene->set->entry_count()));
    }
    int frame = 0;
    for (auto _ : state) {
        ++frame;
        for (auto& u : units) {
            for (auto& record : u.pose)
                record.valid = 0;
            auto& ik = static_cast<tvx::animation::IKModifierInstance&>(*u.modifiers[3]);
            ik.set_target_position({20, 20.0f * std::sin(0.05f * float(frame)), 160});
            for (auto& m : u.modifiers)
                m->prepare(u.pose);
            for (auto& m : u.modifiers)
                m->apply(u.pose);
        }
        benchmark::DoNotOptimize(units.front().pose.data());
    }
    state.counters["units/frame"] = unit_count;
}
BENCHMARK(BM_PoseModifiers)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
