/*
 * Provides stateless helpers for numbers, paths, patterns and splitting, converters between UTF-8
 * and UTF-16, and an MD5 digest. The text helpers work byte by byte and fold only ASCII letters,
 * so multi-byte UTF-8 characters pass through unchanged. The path functions only cut and join text
 * and touch no file system. MD5 is the one part that keeps state between calls: updates collect
 * input in a 64-byte buffer, each full block is mixed into the state by transform, and asking for
 * a digest pads the message and closes the computation.
 */
#include "utility/string_utils.h"

#include <cstring>
#include <stdexcept>

namespace {

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

size_t last_separator(const std::string& path)
{
    return path.find_last_of("/\\");
}

} // namespace

std::string int_to_string(int32_t value)
{
    // Work in 64 bits so that the most negative value negates cleanly.
    int64_t v = value;
    bool negative = v < 0;
    if (negative)
        v = -v;
    // Ten digits are the most a 32-bit value needs (2147483648), so 16 leaves room to spare.
    char digits[16];
    int n = 0;
    // Digits come out lowest first: -120 stores '0', '2', '1' and is then read backwards behind
    // the sign. Testing after the first digit makes 0 yield "0" rather than an empty text.
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    std::string text;
    text.reserve(n + 1);
    if (negative)
        text.push_back('-');
    while (n > 0)
        text.push_back(digits[--n]);
    return text;
}

int find_pointer_index(uintptr_t value, const uintptr_t* values, int count)
{
    for (int i = 0; i < count; ++i)
        if (values[i] == value)
            return i;
    return -1;
}

int find_string_index(const std::string& text, const char* const* strings, int count)
{
    // Comparing lengths first keeps memcmp inside both strings. A text with an embedded zero byte
    // can never match, as strlen stops at the first zero.
    for (int i = 0; i < count; ++i)
        if (std::strlen(strings[i]) == text.size() && std::memcmp(strings[i], text.data(), text.size()) == 0)
            return i;
    return -1;
}

// With both flags false "/Data//Maps/" becomes "data\maps"; with both true it becomes
// "\data\maps\".
std::string normalize_path(std::string_view path, bool add_trailing, bool keep_leading)
{
    std::string out;
    out.reserve(path.size() + 1);
    for (char ch : path) {
        char c = ch;
        if (c == '/')
            c = '\\';
        else if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        // Looking at what has been written so far, not at the input, is what collapses mixed runs
        // such as "/\". An empty out means the separator is a leading one.
        if (c == '\\') {
            if (out.empty()) {
                if (!keep_leading)
                    continue;
            } else if (out.back() == '\\') {
                continue;
            }
        }
        out.push_back(c);
    }
    // At most one backslash can be at the end here, so one pop_back is enough. A lone "/" with
    // keep_leading but without add_trailing therefore ends up empty.
    if (!out.empty()) {
        if (out.back() != '\\') {
            if (add_trailing)
                out.push_back('\\');
        } else if (!add_trailing) {
            out.pop_back();
        }
    }
    return out;
}

std::string directory_part(const std::string& path)
{
    size_t at = last_separator(path);
    if (at == std::string::npos)
        return path;
    return path.substr(0, at + 1);
}

std::string file_name_part(const std::string& path)
{
    size_t at = last_separator(path);
    if (at == std::string::npos)
        return path;
    // A path ending in a separator gives an empty name: at + 1 then equals the size, which substr
    // accepts.
    return path.substr(at + 1);
}

std::string join_path(const std::string& a, const std::string& b)
{
    if (a.empty())
        return b;
    if (is_separator(a.back()))
        return a + b;
    return a + "\\" + b;
}

std::string strip_extension(const std::string& path)
{
    size_t at = path.rfind('.');
    if (at == std::string::npos)
        return path;
    // Only the last extension goes: "a.tar.gz" gives "a.tar", while file_extension gives "gz".
    return path.substr(0, at);
}

std::string file_extension(const std::string& path)
{
    size_t at = path.rfind('.');
    if (at == std::string::npos)
        return std::string();
    return path.substr(at + 1);
}

