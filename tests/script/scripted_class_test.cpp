/*
 * Assembles a small program with two script classes by hand and checks how its instances, bound
 * methods and super member behave, from construction until after the machine is gone. ClassProgram
 * runs the bytes in SetUp, and the tests then work through values taken from the machine. A
 * value's payload indexes a record in instance_table, and the record names the class and the
 * instance slot, which is how tests reach member slots directly. The tables are reached through
 * ScriptVM itself and not through one machine, so checks on their size compare with a count taken
 * beforehand.
 */
#include "script/script_vm.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "script/static_member_set.h"
#include "support/code_assembler.h"
#include "support/script_error_text.h"

namespace tvx::script {
namespace {

using test::CodeAssembler;

// Names the instantiation for TSBaseError once, so a test passes just the failing action and
// compares the text that comes back.
constexpr auto* base_error_text = &test_support::error_text<TSBaseError>;

// A native object for scripts to look into: register_members puts base_value into the member table
// and member_set hands that table out, so a D whose super holds a Base can answer base_value with
// 99.
class Base : public LibraryHelper, public StaticMemberSet<Base>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xBA5EBA5E;
    static void register_members(MemberTable& t) { add_member(t, "base_value", &Base::base_value); }
    std::string type_name() override { return "<Base>"; }
    MemberTable* member_set() override { return member_table(); }
    float base_value() { return 99.0f; }
};

// class C { a; b; m(x) { b := x; return this; } n() { return b; } }
// class D { super; own; }
// make() { return C(1, 2); }   kind(x) { return x.type_string; }
class ClassProgram : public ::testing::Test
{
  protected:
    // Declares first and fills in bodies afterwards. The function records start with entry 0, and
    // each set_entry points its record at the current end of the bytes, so a body must follow its
    // set_entry directly. a.end() closes the declarations; without it, running the program would
    // go on into the body of m.
    void SetUp() override
    {
        CodeAssembler& a = code;
        // Members are numbered in order of declaration, a as 0 and b as 1. The bodies of m and n
        // use the number 1 for b, so reordering these calls changes what they touch.
        a.begin_class("C").var("a").var("b");
        const std::uint32_t m = a.function("m");
        const std::uint32_t n = a.function("n");
        a.end_class();
        a.begin_class("D").var("super").var("own").end_class();
        const std::uint32_t make = a.function("make");
        const std::uint32_t ref_name = a.function("ref_name");
        a.end();
        a.set_entry(m);
        // Local 0 is the argument. The reference to b is pushed before the value, assign stores
        // one into the other, and push_this leaves the instance as the result: m(5) sets b to 5
        // and returns the object.
        a.resize_local(1).push_class_ref(1).push_local(0).op(Opcode::assign).op(Opcode::push_this).ret();
        a.set_entry(n);
        a.push_class(1).ret();
        a.set_entry(make);
        // Global 0 is C, the first name declared. Both arguments are handed over with param before
        // the class is pushed, and the operand of call must match their number, 2.
        a.push_number(1).op(Opcode::param).push_number(2).op(Opcode::param).push_global(0).call(2).ret();
        a.set_entry(ref_name);
        // Asks for the type through a reference to the local and not through its value, so a
        // number argument answers "&<number>".
        a.resize_local(1).push_local_ref(0).member("type_string").ret();
        vm = std::make_unique<ScriptVM>(nullptr);
        vm->run(code.bytes.data(), code.bytes.size());
    }

    // Classes are numbered in order of declaration: C is 0 and D is 1. at() throws for a number
    // past the last class.
    std::uint32_t live(std::size_t cls)
    {
        InstanceCounts counts;
        vm->instance_counts(counts);
        return static_cast<std::uint32_t>(counts.at(cls).first);
    }

    // The lookup yields a method bound to v's instance, which is then invoked; a missing name
    // fails in member() before any script code runs.
    ScriptValue call(const ScriptValue& v, const char* method, const ScriptValueVector& args = {})
    {
        return v.member(idstring(method)).invoke(args);
    }

