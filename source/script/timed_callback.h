// tvx::script::ScriptTimedCallback: one entry of a timed-callback list
// (script_tc_list.h). Scripts hold entries only to pass them to the list's
// remove; the list owns and deletes them, so dropping every script reference
// to an entry never deletes it.
#pragma once

#include <cstdint>
#include <string>

#include "script/script_bound.h"

namespace tvx::script {

class ScriptTimedCallback : public ScriptBound<ScriptTimedCallback>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x702D03DC;
    static constexpr const char* script_class_name = "ScriptTimedCallback";
    static constexpr const char* script_signature_name = "ScriptTimedCallback";

    ScriptTimedCallback(float interval, float last_fired, ScriptValue callback, std::int32_t repeat_count,
                        std::uint64_t serial);
    ScriptTimedCallback(const ScriptTimedCallback&) = delete;
    ScriptTimedCallback& operator=(const ScriptTimedCallback&) = delete;
    ~ScriptTimedCallback() override;

    std::uint32_t type_id() { return script_class_id; }
    static void register_members(MemberTable& table);

    float interval;
    float last_fired;
    ScriptValue callback;
    // Firings left when positive, unlimited when negative.
    std::int32_t repeat_count;
    // Creation order; entries of one list fire in this order.
    std::uint64_t serial;
};

} // namespace tvx::script
