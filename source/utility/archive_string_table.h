// A table of strings addressed by index, written to and read from archives.
//
// The XML parse cache pools every name and text of a tree in one table
// (index width 4); save games and script-value serialisation use one with
// index width 2. Equal texts added with add() share one index. Entries keep
// their interned idstring once asked for it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "script/strings/id_string.h"

namespace tvx
{

class Archive;

class ArchiveStringTable
{
public:
    struct Entry
    {
        std::string text;
        // 0xFFFFFFFF while not yet interned.
        std::uint32_t id = 0xFFFFFFFFu;
    };

    // width: 2, 3 or 4 bytes per index in write_index / read_index.
    explicit ArchiveStringTable(std::uint32_t index_width) : index_width_(index_width) {}

    // The index of an equal text already added, else of a new entry.
    std::uint32_t add(const std::string& text);
    // add() of the idstring's text; the entry keeps the idstring.
    std::uint32_t add_idstring(script::idstring id);

    std::uint32_t size() const { return static_cast<std::uint32_t>(entries_.size()); }
    // The entry's text; index must be below size().
    const std::string& entry(std::uint32_t index) const { return entries_[index].text; }
    // The entry's idstring, interned on first use; index must be below size().
    script::idstring idstring_at(std::uint32_t index);

    // The entry count, then each text with a zero byte, in index order.
    void write(Archive& archive) const;
    // Appends the entries of a table written by write(); the lookup of add()
    // is not filled. A count larger than the bytes left throws
    // tvx::ErrorWithCStack; a string cut off by the end ends there.
    void read(Archive& archive);

    // Width 2: the low 16 bits; width 3: bits 16 to 23 in one byte, then the
    // low 16 bits; width 4: 32 bits; any other width writes nothing.
    void write_index(Archive& archive, std::uint32_t index) const;
    // The layouts of write_index back; any other width reads nothing and
    // gives 0.
    std::uint32_t read_index(Archive& archive) const;

    std::uint32_t index_width() const { return index_width_; }

private:
    std::uint32_t index_width_;
    std::vector<Entry> entries_;
    std::map<std::string, std::uint32_t> index_of_;
};

} // namespace tvx
