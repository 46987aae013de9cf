/*
 * Checks that UTF-8 is encoded, decoded and converted to 16-bit units and back, including code
 * points out of range and sequences cut short.
 */
#include "script/strings/utf8.h"

#include <gtest/gtest.h>

namespace tvx {
namespace {

TEST(Utf8Test, EncodesOneToFourBytesAndNothingPastTheLastCodePoint)
{
    struct Case
    {
        std::uint32_t code_point;
        std::string bytes;
    } cases[] = {{0x41, "A"},
                 {0xE9, "\xC3\xA9"},
                 {0x20AC, "\xE2\x82\xAC"},
                 {0x1F600, "\xF0\x9F\x98\x80"},
                 {0x110000, ""}};
    for (const Case& c : cases) {
        char buffer[8];
        // The returned end gives the length; for 0x110000 it equals buffer, so the string is
        // empty.
        char* end = encode_utf8(c.code_point, buffer);
        EXPECT_EQ(std::string(buffer, end), c.bytes) << c.code_point;
    }
}

TEST(Utf8Test, RoundTripsThroughSixteenBitUnits)
{
    const std::string text = "a\xC3\xA9\xE2\x82\xAC";
    const std::u16string units = utf8_to_wstring(text);
    EXPECT_EQ(units, (std::u16string{u'a', u'\u00E9', u'\u20AC'}));
    EXPECT_EQ(wstring_to_utf8(units), text);
    // A code point above 0xFFFF keeps its low 16 bits.
    EXPECT_EQ(utf8_to_wstring("\xF0\x9F\x98\x80"), std::u16string(1, static_cast<char16_t>(0xF600)));
}

TEST(Utf8Test, TruncatedSequencesStopAtTheEnd)
{
    // A three-byte lead with one continuation byte and then the terminator.
    const char text[] = "\xE2\x82";
    std::uint32_t cp = 0;
    const char* next = utf8_decode_char(text, cp);
    // The terminator is not a continuation byte, so decoding stops on it without stepping past it.
    EXPECT_EQ(next, text + 2);
    EXPECT_EQ(*next, 0);
    EXPECT_EQ(utf8_to_wstring(text).size(), 1u);

    // The lead byte announces four bytes but two exist, so this overload must stop at the given
    // end.
    const std::string bytes("\xF0\x9F", 2);
    const char* end = bytes.data() + bytes.size();
    EXPECT_EQ(utf8_decode_char(bytes.data(), end, cp), end);
}

} // namespace
} // namespace tvx
