// Helpers of the compiler tests: compile a source held in a string.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "script/compiler/generator.h"
#include "script/compiler/parser.h"
#include "script/compiler/scanner.h"

namespace tvx::script::test {

struct Compiled
{
    bool ok = false;
    std::vector<std::uint8_t> code;
    std::vector<std::int32_t> positions;
    std::string errors;
};

inline Compiled compile(const std::string& source, const std::string& name = std::string())
{
    StringScanner scanner(source, name);
    Generator generator;
    Compiled result;
    result.ok = compile_script(scanner, generator, result.errors);
    result.code = generator.code;
    result.positions = generator.positions;
    return result;
}

// The bytes of the code section (after the declaration section's end byte),
// for sources with exactly one function and nothing else declared.
inline std::vector<std::uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<std::uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

} // namespace tvx::script::test
