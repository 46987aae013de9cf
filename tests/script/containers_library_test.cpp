// Scripts compiled from source use the containers library, vectors, lists,
// maps, bit fields and their iterators; plus the restart clearing.
#include "script/containers_library.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "script/compiler/compile_helpers.h"
#include "script/script_errors.h"
#include "script/script_vm.h"
#include "support/script_error_text.h"
#include "support/case_names.h"

namespace tvx::script {
namespace {

// Turns a script result into the text the cases compare. Strings come back in single quotes, so
// the string '5' and the number 5 give different texts, and an object that is none of the handled
// kinds gives its type name.
std::string describe_value(const ScriptValue& value)
{
    const std::string type = value.type_name();
    if (type == "<number>") {
        const float n = value.to_number();
        // Whole numbers below ten million print without a decimal point, so 4194305 stays
        // readable. The magnitude test also keeps infinity, which equals its own floor, away from
        // the cast to long; NaN fails the first comparison.
        if (n == std::floor(n) && std::fabs(n) < 1e7f)
            return std::to_string(static_cast<long>(n));
        char text[32];
        // Nine significant digits are enough to tell any two floats apart, while %g drops trailing
        // zeros, so 0.25 prints as 0.25.
        std::snprintf(text, sizeof text, "%.9g", n);
        return text;
    }
    if (type == "<string>") {
        // Appended: g++ 12 misreads "'" + text as an overlapping copy.
        std::string quoted = "'";
        quoted += value.to_string();
        quoted += '\'';
        return quoted;
    }
    if (type == "<boolean>")
        return value.to_boolean() ? "true" : "false";
    if (value.is_void())
        return "void";
    return type;
}

// The script runs with the library under both of its global names.
struct ContainerScript
{
    // Compiles the source and runs its top level once, which has to happen before run() can call
    // main. A source that does not compile records a test failure with the compiler's messages and
    // is not run.
    explicit ContainerScript(const std::string& source)
    {
        globals.add_library("Containers", &containers);
        globals.add_library("C_Containers", &containers);
        test::Compiled compiled = test::compile(source, "containers.tsf");
        EXPECT_TRUE(compiled.ok) << source << "\n" << compiled.errors;
        // The code is copied into a member because the VM is handed only a pointer and a size; the
        // buffer then lives as long as the VM does.
        code = compiled.code;
        vm = std::make_unique<ScriptVM>(&globals);
        if (compiled.ok)
            vm->run(code.data(), code.size());
    }
    // Calls main on the same VM each time, so script globals keep their values from one call to
    // the next unless main sets them again.
    std::string run(const ScriptValueVector& args = {})
    {
        try {
            // The value is described inside the try block, so an error thrown while reading it
            // also becomes text instead of leaving the test.
            return describe_value(vm->call_function(idstring("main"), args));
        } catch (const TSBaseError& error) {
            // The throw leaves main part-way, so the script stacks are unwound here before the
            // same VM is used again. The nesting test below relies on this when it runs a script
            // after an overflow.
            test_support::unwind_script_stacks();
            return std::string("error: ") + error.what();
        }
    }

