/*
 * Checks how a script value hands its work to the class object of its kind, which gets the value
 * back as a bare payload. Numbers, booleans and void are tested through conversions, comparison
 * and operators. Strings and tags keep their data in slot tables, where the payload is a slot
 * index and copies of the value are counted as references. The tests of tags and strings look into
 * the shared tables of the class singletons, so slot numbers are compared with each other there
 * and not with constants.
 */
#include "script/class_number.h"
#include "script/class_string.h"
#include "script/class_tag.h"
#include "script/script_value.h"
#include "script/slot_table.h"
#include "support/script_error_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace tvx::script {
namespace {

using test_support::error_text;

TEST(ScriptValueTest, VoidAnswersTheBaseBehaviour)
{
    const ScriptValue v;
    EXPECT_TRUE(v.is_void());
    EXPECT_EQ(v.to_string(), "");
    EXPECT_EQ(v.to_number(), 0.0f);
    EXPECT_FALSE(v.to_boolean());
    EXPECT_EQ(v.type_name(), "<void>");
    EXPECT_EQ(v.member(idstring("type_string")).to_string(), "<void>");
    EXPECT_EQ(error_text([&] { v.invoke({}); }), "cant call this thing (type: <void>)");
    // The left operand's class picks the operator. Its name in the message comes from that class,
    // the right one's from the value passed in.
    EXPECT_EQ(error_text([&] { v.type()->add(0, ScriptValue()); }),
              "Operator <void> + <void> does not exist!");
    EXPECT_EQ(error_text([&] { v.type()->modulo(0, ScriptValue(1)); }),
              "Operator <void> % <number> does not exist!");
    EXPECT_EQ(error_text([&] { v.type()->assign(0, ScriptValue()); }),
              "cant set this to a value (type: <void>)");
    EXPECT_EQ(error_text([&] { v.type()->call_method(0, idstring("go"), {}); }),
              "cannot find method go in type <void>");
    EXPECT_EQ(error_text([&] { v.type()->get_tag(0); }), "<void> cannot have tag");
    EXPECT_EQ(error_text([&] { v.type()->set_tag(0, ScriptValue()); }), "<void> cannot be tagged");
}

TEST(ScriptValueTest, MissingMemberFailsOnlyWhenRequired)
{
    const ScriptValue n(2.0f);
    // Caught by hand because the exception's type matters here as well as its text; FAIL() covers
    // the case where nothing is thrown.
    try {
        n.member(idstring("nothing"));
        FAIL();
    } catch (const MemberNotFoundError& e) {
        EXPECT_STREQ(e.what(), "cant find member: nothing in type <number>");
    }
    EXPECT_TRUE(n.member(idstring("nothing"), false).is_void());
}

TEST(ScriptValueTest, ValuesOfDifferentKindsAreNeverEqual)
{
    const ScriptValue zero(0.0f);
    const ScriptValue no(false);
    const ScriptValue empty(std::string(""));
    const ScriptValue nothing;
    // Kind is part of equality: the conversions that arithmetic applies to its right operand play
    // no part here.
    EXPECT_FALSE(zero.equals(no));
    EXPECT_FALSE(no.equals(empty));
    EXPECT_FALSE(empty.equals(nothing));
    // The order of kinds does not depend on payloads.
    EXPECT_EQ(ScriptValue(1.0f).less(no), ScriptValue(-5.0f).less(ScriptValue(true)));
    EXPECT_TRUE(ScriptValue(false).less(ScriptValue(true)));
}

TEST(ScriptValueTest, NumbersFollowFloatRules)
{
    EXPECT_TRUE(ScriptValue(-0.0f).equals(ScriptValue(0.0f)));
    const ScriptValue nan(std::numeric_limits<float>::quiet_NaN());
    // Differs from the IEEE ==, under which NaN equals nothing.
    EXPECT_TRUE(nan.equals(ScriptValue(3.0f)));
    // Truth has a cutoff between 0.00005 and 0.00006 instead of an exact test against zero.
    // Negative numbers such as -1 count as true, NaN as false.
    EXPECT_FALSE(ScriptValue(0.00005f).to_boolean());
    EXPECT_TRUE(ScriptValue(0.00006f).to_boolean());
    EXPECT_TRUE(ScriptValue(-1).to_boolean());
    EXPECT_FALSE(nan.to_boolean());

    ClassNumber* number = ClassNumber::instance();
    const ScriptValue one(1);
    // With a number on the left the right operand is converted: "2" gives 1 + 2 = 3, true counts
    // as 1 and void as 0.
    EXPECT_EQ(number->add(one.payload(), ScriptValue(std::string("2"))).to_number(), 3.0f);
    EXPECT_EQ(number->add(one.payload(), ScriptValue(true)).to_number(), 2.0f);
    EXPECT_EQ(number->add(one.payload(), ScriptValue()).to_number(), 1.0f);
    // Division by zero is no script error; it yields infinity.
    EXPECT_TRUE(std::isinf(number->divide(one.payload(), ScriptValue(0)).to_number()));
}

TEST(ScriptValueTest, NumberTexts)
{
    // The texts carry at most eight significant digits, a three-digit exponent and no sign on
    // zero. 16777217 has no exact float and becomes 16777216, whose eight digits still fit; 3e9
    // needs ten and switches to the exponent form.
    struct Case
    {
        float value;
        const char* text;
    } cases[] = {{3.0f, "3"},
                 {-0.0f, "0"},
                 {2.5f, "2.5"},
                 {0.1f, "0.1"},
                 {0.5f, "0.5"},
                 {1e10f, "1e+010"},
                 {3e9f, "3e+009"},
                 {16777217.0f, "16777216"},
                 {-7.0f, "-7"},
                 {1.0f / 3.0f, "0.33333334"},
                 {2147483648.0f, "2.1474836e+009"}};
    for (const Case& c : cases) {
        EXPECT_EQ(ScriptValue(c.value).to_string(), c.text) << c.value;
    }
}

TEST(ScriptValueTest, BooleansHaveTextsAndNoArithmetic)
{
    EXPECT_EQ(ScriptValue(true).to_string(), "true");
    EXPECT_EQ(ScriptValue(false).to_number(), 0.0f);
    EXPECT_EQ(error_text([] { ScriptValue(true).type()->add(1, ScriptValue(1)); }),
              "Operator <boolean> + <number> does not exist!");
}

TEST(ScriptValueTest, TagsStandForTheTagOfTheTaggedValue)
{
    const ScriptValue n(4.0f);
    // Taking the member succeeds even on a number, which can have no tag. The error comes only
    // when the tag is read through make_value() or assigned.
    const ScriptValue tag = n.member(idstring("extension"));
    EXPECT_EQ(tag.type_name(), "<tag>");
    EXPECT_EQ(error_text([&] { tag.make_value(); }), "<number> cannot have tag");
    EXPECT_EQ(error_text([&] { tag.type()->assign(tag.payload(), ScriptValue(1)); }),
              "<number> cannot be tagged");
}

TEST(ScriptValueTest, MemberHandlesLookUpByComputedName)
{
    const ScriptValue text(std::string("abc"));
    // The handle stays bound to "abc" and takes the member's name as its argument, so "size" gives
    // 3. An unknown name gives void, unlike a plain required lookup, which throws.
    const ScriptValue handle = text.member(idstring("member"));
    EXPECT_EQ(handle.to_string(), "<member>");
    EXPECT_TRUE(handle.to_boolean());
    EXPECT_EQ(handle.invoke({ScriptValue(std::string("size"))}).to_number(), 3.0f);
    EXPECT_TRUE(handle.invoke({ScriptValue(std::string("missing"))}).is_void());
    EXPECT_EQ(handle.invoke({ScriptValue(std::string("extension"))}).type_name(), "<tag>");
    // The name is required.
    EXPECT_EQ(error_text([&] { handle.invoke({}); }), "To few arguments to: <member>");
}

TEST(ScriptValueTest, FreedTagSlotKeepsItsValueUntilReused)
{
    SlotTable<ScriptValue>& table = ClassTag::instance()->table();
    std::uint32_t slot;
    {
        const ScriptValue text(std::string("kept"));
        const ScriptValue tag = ClassTag::make_tag(text);
        // Only the slot number leaves the scope; it holds no reference, so the tag's slot is free
        // after the brace.
        slot = tag.payload();
    }
    EXPECT_EQ(table[slot].to_string(), "kept");
    // Takes the slot just freed, which works only while no other tag is made or released in
    // between.
    const ScriptValue again = ClassTag::make_tag(ScriptValue(1));
    EXPECT_EQ(again.payload(), slot);
    EXPECT_EQ(table[slot].to_number(), 1.0f);
}

TEST(SlotTableTest, FreedSlotsAreReusedNewestFirst)
{
    SlotTable<int> table;
    const std::uint32_t a = table.allocate();
    const std::uint32_t b = table.allocate();
    const std::uint32_t c = table.allocate();
    // allocate() alone leaves a slot unreferenced; after one retain each, a single release frees
    // it and returns true.
    for (std::uint32_t s : {a, b, c}) {
        table.retain(s);
    }
    EXPECT_EQ(table.live_count(), 3u);
    EXPECT_TRUE(table.release(a));
    EXPECT_TRUE(table.release(c));
    // The chain now runs from c to a. In a freed slot the count field serves as the link, so the 1
    // read from a is no reference.
    EXPECT_EQ(table.free_head(), static_cast<std::int32_t>(c));
    EXPECT_EQ(table.count(a), 1u); // end of the chain
    EXPECT_EQ(table.live_count(), 1u);
    EXPECT_EQ(table.allocate(), c);
    EXPECT_EQ(table.allocate(), a);
    // With c and a handed out again the chain is empty, so the table grows by a fourth slot, index
    // 3.
    EXPECT_EQ(table.allocate(), 3u);
    EXPECT_EQ(table.free_head(), -1);
}

TEST(ScriptValueTest, CopiesCountReferencesAndSelfAssignmentIsSafe)
{
    SlotTable<ClassString::Record>& table = ClassString::instance()->table();
    ScriptValue s(std::string("counted"));
    const std::uint32_t slot = s.payload();
    EXPECT_EQ(table.count(slot), 1u);
    {
        ScriptValue copy = s;
        EXPECT_EQ(table.count(slot), 2u);
        ScriptValue& same_copy = copy; // a self-assignment the compiler does not flag
        copy = same_copy;
        EXPECT_EQ(table.count(slot), 2u);
        // A move passes the reference on without touching the count, and leaves the source void so
        // that its destructor releases nothing.
        ScriptValue moved = std::move(copy);
        EXPECT_EQ(table.count(slot), 2u);
        EXPECT_TRUE(copy.is_void());
    }
    EXPECT_EQ(table.count(slot), 1u);
    ScriptValue& same_s = s;
    // Here s holds the sole reference: releasing the old value before retaining the new one would
    // bring the count to zero.
    s = same_s;
    EXPECT_EQ(s.to_string(), "counted");
}

TEST(ScriptValueTest, ValuesKeyOrderedContainers)
{
    std::map<ScriptValue, int> map;
    map[ScriptValue(2)] = 2;
    map[ScriptValue(std::string("b"))] = 3;
    map[ScriptValue(1)] = 1;
    map[ScriptValue(std::string("a"))] = 4;
    // 1.0f and 1 are the same key, so this overwrites the entry and four remain out of five
    // assignments.
    map[ScriptValue(1.0f)] = 5;
    EXPECT_EQ(map.size(), 4u);
    EXPECT_EQ(map[ScriptValue(1)], 5);
    // A string key is found by its text, whether built from a std::string or an idstring. A miss
    // would insert a 0 through operator[], hence the size check comes first.
    EXPECT_EQ(map[ScriptValue(idstring("a"))], 4);
}

} // namespace
} // namespace tvx::script
