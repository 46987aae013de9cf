// UTF-8 and 16-bit text helpers shared by the script language and the
// subsystems that hand texts to it (window text input, localised strings).
//
// Texts are UTF-8 by convention but may hold any bytes. Decoding never reads
// past the end of the text: a sequence cut off by the end (or by a zero byte
// in the zero-terminated forms) takes 0 for its missing bits.
#pragma once

#include <cstdint>
#include <string>

namespace tvx {

// Writes the code point as 1 to 4 UTF-8 bytes at out and returns the position
// after them; code points from 0x110000 up write nothing (out is returned).
char* encode_utf8(std::uint32_t code_point, char* out);

// Appends the UTF-8 form of the code point to the text (nothing from 0x110000 up).
void append_utf8(std::string& text, std::uint32_t code_point);

// Decodes one character of a zero-terminated text at in into code_point and
// returns the position after its sequence. A byte below 0x80 is one code
// point; 110xxxxx, 1110xxxx and 11110xxx start sequences of 2, 3 and 4 bytes
// whose following bytes give their low six bits each. A sequence cut off by
// the terminating zero byte stops at that byte (the missing bits are 0).
const char* utf8_decode_char(const char* in, std::uint32_t& code_point);

// As above for a text that ends at end (zero bytes are ordinary bytes here).
// Never reads at or past end; in must be below end.
const char* utf8_decode_char(const char* in, const char* end, std::uint32_t& code_point);

// Decodes a zero-terminated text into 16-bit units, one per code point (a
// code point above 0xFFFF keeps its low 16 bits).
std::u16string utf8_to_wstring(const char* text);
std::u16string utf8_to_wstring(const std::string& text);

// Encodes each 16-bit unit on its own (a surrogate becomes three bytes).
std::string wstring_to_utf8(const std::u16string& text);

} // namespace tvx

namespace tvx::script {
using tvx::encode_utf8;
} // namespace tvx::script
