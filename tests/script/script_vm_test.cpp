/*
 * Builds small bytecode blocks by hand, loads them into a ScriptVM and checks results, error texts
 * and the state the machine leaves behind. A test declares globals and functions through the
 * assembler, closes the declarations, sets a function's entry and writes its body, then runs the
 * block once and calls into it by name. The value stack, local stack and call positions are static
 * and shared by all machines, so many tests compare heights before and after, and some empty the
 * positions themselves. Native classes join through a library handed over as imports, which lets
 * errors and calls cross between script and C++ in both directions.
 */
#include "script/script_vm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>

#include "script/class_number.h"
#include "script/class_string.h"
#include "script/script_runtime_error.h"
#include "script/static_member_set.h"
#include "support/code_assembler.h"
#include "support/script_error_text.h"

namespace tvx::script {
namespace {

using test::CodeAssembler;

// A loaded program over a hand-assembled block.
struct Program
{
    explicit Program(Library* imports = nullptr) : vm(std::make_unique<ScriptVM>(imports)) {}

    // Hands over the assembler's own buffer, not a copy, and the machine rewrites name fields
    // inside it. After this call code.bytes can therefore differ from what was assembled, which
    // the long-name test relies on.
    void run() { vm->run(code.bytes.data(), code.bytes.size()); }
    ScriptValue call(const char* name, const ScriptValueVector& args = {})
    {
        return vm->call_function(idstring(name), args);
    }
    // Turns an assembler offset into an address in the loaded block, the form in which errors and
    // call positions report where they happened.
    const std::uint8_t* at(std::uint32_t offset) const { return vm->code_base() + offset; }