    // Declared before vm and so destroyed after it: the bytes given to the machine outlive it.
    CodeAssembler code;
    std::unique_ptr<ScriptVM> vm;
};

TEST_F(ClassProgram, InstancesHoldTheirMembersAndCountLiveInstances)
{
    InstanceCounts counts;
    vm->instance_counts(counts);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0].second, "C");
    EXPECT_EQ(vm->get(idstring("C")).type_name(), "<class factory>");
    // A class name is found by has() but does not count as a global.
    EXPECT_FALSE(vm->has_global(idstring("C")));
    EXPECT_TRUE(vm->has(idstring("C")));
    {
        const ScriptValue c = vm->call_function(idstring("make"), {});
        EXPECT_EQ(c.type_name(), "<C>");
        EXPECT_EQ(c.to_string(), "<C>");
        // make passes 1 and 2, but neither m nor n runs on construction, so nothing stores them
        // and a stays void.
        EXPECT_TRUE(c.member(idstring("a")).is_void());
        EXPECT_EQ(c.member(idstring("m")).type_name(), "<C method>");
        EXPECT_EQ(live(0), 1u);
        EXPECT_TRUE(c.type()->has_member(c.payload(), idstring("b")));
        // C declares no super, so the name is missing here, unlike in D, where the slot exists
        // even while it is void.
        EXPECT_FALSE(c.type()->has_member(c.payload(), idstring("super")));
        EXPECT_EQ(base_error_text([&] { c.member(idstring("zz")); }), "cant find member: zz in type <C>");
        EXPECT_EQ(base_error_text([&] { c.member(idstring("super")); }), "cant find member: super in type <C>");
    }
    EXPECT_EQ(live(0), 0u);
}

TEST_F(ClassProgram, MethodsRunWithTheirInstance)
{
    const ScriptValue c = vm->get(idstring("C")).invoke({});
    // m returns "this", so self is a second value of the instance in c, with a record and payload
    // of its own.
    const ScriptValue self = call(c, "m", {ScriptValue(5)});
    EXPECT_EQ(call(c, "n").to_number(), 5.0f);
    EXPECT_EQ(c.member(idstring("b")).to_number(), 5.0f);
    // Two values of one instance are equal but carry tags of their own.
    EXPECT_TRUE(self.equals(c));
    // The tag belongs to the record and not to the instance: 3 set through self leaves the tag of
    // c void.
    self.type()->set_tag(self.payload(), ScriptValue(3));
    EXPECT_EQ(self.type()->get_tag(self.payload()).to_number(), 3.0f);
    EXPECT_TRUE(c.type()->get_tag(c.payload()).is_void());
    // Finished calls must leave nothing behind on the value stack.
    EXPECT_EQ(ScriptVM::value_stack().size(), 0u);
    EXPECT_EQ(vm->call_function(idstring("ref_name"), {ScriptValue(1)}).to_string(), "&<number>");
}

TEST_F(ClassProgram, MethodCopiesKeepTheirInstanceAlive)
{
    // Declared outside the block so that it outlives c and becomes the last holder of the
    // instance.
    ScriptValue method;
    {
        const ScriptValue c = vm->get(idstring("C")).invoke({});
        method = c.member(idstring("m"));
    }
    EXPECT_EQ(live(0), 1u);
    // The value that m returns is a temporary that ends with this statement, so method is the sole
    // holder again when it is cleared below.
    EXPECT_EQ(method.invoke({ScriptValue(8)}).member(idstring("b")).to_number(), 8.0f);
    method = ScriptValue();
    EXPECT_EQ(live(0), 0u);
}

