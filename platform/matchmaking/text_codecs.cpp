/*
 * Encrypts a short text into whole 32-bit words and turns bytes into text that can stand in a URL.
 * Both functions are pure: they keep no state and return a new string. The encrypted result is
 * binary and may hold zero bytes, so it has to be passed on with its length, for example straight
 * into base64url_encode().
 */
#include "platform/matchmaking/text_codecs.h"

#include <algorithm>
#include <array>
#include <vector>

namespace plat::mm {

namespace {

// Assembling the word byte by byte gives the same value on hosts of either byte order and needs no
// alignment.
std::uint32_t read_le32(const char* at)
{
    const auto* b = reinterpret_cast<const unsigned char*>(at);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

void write_le32(std::uint32_t value, char* at)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

} // namespace

std::string xxtea_encrypt(std::string_view text, std::string_view key)
{
    std::array<char, 16> key_bytes{};
    std::copy_n(key.begin(), std::min<std::size_t>(key.size(), 16), key_bytes.begin());
    std::array<std::uint32_t, 4> k{};
    for (std::size_t i = 0; i < 4; ++i)
        k[i] = read_le32(key_bytes.data() + 4 * i);

    // The cipher mixes each word with its neighbours, hence the minimum of two. A 17-byte text
    // gives n = 5, so 20 bytes come out, after 6 + 52 / 5 = 16 rounds. The original length is not
    // stored.
    const std::size_t n = std::max<std::size_t>(2, (text.size() + 3) / 4);
    std::string padded(4 * n, '\0');
    std::copy(text.begin(), text.end(), padded.begin());
    std::vector<std::uint32_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = read_le32(padded.data() + 4 * i);

    constexpr std::uint32_t delta = 0x9E3779B9u;
    unsigned rounds = 6 + 52 / static_cast<unsigned>(n);
    std::uint32_t sum = 0;
    std::uint32_t z = v[n - 1];
    while (rounds-- > 0) {
        sum += delta;
        const std::uint32_t e = (sum >> 2) & 3;
        // z is the word before p, already changed, and y the word after it. The modulo makes the
        // last word use v[0] as changed in this same round, so the order of the updates is part of
        // the cipher.
        for (std::size_t p = 0; p < n; ++p) {
            const std::uint32_t y = v[(p + 1) % n];
            const std::uint32_t mx =
                (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
            v[p] += mx;
            z = v[p];
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        write_le32(v[i], padded.data() + 4 * i);
    return padded;
}

std::string base64url_encode(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16 |
                                    std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                    std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
        for (int shift = 18; shift >= 0; shift -= 6)
            text += alphabet[(group >> shift) & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One or two bytes left over still give four characters: "M" becomes "TQ==" and "Ma" becomes
    // "TWE=".
    if (rest > 0) {
        std::uint32_t group = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2)
            group |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += rest == 2 ? alphabet[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

} // namespace plat::mm
