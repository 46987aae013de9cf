/*
 * Pools strings in a vector whose positions serve as their indexes, with a map beside it so that
 * add can find an equal text. A table is saved as its texts alone, while references to them are
 * written separately by write_index in the table's chosen width. Interned ids stay in memory and
 * are filled in on demand.
 */
#include "utility/archive_string_table.h"

#include "utility/archive.h"
#include "utility/error_with_c_stack.h"

namespace tvx
{

std::uint32_t ArchiveStringTable::add(const std::string& text)
{
    const auto it = index_of_.find(text);
    if (it != index_of_.end())
        return it->second;
    // Taken before the push, so it is the position the new entry will get.
    const std::uint32_t index = size();
    entries_.push_back({text, 0xFFFFFFFFu});
    index_of_.emplace(text, index);
    return index;
}

std::uint32_t ArchiveStringTable::add_idstring(script::idstring id)
{
    const std::uint32_t index = add(id.str());
    // Storing the known id spares idstring_at the interning, also when the text was already in the
    // table.
    entries_[index].id = id.index();
    return index;
}

script::idstring ArchiveStringTable::idstring_at(std::uint32_t index)
{
    Entry& e = entries_[index];
    if (e.id == 0xFFFFFFFFu)
        e.id = script::IdStringTable::instance().intern(e.text);
    return script::idstring::from_index(e.id);
}

void ArchiveStringTable::write(Archive& archive) const
{
    archive.write_u32(size());
    for (const Entry& e : entries_)
        archive.write_string(e.text);
}

void ArchiveStringTable::read(Archive& archive)
{
    const std::uint32_t count = archive.read_u32();
    // Every string takes at least its zero byte.
    if (static_cast<std::int64_t>(count) > archive.size() - archive.position())
        throw ErrorWithCStack("String table of " + archive.name() + " claims " + std::to_string(count) +
                              " strings, more than its bytes can hold");
    // Entries go after those present: in a table that already holds 3, the first string read gets
    // index 3.
    entries_.reserve(entries_.size() + count);
    std::string text;
    for (std::uint32_t i = 0; i < count; ++i) {
        archive.read_string(text);
        entries_.push_back({text, 0xFFFFFFFFu});
    }
}

void ArchiveStringTable::write_index(Archive& archive, std::uint32_t index) const
{
    switch (index_width_) {
    case 2:
        archive.write_u16(static_cast<std::uint16_t>(index));
        break;
    case 3:
        // The high byte comes first but the low half is little-endian, so 0x012345 is stored as 01
        // 45 23.
        archive.write_u8(static_cast<std::uint8_t>(index >> 16));
        archive.write_u16(static_cast<std::uint16_t>(index));
        break;
    case 4:
        archive.write_u32(index);
        break;
    default:
        break;
    }
}

std::uint32_t ArchiveStringTable::read_index(Archive& archive) const
{
    switch (index_width_) {
    case 2:
        return archive.read_u16();
    case 3: {
        // Read in its own statement because the high byte must leave the archive before the low
        // half.
        const std::uint32_t high = archive.read_u8();
        return high * 0x10000u + archive.read_u16();
    }
    case 4:
        return archive.read_u32();
    default:
        return 0;
    }
}

} // namespace tvx
