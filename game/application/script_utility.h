#pragma once
// The scripts' text helpers (script global "Utility").

#include "script/library.h"
#include "script/script_bound.h"
#include "script/script_vector.h"

#include <cstdint>
#include <string>

namespace tvx {

class ScriptUtility : public tvx::script::ScriptBound<ScriptUtility>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x70197F45;
    static constexpr const char* script_class_name = "ScriptUtility";
    static constexpr const char* script_signature_name = "ScriptUtility";

    static void register_members(tvx::script::MemberTable& table);

    // The non-empty pieces of text between occurrences of the whole
    // separator, as a new script-owned vector of strings. An empty separator
    // gives the whole text as one piece (none for an empty text).
    tvx::script::ScriptVector* split_string(const std::string& text, const std::string& separator);
};

} // namespace tvx