TEST_F(ClassProgram, SuperDelegatesToScriptedAndNativeValues)
{
    // Declared first, so it is destroyed after the values that point to it.
    Base base;
    const ScriptValue d = vm->get(idstring("D")).invoke({});
    const ScriptValue super_slot = d.member(idstring("super"));
    EXPECT_TRUE(super_slot.is_void());
    EXPECT_TRUE(d.type()->has_member(d.payload(), idstring("super")));
    // With super void the search ends at D, and the error names D.
    EXPECT_EQ(base_error_text([&] { d.member(idstring("base_value")); }),
              "cant find member: base_value in type <D>");

    ScriptValue c = vm->get(idstring("C")).invoke({});
    call(c, "m", {ScriptValue(&base)});

    // A D whose super is the C instance delegates to C's members and on to its own super.
    const std::uint32_t d_instance = ScriptVM::instance_table()[d.payload()].instance;
    ScriptVM::ScriptedClassBase* d_class = ScriptVM::instance_table()[d.payload()].cls;
    // Slot 0 of D is super. The lookup of b below misses in D, goes on to C and finds the Base
    // that m stored there.
    d_class->member_slot(0, d_instance) = c;
    EXPECT_EQ(d.member(idstring("b")).type_name(), "<Base>");
    EXPECT_TRUE(d.type()->has_member(d.payload(), idstring("n")));
    EXPECT_FALSE(d.type()->has_member(d.payload(), idstring("nothing")));
    // With false as the second argument a missing member answers void instead of failing.
    EXPECT_TRUE(d.member(idstring("nothing"), false).is_void());

    // An instance that is its own super fails instead of recursing for ever.
    d_class->member_slot(0, d_instance) = d;
    // The search goes from D to its super, which is the same D, and so on until the depth limit
    // stops it. Passing false does not silence this error.
    EXPECT_EQ(base_error_text([&] { d.member(idstring("nothing"), false); }), "Script stack overflow");
    EXPECT_EQ(base_error_text([&] { d.type()->has_member(d.payload(), idstring("nothing")); }),
              "Script stack overflow");
    // It holds itself: clean breaks the cycle.
    EXPECT_EQ(live(1), 1u);
    // Empties the member slots while d still refers to the instance, so super can be read
    // afterwards and is void.
    d.type()->clean(d.payload());
    EXPECT_TRUE(d.member(idstring("super")).is_void());
}

TEST_F(ClassProgram, SuperReachesANativeObject)
{
    Base base;
    const ScriptValue d = vm->get(idstring("D")).invoke({});
    const auto& record = ScriptVM::instance_table()[d.payload()];
    record.cls->member_slot(0, record.instance) = ScriptValue(&base);
    EXPECT_EQ(d.member(idstring("base_value")).invoke({}).to_number(), 99.0f);
    // The object at the end of the chain reports the failure, so the error names Base and not D.
    EXPECT_EQ(base_error_text([&] { d.member(idstring("zz")); }), "cant find member: zz in type <Base>");
    // Takes the pointer out of the slot while base is still alive.
    record.cls->member_slot(0, record.instance) = ScriptValue();
}

TEST_F(ClassProgram, ValuesOutliveTheirProgram)
{
    const ScriptValue c = vm->call_function(idstring("make"), {});
    const ScriptValue method = c.member(idstring("m"));
    const ScriptValue function = vm->get(idstring("make"));
    const ScriptValue factory = vm->get(idstring("C"));
    const ScriptValue library = vm->script_value();
    EXPECT_EQ(library.type_name(), "<library>");
    EXPECT_EQ(library.member(idstring("make")).type_name(), "<function>");
    // a is a member of C and not a top-level name. The library value answers void for it, where an
    // instance would fail with "cant find member".
    EXPECT_TRUE(library.member(idstring("a"), true).is_void());
    EXPECT_TRUE(c.to_boolean() && method.to_boolean() && function.to_boolean() && factory.to_boolean() &&
                library.to_boolean());

    // One value of each kind now outlives the machine. Conversions must give neutral results,
    // while lookups and calls must fail with an error that fits the kind of value.
    vm.reset();
    for (const ScriptValue* v : {&c, &method, &function, &factory, &library}) {
        EXPECT_FALSE(v->to_boolean());
        EXPECT_EQ(v->to_number(), 0.0f);
        EXPECT_EQ(v->to_string(), "");
    }
    EXPECT_EQ(c.type_name(), "<destroyed object>");
    EXPECT_EQ(method.type_name(), "<destroyed object method>");
    EXPECT_EQ(function.type_name(), "<function>");
    EXPECT_EQ(base_error_text([&] { c.member(idstring("a")); }), "Program containing class has been destroyed");
    // has_member also fails here; answering false would look like an ordinary missing member.
    EXPECT_EQ(base_error_text([&] { c.type()->has_member(c.payload(), idstring("a")); }),
              "Program containing class has been destroyed");
    EXPECT_EQ(base_error_text([&] { method.invoke({}); }), "Program containing method has been destroyed");
    EXPECT_EQ(base_error_text([&] { function.invoke({}); }), "Program containing function has been destroyed");
    EXPECT_EQ(base_error_text([&] { factory.invoke({}); }), "Program containing class doesnt exist");
    EXPECT_EQ(base_error_text([&] { library.member(idstring("make")); }),
              "Program containing library doesnt exist");
    // Cleaning a value whose program is gone must return without an error.
    c.type()->clean(c.payload());
}

