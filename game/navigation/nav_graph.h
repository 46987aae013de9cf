// tvx::NavGraph: the navigation graph the search registry keeps by name.
// Only its identity and per-frame hook exist so far; nodes, links, path
// search and the graph file come with the navigation graph itself.
#pragma once

#include "script/script_bound.h"

#include <cstdint>

namespace tvx {

class NavGraph : public script::ScriptBound<NavGraph>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x582ab0ac;
    static constexpr const char* script_class_name = "NavGraph";
    static constexpr const char* script_signature_name = "NavGraph";

    static void register_members(script::MemberTable&) {}
    // Expires temporary link blocks and runs queued jobs.
    void update() {}
};

} // namespace tvx
