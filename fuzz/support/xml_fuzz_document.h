#pragma once
// The fuzzer's bytes as an XML document, read as the engine reads its
// definition files but with errors thrown and includes off (an include
// would read a file the input names).

#include "utility/xml_document.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

// False when the bytes are no XML document: the input is then of no more use.
inline bool parse_fuzz_document(tvx::XMLDocument& document, const std::uint8_t* data, std::size_t size)
{
    tvx::XMLDocument::throw_errors = true;
    tvx::XMLDocument::includes_enabled = false;
    try {
        return document.parse_memory(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return false;
    }
}
