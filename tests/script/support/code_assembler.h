// Builds code blocks for the script virtual machine by hand: opcodes with
// their operands, name and text fields, and labels patched afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "script/opcodes.h"

namespace tvx::script::test {

class CodeAssembler
{
  public:
    std::uint32_t here() const { return static_cast<std::uint32_t>(bytes.size()); }

    CodeAssembler& op(Opcode code);
    CodeAssembler& byte(std::uint8_t value);
    CodeAssembler& u16(std::uint16_t value);
    CodeAssembler& u32(std::uint32_t value);
    CodeAssembler& f32(float value);
    // A name or text field: the characters, a zero byte, zeros up to 5 bytes.
    CodeAssembler& field(const std::string& text);

    // Declarations.
    CodeAssembler& import(const std::string& name) { return op(Opcode::import).field(name); }
    CodeAssembler& var(const std::string& name) { return op(Opcode::var).field(name); }
    // A function or method record whose entry is set later with set_entry;
    // answers the position of its entry operand.
    std::uint32_t function(const std::string& name);
    CodeAssembler& function_at(std::uint32_t entry, const std::string& name)
    {
        return op(Opcode::function).u32(entry).field(name);
    }
    CodeAssembler& begin_class(const std::string& name) { return op(Opcode::begin_class).field(name); }
    CodeAssembler& end_class() { return op(Opcode::end_class); }
    CodeAssembler& end() { return op(Opcode::return_); }
    // Points a function record (from function()) at the current position.
    void set_entry(std::uint32_t operand_position) { patch_u32(operand_position, here()); }
    void patch_u32(std::uint32_t position, std::uint32_t value);

    // Instructions.
    CodeAssembler& push_number(float v) { return op(Opcode::push_number).f32(v); }
    CodeAssembler& push_string(const std::string& s) { return op(Opcode::push_string).field(s); }
    CodeAssembler& push_global(std::uint16_t i) { return op(Opcode::push_global).u16(i); }
    CodeAssembler& push_global_ref(std::uint16_t i) { return op(Opcode::push_global_ref).u16(i); }
    CodeAssembler& push_class(std::uint8_t i) { return op(Opcode::push_class).byte(i); }
    CodeAssembler& push_class_ref(std::uint8_t i) { return op(Opcode::push_class_ref).byte(i); }
    CodeAssembler& push_local(std::uint8_t i) { return op(Opcode::push_local).byte(i); }
    CodeAssembler& push_local_ref(std::uint8_t i) { return op(Opcode::push_local_ref).byte(i); }
    CodeAssembler& resize_local(std::uint8_t n) { return op(Opcode::resize_local).byte(n); }
    CodeAssembler& member(const std::string& name) { return op(Opcode::member).field(name); }
    CodeAssembler& call(std::uint8_t n) { return op(Opcode::call).byte(n); }
    // A jump whose target is set later with patch_u32; answers its operand position.
    std::uint32_t jump(Opcode code);
    CodeAssembler& jump_to(Opcode code, std::uint32_t target) { return op(code).u32(target); }
    // Pushes the value and returns it from the function.
    CodeAssembler& ret() { return op(Opcode::return_); }

    std::vector<std::uint8_t> bytes;
};

} // namespace tvx::script::test
