#include "utility/bundle_file_system.h"

#include "utility/bundle_format.h"
#include "utility/data_store.h"
#include "utility/disk_file_system.h"
#include "utility/support/archive_text.h"
#include "support/temp_tree.h"
#include "utility/virtual_file_system.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using test_support::TempTree;
using tvx::BundleFileSystem;
using tvx::BundleWriter;

using test_support::read_all;

tvx::Archive memory_archive(const std::string& bytes, const std::string& name = "memory.bundle")
{
    auto* store = new tvx::MemoryDataStore;
    store->write(0, bytes.data(), uint32_t(bytes.size()));
    return tvx::Archive(name, store, 0, int64_t(bytes.size()), false);
}

std::string header(uint32_t version)
{
    std::string h = "BNDL";
    for (int i = 0; i < 4; ++i)
        h.push_back(char(version >> (8 * i)));
    h.append(8, '\0');
    return h;
}

void put_u32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char(v >> (8 * i)));
}

void put_u64(std::string& out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(char(v >> (8 * i)));
}

// The level content used by most tests.
BundleWriter level_content()
{
    BundleWriter w;
    w.add_file("data\\scripts\\b.tsf", "b-source");
    w.add_file("data\\scripts\\a.tsf", "a-source");
    w.add_file("data\\scripts\\a.txe", "a-compiled");
    w.add_file("data\\scripts\\x.tsf.bak", "backup");
    w.add_file("data\\units\\tank.xml", "<bundled tank/>");
    w.add_file("data\\units\\old.xml", "", false);
    w.add_file("data\\units\\empty.xml", "");
    w.add_dir("data\\gone", false);
    w.add_file("data\\Upper.xml", "never found");
    w.add_file("data\\text.txt", std::string("first\0second\nline", 18));
    return w;
}

// A data root with the level's bundles, mounted as the application does:
// the disk tree at "/", then the level and the patch bundle in front of it.
class BundleFixture : public ::testing::TestWithParam<uint32_t>
{
  protected:
    void SetUp() override
    {
        version_ = GetParam();
        files_.write("Data/Units/Tank.xml", "<disk tank/>");
        files_.write("Data/Units/Old.xml", "<old/>");
        files_.write("Data/Units/Empty.xml", "from disk");
        files_.write("Data/Gone/Deep/file.txt", "hidden by the level");
        files_.write("Data/Only/disk.txt", "disk only");
        files_.write("Bundles/Town.bundle", level_content().build(version_));
        disk_ = new tvx::DiskFileSystemWithFileTree(files_.path());
        vfs_.mount("/", disk_, true);
        level_ = new BundleFileSystem(disk_, &vfs_);
        patch_ = new BundleFileSystem(disk_, &vfs_);
    }

    void TearDown() override
    {
        vfs_.clear_mounts();
        delete level_;
        delete patch_;
    }

    void mount_bundles()
    {
        vfs_.mount("/", level_, false);
        vfs_.mount("/", patch_, false);
    }

    TempTree files_;
    tvx::VirtualFileSystem vfs_;
    tvx::DiskFileSystemWithFileTree* disk_ = nullptr;
    BundleFileSystem* level_ = nullptr;
    BundleFileSystem* patch_ = nullptr;
    uint32_t version_ = 2;
};

TEST_P(BundleFixture, LevelBundleServesAndHides)
{
    ASSERT_TRUE(level_->open_level("levels\\Town"));
    EXPECT_EQ(level_->name(), "town");
    EXPECT_EQ(level_->bundle_path(), "bundles\\town.bundle");
    EXPECT_EQ(level_->index().version, version_);
    mount_bundles();
    // Packed files come from the bundle, in any letter case.
    EXPECT_EQ(read_all(vfs_.open("DATA/Units/Tank.xml", "r")), "<bundled tank/>");
    EXPECT_TRUE(vfs_.is_dir("data\\scripts"));
    // An absent entry hides the disk file; an absent directory its subtree.
    EXPECT_FALSE(vfs_.exists("data\\units\\old.xml"));
    EXPECT_FALSE(vfs_.open("data\\units\\old.xml", "r").has_store());
    EXPECT_EQ(vfs_.file_time("data\\units\\old.xml"), 0u);
    EXPECT_FALSE(vfs_.exists("data\\gone\\deep\\file.txt"));
    // ... but listings still show the disk's names.
    std::vector<std::string> names;
    vfs_.list(names, "data\\units", "*.xml", false);
    EXPECT_EQ(names, (std::vector<std::string>{"empty.xml", "tank.xml", "old.xml"}));
    // Files the bundle does not list come from the disk.
    EXPECT_EQ(read_all(vfs_.open("data\\only\\disk.txt", "r")), "disk only");
    // An entry of size 0 exists but opens from the fallback.
    EXPECT_TRUE(level_->exists("data\\units\\empty.xml"));
    EXPECT_EQ(read_all(level_->open("data\\units\\empty.xml", "r")), "from disk");
    // Names with capitals in the bundle are never found.
    EXPECT_FALSE(level_->exists("data\\upper.xml"));
    EXPECT_FALSE(level_->exists("data\\Upper.xml"));
    // Every path reports the bundle's time.
    EXPECT_EQ(level_->file_time("anything"), vfs_.file_time("bundles\\town.bundle"));
    EXPECT_NE(level_->file_time("anything"), 0u);
}