    // The order of these members matters: globals refers to containers, and vm refers to globals
    // and runs from code. Members are destroyed in reverse, so the VM goes first, while everything
    // it points to still exists.
    ContainersLibrary containers;
    CombinedLibrary globals;
    std::vector<std::uint8_t> code;
    std::unique_ptr<ScriptVM> vm;
};

// Helper functions every case may use.
const char* const prelude =
    "import Containers;\nimport C_Containers;\n"
    "object seen;\n"
    "even(x) { return x % 2 = 0; }\n"
    "note(x) { seen := seen + x.string + ','; }\n"
    "note2(k, v) { seen := seen + k.string + '=' + v.string + ','; }\n"
    "small_key(k, v) { return k < 2; }\n"
    "join(it) { object s := '', x := it.next(); while (x <> void) { s := s + x.string + ','; "
    "x := it.next(); } return s; }\n"
    "vjoin(v) { object s := '', i := 0; while (i < v.size()) { s := s + v.get(i).string + "
    "','; i := i + 1; } return s; }\n";

struct Case
{
    const char* body; // the text of main() { ... }
    // Compared with the text from describe_value, so an expected string carries its single quotes
    // and an expected number does not.
    const char* expected;
};

// Holds no state; each case builds its own ContainerScript, so nothing a case does to its
// containers or globals reaches the next one.
class ContainerCases : public ::testing::TestWithParam<Case>
{
};

TEST_P(ContainerCases, GiveTheResult)
{
    const Case& c = GetParam();
    // main first gives seen an empty string, because the prelude declares it without a value and
    // note and note2 append to it. The body then becomes the rest of main and must return the
    // result itself.
    ContainerScript script(std::string(prelude) + "main() { seen := ''; " + c.body + " }");
    EXPECT_EQ(script.run(), c.expected) << c.body;
}

// Ranges include their end: 0 to 1 by 0.3 gives 0, 0.3, 0.6 and 0.9, four values, the last a
// little above 0.9 through float rounding. A fill replaces what the vector held, a start past the
// end leaves it empty, and a step of 0 or -1 towards 5 stores just the start. From 16777216 a step
// of 1 rounds back to the same float, hence size 1. delete removes every equal element, delete_at
// removes one by index, and assigning order_important leaves it false.
INSTANTIATE_TEST_SUITE_P(
    Vector, ContainerCases,
    ::testing::Values(
        Case{"return vjoin(Containers.Vector());", "''"},
        Case{"object v := Containers.Vector(1, 'a'); return vjoin(v) + v.type_string;",
             "'1,a,<ScriptVector>'"},
        Case{"object v := Containers.Vector(1, 2); v.set(0, 5); v.push_back(7); return vjoin(v);",
             "'5,2,7,'"},
        Case{"object v := Containers.Vector(1, 2, 3); v.resize(5); return v.size().string + (v.get(4) = "
             "void).string;",
             "'5true'"},
        Case{"object v := Containers.Vector(1, 2, 3); v.resize(1); return vjoin(v);", "'1,'"},
        // Any count grows the vector, more than four million elements too.
        Case{"object v := Containers.Vector(1, 2); v.resize(4194305); return v.size().string + "
             "(v.get(4194304) = void).string + v.get(1).string;",
             "'4194305true2'"},
        // Unchecked indices and a negative size are harmless.
        Case{"object v := Containers.Vector(1); v.set(5, 1); v.set(-1, 1); v.delete_at(9); v.resize(-1); "
             "return (v.get(-1) = void).string + (v.get(3) = void).string + v.size().string;",
             "'truetrue0'"},
        Case{"object v := Containers.Vector(1, 2, 3, 4); v.delete_if(even); return vjoin(v);", "'1,3,'"},
        Case{"object v := Containers.Vector(1, 2, 3); v.for_each(note); return seen;", "'1,2,3,'"},
        Case{
            "object v := Containers.Vector(); return v.empty().string + Containers.Vector(1).empty().string;",
            "'truefalse'"},
        Case{"object v := Containers.Vector(1, 2); v.clear(); return v.size();", "0"},
        Case{"object v := Containers.Vector('abc', 2); return v.contains('ab' + 'c').string + "
             "v.contains(3).string;",
             "'truefalse'"},
        Case{"object v := Containers.Vector(1, 2); object c := v.copy(); c.push_back(3); "
             "return vjoin(v) + vjoin(c) + c.type_string;",
             "'1,2,1,2,3,<ScriptVector>'"},
        Case{"object v := Containers.Vector('a', 'b'); object it := v.iterator(); "
             "return join(it) + (it.next() = void).string + it.type_string;",
             "'a,b,true<ScriptVectorIterator>'"},
        Case{"object v := Containers.Vector(1, 2, 1, 3); v.delete(1); return vjoin(v);", "'2,3,'"},
        Case{"object v := Containers.Vector(1, 2, 3); v.delete_at(1); return vjoin(v);", "'1,3,'"},
        Case{"object v := Containers.Vector(9); v.set_range(0, 3); return vjoin(v);", "'0,1,2,3,'"},
        Case{"object v := Containers.Vector(); v.set_range(0, 1, 0.3); return v.size().string + ' ' + "
             "(v.get(3) > 0.9).string;",
             "'4 true'"},
        Case{"object v := Containers.Vector(1); v.set_range(3, 0); return v.size();", "0"},
        // A step that cannot reach the limit ends the fill.
        Case{"object v := Containers.Vector(); v.set_range(0, 5, 0); return vjoin(v);", "'0,'"},
        Case{"object v := Containers.Vector(); v.set_range(0, 5, -1); return vjoin(v);", "'0,'"},
        Case{"object v := Containers.Vector(); v.set_range(16777216, 16777300, 1); return v.size();", "1"},
        Case{"return vjoin(Containers.Vector(7, 8, 9).indices()) + "
             "Containers.Vector().indices().size().string;",
             "'0,1,2,0'"},
        // Runs and indices of any length, more than four million elements too;
        // the vector given indices keeps its elements.
        Case{"object v := Containers.Vector(); v.set_range(0, 4194305); return v.size().string + ' ' + "
             "v.get(0).string + ' ' + v.get(4194305).string;",
             "'4194306 0 4194305'"},
        Case{"object v := Containers.Vector('a'); v.resize(4194306); object i := v.indices(); "
             "return i.size().string + ' ' + i.get(0).string + ' ' + i.get(4194305).string + ' ' + "
             "i.type_string + ' ' + v.size().string + v.get(0);",
             "'4194306 0 4194305 <ScriptVector> 4194306a'"},
        Case{"object v := Containers.Vector(); v.order_important := true; return v.order_important;",
             "false"},
        Case{"object s := 0; for (x in Containers.Vector(1, 2, 3)) { s := s + x; } return s;", "6"},
        Case{"return Containers.Vector().resize.type_string;", "'<ScriptVector>.<member(number)>'"},
        Case{"return Containers.Vector().set_range.type_string;",
             "'<ScriptVector>.<member(number, number, number)>'"},
        Case{"return Containers.Vector().copy.type_string + Containers.Vector().iterator.type_string;",
             "'<ScriptVector>.<member():ScriptVector><ScriptVector>.<member():object>'"}),
    test_support::NumberAndText<&Case::body>());

// insert adds at the front like push_front, so 0 and then -1 before 1, 2 give -1, 0, 1, 2. Popping
// an empty list changes nothing, and its front and back are void. In the iterator case next() has
// returned 1 and the iterator stands before 2; delete_if removes 2, and the iterator goes on to 3
// instead of ending or returning the removed value.
INSTANTIATE_TEST_SUITE_P(
    List, ContainerCases,
    ::testing::Values(
        Case{"object l := Containers.List(1, 2); l.insert(0); l.push_front(-1); l.push_back(3); "
             "return join(l.iterator());",
             "'-1,0,1,2,3,'"},
        Case{"object l := Containers.List(1, 2, 3); l.pop_front(); l.pop_back(); return join(l.iterator());",
             "'2,'"},
        Case{"object l := Containers.List(); l.pop_front(); l.pop_back(); "
             "return (l.front() = void).string + (l.back() = void).string + l.size().string;",
             "'truetrue0'"},
        Case{"object l := Containers.List('a', 'b'); return l.front() + l.back();", "'ab'"},
        Case{"object l := Containers.List('x'); return l.contains('x').string + l.contains('y').string;",
             "'truefalse'"},
        Case{"object l := Containers.List(1, 2); l.for_each(note); return seen;", "'1,2,'"},
        Case{"object l := Containers.List(1, 2, 3, 4); l.delete_if(even); return join(l.iterator());",
             "'1,3,'"},
        Case{"object l := Containers.List(1); return l.empty().string; ", "'false'"},
        Case{"object l := Containers.List(1, 2); l.clear(); return l.empty().string + l.size().string;",
             "'true0'"},
        Case{"object l := Containers.List(1, 2); object c := l.copy(); c.pop_front(); "
             "return join(l.iterator()) + join(c.iterator()) + c.type_string;",
             "'1,2,2,<ScriptList>'"},
        // An iterator survives the removal of the value it stands before.
        Case{"object l := Containers.List(1, 2, 3); object it := l.iterator(); it.next(); l.delete_if(even); "
             "return join(it) + it.type_string;",
             "'3,<ScriptListIterator>'"},
        Case{"object s := 0; for (x in Containers.List(1, 2, 3)) { s := s + x; } return s;", "6"}),
    test_support::NumberAndText<&Case::body>());

// The number 1 and the string '1' are separate keys, a repeated key keeps its last value, and a
// trailing key without a value is dropped. Walks go in key order, whatever the order of insertion.
// An item returned by next() is a snapshot: it still reads 1 and 'a' after the map's value becomes
// 'z' and after the script assigns to its key and value. Deleting key 2 meanwhile leaves the
// iterator nothing more to return. Calling the map with a key reads it like get, so 5 + 5 gives
// 10.
INSTANTIATE_TEST_SUITE_P(
    Map, ContainerCases,
    ::testing::Values(
        Case{"object m := Containers.Map(1, 'n', '1', 's'); return m.size().string + m.get(1) + m.get('1');",
             "'2ns'"},
        Case{"object m := Containers.Map('a', 1); m.insert('a', 2); m.insert('b', 3); "
             "return m.size().string + m.get('a').string + (m.get('z') = void).string;",
             "'22true'"},
        Case{"object m := Containers.Map('a', 1, 'b', 2, 'c'); return m.size();", "2"},
        Case{"object m := Containers.Map('a', 1, 'a', 2); return m.size().string + m.get('a').string;",
             "'12'"},
        Case{"object m := Containers.Map(3, 'c', 1, 'a', 2, 'b'); m.for_each(note2); return seen;",
             "'1=a,2=b,3=c,'"},
        Case{"object m := Containers.Map(1, 'a', 2, 'b', 3, 'c'); m.delete_if(small_key); m.delete(3); "
             "m.delete(9); return m.size().string + m.has(2).string + m.has(1).string;",
             "'1truefalse'"},
        Case{"object m := Containers.Map(1, 'a'); object c := m.copy(); c.clear(); "
             "return m.empty().string + c.empty().string + c.type_string;",
             "'falsetrue<ScriptMap>'"},
        Case{"object m := Containers.Map('k', 5); return m('k') + m.get('k');", "10"},
        Case{"object m := Containers.Map('k', 5); return m() = void;", "true"},
        Case{"object m := Containers.Map(1, 'a', 2, 'b'); object it := m.iterator(); object item := "
             "it.next(); "
             "m.insert(1, 'z'); m.delete(2); item.key := 7; item.value := 7; "
             "object k := item.key, v := item.value; "
             "return k.string + v + (it.next() = void).string + item.type_string;",
             "'1atrue<ScriptMapItem>'"},
        Case{"object s := ''; for (k, v in Containers.Map(2, 'b', 1, 'a')) { s := s + k.string + v; } return "
             "s;",
             "'1a2b'"},
        Case{"return Containers.Map().iterator().type_string + (Containers.Map().iterator().next() = "
             "void).string;",
             "'<ScriptMapIterator>true'"},
        Case{"return Containers.Map().insert.type_string;", "'<ScriptMap>.<member(object, object)>'"}),
    test_support::NumberAndText<&Case::body>());

// Bit numbers are cut to whole numbers and wrap at 32, so 33 means bit 1, 35 means bit 3, -1 means
// bit 31 and 2.9 means bit 2. The iterator reads the live field: after it returns 3, setting bit 5
// makes it give 5 and then 9. Range includes its end, and with one or four arguments it gives an
// empty vector. Two callback handlers compare unequal even when made through the two library
// names, since each call creates a new one.
INSTANTIATE_TEST_SUITE_P(
    BitFieldAndLibrary, ContainerCases,
    ::testing::Values(
        Case{"object b := Containers.Bitfield(0, 3, 5); return b.state(3).string + b.state(4).string + "
             "join(b.iterator());",
             "'truefalse0,3,5,'"},
        Case{"object b := Containers.Bitfield(-1); return b.state(31).string + b.state(-1).string + "
             "join(b.iterator());",
             "'truetrue31,'"},
        Case{"return Containers.Bitfield(33).state(1).string + Containers.Bitfield(2.9).state(2).string;",
             "'truetrue'"},
        Case{"object b := Containers.Bitfield(); b.set_state(3, false); object was := b.state(3); "
             "b.set_state(3, true); return was.string + b.state(35).string + b.size().string;",
             "'falsetrue4'"},
        Case{"object b := Containers.Bitfield(3, 9); object it := b.iterator(); object first := it.next(); "
             "b.set_state(5, true); return first.string + join(it) + (it.next() = void).string;",
             "'35,9,true'"},
        Case{"object b := Containers.Bitfield(1); object c := b.copy(); c.set_state(2, true); "
             "return b.state(2).string + c.state(2).string + c.type_string;",
             "'falsetrue<ScriptBitField>'"},
        Case{"return (Containers.Bitfield().iterator().next() = void).string + "
             "Containers.Bitfield().iterator().type_string;",
             "'true<ScriptBitFieldIterator>'"},
        Case{"return vjoin(Containers.Range(1, 4)) + ' ' + vjoin(Containers.Range(0, 1, 0.25));",
             "'1,2,3,4, 0,0.25,0.5,0.75,1,'"},
        Case{"return Containers.Range(1).size() + Containers.Range(1, 2, 1, 1).size();", "0"},
        Case{"object a := Containers.callback_handler(), b := C_Containers.CallbackHandler(); "
             "return (a = b).string + a.type_string;",
             "'false<ScriptTCList>'"},
        Case{"return Containers.Vector.type_string;", "'<ContainersLibrary>.<member(...):ScriptVector>'"},
        Case{"return Containers.callback_handler.type_string;",
             "'<ContainersLibrary>.<member():ScriptTCList>'"}),
    test_support::NumberAndText<&Case::body>());

// v is still empty when w takes it, so the 5 pushed afterwards is visible through w only if w
// refers to v itself. The result is 5 plus the size of w, 3, which makes 8.
TEST(ContainersLibrary, VectorHoldsTheSameObjectItWasGiven)
{
    ContainerScript script(
        "import Containers;\n"
        "main() { object v := Containers.Vector(); object w := Containers.Vector(1, 'a', v); "
        "v.push_back(5); return w.get(2).get(0) + w.size(); }");
    EXPECT_EQ(script.run(), "8");
}

// The callback empties the vector on its first call, yet 1, 2 and 3 are all visited, so n is 6.
// Each call also leaves a single 9 behind, so the size is 1 and the result 6 * 100 + 1 = 601. A
// walk over the live elements would lose 2 and 3.
TEST(ContainersLibrary, ForEachVisitsTheElementsPresentAtTheStart)
{
    ContainerScript script("import Containers;\nobject v, n;\n"
                           "wipe(x) { v.clear(); v.push_back(9); n := n + x; }\n"
                           "main() { n := 0; v := Containers.Vector(1, 2, 3); v.for_each(wipe); "
                           "return n * 100 + v.size(); }");
    EXPECT_EQ(script.run(), "601");
}

// The hundreds stand for the vector's size, the tens for the list's and the units for the map's.
// The vector and list end empty; the map ends with the one entry that a predicate call inserted
// after clearing it.
TEST(ContainersLibrary, PredicatesThatChangeTheirContainerAreSafe)
{
    ContainerScript script(
        "import Containers;\nobject v, l, m;\n"
        "vp(x) { v.clear(); return true; }\n"
        "lp(x) { l.pop_front(); l.pop_back(); return true; }\n"
        "mp(k, x) { m.clear(); m.insert(k + 10, 1); return true; }\n"
        "main() { v := Containers.Vector(1, 2, 3); l := Containers.List(1, 2, 3, 4); "
        "m := Containers.Map(1, 1, 2, 2); v.delete_if(vp); l.delete_if(lp); m.delete_if(mp); "
        "return v.size() * 100 + l.size() * 10 + m.size(); }");
    EXPECT_EQ(script.run(), "1");
}

// Each helper returns only the iterator, so once it has returned nothing else in the script refers
// to the container. The sum 1 + 2 + 3 + 5 + 6 = 17 takes the map's value 5, not its key 4.
TEST(ContainersLibrary, IteratorsKeepTheirContainerAlive)
{
    ContainerScript script("import Containers;\n"
                           "vi() { return Containers.Vector(1, 2).iterator(); }\n"
                           "li() { return Containers.List(3).iterator(); }\n"
                           "mi() { return Containers.Map(4, 5).iterator(); }\n"
                           "bi() { return Containers.Bitfield(6).iterator(); }\n"
                           "main() { object a := vi(), b := li(), c := mi(), d := bi(); "
                           "return a.next() + a.next() + b.next() + c.next().value + d.next(); }");
    EXPECT_EQ(script.run(), "17");
}

TEST(ContainersLibrary, ArgumentErrorsReachTheScript)
{
    ContainerScript script("import Containers;\nmain() { return Containers.Vector().set(1); }");
    const std::string result = script.run();
    // Searches for the message inside the result, because run() puts "error: " in front of it. The
    // text names the full signature of the method that was called with too few arguments.
    EXPECT_NE(result.find("To few arguments to: <ScriptVector>.<member(number, object)>"), std::string::npos)
        << result;
}

TEST(ContainersLibrary, CallbacksThatRecurseWithoutEndEndInAScriptError)
{
    ContainerScript script("import Containers;\nobject v;\nr(x) { v.for_each(r); }\n"
                           "main() { v := Containers.Vector(1); v.for_each(r); return 1; }");
    // rfind with position 0 matches only at the very start, so this accepts any script error but
    // not a normal return value.
    EXPECT_EQ(script.run().rfind("error: ", 0), 0u);
}

// A callback that calls back into the container recurses through native
// code, each level with the interpreter's native frame: a few levels deep it
// completes; thousands of levels deep it completes or, where the native
// stack runs low (an unoptimised build's frames are far larger), ends in the
// script error, never in a crash.
TEST(ContainersLibrary, CallbacksNestThousandsDeepOrEndInAScriptError)
{
    // Each container holds one element, so every level makes exactly one nested call and d ends
    // equal to the depth asked for. The delete_if callback returns false to keep that element, and
    // main resets d and limit so one script can run at several depths.
    const char* const ways[] = {
        "import Containers;\nobject c, d, limit;\n"
        "r(x) { d := d + 1; if (d < limit) { c.for_each(r); } }\n"
        "main(n) { d := 0; limit := n; c := Containers.Vector(1); c.for_each(r); return d; }",
        "import Containers;\nobject c, d, limit;\n"
        "r(k, x) { d := d + 1; if (d < limit) { c.for_each(r); } }\n"
        "main(n) { d := 0; limit := n; c := Containers.Map(1, 2); c.for_each(r); return d; }",
        "import Containers;\nobject c, d, limit;\n"
        "r(x) { d := d + 1; if (d < limit) { c.delete_if(r); } return false; }\n"
        "main(n) { d := 0; limit := n; c := Containers.Vector(1); c.delete_if(r); return d; }",
    };
    for (const char* source : ways) {
        // One script object serves all the depths, so a run after a stack overflow uses the same
        // VM that overflowed.
        ContainerScript script(source);
        for (const float depth : {10.0f, 5000.0f, 20000.0f}) {
            const std::string result = script.run({ScriptValue(depth)});
            if (depth <= 10.0f) {
                EXPECT_EQ(result, "10") << source;
            } else {
                // At these depths both outcomes pass, but a finished run must have counted every
                // level: 5000 has to give "5000", not a smaller count from a walk that stopped
                // early.
                EXPECT_TRUE(result == describe_value(ScriptValue(depth)) ||
                            result == "error: Script stack overflow")
                    << source << "\n" << depth << ": " << result;
            }
            // The local stack must be empty after each run, whether it finished or threw;
            // leftovers would pile up from one depth to the next.
            EXPECT_EQ(ScriptVM::local_stack().size(), 0u) << source;
        }
        // A final shallow run shows that the VM still gives right answers after the deep ones,
        // including any that ended in an error.
        EXPECT_EQ(script.run({ScriptValue(3.0f)}), "3") << source;
    }
}

// A run whose step stops moving the numbers (past 2^24, 16777216 + 1 is
// 16777216) ends at the last number it reached, without an error, however
// far its end lies.
TEST(ContainersLibrary, RangeEndsWhereItsStepStopsMoving)
{
    // The steps go from 16777000 to 16777216, which is 216 steps and so 217 elements, with the
    // last at index 216. The stated end of 100000000 is never reached.
    ContainerScript script("import Containers;\nmain() { object r := Containers.Range(16777000, 100000000); "
                           "return r.size().string + ' ' + r.get(216).string + ' ' + r.get(0).string; }");
    EXPECT_EQ(script.run(), "'217 16777216 16777000'");
}

// ---------------------------------------------------------------- native side

TEST(ScriptVectorNative, TypeIdsAndCasts)
{
    // The false marks containers that C++ code owns. They live on the stack here, and the values
    // made from their addresses, even temporary ones, do not delete them.
    ScriptVector vector(false);
    ScriptList list(false);
    ScriptMap map(false);
    ScriptValue v(&vector);
    EXPECT_EQ(value_cast<ScriptVector*>(v), &vector);
    EXPECT_EQ(value_cast<ScriptList*>(ScriptValue(&list)), &list);
    EXPECT_EQ(value_cast<ScriptMap*>(ScriptValue(&map)), &map);
    // A cast to the wrong container type throws instead of giving null, and the message names the
    // wanted type first and the actual type second. FAIL() is reached only if the cast lets the
    // vector through.
    try {
        value_cast<ScriptMap*>(v);
        FAIL();
    } catch (const TSError& error) {
        EXPECT_STREQ(error.what(), "Value is not of type <ScriptMap> it is of type <ScriptVector>");
    }
    // is_a answers false for this id although value_cast accepts the same vector above, so an is_a
    // test cannot stand in for the cast.
    EXPECT_FALSE(vector.is_a(ScriptVector::script_class_id));
    ScriptVectorIterator* it = vector.iterator();
    // A value holds the new iterator while the test goes on using the raw pointer.
    ScriptValue hold(it);
    EXPECT_TRUE(it->is_a(0xAF77B4C1));
    EXPECT_EQ(it->type_id(), 0xAF77B4C1u);
}

TEST(ScriptVectorNative, MapFromFiveValuesAndKeysOfDestroyedObjects)
{
    // Values are taken in pairs: 1 with "a" and 2 with "b". The final 3 has no partner and is
    // dropped, which leaves two entries.
    ScriptMap map(
        ScriptValueVector{ScriptValue(1), ScriptValue("a"), ScriptValue(2), ScriptValue("b"), ScriptValue(3)},
        false);
    EXPECT_EQ(map.size(), 2u);

    // Keys that refer to objects keep their place when the object goes.
    std::vector<std::unique_ptr<ScriptVector>> objects;
    // The map is keyed by vectors it does not own, so destroying a vector leaves its key in the
    // map.
    ScriptMap keyed(false);
    for (int i = 0; i < 8; ++i) {
        objects.push_back(std::make_unique<ScriptVector>(false));
        keyed.insert(ScriptValue(objects.back().get()), ScriptValue(i));
    }
    objects[3].reset();
    objects[6].reset();
    int found = 0;
    // Looks up every stored key again, including the two whose objects are gone. If the order of
    // keys depended on the live object, those two, or others reached past them in the tree, could
    // no longer be found.
    for (const auto& entry : keyed.entries)
        found += keyed.has_key(entry.first) ? 1 : 0;
    EXPECT_EQ(found, 8);
    EXPECT_EQ(keyed.get_value(ScriptValue(objects[5].get())).to_number(), 5.0f);
}

// The map's number index answers as the ordered tree alone would: the same
// operations on a map and on a plain tree give the same lookups, sizes and
// order, through growth of the index, deletions inside probe runs, both
// zeros, NaN keys and keys of other kinds coming and going.
TEST(ScriptMapNative, NumberLookupsAgreeWithTheOrderedTree)
{
    ScriptMap map(false);
    ScriptMapEntries::Tree tree;
    // The seed is fixed, so every run makes the same sequence of operations and a reported step
    // number can be reproduced.
    std::uint32_t seed = 12345;
    // A linear congruential generator that relies on unsigned wrap-around. The low bits of such a
    // generator repeat after short periods, so eight are dropped before the remainder is taken.
    auto next = [&seed](std::uint32_t range) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % range;
    };
    // Some kinds of key draw another number from next, so adding or reordering draws here changes
    // the whole sequence that follows.
    auto key_of = [&next](std::uint32_t pick) -> ScriptValue {
        // The two zeros compare equal but differ in their bits, and NaN does not equal even
        // itself. These are the keys on which a lookup by hash or by bits could part from one by
        // order.
        switch (pick % 16) {
        case 0:
            return ScriptValue(-0.0f);
        case 1:
            return ScriptValue(0.0f);
        case 2:
            return ScriptValue(std::nanf(""));
        case 3:
            // Only four different texts, key0 to key3, so that inserts, deletes and probes often
            // meet the same entry.
            return ScriptValue("key" + std::to_string(next(4)));
        case 4:
        // The draw becomes an int before 20 is taken off, because the unsigned subtraction would
        // wrap below zero. The keys run from -20 to 1179.
        case 5:
            // Whole numbers, negative ones, and ones on both sides of the
            // small keys the map reads from its array.
            return ScriptValue(static_cast<float>(static_cast<int>(next(1200)) - 20));
        // Even picks give 0 to 149.75 in quarters, and odd picks give multiples of 65536 up to 49
        // * 65536 = 3211264.
        default:
            // Multiples of 1/4 and large numbers, many sharing probe runs.
            return ScriptValue(pick % 2 == 0 ? static_cast<float>(next(600)) * 0.25f
                                             : static_cast<float>(next(50)) * 65536.0f);
        }
    };
    for (int step = 0; step < 40000; ++step) {
        // Phases: numbers only, then other kinds as well, then numbers again
        // while the others are deleted.
        const int phase = (step / 5000) % 3;
        std::uint32_t pick = next(16);
        if (phase != 1 && pick < 4 && pick != 0 && pick != 1)
            pick += 4;
        const ScriptValue key = key_of(pick);
        // An action of 0 to 3 deletes, 4 to 6 inserts, and the rest usually only probe.
        const std::uint32_t action = next(10);
        if (action < 4 || (phase == 2 && action < 8 && pick < 4)) {
            map.delete_key(key);
            auto found = tree.find(key);
            // The key is often absent. The map accepts that, but erasing end() from the tree would
            // be undefined.
            if (found != tree.end())
                tree.erase(found);
        } else if (action < 7) {
            // The step number is the value, so a lookup that returns an overwritten value shows up
            // as a wrong number and not just as a found key.
            map.insert(key, ScriptValue(step));
            tree[key] = ScriptValue(step);
        }
        // The probe is drawn apart from the key just changed and from all sixteen picks, so absent
        // keys, NaN and texts are looked up in every phase.
        const ScriptValue probe = key_of(next(16));
        auto expected = tree.find(probe);
        // The assertions stop at the first difference, since every later step would start from
        // maps that no longer match.
        ASSERT_EQ(map.has_key(probe), expected != tree.end()) << "step " << step;
        if (expected != tree.end()) {
            ASSERT_EQ(map.get_value(probe).to_number(), expected->second.to_number()) << "step " << step;
        }
        ASSERT_EQ(map.size(), tree.size()) << "step " << step;
        // True at steps 4998, 9997, 14996 and so on up to 39991, eight times in all.
        if (step % 4999 == 4998) {
            // A copy answers as its source; an emptied map starts again.
            ScriptMap copy(map, false);
            for (const auto& entry : tree)
                ASSERT_TRUE(copy.get_value(entry.first).same(entry.second)) << "step " << step;
            // The first four checkpoints, up to step 19995, also empty both maps, so growth from
            // nothing is repeated. After that they are left to grow, which the size check after
            // the loop needs.
            if (step < 20000) {
                map.clear();
                tree.clear();
            }
        }
    }
    // Makes sure the map ended with more than index_from entries; a smaller map would make the
    // closing comparison prove less.
    ASSERT_GT(map.size(), ScriptMapEntries::index_from);
    // Walks both containers in step, which checks their order as well as their contents. The end
    // test inside the loop guards each dereference, and the one after it catches extra entries in
    // the map.
    auto at = map.entries.begin();
    for (const auto& entry : tree) {
        ASSERT_TRUE(at != map.entries.end());
        EXPECT_TRUE(at->first.same(entry.first));
        EXPECT_TRUE(at->second.same(entry.second));
        ++at;
    }
    EXPECT_TRUE(at == map.entries.end());
}

TEST(ScriptVectorNative, IteratorOfADeletedNativeVectorGivesVoid)
{
    auto vector = std::make_unique<ScriptVector>(ScriptValueVector{ScriptValue(1), ScriptValue(2)}, false);
    ScriptValue it(vector->iterator());
    // The bound next method is fetched once and called before and after the vector is destroyed,
    // so the second call has to notice that its container is gone.
    ScriptValue next = it.member(idstring("next"));
    EXPECT_EQ(next.invoke({}).to_number(), 1.0f);
    // C++ code owns this vector, so the iterator cannot keep it alive as it does a container made
    // by a script. The next call gives void instead of the remaining 2.
    vector.reset();
    EXPECT_TRUE(next.invoke({}).is_void());
}

TEST(ContainersRestart, ClearFlaggedEmptiesScriptContainersAndKeepsNativeOnes)
{
    // Created with false, so clear_flagged must leave its one element in place, while the
    // containers below are created with true.
    ScriptVector native(ScriptValueVector{ScriptValue(1)}, false);
    // Two script-owned vectors that only hold each other.
    auto* a = new ScriptVector(true);
    auto* b = new ScriptVector(true);
    {
        // The two temporary values go at the end of this block. After that a and b are held only
        // by each other, a cycle that reference counting alone would never free.
        ScriptValue va(a), vb(b);
        a->push_back(vb);
        b->push_back(va);
    }
    // One that a value still refers to, holding a list and a map.
    auto* kept = new ScriptVector(true);
    ScriptValue kept_value(kept);
    auto* list = new ScriptList(true);
    auto* map = new ScriptMap(true);
    {
        // Once these values go, list is held by kept and by map, and map is held by list.
        ScriptValue lv(list), mv(map);
        list->push_back(mv);
        map->insert(ScriptValue(1), lv);
        kept->push_back(lv);
    }
    // Emptying kept drops one hold on list, but list and map still hold each other, so list can go
    // only after one of them is emptied too.
    ScriptVector::clear_flagged();
    ScriptList::clear_flagged();
    ScriptMap::clear_flagged();

    // Other tests of the process may leave containers of their own, so the
    // walk is asked about this test's containers only.
    std::set<const void*> vectors;
    // Only addresses are collected and compared. a and b may already be destroyed, so from here on
    // their pointers must not be dereferenced.
    ScriptVector::walk([&](ScriptVector* vector) { vectors.insert(vector); });
    EXPECT_EQ(vectors.count(a), 0u); // a and b are gone
    EXPECT_EQ(vectors.count(b), 0u);
    EXPECT_EQ(vectors.count(kept), 1u);
    EXPECT_EQ(vectors.count(&native), 1u);
    // kept_value still refers to this vector, so it survives the clearing, but without its
    // elements, and may be read through the pointer.
    EXPECT_EQ(kept->size(), 0u);
    EXPECT_EQ(native.size(), 1u);
    std::set<const void*> lists;
    ScriptList::walk([&](ScriptList* walked) { lists.insert(walked); });
    EXPECT_EQ(lists.count(list), 0u); // its last holder was emptied
}

} // namespace
} // namespace tvx::script
