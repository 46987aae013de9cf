/*
 * Checks what the Parser accepts, the exact errors it reports, and the instruction list it builds
 * before any bytes are generated. The two tables run sources through parse and look at the result
 * and the error text, while the listing tests parse a valid source and compare the text from dump.
 * The ParserState tests skip the grammar and call the scope, error, list and backpatch methods
 * directly on a parser with empty input. Each test builds its own scanner and parser, so no state
 * passes between them.
 */
#include "script/compiler/parser.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "script/compiler/compile_helpers.h"
#include "support/case_names.h"

namespace tvx::script {
namespace {

// Copies of the outcome, which stay valid after the parser local to parse is gone.
struct ParseResult
{
    bool ok;
    std::string errors;
};

// Runs the parser alone, without generating, so undeclared names do not count as errors. The
// default name is what puts "t.tsf" in front of the expected messages. A ScannerError is not
// caught here and would end the calling test.
ParseResult parse(const std::string& source, const std::string& name = "t.tsf")
{
    StringScanner scanner(source, name);
    Parser parser(scanner);
    bool ok = parser.parse();
    return {ok, parser.errors()};
}

// Returns the parser's instructions as text, one per line, each starting with a tab.
std::string listing(const std::string& source)
{
    StringScanner scanner(source);
    Parser parser(scanner);
    // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used in
    // a function that returns a string.
    EXPECT_TRUE(parser.parse()) << parser.errors();
    std::ostringstream out;
    parser.dump(out);
    return out.str();
}

struct MessageCase
{
    const char* source;
    // The whole error text, with the messages joined by newlines and no newline at the end.
    const char* errors;
};

class ParserMessages : public ::testing::TestWithParam<MessageCase>
{
};

// The comparison covers the whole text, so an extra message from error recovery or a missing one
// fails the case as surely as a wrong line number.
TEST_P(ParserMessages, FailWithTheMessagesAndLines)
{
    const MessageCase& c = GetParam();
    ParseResult result = parse(c.source);
    EXPECT_FALSE(result.ok) << c.source;
    EXPECT_EQ(result.errors, c.errors) << c.source;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParserMessages,
    ::testing::Values(
        MessageCase{"object a := 1;", "t.tsf(1):Global objects cannot have initializers."},
        MessageCase{"class C {\n object a := 1; }", "t.tsf(2):Class objects cannot have initializers."},
        MessageCase{"f() { for (k, k in m) { } }", "t.tsf(1):Variable name in for must be unique: \"k\""},
        MessageCase{"f() { for (k, v in m) { for (x in k) { } } }\ng() { for (k, k in m) { } }",
                    "t.tsf(2):Variable name in for must be unique: \"k\""},
        MessageCase{"import a.b.c, x.c;", "t.tsf(1):Identifier already imported"},
        MessageCase{"f() {\n x := this;\n}", "t.tsf(2):\"this\" can only be used from within a class"},
        MessageCase{"f(a, a) { }", "t.tsf(1):Can't name two parameters the same"},
        MessageCase{"f() { }\nf() { }", "t.tsf(2):Identifier f already declared"},
        MessageCase{"class C { }\nclass C { }", "t.tsf(2):Identifier C already declared (class)"},
        MessageCase{"f() { object a, a; }", "t.tsf(1):Can't name two objects the same \"a\""},
        MessageCase{"f() { a < b < c; }", "t.tsf:syntax error\nt.tsf(1):Non valid statement (token:<)"},
        MessageCase{"f() {\n x := 1\n y := 2;\n}",
                    "t.tsf:syntax error\nt.tsf(2):Non valid statement (token:y)\n"
                    "t.tsf(3):Non valid statement (token::=)\nt.tsf(3):Non valid statement (token:2)"},
        MessageCase{"f() {\n while x { }\n}",
                    "t.tsf:syntax error\nt.tsf(2):while: Expected \"( <test expression> )\""},
        MessageCase{"f() {\n for x { }\n}", "t.tsf:syntax error\nt.tsf(2):for: Expected (<id> in <expr>)"},
        MessageCase{"f() {\n if x { }\n}", "t.tsf:syntax error\nt.tsf(2):if: error in statement"},
        MessageCase{"f() {\n if (;) { }\n}", "t.tsf:syntax error\nt.tsf(2):Not a valid test expression"},
        MessageCase{"f() {\n x := a.;\n}", "t.tsf:syntax error\nt.tsf(2):Expected ID as member reference\n"
                                           "t.tsf(2):Non valid statement (token:})"},
        MessageCase{"f() { x := 1; ", "t.tsf:syntax error\nt.tsf(1):Non valid statement (token:)"},
        MessageCase{"f() x", "t.tsf:syntax error"},
        MessageCase{"import ;", "t.tsf:syntax error\nt.tsf(1):Import error, undefined error in ID list"},
        MessageCase{"class ;", "t.tsf:syntax error\nt.tsf(1):Undefined error while definine class"},
        MessageCase{"class C {\n x }",
                    "t.tsf:syntax error\nt.tsf(2):Undefined error while definine class body"},
        MessageCase{"f() { object ; }", "t.tsf:syntax error\nt.tsf(1):Error declaring objects"},
        MessageCase{"\n}", "t.tsf:syntax error\nt.tsf(2):Unexpected token"},
        MessageCase{"f() { }\n\nobject x;", "t.tsf:syntax error\nt.tsf(1):Unexpected token"},
        MessageCase{"f() {\n\n  1 := 2;\n}",
                    "t.tsf:syntax error\nt.tsf(3):Non valid statement (token:1)\n"
                    "t.tsf(3):Non valid statement (token::=)\nt.tsf(3):Non valid statement (token:2)"},
        MessageCase{"f() { x.number := 1; number := 2; }",
                    "t.tsf:syntax error\nt.tsf(1):Non valid statement (token:number)\n"
                    "t.tsf(1):Non valid statement (token::=)\nt.tsf(1):Non valid statement (token:2)"}),
    test_support::NumberAndText<&MessageCase::source>());

// Only a source, since the expected outcome is the same for the whole table: success and no
// messages.
struct AcceptCase
{
    const char* source;
};

class ParserAccepts : public ::testing::TestWithParam<AcceptCase>
{
};

TEST_P(ParserAccepts, EveryFormOfTheGrammar)
{
    ParseResult result = parse(GetParam().source);
    EXPECT_TRUE(result.ok) << GetParam().source << "\n" << result.errors;
    // Success alone is not enough, as the parser must not have recorded a message on the way
    // either.
    EXPECT_EQ(result.errors, "");
}

// Several cases mark the edge of a rule. Comparisons do not chain, so a < b < c fails in the table
// above while (a < b) = c passes here. The words number, string and boolean are accepted after a
// dot, though number cannot start a statement. A number may end in its point, as in 7., a function
// may call one declared after it, and an inner block may redeclare a parameter's name.
INSTANTIATE_TEST_SUITE_P(
    Table, ParserAccepts,
    ::testing::Values(
        AcceptCase{"// only a comment"}, AcceptCase{""},
        AcceptCase{"import a; import b.c, d.e.q;\nobject g, h;\nobject i;\nf() { }\nclass C { }"},
        AcceptCase{"f(a, b, c) { object x, y := a; object z; x := b; ; { object w; } }"},
        AcceptCase{"f(a) { while (a < 3) { a := a + 1; } }"},
        AcceptCase{"f(l) { for (x in l) { } for (k, v in l) { } for (x in x.items) { } }"},
        AcceptCase{"f(a) { if (a) { } if (a) { } else { } if (a) { } else if (not a) { } else { } }"},
        AcceptCase{"f(a) { return; } g(a) { return a; } h(a) { if (a) { return 1; } else { return 'x'; } }"},
        AcceptCase{"f(a, b, c) { a := (a or b and not c) = (b <> c); a := a < b; a := a <= b; a := a >= b; "
                   "a := a > b; a := a = b; a := a <> b; }"},
        AcceptCase{"f(a, b) { a := -a * b - -b / 2 % 3 + (a - b - 1); }"},
        AcceptCase{
            "f(a) { a := a.b.c(1, 'x', true, false, void).d().number.string.boolean; a.b(); a.b.c := 1; }"},
        AcceptCase{"f(a) { object x := a.x(a.y(), (a)); }"},
        AcceptCase{"class C { object x, y; m(a) { x := this; y := this.y; return x; } n() { m(1); } }"},
        AcceptCase{"object x;\nf() { g(); }\ng() { f(); x := 1; }"},
        AcceptCase{"f(a) { object b; { object a; a := b; } { object c; c := a; } }"},
        AcceptCase{"object x;\nf() { x := 12.5 + 7. + 0; }"},
        AcceptCase{"object x;\nf(a, b, c) { x := (a < b) = c; }"},
        AcceptCase{"object x;\nf(a, b) { x := not a = b; }"},
        AcceptCase{"object x;\nf() { x := \"\"\"raw\ntext\"\"\" + 'single' + \"double\"; }"}),
    test_support::NumberAndText<&AcceptCase::source>());

// The 488 statements that fit leave 12 of the 500 entries for the function around them and the
// statement being read. A grammar change that keeps more or fewer symbols on the stack moves this
// limit, and both numbers must then follow.
TEST(Parser, StackHoldsFiveHundredEntries)
{
    // Statements stay on the stack until their block closes.
    auto block = [](int statements) {
        std::string source = "f() {";
        for (int i = 0; i < statements; ++i)
            source += " x;";
        return source + " }";
    };
    ParseResult fits = parse(block(488));
    EXPECT_TRUE(fits.ok) << fits.errors;
    ParseResult overflow = parse(block(489));
    EXPECT_FALSE(overflow.ok);
    // The overflow is the only message, as the parser gives up at once and does not try to
    // recover.
    EXPECT_EQ(overflow.errors, "t.tsf:parser stack overflow");
}

// The 5000 parentheses and 3000 braces go far beyond the parser's 500 stack entries. In both cases
// parse has to return false, without a crash or an exception.
TEST(Parser, DeepNestingFailsCleanly)
{
    std::string parens(5000, '(');
    ParseResult result = parse("f() { x := " + parens + "1; }");
    EXPECT_FALSE(result.ok);
    std::string blocks;
    for (int i = 0; i < 3000; ++i)
        blocks += "{";
    ParseResult nested = parse("f() " + blocks);
    EXPECT_FALSE(nested.ok);
}

// A scanner error is thrown straight through parse instead of being added to the parser's
// messages, so callers have to catch it themselves. The reported line is 3, one after the line
// where the string opens.
TEST(Parser, ScannerErrorsLeaveParse)
{
    StringScanner scanner("f() {\n x := 'abc\n}", "s.tsf");
    Parser parser(scanner);
    try {
        parser.parse();
        // Reached only if parse returned normally, which would mean the exception was swallowed.
        ADD_FAILURE() << "no scanner error";
    } catch (const ScannerError& error) {
        EXPECT_STREQ(error.what(), "s.tsf(3): Can't have strings over multiple lines \" expected");
    }
}

// Targets are instruction indices counted from 0, so "bra 9" goes from index 6 to the final
// return. It skips the resize and the "push void" at 7 and 8, which leaves a + b as the result.
// Without the jump, void would be pushed on top of it.
TEST(Parser, FunctionInstructionsInOrder)
{
    // Resize parameters, resize locals (function scope), resize locals
    // (block scope), value a, value b, add, goto, resize locals (function
    // scope), push void, return; the goto targets the return.
    std::string text = listing("f(a, b) { return a + b; }");
    EXPECT_EQ(text, "\tresize_parameters\t2\n"
                    "\tresize_local\t2\n"
                    "\tresize_local\t2\n"
                    "\tpush\ta\t;local[0]\n"
                    "\tpush\tb\t;local[1]\n"
                    "\tadd\n"
                    "\tbra\t9\n"
                    "\tresize_local\t2\n"
                    "\tpush\tvoid\n"
                    "\treturn\n");
}

// An ampersand marks a name used as a target, as in &m, and its absence a value, as in g. The
// unknown h does not fail the parse and shows up only as an error note in the listing. A call used
// as a statement ends with a pop, because its result is not needed.
TEST(Parser, ListingNamesEveryResolution)
{
    std::string text = listing("object g;\nclass C { object m; f() { m := g; h := 1.5; x := \"s\"; } }\n"
                               "k(a) { a := not a; a.b(); }");
    EXPECT_NE(text.find("\tpush\t&m\t;&class[0]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tpush\tg\t;global[0]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tpush\t&h\t;error: h not found\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tpush\t1.5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tpush\t\"s\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tpush\t&a\t;&local[0]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tbrif\t"), std::string::npos) << text;
    EXPECT_NE(text.find("\tmember\t\"b\"\n\tcall\t0\n\tpop\n"), std::string::npos) << text;
}

// Names are bound at the point of use, against what has been declared so far. In the first source
// a binds to local 0, the outer object, and a binding to the later inner one would show a
// different index. In the second, b falls through to global 0.
TEST(Parser, InnerDeclarationsAfterAUseDoNotCaptureIt)
{
    // The assignment binds to the outer a: the inner one does not exist yet.
    std::string text = listing("f() { object a; { a := 1; object a; } }");
    EXPECT_NE(text.find("\tpush\t&a\t;&local[0]\n"), std::string::npos) << text;
    // A local used before its declaration in the same block is looked up as
    // a global instead.
    std::string later = listing("object b;\nf() { b := 1; object b; }");
    EXPECT_NE(later.find("\tpush\t&b\t;&global[0]\n"), std::string::npos) << later;
}

// One name may exist once per scope whatever its kind, so the second x is refused although its
// kind differs, and is accepted again inside a new block.
TEST(ParserState, DeclarationsScopesAndImports)
{
    StringScanner scanner("");
    Parser parser(scanner);
    EXPECT_TRUE(parser.declare(1, "x"));
    EXPECT_FALSE(parser.declare(3, "x"));
    parser.push_scope(Parser::SCOPE_BLOCK);
    EXPECT_TRUE(parser.declare(1, "x"));
    parser.pop_scope();
    // One pop more than there were pushes: the global scope stays in place and remains current.
    parser.pop_scope();
    EXPECT_EQ(parser.current_scope(), parser.global_scope());
    // Kind 5 declares a dotted name under its last part, here c. The name abc does not clash with
    // it because whole parts are compared, not endings, while q.c does.
    EXPECT_TRUE(parser.declare(5, "a.b.c"));
    EXPECT_TRUE(parser.declare(5, "abc"));
    EXPECT_FALSE(parser.declare(5, "q.c"));
    // The refused q.c is still listed among the imports but adds nothing to the names of the
    // global scope.
    EXPECT_EQ(parser.imports(), (std::vector<std::string>{"a.b.c", "abc", "q.c"}));
    EXPECT_EQ(parser.global_scope()->names, (std::vector<std::string>{"x", "c", "abc"}));
}

// Only a message equal to the one just before it is dropped. Of the four calls the second is lost,
// and the last counts again because another message stands between, which gives three.
TEST(ParserState, ReportDropsRepeatsInARow)
{
    StringScanner scanner("", "lib\\a.tsf");
    Parser parser(scanner);
    parser.report("syntax error");
    parser.report("syntax error");
    parser.report_at(12, "Non valid statement (token:x)");
    parser.report("syntax error");
    EXPECT_EQ(parser.error_count(), 3);
    EXPECT_EQ(parser.errors(), "lib\\a.tsf:syntax error\nlib\\a.tsf(12):Non valid statement (token:x)\n"
                               "lib\\a.tsf:syntax error");
}

// Freed list numbers are reused in last-in, first-out order, so 5 comes back before 3. Both had an
// entry when freed, and a reused list must come back empty or old jumps would be patched along
// with new ones.
TEST(ParserState, FreedListsComeBackLastFirstAndEmpty)
{
    StringScanner scanner("");
    Parser parser(scanner);
    std::vector<std::int32_t> lists;
    for (int i = 0; i < 6; ++i)
        lists.push_back(parser.new_list());
    parser.add_to_list(7, lists[3]);
    parser.add_to_list(8, lists[5]);
    parser.free_list(lists[3]);
    parser.free_list(lists[5]);
    EXPECT_EQ(parser.new_list(), lists[5]);
    EXPECT_EQ(parser.new_list(), lists[3]);
    EXPECT_TRUE(parser.list(lists[3]).empty());
    EXPECT_TRUE(parser.list(lists[5]).empty());
    parser.add_to_list(1, lists[0]);
    parser.add_to_list(2, lists[1]);
    // Merging puts the second list's entries into the first, returns the first and frees the
    // second, which is why the next new_list gives lists[1]. The number of the merged-in list must
    // not be used afterwards.
    EXPECT_EQ(parser.merge_lists(lists[0], lists[1]), lists[0]);
    EXPECT_EQ(parser.list(lists[0]), (std::set<std::int32_t>{1, 2}));
    EXPECT_EQ(parser.new_list(), lists[1]);
}

// A list collects the indices of gotos whose target is not known yet, and backpatch(1, list) then
// sets the target of each of them to 1.
TEST(ParserState, BackpatchFillsEveryListedGoto)
{
    StringScanner scanner("");
    Parser parser(scanner);
    std::int32_t list = parser.new_list();
    // Must come before the emit, because the count is then the index the goto is about to receive:
    // 0 here, and 2 for the second goto after the void.
    parser.add_to_list(parser.instruction_count(), list);
    parser.emit_goto(-1, 0);
    parser.emit_void();
    parser.add_to_list(parser.instruction_count(), list);
    parser.emit_goto(-1, 1);
    parser.backpatch(1, list);
    EXPECT_EQ(parser.instructions()[0]->as_goto_cond()->target, 1);
    EXPECT_EQ(parser.instructions()[2]->as_goto_cond()->target, 1);
    // The instruction between the gotos is not in the list. as_goto_cond gives null for it, so the
    // result has to be checked before a target is read.
    EXPECT_EQ(parser.instructions()[1]->as_goto_cond(), nullptr);
    EXPECT_NE(parser.instructions()[1]->as_command(), nullptr);
}

} // namespace
} // namespace tvx::script
