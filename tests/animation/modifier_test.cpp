// The modifier framework: definitions from anim_def text, the weight's fades,
// group modifiers, the mixer's pass and the switches of a state machine
// instance.
#include "animation/animation_mixer.h"
#include "animation/modifier.h"
#include "animation/support/state_machine_fixture.h"

#include <gtest/gtest.h>

using namespace animation_test;
using tvx::animation::GroupModifier;
using tvx::animation::Modifier;
using tvx::animation::ModifierInstance;

namespace {

// A modifier that counts its passes and moves the arm bone by its weight.
class CountingModifier : public Modifier
{
  public:
    using Modifier::Modifier;
    std::unique_ptr<ModifierInstance> create_instance(tvx::animation::StateMachineInstance& owner) override;
    int prepared = 0;
    int applied = 0;
};

class CountingModifierInstance : public ModifierInstance
{
  public:
    CountingModifierInstance(CountingModifier& d, tvx::animation::StateMachineInstance& o)
        : ModifierInstance(d, o), counter(d)
    {}
    void prepare(std::vector<tvx::animation::BonePose>&) override { ++counter.prepared; }
    void apply(std::vector<tvx::animation::BonePose>&) override { ++counter.applied; }
    CountingModifier& counter;
};

std::unique_ptr<ModifierInstance>
CountingModifier::create_instance(tvx::animation::StateMachineInstance& owner)
{
    return std::make_unique<CountingModifierInstance>(*this, owner);
}

class ModifierTest : public StateMachineTest
{
  protected:
    CountingModifier& add_counting(const char* name, float blend_in, float blend_out)
    {
        auto modifier = std::make_unique<CountingModifier>(set->animatable_set);
        modifier->name = idstring(name);
        modifier->blend_in = blend_in;
        modifier->blend_out = blend_out;
        return static_cast<CountingModifier&>(*database.add_modifier(std::move(modifier)));
    }
    std::size_t listed() { return mixer().modifiers().size(); }
};

TEST_F(ModifierTest, DefinitionsFromAnimDefs)
{
    add_counting("left", 0, 0);
    const std::size_t before = database.problems.size();
    read_defs("<anim_def>"
              "<modifier type='group' name='legs' animatable_set='rig' blend_in='0.5' blend_out='0.25'>"
              "  <modifier name='left'/><modifier name='later'/></modifier>"
              "<modifier type='wobble' name='odd' animatable_set='rig'/>"
              "<modifier type='group' name='lost' animatable_set='nosuch'/>"
              "</anim_def>");
    const auto* rig = set->animatable_set;
    auto* legs = dynamic_cast<GroupModifier*>(database.find_modifier(rig, idstring("legs")));
    ASSERT_NE(legs, nullptr);
    EXPECT_FLOAT_EQ(legs->blend_in, 0.5f);
    EXPECT_FLOAT_EQ(legs->blend_out, 0.25f);
    ASSERT_EQ(legs->members.size(), 1u);
    EXPECT_EQ(legs->members[0]->name.str(), "left");
    EXPECT_EQ(database.find_modifier(rig, idstring("odd")), nullptr);
    const std::vector<std::string> problems(database.problems.begin() + std::ptrdiff_t(before),
                                            database.problems.end());
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_NE(problems[0].find("member 'later'"), std::string::npos) << problems[0];
    EXPECT_NE(problems[1].find("modifier 'odd' has a type 'wobble'"), std::string::npos) << problems[1];
    EXPECT_NE(problems[2].find("names no known animatable_set 'nosuch'"), std::string::npos) << problems[2];
}

TEST_F(ModifierTest, WeightFades)
{
    start("<state name='a' type='emptyloop'/><default state='a'/>");
    CountingModifierInstance instant(add_counting("instant", 0.0f, 1.0f), *instance);
    // No blend-in time: full weight before any update.
    instant.blend_in();
    EXPECT_FLOAT_EQ(instant.weight.value, 1.0f);

    // A fade from 0.02 is shorter than 0.03 s: 0 at once.
    instant.weight.value = 0.02f;
    instant.blend_out();
    EXPECT_TRUE(instant.is_blended_out());

    // blend_out 2 from 0.5 lasts 1 s; smoothstep halfway gives 0.25.
    CountingModifierInstance slow(add_counting("slow", 1.0f, 2.0f), *instance);
    slow.weight.value = 0.5f;
    slow.weight.target = 1.0f;
    slow.blend_out();
    EXPECT_FLOAT_EQ(slow.weight.duration, 1.0f);
    slow.update_weight(0.5f);
    EXPECT_FLOAT_EQ(slow.weight.value, 0.25f);
    // Blending in again starts from the current weight.
    slow.blend_in();
    EXPECT_FLOAT_EQ(slow.weight.start, 0.25f);
    EXPECT_FLOAT_EQ(slow.weight.target, 1.0f);
    slow.reset();
    EXPECT_FLOAT_EQ(slow.weight.value, 0.0f);
    EXPECT_EQ(slow.type_id(), 0xa0d9d1c3u);
    EXPECT_EQ(slow.script_value().type_name(), "<ModifierInstance>");
}

TEST_F(ModifierTest, GroupLeavesTheMixerWhenItsMembersAre)
{
    CountingModifier& left = add_counting("left", 0.0f, 0.0f);
    auto group = std::make_unique<GroupModifier>(set->animatable_set);
    group->name = idstring("legs");
    group->blend_out = 5.0f;
    group->members.push_back(&left);
    GroupModifier& legs = static_cast<GroupModifier&>(*database.add_modifier(std::move(group)));
    start("<state name='a' type='emptyloop'/><default state='a'/>");
    auto made = legs.create_instance(*instance);
    mixer().add_modifier(made.get());
    mixer().update_modifiers(0.1f);
    EXPECT_EQ(left.prepared, 1);
    EXPECT_EQ(left.applied, 1);
    made->blend_out();
    // The group's own weight still fades; its member is out at once.
    EXPECT_GT(made->weight.value, 0.0f);
    mixer().update_modifiers(0.1f);
    EXPECT_EQ(listed(), 0u);
    EXPECT_EQ(left.applied, 1);
}

TEST_F(ModifierTest, StatesAndSwitchesTurnModifiersOnAndOff)
{
    CountingModifier& grip = add_counting("grip", 0.0f, 0.0f);
    // A modifier that does not exist counts for nothing; reading says so.
    start(
        "<state name='hold' type='emptyloop'><modifier name='grip'/><modifier name='nosuch'/></state>"
        "<state name='free' type='emptyloop'/><default state='hold'/>",
        "",
        {"sm.xml (1): state_machine 'm' state 'hold': <modifier> names 'nosuch', which no anim_def defines"});
    EXPECT_EQ(listed(), 0u);
    struct Step
    {
        const char* action;
        std::size_t listed;
    };
    const Step steps[] = {
        {"update", 1}, {"forbid", 0}, {"allow", 1}, {"play free", 0}, {"force", 1}, {"allow", 0},
    };
    for (const Step& s : steps) {
        const std::string action = s.action;
        if (action == "forbid")
            instance->forbid_modifier(idstring("grip"));
        else if (action == "allow")
            instance->allow_modifier(idstring("grip"));
        else if (action == "force")
            instance->force_modifier(idstring("grip"));
        else if (action == "play free")
            instance->play(idstring("free"));
        // Modes and counts take effect at the next update; the pass after
        // it drops what was blended out.
        instance->update(0.1f);
        mixer().update_modifiers(0.1f);
        EXPECT_EQ(listed(), s.listed) << s.action;
    }
    EXPECT_GT(grip.applied, 0);
    // Unknown names change nothing.
    instance->force_modifier(idstring("nosuch"));
    EXPECT_EQ(instance->modifier_entries.size(), 1u);
}

TEST_F(ModifierTest, DestroyingTheInstanceTakesItsModifiersOffTheMixer)
{
    add_counting("grip", 0.0f, 0.0f);
    start("<state name='hold' type='emptyloop'><modifier name='grip'/></state><default state='hold'/>");
    instance->update(0.1f);
    ASSERT_EQ(listed(), 1u);
    instance.reset();
    EXPECT_EQ(listed(), 0u);
    mixer().update_modifiers(0.1f);
}

// Reset empties the mixer but keeps every modifier entry as it was, its
// running flag included: an entry that stays active is not handed to the
// mixer again; once it has been inactive for an update it comes back.
TEST_F(ModifierTest, ResetKeepsTheRunningFlagsOfModifierEntries)
{
    add_counting("grip", 0.0f, 0.0f);
    start("<state name='hold' type='emptyloop'/><default state='hold'/>");
    instance->force_modifier(idstring("grip"));
    instance->update(0.1f);
    ASSERT_EQ(listed(), 1u);
    instance->reset();
    EXPECT_EQ(listed(), 0u);
    ASSERT_EQ(instance->modifier_entries.size(), 1u);
    const tvx::animation::ModifierEntry& entry = *instance->modifier_entries[0];
    EXPECT_TRUE(entry.running);
    EXPECT_EQ(entry.mode, tvx::animation::ModifierEntry::forced);
    instance->update(0.1f);
    EXPECT_EQ(listed(), 0u);
    instance->forbid_modifier(idstring("grip"));
    instance->update(0.1f);
    EXPECT_FALSE(entry.running);
    instance->force_modifier(idstring("grip"));
    instance->update(0.1f);
    EXPECT_TRUE(entry.running);
    EXPECT_EQ(listed(), 1u);
}

} // namespace
