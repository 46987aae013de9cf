/*
 * Emits script bytecode into one growing byte vector, with the low byte first in numbers wider
 * than a byte. Emitting calls return the assembler so that they can be chained. function and jump
 * return the position of a zero placeholder instead, which patch_u32 overwrites once the target is
 * known.
 */
#include "code_assembler.h"

#include <cstring>

namespace tvx::script::test {

CodeAssembler& CodeAssembler::op(Opcode code)
{
    bytes.push_back(static_cast<std::uint8_t>(code));
    return *this;
}

CodeAssembler& CodeAssembler::byte(std::uint8_t value)
{
    bytes.push_back(value);
    return *this;
}

CodeAssembler& CodeAssembler::u16(std::uint16_t value)
{
    bytes.push_back(static_cast<std::uint8_t>(value));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    return *this;
}

CodeAssembler& CodeAssembler::u32(std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return *this;
}

CodeAssembler& CodeAssembler::f32(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return u32(bits);
}

CodeAssembler& CodeAssembler::field(const std::string& text)
{
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    // n starts at the text plus its zero byte: "a" gives 2, so three more zeros make 5, while four
    // or more characters need no padding.
    for (std::size_t n = text.size() + 1; n < 5; ++n) {
        bytes.push_back(0);
    }
    return *this;
}

std::uint32_t CodeAssembler::function(const std::string& name)
{
    op(Opcode::function);
    const std::uint32_t at = here();
    u32(0);
    field(name);
    return at;
}

void CodeAssembler::patch_u32(std::uint32_t position, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        bytes[position + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t CodeAssembler::jump(Opcode code)
{
    op(code);
    const std::uint32_t at = here();
    u32(0);
    return at;
}

} // namespace tvx::script::test
