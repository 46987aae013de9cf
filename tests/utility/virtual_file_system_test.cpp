/*
 * Checks how virtual paths are resolved through a stack of mounts, for reads, writes, listings and
 * access records. The fixture tests mount two disk trees, and some add a bundle or an alias; a
 * path is matched to a mount's prefix, the rest is looked up in that mount, and a miss moves on to
 * the next older one. Mounting with true hands the file system to vfs_, so a test must delete what
 * it leaves unmounted and unmount local objects before they go out of scope. The last test covers
 * the forwarding file system and the interface's defaults without any mounts.
 */
#include "utility/virtual_file_system.h"

#include "utility/bundle_file_system.h"
#include "utility/bundle_format.h"
#include "utility/disk_file_system.h"
#include "utility/forwarding_file_system.h"
#include "utility/support/archive_text.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

namespace {

using test_support::TempTree;

using test_support::read_all;

// Two data roots: "base" (mounted first) and "mod" (mounted later).
class VfsFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        files_.write("Base/Data/Shared.txt", "base");
        files_.write("Base/Data/Base_Only.txt", "base only");
        files_.write("Base/Data/Units/A.xml", "a");
        files_.write("Base/Local/English/Data/Hello.txt", "hello");
        files_.write("Mod/Data/SHARED.txt", "mod");
        files_.write("Mod/Data/Units/b.xml", "b");
        files_.write("Mod/Database/x.txt", "database");
        // Lies beside both data roots, so one step above either root would reach it.
        files_.write("secret.txt", "outside");
        base_ = new tvx::DiskFileSystemWithFileTree(files_.host("Base"));
        mod_ = new tvx::DiskFileSystemWithFileTree(files_.host("Mod"));
    }

    // Declared before vfs_ and so destroyed after it: the temporary tree outlives the mounted file
    // systems.
    TempTree files_;
    tvx::VirtualFileSystem vfs_;
    // Owned by vfs_ once mounted with true; until then the test has to delete them.
    tvx::DiskFileSystemWithFileTree* base_;
    tvx::DiskFileSystemWithFileTree* mod_;
};

TEST_F(VfsFixture, LaterMountsAreAskedFirst)
{
    uint32_t first = vfs_.mount("/", base_, true);
    uint32_t second = vfs_.mount("/", mod_, true);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(read_all(vfs_.open("data\\shared.txt", "r")), "mod");
    EXPECT_EQ(read_all(vfs_.open("Data/Base_Only.TXT", "r")), "base only");
    // The host path keeps the spelling on disk, while full_path gives the virtual name in lower
    // case with backslashes.
    EXPECT_EQ(vfs_.system_path("data/shared.txt"), files_.host("Mod/Data/SHARED.txt"));
    EXPECT_EQ(vfs_.full_path("DATA/shared.txt"), "data\\shared.txt");
    // Misses fall back to the argument unchanged.
    EXPECT_EQ(vfs_.system_path("Data/Missing.txt"), "Data/Missing.txt");
    // The 7 is a marker: a miss must leave the caller's offset unwritten.
    uint64_t offset = 7;
    uint32_t size = 7;
    EXPECT_EQ(vfs_.container_path("Data/Missing.txt", &offset, &size), "Data/Missing.txt");
    EXPECT_EQ(offset, 7u);
    EXPECT_EQ(vfs_.file_time("data\\missing.txt"), 0u);
    EXPECT_NE(vfs_.file_time("data\\shared.txt"), 0u);
    // The listing merges both mounts: lower case, each name once, the later
    // mount's names first.
    std::vector<std::string> names;
    vfs_.list(names, "DATA", "*.txt", false);
    EXPECT_EQ(names, (std::vector<std::string>{"shared.txt", "base_only.txt"}));
    names.clear();
    vfs_.list(names, "data\\units", "*.*", false);
    EXPECT_EQ(names, (std::vector<std::string>{"b.xml", "a.xml"}));
}

TEST_F(VfsFixture, MountFrontIsSearchedLast)
{
    vfs_.mount("/", base_, true);
    vfs_.mount_front("/", mod_, true);
    EXPECT_EQ(read_all(vfs_.open("data\\shared.txt", "r")), "base");
    // The search runs from the back of the mount list to its front, so the front entry is the last
    // resort.
    EXPECT_EQ(vfs_.mounts().front().file_system, mod_);
}

TEST_F(VfsFixture, PrefixesCoverWholeComponents)
{
    vfs_.mount("/", base_, true);
    vfs_.mount("/Data/", mod_, true); // "data\" of the virtual tree is mod's root
    EXPECT_EQ(vfs_.mounts().back().prefix, "data\\");
    EXPECT_TRUE(vfs_.exists("data\\data\\shared.txt"));
    EXPECT_TRUE(vfs_.exists("data"));
    EXPECT_TRUE(vfs_.is_dir("data"));
    // "database" is not below "data\".
    EXPECT_FALSE(vfs_.exists("database\\x.txt"));
}