TEST_P(BundleFixture, PatchBundleNeverClaims)
{
    files_.write("Bundles/Patch.bundle", level_content().build(version_));
    disk_->rescan();
    ASSERT_TRUE(patch_->open_patch());
    mount_bundles();
    EXPECT_FALSE(patch_->claims("data\\units\\old.xml"));
    EXPECT_TRUE(vfs_.exists("data\\units\\old.xml")); // the disk copy shows
    EXPECT_EQ(read_all(vfs_.open("data\\units\\old.xml", "r")), "<old/>");
    EXPECT_EQ(read_all(vfs_.open("data\\units\\tank.xml", "r")), "<bundled tank/>");
}

TEST_P(BundleFixture, OpenLevelRules)
{
    ASSERT_TRUE(level_->open_level("levels\\town"));
    EXPECT_FALSE(level_->open_level("other\\TOWN")); // same level: kept
    EXPECT_TRUE(level_->loaded());
    // A level without a bundle uses the quick bundle, or nothing.
    EXPECT_FALSE(level_->open_level("levels\\desert"));
    EXPECT_FALSE(level_->loaded());
    EXPECT_FALSE(level_->exists("data\\units\\tank.xml"));
    EXPECT_FALSE(level_->claims("data\\units\\old.xml"));
    files_.write("Bundles/quick.bundle", level_content().build(version_));
    disk_->rescan();
    EXPECT_TRUE(level_->open_level("levels\\swamp"));
    EXPECT_EQ(level_->name(), "swamp");
    EXPECT_EQ(level_->bundle_path(), "bundles\\quick.bundle");
    EXPECT_TRUE(level_->exists("data\\units\\tank.xml"));
}

TEST_P(BundleFixture, ListingOrderAndPatterns)
{
    ASSERT_TRUE(level_->open_level("town"));
    std::vector<std::string> names;
    level_->list(names, "data\\scripts", "*.tsf;*.txe", false);
    EXPECT_EQ(names, (std::vector<std::string>{"a.tsf", "b.tsf", "a.txe"}));
    names.clear();
    level_->list(names, "Data/Scripts/", "*.t*;a.tsf", false);
    EXPECT_EQ(names, (std::vector<std::string>{"a.tsf", "a.txe", "b.tsf", "x.tsf.bak"}));
    names.clear();
    level_->list(names, "data", "*", true);
    EXPECT_EQ(names, (std::vector<std::string>{"scripts", "units"})); // absent "gone" left out
    names.clear();
    level_->list(names, "data\\units", "?????.xml", false);
    EXPECT_EQ(names, (std::vector<std::string>{"empty.xml"}));
    names.clear();
    level_->list(names, "", "*", true); // the root cannot be listed
    EXPECT_TRUE(names.empty());
}

