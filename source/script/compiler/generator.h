// Byte-code writer of the script compiler.
//
// Generator accumulates one code block: the opcode bytes with their operands
// (little-endian) and, while record_positions is set, one position entry per
// code byte (the source line for the first byte of an instruction, 0 for the
// declaration records, -1 elsewhere). The writing operations check the
// operand widths of the byte code and throw GeneratorError when a program
// exceeds them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "script/compiler/compiler_errors.h"

namespace tvx::script {

class Generator
{
  public:
    // Opcodes of the byte code that the virtual machine runs.
    enum Opcode : std::uint8_t
    {
        OP_RETURN = 0,
        OP_IMPORT = 1,
        OP_VAR = 2,
        OP_FUNCTION = 3,
        OP_BEGIN_CLASS = 4,
        OP_END_CLASS = 5,
        OP_PUSH_NUMBER = 6,
        OP_PUSH_STRING = 7,
        OP_PUSH_TRUE = 8,
        OP_PUSH_FALSE = 9,
        OP_PUSH_VOID = 10,
        OP_PUSH_THIS = 11,
        OP_PUSH_GLOBAL = 12,
        OP_PUSH_GLOBAL_REF = 13,
        OP_PUSH_CLASS = 14,
        OP_PUSH_CLASS_REF = 15,
        OP_PUSH_LOCAL = 16,
        OP_PUSH_LOCAL_REF = 17,
        OP_CNV_NUMBER = 18,
        OP_CNV_STRING = 19,
        OP_CNV_BOOLEAN = 20,
        OP_POP = 21,
        OP_ADD = 22,
        OP_SUB = 23,
        OP_MUL = 24,
        OP_DIV = 25,
        OP_MOD = 26,
        OP_NEGATE = 27,
        OP_LT = 33,
        OP_LE = 34,
        OP_EQ = 35,
        OP_GE = 36,
        OP_GT = 37,
        OP_NE = 38,
        OP_RESIZE_LOCAL = 39,
        OP_ASSIGN = 40,
        OP_BRA = 41,
        OP_BRIF = 42,
        OP_BRIFN = 43,
        OP_MEMBER = 44,
        OP_CALL = 45,
        OP_PARAM = 46,
        OP_DEREF = 47,
    };

    // Names that the virtual machine rewrites in place keep their field size
    // in one byte, so they are limited to this many characters.
    static constexpr std::size_t max_name_length = 254;

    bool record_positions = true;
    std::vector<std::uint8_t> code;
    std::vector<std::int32_t> positions;

    // An instruction without operands (returns, pushes of constants,
    // conversions, operators, assign, param, deref, end of a class).
    void write_simple(Opcode opcode, std::int32_t position);
    void write_end(std::int32_t position) { write_simple(OP_RETURN, position); }
    void write_import(std::string_view name, std::int32_t position);
    void write_object(std::string_view name, std::int32_t position);
    // A function or method record with its entry offset.
    void write_function(std::uint32_t entry, std::string_view name, std::int32_t position);
    void write_class(std::string_view name, std::int32_t position);
    void write_end_class(std::int32_t position) { write_simple(OP_END_CLASS, position); }
    void write_push_number(float value, std::int32_t position);
    void write_push_string(std::string_view text, std::int32_t position);
    void write_push_global(std::uint32_t index, bool reference, std::int32_t position);
    void write_push_class(std::uint32_t index, bool reference, std::int32_t position);
    void write_push_local(std::uint32_t index, bool reference, std::int32_t position);
    void write_resize_local(std::uint32_t count, std::int32_t position);
    void write_branch(Opcode opcode, std::uint32_t target, std::int32_t position);
    void write_member(std::string_view name, std::int32_t position);
    void write_call(std::uint32_t arguments, std::int32_t position);

    // Writes value as a u32 into the four bytes after the opcode at offset.
    void patch_operand(std::uint32_t offset, std::uint32_t value);
    std::uint32_t code_size() const { return static_cast<std::uint32_t>(code.size()); }

  private:
    void put_u8(std::uint32_t value) { code.push_back(static_cast<std::uint8_t>(value)); }
    void put_u16(std::uint32_t value);
    void put_u32(std::uint32_t value);
    // A text as a field of max(length + 1, 5) bytes (up to its first zero byte).
    void put_field(std::string_view text);
    // Names that the virtual machine rewrites must fit its one-byte field size.
    static void check_name(std::string_view name);
    void write_named(Opcode opcode, std::string_view name, std::int32_t position);
    // An opcode with a one-byte operand; larger operands throw too_large.
    void write_byte_operand(Opcode opcode, std::uint32_t operand, const char* too_large, std::int32_t position);
    void finish(std::int32_t position);
};

} // namespace tvx::script