TEST_F(VfsFixture, WritesGoToTheNewestWritableMount)
{
    vfs_.mount("/", base_, true);
    vfs_.mount("/", mod_, true);
    tvx::Archive out = vfs_.open("data\\new.txt", "w");
    ASSERT_TRUE(out.has_store());
    out.checked_write("n", 1);
    // Replacing the archive releases its store, which closes the file so that its bytes can be
    // read back below.
    out = tvx::Archive();
    EXPECT_EQ(files_.read("Mod/Data/new.txt"), "n");
    EXPECT_FALSE(files_.exists("Base/Data/new.txt"));
    EXPECT_TRUE(vfs_.make_dir("data\\made"));
    EXPECT_TRUE(files_.exists("Mod/Data/made"));
    // delete_file removes the folder made above, so it is not limited to plain files.
    EXPECT_TRUE(vfs_.delete_file("data\\made"));
    EXPECT_FALSE(files_.exists("Mod/Data/made"));
    // Read-only mounts are skipped: a bundle mounted last does not take writes.
    tvx::BundleWriter writer;
    writer.add_file("data\\bundled.txt", "packed");
    files_.write("Base/Bundles/Lvl.bundle", writer.build(2));
    // The bundle was written after SetUp built base_'s file tree, so the tree has to be read again
    // before open_level can find it.
    base_->rescan();
    tvx::BundleFileSystem level(base_, &vfs_);
    ASSERT_TRUE(level.open_level("lvl"));
    vfs_.mount("/", &level, false);
    out = vfs_.open("data\\other.txt", "a");
    ASSERT_TRUE(out.has_store());
    out.checked_write("o", 1);
    out = tvx::Archive();
    EXPECT_EQ(files_.read("Mod/Data/other.txt"), "o");
    // level is a local and dies before the fixture's vfs_, so its mount is removed here.
    vfs_.clear_mounts();
}

TEST_F(VfsFixture, WritesCoveredOnlyByReadOnlyMountsFail)
{
    tvx::BundleWriter writer;
    writer.add_file("data\\bundled.txt", "packed");
    files_.write("Base/Bundles/Lvl.bundle", writer.build(1));
    base_->rescan();
    tvx::BundleFileSystem level(base_, &vfs_);
    vfs_.mount("/", base_, true);
    ASSERT_TRUE(level.open_level("lvl"));
    vfs_.clear_mounts();
    // clear_mounts deleted the owned base_. The new object is never mounted, which is why the test
    // deletes it itself at the end.
    base_ = new tvx::DiskFileSystemWithFileTree(files_.host("Base"));
    vfs_.mount("/packed/", &level, false);
    vfs_.mount_alias("/alias/", "/packed/");
    // Resolved in two steps: alias\data\bundled.txt becomes packed\data\bundled.txt, and the
    // bundle is then asked for data\bundled.txt.
    EXPECT_EQ(read_all(vfs_.open("alias\\data\\bundled.txt", "r")), "packed");
    EXPECT_FALSE(vfs_.open("packed\\data\\bundled.txt", "w").has_store());
    EXPECT_FALSE(vfs_.open("alias\\data\\new.txt", "w").has_store());
    // r+ counts as a write mode, so it is refused like w although it can also read.
    EXPECT_FALSE(vfs_.open("alias\\data\\new.txt", "r+").has_store());
    EXPECT_FALSE(vfs_.make_dir("alias\\dir"));
    EXPECT_FALSE(vfs_.delete_file("packed\\data\\bundled.txt"));
    vfs_.clear_mounts();
    delete base_;
    delete mod_;
}

TEST_F(VfsFixture, AliasMounts)
{
    vfs_.mount("/", base_, true);
    vfs_.mount_alias("/data/", "\\Local\\English\\Data");
    EXPECT_EQ(read_all(vfs_.open("data\\hello.txt", "r")), "hello");
    EXPECT_EQ(read_all(vfs_.open("data\\shared.txt", "r")), "base"); // not under the alias target
    EXPECT_EQ(vfs_.system_path("DATA/Hello.txt"), files_.host("Base/Local/English/Data/Hello.txt"));
    std::vector<std::string> names;
    vfs_.list(names, "data", "*.txt", false);
    // The alias was mounted last, so its names come first; the listing then goes on to the folder
    // it overlays.
    EXPECT_EQ(names, (std::vector<std::string>{"hello.txt", "base_only.txt", "shared.txt"}));
    // An alias whose target lies below its own prefix ends as a miss.
    vfs_.mount_alias("/loop/", "/loop/again/");
    // loop\x.txt turns into loop\again\x.txt, which matches the alias again and grows each time,
    // so the lookup has to give up at some point.
    EXPECT_FALSE(vfs_.exists("loop\\x.txt"));
    EXPECT_FALSE(vfs_.open("loop\\x.txt", "r").has_store());
    names.clear();
    vfs_.list(names, "loop", "*", false);
    EXPECT_TRUE(names.empty());
    delete mod_;
}

