/*
 * Converts between UTF-8 and code points or 16-bit units. Both decoders take the lead byte's data
 * bits and sequence length from continuation_count, then shift in six bits per following byte;
 * they differ only in how they notice the end of the text. The whole-string functions work one
 * character or unit at a time and never join surrogate pairs.
 */
#include "script/strings/utf8.h"

namespace tvx {

char* encode_utf8(std::uint32_t cp, char* out)
{
    // Each branch puts the top bits in the lead byte and six in each later one: 0x20AC becomes E2
    // 82 AC.
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x110000) {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

void append_utf8(std::string& text, std::uint32_t code_point)
{
    // Four bytes fit the longest form; when nothing is encoded, end equals buffer and the append
    // adds nothing.
    char buffer[4];
    char* end = encode_utf8(code_point, buffer);
    text.append(buffer, end);
}

namespace {

// Number of continuation bytes that a lead byte announces.
int continuation_count(unsigned char lead, std::uint32_t& bits)
{
    if (lead < 0x80) {
        bits = lead;
        return 0;
    }
    if ((lead & 0xE0) == 0xC0) {
        bits = lead & 0x1F;
        return 1;
    }
    if ((lead & 0xF0) == 0xE0) {
        bits = lead & 0x0F;
        return 2;
    }
    if ((lead & 0xF8) == 0xF0) {
        bits = lead & 0x07;
        return 3;
    }
    // A byte that starts no sequence stands for itself.
    bits = lead;
    return 0;
}

} // namespace

const char* utf8_decode_char(const char* in, std::uint32_t& code_point)
{
    std::uint32_t bits = 0;
    int more = continuation_count(static_cast<unsigned char>(*in), bits);
    ++in;
    for (int i = 0; i < more; ++i) {
        unsigned char b = static_cast<unsigned char>(*in);
        // Stopping without stepping over the zero byte lets the loop in utf8_to_wstring see the
        // terminator.
        if (b == 0) {
            bits <<= 6 * (more - i);
            break;
        }
        // The top two bits of a following byte are dropped unchecked, so any nonzero byte counts
        // as a continuation.
        bits = (bits << 6) | (b & 0x3F);
        ++in;
    }
    code_point = bits;
    return in;
}

const char* utf8_decode_char(const char* in, const char* end, std::uint32_t& code_point)
{
    std::uint32_t bits = 0;
    int more = continuation_count(static_cast<unsigned char>(*in), bits);
    ++in;
    for (int i = 0; i < more; ++i) {
        if (in >= end) {
            // Shifts by six for each missing byte: E2 82 cut off by the end gives 130 << 6 =
            // 0x2080.
            bits <<= 6 * (more - i);
            break;
        }
        bits = (bits << 6) | (static_cast<unsigned char>(*in) & 0x3F);
        ++in;
    }
    code_point = bits;
    return in;
}

std::u16string utf8_to_wstring(const char* text)
{
    std::u16string result;
    // Testing before each call matters, as decoding the terminator itself would step past it.
    while (*text != 0) {
        std::uint32_t cp = 0;
        text = utf8_decode_char(text, cp);
        result.push_back(static_cast<char16_t>(cp & 0xFFFF));
    }
    return result;
}

std::u16string utf8_to_wstring(const std::string& text)
{
    return utf8_to_wstring(text.c_str());
}

std::string wstring_to_utf8(const std::u16string& text)
{
    std::string result;
    result.reserve(text.size());
    for (char16_t unit : text) {
        append_utf8(result, unit);
    }
    return result;
}

} // namespace tvx
