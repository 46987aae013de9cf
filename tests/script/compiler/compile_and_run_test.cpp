// Scripts compiled by the compiler and run by the virtual machine.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "script/compiler/compile_helpers.h"
#include "script/library.h"
#include "script/script_errors.h"
#include "script/script_vm.h"
#include "support/case_names.h"

namespace tvx::script {
namespace {

// Imports resolve through this library: "answer" is 42, "greeting" "hello".
class TestImports : public Library
{
  public:
    // The names accepted here must be the ones that get answers below, since a name accepted but
    // not answered would come back as void.
    bool has(idstring name) override { return name.str() == "answer" || name.str() == "greeting"; }
    ScriptValue script_value() override { return ScriptValue(); }
    // The two imports have different types, a number and a text, so a script that adds them also
    // tests the conversion: greeting + answer gives "hello42".
    ScriptValue get(idstring name) override
    {
        if (name.str() == "answer")
            return ScriptValue(42);
        if (name.str() == "greeting")
            return ScriptValue(std::string("hello"));
        return ScriptValue();
    }
};

// Keeps together what a running script needs. The machine is declared last and so destroyed first,
// while the code bytes and the imports it was given are still there.
struct Loaded
{
    std::vector<std::uint8_t> code;
    TestImports imports;
    std::unique_ptr<ScriptVM> vm;
};

// Compiles the source, then runs its top level once so that the globals, functions and classes
// exist before a test calls one. Gives null when the source does not compile, and callers have to
// check for that before using the machine.
std::unique_ptr<Loaded> load(const std::string& source)
{
    auto loaded = std::make_unique<Loaded>();
    test::Compiled compiled = test::compile(source, "run.tsf");
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded here with the compiler's messages and the null result below stops the caller.
    EXPECT_TRUE(compiled.ok) << source << "\n" << compiled.errors;
    if (!compiled.ok)
        return nullptr;
    // The bytes are stored in the result before they are run, because the machine goes on using
    // them after this function returns: functions are called later, and error positions point into
    // this buffer.
    loaded->code = compiled.code;
    // The machine gets the address of the imports inside the heap object, which stays the same
    // when the unique_ptr is handed to the caller.
    loaded->vm = std::make_unique<ScriptVM>(&loaded->imports);
    // Without this run there would be no "main" to call and the imported globals would not be
    // filled.
    loaded->vm->run(loaded->code.data(), loaded->code.size());
    return loaded;
}

// A result as text: "n:<number>", "s:<text>", "b:true"/"b:false", "void" or
// the type name of anything else.
std::string describe(const ScriptValue& value)
{
    // The type name decides the form, and the prefix keeps values of different types apart: the
    // number 5 gives "n:5" and the text 5 gives "s:5".
    std::string type = value.type_name();
    if (type == "<number>") {
        float n = value.to_number();
        // Whole numbers below ten million in size print without decimals, so tables can say "n:5".
        // Others get the six decimals of std::to_string, 2.5 giving "n:2.500000". The limit keeps
        // the conversion to long within range.
        if (n == std::floor(n) && std::fabs(n) < 1e7f)
            return "n:" + std::to_string(static_cast<long>(n));
        return "n:" + std::to_string(n);
    }
    if (type == "<string>")
        return "s:" + value.to_string();
    if (type == "<boolean>")
        return value.to_boolean() ? "b:true" : "b:false";
    // Void is asked for through the value itself and not through a type name. What is left, such
    // as a class instance, shows only its type.
    if (value.is_void())
        return "void";
    return type;
}

// One row of the table: a whole script, the numbers handed to its main, and the result in the form
// that describe gives.
struct RunCase
{
    const char* source;
    std::vector<float> arguments;
    const char* expected; // result of main(arguments...)
};

// The fixture holds no state, since each case compiles its script and runs it on a machine of its
// own.
class CompileAndRun : public ::testing::TestWithParam<RunCase>
{
};

TEST_P(CompileAndRun, GivesTheResult)
{
    const RunCase& c = GetParam();
    // Loading and calling are separate steps, so a script that does not compile ends the test here
    // and is not reported as a wrong result.
    auto loaded = load(c.source);
    ASSERT_NE(loaded, nullptr);
    // The arguments are floats in the table and become script numbers here, in the order of main's
    // parameters.
    ScriptValueVector args;
    for (float a : c.arguments)
        args.emplace_back(a);
    // A script error is turned into a failure that shows the source. Left uncaught, it would end
    // the case without naming the script.
    try {
        ScriptValue result = loaded->vm->call_function(idstring("main"), args);
        EXPECT_EQ(describe(result), c.expected) << c.source;
    } catch (const VMError& error) {
        ADD_FAILURE() << c.source << "\nVMError: " << error.what();
    }
}

// Each row is a test of its own, named by its number and source. Operands are chosen so that a
// wrong grouping changes the result: 10 - 3 - 2 is 5 from the left but 9 from the right, and 0 - 7
// % 3 is -1 only if % binds tighter. In the repetition row, 2 * 134217744 is 268435488 characters,
// 32 above 256 MiB. The loop over pairs sums keys 1 to 3 as 6000 and values 10, 20 and 30 as 60,
// giving 6060.
INSTANTIATE_TEST_SUITE_P(
    Table, CompileAndRun,
    ::testing::Values(
        // Arithmetic, precedence and associativity.
        RunCase{"main(a, b) { return a + b; }", {2, 3}, "n:5"},
        RunCase{"main(a, b, c) { return a - b - c; }", {10, 3, 2}, "n:5"},
        RunCase{"main(a, b) { return -a * b; }", {2, 3}, "n:-6"},
        RunCase{"main() { return 1 + 2 * 3 - 8 / 4; }", {}, "n:5"},
        RunCase{"main() { return (1 + 2) * 3; }", {}, "n:9"}, RunCase{"main() { return 7 % 3; }", {}, "n:1"},
        RunCase{"main() { return 0 - 7 % 3; }", {}, "n:-1"}, RunCase{"main() { return 2.5 * 2; }", {}, "n:5"},
        // Comparisons and the boolean operators.
        RunCase{"main(a, b) { return a < b; }", {1, 2}, "b:true"},
        RunCase{"main(a, b) { return a <= b; }", {2, 2}, "b:true"},
        RunCase{"main(a, b) { return a >= b; }", {1, 2}, "b:false"},
        RunCase{"main(a, b) { return a > b; }", {3, 2}, "b:true"},
        RunCase{"main(a, b) { return a = b; }", {2, 2}, "b:true"},
        RunCase{"main(a, b) { return a <> b; }", {2, 2}, "b:false"},
        RunCase{"main(a, b) { return a < 5 and b < 5; }", {1, 7}, "b:false"},
        RunCase{"main(a, b) { return a < 5 or b < 5; }", {9, 1}, "b:true"},
        RunCase{"main(a, b) { return not a = b; }", {1, 2}, "b:true"},
        RunCase{"main(a) { return not (a < 3); }", {1}, "b:false"},
        RunCase{"main(a, b, c) { return a < b and b < c or c < a; }", {1, 2, 3}, "b:true"},
        RunCase{"main(a, b, c) { return a < b and (b < c or c < a); }", {2, 1, 3}, "b:false"},
        // Jump-form operands of a comparison become values first.
        RunCase{"main(a, b) { return (a < 1 and b < 1) = (a > 1); }", {0, 0}, "b:false"},
        RunCase{"main(a, b) { return (a < 1 and b < 1) = (a < 1); }", {0, 0}, "b:true"},
        RunCase{"main(a) { return (not (a < 1)) = false; }", {0}, "b:true"},
        RunCase{"main(a) { return 1 + (a < 2).number; }", {0}, "n:2"},
        // Literals and conversions.
        RunCase{"main() { return 'a' + \"b\" + \"\"\"c\"\"\"; }", {}, "s:abc"},
        RunCase{"main() { return true; }", {}, "b:true"}, RunCase{"main() { return false; }", {}, "b:false"},
        RunCase{"main() { return void; }", {}, "void"},
        RunCase{"main() { return '12'.number + 1; }", {}, "n:13"},
        RunCase{"main() { return (0).boolean; }", {}, "b:false"},
        RunCase{"main() { return 'x' + (5).string; }", {}, "s:x5"},
        // Repetition makes texts of any length, above 256 MiB too.
        RunCase{"main() { object s := 'ab' * 134217744; return s.endswith('bab') and s.beginswith('aba'); }",
                {},
                "b:true"},
        // Format widths are read whole, however many digits they have.
        RunCase{"main() { return '%5s|%-3d|'.format('ab', 1); }", {}, "s:   ab|1  |"},
        RunCase{"main() { object s := '%12345678s'.format('x'); return s.size = 12345678 and s.endswith(' x'); }",
                {},
                "b:true"},
        RunCase{"main() { object s := '%-20000001d|'.format(7); return s.size = 20000002 and s.beginswith('7 '); }",
                {},
                "b:true"},
        // Statements.
        RunCase{"main() { }", {}, "void"}, RunCase{"main() { return; }", {}, "void"},
        RunCase{"main(n) { object s := 0, i := 0; while (i < n) { i := i + 1; s := s + i; } return s; }",
                {4},
                "n:10"},
        RunCase{"main(a) { if (a < 0) { return 'neg'; } else if (a = 0) { return 'zero'; } else { return "
                "'pos'; } }",
                {0},
                "s:zero"},
        RunCase{"main(a) { if (a < 0) { return 'neg'; } else if (a = 0) { return 'zero'; } else { return "
                "'pos'; } }",
                {5},
                "s:pos"},
        RunCase{"main(a) { object r := 1; if (a) { r := 2; } return r; }", {0}, "n:1"},
        RunCase{"main(a) { object x := a; { object y := x + 1; { object z := y + 1; x := z; } } return x; }",
                {1},
                "n:3"},
        RunCase{"main(a) { object b := 1; { object a := 10; b := a; } return a + b; }", {5}, "n:15"},
        // Globals, functions, recursion, forward use.
        RunCase{"object total;\nmain(n) { total := 0; add(n); add(n); return total; }\nadd(n) { total := "
                "total + n; }",
                {3},
                "n:6"},
        RunCase{"main(n) { return fact(n); }\nfact(n) { if (n < 2) { return 1; } return n * fact(n - 1); }",
                {5},
                "n:120"},
        RunCase{"main() { object f := twice; return f(4); }\ntwice(x) { return x * 2; }", {}, "n:8"},
        RunCase{"main() { return missing(); }\nmissing(a, b) { return b; }", {}, "void"},
        // Imports.
        RunCase{"import answer;\nimport greeting;\nmain() { return greeting + answer; }", {}, "s:hello42"},
        // Scripted classes: members, methods, this.
        RunCase{"class Box { object v; set(x) { v := x; return this; } get() { return v; } }\n"
                "main() { return Box().set(7).get(); }",
                {},
                "n:7"},
        RunCase{"class Acc { object n; add(x) { n := n + x; } total() { return n; } "
                "start() { n := 0; add(2); add(3); return total(); } }\n"
                "main() { return Acc().start(); }",
                {},
                "n:5"},
        // for loops over scripted iterators (the loop ends when next gives void).
        RunCase{"class Counter { object i, n; start(count) { i := 0; n := count; return this; }\n"
                "  next() { if (i < n) { i := i + 1; return i; } return void; } }\n"
                "class Range { object n; init(count) { n := count; return this; }\n"
                "  iterator() { return Counter().start(n); } }\n"
                "main(n) { object s := 0; for (x in Range().init(n)) { s := s + x; } return s; }",
                {4},
                "n:10"},
        RunCase{"class Item { object key, value; set(k, v) { key := k; value := v; return this; } }\n"
                "class Pairs { object i; start() { i := 0; return this; }\n"
                "  iterator() { return Pairs().start(); }\n"
                "  next() { i := i + 1; if (i < 4) { return Item().set(i, i * 10); } return void; } }\n"
                "main() { object s := 0; for (k, v in Pairs()) { s := s + k * 1000 + v; } return s; }",
                {},
                "n:6060"}),
    test_support::NumberAndText<&RunCase::source>());

TEST(CompileAndRunErrors, ScriptErrorsCarryAPositionInsideTheFunction)
{
    // The script compiles, because members are looked up only when the line runs. The number
    // passed as a has no member "missing", so the error comes from the call.
    auto loaded = load("main(a) {\n  return a.missing;\n}");
    ASSERT_NE(loaded, nullptr);
    try {
        loaded->vm->call_function(idstring("main"), {ScriptValue(1)});
        ADD_FAILURE() << "no error";
    } catch (const VMError& error) {
        // The position is an address in the code bytes, so it can be compared with the buffer kept
        // in loaded, which has to be alive at this point.
        ASSERT_NE(error.position, nullptr);
        EXPECT_GE(error.position, loaded->code.data());
        EXPECT_LE(error.position, loaded->code.data() + loaded->code.size());
    }
}

// Calls nest until one of the machine's stacks is full, whichever way the
// callee is reached: a recursion of n calls holds n call positions, and n
// (or, with a second local, 2n) locals. Past that the call fails with a
// script error and the stacks are left as they were.
TEST(CompileAndRunErrors, CallsNestUntilTheStacksAreFull)
{
    // One recursion depth and what it should give: the count returned by the script, or the text
    // of the error.
    struct Depth
    {
        float depth;
        const char* expected;
    };
    // In these scripts each call holds one local, its parameter n. A depth of 4990 still fits and
    // 5100 does not, so the limit lies between the two.
    const std::vector<Depth> one_local = {
        {1990, "n:1990"}, {2100, "n:2100"}, {4990, "n:4990"}, {5100, "Script stack overflow"}};
    // The three ways reach the callee through a global, through a member of this, and through a
    // value kept in a local. The last needs a second local in each call, so it fills the stack at
    // about half the depth: 2 * 2490 = 4980 locals fit, while 2 * 2510 = 5020 do not.
    const struct
    {
        const char* name;
        const char* source;
        std::vector<Depth> depths;
    } ways[] = {
        {"global function",
         "rec(n) { if (n < 1) { return 0; } return 1 + rec(n - 1); }\n"
         "main(n) { return rec(n); }",
         one_local},
        {"method",
         "class C { object k;\n"
         "  down(n) { if (n < 1) { return 0; } return 1 + this.down(n - 1); } }\n"
         "main(n) { return C().down(n); }",
         one_local},
        {"function value in a local",
         "rec(n) { object f := rec; if (n < 1) { return 0; } return 1 + f(n - 1); }\n"
         "main(n) { return rec(n); }",
         {{2100, "n:2100"}, {2490, "n:2490"}, {2510, "Script stack overflow"}}},
    };
    for (const auto& way : ways) {
        // One machine serves all depths of a way, so each call starts from whatever the one before
        // it left behind.
        auto loaded = load(way.source);
        ASSERT_NE(loaded, nullptr) << way.name;
        for (const Depth& d : way.depths) {
            std::string result;
            try {
                // Each level adds 1 on the way back, so the result equals the depth only if every
                // call returned properly.
                result = describe(loaded->vm->call_function(idstring("main"), {ScriptValue(d.depth)}));
            } catch (const VMError& error) {
                // The error text takes the place of a result, so both outcomes go through the same
                // comparison below.
                result = error.what();
            }
            EXPECT_EQ(result, d.expected) << way.name << " " << d.depth;
            // The stacks belong to the class and not to one machine. Anything left on them would
            // take room from the following depths and shift the point where they overflow.
            EXPECT_EQ(ScriptVM::value_stack().size(), 0u) << way.name << " " << d.depth;
            EXPECT_EQ(ScriptVM::local_stack().size(), 0u) << way.name << " " << d.depth;
            // The call positions are emptied by hand and not checked, so any that a failed call
            // left cannot count against the next depth.
            ScriptVM::call_positions().set_size(0);
        }
    }
}

TEST(CompileAndRunErrors, ExportsAreTheGlobalFunctionsAndClasses)
{
    // The script declares one name of each kind: an import, a plain global, a function and a
    // class.
    auto loaded = load("import answer;\nobject g;\nf() { }\nclass C { }");
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(loaded->vm->has(idstring("f")));
    EXPECT_TRUE(loaded->vm->has(idstring("C")));
    // The plain global exists in the machine but is not offered to importers, unlike the function
    // and the class.
    EXPECT_FALSE(loaded->vm->has(idstring("g")));
    // All four names take a global slot, the import included, whether or not they are exported.
    EXPECT_EQ(loaded->vm->globals().size(), 4u);
    // The import is declared first and takes slot 0. It already holds 42 from the test library,
    // because load has run the top level.
    EXPECT_EQ(describe(loaded->vm->globals()[0]), "n:42");
}

} // namespace
} // namespace tvx::script
