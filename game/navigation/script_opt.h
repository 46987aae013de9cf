// tvx::ScriptOpt: the scripts' global "ScriptOpt", home of script-side
// helpers that belong to no other object: `navpoint_vector` makes a new,
// script-owned way-point list.
#pragma once

#include "navigation/navpoints.h"
#include "script/script_bound.h"

#include <cstdint>

namespace tvx {

class ScriptOpt : public script::ScriptBound<ScriptOpt>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x5c0e0a11;
    static constexpr const char* script_class_name = "ScriptOpt";
    static constexpr const char* script_signature_name = "ScriptOpt";

    static void register_members(script::MemberTable& table);
    NavpointVector* navpoint_vector() { return new NavpointVector(true); }
};

} // namespace tvx