// Values of one instance: copies of one value share its record, and each
// "this" makes a record of its own. The instance stays until the last value
// of any of its records goes, in whatever order they go.
TEST_F(ClassProgram, EveryValueOfAnInstanceKeepsItUntilTheLastGoes)
{
    for (const std::vector<std::size_t>& order :
         {std::vector<std::size_t>{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 3, 0, 2}, {2, 0, 3, 1}}) {
        // Taken again for each order, since every round has to end at the count it started from.
        const std::uint32_t records_before = ScriptVM::instance_table().live_count();
        std::vector<ScriptValue> values;
        values.push_back(vm->call_function(idstring("make"), {}));
        values.push_back(values[0]);
        // values[0] and values[1] share the first record; m stores 4 in b and returns "this",
        // which makes the second record, shared by values[2] and values[3]. Hence two more records
        // for four values.
        values.push_back(call(values[0], "m", {ScriptValue(4)}));
        values.push_back(values[2]);
        EXPECT_EQ(ScriptVM::instance_table().live_count(), records_before + 2);
        // Stops one short of the end, so the last value in the order still holds the instance.
        // With {1, 3, 0, 2}, values 1, 3 and 0 go here while values[2] goes on reading 4.
        for (std::size_t i = 0; i + 1 < order.size(); ++i) {
            values[order[i]] = ScriptValue();
            EXPECT_EQ(live(0), 1u);
            EXPECT_EQ(values[order.back()].member(idstring("b")).to_number(), 4.0f);
        }
        values[order.back()] = ScriptValue();
        EXPECT_EQ(live(0), 0u);
        EXPECT_EQ(ScriptVM::instance_table().live_count(), records_before);
    }
}

// Values of an instance that outlive their program give back every program
// entry they hold when they go.
TEST_F(ClassProgram, ValuesReleasedAfterTheirProgramGiveBackItsEntries)
{
    std::vector<std::uint8_t> block = code.bytes;
    // Taken while the fixture's own machine is alive, so both baselines include what it holds, and
    // just the additions of the second machine have to disappear.
    const std::uint32_t entries_before = ScriptVM::program_table().live_count();
    const std::uint32_t records_before = ScriptVM::instance_table().live_count();
    auto other = std::make_unique<ScriptVM>(nullptr);
    other->run(block.data(), block.size());
    ScriptValue a = other->call_function(idstring("make"), {});
    ScriptValue b = a;
    ScriptValue c = call(a, "m", {ScriptValue(5)});
    ScriptValue d = c;
    other.reset();
    EXPECT_EQ(c.type_name(), "<destroyed object>");
    // This order alternates between the two records: a and b share one, c and d the other, so
    // neither is emptied before the other has lost a value.
    for (ScriptValue* v : {&b, &c, &a, &d}) {
        EXPECT_FALSE(v->to_boolean());
        *v = ScriptValue();
    }
    EXPECT_EQ(ScriptVM::program_table().live_count(), entries_before);
    EXPECT_EQ(ScriptVM::instance_table().live_count(), records_before);
}

