/*
 * Exercises the two ways script values turn into slot masks: SlotMask reading values and nested
 * tables directly, and ClassSlotMask wrapping a mask as a script value. One helper builds the
 * expected mask from plain slot numbers, the other packs values into a script table. The tests
 * move from flattening arguments to operators on wrapped masks, then to failed casts, reuse of
 * payloads and tables that contain themselves.
 */
#include "physics/script_slot_mask.h"

#include "script/script_errors.h"
#include "script/script_value.h"
#include "script/script_vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using tvx::SlotMask;
using tvx::script::ClassSlotMask;
using tvx::script::ScriptValue;
using tvx::script::ScriptValueVector;
using tvx::script::ScriptVector;

SlotMask script_mask_slots(std::initializer_list<int> list)
{
    SlotMask m;
    for (int s : list)
        m.add_slot(s);
    return m;
}

ScriptValue script_mask_vector_of(ScriptValueVector values)
{
    return ScriptValue(new ScriptVector(std::move(values), true));
}

TEST(ScriptSlotMask, ArgumentLists)
{
    EXPECT_EQ(SlotMask::from_arguments(nullptr, 0), SlotMask::all());
    const ScriptValue zero(0.0f);
    EXPECT_EQ(SlotMask::from_arguments(&zero, 1), script_mask_slots({0}));
    // The inner table is flattened into the same mask, and fractions are cut off rather than
    // rounded: 7.9 names slot 7, not 8.
    const ScriptValue nested = script_mask_vector_of(
        {ScriptValue(2.0f), script_mask_vector_of({ScriptValue(5.0f), ScriptValue(7.9f)})});
    EXPECT_EQ(SlotMask::from_arguments(&nested, 1), script_mask_slots({2, 5, 7}));
    // NaN and 1e20 fit no integer type, so the range has to be checked before the number is
    // converted.
    const ScriptValue odd[] = {ScriptValue(), ScriptValue(-1.0f), ScriptValue(64.0f), ScriptValue(NAN),
                               ScriptValue(1e20f)};
    EXPECT_EQ(SlotMask::from_arguments(odd, 5), script_mask_slots({0}))
        << "nil names slot 0; numbers off the slots name none";
}

// Tables nest to any depth a script builds; a table met twice, not inside
// itself, names its slots as any other.
TEST(ScriptSlotMask, TablesNestToAnyDepth)
{
    for (const int depth : {64, 65, 1000}) {
        ScriptValue nested = script_mask_vector_of({ScriptValue(9.0f)});
        // Each pass wraps the previous table in a new one, so slot 9 stays at the bottom while the
        // levels above contribute 0, 1 and 2 in turn.
        for (int i = 0; i < depth; ++i)
            nested = script_mask_vector_of({ScriptValue(float(i % 3)), nested});
        EXPECT_EQ(SlotMask::from_arguments(&nested, 1), script_mask_slots({0, 1, 2, 9})) << depth;
        // Removal has to walk nested tables just as building does, so it must equal removing the
        // ready-made mask.
        SlotMask all = SlotMask::all();
        all.remove(nested);
        SlotMask rest = SlotMask::all();
        rest.remove(script_mask_slots({0, 1, 2, 9}));
        EXPECT_EQ(all, rest) << depth;
    }
    const ScriptValue shared = script_mask_vector_of({ScriptValue(4.0f)});
    // The same table is reached at two levels without containing itself; a cycle check that
    // refused every repeated table would fail here.
    const ScriptValue twice = script_mask_vector_of({shared, script_mask_vector_of({shared, ScriptValue(6.0f)})});
    EXPECT_EQ(SlotMask::from_arguments(&twice, 1), script_mask_slots({4, 6}));
}

TEST(ScriptSlotMask, OperatorsAndConversions)
{
    ScriptValue a = ClassSlotMask::make_value(script_mask_slots({1, 3}));
    ScriptValue b = ClassSlotMask::make_value(script_mask_slots({40}));
    EXPECT_EQ(a.type_name(), "<SlotMask>");
    EXPECT_EQ(a.to_string(), "[1 3]");
    // The sum is a new value; a itself still holds 1 and 3, which the nil case below relies on.
    ScriptValue both = a.type()->add(a.payload(), b);
    EXPECT_EQ(ClassSlotMask::cast(both), script_mask_slots({1, 3, 40}));
    ScriptValue less = both.type()->subtract(both.payload(), ScriptValue(3.0f));
    EXPECT_EQ(ClassSlotMask::cast(less), script_mask_slots({1, 40}));
    ScriptValue with_nil = a.type()->add(a.payload(), ScriptValue());
    EXPECT_EQ(ClassSlotMask::cast(with_nil), script_mask_slots({0, 1, 3}));

    ScriptValue empty = ClassSlotMask::make_value(SlotMask());
    EXPECT_FALSE(empty.to_boolean());
    EXPECT_EQ(empty.to_number(), 0.0f);
    EXPECT_TRUE(a.to_boolean());
    // The number form tells empty from non-empty and is no count: two slots still give 1.
    EXPECT_EQ(a.to_number(), 1.0f);
}

TEST(ScriptSlotMask, CastOfAnotherTypeNamesIt)
{
    try {
        ClassSlotMask::cast(ScriptValue(2.0f));
        ADD_FAILURE() << "a number was taken for a mask";
    } catch (const tvx::script::TSError& e) {
        const ScriptValue number(2.0f);
        EXPECT_EQ(std::string(e.what()),
                  "Value is not of type <SlotMask>, it is of type " + number.type_name());
    }
}

TEST(ScriptSlotMask, FreedPoolEntriesAreReused)
{
    std::uint32_t payload = 0;
    {
        ScriptValue v = ClassSlotMask::make_value(script_mask_slots({9}));
        // The payload is copied while v is alive; leaving the scope frees the entry, so the next
        // mask made must receive the same number.
        payload = v.payload();
    }
    ScriptValue again = ClassSlotMask::make_value(script_mask_slots({10}));
    EXPECT_EQ(again.payload(), payload);
}

TEST(ScriptSlotMask, AVectorHoldingItselfIsRefused)
{
    auto* loop = new ScriptVector(true);
    ScriptValue held(loop);
    loop->push_back(held);
    SlotMask mask;
    EXPECT_THROW(mask.add(held), tvx::script::TSError);
    // Deeper down as well.
    const ScriptValue outer = script_mask_vector_of({ScriptValue(1.0f), script_mask_vector_of({held})});
    // The loop sits two tables below outer, so checking just the outermost table would not find
    // it.
    EXPECT_THROW(mask.add(outer), tvx::script::TSError);
    loop->elements.clear(); // break the cycle so the vector can go
}

} // namespace
