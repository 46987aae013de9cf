/*
 * Pins the string helpers by tables of inputs and results: number formatting, lookups, path
 * handling, wildcards, splitting, UTF-8 conversion, MD5 and a triangle normal. The cases are
 * largely independent calls; MD5 is the exception, since its object carries state from one piece
 * of text to the next. Many rows fix edge cases that callers may rely on, such as empty input,
 * missing separators and malformed bytes.
 */
#include "utility/string_utils.h"

#include <climits>
#include <gtest/gtest.h>
#include <stdexcept>

using tvx::MD5;

namespace {

TEST(StringUtils, IntToStringCoversTheWholeRange)
{
    EXPECT_EQ(int_to_string(-120), "-120");
    EXPECT_EQ(int_to_string(0), "0");
    EXPECT_EQ(int_to_string(INT_MAX), "2147483647");
    // INT_MIN has no positive counterpart in an int, so a conversion that simply negates its
    // argument would overflow here.
    EXPECT_EQ(int_to_string(INT_MIN), "-2147483648");
}

TEST(StringUtils, IndexLookups)
{
    uintptr_t values[] = {5, 7, 7};
    // With duplicates the first index wins; -1 means not found, also for a count of 0.
    EXPECT_EQ(find_pointer_index(7, values, 3), 1);
    EXPECT_EQ(find_pointer_index(9, values, 3), -1);
    EXPECT_EQ(find_pointer_index(5, values, 0), -1);
    const char* strings[] = {"ab", "abc", "abc"};
    EXPECT_EQ(find_string_index("abc", strings, 3), 1);
    EXPECT_EQ(find_string_index("a", strings, 3), -1);
    const char* patterns[] = {"*.tsf", "u_*.xml"};
    // Here the array holds the patterns and the single text is matched against each; the result is
    // a pattern's index.
    EXPECT_EQ(find_matching_pattern("u_tank.xml", patterns, 2), 1);
    EXPECT_EQ(find_matching_pattern("u_tank.txt", patterns, 2), -1);
}

struct NormalizeCase
{
    const char* path;
    bool add_trailing;
    bool keep_leading;
    const char* expected;
};

TEST(StringUtils, NormalizePath)
{
    // ASCII letters become lower case, both slashes become a backslash, and a run of them becomes
    // one. Leading separators are dropped unless keep_leading is set, and then one remains. A lone
    // "/" is both leading and trailing, so it survives only when both flags are set, while an
    // empty path stays empty even then.
    const NormalizeCase cases[] = {
        {"/Data//Units/", true, false, "data\\units\\"},
        {"/Data//Units/", false, false, "data\\units"},
        {"\\\\server\\Share", false, true, "\\server\\share"},
        {"\\\\server\\Share", true, false, "server\\share\\"},
        {"", true, true, ""},
        {"/", false, true, ""},
        {"/", true, true, "\\"},
        {"A\xC3\x84.TXT", false, false, "a\xC3\x84.txt"}, // bytes above 127 stay
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_path(c.path, c.add_trailing, c.keep_leading), c.expected) << c.path;
}

TEST(StringUtils, PathParts)
{
    // The directory keeps its final separator, so it and the file name add up to the whole path
    // again.
    EXPECT_EQ(directory_part("a/b/c.xml"), "a/b/");
    EXPECT_EQ(file_name_part("a/b\\c.xml"), "c.xml");
    EXPECT_EQ(strip_extension("a/b/c.xml"), "a/b/c");
    EXPECT_EQ(file_extension("a/b/c.xml"), "xml");
    // Without a separator both parts are the whole text, so a caller can't tell from the directory
    // part alone that there was none.
    EXPECT_EQ(directory_part("name"), "name");
    EXPECT_EQ(file_name_part("name"), "name");
    EXPECT_EQ(strip_extension("name"), "name");
    EXPECT_EQ(file_extension("name"), "");
    EXPECT_EQ(strip_extension("dir.d/name"), "dir");
    EXPECT_EQ(join_path("", "x"), "x");
    // A backslash is added only when the directory is not empty and does not already end in a
    // separator.
    EXPECT_EQ(join_path("dir", "x"), "dir\\x");
    EXPECT_EQ(join_path("dir/", "x"), "dir/x");
}

TEST(StringUtils, WildcardMatchUsesOnlyTheFirstStar)
{
    EXPECT_TRUE(wildcard_match("u_tank.xml", "u_*.xml"));
    // The star may stand for nothing at all.
    EXPECT_TRUE(wildcard_match("u_.xml", "u_*.xml"));
    EXPECT_FALSE(wildcard_match("U_TANK.XML", "u_*.xml"));
    EXPECT_FALSE(wildcard_match("u_.xm", "u_*.xml"));
    EXPECT_TRUE(wildcard_match("a*b", "a*b"));
    // The first star splits the pattern into the prefix "a" and the suffix "x*b". "ax*b" has both,
    // but "axyb" does not end in "x*b".
    EXPECT_TRUE(wildcard_match("ax*b", "a*x*b")); // second star is a character
    EXPECT_FALSE(wildcard_match("axyb", "a*x*b"));
    EXPECT_TRUE(wildcard_match("same", "same"));
    EXPECT_FALSE(wildcard_match("Same", "same"));
}

TEST(StringUtils, SplitString)
{
    struct Case
    {
        const char* text;
        const char* separator;
        bool keep_empty;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"a,,b", ",", false, {"a", "b"}},
        {"a,,b", ",", true, {"a", "", "b"}},
        {"a,", ",", false, {"a"}},
        {"a,", ",", true, {"a", ""}},
        {"", ",", false, {}},
        {"", ",", true, {""}},
        {"*.tsf;*.txe", ";", false, {"*.tsf", "*.txe"}},
        {"a<>b<>", "<>", true, {"a", "b", ""}},
    };
    for (const auto& c : cases) {
        // The earlier entry shows that pieces are appended and the caller's contents are kept.
        std::vector<std::string> out{"kept"};
        split_string(out, c.text, c.separator, c.keep_empty);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, expected) << c.text << " keep_empty=" << c.keep_empty;
    }
}

