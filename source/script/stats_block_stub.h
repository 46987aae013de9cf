#pragma once

// Stand-in for the world layer's statistics block: a named list of typed
// script values, with just what the script-value serializer needs (adding,
// reading and writing values, names and type codes, script ownership). The
// world layer's own block replaces this file when it lands.

#include <cstdint>
#include <string>
#include <vector>

#include "script/script_bound.h"

namespace tvx {

class StatsBlock : public script::ScriptBound<StatsBlock>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x185328D0;
    static constexpr const char* script_class_name = "StatsBlock";
    static constexpr const char* script_signature_name = "StatsBlock";
    static constexpr script::ScriptRelease script_release = script::ScriptRelease::when_owned;
    static constexpr script::ScriptTypeTest script_type_test = script::ScriptTypeTest::cast_only;

    // Type codes of values.
    enum ValueType : std::int32_t
    {
        type_number = 0,
        type_string = 1,
        type_boolean = 2,
        type_object = 3,
        type_list = 4,
        type_vector = 5,
        type_map = 6,
        type_none = 8,
    };

    StatsBlock() = default;
    ~StatsBlock() override = default;

    // Appends a value of the type under the name; its index, or -1 when the
    // block is write-protected.
    std::int32_t add_value(script::idstring name, std::int32_t type);
    // Makes the values reachable as members by their names (once).
    void register_script_library() { registered_ = true; }
    bool registered() const { return registered_; }
    void set_value(std::int32_t index, const script::ScriptValue& value);
    // The value at the index; void out of range.
    script::ScriptValue get_value(std::int32_t index) const;
    script::idstring value_name(std::int32_t index) const;
    // The type code at the index; 8 out of range.
    std::int32_t value_type(std::int32_t index) const;
    std::int32_t value_count() const { return static_cast<std::int32_t>(entries_.size()); }

    bool script_owned = false;
    bool write_protected = false;

    // Script binding.
    static void register_members(script::MemberTable&) {}
    bool has(script::idstring name) override;
    script::ScriptValue get(script::idstring name) override;

  private:
    struct Entry
    {
        script::idstring name;
        std::int32_t type = 0;
        script::ScriptValue value;
    };

    std::int32_t find(script::idstring name) const;

    std::vector<Entry> entries_;
    bool registered_ = false;
};

} // namespace tvx