TEST_P(BundleFixture, PackedFilesAreReadOnlyWindows)
{
    ASSERT_TRUE(level_->open_level("town"));
    mount_bundles();
    for (const char* mode : {"w", "a", "r+", "w+", "a+"})
        EXPECT_FALSE(level_->open("data\\units\\tank.xml", mode).has_store()) << mode;
    // A write through the virtual file system goes to the disk instead.
    tvx::Archive out = vfs_.open("data\\units\\tank.xml", "w");
    ASSERT_TRUE(out.has_store());
    out.checked_write("new", 3);
    out = tvx::Archive();
    EXPECT_EQ(files_.read("Data/Units/Tank.xml"), "new");
    // A window never reaches the next packed file.
    tvx::Archive text = level_->open("data\\text.txt", "r");
    EXPECT_EQ(text.name(), "data\\text.txt");
    EXPECT_FALSE(text.is_growable());
    std::string s;
    text.read_string(s);
    EXPECT_EQ(s, "first");
    text.read_line(s);
    EXPECT_EQ(s, "second");
    text.read_line(s);
    EXPECT_EQ(s, "line");
    EXPECT_TRUE(text.at_end());
    char byte;
    EXPECT_THROW(text.checked_read(&byte, 1), std::range_error);
}

TEST_P(BundleFixture, ContainerPaths)
{
    ASSERT_TRUE(level_->open_level("town"));
    const BundleFileSystem::Entry* entry = level_->find_entry("data\\scripts\\a.tsf");
    ASSERT_NE(entry, nullptr);
    uint64_t offset = 0;
    uint32_t size = 0xFFFFFFFFu;
    EXPECT_EQ(level_->container_path("data\\scripts\\a.tsf", &offset, &size),
              files_.host("Bundles/Town.bundle"));
    EXPECT_EQ(offset, entry->offset);
    EXPECT_EQ(size, 8u);
    // The bytes at that place are the file's.
    EXPECT_EQ(files_.read("Bundles/Town.bundle").substr(size_t(offset), size), "a-source");
    // A file the fallback holds is named by its own host path.
    offset = 0;
    size = 0xFFFFFFFFu;
    EXPECT_EQ(level_->container_path("data\\units\\tank.xml", &offset, &size),
              files_.host("Data/Units/Tank.xml"));
    EXPECT_EQ(size, 0xFFFFFFFFu);
    EXPECT_EQ(level_->system_path("data\\scripts\\a.tsf"), "bundle_data\\scripts\\a.tsf");
}

TEST_P(BundleFixture, CustomLevelsAreCheckedAndMountedBehind)
{
    // Mount as the application does: level and patch, then custom levels.
    ASSERT_TRUE(level_->open_level("town"));
    mount_bundles();
    patch_->open_patch();
    BundleWriter good;
    good.add_file("data\\custom\\map.xml", "<custom map/>");
    good.add_file("data\\units\\new.xml", "<custom tank/>", false);
    good.add_dir("data\\units"); // an existing directory is fine
    BundleWriter bad;
    bad.add_file("data\\only\\disk.txt", "replaced");
    files_.write("Data/Custom_Levels/Good.bundle", good.build(version_));
    files_.write("Data/Custom_Levels/Evil.bundle", bad.build(version_));
    files_.write("Data/Custom_Levels/notes.txt", "not a bundle");
    disk_->rescan();
    std::vector<BundleFileSystem*> mounted;
    std::vector<std::string> rejected;
    std::vector<std::string> names;
    vfs_.list(names, "data\\custom_levels", "*.bundle", false);
    ASSERT_EQ(names, (std::vector<std::string>{"evil.bundle", "good.bundle"}));
    for (const std::string& name : names) {
        auto* custom = new BundleFileSystem(nullptr, &vfs_);
        std::string stem = name.substr(0, name.size() - 7);
        ASSERT_FALSE(custom->open_custom_level(stem)); // not under custom_levels at the root
        ASSERT_TRUE(custom->open_custom_level("..\\data\\custom_levels\\" + stem) == false);
        delete custom;
    }
    // The application keeps custom levels in a folder at the root.
    files_.write("Custom_Levels/Good.bundle", good.build(version_));
    files_.write("Custom_Levels/Evil.bundle", bad.build(version_));
    disk_->rescan();
    names.clear();
    vfs_.list(names, "custom_levels", "*.bundle", false);
    for (const std::string& name : names) {
        auto* custom = new BundleFileSystem(nullptr, &vfs_);
        ASSERT_TRUE(custom->open_custom_level(name.substr(0, name.size() - 7)));
        if (custom->walk_index(&vfs_)) {
            rejected.push_back(name);
            delete custom;
            continue;
        }
        custom->set_fallback(disk_);
        vfs_.mount_front("/", custom, false);
        mounted.push_back(custom);
    }
    EXPECT_EQ(rejected, (std::vector<std::string>{"evil.bundle"}));
    ASSERT_EQ(mounted.size(), 1u);
    EXPECT_EQ(read_all(vfs_.open("data\\custom\\map.xml", "r")), "<custom map/>");
    // Searched last and never claiming: the level's files still win.
    EXPECT_EQ(read_all(vfs_.open("data\\units\\tank.xml", "r")), "<bundled tank/>");
    vfs_.clear_mounts();
    for (auto* b : mounted)
        delete b;
}

