#include "utility/file_system.h"

#include "utility/string_utils.h"

#include <bit>
#include <cstring>

namespace tvx {

bool FileSystem::is_dir(const std::string&)
{
    return false;
}

bool FileSystem::claims(const std::string&)
{
    return false;
}

bool FileSystem::is_read_only()
{
    return false;
}

bool FileSystem::rename_file(const std::string&, const std::string&)
{
    return false;
}

namespace {

constexpr uint64_t kLookupFormOnes = 0x0101010101010101ull;
constexpr uint64_t kLookupFormLows = 0x7F7F7F7F7F7F7F7Full;
constexpr uint64_t kLookupFormHighs = 0x8080808080808080ull;

// 0x80 in each byte of word that equals c, 0 in the others.
uint64_t lookup_form_bytes_equal(uint64_t word, unsigned char c)
{
    const uint64_t x = word ^ (kLookupFormOnes * c);
    return ~(((x & kLookupFormLows) + kLookupFormLows) | x) & kLookupFormHighs;
}

// 0x80 in each byte of word from 'A' to 'Z', 0 in the others. The low
// seven bits of a byte plus (0x80 - bound) reach bit 7 exactly when they
// are at least the bound, without carrying into the next byte.
uint64_t lookup_form_upper_bytes(uint64_t word)
{
    const uint64_t low = word & kLookupFormLows;
    const uint64_t from_a = low + kLookupFormOnes * (0x80 - 'A');
    const uint64_t past_z = low + kLookupFormOnes * (0x80 - 'Z' - 1);
    return from_a & ~past_z & ~word & kLookupFormHighs;
}

bool is_lookup_form_bytewise(std::string_view path)
{
    char previous = 0;
    for (char c : path) {
        if (c == '/' || (c >= 'A' && c <= 'Z') || (c == '\\' && previous == '\\'))
            return false;
        previous = c;
    }
    return true;
}

} // namespace

bool is_lookup_form(std::string_view path)
{
    if (path.empty())
        return true;
    if (path.front() == '\\' || path.back() == '\\')
        return false;
    // Paths shorter than a word, and every path where words load big-end
    // first, byte by byte.
    if (std::endian::native != std::endian::little || path.size() < 8) {
        return is_lookup_form_bytewise(path);
    } else {
        // Eight bytes at a time. The last bytes come from the path's last
        // eight shifted down past those already seen, the word's other bytes
        // zero, which is none of the bytes looked for.
        const char* data = path.data();
        const size_t size = path.size();
        uint64_t backslashes_before = 0; // the previous word's
        auto clean = [&backslashes_before](uint64_t word) {
            const uint64_t backslashes = lookup_form_bytes_equal(word, '\\');
            // A backslash after a backslash: the byte before in this word,
            // or the last byte of the word before.
            const uint64_t doubled = backslashes & ((backslashes << 8) | (backslashes_before >> 56));
            backslashes_before = backslashes;
            return (doubled | lookup_form_bytes_equal(word, '/') | lookup_form_upper_bytes(word)) == 0;
        };
        size_t at = 0;
        for (; at + 8 <= size; at += 8) {
            uint64_t word;
            std::memcpy(&word, data + at, 8);
            if (!clean(word))
                return false;
        }
        if (at == size)
            return true;
        uint64_t word;
        std::memcpy(&word, data + size - 8, 8);
        word >>= 8 * (8 - (size - at));
        return clean(word);
    }
}

std::string lookup_form(const std::string& path)
{
    // Paths the engine built itself mostly arrive in lookup form already.
    if (is_lookup_form(path))
        return path;
    return normalize_path(path, false, false);
}

std::string directory_form(const std::string& path)
{
    return normalize_path(path, true, false);
}

std::string rooted_directory_form(const std::string& path)
{
    return normalize_path(path, true, true);
}

bool is_write_mode(const std::string& mode)
{
    return mode.find('r') == std::string::npos || mode.find('+') != std::string::npos;
}

} // namespace tvx
