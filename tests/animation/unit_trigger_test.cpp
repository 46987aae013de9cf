// Firing of trigger records on a unit: records are queued while the unit
// lives and fired in order at the flush, each step acting through the unit.
#include "animation/support/state_machine_fixture.h"
#include "script/class_string.h"
#include "script/script_bound.h"

#include <gtest/gtest.h>

#include <functional>

using namespace animation_test;
using tvx::animation::TriggerRecord;
using tvx::script::ScriptValue;
using tvx::script::ScriptValueVector;

namespace {

// A script object whose member "hit" records its arguments.
class CallbackRecorder : public tvx::script::ScriptBound<CallbackRecorder>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x7e57ca11;
    static constexpr const char* script_class_name = "CallbackRecorder";
    static void register_members(tvx::script::MemberTable& t)
    {
        tvx::script::add_member(t, "hit", &CallbackRecorder::hit);
    }

    // The first argument is the unit, so the recorded text starts at the second: a call with the
    // unit, 2 and x is kept as "2,x".
    void hit(const ScriptValueVector& arguments)
    {
        std::string text;
        for (std::size_t i = 1; i < arguments.size(); ++i)
            text += (i > 1 ? "," : "") + arguments[i].to_string();
        calls.push_back(text);
        first_is_unit.push_back(!arguments.empty() && arguments[0].same(expected_unit));
        // Runs last, after the call has been recorded, because it may destroy the instance that is
        // making the call.
        if (during)
            during();
    }

    std::vector<std::string> calls;
    std::vector<bool> first_is_unit;
    // Must be set again whenever start() builds a new unit, or first_is_unit records false.
    ScriptValue expected_unit;
    std::function<void()> during;
};

class UnitTriggerTest : public StateMachineTest
{
  protected:
    // start() has to come first, as it creates the unit and the instance that the later lines use.
    // The unit stands at (5,6,7) and the hand at (1,2,3), so a test can tell from a position alone
    // which of the two it was taken from.
    void SetUp() override
    {
        StateMachineTest::SetUp();
        start("<global name='g' value='2'/><state name='a' type='emptyloop'/><default state='a'/>");
        read_defs("<anim_def><modifier type='group' name='grp' animatable_set='rig'/></anim_def>");
        unit->matrix.set_translation(tvx::Vector3{5, 6, 7});
        tvx::Object3D& hand = unit->add_object("hand");
        hand.world.set_translation(tvx::Vector3{1, 2, 3});
        unit->surfaces.insert("smoke");
        recorder.expected_unit = unit->unit_script_value();
        instance->set_callback_object(recorder.script_value());
    }

    // Hides the fixture's record(segment) of the same name. The key is called 'k', which is the
    // text a callback without parameters receives.
    TriggerRecord record(const std::string& attributes)
    {
        tvx::XMLDocument document;
        EXPECT_TRUE(document.parse_memory("<key name='k' " + attributes + "/>"));
        TriggerRecord made;
        made.load(document.root(), tvx::animation::TimeBase{});
        return made;
    }
    // trigger() only puts the record in the queue; the unit sees nothing until the flush.
    void fire(const std::string& attributes)
    {
        instance->unit_trigger.trigger(record(attributes));
        instance->flush_triggers();
    }

    CallbackRecorder recorder;
};

// A refused surface ends the whole record: the row with surface 'none' also asks for a decal, a
// rumble, a sound, a sphere and a statistics value, and none of them reaches the log. For a sound,
// the row with a parameter gives control, the one with a source control_by_id, and the one with
// neither control_for.
TEST_F(UnitTriggerTest, StepsActThroughTheUnit)
{
    struct Case
    {
        const char* attributes;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"effect='fx'", {"effect fx"}},
        {"effect='fx' effect_surface='smoke'", {"surface smoke fx"}},
        {"effect='fx' effect_surface='none' decal='d' rumble='left' sound='s' test='true' set_statsblock='b'",
         {}},
        {"decal='d' physic_effect='boom' rumble='both'", {"decal d", "physic boom", "rumble 3"}},
        {"sound='s' parameter='pitch'", {"control s pitch"}},
        {"sound='s' source='mouth'", {"control_by_id s mouth"}},
        {"sound='s'", {"control_for s"}},
        {"set_statsblock='b' statsblock_key='k' statsblock_value='True'", {"stats b k True"}},
        {"test='true'", {"sphere"}},
    };
    for (const Case& c : cases) {
        unit->log.clear();
        fire(c.attributes);
        EXPECT_EQ(unit->log, c.log) << c.attributes;
    }
}

// 'hand' exists and gives its own position. 'tail' names no object, so the effect and the decal
// fall back to the unit's place and the physic effect gets the unit as its target.
TEST_F(UnitTriggerTest, PositionsComeFromTheObjectOrTheUnit)
{
    fire("effect='fx' object='hand' test='true'");
    expect_near(unit->effect_at, tvx::Vector3{1, 2, 3}, "object");
    expect_near(unit->sphere_at, tvx::Vector3{1, 2, 3}, "object");
    fire("effect='fx' object='tail' decal='d' physic_effect='boom'");
    expect_near(unit->effect_at, tvx::Vector3{5, 6, 7}, "unit");
    expect_near(unit->decal_at, tvx::Vector3{5, 6, 7}, "unit");
    EXPECT_TRUE(unit->physic_target.same(unit->unit_script_value()));
    // Normal and velocity formulas see the position and the axes.
    fire("effect='fx' object='hand' normal='p + vector(0, 0, 1)' velocity='ux * 2'");
    // The hand stands at (1,2,3), so adding (0,0,1) gives (1,2,4). It is not turned, so twice its
    // x axis is (2,0,0).
    expect_near(unit->effect_normal, tvx::Vector3{1, 2, 4}, "normal");
    expect_near(unit->effect_velocity, tvx::Vector3{2, 0, 0}, "velocity");
}