// A method run on the slot of an instance that is gone finds no members,
// whatever the freed slot's count word holds (the end of the free chain, a
// link to slot 0, a link to another slot); once a new instance takes the
// slot, the method reaches that instance's members.
TEST_F(ClassProgram, MethodsOnAFreedSlotReachOnlyTheInstanceThatTakesIt)
{
    // The tests below call the class directly with a slot number, because a value would keep its
    // instance alive and the slot could not be free.
    ScriptVM::ScriptedClassBase* const c = vm->classes()[0];
    const std::uint32_t m = c->method_entries[0];
    const std::uint32_t n = c->method_entries[1];
    std::vector<std::uint32_t> slots;
    {
        std::vector<ScriptValue> made;
        for (int i = 0; i < 3; ++i) {
            made.push_back(vm->call_function(idstring("make"), {}));
            slots.push_back(ScriptVM::instance_table()[made.back().payload()].instance);
        }
        // Released one by one from first to last, because a vector does not promise the order in
        // which it destroys its elements. The order decides where each slot lies in the free
        // chain, and the cases depend on that.
        for (ScriptValue& v : made) {
            v = ScriptValue();
        }
    }
    ASSERT_EQ(live(0), 0u);
    struct Case
    {
        std::size_t freed;
        const char* read_error;
    } const cases[] = {
        {0, "Internal error: Invalid class member index"},
        {1, "Internal error: No current class instance"},
        {2, "Internal error: Invalid class member index"},
    };
    for (const Case& k : cases) {
        const std::uint32_t slot = slots[k.freed];
        EXPECT_EQ(base_error_text([&] { c->invoke_method(slot, n, {}); }), k.read_error) << k.freed;
        // The error was thrown out of running script code, so the stacks are unwound before the
        // next call uses them.
        test_support::unwind_script_stacks();
        EXPECT_EQ(base_error_text([&] { c->invoke_method(slot, m, {ScriptValue(7)}); }), k.read_error)
            << k.freed;
        test_support::unwind_script_stacks();
        EXPECT_EQ(base_error_text([&] { c->member_value(1, slot); }),
                  "Internal error: Invalid class member index");
    }
    // The slot freed last is taken first.
    const ScriptValue taken = vm->call_function(idstring("make"), {});
    const std::uint32_t slot = ScriptVM::instance_table()[taken.payload()].instance;
    EXPECT_EQ(slot, slots[2]);
    // Runs on the slot number alone, without going through taken; that taken then reads 7 shows
    // that both reach the same instance.
    c->invoke_method(slot, m, {ScriptValue(7)});
    EXPECT_EQ(taken.member(idstring("b")).to_number(), 7.0f);
    EXPECT_EQ(c->invoke_method(slot, n, {}).to_number(), 7.0f);
    // C declares four names, a, b, m and n, so counting from 0 the number 4 is past the last one.
    EXPECT_EQ(base_error_text([&] { c->member_value(4, slot); }),
              "Internal error: Invalid class member index");
}

TEST(ScriptedClassTest, ReleasingTheLastValueFreesTheInstanceAndItsMethods)
{
    CodeAssembler a;
    a.begin_class("K").var("a").var("b");
    const std::uint32_t m = a.function("m");
    a.end_class().end();
    a.set_entry(m);
    a.op(Opcode::push_void).ret();
    ScriptVM vm(nullptr);
    vm.run(a.bytes.data(), a.bytes.size());
    // Counted after the program has run but before an instance exists, so the difference below
    // comes from the instance alone: one entry for the one method of K.
    const std::uint32_t methods_before = ScriptVM::method_table().live_count();
    {
        const ScriptValue k = vm.get(idstring("K")).invoke({ScriptValue(1), ScriptValue(2)});
        EXPECT_EQ(ScriptVM::method_table().live_count(), methods_before + 1);
        EXPECT_EQ(vm.classes()[0]->instances.live_count(), 1u);
    }
    EXPECT_EQ(vm.classes()[0]->instances.live_count(), 0u);
    EXPECT_EQ(ScriptVM::method_table().live_count(), methods_before);
}

} // namespace
} // namespace tvx::script
