// State machines over the two-bone rig: a unit stand-in with an animator
// and named objects, state machine text read into the test's database, and
// an instance bound to the unit. Every test drives time with explicit frame
// steps.
#pragma once

#include "animation/animator.h"
#include "animation/state_machine.h"
#include "animation/state_machine_instance.h"
#include "animation/support/rig_fixture.h"
#include "platform/system/crt_random.h"
#include "scene/object3d.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace animation_test {

// A unit as the animation side sees it; records the trigger services asked.
class FakeUnit : public tvx::animation::AnimatedUnit
{
  public:
    // A null set leaves the unit without an animator, so animator() then returns null.
    // StateMachineTest::mixer() dereferences that pointer and therefore needs a unit built with a
    // set.
    explicit FakeUnit(tvx::animation::AnimationSet* set)
        : handle(std::make_unique<tvx::Object3D>(idstring("unit")))
    {
        if (set != nullptr)
            animator_ = std::make_unique<tvx::animation::Animator>(*set);
    }

    // Once handle has been reset this gives an empty script value, which is how a test makes the
    // unit "gone" while the FakeUnit object itself, with its log, stays alive.
    tvx::script::ScriptValue unit_script_value() override
    {
        return handle ? tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(handle.get()))
                      : tvx::script::ScriptValue();
    }
    tvx::animation::Animator* animator() override { return animator_.get(); }
    // Looks the object up by the text of its name and gives null for an unknown one. The pointer
    // stays owned by objects and dangles once add_object replaces that name.
    tvx::Object3D* find_object(idstring name) override
    {
        const auto found = objects.find(name.str());
        return found == objects.end() ? nullptr : found->second.get();
    }
    tvx::Matrix4 world_matrix() override { return matrix; }
    tvx::GQuat local_rotation() override { return rotation; }
    tvx::Vector3 base_position() override { return position; }

    // Only the effect's name goes into the log. The three vectors land in fields that hold the
    // latest call, so a test must read them before firing the next effect.
    void play_effect(idstring effect, const tvx::Vector3& at, const tvx::Vector3& velocity,
                     const tvx::Vector3& normal) override
    {
        log.push_back("effect " + effect.str());
        effect_at = at;
        effect_velocity = velocity;
        effect_normal = normal;
    }
    // A surface that is not in surfaces is refused with false and leaves no log entry, so a test
    // must insert the name first to see the effect go through.
    bool set_effect_surface(idstring surface, idstring effect, float, float, float) override
    {
        if (surfaces.count(surface.str()) == 0)
            return false;
        log.push_back("surface " + surface.str() + " " + effect.str());
        return true;
    }
    void place_decal(idstring decal, const tvx::Vector3& at, std::uint64_t slots) override
    {
        log.push_back("decal " + decal.str());
        decal_at = at;
        decal_slots = slots;
    }
    // Expects at least two arguments, the effect first and the target second. With fewer, at()
    // throws instead of reading past the end.
    void play_physic_effect(const std::vector<tvx::script::ScriptValue>& arguments) override
    {
        log.push_back("physic " + arguments.at(0).to_string());
        physic_target = arguments.at(1);
    }
    void rumble(std::uint32_t side, float, float) override
    {
        log.push_back("rumble " + std::to_string(side));
    }
    void set_control(idstring sound, idstring parameter, float) override
    {
        log.push_back("control " + sound.str() + " " + parameter.str());
    }
    void set_control_by_id(idstring sound, idstring source, float) override
    {
        log.push_back("control_by_id " + sound.str() + " " + source.str());
    }
    void set_control_for(idstring sound, float) override { log.push_back("control_for " + sound.str()); }
    bool set_statsblock_value(idstring block, idstring key, const std::string& text) override
    {
        log.push_back("stats " + block.str() + " " + key.str() + " " + text);
        return true;
    }
    void draw_test_sphere(const tvx::Vector3& at) override
    {
        log.push_back("sphere");
        sphere_at = at;
    }

    // Adding a name again destroys the former object. The returned reference survives the adding
    // of other names, because the map holds pointers to the objects.
    tvx::Object3D& add_object(const std::string& name)
    {
        auto& slot = objects[name];
        slot = std::make_unique<tvx::Object3D>(idstring(name));
        return *slot;
    }

    std::unique_ptr<tvx::Object3D> handle;
    std::map<std::string, std::unique_ptr<tvx::Object3D>> objects;
    std::set<std::string> surfaces;
    tvx::Matrix4 matrix;
    tvx::GQuat rotation;
    tvx::Vector3 position;
    // One entry for each logged service call, in call order. Nothing here empties it, so a test
    // with several cases clears it between them.
    std::vector<std::string> log;
    tvx::Vector3 effect_at, effect_velocity, effect_normal, decal_at, sphere_at;
    std::uint64_t decal_slots = 0;
    tvx::script::ScriptValue physic_target;

  private:
    std::unique_ptr<tvx::animation::Animator> animator_;
};