TEST_P(BundleFixture, DamagedLevelLeavesNothingBehind)
{
    ASSERT_TRUE(level_->open_level("town"));
    mount_bundles();
    std::string bytes = level_content().build(version_);
    files_.write("Bundles/Broken.bundle", bytes.substr(0, 40));
    disk_->rescan();
    EXPECT_THROW(level_->open_level("broken"), std::range_error);
    EXPECT_FALSE(level_->loaded());
    EXPECT_FALSE(level_->claims("data\\units\\old.xml"));
    EXPECT_FALSE(level_->exists("data\\units\\tank.xml"));
    EXPECT_TRUE(level_->index().root.empty());
    // The disk answers again.
    EXPECT_EQ(read_all(vfs_.open("data\\units\\old.xml", "r")), "<old/>");
    // A damaged custom level is not mounted with a partial index.
    files_.write("Custom_Levels/Cut.bundle", bytes.substr(0, bytes.size() / 3));
    disk_->rescan();
    BundleFileSystem custom(nullptr, &vfs_);
    try {
        custom.open_custom_level("cut");
        FAIL();
    } catch (const std::range_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Archive::checked_read() Attempt to read past end of archive 'custom_levels\\cut.bundle'");
    }
    EXPECT_FALSE(custom.loaded());
    EXPECT_TRUE(custom.index().root.empty());
}

INSTANTIATE_TEST_SUITE_P(IndexVersions, BundleFixture, ::testing::Values(1u, 2u));

// ---------------------------------------------------------------------------
// The index reader on hostile bytes.

// A bundle made without a virtual file system has nowhere to open its file
// from: every open answers false and leaves it unloaded, answering nothing.
TEST(BundleIndex, OpensWithoutAFileSystemFindNothing)
{
    BundleFileSystem bundle;
    EXPECT_FALSE(bundle.open_patch());
    EXPECT_FALSE(bundle.loaded());
    EXPECT_FALSE(bundle.open_custom_level("mine"));
    EXPECT_FALSE(bundle.open_level("levels\\town"));
    EXPECT_FALSE(bundle.loaded());
    EXPECT_FALSE(bundle.exists("data\\scripts\\a.tsf"));
    EXPECT_FALSE(bundle.claims("data\\scripts\\a.tsf"));
    EXPECT_FALSE(bundle.open("data\\scripts\\a.tsf", "r").has_store());
}

// Every cut of a valid bundle inside its index fails cleanly.
TEST(BundleIndex, EveryTruncationIsRefused)
{
    for (uint32_t version : {1u, 2u}) {
        std::string bytes = level_content().build(version);
        BundleFileSystem full;
        full.load_index(memory_archive(bytes));
        // The index ends where the first packed byte begins.
        uint64_t index_end = bytes.size();
        auto lowest = [&](auto& self, const BundleFileSystem::EntryMap& map) -> void {
            for (const auto& [name, entry] : map) {
                if (entry.child)
                    self(self, *entry.child);
                else if (entry.size)
                    index_end = std::min(index_end, entry.offset);
            }
        };
        lowest(lowest, full.index().root);
        ASSERT_LT(index_end, bytes.size());
        for (size_t cut = 0; cut < index_end; ++cut) {
            BundleFileSystem bundle;
            try {
                bundle.load_index(memory_archive(bytes.substr(0, cut), "cut.bundle"));
                ADD_FAILURE() << "version " << version << " cut " << cut << " loaded";
            } catch (const std::range_error& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Archive::checked_read() Attempt to read past end of archive 'cut.bundle'");
            }
            EXPECT_FALSE(bundle.loaded());
            EXPECT_TRUE(bundle.index().root.empty());
            EXPECT_EQ(bundle.find_entry("data\\scripts\\a.tsf"), nullptr);
        }
    }
}

struct Corruption
{
    const char* what;
    std::string bytes;
    const char* message; // nullptr: loads
};

