/*
 * Checks how script source text is split into tokens, which positions tokens carry, and which
 * messages malformed input throws. Two helpers drive the scanner to its end token: one through
 * current() and advance(), collecting kinds and texts, the other through scan(), turning a thrown
 * ScannerError into a string. Two tables of cases feed these helpers through parameterised tests.
 * The separate tests cover what a table row does not hold: positions, repeated reads, an embedded
 * zero character, the keyword table and a very long source name.
 */
#include "script/compiler/scanner.h"
#include "support/case_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tvx::script {
namespace {

struct Lexed
{
    std::int32_t kind;
    std::string text;
};

// Returns the tokens with the end token last. A ScannerError is not caught here, so it fails the
// calling test.
std::vector<Lexed> lex(const std::string& source)
{
    StringScanner scanner(source);
    std::vector<Lexed> out;
    // The bound stops a scanner that never reaches its end from hanging the test. After 1000
    // tokens the list is returned without an end token, which the callers' checks on the last kind
    // or the size then report.
    for (int guard = 0; guard < 1000; ++guard) {
        // The token is held by value, so advance() cannot change the kind and text recorded below.
        Scanner::Token token = scanner.current();
        scanner.advance();
        out.push_back({token.kind, token.text});
        if (token.kind == TOKEN_END)
            break;
    }
    return out;
}

// Gives the error's message, "no error" when the end token is reached, or "no end" after 1000
// tokens without one. An expected message therefore cannot match a run that did not throw.
std::string scan_error(const std::string& source, const std::string& name = std::string())
{
    StringScanner scanner(source, name);
    try {
        for (int guard = 0; guard < 1000; ++guard) {
            if (scanner.scan().kind == TOKEN_END)
                return "no error";
        }
    } catch (const ScannerError& error) {
        return error.what();
    }
    return "no end";
}

// The source becomes a std::string on its way to lex(), so it must not be null and is cut at its
// first zero character.
struct TokenCase
{
    const char* source;
    std::vector<Lexed> tokens; // without the end token
};

class ScannerTokens : public ::testing::TestWithParam<TokenCase>
{
};

TEST_P(ScannerTokens, GivesTheTokens)
{
    const TokenCase& c = GetParam();
    std::vector<Lexed> got = lex(c.source);
    // Stops the test here on an empty list, because back() and pop_back() need an element.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().kind, TOKEN_END);
    got.pop_back();
    // Must be an assertion that stops the test: the loop indexes both lists by the same i.
    ASSERT_EQ(got.size(), c.tokens.size()) << c.source;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, c.tokens[i].kind) << c.source << " token " << i;
        EXPECT_EQ(got[i].text, c.tokens[i].text) << c.source << " token " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScannerTokens,
    ::testing::Values(
        TokenCase{"a/b", {{TOKEN_ID, "a"}, {'/', "/"}, {TOKEN_ID, "b"}}},
        TokenCase{"a//b\nc", {{TOKEN_ID, "a"}, {TOKEN_ID, "c"}}},
        TokenCase{"a // comment at the end", {{TOKEN_ID, "a"}}},
        TokenCase{"x<>y", {{TOKEN_ID, "x"}, {TOKEN_NE, "<>"}, {TOKEN_ID, "y"}}},
        TokenCase{"a<=b", {{TOKEN_ID, "a"}, {TOKEN_LE, "<="}, {TOKEN_ID, "b"}}},
        TokenCase{"a< =b", {{TOKEN_ID, "a"}, {TOKEN_LT, "<"}, {TOKEN_EQ, "="}, {TOKEN_ID, "b"}}},
        TokenCase{"a>=b>c",
                  {{TOKEN_ID, "a"}, {TOKEN_GE, ">="}, {TOKEN_ID, "b"}, {TOKEN_GT, ">"}, {TOKEN_ID, "c"}}},
        TokenCase{"a:=b:c",
                  {{TOKEN_ID, "a"}, {TOKEN_ASSIGN, ":="}, {TOKEN_ID, "b"}, {':', ":"}, {TOKEN_ID, "c"}}},
        TokenCase{"1.5.2", {{TOKEN_NUMBER, "1.5"}, {'.', "."}, {TOKEN_NUMBER, "2"}}},
        TokenCase{"12 7. .5", {{TOKEN_NUMBER, "12"}, {TOKEN_NUMBER, "7."}, {'.', "."}, {TOKEN_NUMBER, "5"}}},
        TokenCase{"If TRUE true false _x9",
                  {{TOKEN_ID, "If"},
                   {TOKEN_ID, "TRUE"},
                   {TOKEN_BOOL, "true"},
                   {TOKEN_BOOL, "false"},
                   {TOKEN_ID, "_x9"}}},
        TokenCase{
            "if else object number string boolean import return and or not class void this while for in",
            {{TOKEN_IF, "if"},
             {TOKEN_ELSE, "else"},
             {TOKEN_OBJECT, "object"},
             {TOKEN_NUMBER_TYPE, "number"},
             {TOKEN_STRING_TYPE, "string"},
             {TOKEN_BOOLEAN_TYPE, "boolean"},
             {TOKEN_IMPORT, "import"},
             {TOKEN_RETURN, "return"},
             {TOKEN_AND, "and"},
             {TOKEN_OR, "or"},
             {TOKEN_NOT, "not"},
             {TOKEN_CLASS, "class"},
             {TOKEN_VOID, "void"},
             {TOKEN_THIS, "this"},
             {TOKEN_WHILE, "while"},
             {TOKEN_FOR, "for"},
             {TOKEN_IN, "in"}}},
        TokenCase{"%(),*+-.;{}=",
                  {{'%', "%"},
                   {'(', "("},
                   {')', ")"},
                   {',', ","},
                   {'*', "*"},
                   {'+', "+"},
                   {'-', "-"},
                   {'.', "."},
                   {';', ";"},
                   {'{', "{"},
                   {'}', "}"},
                   {TOKEN_EQ, "="}}},
        // Comments: nesting, pairs of characters, and the five-asterisk case.
        TokenCase{"/****/ a", {{TOKEN_ID, "a"}}}, TokenCase{"/*****/ a */ b", {{TOKEN_ID, "b"}}},
        TokenCase{"/* a /* b */ c */ d", {{TOKEN_ID, "d"}}},
        // Strings.
        TokenCase{"\"\"", {{TOKEN_STRING, ""}}}, TokenCase{"\"\"\"\"\"\"", {{TOKEN_STRING, ""}}},
        TokenCase{"\"\"\"a\"b\"\"\"", {{TOKEN_STRING, "a\"b"}}},
        TokenCase{"\"\"\"x\n\\y\"\"z\"\"\"", {{TOKEN_STRING, "x\n\\y\"\"z"}}},
        TokenCase{"'it\\'s'", {{TOKEN_STRING, "it's"}}},
        TokenCase{"''x", {{TOKEN_STRING, ""}, {TOKEN_ID, "x"}}},
        TokenCase{"\"\"x", {{TOKEN_STRING, ""}, {TOKEN_ID, "x"}}},
        TokenCase{"\"a\\\"b\\\\c\\nd\\re\\tf\"", {{TOKEN_STRING, "a\"b\\c\nd\re\tf"}}},
        TokenCase{"'a\"b'", {{TOKEN_STRING, "a\"b"}}}),
    test_support::NumberAndText<&TokenCase::source>());

