// What the tools that write shader libraries share: shader text assembled
// into byte code with the constant table the engine binds by name, and
// render and sampler state lists turned into a pass's entries.
#pragma once

#include "d3d9/shader_library.h"

#include <cstdint>
#include <mojoshader/mojoshader.h>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tools {

using StateList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Byte code of `source` with a constant table of `symbols`; an assembly
// error names the shader.
inline std::vector<std::uint8_t> assemble_shader(const std::string& what, const std::string& source,
                                                 const std::vector<MOJOSHADER_symbol>& symbols)
{
    const MOJOSHADER_parseData* data =
        MOJOSHADER_assemble(what.c_str(), source.data(), unsigned(source.size()), nullptr, 0, symbols.data(),
                            unsigned(symbols.size()), nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (data == nullptr)
        throw std::runtime_error(what + ": the assembler gave no result");
    if (data->error_count > 0) {
        const std::string message = what + "(" + std::to_string(data->errors[0].error_position) +
                                    "): " + (data->errors[0].error ? data->errors[0].error : "error");
        MOJOSHADER_freeParseData(data);
        throw std::runtime_error(message);
    }
    std::vector<std::uint8_t> code(reinterpret_cast<const std::uint8_t*>(data->output),
                                   reinterpret_cast<const std::uint8_t*>(data->output) + data->output_len);
    MOJOSHADER_freeParseData(data);
    return code;
}

inline std::vector<tvx::wd3d::ShaderStateEntry> state_entries(const StateList& states)
{
    std::vector<tvx::wd3d::ShaderStateEntry> out;
    for (const auto& [state, value] : states) {
        tvx::wd3d::ShaderStateEntry entry;
        entry.state = state;
        entry.value = value;
        out.push_back(entry);
    }
    return out;
}

inline tvx::wd3d::SamplerStateGroup sampler_group(std::uint32_t sampler, const StateList& states)
{
    tvx::wd3d::SamplerStateGroup group;
    group.sampler = sampler;
    group.states = state_entries(states);
    return group;
}

} // namespace tools
