// Feeds arbitrary text to the anim_def reader, then runs every modifier it
// defined on a unit whose bones hang in one chain above sloped ground, and
// reads the document's root as a decal uv_animation and steps it: any
// input gives definitions (with problems noted), refusals or an XML error,
// never a crash, a hang or a pose that is not a number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "animation/animation_definitions.h"
#include "animation/animation_mixer.h"
#include "animation/frame_sequence.h"
#include "animation/ground_probe.h"
#include "animation/modifier.h"
#include "animation/state_machine.h"
#include "animation/state_machine_instance.h"
#include "scene/object3d.h"
#include "utility/xml_document.h"
#include "support/xml_fuzz_document.h"

namespace {

using tvx::script::idstring;

// The ground is the endless plane z = 0.3x - 20. A cast looks only at the heights of its two ends,
// at the x and y of the start, so a slanting ray is treated as a vertical one and a rising ray
// misses. At x = 10 the ground lies at -17: a cast from z 0 down to -50 hits, one from 0 down to
// -10 does not.
class FuzzSlope : public tvx::animation::GroundProbe
{
  public:
    tvx::animation::GroundHit cast(const tvx::Vector3& from, const tvx::Vector3& to, std::uint64_t) override
    {
        tvx::animation::GroundHit hit;
        const float height = 0.3f * from.x - 20.0f;
        if (height <= from.z && height >= to.z) {
            hit.hit = true;
            hit.position = {from.x, from.y, height};
            hit.normal = tvx::Vector3{-0.3f, 0, 1}.normalized();
        }
        return hit;
    }
};

// Every bone of the set is an object, each below the previous one.
class FuzzChainUnit : public tvx::animation::AnimatedUnit
{
  public:
    explicit FuzzChainUnit(const tvx::animation::AnimatableSet& set) : handle_(idstring("fuzz_unit"))
    {
        tvx::Object3D* parent = nullptr;
        int i = 0;
        for (const auto& entry : set.entries) {
            // Repeated names and entries past 256 objects get no object of their own, so i counts
            // objects made, not entries read. find_object returns null for a name left out by the
            // limit.
            if (objects_.count(entry.name) != 0 || i >= 256)
                continue;
            auto object = std::make_unique<tvx::Object3D>(entry.name);
            // Offsets are relative to the parent. Without rotations, object 1 stands at (1, 2,
            // 90), object 2 at (3, 4, 80) and object 3 at (3, 6, 70). Object 12 is at x = 12, z =
            // -20, already below the slope's -16.4 there, so a long chain reaches through the
            // ground.
            object->local.set_translation(i == 0 ? tvx::Vector3{0, 0, 100}
                                                 : tvx::Vector3{float(i % 3), 2, -10});
            object->link(parent);
            object->world = parent != nullptr ? object->local * parent->world : object->local;
            // Moving the unique_ptr into the map does not move the object itself, so this pointer
            // stays valid as the parent of the next one, whose world matrix is built from it.
            parent = object.get();
            objects_[entry.name] = std::move(object);
            ++i;
        }
    }
    tvx::script::ScriptValue unit_script_value() override
    {
        return tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(&handle_));
    }
    tvx::animation::Animator* animator() override { return nullptr; }
    tvx::Object3D* find_object(idstring name) override
    {
        const auto found = objects_.find(name);
        return found == objects_.end() ? nullptr : found->second.get();
    }
    tvx::Matrix4 world_matrix() override { return {}; }
    tvx::GQuat local_rotation() override { return {}; }
    tvx::Vector3 base_position() override { return {}; }
    tvx::animation::GroundProbe* ground_probe() override { return &probe_; }
    std::int32_t airborn() override { return 0; }

  private:
    tvx::Object3D handle_;
    std::map<idstring, std::unique_ptr<tvx::Object3D>> objects_;
    FuzzSlope probe_;
};

void fuzz_check_pose(const std::vector<tvx::animation::BonePose>& pose)
{
    for (const auto& r : pose)
        for (float v : {r.position.x, r.position.y, r.position.z, r.rotation.x, r.rotation.y, r.rotation.z,
                        r.rotation.w})
            if (!std::isfinite(v))
                __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::XMLDocument document;
    if (!parse_fuzz_document(document, data, size))
        return 0;

    tvx::FrameSequenceDefinition frames;
    frames.load(document.root(), {1, 1, 1}, 1);
    tvx::FrameSequence cursor(&frames);
    for (int step = 0; step < 8; ++step)
        cursor.advance();

    tvx::AnimationDefinitionDatabase database;
    database.read_anim_def(document.root(), "fuzz.xml");
    tvx::XMLDocument machines;
    // The machine is fixed text, not input: it only gives the modifiers an owner to run under.
    machines.parse_memory("<state_machines><state_machine name='m'><state name='a' type='emptyloop'/>"
                          "<default state='a'/></state_machine></state_machines>");
    database.read_state_machines(machines.root(), "fuzz");
    tvx::animation::StateMachine* machine = database.find_state_machine(idstring("m"));
    if (machine == nullptr)
        return 0;

    int runs = 0;
    for (const tvx::XMLNode* child : document.root().children_of(tvx::XMLNode::elements)) {
        // The count goes up only for modifier elements, because the name is tested first. Those
        // skipped further down still use up one of the 16 runs.
        if (child->name_text() != "modifier" || ++runs > 16)
            continue;
        const auto* set = database.find_animatable_set(child->idstring_parameter("animatable_set", {}));
        if (set == nullptr)
            continue;
        tvx::animation::Modifier* modifier =
            database.find_modifier(set, child->idstring_parameter("name", {}));
        if (modifier == nullptr)
            continue;
        // Each modifier gets a fresh unit, so no bone moved by an earlier one carries over. The
        // unit is declared before the owner and the instance, which are therefore destroyed first.
        FuzzChainUnit unit(*set);
        tvx::animation::StateMachineInstance owner(*machine, unit);
        std::unique_ptr<tvx::animation::ModifierInstance> instance = modifier->create_instance(owner);
        instance->blend_in();
        std::vector<tvx::animation::BonePose> pose(std::size_t(set->entry_count()));
        // The same pose vector goes through all three frames, so what one frame writes is the
        // input of the next.
        for (int frame = 0; frame < 3; ++frame) {
            instance->prepare(pose);
            instance->apply(pose);
            fuzz_check_pose(pose);
        }
    }
    return 0;
}
