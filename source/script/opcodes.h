// The instruction set of the script virtual machine: one-byte opcodes, each
// followed directly by its operands (little-endian, unaligned):
//   u8, u16, u32, f32 (IEEE single), text and name (the characters, a zero
//   byte, and zero bytes up to 5 bytes in all). A name operand is rewritten
//   by its first execution: byte 0 becomes 0, bytes 1 to 3 hold the low 24
//   bits of its idstring, byte 4 the operand's size.
#pragma once

#include <cstdint>

namespace tvx::script {

// Above each instruction: its operands, then its effect, in the manner of
// Lua's opcode list. S is the frame's value stack, S[0] its first value: `push x`
// puts x on top, `pop` takes the top, `a, b := pop 2` takes the two top
// values (b the top one), S[-1] is the top. L[i] is local i of the frame and
// #L their count, G[i] global i and #G their count, M[i] member i of the
// current class instance `this`, &x a reference to x that assign writes
// through, value(x) x with a reference replaced by what it refers to.
enum class Opcode : std::uint8_t
{
    // leave the frame; push value(S[0]) (void when S is empty) on the caller's S; the outermost frame stops
    return_ = 0,
    // name: G[#G] := the import library's value of name (none: error "Cant find object to import")
    import = 1,
    // name: G[#G] := void; inside a class definition: the class gains the member variable name
    var = 2,
    // u32 entry, name: G[#G] := the function at entry, exported as name; inside a class definition: the
    //   class gains the method name at entry
    function = 3,
    // name: G[#G] := new class name, exported; the current class := it
    begin_class = 4,
    // the current class (when there is one) joins the program's classes; the current class := none
    end_class = 5,
    // f32 k: push k
    push_number = 6,
    // text: push text
    push_string = 7,
    // push true
    push_true = 8,
    // push false
    push_false = 9,
    // push void
    push_void = 10,
    // push this
    push_this = 11,
    // u16 index: push G[index]
    push_global = 12,
    // u16 index: push &G[index]
    push_global_ref = 13,
    // u8 member index: push M[index]
    push_class = 14,
    // u8 member index: push &M[index]
    push_class_ref = 15,
    // u8 local index: push L[index]
    push_local = 16,
    // u8 local index: push &L[index]
    push_local_ref = 17,
    // S[-1] := number(S[-1])
    cnv_number = 18,
    // S[-1] := string(S[-1])
    cnv_string = 19,
    // S[-1] := boolean(S[-1])
    cnv_boolean = 20,
    // pop
    pop = 21,
    // a, b := pop 2; push a + b (a's type adds; two numbers add as numbers)
    add = 22,
    // a, b := pop 2; push a - b
    sub = 23,
    // a, b := pop 2; push a * b (a number a: b's type scales b by a)
    mul = 24,
    // a, b := pop 2; push a / b
    div = 25,
    // a, b := pop 2; push fmod(number(a), number(b))
    mod = 26,
    // S[-1] := -number(S[-1])
    negate = 27,
    // a, b := pop 2; push number(a) + number(b)
    add_number = 28,
    // a, b := pop 2; push number(a) - number(b)
    sub_number = 29,
    // a, b := pop 2; push number(a) * number(b)
    mul_number = 30,
    // a, b := pop 2; push number(a) / number(b)
    div_number = 31,
    // pop
    discard = 32,
    // a, b := pop 2; push a < b
    lt = 33,
    // a, b := pop 2; push not (b < a)
    le = 34,
    // a, b := pop 2; push a is b or not (a < b or b < a)
    eq = 35,
    // a, b := pop 2; push not (a < b)
    ge = 36,
    // a, b := pop 2; push b < a
    gt = 37,
    // a, b := pop 2; push a < b or b < a
    ne = 38,
    // u8 count: #L := count (locals past it go, new ones are void)
    resize_local = 39,
    // v := pop; r := pop; *r := value(v)
    assign = 40,
    // u32 offset: pc := offset
    bra = 41,
    // u32 offset: if pop then pc := offset
    brif = 42,
    // u32 offset: if not pop then pc := offset
    brifn = 43,
    // name: S[-1] := S[-1].name
    member = 44,
    // u8 count: f := pop; push f(L[#L - count] ... L[#L - 1]), those locals leaving L (a function of this
    //   program runs in a new frame whose first locals they become; its return pushes the result)
    call = 45,
    // L[#L] := value(pop)
    param = 46,
    // S[-1] := value(S[-1])
    deref = 47,
};

inline constexpr std::uint8_t opcode_count = 48;

// Forms that the virtual machine writes over loaded, verified code, never
// found in a compiled block: a comparison (lt ... ne, in that order) fused
// with the brif or brifn that directly follows it. The branch instruction
// stays in place behind it.
inline constexpr std::uint8_t fused_compare_branch = 48;
inline constexpr std::uint8_t fused_compare_count = 6;

// Further forms of the same kind: each replaces the opcode byte of the first
// instruction of a short sequence and leaves every operand in place, so that
// a jump into the sequence still finds its instructions (whose own opcode
// bytes may hold forms as well: a form reads the opcodes it covers through
// original_opcode).
//   push_local a; push_number k; <arithmetic>
inline constexpr std::uint8_t local_number_arithmetic = 54;
//   push_local a; push_number k; <comparison>; brif or brifn
inline constexpr std::uint8_t local_number_branch = 55;
//   push_local a; push_local b; <comparison>; brif or brifn
inline constexpr std::uint8_t local_local_branch = 56;
//   push_local_ref a; push_local a; push_number k; <arithmetic>; assign
inline constexpr std::uint8_t local_number_update = 57;
//   member, with a cache of what the name resolved to at this instruction
inline constexpr std::uint8_t member_cached = 58;
//   push_local a; member (through the member instruction's cache)
inline constexpr std::uint8_t local_member = 59;
//   push_class_ref c; push_class c; push_local a; <arithmetic>; assign
inline constexpr std::uint8_t member_local_update = 60;
//   resize_local n; resize_local m, where n >= m (the same as the second alone)
inline constexpr std::uint8_t resize_local_twice = 61;
//   resize_local n; bra
inline constexpr std::uint8_t resize_local_jump = 62;
//   bra to a return
inline constexpr std::uint8_t jump_to_return = 63;
//   push_local_ref a; push_local a
inline constexpr std::uint8_t local_ref_and_value = 64;
//   add; assign
inline constexpr std::uint8_t add_assign = 65;
//   push_local a; param
inline constexpr std::uint8_t local_param = 66;
//   push_global g; simple arguments (see ScriptVM::MemberCallSite); call
inline constexpr std::uint8_t global_call = 67;
// local_number_arithmetic whose arithmetic is an add or add_number, a sub or
// sub_number, or a mod by a whole number from 1 to 255: the operation is the
// form's own, not read from the code.
inline constexpr std::uint8_t local_number_add = 68;
inline constexpr std::uint8_t local_number_sub = 69;
inline constexpr std::uint8_t local_number_remainder = 70;
// local_number_update whose arithmetic is an add or add_number, as in
// "i := i + 1".
inline constexpr std::uint8_t local_number_increment = 71;
// local_local_branch and local_number_branch whose comparison is an lt, as
// in a loop's "i < n".
inline constexpr std::uint8_t local_local_less = 72;
inline constexpr std::uint8_t local_number_less = 73;
//   push_class_ref c; push_local a; assign
inline constexpr std::uint8_t member_local_assign = 74;
//   push_local a; push_number k; <arithmetic>; <arithmetic>, as in the
//   "* (i % 3)" of "(i % 7) * (i % 3)": the second arithmetic takes the
//   value below with the result of the first
inline constexpr std::uint8_t local_number_then_arithmetic = 75;
// local_number_then_arithmetic whose first arithmetic is a mod by a whole
// number from 1 to 255.
inline constexpr std::uint8_t local_remainder_then_arithmetic = 76;
//   push_local_ref a; push_local a; push_local b; <arithmetic>; assign, as in
//   "s := s + i"
inline constexpr std::uint8_t local_local_update = 77;
// local_member whose member, as its cache found it last, is one of the
// script library's vector and map members below, called at once with as
// many simple arguments as it takes: the interpreter writes these forms
// over local_member where they run, and back where the cache changes.
inline constexpr std::uint8_t local_vector_get = 78;
inline constexpr std::uint8_t local_vector_set = 79;
inline constexpr std::uint8_t local_vector_size = 80;
inline constexpr std::uint8_t local_vector_push_back = 81;
inline constexpr std::uint8_t local_map_get = 82;
inline constexpr std::uint8_t local_map_insert = 83;
inline constexpr std::uint8_t local_map_has = 84;
//   push_local a; return or a bra to a return, as in "return n;"
inline constexpr std::uint8_t local_return = 85;
//   add; return or a bra to a return, as in "return f(n - 1) + f(n - 2);"
inline constexpr std::uint8_t add_return = 86;
inline constexpr std::uint8_t specialised_end = 87;

// The compiled opcode a byte of loaded code stands for: the byte itself for
// an opcode, the first instruction of a specialised form, 0xFF otherwise.
inline std::uint8_t original_opcode(std::uint8_t byte)
{
    if (byte < opcode_count) {
        return byte;
    }
    if (byte >= fused_compare_branch && byte < fused_compare_branch + fused_compare_count) {
        return static_cast<std::uint8_t>(byte - fused_compare_branch + static_cast<std::uint8_t>(Opcode::lt));
    }
    switch (byte) {
    case local_number_arithmetic:
    case local_number_then_arithmetic:
    case local_remainder_then_arithmetic:
    case local_number_add:
    case local_number_sub:
    case local_number_remainder:
    case local_number_branch:
    case local_local_branch:
    case local_local_less:
    case local_number_less:
    case local_member:
    case local_vector_get:
    case local_vector_set:
    case local_vector_size:
    case local_vector_push_back:
    case local_map_get:
    case local_map_insert:
    case local_map_has:
    case local_param:
    case local_return:
        return static_cast<std::uint8_t>(Opcode::push_local);
    case local_number_update:
    case local_number_increment:
    case local_local_update:
        return static_cast<std::uint8_t>(Opcode::push_local_ref);
    case local_ref_and_value:
        return static_cast<std::uint8_t>(Opcode::push_local_ref);
    case member_local_update:
    case member_local_assign:
        return static_cast<std::uint8_t>(Opcode::push_class_ref);
    case resize_local_twice:
    case resize_local_jump:
        return static_cast<std::uint8_t>(Opcode::resize_local);
    case jump_to_return:
        return static_cast<std::uint8_t>(Opcode::bra);
    case add_assign:
    case add_return:
        return static_cast<std::uint8_t>(Opcode::add);
    case global_call:
        return static_cast<std::uint8_t>(Opcode::push_global);
    case member_cached:
        return static_cast<std::uint8_t>(Opcode::member);
    default:
        return 0xFF;
    }
}

// The mnemonic of an opcode ("?" for bytes that are no opcode).
inline const char* opcode_name(std::uint8_t opcode)
{
    static const char* const names[opcode_count] = {"return",      "import",
                                                    "var",         "function",
                                                    "begin_class", "end_class",
                                                    "push_number", "push_string",
                                                    "push_true",   "push_false",
                                                    "push_void",   "push_this",
                                                    "push_global", "push_global_ref",
                                                    "push_class",  "push_class_ref",
                                                    "push_local",  "push_local_ref",
                                                    "cnv_number",  "cnv_string",
                                                    "cnv_boolean", "pop",
                                                    "add",         "sub",
                                                    "mul",         "div",
                                                    "mod",         "negate",
                                                    "add_number",  "sub_number",
                                                    "mul_number",  "div_number",
                                                    "discard",     "lt",
                                                    "le",          "eq",
                                                    "ge",          "gt",
                                                    "ne",          "resize_local",
                                                    "assign",      "bra",
                                                    "brif",        "brifn",
                                                    "member",      "call",
                                                    "param",       "deref"};
    return opcode < opcode_count ? names[opcode] : "?";
}

} // namespace tvx::script