class StateMachineTest : public RigTest
{
  protected:
    // The rig comes first because start() hands its set to the FakeUnit. The fixed seed makes
    // choices drawn from this generator repeat from run to run.
    void SetUp() override
    {
        RigTest::SetUp();
        plat::crt_srand(1);
    }
    // The instance was built on a reference to the unit, so it has to go before the unit does.
    void TearDown() override
    {
        instance.reset();
        unit.reset();
    }

    // Reads a `state_machines` document; the problems it added.
    std::vector<std::string> read_machines(const std::string& text, const std::string& file = "sm.xml")
    {
        // The database collects problems over the whole test, so only those added after this count
        // are returned: with 2 before and 3 after, the result is the last one.
        const std::size_t before = database.problems.size();
        tvx::XMLDocument document;
        EXPECT_TRUE(document.parse_memory(text));
        database.read_state_machines(document.root(), file);
        return {database.problems.begin() + std::ptrdiff_t(before), database.problems.end()};
    }

    // One state machine "m" of the given body, and an instance of it.
    // Reading it must note exactly the expected problems.
    tvx::animation::StateMachineInstance& start(const std::string& body, const std::string& attributes = "",
                                                const std::vector<std::string>& expected_problems = {})
    {
        const auto problems = read_machines("<state_machines><state_machine name='m' " + attributes + ">" +
                                            body + "</state_machine></state_machines>");
        EXPECT_EQ(problems, expected_problems);
        // This check cannot be a fatal ASSERT, since those need a function returning void and
        // start() returns a reference.
        machine = database.find_state_machine(idstring("m"));
        EXPECT_NE(machine, nullptr);
        // The old instance still refers to the old unit, so it is destroyed before the next line
        // but one replaces that unit.
        instance.reset();
        unit = std::make_unique<FakeUnit>(set);
        instance = std::make_unique<tvx::animation::StateMachineInstance>(*machine, *unit);
        return *instance;
    }

    // Runs frames of dt seconds, mixer included.
    void run_frames(int count, float dt)
    {
        for (int i = 0; i < count; ++i) {
            // The instance goes first, so the mixer advances in the same frame whatever the state
            // machine has just changed.
            instance->update(dt);
            mixer().update(dt);
        }
    }

    tvx::animation::AnimationMixer& mixer() { return unit->animator()->mixer(); }
    std::string current(int segment = 0) const
    {
        const auto* state = instance->current_state(segment);
        return state != nullptr ? state->name.str() : std::string();
    }
    // Dereferences without a check, so the segment must exist in the running instance.
    tvx::animation::StateInstance& record(int segment = 0) { return *instance->state_instance(segment); }

    tvx::animation::StateMachine* machine = nullptr;
    std::unique_ptr<FakeUnit> unit;
    std::unique_ptr<tvx::animation::StateMachineInstance> instance;
};

} // namespace animation_test