    // The writable block. It is declared before vm, so on destruction the machine goes first and
    // the bytes it was given go after it.
    CodeAssembler code;
    std::unique_ptr<ScriptVM> vm;
};

// A program with one function "f" whose body the builder writes.
std::unique_ptr<Program> function_program(const std::function<void(CodeAssembler&)>& body,
                                          Library* imports = nullptr)
{
    auto p = std::make_unique<Program>(imports);
    // The entry offset is not known while the declarations are written, so function() hands back a
    // token and set_entry() fills the field in later. set_entry() must come directly before the
    // body, because the current end of the code becomes the entry.
    const std::uint32_t entry = p->code.function("f");
    p->code.end();
    p->code.set_entry(entry);
    body(p->code);
    p->run();
    return p;
}

// Runs a callable and returns the text of the VMError it throws, so that an expected failure fits
// in a single comparison.
constexpr auto* vm_error_text = &test_support::error_text<VMError>;

TEST(ScriptVMTest, RunsTheCompilersExampleBlockAndPatchesNames)
{
    // object g; f(a) { return a; }
    std::vector<std::uint8_t> block = {0x02, 0x67, 0,    0, 0, 0,    0x03, 0x11, 0,    0,    0,
                                       0x66, 0,    0,    0, 0, 0x00, 0x27, 0x01, 0x27, 0x01, 0x10,
                                       0x00, 0x29, 0x1F, 0, 0, 0,    0x27, 0x01, 0x0A, 0x00};
    ASSERT_EQ(block.size(), 32u);
    ScriptVM vm(nullptr);
    vm.run(block.data(), block.size());
    EXPECT_TRUE(vm.has_global(idstring("f")));
    // A plain object takes a slot in globals(), which is why the size below is 2, but lookup by
    // name from outside finds only the function.
    EXPECT_FALSE(vm.has_global(idstring("g")));
    EXPECT_TRUE(vm.has(idstring("f")));
    EXPECT_FALSE(vm.has(idstring("g")));
    EXPECT_EQ(vm.globals().size(), 2u);
    EXPECT_EQ(vm.call_function(idstring("f"), {ScriptValue(5)}).to_number(), 5.0f);
    // Calling a name the program does not have gives void instead of raising an error.
    EXPECT_TRUE(vm.call_function(idstring("nothing"), {}).is_void());
    EXPECT_EQ(vm.get(idstring("f")).type_name(), "<function>");

    // Name fields are rewritten in place from text to an index: a zero byte, then the low 24 bits
    // of the index with the lowest byte first, then the field's size. The name g fills bytes 1 to
    // 5, so the size is 5, the smallest field that holds this header. The cast to int matches the
    // type that shifting promoted bytes gives.
    const std::uint32_t g = idstring("g").index();
    EXPECT_EQ(block[1], 0);
    EXPECT_EQ(block[2] | (block[3] << 8) | (block[4] << 16), static_cast<int>(g & 0xFFFFFF));
    EXPECT_EQ(block[5], 5);
    // A second run of the patched block reads the rewritten fields.
    ScriptVM again(nullptr);
    again.run(block.data(), block.size());
    EXPECT_EQ(again.call_function(idstring("f"), {ScriptValue(std::string("x"))}).to_string(), "x");
}

TEST(ScriptVMTest, LongNamesKeepTheirSizeInTheRewrittenField)
{
    // The name has 11 letters and a terminator, so its field is 12 bytes. The five-byte header
    // replaces only "type_"; the letters from 's' on stay where they were, at offsets 6 to 11 from
    // the opcode. The stored size must still be 12, or the decoder would resume inside the
    // leftover letters.
    auto p = std::make_unique<Program>();
    const std::uint32_t entry = p->code.function("f");
    p->code.end();
    p->code.set_entry(entry);
    p->code.push_string("");
    const std::uint32_t member_at = p->code.here();
    p->code.member("type_string").op(Opcode::return_);
    p->run();
    EXPECT_EQ(p->call("f").to_string(), "<string>");
    EXPECT_EQ(p->code.bytes[member_at + 1], 0);
    EXPECT_EQ(p->code.bytes[member_at + 5], 12);
    EXPECT_EQ(p->code.bytes[member_at + 6], 's');
    EXPECT_EQ(p->code.bytes[member_at + 11], 'g');
    // This call decodes the rewritten field, whose text can no longer be read as a whole, and must
    // find the same member.
    EXPECT_EQ(p->call("f").to_string(), "<string>");
}

// One binary operation. The operands arrive as call arguments, so a becomes local 0 and is pushed
// first, and b becomes local 1 and lies on top.
struct OperatorCase
{
    const char* name;
    ScriptValue a;
    ScriptValue b;
    Opcode op;
    std::string expected; // to_string of the result
};

TEST(ScriptVMTest, OperatorsAndComparisons)
{
    const ScriptValue s2(std::string("2"));
    // The left operand decides what add does: 1 + "2" gives 3, while "2" + 1 gives "21". The mul
    // operator repeats a string whichever side it is on. The _number forms convert both sides
    // first, so "2" + "2" gives 4 and "2" - true gives 1. A remainder takes the sign of the
    // dividend, and eq keeps 0 and false apart although it matches a string with an idstring of
    // the same text.
    const OperatorCase cases[] = {
        {"add", ScriptValue(1), s2, Opcode::add, "3"},
        {"add strings", s2, ScriptValue(1), Opcode::add, "21"},
        {"sub", ScriptValue(5), ScriptValue(7), Opcode::sub, "-2"},
        {"mul number left", ScriptValue(3), ScriptValue(std::string("ab")), Opcode::mul, "ababab"},
        {"mul number right", ScriptValue(std::string("ab")), ScriptValue(2), Opcode::mul, "abab"},
        {"mul numbers", ScriptValue(3), ScriptValue(4), Opcode::mul, "12"},
        {"div", ScriptValue(1), ScriptValue(4), Opcode::div, "0.25"},
        {"mod", ScriptValue(-7), ScriptValue(3), Opcode::mod, "-1"},
        {"mod strings", ScriptValue(std::string("7")), ScriptValue(4), Opcode::mod, "3"},
        {"add_number", s2, s2, Opcode::add_number, "4"},
        {"sub_number", s2, ScriptValue(true), Opcode::sub_number, "1"},
        {"mul_number", s2, ScriptValue(3), Opcode::mul_number, "6"},
        {"div_number", ScriptValue(1), ScriptValue(0), Opcode::div_number, "1.#INF"},
        {"lt", ScriptValue(1), ScriptValue(2), Opcode::lt, "true"},
        {"le equal", ScriptValue(2), ScriptValue(2), Opcode::le, "true"},
        {"gt", ScriptValue(1), ScriptValue(2), Opcode::gt, "false"},
        {"ge", ScriptValue(2), ScriptValue(1), Opcode::ge, "true"},
        {"eq kinds", ScriptValue(0), ScriptValue(false), Opcode::eq, "false"},
        {"eq -0", ScriptValue(-0.0f), ScriptValue(0), Opcode::eq, "true"},
        {"eq texts", ScriptValue(std::string("a")), ScriptValue(idstring("a")), Opcode::eq, "true"},
        {"ne", ScriptValue(1), ScriptValue(2), Opcode::ne, "true"},
        {"ne same", ScriptValue(std::string("q")), ScriptValue(std::string("q")), Opcode::ne, "false"},
    };
    for (const OperatorCase& c : cases) {
        auto p = function_program([&](CodeAssembler& a) {
            // resize_local(2) gives the function exactly two slots before they are pushed; the
            // pushing order fixes which operand is on the left.
            a.resize_local(2).push_local(0).push_local(1).op(c.op).op(Opcode::return_);
        });
        const ScriptValue r = p->call("f", {c.a, c.b});
        // Division by zero is checked through the number, since this expected text only marks the
        // case and is not compared with to_string.
        if (c.expected == "1.#INF") {
            EXPECT_TRUE(std::isinf(r.to_number())) << c.name;
        } else {
            EXPECT_EQ(r.to_string(), c.expected) << c.name;
        }
    }
}

// The remainder of whole numbers, by a constant (the local-and-number form)
// and by a local, is fmodf's to the bit, the sign of a zero included.
TEST(ScriptVMTest, RemainderOfWholeNumbersIsFmodsToTheBit)
{
    // Divisors on both sides of the sizes whose inverses come from a table,
    // and dividends at and next to their multiples.
    const float dividends[] = {-17,  -9,   -8,   -7,   -1,    -0.0f,    0,        1,         6,    7,
                               8,    9,    253,  254,  255,   256,      257,      510,       765,  1000,
                               4096, 8191, 8192, 8193, 65535, 16777214, 16777215, -16777215, -510, 3.5f};
    // Zero is left out because fmod by zero is NaN, which compares unequal even to itself. The
    // whole numbers in both lists stay below 2^24, so a float holds them exactly; 0.5 and 3.5 add
    // fractions to the mix.
    const float divisors[] = {1,   2,   4,   8,   1024, -1,  -2,  -8,   3,    7,     -3,       100,
                              127, 253, 254, 255, -255, 256, 257, 1000, 8191, 65535, 16777215, 0.5f};
    for (const float k : divisors) {
        // The divisor is built into the code here, so a new program is needed for each k; the
        // second program receives it as an argument.
        auto by_constant = function_program([&](CodeAssembler& a) {
            a.resize_local(1).push_local(0).push_number(k).op(Opcode::mod).op(Opcode::return_);
        });
        auto by_local = function_program([&](CodeAssembler& a) {
            a.resize_local(2).push_local(0).push_local(1).op(Opcode::mod).op(Opcode::return_);
        });
        for (const float x : dividends) {
            const float expected = std::fmod(x, k);
            const float r1 = by_constant->call("f", {ScriptValue(x)}).to_number();
            const float r2 = by_local->call("f", {ScriptValue(x), ScriptValue(k)}).to_number();
            EXPECT_EQ(r1, expected) << x << " % " << k;
            // EXPECT_EQ treats 0 and -0 as equal, so the sign needs its own check: -8 % 8 must
            // give -0, and a plain 0 would pass the line above.
            EXPECT_EQ(std::signbit(r1), std::signbit(expected)) << x << " % " << k;
            EXPECT_EQ(r2, expected) << x << " % " << k;
            EXPECT_EQ(std::signbit(r2), std::signbit(expected)) << x << " % " << k;
        }
    }
}

TEST(ScriptVMTest, UnaryInstructionsAndConstants)
{
    struct Case
    {
        // Writes code that leaves its answer on the value stack; the loop below appends the
        // return.
        std::function<void(CodeAssembler&)> body;
        std::string expected;
        // Needed next to the text because void and the empty string both print as nothing.
        std::string type;
    } cases[] = {
        {[](CodeAssembler& a) { a.push_number(2.5f).op(Opcode::negate); }, "-2.5", "<number>"},
        {[](CodeAssembler& a) { a.push_string("12x").op(Opcode::cnv_number); }, "12", "<number>"},
        {[](CodeAssembler& a) { a.push_number(7).op(Opcode::cnv_string); }, "7", "<string>"},
        {[](CodeAssembler& a) { a.push_string("false").op(Opcode::cnv_boolean); }, "false", "<boolean>"},
        {[](CodeAssembler& a) { a.op(Opcode::push_true); }, "true", "<boolean>"},
        {[](CodeAssembler& a) { a.op(Opcode::push_false); }, "false", "<boolean>"},
        {[](CodeAssembler& a) { a.op(Opcode::push_void); }, "", "<void>"},
        {[](CodeAssembler& a) { a.push_string(""); }, "", "<string>"},
        {[](CodeAssembler& a) { a.push_number(1).op(Opcode::push_void).op(Opcode::pop); }, "1", "<number>"},
        {[](CodeAssembler& a) { a.push_number(1).op(Opcode::push_void).op(Opcode::discard); }, "1",
         "<number>"},
        {[](CodeAssembler& a) { a.push_number(3).op(Opcode::deref); }, "3", "<number>"},
    };
    // The pop and discard cases push 1 and then void, and expect 1 back, so exactly the top value
    // has to go. "12x" converts to 12 from its leading digits, and deref leaves a value that is no
    // reference as it is.
    for (const Case& c : cases) {
        auto p = function_program([&](CodeAssembler& a) {
            c.body(a);
            a.op(Opcode::return_);
        });
        const ScriptValue r = p->call("f");
        EXPECT_EQ(r.to_string(), c.expected);
        EXPECT_EQ(r.type_name(), c.type);
    }
}

TEST(ScriptVMTest, BranchesOnTruth)
{
    // f(c) { if c return 1 else return 2 } with brif, and the same with brifn.
    for (Opcode branch : {Opcode::brif, Opcode::brifn}) {
        auto p = function_program([&](CodeAssembler& a) {
            a.resize_local(1).push_local(0);
            // jump() writes the instruction with an open target and returns where that target
            // lies. patch_u32() fills it once the code of the fall-through side has been written
            // and the offset of the other side is known.
            const std::uint32_t jump = a.jump(branch);
            a.push_number(2).op(Opcode::return_);
            a.patch_u32(jump, a.here());
            a.push_number(1).op(Opcode::return_);
        });
        // Here taken means the result for a true condition, not that the jump happened. With brif
        // a true value jumps to the code returning 1; with brifn it falls through to the code
        // returning 2. Void counts as false and the string "x" as true.
        const float taken = branch == Opcode::brif ? 1.0f : 2.0f;
        const float not_taken = branch == Opcode::brif ? 2.0f : 1.0f;
        EXPECT_EQ(p->call("f", {ScriptValue(true)}).to_number(), taken);
        EXPECT_EQ(p->call("f", {ScriptValue()}).to_number(), not_taken);
        EXPECT_EQ(p->call("f", {ScriptValue(std::string("x"))}).to_number(), taken);
    }
}

TEST(ScriptVMTest, LoopWithLocalReferences)
{
    // f(n) { i := 0; s := 0; while (i < n) { s := s + i; i := i + 1; } return s; }
    auto p = function_program([](CodeAssembler& a) {
        // Slot 0 is the argument n, slot 1 is i and slot 2 is s. Both extra slots start as void,
        // so the code sets them to 0 before the loop reads them.
        a.resize_local(3);
        // An assignment wants the target reference pushed first and the value on top of it, and it
        // uses up both. Anything left behind would lie below the final s and be returned in its
        // place, as a frame yields its lowest value.
        a.push_local_ref(1).push_number(0).op(Opcode::assign);
        a.push_local_ref(2).push_number(0).op(Opcode::assign);
        const std::uint32_t loop = a.here();
        a.push_local(1).push_local(0).op(Opcode::lt);
        // The exit lies ahead and is patched after the loop, while the jump back goes to an offset
        // already known and can be written complete.
        const std::uint32_t exit = a.jump(Opcode::brifn);
        a.push_local_ref(2).push_local(2).push_local(1).op(Opcode::add).op(Opcode::assign);
        a.push_local_ref(1).push_local(1).push_number(1).op(Opcode::add).op(Opcode::assign);
        a.jump_to(Opcode::bra, loop);
        a.patch_u32(exit, a.here());
        a.push_local(2).op(Opcode::return_);
    });
    // Adds 0 to 9, which is 45; the run with i equal to 10 fails the test and leaves the loop.
    EXPECT_EQ(p->call("f", {ScriptValue(10)}).to_number(), 45.0f);
    EXPECT_EQ(ScriptVM::local_stack().size(), 0u);
    EXPECT_EQ(ScriptVM::value_stack().size(), 0u);
}

TEST(ScriptVMTest, FramesLeaveExactlyTheirResult)
{
    // When a frame returns with several values, the one pushed first is the result and the others
    // are dropped, so this gives 1 and not 2. A frame with no values returns void.
    auto two =
        function_program([](CodeAssembler& a) { a.push_number(1).push_number(2).op(Opcode::return_); });
    EXPECT_EQ(two->call("f").to_number(), 1.0f);
    auto none = function_program([](CodeAssembler& a) { a.op(Opcode::return_); });
    EXPECT_TRUE(none->call("f").is_void());
    EXPECT_EQ(ScriptVM::value_stack().size(), 0u);

    // resize_local releases surplus arguments and supplies missing ones as void.
    auto locals =
        function_program([](CodeAssembler& a) { a.resize_local(2).push_local(1).op(Opcode::return_); });
    const ScriptValue held(std::string("surplus"));
    // For a string the payload is its slot in the string class's table, which makes its reference
    // count readable.
    const std::uint32_t slot = held.payload();
    EXPECT_EQ(locals->call("f", {ScriptValue(1), ScriptValue(2), held, held}).to_number(), 2.0f);
    // Two more references were passed as surplus arguments. A count of 1 shows that only held is
    // left, so cutting the frame to two locals released them and did not merely forget them.
    EXPECT_EQ(ClassString::instance()->table().count(slot), 1u);
    EXPECT_TRUE(locals->call("f", {ScriptValue(1)}).is_void());
    EXPECT_EQ(ScriptVM::local_stack().size(), 0u);
}

TEST(ScriptVMTest, ReferencesNeverLeaveTheirFrame)
{
    // object g; f(x) { g := x; return &g; }  h(x) { return &x; }
    auto p = std::make_unique<Program>();
    // Globals are numbered in the order they are declared, so g is 0, f is 1 and h is 2; the
    // reference instructions below use these numbers.
    p->code.var("g");
    const std::uint32_t f = p->code.function("f");
    const std::uint32_t h = p->code.function("h");
    p->code.end();
    p->code.set_entry(f);
    p->code.resize_local(1).push_global_ref(0).push_local(0).op(Opcode::assign).push_global_ref(0).ret();
    p->code.set_entry(h);
    p->code.resize_local(1).push_local_ref(0).ret();
    p->run();
    ScriptValue from_global = p->call("f", {ScriptValue(std::string("kept"))});
    const ScriptValue from_local = p->call("h", {ScriptValue(6)});
    // Both functions return a reference, but the caller receives the value behind it. A reference
    // would name a local slot that is gone, or a global that goes with its machine.
    EXPECT_EQ(from_global.type_name(), "<string>");
    EXPECT_EQ(from_local.type_name(), "<number>");
    // Destroys the machine and its globals while from_global is still held; its text must survive
    // that.
    p.reset();
    EXPECT_EQ(from_global.to_string(), "kept");
}

TEST(ScriptVMTest, GlobalsAndImports)
{
    CombinedLibrary imports;
    Program lib;
    // A library program exporting "twice".
    const std::uint32_t entry = lib.code.function("twice");
    lib.code.end();
    lib.code.set_entry(entry);
    lib.code.resize_local(1).push_local(0).push_number(2).op(Opcode::mul).op(Opcode::return_);
    lib.run();
    // The name given here is the part before the dot in "lib.twice". Only a plain pointer is
    // passed, so lib keeps ownership of its machine and has to outlive the calls made through the
    // import.
    imports.add_library("lib", lib.vm.get());

    // import lib.twice; object counter; f() { counter := twice(4); return counter; }
    Program p(&imports);
    p.code.import("lib.twice").var("counter");
    const std::uint32_t f = p.code.function("f");
    p.code.end();
    p.code.set_entry(f);
    // The import is global 0 and counter is global 1. The target reference goes first and waits
    // under the call; then each argument is pushed and marked by param, the callee is pushed, and
    // call takes the argument count. The result lands above the reference, ready for assign.
    p.code.push_global_ref(1).push_number(4).op(Opcode::param).push_global(0).call(1).op(Opcode::assign);
    p.code.push_global(1).op(Opcode::return_);
    p.run();
    EXPECT_EQ(p.call("f").to_number(), 8.0f);
    EXPECT_EQ(p.vm->globals()[1].to_number(), 8.0f);
    // The slot holds 8, yet the name stays hidden: objects of a program are not visible to lookups
    // from outside, even when set.
    EXPECT_FALSE(p.vm->has(idstring("counter")));
    EXPECT_TRUE(p.vm->get(idstring("counter")).is_void());

    Program missing(&imports);
    missing.code.import("lib.nothing").end();
    EXPECT_EQ(vm_error_text([&] { missing.run(); }),
              "Script error: Cant find object to import (lib.nothing)");
    // A machine without any imports reports an unresolved import in the same words, while loading
    // and before any function is called.
    Program no_library(nullptr);
    no_library.code.import("x").end();
    EXPECT_EQ(vm_error_text([&] { no_library.run(); }), "Script error: Cant find object to import (x)");
}

// A native class that calls back into scripts.
class Host : public LibraryHelper, public StaticMemberSet<Host>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x4057AA00;
    // Covers the shapes a native member can have: apply and guard take the raw argument vector,
    // add and fail use plain C++ types, and size is a property with a getter and a setter.
    static void register_members(MemberTable& t)
    {
        add_member(t, "apply", &Host::apply);
        add_member(t, "add", &Host::add);
        add_member(t, "fail", &Host::fail);
        add_member(t, "size", &Host::size, &Host::set_size);
        add_member(t, "guard", &Host::guard);
    }
    std::string type_name() override { return "<Host>"; }
    MemberTable* member_set() override { return member_table(); }
    ScriptInterface* cast(std::uint32_t id) override { return id == script_class_id ? this : nullptr; }

