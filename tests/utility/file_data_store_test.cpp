/*
 * Checks the two file stores against real files that each test creates in its own TempTree.
 * FileDataStore reads and writes at explicit offsets, while CachedFileDataStore serves reads from
 * a small window of blocks. Expected bytes come from pattern_bytes, from literals or from a second
 * store on the same file, so data taken from a wrong offset shows up as a mismatch. Failed opens
 * and writes must surface as DiskError, and where the text is checked, its tail has to name the
 * path.
 */
#include "utility/file_data_store.h"

#include "utility/disk_error.h"
#include "support/temp_tree.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

namespace {

using test_support::TempTree;

// The length test has to come first: with a longer suffix the unsigned subtraction would wrap and
// compare would throw out_of_range.
bool ends_with(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Bytes whose value tells their offset.
std::string pattern_bytes(size_t n)
{
    std::string s(n, 0);
    // The i / 251 term breaks the 256-byte period that i * 7 alone would have. Offset 0 gives 0
    // and offset 256 gives (1792 + 1) & 0xFF = 1; offset 65536 gives 5, so the starts of
    // neighbouring 64 KiB blocks differ too.
    for (size_t i = 0; i < n; ++i)
        s[i] = char((i * 7 + i / 251) & 0xFF);
    return s;
}

TEST(FileDataStore, ReadsWritesAndReportsErrors)
{
    TempTree tree;
    std::string path = tree.host("plain.bin");
    {
        // The inner scope destroys this store before the same path is opened again below.
        tvx::FileDataStore store(path, tvx::kCreateAlways, tvx::kGenericRead | tvx::kGenericWrite,
                                 tvx::kFileShareRead);
        EXPECT_TRUE(store.is_open());
        // Writing at offset 4 of a new file extends it over bytes 0 to 3, hence the size of 8. The
        // later read at 6 asks for 8 bytes but only 2 exist, and the short count reports that.
        EXPECT_EQ(store.write(4, "abcd", 4), 4u);
        EXPECT_EQ(store.write(0, nullptr, 0), 0u);
        EXPECT_EQ(store.size(), 8u);
        char out[8];
        EXPECT_EQ(store.read(6, out, 8), 2u);
        EXPECT_EQ(std::string(out, 2), "cd");
    }
    try {
        tvx::FileDataStore missing(tree.host("missing.bin"), tvx::kOpenExisting, tvx::kGenericRead,
                                   tvx::kFileShareRead);
        // FAIL ends the test here if the constructor did not throw, so a missing error cannot pass
        // unnoticed.
        FAIL();
    } catch (const tvx::DiskError& e) {
        EXPECT_TRUE(ends_with(e.what(), "Cannot open " + tree.host("missing.bin"))) << e.what();
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(std::string(e.what()).rfind("source/utility/Archive(", 0), 0u) << e.what();
    }
    // Disposition 0 is refused like the system refuses it.
    EXPECT_THROW(tvx::FileDataStore(path, 0, tvx::kGenericRead, tvx::kFileShareRead), tvx::DiskError);
    // Writing through a read-only store fails as a disk error.
    tvx::FileDataStore reader(path, tvx::kOpenExisting, tvx::kGenericRead, tvx::kFileShareRead);
    try {
        reader.write(0, "x", 1);
        FAIL();
    } catch (const tvx::DiskError& e) {
        EXPECT_TRUE(ends_with(e.what(), "Cannot write to file " + path)) << e.what();
    }
}

// A store opened for reading alone reads the file's first bytes as it
// opens: what it then delivers must be what a store that reads every time
// delivers, for files shorter than those first bytes, as long, or longer,
// with reads inside, across and past them.
TEST(FileDataStore, ReadOnlyStoresMatchStoresThatReadEveryTime)
{
    TempTree tree;
    constexpr uint32_t head = tvx::FileDataStore::kHeadBytes;
    for (uint32_t size : {0u, 1u, 200u, head - 1, head, head + 1, 3 * head + 5}) {
        SCOPED_TRACE(size);
        const std::string path = tree.host("f" + std::to_string(size) + ".bin");
        tree.write("f" + std::to_string(size) + ".bin", pattern_bytes(size));
        tvx::FileDataStore fast(path, tvx::kOpenExisting, tvx::kGenericRead, tvx::kFileShareRead);
        tvx::FileDataStore plain(path, tvx::kOpenExisting, tvx::kGenericRead | tvx::kGenericWrite,
                                 tvx::kFileShareRead);
        ASSERT_TRUE(fast.is_open());
        // Neither an empty file nor one of exactly head bytes counts as held whole; head - 1 is
        // the longest that does.
        EXPECT_EQ(fast.holds_whole_file(), size > 0 && size < head);
        EXPECT_EQ(fast.size_when_opened(), size);
        EXPECT_EQ(fast.size(), size);
        struct Read
        {
            uint64_t offset;
            uint32_t count;
        };
        // The cases sit around the head's edge: {head - 3, 6} takes three bytes from each side,
        // and {head - 1, head + 2} starts on the head's last byte and runs well past it. In the
        // largest file {3 * head, 5} ends exactly at the end of the file.
        const Read reads[] = {{0, size},
                              {0, 1},
                              {0, size + 10},
                              {1, 7},
                              {head - 3, 6},
                              {head, 4},
                              {head - 1, head + 2},
                              {size, 4},
                              {size + 100, 4},
                              {3 * head, 5},
                              {0, 0}};
        for (const Read& r : reads) {
            SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.count));
            std::string a(r.count, '\x55');
            std::string b(r.count, '\x55');
            const uint32_t got = fast.read(r.offset, a.data(), r.count);
            EXPECT_EQ(got, plain.read(r.offset, b.data(), r.count));
            // Only the bytes covered by the returned count are compared; the buffers' tails are
            // left out.
            EXPECT_EQ(a.substr(0, got), b.substr(0, got));
        }
        // Read-only either way.
        EXPECT_THROW(fast.write(0, "x", 1), tvx::DiskError);
        // An empty write returns 0 even here, where writing a single byte throws.
        EXPECT_EQ(fast.write(0, nullptr, 0), 0u);
    }
    // A folder is refused as the system refuses it.
    tree.make_dir("folder");
    EXPECT_THROW(
        tvx::FileDataStore(tree.host("folder"), tvx::kOpenExisting, tvx::kGenericRead, tvx::kFileShareRead),
        tvx::DiskError);
}

