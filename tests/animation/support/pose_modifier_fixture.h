// Pose modifiers over a small skeleton: a unit stand-in whose ground is a
// scripted probe, with two legs and an arm built as scene objects, the
// modifier definitions read from anim_def text and instances bound to a
// state machine instance of that unit. Every application starts from a pose
// that holds the objects' own transforms, as in a frame whose animation
// poses the bones as they were built.
#pragma once

#include "animation/animation_mixer.h"
#include "animation/ground_probe.h"
#include "animation/modifier.h"
#include "animation/object_chain.h"
#include "animation/support/state_machine_fixture.h"

#include <functional>
#include <string>
#include <vector>

namespace animation_test {

// Ground as a function of (x, y): a height and a normal, or no ground.
class ScriptedGround : public tvx::animation::GroundProbe
{
  public:
    tvx::animation::GroundHit cast(const tvx::Vector3& from, const tvx::Vector3& to,
                                   std::uint64_t slots) override
    {
        ++casts;
        last_from = from;
        last_to = to;
        last_slots = slots;
        tvx::animation::GroundHit hit;
        if (!ground)
            return hit;
        float height = 0;
        tvx::Vector3 normal{0, 0, 1};
        if (!ground(from.x, from.y, height, normal))
            return hit;
        if (height > from.z || height < to.z)
            return hit;
        hit.hit = true;
        hit.position = {from.x, from.y, height};
        hit.normal = normal;
        return hit;
    }

    std::function<bool(float, float, float&, tvx::Vector3&)> ground;
    int casts = 0;
    tvx::Vector3 last_from, last_to;
    std::uint64_t last_slots = 0;
};

class ProbedUnit : public FakeUnit
{
  public:
    using FakeUnit::FakeUnit;
    tvx::animation::GroundProbe* ground_probe() override { return &probe; }
    std::int32_t airborn() override { return airborn_count; }

    // A child of `parent` (or a root) at a local translation; world
    // transforms follow at once.
    tvx::Object3D& add_child(const std::string& name, const std::string& parent, const tvx::Vector3& at)
    {
        tvx::Object3D& object = add_object(name);
        object.local.set_translation(at);
        if (!parent.empty())
            object.link(objects.at(parent).get());
        order.push_back(&object);
        refresh();
        return object;
    }
    void refresh()
    {
        for (tvx::Object3D* object : order)
            object->world = object->parent != nullptr ? object->local * object->parent->world : object->local;
    }

    ScriptedGround probe;
    std::int32_t airborn_count = 0;
    std::vector<tvx::Object3D*> order;
};

inline const char* const skeleton_defs = R"(<anim_def>
  <animatable_set name="body">
    <bone name="thigh"/><bone name="calf"/><bone name="foot"/>
    <bone name="thigh_r"/><bone name="calf_r"/><bone name="foot_r"/>
    <bone name="upper"/><bone name="lower"/><bone name="hand"/>
    <bone name="shoulder_l"/><bone name="shoulder_r"/>
  </animatable_set>
</anim_def>)";

// Positions that went through the pose's quaternions (built with the
// table square root) keep about four significant digits.
inline void expect_posed(const tvx::Vector3& a, const tvx::Vector3& b, const std::string& what,
                         float tolerance = 5e-3f)
{
    EXPECT_NEAR(a.x, b.x, tolerance) << what;
    EXPECT_NEAR(a.y, b.y, tolerance) << what;
    EXPECT_NEAR(a.z, b.z, tolerance) << what;
}

class PoseModifierTest : public StateMachineTest
{
  protected:
    void SetUp() override
    {
        StateMachineTest::SetUp();
        read_defs(skeleton_defs);
        body_set = database.find_animatable_set(idstring("body"));
        ASSERT_NE(body_set, nullptr);
        start("<state name='a' type='emptyloop'/><default state='a'/>");
        instance.reset();
        unit = std::make_unique<ProbedUnit>(set);
        instance = std::make_unique<tvx::animation::StateMachineInstance>(*machine, *unit);
        probed().add_child("body", "", {0, 0, 0});
        // Left leg: hip at 100, knee 5 to the front, foot at the origin.
        probed().add_child("thigh", "body", {0, 0, 100});
        probed().add_child("calf", "thigh", {0, 5, -50});
        probed().add_child("foot", "calf", {0, -5, -50});
        // Right leg, 20 to the side.
        probed().add_child("thigh_r", "body", {20, 0, 100});
        probed().add_child("calf_r", "thigh_r", {0, 5, -50});
        probed().add_child("foot_r", "calf_r", {0, -5, -50});
        // An arm of two 10-long bones along x.
        probed().add_child("upper", "body", {0, 0, 0});
        probed().add_child("lower", "upper", {10, 0, 0});
        probed().add_child("hand", "lower", {10, 0, 0});
        probed().add_child("shoulder_l", "body", {0, -10, 150});
        probed().add_child("shoulder_r", "body", {0, 10, 150});
    }

    ProbedUnit& probed() { return static_cast<ProbedUnit&>(*unit); }

    // The problems reading one modifier element added.
    std::vector<std::string> read_modifier(const std::string& element)
    {
        const std::size_t before = database.problems.size();
        read_defs("<anim_def>" + element + "</anim_def>");
        return {database.problems.begin() + std::ptrdiff_t(before), database.problems.end()};
    }

    tvx::animation::Modifier* modifier(const char* name)
    {
        return database.find_modifier(body_set, idstring(name));
    }

    // An instance of a modifier read from the element, at full weight.
    template <class Instance> std::unique_ptr<Instance> make(const std::string& element, const char* name)
    {
        for (const std::string& p : read_modifier(element))
            ADD_FAILURE() << p;
        tvx::animation::Modifier* definition = modifier(name);
        EXPECT_NE(definition, nullptr) << name;
        if (definition == nullptr)
            return nullptr;
        std::unique_ptr<tvx::animation::ModifierInstance> made = definition->create_instance(*instance);
        auto* typed = dynamic_cast<Instance*>(made.get());
        EXPECT_NE(typed, nullptr);
        made.release();
        std::unique_ptr<Instance> result(typed);
        result->blend_in();
        return result;
    }

    // A pose of the set whose valid records hold the objects' transforms.
    std::vector<tvx::animation::BonePose> fresh_pose() const
    {
        std::vector<tvx::animation::BonePose> pose(std::size_t(body_set->entry_count()));
        for (std::size_t i = 0; i < pose.size(); ++i) {
            const tvx::Object3D* object = unit->find_object(body_set->entries[i].name);
            if (object == nullptr)
                continue;
            pose[i].position = object->local.translation();
            pose[i].rotation.set_from_matrix(object->local);
            pose[i].valid = 1;
        }
        return pose;
    }
    std::int32_t bone(const char* name) const { return body_set->index_of(idstring(name)); }

    // The world position of a bone's object when the unit takes the pose.
    tvx::Vector3 posed_world(const std::vector<tvx::animation::BonePose>& pose, const char* name)
    {
        tvx::animation::ObjectChain chain(unit.get(), unit->find_object(idstring(name)), body_set);
        chain.read_pose(pose);
        chain.update_world();
        return chain.world(chain.size() - 1).translation();
    }
    tvx::Matrix4 posed_matrix(const std::vector<tvx::animation::BonePose>& pose, const char* name)
    {
        tvx::animation::ObjectChain chain(unit.get(), unit->find_object(idstring(name)), body_set);
        chain.read_pose(pose);
        chain.update_world();
        return chain.world(chain.size() - 1);
    }

    const tvx::animation::AnimatableSet* body_set = nullptr;
};

} // namespace animation_test