    // apply(f, x, y): calls f(x) and then reads its own arguments again.
    ScriptValue apply(const ScriptValueVector& args)
    {
        // The inner script call uses the same static stacks as the call still in progress. Reading
        // args afterwards shows that the arguments were not overwritten by it.
        const ScriptValue inner = args.at(0).invoke({args.at(1)});
        return ScriptValue(inner.to_string() + "|" + args.at(1).to_string() + "|" + args.at(2).to_string());
    }
    float add(float a, float b) { return a + b; }
    // Throws a plain std::runtime_error, not a script error, so guard would let it pass.
    void fail() { throw std::runtime_error("engine failure"); }
    // guard(f): calls f() and answers "caught" when it fails with a script error.
    ScriptValue guard(const ScriptValueVector& args)
    {
        // Catches VMError alone. Running out of steps is reported as a VMError too, so this also
        // swallows that one, which the step limit test makes use of.
        try {
            return args.at(0).invoke({});
        } catch (const VMError&) {
            return ScriptValue(std::string("caught"));
        }
    }
    float size() const { return size_; }
    void set_size(float s) { size_ = s; }
    float size_ = 0;
};

TEST(ScriptVMTest, CallsInBothDirections)
{
    Host host;
    CombinedLibrary imports;
    imports.add_library("Host", &host);
    // import Host; double(x) { return x + x; }
    // f() { Host.size := Host.add(1, 2); return Host.apply(double, "a", "b"); }
    Program p(&imports);
    p.code.import("Host");
    const std::uint32_t d = p.code.function("double");
    const std::uint32_t f = p.code.function("f");
    p.code.end();
    p.code.set_entry(d);
    p.code.resize_local(1).push_local(0).push_local(0).op(Opcode::add).op(Opcode::return_);
    p.code.set_entry(f);
    // Pushes the property as the target of the assignment at the end of the next call; it has to
    // stay in place under the arguments while add runs.
    p.code.push_global(0).member("size");
    p.code.push_number(1).op(Opcode::param).push_number(2).op(Opcode::param);
    p.code.push_global(0).member("add").call(2).op(Opcode::assign);
    p.code.push_global(1)
        .op(Opcode::param)
        .push_string("a")
        .op(Opcode::param)
        .push_string("b")
        .op(Opcode::param);
    p.code.push_global(0).member("apply").call(3).op(Opcode::return_);
    p.run();
    // apply calls double("a"), which gives "aa", and then appends its own second and third
    // arguments: "aa|a|b".
    EXPECT_EQ(p.call("f").to_string(), "aa|a|b");
    EXPECT_EQ(host.size_, 3.0f);
    EXPECT_EQ(ScriptVM::call_positions().size(), 0u);
}

// f() { return g(); }  g() { return void.missing; }  ok(x) { return x + 1; }
// h() { return Host.guard(g) + ok(1); }
struct FailingProgram
{
    explicit FailingProgram(Library* imports) : p(imports)
    {
        // The declarations number the globals: Host 0, f 1, g 2, ok 3, h 4. The bodies refer to
        // them by number, so a declaration added or moved here means changing the push_global
        // operands below.
        p.code.import("Host");
        const std::uint32_t f = p.code.function("f");
        const std::uint32_t g = p.code.function("g");
        const std::uint32_t ok = p.code.function("ok");
        const std::uint32_t h = p.code.function("h");
        p.code.end();
        p.code.set_entry(f);
        p.code.push_global(2).call(0).op(Opcode::return_);
        p.code.set_entry(g);
        // Looking up a member on void is the script error that g exists to raise.
        p.code.op(Opcode::push_void).member("missing").op(Opcode::return_);
        p.code.set_entry(ok);
        p.code.resize_local(1).push_local(0).push_number(1).op(Opcode::add).op(Opcode::return_);
        p.code.set_entry(h);
        // guard(g) leaves "caught" on the value stack, where it waits while ok(1) runs and gives
        // 2; add then joins them to "caught2".
        p.code.push_global(2).op(Opcode::param).push_global(0).member("guard").call(1);
        p.code.push_number(1).op(Opcode::param).push_global(3).call(1).op(Opcode::add).op(Opcode::return_);
        p.run();
    }
    Program p;
};

TEST(ScriptVMTest, CaughtErrorsLeaveLaterCallsAsInAFreshProcess)
{
    Host host;
    CombinedLibrary imports;
    imports.add_library("Host", &host);
    FailingProgram fp(&imports);
    Program& p = fp.p;
    // Taken before the first error, as the reference for the checks below; the value stack is
    // shared, so the test compares with this height instead of assuming zero.
    const std::uint32_t height = ScriptVM::value_stack().size();
    const ScriptValue g = p.vm->get(idstring("g"));

    // Errors of every native entry: by name, through a function value, and
    // more of them than the stacks have room for.
    for (int round = 0; round < 6000; ++round) {
        EXPECT_THROW(p.call("f"), VMError);
        // Enters g directly through its function value, without a lookup by name and without f's
        // frame, so this way in must clean up as well.
        EXPECT_THROW(g.invoke({}), VMError);
        ASSERT_EQ(ScriptVM::value_stack().size(), height) << round;
        ASSERT_EQ(ScriptVM::local_stack().size(), 0u) << round;
    }
    // The positions of the last error stay readable until the next entry.
    EXPECT_THROW(p.call("f"), VMError);
    // The single position is f's call of g. Entering f from native code adds none.
    ASSERT_EQ(ScriptVM::call_positions().size(), 1u);

    EXPECT_EQ(p.call("ok", {ScriptValue(2)}).to_number(), 3.0f);
    // A successful entry leaves no positions, so those of the earlier error are gone.
    EXPECT_EQ(ScriptVM::call_positions().size(), 0u);
    EXPECT_EQ(ScriptVM::value_stack().size(), height);
    EXPECT_EQ(ScriptVM::local_stack().size(), 0u);

    // A native callee that survives a script error inside a script call: the
    // calling frame goes on with its own values and no stale positions.
    EXPECT_EQ(p.call("h").to_string(), "caught2");
    EXPECT_EQ(ScriptVM::call_positions().size(), 0u);
    EXPECT_EQ(ScriptVM::value_stack().size(), height);
    EXPECT_EQ(ScriptVM::local_stack().size(), 0u);
}

// The error leaves a call that the interpreter ran inside the native
// callee's own script call: only the values of the frames it passes go, and
// the frame that called the native callee goes on with its own.
TEST(ScriptVMTest, ACaughtErrorInANestedCallKeepsTheCallersValues)
{
    Host host;
    CombinedLibrary imports;
    imports.add_library("Host", &host);
    // f() { return g(); }  g() { return void.missing; }
    // k() { return 'x' + ('y' + Host.guard(f)); }
    Program p(&imports);
    p.code.import("Host");
    const std::uint32_t f = p.code.function("f");
    const std::uint32_t g = p.code.function("g");
    const std::uint32_t k = p.code.function("k");
    p.code.end();
    p.code.set_entry(f);
    p.code.push_global(2).call(0).op(Opcode::return_);
    p.code.set_entry(g);
    p.code.op(Opcode::push_void).member("missing").op(Opcode::return_);
    p.code.set_entry(k);
    // Both strings are pending in k's frame while guard runs. The error passes the frames of g and
    // f, and unwinding must stop above these two: cutting lower would lose them, and cutting too
    // high would give add a wrong operand. The adds then build "ycaught" and "xycaught".
    p.code.push_string("x").push_string("y");
    p.code.push_global(1).op(Opcode::param).push_global(0).member("guard").call(1);
    p.code.op(Opcode::add).op(Opcode::add).op(Opcode::return_);
    p.run();
    const std::uint32_t height = ScriptVM::value_stack().size();
    EXPECT_EQ(p.call("k").to_string(), "xycaught");
    EXPECT_EQ(ScriptVM::value_stack().size(), height);
    EXPECT_EQ(ScriptVM::local_stack().size(), 0u);
}

TEST(ScriptVMTest, StepLimitBoundsEachEntry)
{
    // f() { loop: goto loop; }
    auto spin = function_program([](CodeAssembler& a) {
        const std::uint32_t loop = a.here();
        a.jump_to(Opcode::bra, loop);
    });
    // Zero is the default and means no limit.
    EXPECT_EQ(spin->vm->step_limit(), 0u);
    spin->vm->set_step_limit(10000);
    const std::uint32_t height = ScriptVM::value_stack().size();
    for (int round = 0; round < 2; ++round) {
        // The second round shows that a run ended by the limit leaves the machine usable and the
        // budget renewed.
        EXPECT_EQ(vm_error_text([&] { spin->call("f"); }), "Script step limit exceeded");
        EXPECT_EQ(ScriptVM::value_stack().size(), height);
        EXPECT_EQ(ScriptVM::local_stack().size(), 0u);
    }

    // ok(x) runs 5 instructions; calling it from h adds h's own 7 (and the
    // budget covers the nested frame). Each entry from native code starts
    // with the whole budget again.
    Host host;
    CombinedLibrary imports;
    imports.add_library("Host", &host);
    FailingProgram fp(&imports);
    Program& p = fp.p;
    // ok executes resize_local, push_local, push_number, add and return, so a limit of 5 is just
    // enough and 4 is not. f with a limit of 1 stops before it reaches g, so the limit's text
    // appears and not the one about the member.
    struct Case
    {
        const char* function;
        std::uint64_t limit;
        bool passes;
    } cases[] = {{"ok", 0, true}, {"ok", 5, true}, {"ok", 4, false}, {"f", 1, false}};
    for (const Case& c : cases) {
        p.vm->set_step_limit(c.limit);
        // Repeats each limit to show that a call does not inherit the steps spent by the one
        // before.
        for (int round = 0; round < 3; ++round) {
            if (c.passes) {
                EXPECT_EQ(p.call(c.function, {ScriptValue(1)}).to_number(), 2.0f) << c.limit;
            } else {
                EXPECT_EQ(vm_error_text([&] { p.call(c.function, {ScriptValue(1)}); }),
                          "Script step limit exceeded")
                    << c.limit;
            }
        }
    }
    p.vm->set_step_limit(0);
    EXPECT_EQ(p.call("h").to_string(), "caught2");
    // A budget spent inside g, whose native caller catches the error, still
    // ends the run at the caller's next instruction.
    p.vm->set_step_limit(6);
    // The call to guard is already h's fifth instruction, so a budget of 6 ends long before h can
    // return. guard turning an error into "caught" must not hide that.
    EXPECT_EQ(vm_error_text([&] { p.call("h"); }), "Script step limit exceeded");
    EXPECT_EQ(ScriptVM::value_stack().size(), height);
    EXPECT_EQ(ScriptVM::local_stack().size(), 0u);
}

TEST(ScriptVMTest, ErrorsCarryThePositionOfTheFailingInstruction)
{
    // f() { g(); }  g() { return void.missing; }
    Program p;
    const std::uint32_t f = p.code.function("f");
    const std::uint32_t g = p.code.function("g");
    p.code.end();
    p.code.set_entry(f);
    p.code.push_global(1);
    // Offset of the call instruction itself. Call positions point at its start, whereas an error's
    // position points just past the failing instruction, so the two offsets are taken on different
    // sides.
    const std::uint32_t call_at = p.code.here();
    p.code.call(0).op(Opcode::return_);
    p.code.set_entry(g);
    p.code.op(Opcode::push_void);
    p.code.member("missing");
    const std::uint32_t after_member = p.code.here();
    p.code.op(Opcode::return_);
    p.run();

    const std::uint32_t height = ScriptVM::value_stack().size();
    // Positions of an earlier error stay on the shared stack until the next entry; emptying it
    // makes the count below belong to this call alone.
    ScriptVM::call_positions().set_size(0);
    try {
        p.call("f");
        FAIL();
    } catch (const VMError& e) {
        EXPECT_STREQ(e.what(), "cant find member: missing in type <void>");
        EXPECT_EQ(e.position, p.at(after_member));
    }
    ASSERT_EQ(ScriptVM::call_positions().size(), 1u);
    EXPECT_EQ(ScriptVM::call_positions().at(0), p.at(call_at));
    EXPECT_EQ(ScriptVM::value_stack().size(), height);
    EXPECT_EQ(ScriptVM::local_stack().size(), 0u);

    // Through the native entry the error arrives described.
    set_vm_error_describer([](const VMError& e) { return std::string("g.tsf(2): ") + e.what(); });
    try {
        // This entry turns the VMError into a ScriptRuntimeError whose text comes from the
        // describer installed above.
        call_script_function(*p.vm, idstring("f"));
        FAIL();
    } catch (const ScriptRuntimeError& e) {
        EXPECT_STREQ(e.what(), "g.tsf(2): cant find member: missing in type <void>");
    }
    // The describer is a global setting, so it is removed again to keep later tests from getting
    // its prefix.
    set_vm_error_describer(nullptr);
    EXPECT_EQ(ScriptVM::call_positions().size(), 1u);
    EXPECT_EQ(ScriptVM::value_stack().size(), height);
}

TEST(ScriptVMTest, EngineErrorsPassWithoutPosition)
{
    Host host;
    CombinedLibrary imports;
    imports.add_library("Host", &host);
    Program p(&imports);
    p.code.import("Host");
    const std::uint32_t f = p.code.function("f");
    p.code.end();
    p.code.set_entry(f);
    p.code.push_global(0).member("fail");
    const std::uint32_t call_at = p.code.here();
    p.code.call(0).op(Opcode::return_);
    p.run();
    ScriptVM::call_positions().set_size(0);
    // The exception of the native member comes through the script frame as a std::runtime_error.
    // It carries no position of its own, but the call position recorded for f still shows which
    // instruction made the native call.
    EXPECT_THROW(call_script_function(*p.vm, idstring("f")), std::runtime_error);
    ASSERT_EQ(ScriptVM::call_positions().size(), 1u);
    EXPECT_EQ(ScriptVM::call_positions().at(0), p.at(call_at));
    EXPECT_EQ(ScriptVM::value_stack().size(), 0u);
}

TEST(ScriptVMTest, NativeEntryRestoresTheOuterCallPositions)
{
    auto p = function_program([](CodeAssembler& a) { a.push_number(1).op(Opcode::return_); });
    // Only the addresses of these bytes matter; they play the call positions of an outer script
    // call that is still running.
    const std::uint8_t marker[2] = {1, 2};
    ScriptVM::call_positions().set_size(0);
    ScriptVM::call_positions().push(&marker[0]);
    ScriptVM::call_positions().push(&marker[1]);
    // The inner call succeeds and would normally leave the positions empty. This entry has to put
    // the outer ones back, so that a later error in the outer script can still be located.
    EXPECT_EQ(call_script_function(*p->vm, idstring("f"), 1.0f, 2.0f).to_number(), 1.0f);
    ASSERT_EQ(ScriptVM::call_positions().size(), 2u);
    EXPECT_EQ(ScriptVM::call_positions().at(1), &marker[1]);
    // The stack is static and marker is a local array, so its addresses must not stay there after
    // the test.
    ScriptVM::call_positions().set_size(0);
    EXPECT_TRUE(call_script_function(*p->vm, idstring("absent")).is_void());
}

TEST(ScriptVMTest, InvalidOpcodeAndRunawayRecursionEndInScriptErrors)
{
    // Loading succeeds, because the body is not decoded until f is called; the error belongs to
    // the call.
    auto p = function_program([](CodeAssembler& a) { a.byte(48); });
    try {
        p->call("f");
        FAIL();
    } catch (const VMError& e) {
        EXPECT_STREQ(e.what(), "Internal error: Invalid opcode");
        // The bad byte is the last one in the block, so the position just past it equals the
        // block's end.
        EXPECT_EQ(e.position, p->vm->code_base() + p->code.bytes.size());
    }

    // f() { return f(); }
    Program r;
    const std::uint32_t f = r.code.function("f");
    r.code.end();
    r.code.set_entry(f);
    // f is global 0 and calls itself with no arguments, so each level opens another frame until
    // the machine reports the overflow.
    r.code.push_global(0).call(0).op(Opcode::return_);
    r.run();
    ScriptVM::call_positions().set_size(0);
    EXPECT_EQ(vm_error_text([&] { r.call("f"); }), "Script stack overflow");
    EXPECT_EQ(ScriptVM::value_stack().size(), 0u);
    EXPECT_EQ(ScriptVM::local_stack().size(), 0u);
    // The engine goes on.
    ScriptVM::call_positions().set_size(0);
    // A new program on the same shared stacks must work normally after the overflow.
    auto ok = function_program([](CodeAssembler& a) { a.push_number(5).op(Opcode::return_); });
    EXPECT_EQ(ok->call("f").to_number(), 5.0f);

    // Pushing values without end overflows the value stack, not memory.
    auto flood = function_program([](CodeAssembler& a) {
        const std::uint32_t loop = a.here();
        // Pushes a value in each pass and never removes one, within a single frame, so it is the
        // values and not the call depth that reach the bound.
        a.push_number(1);
        a.jump_to(Opcode::bra, loop);
    });
    EXPECT_EQ(vm_error_text([&] { flood->call("f"); }), "Script stack overflow");
    EXPECT_EQ(ScriptVM::value_stack().size(), 0u);
}

TEST(ScriptVMTest, MalformedBlocksFailWithVMErrors)
{
    struct Case
    {
        const char* name;
        // The raw block, written without the assembler, since the faults lie in the encoding
        // itself. These blocks fail inside run(), without a function being called.
        std::vector<std::uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"empty block", {}, "Internal error: Jump out of code"},
        {"no end byte", {0x0A}, "Internal error: Code out of bounds"},
        {"truncated number", {0x06, 0x00, 0x00}, "Internal error: Truncated instruction"},
        {"unterminated name", {0x02, 'a', 'b', 'c', 'd', 'e'}, "Internal error: Truncated instruction"},
        {"short name field", {0x02, 'a', 0x00}, "Internal error: Truncated instruction"},
        {"patched name with bad size",
         {0x02, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00},
         "Internal error: Invalid name"},
        {"patched name past the table",
         {0x02, 0x00, 0xFF, 0xFF, 0xFF, 0x05, 0x00},
         "Internal error: Invalid name"},
        {"jump out of code", {0x29, 0x00, 0x01, 0x00, 0x00}, "Internal error: Jump out of code"},
        {"function entry out of code",
         {0x03, 0xFF, 0, 0, 0, 'f', 0, 0, 0, 0, 0x00},
         "Internal error: Jump out of code"},
        {"bad global", {0x0C, 0x05, 0x00, 0x00}, "Internal error: Invalid global index"},
        {"bad local", {0x10, 0x03, 0x00}, "Internal error: Invalid local index"},
        {"this outside a method", {0x0B, 0x00}, "Internal error: No current class instance"},
        {"class member outside a method", {0x0E, 0x00, 0x00}, "Internal error: No current class instance"},
        {"pop of nothing", {0x15, 0x00}, "Internal error: Value stack underflow"},
        {"add of one", {0x0A, 0x16, 0x00}, "Internal error: Value stack underflow"},
        {"call without arguments", {0x0A, 0x2D, 0x02, 0x00}, "Internal error: Invalid argument count"},
        {"call without callee", {0x2D, 0x00, 0x00}, "Internal error: Value stack underflow"},
    };
    // The loop variable is not const because run() rewrites name fields and needs writable bytes.
    // For the empty block data() may be null, and the size of 0 has to be enough to reject it.
    for (Case& c : cases) {
        ScriptVM vm(nullptr);
        EXPECT_EQ(vm_error_text([&] { vm.run(c.bytes.data(), c.bytes.size()); }), c.message) << c.name;
        // Each case gets a new machine but the same static stacks, so leftovers would spill into
        // the next case; checking here names the one that caused them.
        EXPECT_EQ(ScriptVM::value_stack().size(), 0u) << c.name;
        EXPECT_EQ(ScriptVM::local_stack().size(), 0u) << c.name;
    }
}