TEST(Scanner, CountsLinesAndColumns)
{
    StringScanner scanner("a\n  bc\n\n d");
    Scanner::Token a = scanner.scan();
    Scanner::Token bc = scanner.scan();
    Scanner::Token d = scanner.scan();
    Scanner::Token end = scanner.scan();
    EXPECT_EQ(a.line, 1);
    EXPECT_EQ(a.column, 1);
    EXPECT_EQ(bc.line, 2);
    EXPECT_EQ(bc.column, 3);
    EXPECT_EQ(d.line, 4);
    EXPECT_EQ(d.column, 2);
    EXPECT_EQ(end.kind, TOKEN_END);
    EXPECT_EQ(end.text, "");
}

TEST(Scanner, CurrentReadsOnceAndAdvanceMovesOn)
{
    StringScanner scanner("x y");
    EXPECT_EQ(scanner.current().text, "x");
    EXPECT_EQ(scanner.current().text, "x");
    scanner.advance();
    EXPECT_EQ(scanner.current().text, "y");
    scanner.advance();
    EXPECT_EQ(scanner.current().kind, TOKEN_END);
    // Advancing past the end is allowed and leaves the end token current.
    scanner.advance();
    EXPECT_EQ(scanner.current().kind, TOKEN_END);
}

TEST(Scanner, ZeroCharacterEndsTheSource)
{
    // The explicit length keeps the zero and the "b" in the string; without it the literal would
    // stop after "a" and the test would prove nothing.
    std::string source("a\0b", 3);
    std::vector<Lexed> got = lex(source);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "a");
    EXPECT_EQ(got[1].kind, TOKEN_END);
}

