/*
 * Keeps typed script values in an append-only list, reached by index or by name. Once registered_
 * is set, has and get look a name up through find before turning to LibraryHelper, so an entry
 * hides a library member of the same name.
 */
#include "script/stats_block_stub.h"

namespace tvx {

std::int32_t StatsBlock::add_value(script::idstring name, std::int32_t type)
{
    if (write_protected)
        return -1;
    entries_.push_back(Entry{name, type, script::ScriptValue()});
    // Nothing removes entries, so an index handed out here keeps naming the same entry.
    return static_cast<std::int32_t>(entries_.size()) - 1;
}

void StatsBlock::set_value(std::int32_t index, const script::ScriptValue& value)
{
    // An index out of range is ignored, including the -1 that add_value can return.
    if (index >= 0 && index < value_count())
        entries_[static_cast<std::size_t>(index)].value = value;
}

script::ScriptValue StatsBlock::get_value(std::int32_t index) const
{
    if (index < 0 || index >= value_count())
        return script::ScriptValue();
    return entries_[static_cast<std::size_t>(index)].value;
}

script::idstring StatsBlock::value_name(std::int32_t index) const
{
    if (index < 0 || index >= value_count())
        return script::idstring();
    return entries_[static_cast<std::size_t>(index)].name;
}

std::int32_t StatsBlock::value_type(std::int32_t index) const
{
    if (index < 0 || index >= value_count())
        return type_none;
    return entries_[static_cast<std::size_t>(index)].type;
}

std::int32_t StatsBlock::find(script::idstring name) const
{
    // Names may repeat, since add_value does not check for them; the entry added first wins.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].name == name)
            return static_cast<std::int32_t>(i);
    }
    return -1;
}

bool StatsBlock::has(script::idstring name)
{
    return (registered_ && find(name) >= 0) || LibraryHelper::has(name);
}

script::ScriptValue StatsBlock::get(script::idstring name)
{
    if (registered_) {
        std::int32_t i = find(name);
        if (i >= 0)
            return entries_[static_cast<std::size_t>(i)].value;
    }
    return LibraryHelper::get(name);
}

} // namespace tvx
