#pragma once

// Writes script values into an archive and reads them back. Each value is a
// 32-bit kind id followed by the kind's bytes (little-endian); containers
// write their elements the same way. Values of no registered kind (polar
// values, 64-bit integers...) are written as the id 0 alone and make the
// write answer false.
//
// Streams come from save games, which travel between machines, so reading
// trusts nothing: nesting is bounded, string-table indices and statistics
// type codes are checked, and a short stream ends in the archive's
// std::range_error.

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "script/script_value.h"
#include "utility/archive.h"

namespace tvx {
class ArchiveStringTable;
} // namespace tvx

namespace tvx::script {

class ScriptValueSerializer
{
  public:
    using Writer =
        std::function<bool(ScriptValueSerializer&, tvx::Archive&, const tvx::script::ScriptValue&)>;
    using Reader = std::function<tvx::script::ScriptValue(ScriptValueSerializer&, tvx::Archive&)>;

    struct Kind
    {
        std::uint32_t id = 0;
        tvx::script::ScriptClass* type = nullptr;
        Writer writer;
        Reader reader;
    };

    // Kind ids of the built-in kinds.
    static constexpr std::uint32_t void_id = 0xCAB8111F;
    static constexpr std::uint32_t boolean_id = 0xC26F15E8;
    static constexpr std::uint32_t number_id = 0xB2EE912B;
    static constexpr std::uint32_t string_id = 0x27118326;
    static constexpr std::uint32_t vector3_id = 0x02B4DAB5;
    static constexpr std::uint32_t rotation_id = 0x80A63668;
    static constexpr std::uint32_t script_vector_id = 0x35B5DB93;
    static constexpr std::uint32_t script_map_id = 0x04783D13;
    static constexpr std::uint32_t stats_block_id = 0x185328D0;

    // The most elements a container can hold in the format (16-bit counts).
    static constexpr std::size_t max_elements = 0xFFFF;
    // Containers nested deeper than this are not written, and a stream that
    // nests deeper is refused.
    static constexpr int max_depth = 200;

    // Registers the built-in kinds. Statistics blocks belong to the world
    // layer, which registers their kind (stats_block_id) on a serializer
    // that must carry them (world/stats_block_archive.h).
    ScriptValueSerializer();

    // Appends a kind; lookups take the first kind of an id.
    void register_kind(std::uint32_t id, tvx::script::ScriptClass* type, Writer writer, Reader reader);

    // True when the value and every element it holds were written with a kind.
    bool write(tvx::Archive& archive, const tvx::script::ScriptValue& value);
    tvx::script::ScriptValue read(tvx::Archive& archive);
    // Whether write would succeed; writes nothing.
    bool is_serializable(const tvx::script::ScriptValue& value);

    // The kind of a value (by type object, else by class id), or an empty kind.
    Kind find_kind(const tvx::script::ScriptValue& value) const;
    Kind find_kind_by_id(std::uint32_t id) const;

    // Strings are written as indices into the table while one is attached.
    void set_string_table(tvx::ArchiveStringTable* table) { string_table_ = table; }
    tvx::ArchiveStringTable* string_table() const { return string_table_; }

    // Text of a string value or statistics name: the text and a zero byte, or
    // its index in the attached table.
    void write_text(tvx::Archive& archive, const std::string& text);
    std::string read_text(tvx::Archive& archive);

    const std::vector<Kind>& kinds() const { return kinds_; }

  private:
    friend struct SerializerAccess;
    const Kind* match(const tvx::script::ScriptValue& value) const;

    std::vector<Kind> kinds_;
    tvx::ArchiveStringTable* string_table_ = nullptr;
    // Containers being written (a container that holds itself is cut there)
    // and the depth of the write and the read under way.
    std::set<const void*> writing_;
    int write_depth_ = 0;
    int read_depth_ = 0;
};

} // namespace tvx::script
