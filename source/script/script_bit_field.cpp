/*
 * Keeps flags in one word that scripts can test, change, copy and walk. The constructor, state and
 * set_state all map numbers through bit_of, so they agree on positions. The iterator reads the
 * field's current bits on each step, so a change made during a walk shows at positions not yet
 * passed.
 */
#include "script/script_bit_field.h"

#include "script/number_conversion.h"

namespace tvx::script {

namespace {
std::uint32_t bit_of(int index)
{
    // The mask keeps the shift count within 0 to 31; a larger count would be undefined.
    return 1u << (static_cast<std::uint32_t>(index) & 31u);
}
} // namespace

ScriptBitField::ScriptBitField(const ScriptValueVector& values, bool owned_by_scripts)
    : script_owned(owned_by_scripts)
{
    for (const ScriptValue& value : values)
        bits |= bit_of(truncate_to_int(value.to_number()));
}

void ScriptBitField::register_members(MemberTable& table)
{
    add_member(table, "state", &ScriptBitField::state);
    add_member(table, "set_state", &ScriptBitField::set_state);
    add_member(table, "size", &ScriptBitField::size);
    add_member(table, "copy", &ScriptBitField::copy);
    add_member(table, "iterator", &ScriptBitField::iterator);
}

bool ScriptBitField::state(int index)
{
    return (bits & bit_of(index)) != 0;
}

void ScriptBitField::set_state(int index, bool on)
{
    if (on)
        bits |= bit_of(index);
    else
        bits &= ~bit_of(index);
}

ScriptBitField* ScriptBitField::copy()
{
    // Marked as script owned, so the copy is deleted with its last script value even when this
    // field is not.
    auto* field = new ScriptBitField({}, true);
    field->bits = bits;
    return field;
}

ScriptBitFieldIterator* ScriptBitField::iterator()
{
    return new ScriptBitFieldIterator(this);
}

// ---------------------------------------------------------------- iterator

ScriptBitFieldIterator::ScriptBitFieldIterator(ScriptBitField* field)
    : field_(static_cast<LibraryHelper*>(field))
{}

void ScriptBitFieldIterator::register_members(MemberTable& table)
{
    add_member(table, "next", &ScriptBitFieldIterator::next);
}

ScriptValue ScriptBitFieldIterator::next()
{
    auto* field = static_cast<ScriptBitField*>(
        field_.type()->cast_to_class_id(field_.payload(), ScriptBitField::script_class_id));
    // Once bit 31 has been yielded index_ is 32, which must not reach the shift below.
    if (field == nullptr || index_ >= 32)
        return ScriptValue();
    const std::uint32_t rest = field->bits >> index_;
    if (rest == 0)
        return ScriptValue();
    // The zero test above matters because __builtin_ctz(0) is undefined. With bits 0b10010 and
    // index_ 2, rest is 0b100, found is 4 and the next search starts at 5.
    const int found = index_ + __builtin_ctz(rest);
    index_ = found + 1;
    return ScriptValue(found);
}

} // namespace tvx::script