TEST_F(VfsFixture, PathsNeverLeaveTheirMount)
{
    vfs_.mount("/", base_, true);
    vfs_.mount("/mods/", mod_, true);
    vfs_.mount_alias("/alias/", "/mods/data/");
    // The climbs are counted from the mount's root, not the virtual one: mods\..\..\secret.txt
    // leaves ..\..\secret.txt inside mod. The alias case becomes mods\data\..\..\..\secret.txt,
    // which first leaves data and then climbs two levels above mod.
    const char* escapes[] = {"..\\secret.txt",           "data\\..\\..\\secret.txt",
                             "mods\\..\\..\\secret.txt", "alias\\..\\..\\..\\secret.txt",
                             "c:\\secret.txt",           "mods/../../../secret.txt"};
    for (const char* path : escapes) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(vfs_.exists(path));
        EXPECT_FALSE(vfs_.is_dir(path));
        EXPECT_EQ(vfs_.file_time(path), 0u);
        EXPECT_FALSE(vfs_.open(path, "r").has_store());
        EXPECT_FALSE(vfs_.open(path, "w").has_store());
        EXPECT_FALSE(vfs_.make_dir(path));
        EXPECT_FALSE(vfs_.delete_file(path));
        // A refused path gives an empty string, unlike an ordinary miss, which returns the
        // argument.
        EXPECT_EQ(vfs_.system_path(path), "");
        uint64_t offset = 0;
        uint32_t size = 0xFFFFFFFFu;
        EXPECT_EQ(vfs_.container_path(path, &offset, &size), "");
        std::vector<std::string> names;
        vfs_.list(names, path, "*.*", false);
        vfs_.list(names, path, "*.*", true);
        EXPECT_TRUE(names.empty());
    }
    // The write and delete attempts in the loop must not have touched the file outside.
    EXPECT_EQ(files_.read("secret.txt"), "outside");
    // A leading separator or drive-less absolute form stays inside the mount.
    EXPECT_TRUE(vfs_.exists("/data/shared.txt"));
    EXPECT_FALSE(vfs_.exists(files_.host("secret.txt")));
}

TEST_F(VfsFixture, AccessRecords)
{
    vfs_.mount("/", base_, true);
    delete mod_;
    vfs_.set_recording(true);
    vfs_.open("Data/Units/A.XML", "rc");
    // Just the last component names the log, in lower case. The open before this call went to the
    // default script_not_set log.
    vfs_.set_log_name("Levels/Town");
    EXPECT_EQ(vfs_.log_name(), "town");
    vfs_.open("data\\shared.txt", "r");
    // Switching bundles off suspends the records even while recording is on.
    vfs_.set_use_bundles(false);
    vfs_.open("data\\not_recorded.txt", "r");
    vfs_.set_use_bundles(true);
    vfs_.set_recording(false);
    vfs_.open("data\\after.txt", "r");
    EXPECT_EQ(files_.read("Base/bundles/script_not_set.xml"),
              "   <open path=\"data\\units\\a.xml\" flags=\"rc\" />\r\n");
    // Holds one line: neither the open made with bundles off nor the one after recording ended was
    // added.
    EXPECT_EQ(files_.read("Base/bundles/town.xml"), "   <open path=\"data\\shared.txt\" flags=\"r\" />\r\n");
}

