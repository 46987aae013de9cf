// Slot masks as script values ("<SlotMask>"): the payload is a slot of the
// type's value pool. Scripts combine masks with + and - (the right operand
// names slots as SlotMask::add does); a mask is true and the number 1 when
// it holds any slot.
#pragma once

#include "physics/slot_mask.h"
#include "script/value_kind.h"

#include <string>

namespace tvx::script {

class ClassSlotMask : public ValueKind<ClassSlotMask, SlotMask>
{
  public:
    static constexpr const char* kind_name = "SlotMask";
    static constexpr const char* cast_error = "Value is not of type <SlotMask>, it is of type ";
    static constexpr const char* signature_name = "SlotMask";

    using ScriptClass::make_value;
    using ValueKind::make_value;

    float to_number(std::uint32_t payload) override;
    std::string to_string(std::uint32_t payload) override;
    bool to_boolean(std::uint32_t payload) override;
    ScriptValue add(std::uint32_t payload, ScriptValue other) override;
    ScriptValue subtract(std::uint32_t payload, ScriptValue other) override;

  private:
    friend class ValueKind<ClassSlotMask, SlotMask>;
    ClassSlotMask() = default;
};

template <> struct ValueKindOf<SlotMask>
{
    using type = ClassSlotMask;
};

} // namespace tvx::script
