// Reading stand, drop, IK, shoulder and displacement modifiers: values and
// defaults, and the definitions refused with a message naming the file and
// the modifier.
#include "animation/bone_modifiers.h"
#include "animation/foot_modifiers.h"
#include "animation/ik_modifier.h"
#include "animation/support/pose_modifier_fixture.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

using namespace animation_test;

namespace {

using ModifierDefinitionTest = PoseModifierTest;

// Every refusal must do two things: report its reason as the first problem, word for word, and
// leave no modifier registered under the name. The texts are compared whole, so a change of
// wording in the reader has to be made here too.
TEST_F(ModifierDefinitionTest, FaultyDefinitionsAreRefusedWithTheirReason)
{
    struct Case
    {
        const char* element;
        const char* name;
        const char* message;
    };
    // Case s4 names only heel_axis, so the axis it clashes with is the default toe axis, y. Case
    // i4 asks for one iteration more than the limit; the definition accepted with exactly 100 is
    // in the next test.
    const Case cases[] = {
        {"<modifier type='stand' name='s1' animatable_set='body'><foot name='toe'/><calf name='calf'/>"
         "<thigh name='thigh'/></modifier>",
         "s1", "test.xml: stand modifier 's1': foot names no bone 'toe' of the animatable set"},
        {"<modifier type='stand' name='s2' animatable_set='body'><foot name='foot'/><thigh "
         "name='thigh'/></modifier>",
         "s2", "test.xml: stand modifier 's2' has no calf element"},
        {"<modifier type='stand' name='s3' animatable_set='body'><foot name='foot' heel_axis='q'/>"
         "<calf name='calf'/><thigh name='thigh'/></modifier>",
         "s3", "test.xml: stand modifier 's3': foot has an axis other than x, y or z"},
        {"<modifier type='stand' name='s4' animatable_set='body'><foot name='foot' heel_axis='y'/>"
         "<calf name='calf'/><thigh name='thigh'/></modifier>",
         "s4", "test.xml: stand modifier 's4': foot names one axis twice"},
        {"<modifier type='drop' name='d1' animatable_set='body'><foot name='foot'/></modifier>", "d1",
         "test.xml: drop modifier 'd1': foot has no 'thigh'"},
        {"<modifier type='drop' name='d2' animatable_set='body'><target/></modifier>", "d2",
         "test.xml: drop modifier 'd2': target has no 'name'"},
        {"<modifier type='ik' name='i1' animatable_set='body'><bone name='upper'/></modifier>", "i1",
         "test.xml: ik modifier 'i1' has no target"},
        {"<modifier type='ik' name='i2' animatable_set='body'><target name='hand'/><bone "
         "name='wing'/></modifier>",
         "i2", "test.xml: ik modifier 'i2' names no bone 'wing' of the animatable set"},
        {"<modifier type='ik' name='i3' animatable_set='body' iterations='1000000'><target name='hand'/>"
         "</modifier>",
         "i3", "test.xml: ik modifier 'i3' has 1000000 iterations, more than 100"},
        {"<modifier type='ik' name='i4' animatable_set='body' iterations='101'><target name='hand'/>"
         "</modifier>",
         "i4", "test.xml: ik modifier 'i4' has 101 iterations, more than 100"},
        {"<modifier type='shoulder' name='h1' animatable_set='body' bone_1='shoulder_l'/>", "h1",
         "test.xml: shoulder modifier 'h1' has no 'bone_2'"},
        {"<modifier type='shoulder' name='h2' animatable_set='body' bone_1='elbow' bone_2='shoulder_r'/>",
         "h2", "test.xml: shoulder modifier 'h2': bone_1 names no bone 'elbow' of the animatable set"},
        {"<modifier type='displacement' name='p1' animatable_set='body'/>", "p1",
         "test.xml: displacement modifier 'p1' has no bone"},
        {"<modifier type='displacement' name='p2' animatable_set='body'><bone ratio='2'/></modifier>", "p2",
         "test.xml: displacement modifier 'p2': a bone has no 'name'"},
    };
    for (const Case& c : cases) {
        const auto problems = read_modifier(c.element);
        // Stops here if nothing was reported, because front() below needs at least one entry.
        ASSERT_FALSE(problems.empty()) << c.name;
        EXPECT_EQ(problems.front(), c.message);
        EXPECT_EQ(modifier(c.name), nullptr) << c.name;
        // Nothing claims the type is unknown.
        for (const std::string& p : problems)
            EXPECT_EQ(p.find("of no known modifier"), std::string::npos) << p;
    }
}

TEST_F(ModifierDefinitionTest, ValuesAndDefaults)
{
    // All five modifiers are read in one go, so a problem in any of them fails the check below.
    // Attributes left out on purpose show the defaults, and the ones given show how they are
    // converted.
    const auto problems = read_modifier(
        "<modifier type='stand' name='stand' animatable_set='body' blend_in='0.2'>"
        "<foot name='foot' heel_axis='-z' toe_axis='x'/><calf name='calf' front_axis='y' rotation_axis=''/>"
        "<thigh name='thigh'/><raycast slots='2 70 x 5'/><parameters offset='3' max_move='4'/></modifier>"
        "<modifier type='drop' name='drop' animatable_set='body'><foot name='foot' thigh='thigh'/>"
        "<raycast slots=''/><raycast slots='7'/></modifier>"
        "<modifier type='ik' name='ik' animatable_set='body' iterations='4'><target name='hand'/>"
        "<bone name='lower' translate='0.5' max_rotate='40' max_translate='8'/><bone name='upper'/>"
        "<position type='animation' target='shoulder_l'/><rotation type='script'/><rotation type='odd'/>"
        "</modifier>"
        "<modifier type='displacement' name='disp' animatable_set='body'><bone name='hand' ratio='0.25'/>"
        "</modifier>"
        "<modifier type='ik' name='ik_most' animatable_set='body' iterations='100'><target name='hand'/>"
        "</modifier>");
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(problems.empty()) << problems.front();

    auto* stand = dynamic_cast<tvx::animation::StandModifier*>(modifier("stand"));
    ASSERT_NE(stand, nullptr);
    EXPECT_FLOAT_EQ(stand->blend_in, 0.2f);
    // An axis is held as an index, 0 to 2 for x to z, and a sign, so '-z' becomes 2 and -1. The
    // third axis is the one the other two leave over: heel z and toe x leave y, index 1.
    EXPECT_EQ(stand->foot_heel.index, 2);
    EXPECT_EQ(stand->foot_heel.sign, -1);
    EXPECT_EQ(stand->foot_toe.index, 0);
    EXPECT_EQ(stand->foot_third.index, 1);
    EXPECT_EQ(stand->calf_front.index, 1);
    EXPECT_EQ(stand->calf_rotation.index, 2);
    EXPECT_EQ(stand->calf_third.index, 0);
    // The thigh element names no axes, so these are the defaults: front along x, rotation about z.
    EXPECT_EQ(stand->thigh_front.index, 0);
    EXPECT_EQ(stand->thigh_rotation.index, 2);
    // 70 is no slot; "x" reads as slot 0.
    EXPECT_EQ(stand->slots, (1u << 2) | (1u << 0) | (1u << 5));
    EXPECT_FLOAT_EQ(stand->offset, 3.0f);
    EXPECT_FLOAT_EQ(stand->max_move, 4.0f);
    // Not named in the parameters element, so it keeps its default while offset and max_move are
    // replaced.
    EXPECT_FLOAT_EQ(stand->max_displacement, 50.0f);

    auto* drop = dynamic_cast<tvx::animation::DropModifier*>(modifier("drop"));
    ASSERT_NE(drop, nullptr);
    // Of the two raycast elements, the later one decides: slot 7 alone is set.
    EXPECT_EQ(drop->slots, 1u << 7);
    // The drop definition has no parameters element, so these three are defaults.
    EXPECT_FLOAT_EQ(drop->blend, 0.3f);
    EXPECT_FLOAT_EQ(drop->max_drop, 80.0f);
    EXPECT_FLOAT_EQ(drop->air_drop, 40.0f);

    auto* ik = dynamic_cast<tvx::animation::IKModifier*>(modifier("ik"));
    ASSERT_NE(ik, nullptr);
    ASSERT_EQ(ik->bones.size(), 2u);
    // Limits are given for the whole solve and stored per iteration, angles in radians: 40 degrees
    // become 10 for each of the 4 iterations, and a move of 8 becomes 2.
    EXPECT_FLOAT_EQ(ik->bones[0].max_rotate, 40 * 0.017453292f / 4);
    EXPECT_FLOAT_EQ(ik->bones[0].max_translate, 2.0f);
    // Defaults are not divided by the iterations.
    EXPECT_FLOAT_EQ(ik->bones[1].max_rotate, 10000.0f);
    EXPECT_FLOAT_EQ(ik->bones[1].rotate, 0.0f);
    EXPECT_NE(dynamic_cast<tvx::animation::AnimationPositioner*>(ik->positioner.get()), nullptr);
    // A later rotation element of an unknown type leaves no rotator.
    EXPECT_EQ(ik->rotator, nullptr);
    // The most iterations a definition may ask for.
    auto* ik_most = dynamic_cast<tvx::animation::IKModifier*>(modifier("ik_most"));
    ASSERT_NE(ik_most, nullptr);
    EXPECT_EQ(ik_most->iterations, tvx::animation::IKModifier::max_iterations);

    // Instances: the IK instance's bone records, one per link, unweighted
    // links keeping their bone.
    std::unique_ptr<tvx::animation::ModifierInstance> made = ik->create_instance(*instance);
    auto& ik_instance = dynamic_cast<tvx::animation::IKModifierInstance&>(*made);
    // Records follow the chain from its top down to the target, not the order of the definition,
    // which lists lower before upper. The first link has no bone, hence -1; upper, lower and hand
    // follow, so lower's translate of 0.5 is found at index 2.
    ASSERT_EQ(ik_instance.bones.size(), 4u);
    EXPECT_EQ(ik_instance.bones[0].bone, -1);
    EXPECT_EQ(ik_instance.bones[1].bone, bone("upper"));
    EXPECT_EQ(ik_instance.bones[2].translate, 0.5f);
    EXPECT_EQ(ik_instance.bones[3].bone, bone("hand"));
}

TEST_F(ModifierDefinitionTest, InstancesOfObjectsTheUnitLacksLeaveThePose)
{
    read_modifier(
        "<modifier type='stand' name='stand' animatable_set='body'>"
        "<foot name='foot'/><calf name='calf'/><thigh name='thigh'/></modifier>"
        "<modifier type='ik' name='ik' animatable_set='body'><target name='hand'/>"
        "<bone name='upper' rotate='1'/><position type='script'/></modifier>"
        "<modifier type='shoulder' name='sh' animatable_set='body' bone_1='shoulder_l' bone_2='foot'/>");
    // Erased only after the definitions were read: the names are still bones of the animatable
    // set, so the definitions are accepted, and it is the instances that find no object. The ik
    // modifier loses its target, the stand modifier its foot, and the shoulder modifier its second
    // bone.
    unit->objects.erase("hand");
    unit->objects.erase("foot");
    for (const char* name : {"stand", "ik", "sh"}) {
        std::unique_ptr<tvx::animation::ModifierInstance> made = modifier(name)->create_instance(*instance);
        // Blended in first, so that an unchanged pose cannot be explained by a modifier that was
        // never switched on.
        made->blend_in();
        auto pose = fresh_pose();
        const auto before = pose;
        made->prepare(pose);
        made->apply(pose);
        for (std::size_t i = 0; i < pose.size(); ++i)
            EXPECT_EQ(pose[i].position, before[i].position) << name;
    }
}

} // namespace