TEST(CachedFileDataStore, SlotCountFollowsTheFileSize)
{
    TempTree tree;
    tree.write("small.bin", std::string(100 * 1024, 'x'));
    tree.write("large.bin", std::string(1024 * 1024, 'y'));
    tvx::CachedFileDataStore small(tree.host("small.bin"), 192, 64);
    tvx::CachedFileDataStore large(tree.host("large.bin"), 192, 64);
    // 100 KiB spans two 64 KiB blocks, so two slots are enough. The 1 MiB file spans sixteen, but
    // the 192 KiB budget caps it at 192 / 64 = 3.
    EXPECT_EQ(small.slot_count(), 2u);
    EXPECT_EQ(large.slot_count(), 3u);
    EXPECT_EQ(large.size(), 1024u * 1024u);
    try {
        tvx::CachedFileDataStore missing(tree.host("nope.bin"), 192, 64);
        FAIL();
    } catch (const tvx::DiskError& e) {
        EXPECT_TRUE(ends_with(e.what(), "Cannot open cache " + tree.host("nope.bin"))) << e.what();
    }
}

TEST(CachedFileDataStore, ReadAcrossABlockBoundaryThenReadsAhead)
{
    TempTree tree;
    std::string bytes = pattern_bytes(300 * 1024);
    tree.write("f.bin", bytes);
    tvx::CachedFileDataStore store(tree.host("f.bin"), 192, 64);
    ASSERT_EQ(store.slot_count(), 3u);
    char out[10];
    // Six bytes come from block 0 and four from block 1.
    EXPECT_EQ(store.read(65530, out, 10), 10u);
    EXPECT_EQ(std::string(out, 10), bytes.substr(65530, 10));
    // Blocks 0 and 1 in one request, then block 2 read ahead.
    EXPECT_EQ(store.request_count(), 2u);
    EXPECT_EQ(store.first_block(), 0u);
    EXPECT_EQ(store.cached_count(), 3u);
    // The cached store answers a write with a count of 0, whereas a read-only FileDataStore
    // throws.
    EXPECT_EQ(store.write(0, "x", 1), 0u);
}

TEST(CachedFileDataStore, SequentialAndRandomReadsMatchTheFile)
{
    TempTree tree;
    std::string bytes = pattern_bytes(700 * 1024 + 123);
    tree.write("f.bin", bytes);
    tvx::CachedFileDataStore store(tree.host("f.bin"), 192, 64);
    std::string out;
    // The steps range from one byte, through exactly one block, to 200000 bytes, more than the
    // 196608 that three slots hold together.
    const uint32_t steps[] = {1, 17, 4096, 65536, 70000, 200000};
    for (uint32_t step : steps) {
        out.assign(step, 0);
        for (uint64_t at = 0; at < bytes.size(); at += step) {
            uint32_t n = store.read(at, out.data(), step);
            uint32_t expected = uint32_t(std::min<uint64_t>(step, bytes.size() - at));
            ASSERT_EQ(n, expected) << "step " << step << " at " << at;
            ASSERT_EQ(out.compare(0, n, bytes, at, n), 0) << "step " << step << " at " << at;
            // The window keeps the block before the last one read.
            uint64_t last = (at + n - 1) / 65536;
            // Together these bounds allow the window to start only at last or last - 1. Adding 1
            // to both sides avoids last - 1, which would wrap for block 0.
            ASSERT_LE(store.first_block() + 1, last + 1);
            ASSERT_GE(store.first_block() + 1, last);
        }
    }
    // Random order.
    uint64_t seed = 12345;
    out.assign(5000, 0);
    for (int i = 0; i < 300; ++i) {
        // The fixed seed and wrapping 64-bit arithmetic repeat the same offsets on every run. The
        // shift drops the low bits, which vary least in such a generator.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        uint64_t at = (seed >> 20) % bytes.size();
        uint32_t n = store.read(at, out.data(), 5000);
        ASSERT_EQ(out.compare(0, n, bytes, at, n), 0);
    }
}

TEST(CachedFileDataStore, ReadsPastTheEndReturnTheRealCount)
{
    TempTree tree;
    tree.write("f.bin", "0123456789");
    tvx::CachedFileDataStore store(tree.host("f.bin"), 192, 64);
    char out[16];
    // The non-zero fill proves that the zeros expected after the four real bytes were written by
    // the read itself.
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(store.read(6, out, 16), 4u);
    EXPECT_EQ(std::string(out, 4), "6789");
    for (int i = 4; i < 16; ++i)
        EXPECT_EQ(out[i], 0) << i;
    EXPECT_EQ(store.read(100, out, 4), 0u);
    EXPECT_EQ(store.read(0, out, 0), 0u);
    // An empty file still opens without an error, but gets no slots, and reads from it return 0.
    tree.write("empty.bin", "");
    tvx::CachedFileDataStore empty(tree.host("empty.bin"), 192, 64);
    EXPECT_EQ(empty.slot_count(), 0u);
    EXPECT_EQ(empty.read(0, out, 4), 0u);
}

} // namespace
