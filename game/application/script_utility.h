#pragma once
// The scripts' text helpers (script global "Utility").

#include "script/library.h"
#include "script/script_vector.h"
#include "script/static_member_set.h"

#include <cstdint>
#include <string>

namespace tvx {

class ScriptUtility : public tvx::script::LibraryHelper, public tvx::script::StaticMemberSet<ScriptUtility>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x70197F45;
    static constexpr const char* script_class_name = "ScriptUtility";
    static constexpr const char* script_signature_name = "ScriptUtility";

    bool is_a(std::uint32_t class_id) override { return class_id == script_class_id; }
    tvx::script::ScriptInterface* cast(std::uint32_t class_id) override;
    std::string type_name() override { return "<ScriptUtility>"; }
    tvx::script::MemberTable* member_set() override { return member_table(); }
    static void register_members(tvx::script::MemberTable& table);

    // The non-empty pieces of text between occurrences of the whole
    // separator, as a new script-owned vector of strings. An empty separator
    // gives the whole text as one piece (none for an empty text).
    tvx::script::ScriptVector* split_string(const std::string& text, const std::string& separator);
};

} // namespace tvx
