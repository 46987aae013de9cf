/*
 * Checks the container that wraps compiled script code: building it with or without source
 * positions, parsing it back, and how damaged bytes are turned down. Several tests build a good
 * container with build_txe, change a few bytes at known offsets and parse the result, so they rest
 * on the layout that the first test pins down. Parsing answers false for a foreign magic but
 * throws when bytes run out. The code block is checked separately by verify_code_block, which
 * takes the bare code without any header.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "script/script_rte_txe.h"
#include "utility/archive.h"
#include "utility/data_store.h"

namespace {

using tvx::script::build_txe;
using tvx::script::parse_txe;
using tvx::script::read_txe;
using tvx::script::TxeContents;
using tvx::script::TxeFormatError;
using tvx::script::verify_code_block;

using Bytes = std::vector<std::uint8_t>;

// "object g;" then "f(a) { return a; }" as the compiler writes it.
const Bytes sample_code = {0x02, 0x67, 0x00, 0x00, 0x00, 0x00, 0x03, 0x11, 0x00, 0x00, 0x00,
                           0x66, 0x00, 0x00, 0x00, 0x00, 0x00, 0x27, 0x01, 0x27, 0x01, 0x10,
                           0x00, 0x29, 0x1F, 0x00, 0x00, 0x00, 0x27, 0x01, 0x0A, 0x00};

// Copies with memcpy because the offset need not suit an aligned 32-bit load. The value comes out
// in the host's byte order and nothing checks the bounds, so at + 4 must not exceed the size of b.
std::uint32_t u32_at(const Bytes& b, std::size_t at)
{
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

TEST(ScriptRteTxe, LayoutWithAndWithoutPositionBlock)
{
    Bytes code = {0x00, 0x0A, 0x00, 0x0A, 0x00}; // five bytes
    // One entry per code byte: build_txe is told only the code's size, so this vector must be as
    // long as the code.
    std::vector<std::int32_t> lines = {0, 3, -1, 4, -1};
    std::string name = "a\\b.tsf";
    Bytes with = build_txe(code.data(), 5, &name, &lines);
    EXPECT_EQ(u32_at(with, 4), 5u);
    EXPECT_EQ(u32_at(with, 8), 24u); // first multiple of 4 not below 16 + 5
    EXPECT_EQ(u32_at(with, 12), 0u);
    // The code fills bytes 16 to 20, which leaves 21 to 23 as padding before the position block.
    EXPECT_EQ(with[21], 0);
    EXPECT_EQ(with[23], 0);
    EXPECT_EQ(u32_at(with, 24), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(with.data() + 28)), name);
    // 28 + 7 + 1 + 20 = 56 bytes.
    EXPECT_EQ(with.size(), 28 + name.size() + 1 + 4 * 5);

    Bytes without = build_txe(code.data(), 5, nullptr, nullptr);
    // Without positions there is no padding either: 16 + 5 = 21, and an offset of 0 says that no
    // block follows.
    EXPECT_EQ(without.size(), 21u);
    EXPECT_EQ(u32_at(without, 8), 0u);

    TxeContents c;
    ASSERT_TRUE(parse_txe(with.data(), with.size(), c));
    EXPECT_EQ(c.code, code);
    EXPECT_TRUE(c.has_positions);
    EXPECT_EQ(c.source_name, name);
    EXPECT_EQ(c.lines, lines);
    // The same c is filled again, so this also shows that has_positions does not stay true from
    // the first parse.
    ASSERT_TRUE(parse_txe(without.data(), without.size(), c));
    EXPECT_FALSE(c.has_positions);
}

TEST(ScriptRteTxe, NonZeroPositionWordMeansNoPositions)
{
    std::string name = "x.tsf";
    std::vector<std::int32_t> lines(sample_code.size(), 2);
    Bytes file = build_txe(sample_code.data(), static_cast<std::uint32_t>(sample_code.size()), &name, &lines);
    // 16 + 32 = 48 is already a multiple of 4, so the block's leading word sits at 48 and changes
    // from 0 to 7.
    file[u32_at(file, 8)] = 7;
    TxeContents c;
    ASSERT_TRUE(parse_txe(file.data(), file.size(), c));
    EXPECT_FALSE(c.has_positions);
    EXPECT_EQ(c.code, sample_code);
}

TEST(ScriptRteTxe, WrongMagicIsPassedOver)
{
    Bytes file =
        build_txe(sample_code.data(), static_cast<std::uint32_t>(sample_code.size()), nullptr, nullptr);
    file[3] = 1;
    TxeContents c;
    EXPECT_FALSE(parse_txe(file.data(), file.size(), c));
}

// A file shorter than its header and sizes say fails with the archive's
// own read (or seek) error; the position block may lie anywhere in the file.
TEST(ScriptRteTxe, CutContainersFailWithTheArchivesErrors)
{
    std::string name = "x.tsf";
    std::vector<std::int32_t> lines(sample_code.size(), 1);
    const Bytes good =
        build_txe(sample_code.data(), static_cast<std::uint32_t>(sample_code.size()), &name, &lines);
    const std::string read_error = "Archive::checked_read() Attempt to read past end of archive '<memory>'";
    const std::string seek_error = "Archive::set_position() Attempt to seek past end of archive '<memory>'";
    struct Case
    {
        const char* what;
        void (*damage)(Bytes&);
        std::string error; // empty: read
    };
    // The sample has 32 bytes, so the good container holds code at 16 to 47 and the position block
    // at 48. Byte 7 is the top byte of the code size, which becomes 0x7F000020; byte 9 turns the
    // offset 0x30 into 0x1030. Cutting at 48 + 6 keeps the zero word and two characters of the
    // name. An offset of 20 lands on the code bytes 00 00 03 11, a non-zero word, so that parse
    // succeeds without positions.
    const Case cases[] = {
        {"empty", [](Bytes& b) { b.clear(); }, read_error},
        {"header cut short", [](Bytes& b) { b.resize(10); }, read_error},
        {"code size past the end", [](Bytes& b) { b[7] = 0x7F; }, read_error},
        {"position offset past the end", [](Bytes& b) { b[9] = 0x10; }, seek_error},
        {"position entries cut short", [](Bytes& b) { b.resize(b.size() - 2); }, read_error},
        {"unterminated name", [](Bytes& b) { b.resize(u32_at(b, 8) + 6); }, read_error},
        {"position offset inside the code", [](Bytes& b) { b[8] = 20; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        c.damage(b);
        TxeContents out;
        try {
            EXPECT_TRUE(parse_txe(b.data(), b.size(), out));
            // A damaged container that parses anyway gets here, where its non-empty error text
            // fails the case.
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(out.code, sample_code);
        } catch (const std::range_error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
    // The first four bytes without the magic: nothing more is read.
    Bytes foreign = {'T', 'X', 'F', 0};
    // The filler makes the code size and the position offset 0xFFFFFFFF, so using them despite the
    // wrong magic would throw instead of returning false.
    foreign.resize(16, 0xFF);
    TxeContents out;
    EXPECT_FALSE(parse_txe(foreign.data(), foreign.size(), out));
    // One byte fewer throws: the 16-byte header is read whole before the magic decides.
    EXPECT_THROW(parse_txe(foreign.data(), 15, out), std::range_error);
}

// Read from where the archive stands: the header's offsets count from there.
TEST(ScriptRteTxe, ReadsFromTheArchivesPosition)
{
    std::string name = "x.tsf";
    std::vector<std::int32_t> lines(sample_code.size(), 3);
    Bytes bytes = {1, 2, 3};
    const Bytes file =
        build_txe(sample_code.data(), static_cast<std::uint32_t>(sample_code.size()), &name, &lines);
    bytes.insert(bytes.end(), file.begin(), file.end());
    tvx::Archive archive(
        "a", new tvx::ConstMemoryDataStore(bytes.data(), static_cast<std::uint32_t>(bytes.size())), 0,
        static_cast<std::int64_t>(bytes.size()), false);
    // The header still says 48, although the position block now lies at 3 + 48 = 51 in the
    // archive.
    archive.set_position(3, 0);
    TxeContents c;
    ASSERT_TRUE(read_txe(archive, c));
    EXPECT_EQ(c.code, sample_code);
    EXPECT_TRUE(c.has_positions);
    EXPECT_EQ(c.source_name, name);
    EXPECT_EQ(c.lines, lines);
}

TEST(ScriptRteTxe, CodeBlockVerification)
{
    EXPECT_NO_THROW(verify_code_block(sample_code.data(), sample_code.size()));
    const Bytes only_end = {0x00};
    EXPECT_NO_THROW(verify_code_block(only_end.data(), only_end.size()));

    struct Case
    {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    };
    // Byte 7 is the low byte of the function's entry, 0x11 = 17, the first byte after 17 bytes of
    // declarations. So 0xF0 = 240 lies beyond the 32-byte block, and 2 falls among the
    // declarations. A zero in byte 1 leaves the declared object with an empty name.
    const Case cases[] = {
        {"function entry outside the block", 7, 0xF0},
        {"function entry inside the declarations", 7, 0x02},
        {"branch into an operand", 24, 0x20},
        {"branch past the end", 24, 0x40},
        {"unknown opcode", 30, 30},
        {"unknown declaration record", 0, 9},
        {"pre-resolved name from a file", 1, 0x00},
        {"local frame opcode turned into global access of a missing global", 17, 12},
    };
    for (const auto& c : cases) {
        Bytes b = sample_code;
        b[c.at] = c.value;
        EXPECT_THROW(verify_code_block(b.data(), b.size()), TxeFormatError) << c.what;
    }
    // Cut anywhere: always a clean error.
    for (std::size_t n = 0; n + 1 < sample_code.size(); ++n) {
        if (n == 17)
            continue; // the declarations alone, with an empty code section, are whole
        EXPECT_THROW(verify_code_block(sample_code.data(), n), TxeFormatError) << n;
    }
}

} // namespace