// The seventeen words of the long keyword case plus "true" and "false", which share one kind, make
// nineteen. Adding a keyword means changing this count. Lookup is case-sensitive, so "If" is
// absent.
TEST(Scanner, KeywordTableHoldsTheNineteenKeywords)
{
    EXPECT_EQ(keyword_table.size(), 19u);
    EXPECT_EQ(keyword_table.at("true"), TOKEN_BOOL);
    EXPECT_EQ(keyword_table.at("in"), TOKEN_IN);
    EXPECT_EQ(keyword_table.count("If"), 0u);
}

// An empty name leaves the message starting at the parenthesised line number.
struct ErrorCase
{
    const char* source;
    const char* name;
    const char* text;
};

class ScannerErrors : public ::testing::TestWithParam<ErrorCase>
{
};

TEST_P(ScannerErrors, ThrowTheMessageWithNameAndLine)
{
    const ErrorCase& c = GetParam();
    EXPECT_EQ(scan_error(c.source, c.name), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScannerErrors,
    ::testing::Values(ErrorCase{"\n\n\n\n\n\n\r", "lib\\a.tsf", "lib\\a.tsf(7): Unrecognized token"},
                      ErrorCase{"\n\n\n\n\n\n#", "", "(7): Unrecognized token"},
                      ErrorCase{"a [", "", "(1): Unrecognized token"},
                      ErrorCase{"\xC3\xA9", "", "(1): Unrecognized token"},
                      ErrorCase{"/* never closed", "f", "f(1): Unexpected end of file - */ expected"},
                      ErrorCase{"/*****/ a", "f", "f(1): Unexpected end of file - */ expected"},
                      ErrorCase{"\"\"\"abc\"\"", "", "(1): Unexpected end of file - \"\"\" expected"},
                      ErrorCase{"\"abc", "", "(1): Unexpected end of file - \" expected"},
                      ErrorCase{"'abc", "", "(1): Unexpected end of file - \" expected"},
                      ErrorCase{"\"ab\ncd\"", "", "(2): Can't have strings over multiple lines \" expected"},
                      ErrorCase{"'ab\ncd'", "", "(2): Can't have strings over multiple lines \" expected"},
                      ErrorCase{"\"a\\q\"", "", "(1): Unrecognized escape sequence \"\\q\""},
                      ErrorCase{"'a\\\"'", "", "(1): Unrecognized escape sequence \"\\\"\""},
                      ErrorCase{"\"a\\'\"", "", "(1): Unrecognized escape sequence \"\\'\""},
                      ErrorCase{"\"a\\", "", "(1): Unrecognized escape sequence \"\\"}),
    test_support::NumberAndText<&ErrorCase::text>());

// Comparing the full message shows that a 1000-character name is not shortened and does not push
// out the text after it.
TEST(Scanner, LongSourceNamesAreKeptWhole)
{
    std::string name(1000, 'n');
    std::string message = scan_error("#", name);
    EXPECT_EQ(message, name + "(1): Unrecognized token");
}

} // namespace
} // namespace tvx::script