TEST(StringUtils, SplitStringRefusesAnEmptySeparator)
{
    std::vector<std::string> out;
    // An empty separator is found at every position, so it marks no place to cut.
    EXPECT_THROW(split_string(out, "abc", "", true), std::invalid_argument);
}

// The file layer's conversions take string views. The script strings' own
// utf8_to_wstring (one unit per code point) takes std::string and wins for a
// std::string argument wherever both headers are seen, so the texts here are
// passed as views.
TEST(StringUtils, Utf8RoundTrip)
{
    std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"; // a, e-acute, euro, emoji, z
    std::u16string wide = tvx::utf8_to_wstring(text);
    // The four characters before z take one, two, three and four bytes. The emoji is U+1F600,
    // beyond 16 bits, so it becomes a surrogate pair: 0xF600 remains after subtracting 0x10000,
    // its upper ten bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
    EXPECT_EQ(wide, (std::u16string{u'a', u'\u00e9', u'\u20ac', char16_t(0xD83D), char16_t(0xDE00), u'z'}));
    EXPECT_EQ(tvx::wstring_to_utf8(std::u16string_view(wide)), text);
    EXPECT_EQ(tvx::wstring_to_utf8(wide.c_str()), text);
}

TEST(StringUtils, MalformedUtf8EndsAndIsReplaced)
{
    const char16_t bad = 0xFFFD;
    struct Case
    {
        std::string text;
        std::u16string wide;
    };
    // Each malformed sequence becomes one replacement character, however many bytes it has, and
    // reading goes on after it. Some literals are split because a hex escape takes in all hex
    // digits that follow: "\xFFb" would be read as a single escape.
    const Case cases[] = {
        {"\x80", {bad}}, // continuation byte first
        {"a\xFF"
         "b",
         {u'a', bad, u'b'}}, // byte that starts nothing
        {"\xC3", {bad}},     // truncated at the end
        {"\xE2\x82", {bad}}, // truncated three-byte sequence
        {"\xC3"
         "a",
         {bad, u'a'}},               // next byte is no continuation
        {"\xC0\x80", {bad}},         // overlong zero
        {"\xED\xA0\x80", {bad}},     // encoded surrogate
        {"\xF4\x90\x80\x80", {bad}}, // beyond U+10FFFF
    };
    for (const auto& c : cases)
        EXPECT_EQ(tvx::utf8_to_wstring(std::string_view(c.text)), c.wide);
}

TEST(StringUtils, Md5MatchesTheStandardVectors)
{
    struct Case
    {
        std::string text;
        const char* hex;
    };
    // The last text has 80 characters, more than one 64-byte MD5 block, so it also covers carrying
    // state between blocks.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        MD5 md5;
        md5.md5_of_string(c.text);
        EXPECT_EQ(md5.md5_hex_digest(), c.hex) << c.text;
    }
    // Pieces added one by one give the same digest as the whole.
    MD5 pieces;
    // md5_of_string begins a digest that the update calls extend, so it has to come first.
    pieces.md5_of_string("message ");
    pieces.md5_update_bytes("dig", 3);
    pieces.md5_update_string("est");
    std::string digest = pieces.md5_digest();
    ASSERT_EQ(digest.size(), 16u);
    // The raw digest has 16 bytes, and its first and last match the hex text for "message digest"
    // above. The cast matters because char may be signed.
    EXPECT_EQ(uint8_t(digest[0]), 0xf9);
    EXPECT_EQ(uint8_t(digest[15]), 0xd0);
}

struct V3
{
    float x, y, z;
};

TEST(StringUtils, TriangleUnitNormal)
{
    const float ccw[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    // The nines are there so that a component left unwritten is noticed.
    V3 n{9, 9, 9};
    triangle_unit_normal(ccw, n);
    EXPECT_EQ(n.x, 0.0f);
    EXPECT_EQ(n.y, 0.0f);
    // The edges along x and y have the cross product +z, so the function's normal points the
    // opposite way: vertices that run counter-clockwise as seen from +z give -1.
    EXPECT_EQ(n.z, -1.0f);
    const float same[9] = {1, 2, 3, 1, 2, 3, 1, 2, 3};
    triangle_unit_normal(same, n);
    // A triangle without area has no direction; the result is zero rather than the NaN a division
    // by zero length would give.
    EXPECT_EQ(n.z, 0.0f);
    const float line[9] = {0, 0, 0, 1, 1, 1, 2, 2, 2};
    triangle_unit_normal(line, n);
    EXPECT_EQ(n.x, 0.0f);
    EXPECT_EQ(n.y, 0.0f);
    EXPECT_EQ(n.z, 0.0f);
    const float scaled[9] = {0, 0, 0, 0, 0, 5, 0, 3, 0};
    triangle_unit_normal(scaled, n);
    // Edges of length 5 and 3 still give length 1.
    EXPECT_FLOAT_EQ(n.x, 1.0f);
}

} // namespace