// An absent or blank list means all 64 slots. '1  3 ' sets bits 1 and 3, which is 2 + 8 = 10,
// however many blanks stand between. Text that is no number counts as slot 0, so 'a' gives 1.
TEST_F(UnitTriggerTest, DecalsLandOnTheSlotsTheKeyLists)
{
    struct Case
    {
        const char* attributes;
        std::uint64_t slots;
    };
    const Case cases[] = {
        {"decal='d'", ~std::uint64_t(0)},
        {"decal='d' slot_mask=''", ~std::uint64_t(0)},
        {"decal='d' slot_mask='  '", ~std::uint64_t(0)},
        {"decal='d' slot_mask='1  3 '", (std::uint64_t(1) << 1) | (std::uint64_t(1) << 3)},
        {"decal='d' slot_mask='63'", std::uint64_t(1) << 63},
        {"decal='d' slot_mask='a'", std::uint64_t(1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(record(c.attributes).slot_mask, c.slots) << c.attributes;
        // Cleared so that a decal that was not placed cannot pass with the mask of the case
        // before; none of the expected masks is 0.
        unit->decal_slots = 0;
        fire(c.attributes);
        EXPECT_EQ(unit->decal_slots, c.slots) << c.attributes;
    }
}

// Without parameters the callback gets the key's name, "k"; with param1 it gets "2" in its place.
// An unknown callback, modifier or global is passed over and changes nothing.
TEST_F(UnitTriggerTest, CallbacksModifiersAndGlobals)
{
    fire("callback='hit'");
    fire("callback='hit' param1='2'");
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[0], "k");
    EXPECT_EQ(recorder.calls[1], "2");
    EXPECT_TRUE(recorder.first_is_unit[0]);
    fire("callback='nosuch'");
    EXPECT_EQ(recorder.calls.size(), 2u);

    // One record asks for all three modes of the same modifier, and the allowing one has the last
    // word.
    fire("force_modifier='grp' forbid_modifier='grp' allow_modifier='grp'");
    ASSERT_NE(instance->modifier_entry(idstring("grp")), nullptr);
    EXPECT_EQ(instance->modifier_entry(idstring("grp"))->mode, tvx::animation::ModifierEntry::allowed);
    fire("force_modifier='nosuch'");

    // The rows build on one another, starting from g = 2. A soft set moves by rate towards the
    // value: from 4 towards 8 at 0.5 gives 6, rate 0 stays at 6, and rate 1 arrives at 1. The
    // unknown global leaves g at that 1.
    const struct
    {
        const char* attributes;
        float global;
    } globals[] = {
        {"set_global='g' value='4'", 4.0f},
        {"set_global_soft='g' value='8' rate='0.5'", 6.0f},
        {"set_global_soft='g' value='1' rate='0'", 6.0f},
        {"set_global_soft='g' value='1' rate='1'", 1.0f},
        {"set_global='nosuch' value='3'", 1.0f},
    };
    for (const auto& c : globals) {
        fire(c.attributes);
        EXPECT_FLOAT_EQ(instance->get_global("g"), c.global) << c.attributes;
    }
}

// The first record is queued while the unit lives. The second comes after the handle has gone and
// is not taken, so the count stays at 1. The flush then empties the queue without acting.
TEST_F(UnitTriggerTest, NothingFiresForAGoneUnit)
{
    instance->unit_trigger.trigger(record("effect='fx'"));
    unit->handle.reset();
    instance->unit_trigger.trigger(record("decal='d'"));
    EXPECT_EQ(instance->trigger_queue.records.size(), 1u);
    instance->flush_triggers();
    EXPECT_TRUE(unit->log.empty());
    EXPECT_TRUE(instance->trigger_queue.records.empty());
}

// The callback destroys the instance whose queue is being flushed. From then on nothing may be
// done through it: neither the decal of the same record nor that of the second one appears, and
// the flush still has to return.
TEST_F(UnitTriggerTest, ACallbackMayDestroyTheInstanceDuringAFlush)
{
    recorder.during = [this] { instance.reset(); };
    instance->unit_trigger.trigger(record("callback='hit' decal='first'"));
    instance->unit_trigger.trigger(record("decal='second'"));
    instance->flush_triggers();
    EXPECT_EQ(instance, nullptr);
    EXPECT_EQ(recorder.calls.size(), 1u);
    EXPECT_TRUE(unit->log.empty());
}

// The enter key is queued while the instance is being built, before update() has run, and the step
// to 0.6 adds the key at 0.5. The callback object can still be set after start(), because firing
// waits for the flush.
TEST_F(UnitTriggerTest, StateKeysReachTheQueueAndFireAtTheFlush)
{
    start("<state name='a' type='emptyloop'><keys><key name='in' at='enter' callback='hit'/>"
          "<key name='half' at='0.5' decal='mark'/></keys></state><default state='a'/>");
    // start() has replaced both the unit and the instance from SetUp, so the callback object and
    // the expected unit are set anew.
    instance->set_callback_object(recorder.script_value());
    recorder.expected_unit = unit->unit_script_value();
    EXPECT_EQ(instance->trigger_queue.records.size(), 1u);
    instance->update(0.6f);
    EXPECT_EQ(instance->trigger_queue.records.size(), 2u);
    instance->flush_triggers();
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"in"});
    EXPECT_EQ(unit->log, std::vector<std::string>{"decal mark"});
}

} // namespace
