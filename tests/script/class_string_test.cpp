/*
 * Checks the script string type through script values: conversions, operators, character and
 * search methods, formatting, counting up, replacing and byte encodings. Most checks build a value
 * with str and reach a method with call, which looks up the member by name and invokes it, the way
 * a script would. A few go to the shared ClassString instance instead, handing it a value's
 * payload, to test operators or to read the state of a table entry. Errors are compared by their
 * exact text, so changing a message in the string type breaks the tests here.
 */
#include "script/class_string.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "script/class_number.h"
#include "script/library.h"
#include "support/script_error_text.h"

namespace tvx::script {
namespace {

ScriptValue str(const std::string& s)
{
    return ScriptValue(s);
}

// Looks up the method as a member of the text and invokes the value that comes back, so the lookup
// is tested along with the method.
ScriptValue call(const ScriptValue& text, const char* method, ScriptValueVector args = {})
{
    return text.member(idstring(method)).invoke(args);
}

using test_support::error_text;

TEST(ClassStringTest, ConversionsAndOperators)
{
    // Only the empty text and the exact word "false" are checked as false. The comparison minds
    // case, so "False" is true.
    EXPECT_FALSE(str("").to_boolean());
    EXPECT_FALSE(str("false").to_boolean());
    EXPECT_TRUE(str("False").to_boolean());
    // Empty text counts as 0, while text without a number at its start gives -1, blanks alone
    // included.
    EXPECT_EQ(str("").to_number(), 0.0f);
    EXPECT_EQ(str("abc").to_number(), -1.0f);
    EXPECT_EQ(str("   ").to_number(), -1.0f);
    // Leading blanks are skipped and whatever follows the number is ignored.
    EXPECT_EQ(str("  2.5xyz").to_number(), 2.5f);
    EXPECT_EQ(str("-3").to_number(), -3.0f);

    ClassString* type = ClassString::instance();
    const ScriptValue ab = str("ab");
    EXPECT_EQ(type->add(ab.payload(), ScriptValue(3)).to_string(), "ab3");
    // The repeat count is cut to a whole number, so 3.9 gives three copies, and a negative count
    // gives an empty text.
    EXPECT_EQ(type->multiply(ab.payload(), ScriptValue(3.9f)).to_string(), "ababab");
    EXPECT_EQ(type->multiply(ab.payload(), ScriptValue(-1)).to_string(), "");
    // The order is alphabetical and not by length: "ab" comes before "abc" as its prefix, but "b"
    // comes after "abc" although it is shorter.
    EXPECT_TRUE(str("ab").less(str("abc")));
    EXPECT_FALSE(str("b").less(str("abc")));
    EXPECT_EQ(str("x").type_name(), "<string>");
    EXPECT_EQ(str("x").member(idstring("type_string")).to_string(), "<string>");
    EXPECT_EQ(error_text([&] { type->subtract(ab.payload(), ScriptValue(1)); }),
              "Operator <string> - <number> does not exist!");
}

TEST(ClassStringTest, IdstringStringsFillTheirTextLazily)
{
    const idstring id("lazy_name");
    const ScriptValue s(id);
    // State 1 is an entry made from an idstring whose text has not been fetched yet. Comparing it
    // with another string needs the text, and afterwards the state is 2.
    EXPECT_EQ(ClassString::instance()->table()[s.payload()].state, 1u);
    EXPECT_EQ(s.to_idstring(), id);
    EXPECT_TRUE(s.equals(str("lazy_name")));
    EXPECT_EQ(ClassString::instance()->table()[s.payload()].state, 2u);

    const ScriptValue t = str("fresh text");
    // State 0 is the opposite case, an entry with text but no idstring yet. Asking for the
    // idstring computes it and leads to the same state 2.
    EXPECT_EQ(ClassString::instance()->table()[t.payload()].state, 0u);
    EXPECT_EQ(t.to_idstring(), idstring("fresh text"));
    EXPECT_EQ(ClassString::instance()->table()[t.payload()].state, 2u);
}

TEST(ClassStringTest, CharacterOperationsCountSixteenBitUnits)
{
    const ScriptValue two = str("\xC3\xA9\xC3\xA8"); // two two-byte characters
    EXPECT_EQ(two.member(idstring("size")).to_number(), 2.0f);
    // Positions count characters and not bytes: the second character starts at byte 2 but has
    // index 1.
    EXPECT_EQ(call(two, "index", {str("\xC3\xA8")}).to_number(), 1.0f);
    // Empty text is found at the start, and -1 stands for text that is not found.
    EXPECT_EQ(call(two, "index", {str("")}).to_number(), 0.0f);
    EXPECT_EQ(call(two, "index", {str("q")}).to_number(), -1.0f);

    const ScriptValue abc = str("abc");
    EXPECT_EQ(call(abc, "substring", {ScriptValue(1)}).to_string(), "bc");
    // A start past the end gives an empty text here, whereas calling the string itself with such a
    // position throws, as shown below.
    EXPECT_EQ(call(abc, "substring", {ScriptValue(5)}).to_string(), "");
    EXPECT_EQ(call(abc, "substring", {ScriptValue(0), ScriptValue(2)}).to_string(), "ab");
    // A length of -1 means up to the end of the text.
    EXPECT_EQ(call(abc, "substring", {ScriptValue(1), ScriptValue(-1)}).to_string(), "bc");
    EXPECT_EQ(error_text([&] { call(abc, "substring"); }), "substring requires 1 or two arguments");
    // A negative start is refused with a C++ exception and not clamped to 0.
    EXPECT_THROW(call(abc, "substring", {ScriptValue(-1)}), std::out_of_range);

    // Calling a string takes a start and an optional length, as substring does. The start is cut
    // to a whole number, so 1.9 acts as 1, and without arguments the whole text comes back.
    EXPECT_EQ(abc.invoke({ScriptValue(1.9f)}).to_string(), "bc");
    EXPECT_EQ(abc.invoke({ScriptValue(1), ScriptValue(1)}).to_string(), "b");
    EXPECT_EQ(abc.invoke({}).to_string(), "abc");
    try {
        // Position 5 is past the three characters of "abc". The message is compared too, so the
        // exception's text must stay as it is.
        abc.invoke({ScriptValue(5)});
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid string position");
    }
    // A sequence cut off by the end of the text still counts as one unit.
    EXPECT_EQ(str("a\xE2\x82").member(idstring("size")).to_number(), 2.0f);
}

TEST(ClassStringTest, SearchAndTrim)
{
    const ScriptValue s = str("hello world");
    EXPECT_TRUE(call(s, "contains", {str("o w")}).to_boolean());
    EXPECT_TRUE(call(s, "contains", {str("")}).to_boolean());
    EXPECT_FALSE(call(s, "contains", {str("x")}).to_boolean());
    EXPECT_TRUE(call(s, "beginswith", {str("hell")}).to_boolean());
    // A text shorter than the prefix or suffix asked for has to give false without reading outside
    // itself.
    EXPECT_FALSE(call(str("he"), "beginswith", {str("hell")}).to_boolean());
    EXPECT_TRUE(call(s, "endswith", {str("world")}).to_boolean());
    EXPECT_FALSE(call(str("ld"), "endswith", {str("world")}).to_boolean());
    // Blanks, tabs and line ends go from both ends, while the blank between x and y stays.
    EXPECT_EQ(call(str(" \t\r\nx y\n "), "strip").to_string(), "x y");
    EXPECT_EQ(call(str(" \t "), "strip").to_string(), "");
    EXPECT_EQ(call(str("aBc1"), "toupper").to_string(), "ABC1");
    // Only the ASCII letters change case; the two bytes of the accented capital come back as they
    // were.
    EXPECT_EQ(call(str("AbC\xC3\x89"), "tolower").to_string(), "abc\xC3\x89");
    EXPECT_TRUE(str("3.5").member(idstring("good_number")).to_boolean());
    EXPECT_FALSE(str("x3").member(idstring("good_number")).to_boolean());
    // This calls the method on the type directly, and the error has to name both the method and
    // the type.
    EXPECT_EQ(error_text([&] { s.type()->call_method(s.payload(), idstring("nope"), {}); }),
              "cannot find method nope in type <string>");
}

TEST(ClassStringTest, MethodsWithRequiredArgumentsFailWithoutThem)
{
    const ScriptValue s = str("text");
    // Each of these methods needs one argument, and the error ends with the name of the method
    // that was called.
    for (const char* method : {"contains", "index", "beginswith", "endswith", "xor"}) {
        EXPECT_EQ(error_text([&] { call(s, method); }), std::string("To few arguments to: ") + method);
    }
    // replace needs both a pattern and a replacement, so one argument is still too few.
    EXPECT_EQ(error_text([&] { call(s, "replace", {str("t")}); }), "To few arguments to: replace");
}

TEST(ClassStringTest, Format)
{
    const ScriptValue fmt = str("%5.1f|%-4d|%s");
    EXPECT_EQ(call(fmt, "format", {ScriptValue(3.14159f), ScriptValue(7), str("x")}).to_string(),
              "  3.1|7   |x");
    // %d cuts toward zero, so -2.7 prints as -2 and not -3.
    EXPECT_EQ(call(str("%d"), "format", {ScriptValue(-2.7f)}).to_string(), "-2");
    // Without a precision %f prints no decimals and rounds: 2.25 gives 2 and 2.75 gives 3. This
    // differs from the six decimals of C's printf.
    EXPECT_EQ(call(str("%f %f"), "format", {ScriptValue(2.25f), ScriptValue(2.75f)}).to_string(), "2 3");
    EXPECT_EQ(call(str("%.2f"), "format", {ScriptValue(2.25f)}).to_string(), "2.25");
    EXPECT_EQ(call(str("100%%"), "format").to_string(), "100%");
    // A percent sign at the very end is dropped, and in the next check a surplus argument is
    // ignored. An unknown conversion or a missing argument is an error.
    EXPECT_EQ(call(str("a%"), "format").to_string(), "a");
    EXPECT_EQ(call(str("%s"), "format", {str("a"), str("b")}).to_string(), "a");
    EXPECT_EQ(error_text([&] { call(str("%q"), "format", {ScriptValue(1)}); }), "String formatting error.");
    EXPECT_EQ(error_text([&] { call(str("%d"), "format"); }), "String formatting error.");
}

TEST(ClassStringTest, Next)
{
    // The text counts up like an odometer. In "Az9" the 9 wraps to 0 and carries, z wraps to a and
    // carries, and A becomes B, giving "Ba0". A carry out of the front adds a character of the
    // same kind, so "9" gives "00" and "zz" gives "aaa". A character outside letters and digits
    // stops the carry, and the new character goes in right after it, as in "a-9" to "a-00".
    struct Case
    {
        const char* in;
        const char* out;
    } cases[] = {{"", "0"},     {"0", "1"},    {"9", "00"},   {"Az9", "Ba0"}, {"az", "ba"},
                 {"zz", "aaa"}, {"ZZ", "AAA"}, {"a-", "a-0"}, {"a-9", "a-00"}};
    for (const Case& c : cases) {
        EXPECT_EQ(ClassString::next(c.in), c.out) << c.in;
        EXPECT_EQ(call(str(c.in), "next").to_string(), c.out);
    }
}

// A native callable that brackets its argument.
class Bracketer : public LibraryHelper
{
  public:
    std::string type_name() override { return "<Bracketer>"; }
    MemberTable* member_set() override { return nullptr; }
    ScriptValue call(const ScriptValueVector& args) override
    {
        // Counting the calls lets the test see that the replacement runs once for each match.
        ++calls;
        std::string text = "[";
        // at(0) throws when the replacement is called without an argument, so a missing match text
        // cannot go unnoticed.
        text += args.at(0).to_string();
        text += ']';
        return ScriptValue(text);
    }
    int calls = 0;
};

TEST(ClassStringTest, Replace)
{
    EXPECT_EQ(call(str("abcab"), "replace", {str("ab"), str("x")}).to_string(), "xcx");
    Bracketer bracketer;
    // The value is built from a pointer to the local object, which is declared first and therefore
    // outlives it.
    const ScriptValue f(&bracketer);
    // The star matches the text between its neighbours, and a callable gets just that part: "<b>"
    // calls it with "b". The last "<" has no ">" after it and stays as it is.
    EXPECT_EQ(call(str("a<b>c<de>f<g"), "replace", {str("<*>"), f}).to_string(), "a[b]c[de]f<g");
    EXPECT_EQ(bracketer.calls, 2);
    // A plain text replaces the whole match, with the characters around the star included.
    EXPECT_EQ(call(str("x=1;y=2;"), "replace", {str("=*;"), str(":")}).to_string(), "x:y:");
    EXPECT_EQ(error_text([&] { call(str("abc"), "replace", {str("*"), str("x")}); }), "Empty pattern");
}

TEST(ClassStringTest, ByteEncodings)
{
    const std::string bytes("\x4A\x40", 2);
    // The odd digit at the end is taken as the high half of a byte, so "4a4" gives 4A and 40. In
    // "4A4g" below, the g counts as 0 with the same result.
    EXPECT_EQ(call(str("4a4"), "fromhex").to_string(), bytes);
    EXPECT_EQ(call(str(bytes), "tohex").to_string(), "4a40");
    EXPECT_EQ(call(str("4A4g"), "fromhex").to_string(), bytes);

    const std::string text = "Key\x00\xFF text";
    const ScriptValue t = str(text);
    const std::string self_xor = call(t, "xor", {t}).to_string();
    EXPECT_EQ(self_xor, std::string(text.size(), '\0'));
    // Applying the same key a second time undoes the first.
    EXPECT_EQ(call(call(t, "xor", {str("k3")}), "xor", {str("k3")}).to_string(), text);
    EXPECT_EQ(call(t, "xor", {str("")}).to_string(), text);

    // Every byte value occurs once, so the round trip covers the whole range.
    const std::string all = [] {
        std::string s;
        for (int i = 0; i < 256; ++i) {
            s.push_back(static_cast<char>(i));
        }
        return s;
    }();
    const ScriptValue white = call(str(all), "whiteout");
    const std::string w = white.to_string();
    // Four blank characters can tell four values apart, which is two bits each, so a byte takes
    // four of them and 256 bytes take 1024.
    EXPECT_EQ(w.size(), 1024u);
    EXPECT_EQ(w.find_first_not_of(" \t\r\n"), std::string::npos);
    EXPECT_EQ(call(white, "whitein").to_string(), all);
    // A partial group counts its missing characters as 0.
    EXPECT_EQ(call(str("\t"), "whitein").to_string().size(), 1u);
}

} // namespace
} // namespace tvx::script
