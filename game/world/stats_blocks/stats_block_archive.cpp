/*
 * Saves and restores a stats block as one kind of script value. The stream holds a 16-bit count,
 * then each name with its kind byte, then the contents in the same order. With names and kinds in
 * front, the reader can build and finalise the complete block before it reads any contents.
 */
#include "world/stats_blocks/stats_block_archive.h"

#include "script/script_value_serializer.h"
#include "world/stats_blocks/stats_block.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tvx {

namespace {

using script::ScriptValue;
using script::ScriptValueSerializer;

// A block of more than 65535 values writes only the first 65535 (the count
// is 16 bits) and answers false, so that what is written reads back as
// written.
bool write_stats_block_value(ScriptValueSerializer& s, Archive& a, const ScriptValue& v)
{
    auto* block =
        static_cast<StatsBlock*>(v.type()->cast_to_class_id(v.payload(), StatsBlock::script_class_id));
    if (!block)
        return false;
    const auto total = static_cast<std::size_t>(block->value_count());
    const auto n = static_cast<std::uint16_t>(std::min(total, ScriptValueSerializer::max_elements));
    a.write_u16(n);
    for (std::int32_t i = 0; i < n; ++i) {
        s.write_text(a, block->value_name(i).str());
        a.write_u8(static_cast<std::uint8_t>(block->value_type(i)));
    }
    bool ok = total <= ScriptValueSerializer::max_elements;
    for (std::int32_t i = 0; i < n; ++i) {
        ScriptValue element = block->get_value(i);
        // The write stands before the && so that it still runs after an earlier failure; a skipped
        // element would leave fewer contents than announced names.
        ok = s.write(a, element) && ok;
    }
    return ok;
}

ScriptValue read_stats_block_value(ScriptValueSerializer& s, Archive& a)
{
    auto* block = new StatsBlock();
    block->script_owned = true;
    // Held by a value from the start: an error half-way deletes the block.
    ScriptValue value(block);
    const std::uint16_t n = a.read_u16();
    for (std::uint16_t i = 0; i < n; ++i) {
        const std::string name = s.read_text(a);
        const std::uint8_t type = a.read_u8();
        // Kinds 0 to 6 pass. add_value would refuse a 7 and leave later values one index short of
        // their contents.
        if (type > StatsBlock::type_map)
            throw std::range_error("Script value stream: bad statistics value type " + std::to_string(type) +
                                   " for value '" + name + "'");
        block->add_value(script::idstring(name), type);
    }
    // Must follow the last add_value, which a finalised layout refuses.
    block->register_script_library();
    for (std::uint16_t i = 0; i < n; ++i)
        block->set_value(i, s.read(a));
    return value;
}

} // namespace

void register_stats_block_kind(ScriptValueSerializer& serializer)
{
    serializer.register_kind(ScriptValueSerializer::stats_block_id, nullptr, write_stats_block_value,
                             read_stats_block_value);
}

} // namespace tvx
