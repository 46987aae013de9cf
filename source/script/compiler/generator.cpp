/*
 * Appends the byte code of one script instruction by instruction: each writing method adds an
 * opcode and its operands to code, then lets finish bring positions up to the same length. Size
 * checks run before the first byte of an instruction, so a thrown GeneratorError leaves no
 * half-written instruction behind. Jump targets and function entries that are not known yet go in
 * as placeholders and are filled in later through patch_operand, which relies on the four-byte
 * operand following the opcode directly. The static assertions tie the opcode numbers to those of
 * the virtual machine.
 */
#include "script/compiler/generator.h"

#include <bit>

#include "script/opcodes.h"

namespace tvx::script {

// The compiler writes exactly the opcodes the virtual machine runs.
#define PELM_SAME_OPCODE(mine, theirs)                                                                       \
    static_assert(static_cast<std::uint8_t>(Generator::mine) == static_cast<std::uint8_t>(Opcode::theirs))
// A renumbered opcode on either side stops the build here. A new opcode needs its own line, since
// nothing compares the two enums as a whole.
PELM_SAME_OPCODE(OP_RETURN, return_);
PELM_SAME_OPCODE(OP_IMPORT, import);
PELM_SAME_OPCODE(OP_VAR, var);
PELM_SAME_OPCODE(OP_FUNCTION, function);
PELM_SAME_OPCODE(OP_BEGIN_CLASS, begin_class);
PELM_SAME_OPCODE(OP_END_CLASS, end_class);
PELM_SAME_OPCODE(OP_PUSH_NUMBER, push_number);
PELM_SAME_OPCODE(OP_PUSH_STRING, push_string);
PELM_SAME_OPCODE(OP_PUSH_TRUE, push_true);
PELM_SAME_OPCODE(OP_PUSH_FALSE, push_false);
PELM_SAME_OPCODE(OP_PUSH_VOID, push_void);
PELM_SAME_OPCODE(OP_PUSH_THIS, push_this);
PELM_SAME_OPCODE(OP_PUSH_GLOBAL, push_global);
PELM_SAME_OPCODE(OP_PUSH_GLOBAL_REF, push_global_ref);
PELM_SAME_OPCODE(OP_PUSH_CLASS, push_class);
PELM_SAME_OPCODE(OP_PUSH_CLASS_REF, push_class_ref);
PELM_SAME_OPCODE(OP_PUSH_LOCAL, push_local);
PELM_SAME_OPCODE(OP_PUSH_LOCAL_REF, push_local_ref);
PELM_SAME_OPCODE(OP_CNV_NUMBER, cnv_number);
PELM_SAME_OPCODE(OP_CNV_STRING, cnv_string);
PELM_SAME_OPCODE(OP_CNV_BOOLEAN, cnv_boolean);
PELM_SAME_OPCODE(OP_POP, pop);
PELM_SAME_OPCODE(OP_ADD, add);
PELM_SAME_OPCODE(OP_SUB, sub);
PELM_SAME_OPCODE(OP_MUL, mul);
PELM_SAME_OPCODE(OP_DIV, div);
PELM_SAME_OPCODE(OP_MOD, mod);
PELM_SAME_OPCODE(OP_NEGATE, negate);
PELM_SAME_OPCODE(OP_LT, lt);
PELM_SAME_OPCODE(OP_LE, le);
PELM_SAME_OPCODE(OP_EQ, eq);
PELM_SAME_OPCODE(OP_GE, ge);
PELM_SAME_OPCODE(OP_GT, gt);
PELM_SAME_OPCODE(OP_NE, ne);
PELM_SAME_OPCODE(OP_RESIZE_LOCAL, resize_local);
PELM_SAME_OPCODE(OP_ASSIGN, assign);
PELM_SAME_OPCODE(OP_BRA, bra);
PELM_SAME_OPCODE(OP_BRIF, brif);
PELM_SAME_OPCODE(OP_BRIFN, brifn);
PELM_SAME_OPCODE(OP_MEMBER, member);
PELM_SAME_OPCODE(OP_CALL, call);
PELM_SAME_OPCODE(OP_PARAM, param);
PELM_SAME_OPCODE(OP_DEREF, deref);
#undef PELM_SAME_OPCODE

void Generator::put_u16(std::uint32_t value)
{
    code.push_back(static_cast<std::uint8_t>(value));
    code.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Generator::put_u32(std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        code.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Writes the text, a terminating zero and then zeros up to five bytes in total: "ab" takes 2 + 1 +
// 2 bytes, "abcd" exactly 4 + 1, "abcde" six, and an empty text is five zeros.
void Generator::put_field(std::string_view text)
{
    std::size_t end = text.find('\0');
    if (end != std::string_view::npos)
        text = text.substr(0, end);
    code.insert(code.end(), text.begin(), text.end());
    code.push_back(0);
    for (std::size_t n = text.size() + 1; n < 5; ++n)
        code.push_back(0);
}

// Measures the name as put_field will write it, cut at its first zero byte. A name of 254
// characters passes and one of 255 throws.
void Generator::check_name(std::string_view name)
{
    std::size_t end = name.find('\0');
    if (end != std::string_view::npos)
        name = name.substr(0, end);
    if (name.size() > max_name_length)
        throw GeneratorError("Names longer than 254 characters not supported");
}

void Generator::write_named(Opcode opcode, std::string_view name, std::int32_t position)
{
    check_name(name);
    put_u8(opcode);
    put_field(name);
    finish(position);
}

void Generator::write_byte_operand(Opcode opcode, std::uint32_t operand, const char* too_large,
                                   std::int32_t position)
{
    // One byte holds at most 255; as a slot index that is the 256th slot.
    if (operand > 255)
        throw GeneratorError(too_large);
    put_u8(opcode);
    put_u8(operand);
    finish(position);
}

void Generator::finish(std::int32_t position)
{
    if (!record_positions)
        return;
    if (positions.size() < code.size()) {
        positions.push_back(position);
        while (positions.size() < code.size())
            positions.push_back(-1);
    }
}

void Generator::write_simple(Opcode opcode, std::int32_t position)
{
    put_u8(opcode);
    finish(position);
}

void Generator::write_import(std::string_view name, std::int32_t position)
{
    write_named(OP_IMPORT, name, position);
}

void Generator::write_object(std::string_view name, std::int32_t position)
{
    write_named(OP_VAR, name, position);
}

void Generator::write_function(std::uint32_t entry, std::string_view name, std::int32_t position)
{
    // write_named does not fit here because the entry goes between the opcode and the name, so the
    // name is checked separately, still before the first byte.
    check_name(name);
    put_u8(OP_FUNCTION);
    put_u32(entry);
    put_field(name);
    finish(position);
}

void Generator::write_class(std::string_view name, std::int32_t position)
{
    write_named(OP_BEGIN_CLASS, name, position);
}

void Generator::write_push_number(float value, std::int32_t position)
{
    put_u8(OP_PUSH_NUMBER);
    // The bits of the float are kept exactly, low byte first: 1.0f is 0x3F800000 and is written as
    // 00 00 80 3F.
    put_u32(std::bit_cast<std::uint32_t>(value));
    finish(position);
}

// String constants have no length limit, unlike names, but they too end at their first zero byte.
void Generator::write_push_string(std::string_view text, std::int32_t position)
{
    put_u8(OP_PUSH_STRING);
    put_field(text);
    finish(position);
}

void Generator::write_push_global(std::uint32_t index, bool reference, std::int32_t position)
{
    if (index > 65535)
        throw GeneratorError("More than 65536 local variables not supported");
    put_u8(reference ? OP_PUSH_GLOBAL_REF : OP_PUSH_GLOBAL);
    put_u16(index);
    finish(position);
}

void Generator::write_push_class(std::uint32_t index, bool reference, std::int32_t position)
{
    write_byte_operand(reference ? OP_PUSH_CLASS_REF : OP_PUSH_CLASS, index,
                       "More than 256 class members not supported", position);
}

void Generator::write_push_local(std::uint32_t index, bool reference, std::int32_t position)
{
    write_byte_operand(reference ? OP_PUSH_LOCAL_REF : OP_PUSH_LOCAL, index,
                       "More than 256 local variables not supported", position);
}

void Generator::write_resize_local(std::uint32_t count, std::int32_t position)
{
    write_byte_operand(OP_RESIZE_LOCAL, count, "More than 256 local variables not supported", position);
}

void Generator::write_branch(Opcode opcode, std::uint32_t target, std::int32_t position)
{
    put_u8(opcode);
    put_u32(target);
    finish(position);
}

void Generator::write_member(std::string_view name, std::int32_t position)
{
    write_named(OP_MEMBER, name, position);
}

void Generator::write_call(std::uint32_t arguments, std::int32_t position)
{
    write_byte_operand(OP_CALL, arguments, "More than 256 parameters not supported", position);
}

void Generator::patch_operand(std::uint32_t offset, std::uint32_t value)
{
    // The opcode and its four operand bytes must already be written, otherwise nothing changes:
    // offset 10 needs a code size of at least 15. Widening offset before the addition keeps the
    // sum from wrapping where size_t is wider than 32 bits.
    if (static_cast<std::size_t>(offset) + 5 > code.size())
        return;
    for (int i = 0; i < 4; ++i)
        code[offset + 1 + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace tvx::script
