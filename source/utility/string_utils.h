// String, path and pattern helpers shared by the whole engine.
//
// Paths inside the engine are UTF-8 std::strings with backslashes; the
// canonical form made by normalize_path (ASCII A-Z lower-cased, single
// backslashes) is what file systems compare. Either '/' or '\\' counts as a
// separator wherever a path is taken apart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Decimal text of a signed 32-bit integer ("-120", "0").
std::string int_to_string(int32_t value);

// Index of the first entry equal to value, -1 when there is none.
int find_pointer_index(uintptr_t value, const uintptr_t* values, int count);

// Index of the first zero-terminated entry equal to text, -1 when there is none.
int find_string_index(const std::string& text, const char* const* strings, int count);

// Canonical path: '/' becomes '\\', A-Z lower-cased, repeated backslashes
// collapsed. Leading backslashes are dropped unless keep_leading (then one
// stays); a final backslash is present exactly when add_trailing is set
// (an empty result stays empty).
std::string normalize_path(std::string_view path, bool add_trailing, bool keep_leading);

// Text up to and including the last separator; the whole path without one.
std::string directory_part(const std::string& path);
// Text after the last separator; the whole path without one.
std::string file_name_part(const std::string& path);
// b when a is empty; a + b when a ends with a separator; else a + "\\" + b.
std::string join_path(const std::string& a, const std::string& b);
// Text before the last '.', the whole path when there is none.
std::string strip_extension(const std::string& path);
// Text after the last '.', "" when there is none.
std::string file_extension(const std::string& path);

// Byte-exact match without '*'; otherwise only the first '*' is special:
// the name must begin with the text before it and end with the text after it.
bool wildcard_match(const std::string& name, const std::string& pattern);
// Whole-name match where '?' is one character and '*' any run (also across
// '.'); ignore_case folds ASCII A-Z.
bool glob_match(const char* name, const char* pattern, bool ignore_case);

// Index of the first pattern wildcard_match accepts, -1 when none does.
int find_matching_pattern(const std::string& name, const char* const* patterns, int count);

// Appends the pieces of text between occurrences of separator to out.
// Empty pieces are kept only with keep_empty. Throws std::invalid_argument
// for an empty separator.
void split_string(std::vector<std::string>& out, const std::string& text, const std::string& separator,
                  bool keep_empty);

// The pieces of text between occurrences of separator, empty pieces dropped.
std::vector<std::string> split_non_empty(const std::string& text, char separator);

namespace tvx {

// UTF-8 to UTF-16. Malformed or truncated sequences become U+FFFD; code
// points above U+FFFF become surrogate pairs.
std::u16string utf8_to_wstring(std::string_view text);

// UTF-16 to UTF-8. Surrogate pairs become one four-byte sequence; a lone
// surrogate half is encoded by itself.
std::string wstring_to_utf8(std::u16string_view text);
// Zero-terminated form.
std::string wstring_to_utf8(const char16_t* text);

// MD5 digest (RFC 1321). A default-constructed state is ready for updates;
// md5_of_string restarts it. A computation is finished once, by md5_digest
// or md5_hex_digest.
struct MD5
{
    uint32_t bit_count[2] = {0, 0}; // message length in bits, low word first
    uint32_t state[4] = {0, 0, 0, 0};
    uint8_t buffer[64] = {};
    uint8_t digest[16] = {};

    MD5();
    void md5_of_string(const std::string& text);
    void md5_update_bytes(const void* bytes, uint32_t count);
    void md5_update_string(const std::string& text);
    // The 16 digest bytes.
    std::string md5_digest();
    // The digest as 32 lower-case hexadecimal characters.
    std::string md5_hex_digest();

  private:
    void reset();
    void finish();
    void transform(const uint8_t block[64]);
};

} // namespace tvx

// Unit normal of the triangle p0, p1, p2 given as nine floats (x, y, z of
// each corner): (p2 - p0) x (p1 - p0) normalised; (0, 0, 0) for a
// degenerate triangle. Works with any vector type with x, y, z members.
template <class Vector> void triangle_unit_normal(const float* corners, Vector& out)
{
    double e1x = double(corners[3]) - double(corners[0]);
    double e1y = double(corners[4]) - double(corners[1]);
    double e1z = double(corners[5]) - double(corners[2]);
    double e2x = double(corners[6]) - double(corners[0]);
    double e2y = double(corners[7]) - double(corners[1]);
    double e2z = double(corners[8]) - double(corners[2]);
    float nx = float(e2y * e1z - e2z * e1y);
    float ny = float(e2z * e1x - e2x * e1z);
    float nz = float(e2x * e1y - e2y * e1x);
    double length = __builtin_sqrt(double(nx) * nx + double(ny) * ny + double(nz) * nz);
    if (length >= 0.0001) {
        double inverse = 1.0 / length;
        out.x = float(nx * inverse);
        out.y = float(ny * inverse);
        out.z = float(nz * inverse);
    } else {
        out.x = 0.0f;
        out.y = 0.0f;
        out.z = 0.0f;
    }
}
