/*
 * Exercises the stats block, a row of named values of fixed kinds, first from C++ and then from
 * scripts. Most tests start from a finalised block with one value of every kind, in which a
 * value's index equals its kind code. Access, copying, comparing and container rules are tried on
 * blocks directly. The script fixture compiles a short source, runs it in a VM so that its
 * functions exist, and then calls them with a block as argument.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "script/class_number.h"
#include "script/compiler/compile_helpers.h"
#include "script/library.h"
#include "script/script_errors.h"
#include "script/script_list.h"
#include "script/script_map.h"
#include "script/script_vector.h"
#include "script/script_vm.h"
#include "support/script_error_text.h"
#include "world/stats_blocks/stats_block.h"

namespace {

using test_support::error_text;
using tvx::StatsBlock;
using tvx::script::idstring;
using tvx::script::ScriptList;
using tvx::script::ScriptMap;
using tvx::script::ScriptValue;
using tvx::script::ScriptVector;

// A block with one value of every kind, in kind order, finalised.
std::unique_ptr<StatsBlock> block_of_every_kind()
{
    // The index add_value answers is expected to equal the kind, and the tests below rely on it
    // with bare indexes: 0 number, 1 string, 2 boolean, 4 list, 5 vector, 6 map.
    auto block = std::make_unique<StatsBlock>();
    const char* names[] = {"speed", "title", "alive", "target", "path", "slots", "table"};
    for (int kind = 0; kind < 7; ++kind)
        EXPECT_EQ(block->add_value(idstring(names[kind]), kind), kind);
    // Finalises the layout, so it has to follow the loop: from here on add_value answers -1.
    block->register_script_library();
    return block;
}

TEST(StatsBlock, EmptyBlockAnswersDefaults)
{
    StatsBlock block;
    EXPECT_EQ(block.value_count(), 0);
    // With no values, 0 is already out of range, as are the indexes on either side. The number
    // answered is -1, not 0, so it can be told from a value that was never set.
    for (int index : {-1, 0, 1}) {
        EXPECT_EQ(block.get_number(index), -1.0f);
        EXPECT_FALSE(block.get_bool(index));
        EXPECT_EQ(block.get_string(index), "");
        EXPECT_EQ(block.value_address(index), nullptr);
        EXPECT_EQ(block.value_name(index).str(), "error");
        EXPECT_EQ(block.value_type(index), StatsBlock::type_none);
        EXPECT_TRUE(block.get_value(index).is_void());
        // The default checks of the next pass would show a write that had landed somewhere.
        block.set_number(index, 3.0f); // nothing happens
    }
    EXPECT_EQ(block.find_value(idstring("speed")), -1);
}

TEST(StatsBlock, KindsStartWithTheirInitialValuesAndRefuseUnknownCodes)
{
    auto block = block_of_every_kind();
    EXPECT_EQ(block->get_number(0), 0.0f);
    EXPECT_EQ(block->get_string(1), "");
    EXPECT_FALSE(block->get_bool(2));
    EXPECT_TRUE(block->get_value(3).is_void());
    // Container values start with a container already in place, so callers can fill it without
    // setting one first. They have no address, and neither has kind 3.
    for (int container = 4; container < 7; ++container) {
        EXPECT_FALSE(block->get_value(container).is_void());
        EXPECT_EQ(block->value_address(container), nullptr);
    }
    EXPECT_EQ(block->value_address(3), nullptr);
    EXPECT_EQ(block->add_value(idstring("late"), 0), -1) << "the layout is finalised";
    StatsBlock open;
    // 7 is the first code past the last kind. A refused code adds nothing, which the count of 0
    // below confirms.
    for (int bad : {-1, 7, 8, 255})
        EXPECT_EQ(open.add_value(idstring("x"), bad), -1) << bad;
    EXPECT_EQ(open.value_count(), 0);
}

// Cross-kind access goes through the script conversions.
TEST(StatsBlock, TypedAccessConvertsThroughScriptValues)
{
    struct Case
    {
        const char* what;
        int index;
        // Runs on a new block for each case; the three fields after it are what the same value
        // then answers as number, text and boolean.
        std::function<void(StatsBlock&)> set;
        float number;
        std::string text;
        bool flag;
    };
    // Writing converts to the kind of the value and reading converts from it. Text "12.5" put into
    // a number is stored as 12.5, while "abc" stays text and reads as the number -1, the same
    // answer as for a bad index, yet as true.
    const Case cases[] = {
        {"number set as text", 0, [](StatsBlock& b) { b.set_string(0, "12.5"); }, 12.5f, "12.5", true},
        {"number from int", 0, [](StatsBlock& b) { b.set_number_from_int(0, -4); }, -4.0f, "-4", true},
        {"text set as number", 1, [](StatsBlock& b) { b.set_number(1, 2.0f); }, 2.0f, "2", true},
        {"text from c string", 1, [](StatsBlock& b) { b.set_string_from_cstr(1, "abc"); }, -1.0f, "abc",
         true},
        {"bool set as number", 2, [](StatsBlock& b) { b.set_from_number(2, 1.0f); }, 1.0f, "true", true},
        {"bool set false", 2, [](StatsBlock& b) { b.set_bool(2, false); }, 0.0f, "false", false},
    };
    for (const Case& c : cases) {
        auto block = block_of_every_kind();
        c.set(*block);
        EXPECT_EQ(block->get_number(c.index), c.number) << c.what;
        EXPECT_EQ(block->get_string(c.index), c.text) << c.what;
        EXPECT_EQ(block->get_bool(c.index), c.flag) << c.what;
    }
}

TEST(StatsBlock, AddressesStayValidAndTypedLookupsCheckTheKind)
{
    auto block = block_of_every_kind();
    // The address is that of the value inside the block, so writes through it and through
    // set_value are seen on both sides, and a caller may keep it while the block lives.
    float* speed = block->number_address_by_name(idstring("speed"));
    ASSERT_NE(speed, nullptr);
    *speed = 7.0f;
    EXPECT_EQ(block->get_number(0), 7.0f);
    block->set_value(0, ScriptValue(9.0f));
    EXPECT_EQ(*speed, 9.0f);
    // The name exists but belongs to a string, and a lookup of the wrong kind answers null, just
    // as an address must never be read as another type.
    EXPECT_EQ(block->number_address_by_name(idstring("title")), nullptr);
    EXPECT_NE(block->string_address_by_name(idstring("title")), nullptr);
    EXPECT_NE(block->bool_address_by_name(idstring("alive")), nullptr);
    EXPECT_EQ(block->bool_address_by_name(idstring("path")), nullptr);
    // Lookups by name do not convert, unlike those by index: get_number(2) would give 0 for the
    // false 'alive', but by name the answer is the default -1.
    EXPECT_EQ(block->get_number_by_name(idstring("alive")), -1.0f);
    EXPECT_EQ(block->get_string_by_name(idstring("nothing")), "");
    // 'speed' holds 9 here, which would convert to true; the false is the default for a wrong
    // kind.
    EXPECT_FALSE(block->get_bool_by_name(idstring("speed")));
}

TEST(StatsBlock, FindValueScansUpToFiveAndUsesTheMemberTableFromSix)
{
    for (int count : {5, 6}) {
        for (bool finalised : {false, true}) {
            StatsBlock block;
            for (int i = 0; i < count; ++i)
                block.add_value(idstring("v" + std::to_string(i)), 0);
            if (finalised)
                block.register_script_library();
            // Up to five values are scanned one by one, finalised or not. From six on the member
            // table is used, which registration fills, so an open block of six does not find 'v3'
            // although it has it.
            const bool found = count <= 5 || finalised;
            EXPECT_EQ(block.find_value(idstring("v3")), found ? 3 : -1) << count << finalised;
            if (finalised) {
                // The member table holds the methods beside the values, so a hit there has to be
                // checked for being a value.
                EXPECT_EQ(block.find_value(idstring("assign")), -1) << "a method is no value";
            }
        }
    }
}

TEST(StatsBlock, WriteProtectionStopsOnlySetValue)
{
    auto block = block_of_every_kind();
    block->set_write_protected(true);
    block->set_value(0, ScriptValue(5.0f));
    EXPECT_EQ(block->get_number(0), 0.0f);
    // The typed setters do not look at the protection, so C++ code can still change a block that
    // set_value leaves alone.
    block->set_number(0, 5.0f);
    EXPECT_EQ(block->get_number(0), 5.0f);
}

TEST(StatsBlock, ContainerValuesRefuseOtherTypesAndNilEmpties)
{
    auto block = block_of_every_kind();
    struct Case
    {
        int index;
        const char* expected;
    };
    const Case cases[] = {{4, "Value is not of type <ScriptList> it is of type "},
                          {5, "Value is not of type <ScriptVector> it is of type "},
                          {6, "Value is not of type <ScriptMap> it is of type "}};
    // This is the block's own list, not a copy, so the element added here shows later whether a
    // refused set has touched it.
    auto* list = tvx::script::value_cast<ScriptList*>(block->get_value(4));
    list->push_back(ScriptValue(1.0f));
    for (const Case& c : cases) {
        const ScriptValue before = block->get_value(c.index);
        const std::string text = error_text([&] { block->set_value(c.index, ScriptValue(3.0f)); });
        // rfind from position 0 tests for a prefix; the type name that follows it is left open.
        EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
        EXPECT_TRUE(block->get_value(c.index).same(before)) << "the value keeps its container";
    }
    EXPECT_EQ(list->size(), 1u);
    // Nil does not turn the value into void: it still holds a list afterwards, now empty. The list
    // is fetched again, so the check holds whether the old one was cleared or replaced.
    block->set_value(4, ScriptValue());
    EXPECT_EQ(tvx::script::value_cast<ScriptList*>(block->get_value(4))->size(), 0u);
}

TEST(StatsBlock, CopiesShareTheLayoutAndOwnTheirContainers)
{
    auto first = block_of_every_kind();
    first->name = idstring("unit");
    // A plain pointer that takes no share in the layout. It stays valid because 'first' keeps its
    // own share to the end of the test.
    const StatsBlock::Layout* layout = first->layout();
    {
        // The inner scope ends the copy's life early, so the count can be seen to go from 2 back
        // to 1.
        StatsBlock copy(*first);
        EXPECT_EQ(copy.layout(), layout);
        EXPECT_EQ(layout->reference_count, 2u);
        EXPECT_EQ(copy.name, first->name);
        tvx::script::value_cast<ScriptList*>(copy.get_value(4))->push_back(ScriptValue(1.0f));
        EXPECT_EQ(tvx::script::value_cast<ScriptList*>(first->get_value(4))->size(), 0u);
        // The copy has containers of its own, so a block with container values does not equal its
        // copy, while it does equal itself.
        EXPECT_FALSE(copy.compare(*first)) << "containers compare by identity";
        EXPECT_TRUE(copy.compare(copy));
    }
    EXPECT_EQ(layout->reference_count, 1u);

    // operator= takes the other's name, layout, values and protection.
    StatsBlock other;
    other.add_value(idstring("x"), 0);
    other.set_write_protected(true);
    StatsBlock target(*first);
    // This flag tells how the target itself is owned, not what it contains, so assignment must
    // leave it alone.
    target.script_owned = true;
    target = other;
    EXPECT_EQ(target.layout(), other.layout());
    EXPECT_EQ(target.value_count(), 1);
    EXPECT_TRUE(target.write_protected());
    EXPECT_TRUE(target.script_owned) << "kept";
    // The target held a second share in the first layout; assignment has to give it back, or the
    // layout would outlive its blocks.
    EXPECT_EQ(layout->reference_count, 1u);
    // Assigned to itself (through a reference, as code that does it by
    // accident would): nothing changes.
    const StatsBlock& same = target;
    // Giving up the old layout before taking the other's would here destroy the very layout being
    // assigned.
    target = same;
    EXPECT_EQ(target.value_count(), 1);
}

TEST(StatsBlock, AssignAndCompareGoValueByValue)
{
    // Each call builds its own layout and leaves it open, so the blocks made here can only be
    // matched by their values, not by a shared layout.
    auto make = [](std::initializer_list<std::pair<const char*, int>> values) {
        auto b = std::make_unique<StatsBlock>();
        for (const auto& [name, kind] : values)
            b->add_value(idstring(name), kind);
        return b;
    };
    auto a = make({{"n", 0}, {"s", 1}, {"b", 2}});
    auto b = make({{"n", 0}, {"s", 1}, {"b", 2}});
    EXPECT_TRUE(a->compare(*b));
    b->set_number(0, 4.0f);
    b->set_string(1, "x");
    b->set_bool(2, true);
    EXPECT_FALSE(a->compare(*b));
    a->assign(*b);
    EXPECT_TRUE(a->compare(*b));

    // Stops at the first value whose name differs; earlier values are copied.
    auto c = make({{"n", 0}, {"other", 1}, {"b", 2}});
    // At index 0 the names agree and 8 is copied. At index 1 's' meets 'other' and the walk ends,
    // so 'b' at index 2 keeps its true although the names agree there. An assign that stops does
    // not undo what it has copied.
    c->set_number(0, 8.0f);
    c->set_bool(2, false);
    a->assign(*c);
    EXPECT_EQ(a->get_number(0), 8.0f);
    EXPECT_EQ(a->get_string(1), "x");
    EXPECT_TRUE(a->get_bool(2));
    // Different counts: nothing.
    auto d = make({{"n", 0}});
    d->set_number(0, 1.0f);
    // The counts are compared before any value, so even 'n', which both blocks have, keeps its 8.
    a->assign(*d);
    EXPECT_EQ(a->get_number(0), 8.0f);
    EXPECT_FALSE(a->compare(*d));
}

// ------------------------------------------------------------ script side

class StatsBlockScriptTest : public ::testing::Test
{
  protected:
    void load(const std::string& source)
    {
        // Kept in a member because the VM is given only a pointer to the code, and functions are
        // called after this method has returned.
        compiled = tvx::script::test::compile(source, "stats.tsf");
        // A failed assertion leaves only load(); the test body goes on without a VM.
        ASSERT_TRUE(compiled.ok) << compiled.errors;
        vm = std::make_unique<tvx::script::ScriptVM>(&globals);
        // Running the source once defines its functions, so run() works only after load().
        vm->run(compiled.code.data(), compiled.code.size());
    }
    ScriptValue run(const char* function, tvx::script::ScriptValueVector args)
    {
        return vm->call_function(idstring(function), args);
    }
    // Calls that end in a script error can leave entries on the script stacks, which must not
    // reach the next test.
    void TearDown() override { test_support::unwind_script_stacks(); }

    // Members are destroyed from the last to the first, so the VM goes before the libraries and
    // the code it was given pointers to.
    tvx::script::test::Compiled compiled;
    tvx::script::CombinedLibrary globals;
    std::unique_ptr<tvx::script::ScriptVM> vm;
};

TEST_F(StatsBlockScriptTest, ValuesArePropertiesNextToTheNineMethods)
{
    load("get(b) { return b.speed; }\n"
         "set(b, v) { b.speed := v; }\n"
         "title(b) { return b.title; }\n"
         "find(b, n) { return b.find_value(n); }\n"
         "getv(b, i) { return b.get_value(i); }\n"
         "setv(b, i, v) { b.set_value(i, v); }\n"
         "prot(b) { return b.write_protected(); }\n");
    auto block = block_of_every_kind();
    block->name = idstring("player");
    // The unique_ptr stays the owner: script_owned is not set on this block, so the script values
    // only refer to it.
    const ScriptValue b(block.get());
    EXPECT_EQ(block->type_name(), "<Statsblock:player>");
    run("set", {b, ScriptValue(3.5f)});
    EXPECT_EQ(run("get", {b}).to_number(), 3.5f);
    run("setv", {b, ScriptValue(1.0f), ScriptValue("hi")});
    EXPECT_EQ(run("title", {b}).to_string(), "hi");
    EXPECT_EQ(run("getv", {b, ScriptValue(1.0f)}).to_string(), "hi");
    EXPECT_TRUE(run("getv", {b, ScriptValue(99.0f)}).is_void());
    // An index out of range is ignored in scripts as in C++, with no script error.
    run("setv", {b, ScriptValue(99.0f), ScriptValue(1.0f)}); // nothing
    EXPECT_EQ(run("find", {b, ScriptValue("alive")}).to_number(), 2.0f);
    EXPECT_EQ(run("find", {b, ScriptValue("assign")}).to_number(), -1.0f);
    EXPECT_EQ(run("find", {b, ScriptValue("nothing")}).to_number(), -1.0f);
    EXPECT_FALSE(run("prot", {b}).to_boolean());
    block->set_write_protected(true);
    EXPECT_TRUE(run("prot", {b}).to_boolean());
    // Assigning to a property respects the protection, as set_value does, and the script is not
    // told that nothing was stored.
    run("set", {b, ScriptValue(8.0f)});
    EXPECT_EQ(block->get_number(0), 3.5f) << "a write-protected block keeps its value, silently";
}

TEST_F(StatsBlockScriptTest, WrongTypesRaiseScriptErrorsAndLeaveTheBlockWhole)
{
    load("assign(b, o) { b.assign(o); }\n"
         "compare(b, o) { return b.compare(o); }\n"
         "setpath(b, v) { b.path := v; }\n"
         "frommap(b, m) { b.set_values_from_map(m); }\n");
    auto block = block_of_every_kind();
    const ScriptValue b(block.get());
    const ScriptValue list_before = block->get_value(4);
    struct Case
    {
        const char* function;
        ScriptValue argument;
        const char* expected;
    };
    // Nil is refused by assign like any other wrong type, whereas set_values_from_map accepts it
    // at the end of this test.
    const Case cases[] = {
        {"assign", ScriptValue(1.0f), "Value is not of type <StatsBlock> it is of type "},
        {"assign", ScriptValue(), "Value is not of type <StatsBlock> it is of type "},
        {"compare", ScriptValue("x"), "Value is not of type <StatsBlock> it is of type "},
        {"setpath", ScriptValue(2.0f), "Value is not of type <ScriptList> it is of type "},
        {"frommap", ScriptValue("x"), "Value is not of type <ScriptMap> it is of type "},
    };
    for (const Case& c : cases) {
        const std::string text = error_text<tvx::script::TSBaseError>([&] {
            run(c.function, {b, c.argument});
        });
        // The message is searched for anywhere in the text, since the error comes out through the
        // VM and not straight from the block.
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.function << ": " << text;
        // The error cut the call short, so the stacks are put back before the next case calls into
        // the same VM.
        test_support::unwind_script_stacks();
    }
    // The refused 'setpath' must not have exchanged or dropped the list.
    EXPECT_TRUE(block->get_value(4).same(list_before));
    // nil given to set_values_from_map does nothing.
    run("frommap", {b, ScriptValue()});
}

TEST_F(StatsBlockScriptTest, MapsMakeNewAndAssignFromScripts)
{
    load("asmap(b) { return b.get_values_as_map(); }\n"
         "frommap(b, m) { b.set_values_from_map(m); }\n"
         "fresh(b) { return b.make_new(); }\n"
         "assign(b, o) { b.assign(o); }\n"
         "compare(b, o) { return b.compare(o); }\n");
    auto block = block_of_every_kind();
    const ScriptValue b(block.get());
    const ScriptValue map_value = run("asmap", {b});
    auto* map = tvx::script::value_cast<ScriptMap*>(map_value);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->entries.size(), 7u);
    // The map's list is the block's own.
    const ScriptValue path = map->entries[ScriptValue(idstring("path"))];
    // The map is new but its containers are not: adding to the list found under 'path' changes the
    // block.
    tvx::script::value_cast<ScriptList*>(path)->push_back(ScriptValue(1.0f));
    EXPECT_EQ(tvx::script::value_cast<ScriptList*>(block->get_value(4))->size(), 1u);

    auto* input = new ScriptMap(true);
    const ScriptValue input_value(input);
    input->entries[ScriptValue(idstring("speed"))] = ScriptValue(6.0f);
    // A key that names no value is passed over, and 'speed' from the same map still arrives.
    input->entries[ScriptValue(idstring("nothing"))] = ScriptValue(1.0f);
    run("frommap", {b, input_value});
    EXPECT_EQ(block->get_number(0), 6.0f);

    const ScriptValue fresh = run("fresh", {b});
    auto* copy = tvx::script::value_cast<StatsBlock*>(fresh);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->layout(), block->layout());
    EXPECT_TRUE(copy->script_owned) << "goes with its last script reference";
    // make_new shares the layout but not the containers, so filling the new block's list leaves
    // the old one alone.
    EXPECT_NE(copy->get_value(4).payload(), block->get_value(4).payload()) << "a separate list";
    // The source block holds 6 by now, so the 1 read after assign can only come from the new
    // block.
    copy->set_number(0, 1.0f);
    run("assign", {b, fresh});
    EXPECT_EQ(block->get_number(0), 1.0f);
}

TEST(StatsBlockScript, RegistrationRunsOncePerLayout)
{
    auto block = block_of_every_kind();
    const std::size_t members = block->layout()->members.size();
    // Seven values and nine script methods make 16 members.
    EXPECT_EQ(members, 7u + 9u);
    block->register_script_library();
    StatsBlock copy(*block);
    // The copy shares the finalised layout, so registering through it must add nothing; otherwise
    // each copy would put the nine methods in again.
    copy.register_script_library();
    EXPECT_EQ(block->layout()->members.size(), members);
}

} // namespace
