// State-machine files: any text is read as the application reads its
// state-machine files (AnimationDefinitionDatabase::read_state_machines)
// beside the animation definitions of the demo's walker (its bones, the
// animations "idle", "walk", "wave" on the blend set "upper" and "still",
// and the stand modifiers "stand_l" and "stand_r"). Names that lead nowhere
// are noted, naming the file and the state, and the machine is kept; a
// formula that does not compile stops the reading with its file and line.
// Every machine read then runs on a unit of those bones standing on sloped
// ground: every state and redirect the input names is requested, globals,
// parameters and modifier switches are set, and the unit animates for a
// few frames of mixed lengths: never a crash or a hang.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "animation/animation_definitions.h"
#include "animation/animation_file.h"
#include "animation/animator.h"
#include "animation/ground_probe.h"
#include "animation/state_machine.h"
#include "animation/state_machine_instance.h"
#include "platform/system/crt_random.h"
#include "scene/object3d.h"
#include "scene/object_database.h"
#include "scene/scene_object_types.h"
#include "script/script_value.h"
#include "support/xml_fuzz_document.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/error_with_c_stack.h"
#include "utility/xml_document.h"

namespace {

using tvx::script::idstring;

const char* const state_machines_fuzz_defs = R"(<anim_def>
  <animatable_set name="walker">
    <bone name="walker" root="true" alignment="true"/>
    <bone name="hip"/>
    <bone name="spine" alias="upper"/>
    <bone name="thigh_l"/><bone name="calf_l"/><bone name="foot_l"/>
    <bone name="thigh_r"/><bone name="calf_r"/><bone name="foot_r"/>
  </animatable_set>
  <blend_set name="upper" animatable_set="walker"><blend alias="upper"/></blend_set>
  <animation_set name="walker_moves" animatable_set="walker">
    <anim name="idle" file="fuzz_idle.anim"/>
    <anim name="walk" file="fuzz_walk.anim">
      <keys><key name="in" at="enter"/><key name="step" at="0.5"/><key name="again" at="loop"/>
            <key name="out" at="exit"/></keys>
    </anim>
    <anim name="wave" file="fuzz_wave.anim" blend_set="upper"/>
    <anim name="still" file="fuzz_still.anim"/>
  </animation_set>
  <modifier type="stand" name="stand_l" animatable_set="walker">
    <foot name="foot_l"/><calf name="calf_l"/><thigh name="thigh_l"/>
  </modifier>
  <modifier type="stand" name="stand_r" animatable_set="walker">
    <foot name="foot_r"/><calf name="calf_r"/><thigh name="thigh_r"/>
  </modifier>
</anim_def>)";

const char* const state_machines_fuzz_bones[] = {"walker", "hip",     "spine",  "thigh_l", "calf_l",
                                                 "foot_l", "thigh_r", "calf_r", "foot_r"};

tvx::GQuat state_machines_turn(float degrees)
{
    tvx::GQuat q;
    q.set_axis_angle(tvx::Vector3{0.0f, 0.0f, 1.0f}, degrees * 3.14159265f / 180.0f);
    return q;
}

// The written animation files the walker's animations name, by file name.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& state_machines_files()
{
    static std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
    return files;
}