std::vector<Corruption> corruptions()
{
    std::vector<Corruption> table;
    // Directories nested deeper than the limit.
    std::string deep2 = header(2);
    std::string deep1 = header(1);
    for (int i = 0; i < 300; ++i) {
        deep2 += std::string("\x01\x01", 2) + "d" + std::string(1, '\0');
        put_u32(deep1, 0xFFFFFFFFu);
        deep1 += std::string("\x01", 1) + "d" + std::string(1, '\0');
    }
    table.push_back(
        {"deep v2", deep2, "Bundle deep.bundle is damaged: its directories nest deeper than 256 levels"});
    table.push_back(
        {"deep v1", deep1, "Bundle deep.bundle is damaged: its directories nest deeper than 256 levels"});
    // A name that never ends: the end of the file cuts it.
    std::string endless = header(2) + "\x02";
    put_u64(endless, 16);
    put_u32(endless, 1);
    endless += "\x01" + std::string(70000, 'n');
    table.push_back(
        {"endless name", endless, "Archive::checked_read() Attempt to read past end of archive 'deep.bundle'"});
    // A name cut by the end of the file.
    table.push_back({"cut name", header(2) + "\x01\x01" + "abc",
                     "Archive::checked_read() Attempt to read past end of archive 'deep.bundle'"});
    // No end marker.
    table.push_back({"no end",
                     header(2) + std::string("\x01\x01"
                                             "d\0\x03",
                                             5),
                     "Archive::checked_read() Attempt to read past end of archive 'deep.bundle'"});
    table.push_back({"only header", header(1),
                     "Archive::checked_read() Attempt to read past end of archive 'deep.bundle'"});
    table.push_back({"short header", header(2).substr(0, 10),
                     "Archive::checked_read() Attempt to read past end of archive 'deep.bundle'"});
    // Unknown tags are skipped; other versions give an empty index.
    table.push_back({"junk tags", header(2) + std::string("\x07\x09\x00\x03", 4), nullptr});
    table.push_back({"version 3", header(3) + "garbage", nullptr});
    return table;
}

