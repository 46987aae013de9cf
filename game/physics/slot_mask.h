// SlotMask: a set of the unit manager's 64 slots, two 32-bit words (slot n
// is bit n mod 32 of word n / 32). All bits set is every slot. Slot numbers
// outside 0 to 63 name no slot: they set and clear nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvx {

namespace script {
class ScriptValue;
}

struct SlotMask
{
    std::uint32_t low = 0;  // slots 0 to 31
    std::uint32_t high = 0; // slots 32 to 63

    static SlotMask all() { return {0xFFFFFFFFu, 0xFFFFFFFFu}; }
    static SlotMask none() { return {}; }

    // Numbers outside 0 to 63 change nothing.
    void add_slot(std::int64_t slot);
    void remove_slot(std::int64_t slot);
    bool has(std::int64_t slot) const;
    void add(const SlotMask& other)
    {
        low |= other.low;
        high |= other.high;
    }
    void remove(const SlotMask& other)
    {
        low &= ~other.low;
        high &= ~other.high;
    }
    // The slots a script value names: each element of a script vector
    // (nested up to 64 deep, deeper throws TSError "Slot mask nesting too
    // deep"), every slot of a "<SlotMask>" value, or else the value's number
    // truncated toward zero (nil names slot 0).
    void add(const script::ScriptValue& value);
    void remove(const script::ScriptValue& value);
    // The mask an argument list names: all slots for no arguments, else the
    // slots of each argument.
    static SlotMask from_arguments(const script::ScriptValue* arguments, std::size_t count);
    bool any() const { return (low | high) != 0; }
    // "[" the set slots in increasing order, one blank apart, "]".
    std::string to_string() const;

    friend bool operator==(const SlotMask&, const SlotMask&) = default;
};

// Blank-separated slot numbers (only ' ' separates); each piece is read as a
// C integer conversion would (leading digits, 0 when none). A text of no
// pieces gives default_mask.
SlotMask parse_slot_mask(const std::string& text, const SlotMask& default_mask);

} // namespace tvx
