/*
 * Runs MojoShader's assembler for the tests and corrects its result where needed. assemble() turns
 * the symbols into the library's own structures, assembles the source and copies the byte code
 * out; set_input_usage() then patches one declaration of that code in place. Both report trouble
 * with ADD_FAILURE, which does not stop the test: the caller goes on with empty code or with
 * unpatched code.
 */
#include "d3d9/support/shader_assembly.h"

#include <gtest/gtest.h>
#include <mojoshader/mojoshader.h>

#include <cstring>

namespace test_shaders {

std::vector<std::uint8_t> assemble(const std::string& source, const std::vector<Symbol>& symbols, bool table)
{
    std::vector<MOJOSHADER_symbol> list;
    for (const Symbol& s : symbols) {
        MOJOSHADER_symbol m{};
        // Borrows the string's characters, so `symbols` must stay unchanged until the assembler
        // has returned.
        m.name = s.name.c_str();
        m.register_set = MOJOSHADER_symbolRegisterSet(s.register_set);
        m.register_index = s.register_index;
        m.register_count = s.register_count;
        m.info.parameter_class = MOJOSHADER_symbolClass(s.constant_class);
        m.info.parameter_type = MOJOSHADER_symbolType(s.type);
        m.info.rows = s.rows;
        m.info.columns = s.columns;
        m.info.elements = s.elements;
        list.push_back(m);
    }
    // The assembler writes a table only for symbols it is given.
    MOJOSHADER_symbol none{};
    none.name = "unused_constant";
    none.register_set = MOJOSHADER_SYMREGSET_BOOL;
    none.register_index = 15;
    none.register_count = 1;
    none.info.parameter_class = MOJOSHADER_SYMCLASS_SCALAR;
    none.info.parameter_type = MOJOSHADER_SYMTYPE_BOOL;
    none.info.rows = none.info.columns = none.info.elements = 1;
    // Symbols that were given are always passed on, whatever `table` says. Without any, `table`
    // chooses between the one placeholder and a null list of length 0.
    const MOJOSHADER_symbol* given = list.empty() ? (table ? &none : nullptr) : list.data();
    const unsigned count = list.empty() ? (table ? 1u : 0u) : unsigned(list.size());
    const MOJOSHADER_parseData* data =
        MOJOSHADER_assemble(nullptr, source.data(), unsigned(source.size()), nullptr, 0, given, count,
                            nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    std::vector<std::uint8_t> code;
    if (data->error_count > 0) {
        ADD_FAILURE() << "assembly failed: " << (data->errors[0].error ? data->errors[0].error : "?");
    } else {
        code.assign(reinterpret_cast<const std::uint8_t*>(data->output),
                    reinterpret_cast<const std::uint8_t*>(data->output) + data->output_len);
    }
    // Frees the output and the error texts too, so both must have been used or copied before this.
    MOJOSHADER_freeParseData(data);
    return code;
}

void set_input_usage(std::vector<std::uint8_t>& code, std::uint32_t reg, std::uint32_t usage,
                     std::uint32_t index)
{
    const std::size_t tokens = code.size() / 4;
    const auto token = [&](std::size_t at) {
        std::uint32_t value;
        std::memcpy(&value, &code[at * 4], 4);
        return value;
    };
    // Token 0 is the shader version. The bound keeps the two tokens after a declaration within the
    // code.
    for (std::size_t at = 1; at + 2 < tokens; ++at) {
        const std::uint32_t t = token(at);
        if ((t & 0xFFFF) == 0xFFFE) { // comment
            // Bits 16 to 30 hold the comment's length in tokens. At 1 with length 3 this gives 4,
            // and the loop's step moves on to 5. The constant table is such a comment, and its
            // data could otherwise pass for a declaration.
            at += (t >> 16) & 0x7FFF;
            continue;
        }
        if ((t & 0xFFFF) == 0x1F) {
            const std::uint32_t destination = token(at + 2);
            // The register type is split: its low three bits are at 28 to 30, its high two at 11
            // and 12. 0x900F0002 gives type 1, register 2.
            const std::uint32_t type = ((destination >> 28) & 7) | ((destination >> 8) & 0x18);
            if (type == 1 && (destination & 0x7FF) == reg) { // input register
                // Usage 5 with index 1 becomes 0x80010005; bit 31 is set in every parameter token.
                const std::uint32_t value = 0x80000000u | usage | (index << 16);
                std::memcpy(&code[(at + 1) * 4], &value, 4);
                return;
            }
            at += 2;
        }
    }
    ADD_FAILURE() << "no declaration of input v" << reg;
}

} // namespace test_shaders