TEST(ScriptVMTest, RandomBlocksNeverCrash)
{
    // The fixed seed makes the blocks the same in each run, as the standard fixes this generator's
    // output, so a failing round can be repeated.
    std::mt19937 random(12345);
    for (int round = 0; round < 3000; ++round) {
        // Gives 1 to 40 bytes, so the block is never empty; that case is tested above.
        std::vector<std::uint8_t> bytes(1 + random() % 40);
        for (std::uint8_t& b : bytes) {
            // Mostly valid opcodes, so that runs get past the first byte.
            b = static_cast<std::uint8_t>(random() % 4 == 0 ? random() % 256 : random() % 48);
        }
        ScriptVM vm(nullptr);
        // A random block may load, or fail with one of the two exceptions caught here. Another
        // exception type or a crash fails the test. Names the block does not define just give
        // void.
        try {
            vm.run(bytes.data(), bytes.size());
            for (const char* name : {"a", "f"}) {
                vm.call_function(idstring(name), {ScriptValue(1)});
            }
        } catch (const VMError&) {
        } catch (const std::out_of_range&) {
        }
        // A failed round leaves its call positions behind, and emptying them starts the next round
        // fresh.
        ScriptVM::call_positions().set_size(0);
        // Stops at the first round that leaves a value, because the stacks are shared and later
        // rounds would fail for the same leftover.
        ASSERT_EQ(ScriptVM::value_stack().size(), 0u);
        ASSERT_EQ(ScriptVM::local_stack().size(), 0u);
    }
}

} // namespace
} // namespace tvx::script