bool wildcard_match(const std::string& name, const std::string& pattern)
{
    size_t star = pattern.find('*');
    if (star == std::string::npos)
        return name == pattern;
    size_t prefix = star;
    size_t suffix = pattern.size() - star - 1;
    // The prefix and suffix may not share characters: "aba" fails "ab*ba" because 2 + 2 exceeds 3.
    // The check also keeps name.size() - suffix below from wrapping around.
    if (name.size() < prefix + suffix)
        return false;
    return name.compare(0, prefix, pattern, 0, prefix) == 0 &&
           name.compare(name.size() - suffix, suffix, pattern, star + 1, suffix) == 0;
}

bool glob_match(const char* name, const char* pattern, bool ignore_case)
{
    auto same = [ignore_case](char a, char b) {
        if (ignore_case) {
            a = a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a;
            b = b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b;
        }
        return a == b;
    };
    // One backtrack point: the latest '*' and where its run would resume.
    const char* star = nullptr;
    const char* resume = nullptr;
    // Matching "abcbd" against "a*bd" first tries '*' as empty and fails at 'c'; the run then
    // grows to "bc", after which "bd" fits. Remembering only the latest '*' suffices, because the
    // shortest run for an earlier one leaves the most text for the rest.
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern && (*pattern == '?' || same(*pattern, *name))) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    // The name is used up, so only stars, which may stand for nothing, can be left in the pattern.
    while (*pattern == '*')
        ++pattern;
    return *pattern == 0;
}

// Patterns are tried in array order, so a specific pattern must stand before a broader one that
// also accepts the name.
int find_matching_pattern(const std::string& name, const char* const* patterns, int count)
{
    for (int i = 0; i < count; ++i)
        if (wildcard_match(name, patterns[i]))
            return i;
    return -1;
}

void split_string(std::vector<std::string>& out, const std::string& text, const std::string& separator,
                  bool keep_empty)
{
    // An empty separator would be found at every position without moving on.
    if (separator.empty())
        throw std::invalid_argument("split_string: empty separator");
    size_t p = 0;
    for (;;) {
        size_t f = text.find(separator, p);
        size_t end = f == std::string::npos ? text.size() : f;
        // For "a,,b" and "," the pieces start at 0, 2 and 3, and the middle one has end equal to
        // p. After a final separator p equals text.size(), so keep_empty adds one last empty
        // piece; an empty text likewise gives one.
        bool piece_empty = end <= p;
        if ((!piece_empty && p < text.size()) || (keep_empty && p <= text.size()))
            out.push_back(p <= text.size() ? text.substr(p, end - p) : std::string());
        if (f == std::string::npos)
            break;
        p = f + separator.size();
    }
}

std::vector<std::string> split_non_empty(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    split_string(pieces, text, std::string(1, separator), false);
    return pieces;
}

