/*
 * Checks the table that swaps texts for indices in an archive: sharing of equal texts, the stored
 * form of the table, and the width of a written index. The tests write into a growable archive in
 * memory, compare its raw bytes, then rewind and read the same archive back.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "utility/archive.h"
#include "utility/archive_string_table.h"
#include "utility/data_store.h"

using tvx::Archive;
using tvx::ArchiveStringTable;

namespace
{

Archive memory_archive()
{
    return Archive("table", new tvx::MemoryDataStore, 0, 0, true);
}

// The cast is unchecked, so pass only archives made by memory_archive().
std::string bytes_of(const Archive& a)
{
    const auto* store = static_cast<const tvx::MemoryDataStore*>(a.store());
    return std::string(reinterpret_cast<const char*>(store->data()), store->size());
}

} // namespace

TEST(ArchiveStringTable, AddSharesEqualTexts)
{
    ArchiveStringTable table(4);
    EXPECT_EQ(table.add("a"), 0u);
    EXPECT_EQ(table.add("b"), 1u);
    EXPECT_EQ(table.add("a"), 0u);
    const tvx::script::idstring id("b");
    EXPECT_EQ(table.add_idstring(id), 1u);
    EXPECT_EQ(table.idstring_at(1), id);
    EXPECT_EQ(table.idstring_at(0), tvx::script::idstring("a"));
    EXPECT_EQ(table.entry(0), "a");
}

TEST(ArchiveStringTable, WriteAndRead)
{
    ArchiveStringTable table(2);
    table.add("first");
    table.add("");
    table.add("third");
    Archive out = memory_archive();
    table.write(out);
    // 17 bytes: 4 for the count, lowest byte first, then 6 for "first", 1 for the empty text and 6
    // for "third", each with its closing zero. The length is given because the literal holds
    // zeros.
    EXPECT_EQ(bytes_of(out), std::string("\x03\0\0\0first\0\0third\0", 17));

    out.set_position(0, 0);
    ArchiveStringTable back(2);
    back.read(out);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back.entry(2), "third");
    // read() does not fill the lookup: an equal text gets a second entry.
    EXPECT_EQ(back.add("first"), 3u);
}

TEST(ArchiveStringTable, ReadRefusesCountsLargerThanTheData)
{
    Archive a = memory_archive();
    // The count promises a million texts where one follows; the table must throw and stay empty.
    a.write_u32(1000000);
    a.write_string("only one");
    a.set_position(0, 0);
    ArchiveStringTable table(4);
    EXPECT_THROW(table.read(a), std::runtime_error);
    EXPECT_EQ(table.size(), 0u);
}

TEST(ArchiveStringTable, IndexWidths)
{
    struct Case
    {
        std::uint32_t width;
        std::uint32_t index;
        std::string bytes;
        // Width 2 keeps the low 16 bits, so 0x12345 comes back as 0x2345. Width 3 puts the highest
        // byte first and the low 16 bits after it, low byte first. Width 5 writes nothing and
        // reads 0.
        std::uint32_t read_back;
    } cases[] = {
        {2, 0x12345, std::string("\x45\x23", 2), 0x2345},
        {3, 0x012345, std::string("\x01\x45\x23", 3), 0x012345},
        {4, 0x89ABCDEF, std::string("\xEF\xCD\xAB\x89", 4), 0x89ABCDEF},
        {5, 7, std::string(), 0},
    };
    for (const Case& c : cases) {
        ArchiveStringTable table(c.width);
        Archive a = memory_archive();
        table.write_index(a, c.index);
        EXPECT_EQ(bytes_of(a), c.bytes) << c.width;
        // Extra bytes behind the index; for width 5 they are the only data, and the read must
        // still answer 0.
        a.write_u32(0);
        a.set_position(0, 0);
        EXPECT_EQ(table.read_index(a), c.read_back) << c.width;
    }
}
