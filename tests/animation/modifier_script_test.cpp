// The modifier instances as scripts see them: the members of the IK,
// shoulder and displacement instances called through the script VM.
#include "animation/bone_modifiers.h"
#include "animation/ik_modifier.h"
#include "animation/support/pose_modifier_fixture.h"
#include "script/compiler/compile_helpers.h"
#include "script/library.h"
#include "script/script_vector3.h"
#include "script/script_vm.h"
#include "support/script_error_text.h"

#include <gtest/gtest.h>

using namespace animation_test;
using tvx::Vector3;
using tvx::script::ScriptValue;
using tvx::script::ScriptValueVector;

namespace {

// Each function forwards its arguments to one member of the instance it gets as m, so a test
// exercises the script binding and not the C++ setter. The last one passes a number where the
// member takes a vector, to provoke the type error.
const char* const modifier_script = "shrug(m, a) { m.set_rotation(a); }\n"
                                    "shift(m, v) { m.set_displacement(v); }\n"
                                    "reach(m, v) { m.set_target_position(v); }\n"
                                    "aim(m, v) { m.set_target_z(v); }\n"
                                    "hold(m, o) { m.set_object(o); }\n"
                                    "wrong(m) { m.set_target_position(1); }\n";

class ModifierScriptTest : public PoseModifierTest
{
  protected:
    void SetUp() override
    {
        PoseModifierTest::SetUp();
        compiled = tvx::script::test::compile(modifier_script, "modifiers.tsf");
        // A failed compile returns from here with vm still null, and gtest then skips the test
        // body.
        ASSERT_TRUE(compiled.ok) << compiled.errors;
        vm = std::make_unique<tvx::script::ScriptVM>(&globals);
        // Running the script's top level comes first; the tests call its functions by name
        // afterwards.
        vm->run(compiled.code.data(), compiled.code.size());
    }
    void TearDown() override
    {
        test_support::unwind_script_stacks();
        // TearDown also runs after a failed SetUp, where this resets an empty pointer.
        vm.reset();
        PoseModifierTest::TearDown();
    }
    // Passes the instance's script value as the first argument, so it fits the two-parameter
    // functions only; wrong takes one and is called directly on the VM.
    ScriptValue run(const char* function, tvx::script::LibraryHelper& on, ScriptValue argument)
    {
        return vm->call_function(idstring(function), {on.script_value(), argument});
    }

    tvx::script::test::Compiled compiled;
    // The VM keeps a pointer to this library, so it is declared before vm and destroyed after it.
    tvx::script::CombinedLibrary globals;
    std::unique_ptr<tvx::script::ScriptVM> vm;
};

TEST_F(ModifierScriptTest, MembersReachTheInstances)
{
    auto shoulder = make<tvx::animation::ShoulderModifierInstance>(
        "<modifier type='shoulder' name='shrug' animatable_set='body' bone_1='shoulder_l' "
        "bone_2='shoulder_r'/>",
        "shrug");
    // Scripts give the angle in degrees and the instance holds radians: 90 * 0.017453292 is about
    // 1.5708.
    run("shrug", *shoulder, ScriptValue(90.0f));
    EXPECT_FLOAT_EQ(shoulder->angle, 90.0f * 0.017453292f);

    auto shift = make<tvx::animation::DisplacementModifierInstance>(
        "<modifier type='displacement' name='shift' animatable_set='body'><bone name='hand'/></modifier>",
        "shift");
    run("shift", *shift, tvx::script::ClassVector3::make_value({0, 0, 4}));
    EXPECT_EQ(shift->displacement, (Vector3{0, 0, 4}));

    auto ik = make<tvx::animation::IKModifierInstance>(
        "<modifier type='ik' name='ik' animatable_set='body'><target name='hand'/><bone name='upper' "
        "rotate='1'/>"
        "<position type='lock'/><rotation type='script'/></modifier>",
        "ik");
    // The vector is stored as a unit direction, so (0, 0, 5) becomes (0, 0, 1), and set_target_z
    // selects axis 2.
    run("aim", *ik, tvx::script::ClassVector3::make_value({0, 0, 5}));
    // A cast to a reference throws std::bad_cast if rotation type='script' made some other
    // rotator, so the test fails here and does not read a wrong object.
    auto& rotator = dynamic_cast<tvx::animation::ScriptRotatorInstance&>(*ik->rotator);
    EXPECT_EQ(rotator.axis, 2);
    EXPECT_EQ(rotator.direction, (Vector3{0, 0, 1}));
    // The object travels as a script value and must come out as the same object the unit finds,
    // not merely one of the same name.
    run("hold", *ik, unit->find_object(idstring("shoulder_l"))->script_value());
    auto& lock = dynamic_cast<tvx::animation::LockPositionerInstance&>(*ik->positioner);
    EXPECT_EQ(lock.locked.object, unit->find_object(idstring("shoulder_l")));

    // The number 1 is rejected while the script runs, and the error reaches the C++ caller as a
    // TSBaseError whose text names the expected type.
    const std::string error = test_support::error_text<tvx::script::TSBaseError>(
        [&] { vm->call_function(idstring("wrong"), {ik->script_value()}); });
    EXPECT_NE(error.find("Value is not of type <vector3>"), std::string::npos) << error;
}

} // namespace

namespace {

using ModifierPassTest = StateMachineTest;

// A displacement modifier switched on through the state machine instance
// runs in the mixer's modifier pass on the blended pose.
TEST_F(ModifierPassTest, ForcedModifierMovesTheBlendedPose)
{
    read_defs("<anim_def><modifier type='displacement' name='lift' animatable_set='rig'>"
              "<bone name='arm'/></modifier></anim_def>");
    start("<state name='a' type='loop'><anim name='wave'/></state><default state='a'/>");
    unit->add_object("hip");
    unit->add_object("arm").link(unit->find_object(idstring("hip")));
    // The state does not list the modifier, so forcing it is what switches it on; the frame run
    // next lets that take effect.
    instance->force_modifier(idstring("lift"));
    run_frames(1, 0.1f);
    const std::int32_t arm = set->animatable_set->index_of(idstring("arm"));
    ASSERT_TRUE(mixer().pose()[std::size_t(arm)].valid);
    expect_near(mixer().pose()[std::size_t(arm)].position, {5, 5, 5}, "animated");

    tvx::animation::ModifierEntry* entry = instance->modifier_entry(idstring("lift"));
    ASSERT_NE(entry, nullptr);
    auto& lift = dynamic_cast<tvx::animation::DisplacementModifierInstance&>(*entry->instance);
    // Until now no displacement was set, which is why the first check sees the plain animated
    // position.
    lift.set_displacement({0, 0, 10});
    // Blend first, then the modifier pass, since the pass works on the pose the blend leaves. Only
    // z moves, 5 + 10 = 15, so the displacement arrives at full weight.
    mixer().update(0.1f);
    unit->animator()->update_modifiers(0.1f);
    expect_near(mixer().pose()[std::size_t(arm)].position, {5, 5, 15}, "lifted");
}

} // namespace
