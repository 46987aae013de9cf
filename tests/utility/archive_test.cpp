/*
 * Pins down how archives and the data stores beneath them behave at their edges: growth, gaps,
 * bounds, seeking, windows onto a parent archive, and text and number fields. Stores are tested
 * first on their own, then through archives that are either fixed over given bytes or growable
 * from empty. Many checks look at the position after a refused call, because a failure must leave
 * it where it was. Error texts are compared in full, so rewording one breaks these tests.
 */
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/error_with_c_stack.h"

#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using tvx::Archive;

// Expects a std::range_error with exactly this text.
template <class F> void expect_range_error(F&& f, const std::string& text)
{
    // Only std::range_error is caught; another exception passes on and fails the test by itself.
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::range_error& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// The archive's size is exactly that of the bytes and it may not grow, so the end of `bytes` is
// the limit for reads, writes and seeks.
Archive fixed_over(const std::string& bytes, const std::string& name = "fixed.bin")
{
    auto* store = new tvx::MemoryDataStore;
    store->write(0, bytes.data(), uint32_t(bytes.size()));
    return Archive(name, store, 0, int64_t(bytes.size()), false);
}

TEST(MemoryDataStore, GrowsByTwentyPercentPlusTen)
{
    tvx::MemoryDataStore store;
    EXPECT_EQ(store.capacity(), 0u);
    std::vector<uint32_t> capacities;
    for (int i = 0; i < 60; ++i) {
        char c = char('a' + i % 26);
        store.write(uint64_t(i), &c, 1);
        // Notes a capacity only when it changes, so the list shows the growth steps and not one
        // entry a write.
        if (capacities.empty() || capacities.back() != store.capacity())
            capacities.push_back(store.capacity());
    }
    // Each step takes the old capacity times 1.2 plus 10, rounded down: 0 gives 10, 10 gives 22,
    // 22 gives 36 (36.4), 36 gives 53 (53.2) and 53 gives 73 (73.6).
    EXPECT_EQ(capacities, (std::vector<uint32_t>{10, 22, 36, 53, 73}));
    EXPECT_EQ(store.size(), 60u);
}

TEST(MemoryDataStore, ReadsWhatRemainsAndZeroFillsGaps)
{
    tvx::MemoryDataStore store;
    store.write(0, "0123456789", 10);
    char out[8] = {};
    // From offset 8 of 10 bytes only 2 of the 6 asked remain; a short read is answered by its
    // count, not by an error. At the end and beyond it the count is 0.
    EXPECT_EQ(store.read(8, out, 6), 2u);
    EXPECT_EQ(std::string(out, 2), "89");
    EXPECT_EQ(store.read(10, out, 1), 0u);
    EXPECT_EQ(store.read(100, out, 1), 0u);
    // A write behind a gap leaves zeros in the gap, never old heap bytes.
    store.write(20, "x", 1);
    char gap[10];
    // The gap is offsets 10 to 19, between the first ten bytes and the "x" at 20.
    EXPECT_EQ(store.read(10, gap, 10), 10u);
    for (char c : gap)
        EXPECT_EQ(c, 0);
    // Offsets are 32-bit inside the block: beyond 4 GB is refused, not wrapped.
    EXPECT_THROW(store.write(0xFFFFFFFFull, "ab", 2), tvx::ErrorWithCStack);
    // Still 20 + 1: the refused write has not changed the size.
    EXPECT_EQ(store.size(), 21u);
}

TEST(OtherDataStores, ConstAndNull)
{
    const char bytes[] = "hello";
    tvx::ConstMemoryDataStore constant(bytes, 5);
    char out[5];
    // Offset 3 of 5 leaves 2 bytes.
    EXPECT_EQ(constant.read(3, out, 5), 2u);
    try {
        constant.write(0, "x", 1);
        FAIL();
    } catch (const tvx::ErrorWithCStack& e) {
        EXPECT_STREQ(e.what(), "Cant write to const memmory data store");
    }
    tvx::NullDataStore null;
    // This store keeps no bytes, only the furthest end written, so a null source is fine: 100 + 20
    // = 120.
    EXPECT_EQ(null.write(100, nullptr, 20), 20u);
    EXPECT_EQ(null.size(), 120u);
    // Ends at 15, below the 120 reached before, so the size stays.
    EXPECT_EQ(null.write(10, nullptr, 5), 5u);
    EXPECT_EQ(null.size(), 120u);
    try {
        null.read(0, out, 1);
        FAIL();
    } catch (const tvx::ErrorWithCStack& e) {
        EXPECT_STREQ(e.what(), "Cant read from null data store");
    }
}

TEST(Archive, FixedArchiveBoundsKeepThePosition)
{
    Archive a = fixed_over("0123456789", "level.bin");
    a.set_position(8, 0);
    char buffer[4];
    a.checked_read(buffer, 2);
    // Reading right up to the end is allowed: 8 + 2 = 10.
    EXPECT_EQ(a.position(), 10);
    a.set_position(8, 0);
    // 8 + 3 = 11 is past the end, so the whole read is refused; the archive's checked reads do not
    // shorten a request as the store does.
    expect_range_error([&] { a.checked_read(buffer, 3); },
                       "Archive::checked_read() Attempt to read past end of archive 'level.bin'");
    EXPECT_EQ(a.position(), 8);
    expect_range_error([&] { a.checked_write("abc", 3); },
                       "Archive::checked_write() Attempt to write past end of archive 'level.bin'");
    EXPECT_EQ(a.position(), 8);
    EXPECT_EQ(a.size(), 10);
    // A fixed archive takes a seek to its end, 10, but not one beyond it.
    expect_range_error([&] { a.set_position(11, 0); },
                       "Archive::set_position() Attempt to seek past end of archive 'level.bin'");
    EXPECT_EQ(a.position(), 8);
}

TEST(Archive, SeeksBeforeTheStartAreRefused)
{
    Archive a = fixed_over("0123456789", "w");
    a.set_position(4, 0);
    const std::string text = "Archive::set_position() Attempt to seek past end of archive 'w'";
    // Origin 1 counts from the current position: 4 - 5 = -1.
    expect_range_error([&] { a.set_position(-5, 1); }, text);
    // Origin 2 counts back from the end: 10 - 11 = -1.
    expect_range_error([&] { a.set_position(11, 2); }, text);
    expect_range_error([&] { a.set_position(-1, 0); }, text);
    // 4 plus the largest 64-bit value would overflow; it must be refused, not wrap to some other
    // position.
    expect_range_error([&] { a.set_position(INT64_MAX, 1); }, text);
    EXPECT_EQ(a.position(), 4);
    // Growing only helps past the end; a position before the start is refused here as well.
    Archive growable("g", new tvx::MemoryDataStore, 0, 0, true);
    expect_range_error([&] { growable.set_position(-1, 0); },
                       "Archive::set_position() Attempt to seek past end of archive 'g'");
}

TEST(Archive, SetPositionOrigins)
{
    Archive a = fixed_over("0123456789");
    a.set_position(3, 0);
    a.set_position(2, 1);
    EXPECT_EQ(a.position(), 5);
    a.set_position(0, 2);
    EXPECT_EQ(a.position(), 10);
    EXPECT_TRUE(a.at_end());
    // A positive offset from the end moves backwards: 10 - 4 = 6.
    a.set_position(4, 2);
    EXPECT_EQ(a.position(), 6);
    // An origin other than 0, 1 and 2 goes to the start, whatever the offset.
    a.set_position(3, 7);
    EXPECT_EQ(a.position(), 0);
}

TEST(Archive, GrowableArchiveExtends)
{
    Archive a("grow", new tvx::MemoryDataStore, 0, 0, true);
    a.checked_write("hello", 5);
    EXPECT_EQ(a.size(), 5);
    // In a growable archive the seek alone extends the size to 100, before anything is written
    // there.
    a.set_position(100, 0);
    EXPECT_EQ(a.size(), 100);
    a.write_u32(0x04030201);
    EXPECT_EQ(a.size(), 104);
    a.set_position(100, 0);
    EXPECT_EQ(a.read_u32(), 0x04030201u);
    a.set_position(50, 0);
    EXPECT_EQ(a.read_u8(), 0); // the gap reads as zeros
    // Past what the store holds there is nothing to read: a field cut off
    // by the end is refused, not half filled.
    a.set_position(102, 0);
    // Of the four bytes asked, only those at 102 and 103 remain.
    expect_range_error([&] { a.read_u32(); }, "Archive::checked_read() Attempt to read past end of archive 'grow'");
}

TEST(Archive, SubArchives)
{
    Archive parent = fixed_over("0123456789", "parent");
    // Starts at 4 and is 6 long, so it ends exactly at the parent's end, 10. Positions inside the
    // window count from its own start.
    Archive window(parent, 4, 6, false);
    EXPECT_EQ(window.name(), "parent");
    EXPECT_EQ(window.start(), 4);
    char buffer[6];
    window.checked_read(buffer, 6);
    EXPECT_EQ(std::string(buffer, 6), "456789");
    const std::string text = "Attempt to grow archive parent beyond limits";
    // 4 + 7 = 11, one past the parent's end.
    expect_range_error([&] { Archive(parent, 4, 7, false); }, text);
    // The byte itself fits; what is refused is a growable window on a parent that cannot grow.
    expect_range_error([&] { Archive(parent, 0, 1, true); }, text);
    expect_range_error([&] { Archive(parent, -1, 2, false); }, text);
    // Here and in the next check start plus length exceeds 64 bits, so the bounds test must not
    // rely on a wrapped sum.
    expect_range_error([&] { Archive(parent, INT64_MAX, 2, false); }, text);
    expect_range_error([&] { Archive(parent, 2, INT64_MAX, false); }, text);
    // Windows share the store: it outlives the archive it came from.
    Archive copy = window;
    // Drops the parent's hold on the store; position 0 of the copied window is still byte 4 of it,
    // hence "45".
    parent = Archive();
    copy.set_position(0, 0);
    copy.checked_read(buffer, 2);
    EXPECT_EQ(std::string(buffer, 2), "45");
}

TEST(Archive, EmptyArchiveFailsCleanly)
{
    Archive empty;
    EXPECT_FALSE(empty.has_store());
    // Growable by its flag, yet the write below is refused because there is no store to take it.
    EXPECT_TRUE(empty.is_growable());
    EXPECT_EQ(empty.name(), "");
    char buffer[4];
    expect_range_error([&] { empty.checked_read(buffer, 4); },
                       "Archive::checked_read() Attempt to read past end of archive ''");
    expect_range_error([&] { empty.checked_write("x", 1); },
                       "Archive::checked_write() Attempt to write past end of archive ''");
    // Old text in the target shows that read_line() empties it even when there is nothing to read.
    std::string line = "old";
    empty.read_line(line);
    EXPECT_EQ(line, "");
}

TEST(Archive, ReadLine)
{
    Archive a = fixed_over("ab\r\ncd");
    std::string line;
    a.read_line(line);
    // Both the '\r' and the '\n' are taken off the line and skipped, so the next read begins at
    // "cd".
    EXPECT_EQ(line, "ab");
    a.read_line(line);
    EXPECT_EQ(line, "cd");
    EXPECT_TRUE(a.at_end());
    Archive b = fixed_over("\n\nx");
    std::vector<std::string> lines;
    while (!b.at_end()) {
        b.read_line(line);
        lines.push_back(line);
    }
    // Two line ends in a row give two empty lines, and the last line needs no line end of its own.
    EXPECT_EQ(lines, (std::vector<std::string>{"", "", "x"}));
    // Lines longer than one 512-byte step.
    std::string longer(1500, 'q');
    // 1500 characters need three steps of 512 (two reach only 1024), so the pieces must be joined
    // without loss.
    Archive c = fixed_over(longer + "\nend");
    c.read_line(line);
    EXPECT_EQ(line, longer);
    c.read_line(line);
    EXPECT_EQ(line, "end");
}

TEST(Archive, ReadStringStopsAtTheZeroOrTheWindow)
{
    // Length 6 leaves out the literal's own closing zero, so the second text, "de", is ended by
    // the archive and not by a zero.
    Archive a = fixed_over(std::string("abc\0de", 6));
    std::string text;
    a.read_string(text);
    EXPECT_EQ(text, "abc");
    // Three letters and the zero: the zero is consumed, or the next read would answer an empty
    // text.
    EXPECT_EQ(a.position(), 4);
    a.read_string(text);
    EXPECT_EQ(text, "de");
    EXPECT_TRUE(a.at_end());
    // A window ends the string: the bytes of the next packed file are not
    // taken in.
    Archive parent = fixed_over(std::string("firstsecond\0", 12));
    // The window's five bytes hold no zero; the only one in the parent comes after "second".
    Archive first(parent, 0, 5, false);
    first.read_string(text);
    EXPECT_EQ(text, "first");
    EXPECT_EQ(first.position(), 5);
    Archive first_line(parent, 0, 5, false);
    first_line.read_line(text);
    EXPECT_EQ(text, "first");
    std::string longer(1300, 'z');
    Archive c = fixed_over(longer + std::string("\0", 1));
    c.read_string(text);
    EXPECT_EQ(text, longer);
    // The zero behind the long text has been consumed too.
    EXPECT_TRUE(c.at_end());
}

TEST(Archive, WriteStringAndFields)
{
    Archive a("out", new tvx::MemoryDataStore, 0, 0, true);
    a.write_string("name");
    a.write_u64(0x0102030405060708ull);
    a.write_i32(-2);
    a.write_f32(1.5f);
    a.write_u16(0xBEEF);
    // "name" with its zero is 5 bytes; the u64, i32, f32 and u16 follow without padding, 23 in
    // all.
    EXPECT_EQ(a.size(), 5 + 8 + 4 + 4 + 2);
    a.set_position(0, 0);
    std::string name;
    // Fields carry no tags, so they must be read in the order and with the types they were
    // written.
    a.read_string(name);
    EXPECT_EQ(name, "name");
    EXPECT_EQ(a.read_u64(), 0x0102030405060708ull);
    // A negative number must keep its sign through the archive; 1.5 below is exact in binary, so
    // plain equality is enough for it.
    EXPECT_EQ(a.read_i32(), -2);
    EXPECT_EQ(a.read_f32(), 1.5f);
    EXPECT_EQ(a.read_u16(), 0xBEEF);
}

} // namespace
