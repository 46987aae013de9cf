/*
 * Keeps script values under interned keys and moves them to and from an archive as a counted
 * block. Values enter through `save`, which tests them with a serializer and against the entry
 * limit, or through `read`, which stores what the block holds. The script members go through the
 * same `load` and `save`, but take their serializer from one process-wide pointer that its owner
 * must set and clear.
 */
#include "save/keyed_script_data.h"

#include "script/member_factory.h"
#include "script/script_value_serializer.h"
#include "utility/archive.h"
#include "utility/archive_string_table.h"

#include <stdexcept>
#include <string>

namespace tvx {

namespace {

// The serializer the script member `save` tests values with: the save
// game's, registered by the Save object (save_game.h).
script::ScriptValueSerializer*& member_serializer()
{
    // Null is a valid state: the script member `save` then makes a plain serializer for the call.
    static script::ScriptValueSerializer* serializer = nullptr;
    return serializer;
}

} // namespace

void set_keyed_script_data_serializer(script::ScriptValueSerializer* serializer)
{
    member_serializer() = serializer;
}

script::ScriptValue KeyedScriptData::load(script::idstring key, const script::ScriptValue& fallback) const
{
    const auto found = entries_.find(key);
    return found != entries_.end() ? found->second : fallback;
}

bool KeyedScriptData::save(script::ScriptValueSerializer& serializer, script::idstring key,
                           const script::ScriptValue& value)
{
    if (!serializer.is_serializable(value))
        return false;
    // The limit holds back new keys only. With 65535 entries, a key already stored can still get a
    // new value.
    if (entries_.size() >= max_entries && entries_.find(key) == entries_.end())
        return false;
    entries_[key] = value;
    return true;
}

void KeyedScriptData::write(Archive& archive, ArchiveStringTable* table,
                            script::ScriptValueSerializer& serializer) const
{
    archive.write_u16(static_cast<std::uint16_t>(entries_.size()));
    for (const auto& [key, value] : entries_) {
        // The block does not say which form its keys have, so `read` must be given a table exactly
        // when `write` was.
        if (table)
            table->write_index(archive, table->add(key.str()));
        else
            archive.write_string(key.str());
        serializer.write(archive, value);
    }
}

void KeyedScriptData::read(Archive& archive, ArchiveStringTable* table,
                           script::ScriptValueSerializer& serializer)
{
    const std::uint32_t count = archive.read_u16();
    // Each entry takes a key (2 bytes or a text with its zero) and a 4-byte
    // kind id at the least.
    const std::int64_t left = archive.size() - archive.position();
    // Five bytes are the smallest entry: an empty text's zero and the kind id. A count of 3 needs
    // 15 bytes, so with 14 left this throws before an entry is stored.
    if (static_cast<std::int64_t>(count) * 5 > left)
        throw std::runtime_error("Keyed data of " + archive.name() + " claims " + std::to_string(count) +
                                 " entries, more than the " + std::to_string(left) + " bytes left");
    for (std::uint32_t i = 0; i < count; ++i) {
        script::idstring key;
        if (table) {
            const std::int64_t at = archive.position();
            const std::uint32_t index = table->read_index(archive);
            if (index >= table->size())
                throw std::runtime_error("[Save] string index out of range: " + std::to_string(index) +
                                         " of " + std::to_string(table->size()) + " in " + archive.name() +
                                         " at byte " + std::to_string(at));
            key = table->idstring_at(index);
        } else {
            std::string text;
            archive.read_string(text);
            key = script::idstring(text);
        }
        // A key that occurs twice keeps its later value. Entries read before a failure stay in the
        // store.
        entries_[key] = serializer.read(archive);
    }
}

void KeyedScriptData::register_members(script::MemberTable& table)
{
    using script::ScriptValue;
    script::add_member(table, "load",
                       [](KeyedScriptData& data, script::idstring key, ScriptValue fallback) {
                           return data.load(key, fallback);
                       },
                       {ScriptValue()});
    script::add_member(table, "save", [](KeyedScriptData& data, script::idstring key, ScriptValue value) {
        if (auto* serializer = member_serializer())
            data.save(*serializer, key, value);
        else {
            script::ScriptValueSerializer plain;
            data.save(plain, key, value);
        }
    });
}

} // namespace tvx
