// tvx::script::ScriptBitField: 32 flags in one word for scripts, and the
// iterator that yields the numbers of the set flags in increasing order.
// Bit numbers are reduced to their low five bits everywhere (-1 is bit 31,
// 32 is bit 0). Iterators keep their field alive.
#pragma once

#include <cstdint>
#include <string>

#include "script/script_bound.h"

namespace tvx::script {

class ScriptBitFieldIterator;

class ScriptBitField : public ScriptBound<ScriptBitField>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x6AE4559C;
    static constexpr const char* script_class_name = "ScriptBitField";
    static constexpr const char* script_signature_name = "ScriptBitField";
    static constexpr ScriptRelease script_release = ScriptRelease::when_owned;

    // Sets the bit of every value's number (truncated, low five bits).
    ScriptBitField(const ScriptValueVector& values, bool owned_by_scripts);
    ScriptBitField(const ScriptBitField&) = delete;
    ScriptBitField& operator=(const ScriptBitField&) = delete;

    std::uint32_t type_id() { return script_class_id; }
    static void register_members(MemberTable& table);

    bool state(int index);
    void set_state(int index, bool on);
    // The width of the field in bytes.
    int size() { return 4; }
    ScriptBitField* copy();
    ScriptBitFieldIterator* iterator();

    bool script_owned;
    std::uint32_t bits = 0;
};

class ScriptBitFieldIterator : public ScriptBound<ScriptBitFieldIterator>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xA11BBD53;
    static constexpr const char* script_type_name = "ScriptBitFieldIterator";
    static constexpr ScriptRelease script_release = ScriptRelease::scripts;

    explicit ScriptBitFieldIterator(ScriptBitField* field);

    std::uint32_t type_id() { return script_class_id; }
    static void register_members(MemberTable& table);

    // The number of the next set bit; void when there is none.
    ScriptValue next();

  private:
    ScriptValue field_; // keeps the field alive
    std::int32_t index_ = 0;
};

} // namespace tvx::script
