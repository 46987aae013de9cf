// Intermediate instructions: listing lines and the bytes each one writes.
#include "script/compiler/generator.h"
#include "script/compiler/parser.h"

namespace tvx::script {

namespace {

// The parser keeps one source line per instruction, under the same index. An index outside that
// list gives -1, the value that the position table also uses for bytes without a line.
std::int32_t line_of(const Parser& parser, std::int32_t index)
{
    const auto& lines = parser.lines();
    if (index < 0 || static_cast<std::size_t>(index) >= lines.size())
        return -1;
    return lines[index];
}

// Indexed by ImBinOp::op and parallel to binop_codes, so both tables must change together. The
// parser's actions pass these numbers literally, for example 7 for "eq" and 10 for "ne".
const char* const binop_names[] = {"add", "sub", "mul", "div", "mod", "lt", "le", "eq", "ge", "gt", "ne"};

const Generator::Opcode binop_codes[] = {
    Generator::OP_ADD, Generator::OP_SUB, Generator::OP_MUL, Generator::OP_DIV,
    Generator::OP_MOD, Generator::OP_LT,  Generator::OP_LE,  Generator::OP_EQ,
    Generator::OP_GE,  Generator::OP_GT,  Generator::OP_NE,
};

// Indexed by ImCommand::command. The order must match the switch in ImCommand::generate and the
// numbers that the parser passes to emit_command, such as 4 for "assign".
const char* const command_names[] = {
    "deref",      "pop",        "swap",       "param",      "assign",      "return",
    "push\tvoid", "push\tthis", "cnv_number", "cnv_string", "cnv_boolean",
};

void write_resolution(std::ostream& out, const Parser::Resolution& where, const std::string& name,
                      bool reference)
{
    const char* amp = reference ? "&" : "";
    switch (where.where) {
    case Parser::Resolution::LOCAL:
        out << "\t;" << amp << "local[" << where.index << "]";
        break;
    case Parser::Resolution::CLASS_MEMBER:
        out << "\t;" << amp << "class[" << where.index << "]";
        break;
    case Parser::Resolution::GLOBAL:
        out << "\t;" << amp << "global[" << where.index << "]";
        break;
    // The listing shows an unresolved name as text, whereas push_name throws for it, so a script
    // that fails to generate can still be listed.
    case Parser::Resolution::NOT_FOUND:
        out << "\t;error: " << name << " not found";
        break;
    }
}

bool is_object_kind(std::int32_t kind)
{
    // These numbers are compared with the kinds stored in a Scope, so renumbering the name kinds
    // would change which class members and globals push_name passes by reference.
    return kind == 1 || kind == 2;
}

// The listing line of a pushed name, with where it was found.
void dump_name(std::ostream& out, const Parser::Resolution& where, const std::string& name, bool reference)
{
    // A reference to x in local slot 3 is listed as push, &x and ;&local[3], separated by tabs.
    out << "\tpush\t" << (reference ? "&" : "") << name;
    write_resolution(out, where, name, reference);
    out << '\n' << std::flush;
}

// Pushes a name's value, or (reference) a reference to it; class members and
// globals are pushed by reference only when they hold objects.
void push_name(Generator& generator, const Parser::Resolution& where, const std::string& name, bool reference,
               std::int32_t line)
{
    auto slot = static_cast<std::uint32_t>(where.index);
    bool object_reference = reference && is_object_kind(where.kind);
    switch (where.where) {
    case Parser::Resolution::LOCAL:
        // Locals follow the requested form whatever their kind, so assignment to a local gets a
        // reference in every case.
        generator.write_push_local(slot, reference, line);
        break;
    case Parser::Resolution::CLASS_MEMBER:
        generator.write_push_class(slot, object_reference, line);
        break;
    case Parser::Resolution::GLOBAL:
        generator.write_push_global(slot, object_reference, line);
        break;
    case Parser::Resolution::NOT_FOUND:
        // Parser::generate catches this and puts the file name and the source line in front of the
        // text.
        throw ParserError("Id not found \"" + name + "\"");
    }
}

} // namespace

void Parser::ImInstruction::dump(std::ostream& out) const
{
    out << '\n' << std::flush;
}

// Every override calls this first, before it writes a byte, so address is the offset of the
// instruction's own first byte. The pending list holds offsets of branches and function records
// that were written earlier and wait for this address. An instruction that writes nothing still
// gets an address, the one where the next bytes will go, so jumps to it work.
void Parser::ImInstruction::generate(Generator& generator, Parser&, std::int32_t)
{
    address = static_cast<std::int32_t>(generator.code_size());
    for (std::int32_t offset : pending)
        generator.patch_operand(static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(address));
    pending.clear();
}

void Parser::ImBinOp::dump(std::ostream& out) const
{
    if (op >= 0 && op <= 10)
        out << '\t' << binop_names[op];
    out << '\n' << std::flush;
}

void Parser::ImBinOp::generate(Generator& generator, Parser& parser, std::int32_t index)
{
    ImInstruction::generate(generator, parser, index);
    // An operator number outside the tables writes no bytes, but the address has been set above
    // and waiting jumps have been patched.
    if (op >= 0 && op <= 10)
        generator.write_simple(binop_codes[op], line_of(parser, index));
}

void Parser::ImUnOp::dump(std::ostream& out) const
{
    if (op == 0)
        out << "\tnegate\n" << std::flush;
}

void Parser::ImUnOp::generate(Generator& generator, Parser& parser, std::int32_t index)
{
    ImInstruction::generate(generator, parser, index);
    if (op == 0)
        generator.write_simple(Generator::OP_NEGATE, line_of(parser, index));
}

void Parser::ImCommand::dump(std::ostream& out) const
{
    if (command >= 0 && command <= 10)
        out << '\t' << command_names[command];
    out << '\n' << std::flush;
}

void Parser::ImCommand::generate(Generator& generator, Parser& parser, std::int32_t index)
{
    ImInstruction::generate(generator, parser, index);
    std::int32_t line = line_of(parser, index);
    switch (command) {
    case 0:
        generator.write_simple(Generator::OP_DEREF, line);
        break;
    case 1:
        generator.write_simple(Generator::OP_POP, line);
        break;
    case 3:
        generator.write_simple(Generator::OP_PARAM, line);
        break;
    case 4:
        generator.write_simple(Generator::OP_ASSIGN, line);
        break;
    case 5:
        generator.write_simple(Generator::OP_RETURN, line);
        break;
    case 6:
        generator.write_simple(Generator::OP_PUSH_VOID, line);
        break;
    case 7:
        generator.write_simple(Generator::OP_PUSH_THIS, line);
        break;
    case 8:
        generator.write_simple(Generator::OP_CNV_NUMBER, line);
        break;
    case 9:
        generator.write_simple(Generator::OP_CNV_STRING, line);
        break;
    case 10:
        generator.write_simple(Generator::OP_CNV_BOOLEAN, line);
        break;
    // The swap command has a listing name but no opcode, so it takes part in the listing and
    // leaves the code unchanged.
    default: // 2 (swap) writes nothing
        break;
    }
}

void Parser::ImConstNumber::dump(std::ostream& out) const
{
    // The listing uses the stream's current number format and may show fewer digits than the float
    // that generate writes.
    out << "\tpush\t" << value << '\n' << std::flush;
}

void Parser::ImConstNumber::generate(Generator& generator, Parser& parser, std::int32_t index)
{
    ImInstruction::generate(generator, parser, index);
    generator.write_push_number(value, line_of(parser, index));
}

void Parser::ImConstString::dump(std::ostream& out) const
{
    out << "\tpush\t\"" << text << "\"\n" << std::flush;
}

void Parser::ImConstString::generate(Generator& generator, Parser& parser, std::int32_t index)
{
    ImInstruction::generate(generator, parser, index);
    generator.write_push_string(text, line_of(parser, index));
}

void Parser::ImConstBoolean::dump(std::ostream& out) const
{
    out << "\tpush\t" << (value ? "true" : "false") << '\n' << std::flush;
}

void Parser::ImConstBoolean::generate(Generator& generator, Parser& parser, std::int32_t index)
{
    ImInstruction::generate(generator, parser, index);
    generator.write_simple(value ? Generator::OP_PUSH_TRUE : Generator::OP_PUSH_FALSE,
                           line_of(parser, index));
}

// Fixes at construction how many scopes up the local declaration lies, or -1 if no enclosing block
// or function scope has the name yet. A local declared later in a nearer scope therefore does not
// capture this earlier use. If x exists in the function scope and is used one block deeper, depth
// is 1 and stays 1 even when that block declares its own x afterwards.
Parser::ImName::ImName(std::string name_, Scope* scope_) : name(std::move(name_)), scope(scope_), depth(-1)
{
    std::int32_t level = 0;
    // The loop reads the members, not the parameters, because name_ has already been moved from.
    for (Scope* s = scope; s != nullptr && (s->kind == SCOPE_BLOCK || s->kind == SCOPE_FUNCTION);
         s = s->parent, ++level) {
        if (s->find(name) >= 0) {
            depth = level;
            break;
        }
    }
}

// Looks for the name as a local, then in the nearest class, then in the outermost scope. Class
// members and globals are looked up only now, not at construction, so code can use a function or
// member that is declared further down. When nothing matches, the result is returned as it was
// default-constructed.
Parser::Resolution Parser::ImName::resolve() const
{
    Resolution result;
    if (depth != -1) {
        Scope* s = scope;
        for (std::int32_t level = 0; level < depth && s != nullptr; ++level)
            s = s->parent;
        std::int32_t found = s != nullptr ? s->find(name) : -1;
        if (found >= 0) {
            result.where = Resolution::LOCAL;
            result.kind = s->kinds[found];
            // Local slots are numbered from the outermost function scope inwards, so the sizes of
            // the enclosing scopes are added to the position within the own scope. With 2 names in
            // the function scope, position 1 of a block directly inside it is slot 1 + 2 = 3.
            // Sibling blocks start from the same sum and so share slots.
            for (Scope* outer = s->parent;
                 outer != nullptr && (outer->kind == SCOPE_BLOCK || outer->kind == SCOPE_FUNCTION);
                 outer = outer->parent) {
                found += static_cast<std::int32_t>(outer->names.size());
            }
            result.index = found;
            return result;
        }
    }
    for (Scope* s = scope; s != nullptr; s = s->parent) {
        if (s->kind != SCOPE_CLASS)
            continue;
        std::int32_t found = s->find(name);
        if (found >= 0) {
            result.where = Resolution::CLASS_MEMBER;
            result.index = found;
            result.kind = s->kinds[found];
            return result;
        }
        // The search ends at the nearest class scope, whether or not it has the name.
        break;
    }
    Scope* global = scope;
    while (global != nullptr && global->parent != nullptr)
        global = global->parent;
    std::int32_t found = global != nullptr ? global->find(name) : -1;
    if (found >= 0) {
        result.where = Resolution::GLOBAL;
        result.index = found;
        result.kind = global->kinds[found];
    }
    return result;
}

void Parser::ImIDRef::dump(std::ostream& out) const
{
    dump_name(out, resolve(), name, true);
}

void Parser::ImIDRef::generate(Generator& generator, Parser& parser, std::int32_t index)
{
    ImInstruction::generate(generator, parser, index);
    push_name(generator, resolve(), name, true, line_of(parser, index));
}

void Parser::ImValue::dump(std::ostream& out) const
{
    dump_name(out, resolve(), name, false);
}

void Parser::ImValue::generate(Generator& generator, Parser& parser, std::int32_t index)
{
    ImInstruction::generate(generator, parser, index);
    push_name(generator, resolve(), name, false, line_of(parser, index));
}

void Parser::ImMember::dump(std::ostream& out) const
{
    out << "\tmember\t\"" << name << "\"\n" << std::flush;
}

void Parser::ImMember::generate(Generator& generator, Parser& parser, std::int32_t index)
{
    ImInstruction::generate(generator, parser, index);
    std::int32_t line = line_of(parser, index);
    // These three names become conversions instead of member lookups, with the same opcodes that
    // commands 8 to 10 write. The listing still shows them as members.
    if (name == "number")
        generator.write_simple(Generator::OP_CNV_NUMBER, line);
    else if (name == "string")
        generator.write_simple(Generator::OP_CNV_STRING, line);
    else if (name == "boolean")
        generator.write_simple(Generator::OP_CNV_BOOLEAN, line);
    else
        generator.write_member(name, line);
}

void Parser::ImCall::dump(std::ostream& out) const
{
    out << "\tcall\t" << count << '\n' << std::flush;
}

void Parser::ImCall::generate(Generator& generator, Parser& parser, std::int32_t index)
{
    ImInstruction::generate(generator, parser, index);
    generator.write_call(static_cast<std::uint32_t>(count), line_of(parser, index));
}

void Parser::ImGotoCond::dump(std::ostream& out) const
{
    static const char* const names[] = {"\tbra\t", "\tbrif\t", "\tbrifn\t"};
    if (mode >= 0 && mode <= 2)
        out << names[mode];
    // The target is an instruction index here; generate turns it into a byte offset.
    out << target << '\n' << std::flush;
}

void Parser::ImGotoCond::generate(Generator& generator, Parser& parser, std::int32_t index)
{
    ImInstruction::generate(generator, parser, index);
    // A goto that was never given a target writes nothing.
    if (target == -1)
        return;
    const auto& all = parser.instructions();
    // The target must be an existing instruction: in a list of 10, target 10 throws even though it
    // is just past the end. Code that jumps behind its last instruction therefore needs something
    // emitted after it.
    if (target < 0 || static_cast<std::size_t>(target) >= all.size())
        throw ParserError("Jump target out of range");
    Generator::Opcode opcode = mode == 1   ? Generator::OP_BRIF
                               : mode == 2 ? Generator::OP_BRIFN
                                           : Generator::OP_BRA;
    ImInstruction& destination = *all[target];
    // An address other than -1 means the destination was reached before, so a backward jump can be
    // written complete. A forward jump leaves its own offset in the destination's pending list and
    // a placeholder in the code, which the destination's generate overwrites.
    if (destination.address != -1) {
        generator.write_branch(opcode, static_cast<std::uint32_t>(destination.address),
                               line_of(parser, index));
    } else {
        destination.pending.push_back(address);
        generator.write_branch(opcode, 0xFFFFFFFFu, line_of(parser, index));
    }
}

void Parser::ImResizeLocal::dump(std::ostream& out) const
{
    out << "\tresize_local\t" << local_count(scope) << '\n' << std::flush;
}

void Parser::ImResizeLocal::generate(Generator& generator, Parser& parser, std::int32_t index)
{
    ImInstruction::generate(generator, parser, index);
    std::int32_t n = local_count(scope);
    std::int32_t m = 0;
    Scope* parent = scope != nullptr ? scope->parent : nullptr;
    if (parent != nullptr && (parent->kind == SCOPE_BLOCK || parent->kind == SCOPE_FUNCTION))
        m = local_count(parent);
    // Written only if this scope adds locals to those of the enclosing block or function; under
    // any other parent the comparison is with 0. The operand is the full count, not the
    // difference: 5 locals in a scope whose parent has 2 give operand 5. Counting happens here,
    // after the parse, so names declared after this instruction was emitted are included.
    if (n > m)
        generator.write_resize_local(static_cast<std::uint32_t>(n), line_of(parser, index));
}

void Parser::ImResizeParameters::dump(std::ostream& out) const
{
    out << "\tresize_parameters\t" << function->parameters.size() << '\n' << std::flush;
}

void Parser::ImResizeParameters::generate(Generator& generator, Parser& parser, std::int32_t index)
{
    ImInstruction::generate(generator, parser, index);
    // Written even for a function without parameters, with operand 0, unlike the resize for a
    // block.
    generator.write_resize_local(static_cast<std::uint32_t>(function->parameters.size()),
                                 line_of(parser, index));
}

} // namespace tvx::script