TEST(BundleIndex, CorruptionsGiveClearErrors)
{
    for (const Corruption& c : corruptions()) {
        SCOPED_TRACE(c.what);
        BundleFileSystem bundle;
        if (!c.message) {
            EXPECT_NO_THROW(bundle.load_index(memory_archive(c.bytes, "deep.bundle")));
            EXPECT_TRUE(bundle.index().root.empty());
            continue;
        }
        try {
            bundle.load_index(memory_archive(c.bytes, "deep.bundle"));
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_FALSE(bundle.loaded());
        EXPECT_TRUE(bundle.index().root.empty());
    }
}

TEST(BundleIndex, RecordRules)
{
    // Two records named x: the first counts; its twin's subtree is dropped.
    std::string bytes = header(2);
    bytes += "\x02";
    put_u64(bytes, 0);
    put_u32(bytes, 4);
    bytes += std::string("\x01x\0", 3);
    bytes += std::string("\x01\x01x\0", 4); // directory x, dropped
    bytes += "\x02";
    put_u64(bytes, 4);
    put_u32(bytes, 4);
    bytes += std::string("\x01y\0", 3);
    bytes += "\x03";
    // A file whose window lies past the end, and one at a huge offset.
    bytes += "\x02";
    put_u64(bytes, 1u << 20);
    put_u32(bytes, 4);
    bytes += std::string("\x01"
                         "far\0",
                         5);
    bytes += "\x02";
    put_u64(bytes, 0xFFFFFFFFFFFFFFF0ull);
    put_u32(bytes, 0x20);
    bytes += std::string("\x01"
                         "wrap\0",
                         6);
    bytes += "\x03";
    BundleFileSystem bundle;
    bundle.load_index(memory_archive(bytes, "rules.bundle"));
    const BundleFileSystem::Entry* x = bundle.find_entry("x");
    ASSERT_NE(x, nullptr);
    EXPECT_FALSE(x->is_dir());
    EXPECT_EQ(read_all(bundle.open("x", "r")), "BNDL");
    EXPECT_EQ(bundle.find_entry("x\\y"), nullptr);
    EXPECT_THROW(bundle.open("far", "r"), std::range_error);
    EXPECT_THROW(bundle.open("wrap", "r"), std::range_error);
    // The last lookup is cached by its exact text.
    EXPECT_EQ(bundle.find_entry("X"), x);
    EXPECT_EQ(bundle.find_entry("X"), x);
}

// An index of more than four million records loads whole: the entries are
// bounded only by the bytes that hold them. Twins of one file keep the
// memory and time small; the first record of a name still counts and the
// records after the twins are read from their right place.
TEST(BundleIndex, IndexOfMillionsOfRecordsLoads)
{
    std::string bytes = header(2);
    bytes += "\x02";
    put_u64(bytes, 0);
    put_u32(bytes, 4);
    bytes += std::string("\x01x\0", 3);
    std::string twin = "\x02";
    put_u64(twin, 8);
    put_u32(twin, 4);
    twin += std::string("\x01x\0", 3);
    const size_t twins = (size_t(1) << 22) + 1;
    bytes.reserve(bytes.size() + twins * twin.size() + 32);
    for (size_t i = 0; i < twins; ++i)
        bytes += twin;
    bytes += "\x02";
    put_u64(bytes, 4);
    put_u32(bytes, 4);
    bytes += std::string("\x01last\0\x03", 7);
    BundleFileSystem bundle;
    ASSERT_NO_THROW(bundle.load_index(memory_archive(bytes, "many.bundle")));
    EXPECT_TRUE(bundle.loaded());
    EXPECT_EQ(bundle.index().root.size(), 2u);
    ASSERT_NE(bundle.find_entry("x"), nullptr);
    EXPECT_FALSE(bundle.find_entry("x")->is_dir());
    EXPECT_EQ(read_all(bundle.open("x", "r")), "BNDL");
    EXPECT_EQ(read_all(bundle.open("last", "r")), std::string("\x02\0\0\0", 4));
}

// A name is read up to its zero byte however long it is, in both layouts:
// names longer than one read step of the index reader (and than any name a
// disk holds) are found and their files open.
TEST(BundleIndex, LongNamesAreReadWhole)
{
    const std::string long_name(70000, 'n');
    for (uint32_t version : {1u, 2u}) {
        SCOPED_TRACE(version);
        std::string bytes = header(version);
        // The files' bytes follow the index; their offset is patched in.
        auto file = [&](const std::string& name, size_t& offset_at) {
            if (version == 2) {
                bytes += "\x02";
                offset_at = bytes.size();
                put_u64(bytes, 0);
            } else {
                offset_at = bytes.size();
                put_u32(bytes, 0);
            }
            put_u32(bytes, 4);
            bytes += std::string("\x01", 1) + name + std::string(1, '\0');
        };
        size_t long_at = 0, short_at = 0;
        file(long_name, long_at);
        file("after", short_at);
        if (version == 2)
            bytes += "\x03";
        else
            put_u32(bytes, 0xFFFFFFFEu);
        auto patch = [&](size_t at, size_t value) {
            for (int i = 0; i < 4; ++i)
                bytes[at + i] = char((value >> (8 * i)) & 0xFF);
        };
        patch(long_at, bytes.size());
        bytes += "long";
        patch(short_at, bytes.size());
        bytes += "next";
        BundleFileSystem bundle;
        bundle.load_index(memory_archive(bytes, "long.bundle"));
        EXPECT_EQ(bundle.index().root.size(), 2u);
        EXPECT_EQ(read_all(bundle.open(long_name, "r")), "long");
        // The record after the long name is read from its right place.
        EXPECT_EQ(read_all(bundle.open("after", "r")), "next");
    }
}

// A bundle handed no file system has nowhere to open its file from: every
// kind of opening finds nothing and leaves the bundle unloaded.
TEST(BundleWithoutFileSystem, OpensNothing)
{
    struct Case
    {
        const char* what;
        bool (*open)(BundleFileSystem&);
    };
    const Case cases[] = {
        {"level", [](BundleFileSystem& b) { return b.open_level("levels\\town"); }},
        {"patch", [](BundleFileSystem& b) { return b.open_patch(); }},
        {"custom level", [](BundleFileSystem& b) { return b.open_custom_level("good"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BundleFileSystem bundle;
        EXPECT_FALSE(c.open(bundle));
        EXPECT_FALSE(bundle.loaded());
        EXPECT_TRUE(bundle.index().root.empty());
    }
}

} // namespace
