// The two transforms the password reminder applies to an e-mail address
// before it sends it: XXTEA block encryption and base64url text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat::mm {

// Encrypts the bytes with XXTEA under the key's first 16 bytes (padded with
// zero bytes to 16) read as four little-endian words. The text is padded
// with zero bytes to n little-endian words, n being its length divided by 4
// and rounded up, and at least 2; the result is all 4n bytes, zero bytes
// included.
std::string xxtea_encrypt(std::string_view text, std::string_view key);

// Base64 with '-' and '_' as the 62nd and 63rd characters and '=' padding.
std::string base64url_encode(std::string_view bytes);

} // namespace plat::mm