namespace tvx {

std::u16string utf8_to_wstring(std::string_view text)
{
    std::u16string out;
    // This is enough for any input: a one- to three-byte sequence gives one unit, a four-byte one
    // gives two, and a replacement uses up at least one byte.
    out.reserve(text.size());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        uint8_t b = uint8_t(text[i]);
        uint32_t cp;
        size_t length;
        uint32_t minimum;
        if (b < 0x80) {
            out.push_back(char16_t(b));
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            length = 2;
            minimum = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            length = 3;
            minimum = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            length = 4;
            minimum = 0x10000;
        } else {
            // A byte that cannot start a sequence.
            out.push_back(char16_t(0xFFFD));
            ++i;
            continue;
        }
        size_t k = 1;
        // Stops at the first byte that is not of the form 10xxxxxx or at the end of the text;
        // either leaves k below length.
        for (; k < length && i + k < n; ++k) {
            uint8_t c = uint8_t(text[i + k]);
            if ((c & 0xC0) != 0x80)
                break;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (k < length) {
            // Truncated sequence: replace what was consumed and resume at the
            // byte that broke it.
            out.push_back(char16_t(0xFFFD));
            i += k;
            continue;
        }
        // The sequence is complete from here on, so a bad value costs one U+FFFD for all its
        // bytes. The minimum rejects overlong forms such as C0 80, which would otherwise decode to
        // zero.
        i += length;
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(char16_t(0xFFFD));
        } else if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600: the upper ten bits (0x3D) give D83D and the lower ten (0x200)
            // give DE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

std::string wstring_to_utf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        // The bounds test comes before text[i + 1] is read. D83D DE00 joins back to 0x1F600, and
        // the extra ++i keeps the second half from being encoded again.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// A null pointer has to be caught here, since a string view cannot be built from one.
std::string wstring_to_utf8(const char16_t* text)
{
    if (!text)
        return std::string();
    return wstring_to_utf8(std::u16string_view(text));
}

} // namespace tvx

// ---------------------------------------------------------------------------
// MD5

namespace {

// One additive constant for each of the 64 steps in transform, picked by step number. Changing any
// entry changes the digests.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Rotation amounts by step: each row serves one round of 16 steps and repeats its four values.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// n must lie between 1 and 31, as shifting a 32-bit value by 32 is undefined; kShift stays within
// 4 to 23.
uint32_t rotate_left(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

} // namespace

tvx::MD5::MD5()
{
    reset();
}

// The buffer needs no clearing, because a bit count of zero marks it as empty.
void tvx::MD5::reset()
{
    bit_count[0] = bit_count[1] = 0;
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
}

void tvx::MD5::transform(const uint8_t block[64])
{
    uint32_t x[16];
    // Words are assembled byte by byte, lowest first, so the result depends neither on the host's
    // byte order nor on the alignment of block.
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 | uint32_t(block[i * 4 + 2]) << 16 |
               uint32_t(block[i * 4 + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        // Each round has its own mixing function and its own order of reading the 16 words. Round
        // two, for instance, starts with words 1, 6 and 11, and round four with 0, 7 and 14.
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t next = b + rotate_left(a + f + kSine[i] + x[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void tvx::MD5::md5_of_string(const std::string& text)
{
    reset();
    md5_update_string(text);
}

void tvx::MD5::md5_update_bytes(const void* bytes, uint32_t count)
{
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    uint32_t used = (bit_count[0] >> 3) & 63;
    // The length is a 64-bit number in two halves. A sum smaller than the old low word means it
    // wrapped, hence the carry; count >> 29 adds the bits that count << 3 pushed out.
    uint32_t low = bit_count[0] + (count << 3);
    if (low < bit_count[0])
        ++bit_count[1];
    bit_count[0] = low;
    bit_count[1] += count >> 29;
    uint32_t room = 64 - used;
    uint32_t i = 0;
    // With 60 bytes waiting and 10 arriving, 4 complete the block, which is transformed, and the
    // other 6 go to the start of the buffer. Whole blocks in between are read straight from the
    // input.
    if (count >= room) {
        std::memcpy(buffer + used, in, room);
        transform(buffer);
        for (i = room; i + 63 < count; i += 64)
            transform(in + i);
        used = 0;
    }
    std::memcpy(buffer + used, in + i, count - i);
}

void tvx::MD5::md5_update_string(const std::string& text)
{
    md5_update_bytes(text.data(), uint32_t(text.size()));
}

// Padding goes through the running state and nothing is reset afterwards, so a second call would
// hash the padding as well and give another digest.
void tvx::MD5::finish()
{
    // The length must be saved before padding, because the padding updates raise bit_count too.
    uint8_t length[8];
    for (int i = 0; i < 4; ++i) {
        length[i] = uint8_t(bit_count[0] >> (8 * i));
        length[i + 4] = uint8_t(bit_count[1] >> (8 * i));
    }
    static const uint8_t padding[64] = {0x80};
    uint32_t used = (bit_count[0] >> 3) & 63;
    // Padding stops 8 bytes short of a block so that the length fills it exactly. At least one
    // byte is always added: 55 used bytes take 1, while 56 take 64 and run into another block.
    uint32_t pad = used < 56 ? 56 - used : 120 - used;
    md5_update_bytes(padding, pad);
    md5_update_bytes(length, 8);
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k)
            digest[i * 4 + k] = uint8_t(state[i] >> (8 * k));
}

std::string tvx::MD5::md5_digest()
{
    finish();
    // The explicit size is needed because a digest may contain zero bytes.
    return std::string(reinterpret_cast<const char*>(digest), 16);
}

std::string tvx::MD5::md5_hex_digest()
{
    finish();
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (uint8_t byte : digest) {
        text.push_back(hex[byte >> 4]);
        text.push_back(hex[byte & 15]);
    }
    return text;
}
