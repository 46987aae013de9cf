// KeyedScriptData: the keyed store of script values that save games carry,
// one for the game's global data and one per saved unit, handed to the
// scripts' save and load handlers (script type "<KeyedScriptData>").
//
// Entries are ordered by the key's interned index as a signed 32-bit
// integer; that is the order they are written in. A store holds at most
// 65535 entries (the format counts them in 16 bits): `save` of a further
// key is refused and leaves the store as it was.
#pragma once

#include "script/script_bound.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <map>

namespace tvx {

class Archive;
class ArchiveStringTable;
namespace script {
class ScriptValueSerializer;
}

class KeyedScriptData : public script::ScriptBound<KeyedScriptData>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x3010A6FC;
    static constexpr const char* script_class_name = "KeyedScriptData";
    static constexpr script::ScriptRelease script_release = script::ScriptRelease::when_owned;
    static constexpr std::size_t max_entries = 0xFFFF;
    static void register_members(script::MemberTable& table);

    struct KeyOrder
    {
        bool operator()(script::idstring a, script::idstring b) const
        {
            return static_cast<std::int32_t>(a.index()) < static_cast<std::int32_t>(b.index());
        }
    };
    using Entries = std::map<script::idstring, script::ScriptValue, KeyOrder>;

    KeyedScriptData() = default;
    KeyedScriptData(const KeyedScriptData& other) : script_owned(other.script_owned), entries_(other.entries_)
    {}
    KeyedScriptData& operator=(const KeyedScriptData& other)
    {
        entries_ = other.entries_;
        script_owned = other.script_owned;
        return *this;
    }

    // The value under key, else fallback.
    script::ScriptValue load(script::idstring key, const script::ScriptValue& fallback) const;
    // Stores value under key when the serializer can write it (and the
    // store has room for a new key); false, with nothing changed, otherwise.
    bool save(script::ScriptValueSerializer& serializer, script::idstring key,
              const script::ScriptValue& value);
    // Stores without the test (reading a block).
    void set(script::idstring key, const script::ScriptValue& value) { entries_[key] = value; }

    // The keyed block: u16 count, then each key (a u16 index of table, or
    // the zero-terminated text without one) and its value.
    void write(Archive& archive, ArchiveStringTable* table, script::ScriptValueSerializer& serializer) const;
    // Adds or replaces the entries of a block. Throws std::runtime_error
    // naming the archive for a count larger than the bytes left or a key
    // index outside the table; the archive's errors for a short block.
    void read(Archive& archive, ArchiveStringTable* table, script::ScriptValueSerializer& serializer);

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const Entries& entries() const { return entries_; }
    Entries& entries() { return entries_; }

    // Deleted with its last script reference when set (stores handed to a
    // script to keep).
    bool script_owned = false;

  private:
    Entries entries_;
};

// The serializer the script member `save` asks whether a value can be
// written (null: a plain serializer of the built-in kinds).
void set_keyed_script_data_serializer(script::ScriptValueSerializer* serializer);

} // namespace tvx