// Loads the written animation files into the cache entries of their names
// (held by the animations a database read before).
void state_machines_provide(tvx::AnimationFileCache& cache)
{
    for (const auto& [name, bytes] : state_machines_files()) {
        tvx::AnimationFile* file = cache.acquire(idstring(name), 4, nullptr, false, 0, false);
        auto* store = new tvx::MemoryDataStore();
        store->write(0, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        tvx::Archive archive(name, store, 0, static_cast<std::int64_t>(bytes.size()), false);
        file->load_from(archive);
        cache.release(file);
    }
}

// The animation files written once, and the object types animation files
// need.
void state_machines_fuzz_setting()
{
    static bool done = [] {
        static tvx::ObjectFactoryRegistry registry;
        tvx::register_scene_object_types(registry);
        auto& files = state_machines_files();

        tvx::AnimationFileWriter walk(2.0f);
        auto& hip = walk.add_bone("hip");
        hip.positions = {{0.0f, {0, 0, 40}}, {1.0f, {2, 0, 41}}, {2.0f, {4, 0, 40}}};
        hip.rotations = {{0.0f, tvx::GQuat()}, {2.0f, state_machines_turn(90.0f)}};
        walk.add_bone("spine").rotations = {{0.0f, state_machines_turn(-15.0f)},
                                            {1.0f, state_machines_turn(15.0f)}};
        walk.add_bone("thigh_l").positions = {{0.0f, {-5, 0, -2}}, {2.0f, {-5, 1, -2}}};
        files.emplace_back("fuzz_walk.anim", walk.bytes());

        tvx::AnimationFileWriter idle(4.0f);
        idle.add_bone("spine").rotations = {{0.0f, tvx::GQuat()}, {4.0f, state_machines_turn(5.0f)}};
        files.emplace_back("fuzz_idle.anim", idle.bytes());

        tvx::AnimationFileWriter wave(1.0f);
        wave.add_bone("spine").positions = {{0.0f, {0, 0, 10}}, {1.0f, {0, 0, 12}}};
        files.emplace_back("fuzz_wave.anim", wave.bytes());

        tvx::AnimationFileWriter still(1.0f);
        still.add_bone("walker");
        still.add_bone("hip");
        files.emplace_back("fuzz_still.anim", still.bytes());
        plat::crt_srand(1);
        return true;
    }();
    (void)done;
}

class StateMachinesFuzzSlope : public tvx::animation::GroundProbe
{
  public:
    tvx::animation::GroundHit cast(const tvx::Vector3& from, const tvx::Vector3& to, std::uint64_t) override
    {
        tvx::animation::GroundHit hit;
        const float height = 0.3f * from.x;
        if (height <= from.z && height >= to.z) {
            hit.hit = true;
            hit.position = {from.x, from.y, height};
            hit.normal = tvx::Vector3{-0.3f, 0, 1}.normalized();
        }
        return hit;
    }
};

// The walker's bones, each below the one before it, with an animator over
// the walker's animations.
class StateMachinesFuzzUnit : public tvx::animation::AnimatedUnit
{
  public:
    explicit StateMachinesFuzzUnit(tvx::animation::AnimationSet& set)
        : handle_(idstring("fuzz_unit")), animator_(set)
    {
        tvx::Object3D* parent = nullptr;
        float height = 0.0f;
        for (const char* name : state_machines_fuzz_bones) {
            auto object = std::make_unique<tvx::Object3D>(idstring(name));
            object->local.set_translation(tvx::Vector3{0, 0, height});
            object->link(parent);
            object->world = parent != nullptr ? object->local * parent->world : object->local;
            parent = object.get();
            objects_[idstring(name)] = std::move(object);
            height = height == 0.0f ? 40.0f : -10.0f;
        }
    }
    tvx::script::ScriptValue unit_script_value() override
    {
        return tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(&handle_));
    }
    tvx::animation::Animator* animator() override { return &animator_; }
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
    tvx::animation::Animator animator_;
    std::map<idstring, std::unique_ptr<tvx::Object3D>> objects_;
    StateMachinesFuzzSlope probe_;
};

// The texts the input gives in attributes that name states, segments,
// modifiers, globals and parameters, up to a bound.
std::vector<std::string> state_machines_names(const tvx::XMLNode& root)
{
    std::vector<std::string> names;
    std::vector<const tvx::XMLNode*> stack{&root};
    std::size_t visited = 0;
    while (!stack.empty() && visited < 512 && names.size() < 48) {
        const tvx::XMLNode* node = stack.back();
        stack.pop_back();
        ++visited;
        for (const char* key : {"name", "state", "redirect", "group", "segment"}) {
            std::string text;
            if (node->read_string_parameter(text, key) && names.size() < 48)
                names.push_back(text);
        }
        for (const tvx::XMLNode* child : node->children_of(tvx::XMLNode::elements))
            stack.push_back(child);
    }
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::XMLDocument::throw_errors = true;
    tvx::XMLDocument::includes_enabled = false;
    state_machines_fuzz_setting();
    tvx::XMLDocument document;
    if (!parse_fuzz_document(document, data, size))
        return 0;

    tvx::AnimationDefinitionDatabase database;
    {
        tvx::XMLDocument defs;
        defs.parse_memory(state_machines_fuzz_defs);
        database.read_anim_def(defs.root(), "fuzz_defs.xml");
    }
    state_machines_provide(database.animation_files());
    try {
        database.read_state_machines(document.root(), "fuzz.xml");
    } catch (const tvx::ErrorWithCStack&) {
        return 0;
    }
    tvx::animation::AnimationSet* set = database.find_animation_set(idstring("walker_moves"));
    if (set == nullptr)
        std::abort();

    const std::vector<std::string> names = state_machines_names(document.root());
    int machines = 0;
    for (const std::string& machine_name : names) {
        tvx::animation::StateMachine* machine = database.find_state_machine(idstring(machine_name));
        if (machine == nullptr || ++machines > 4)
            continue;
        StateMachinesFuzzUnit unit(*set);
        tvx::animation::StateMachineInstance instance(*machine, unit);
        const float steps[] = {1.0f / 30.0f, 0.25f, 0.0f, 1.0f / 60.0f, 2.0f};
        for (int frame = 0; frame < 10; ++frame) {
            const std::string& name = names[std::size_t(frame) % names.size()];
            switch (frame % 5) {
            case 0:
                instance.play(idstring(name));
                break;
            case 1:
                instance.play_redirect(idstring(name));
                instance.segment_state(idstring(name));
                break;
            case 2:
                instance.set_global_value(name, float(frame));
                instance.set_speed(name, 0.5f);
                break;
            case 3:
                instance.force_modifier(idstring(name));
                instance.is_playing(name);
                break;
            default:
                instance.allow_modifier(idstring(name));
                instance.get_parameter(name, name);
                break;
            }
            const float dt = steps[std::size_t(frame) % 5];
            instance.update(dt);
            unit.animator()->update(dt);
            instance.flush_triggers();
        }
        instance.reset();
    }
    return 0;
}