// One search answers every question about a file with what the questions by
// path answer, from the mount that holds it; an open of the found file is
// recorded under the path as asked.
TEST_F(VfsFixture, FoundFilesAnswerLikeThePathQuestions)
{
    vfs_.mount("/", base_, true);
    vfs_.mount("/", mod_, true);
    // The last path is a folder, since find answers for folders as well as files.
    for (const char* path : {"Data/SHARED.txt", "data\\base_only.txt", "DATA/Units"}) {
        SCOPED_TRACE(path);
        const tvx::VirtualFileSystem::FoundFile file = vfs_.find(path);
        ASSERT_TRUE(file.found());
        EXPECT_FALSE(file.refused);
        EXPECT_EQ(file.path, path);
        EXPECT_EQ(file.time(), vfs_.file_time(path));
        EXPECT_EQ(file.host_path(), vfs_.system_path(path));
        EXPECT_EQ(file.full_path(), vfs_.full_path(path));
    }
    // The newest mount that holds the file, under its own name for it.
    const tvx::VirtualFileSystem::FoundFile shared = vfs_.find("Data/SHARED.txt");
    EXPECT_EQ(shared.file_system, mod_);
    EXPECT_EQ(shared.subpath, "data\\shared.txt");
    EXPECT_EQ(read_all(vfs_.open(shared, "r")), "mod");
    EXPECT_EQ(vfs_.find("data\\base_only.txt").file_system, base_);
    // A miss and a refusal are told apart; neither has a time, a host path or
    // bytes.
    const tvx::VirtualFileSystem::FoundFile missing = vfs_.find("data\\missing.txt");
    EXPECT_FALSE(missing.found());
    EXPECT_FALSE(missing.refused);
    const tvx::VirtualFileSystem::FoundFile escape = vfs_.find("data\\..\\..\\secret.txt");
    EXPECT_FALSE(escape.found());
    EXPECT_TRUE(escape.refused);
    for (const auto* file : {&missing, &escape}) {
        EXPECT_EQ(file->time(), 0u);
        // Differs from system_path, which hands a missing path back unchanged.
        EXPECT_EQ(file->host_path(), "");
        EXPECT_FALSE(vfs_.open(*file, "r").has_store());
    }
    // Writes: the newest writable mount, whether or not the file exists.
    EXPECT_EQ(vfs_.find_writable("data\\base_only.txt").file_system, mod_);
    EXPECT_TRUE(vfs_.find_writable("..\\secret.txt").refused);
    vfs_.set_recording(true);
    vfs_.open(vfs_.find("Data/Units/A.XML"), "r");
    vfs_.set_recording(false);
    // The file was found in base_, but the record is written through the newest writable mount,
    // mod_.
    EXPECT_EQ(files_.read("Mod/bundles/script_not_set.xml"),
              "   <open path=\"data\\units\\a.xml\" flags=\"r\" />\r\n");
}

TEST(ForwardingFileSystem, ForwardsWithItsPrefix)
{
    TempTree files;
    files.write("Root/Sub/file.txt", "x");
    tvx::DiskFileSystem disk(files.host("Root"));
    tvx::VFSReferenceFileSystem sub(&disk, "sub");
    EXPECT_EQ(sub.prefix(), "sub\\");
    EXPECT_TRUE(sub.exists("FILE.txt"));
    // The reference reports itself read-only although the disk below it is writable, so a mount of
    // it would be passed over for writes.
    EXPECT_TRUE(sub.is_read_only());
    EXPECT_FALSE(sub.claims("file.txt"));
    EXPECT_TRUE(sub.make_dir("made")); // a direct call still forwards
    EXPECT_TRUE(files.exists("Root/Sub/made"));
    std::vector<std::string> names;
    sub.list(names, "", "*", true);
    // The last argument of list selects folders instead of files, so file.txt is left out.
    EXPECT_EQ(names, (std::vector<std::string>{"made"}));
    tvx::VFSReferenceFileSystem same(&disk, "");
    EXPECT_EQ(same.prefix(), "");
    EXPECT_TRUE(same.exists("sub\\file.txt"));
    // The interface's defaults.
    struct Minimal : tvx::FileSystem
    {
        bool exists(const std::string&) override { return true; }
        std::string container_path(const std::string&, uint64_t*, uint32_t*) override { return ""; }
        std::string system_path(const std::string&) override { return ""; }
        std::string full_path(const std::string&) override { return ""; }
        tvx::Archive open(const std::string&, const std::string&) override { return tvx::Archive(); }
        bool make_dir(const std::string&) override { return false; }
        bool delete_file(const std::string&) override { return false; }
        void list(std::vector<std::string>&, const std::string&, const std::string&, bool) override {}
        tvx::FileTime file_time(const std::string&) override { return 0; }
    } minimal;
    // exists returns true for any path here, so these results show that the defaults of is_dir and
    // claims do not follow it.
    EXPECT_FALSE(minimal.is_dir("x"));
    EXPECT_FALSE(minimal.claims("x"));
    EXPECT_FALSE(minimal.is_read_only());
    EXPECT_TRUE(tvx::is_write_mode("w"));
    EXPECT_TRUE(tvx::is_write_mode("r+"));
    EXPECT_TRUE(tvx::is_write_mode("a"));
    // The c in rc does not make it a write; of the modes tried here, w, a and r+ do.
    EXPECT_FALSE(tvx::is_write_mode("rc"));
}

} // namespace
