#include "utility/disk_file_system.h"

#include "platform/system/host_path.h"
#include "utility/disk_error.h"
#include "utility/support/archive_text.h"
#include "support/temp_tree.h"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using test_support::TempTree;

using test_support::read_all;

// A data root written the way Windows content arrives: mixed case on disk.
class DiskFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        tree_.write("Data/Units/Tank.XML", "<tank/>");
        tree_.write("Data/Units/jeep.xml", "<jeep/>");
        tree_.write("Data/Scripts/Main.TSF", "main");
        tree_.write("Data/Scripts/lib.tsf", "lib");
        tree_.write("Data/Scripts/lib.txe", "compiled");
        tree_.write("Data/Scripts/a.b.tsf", "dots");
        tree_.write("Data/Scripts/readme.txt", "text");
        tree_.make_dir("Data/Scripts/Sub");
        tree_.write("secret.txt", "outside the root");
        root_ = tree_.host("Data");
    }

    TempTree tree_;
    std::string root_;
};

TEST_F(DiskFixture, MixedCaseBackslashPathsFindTheFiles)
{
    tvx::DiskFileSystem disk(root_);
    tvx::DiskFileSystemWithFileTree tree(root_);
    for (tvx::DiskFileSystem* fs :
         {static_cast<tvx::DiskFileSystem*>(&disk), static_cast<tvx::DiskFileSystem*>(&tree)}) {
        EXPECT_TRUE(fs->exists("units\\tank.xml"));
        EXPECT_TRUE(fs->exists("UNITS/TANK.xml"));
        EXPECT_TRUE(fs->exists("/units\\\\Tank.Xml"));
        EXPECT_TRUE(fs->is_dir("Units"));
        EXPECT_FALSE(fs->is_dir("units\\tank.xml"));
        EXPECT_FALSE(fs->exists("units\\tank.xm"));
        // A name longer than the system allows names no file (a content
        // file may ask for one): not an error of the disk.
        EXPECT_FALSE(fs->exists("units\\" + std::string(300, 'a') + ".dds"));
        EXPECT_FALSE(fs->exists(std::string(300, 'a') + "\\tank.xml"));
        EXPECT_EQ(read_all(fs->open("units\\TANK.XML", "r")), "<tank/>");
        EXPECT_EQ(read_all(fs->open("scripts\\main.tsf", "rc")), "main");
        EXPECT_EQ(fs->system_path("units\\tank.xml"), root_ + "/Units/Tank.XML");
        EXPECT_EQ(fs->full_path("units\\TANK.xml"), "units\\TANK.xml");
        uint64_t offset = 5;
        uint32_t size = 5;
        EXPECT_EQ(fs->container_path("UNITS\\jeep.xml", &offset, &size), root_ + "/Units/jeep.xml");
        EXPECT_EQ(offset, 0u);
        EXPECT_EQ(size, 0xFFFFFFFFu);
    }
    // The root itself: no file on the plain disk (a trailing separator
    // finds nothing), the root directory on the tree.
    EXPECT_FALSE(disk.exists(""));
    EXPECT_FALSE(disk.exists("units\\"));
    EXPECT_TRUE(tree.exists(""));
    EXPECT_TRUE(tree.is_dir(""));
    // Wildcards in the last component match as the system does.
    EXPECT_TRUE(disk.exists("units\\*.XML"));
    EXPECT_FALSE(disk.exists("units\\*.dds"));
}

TEST_F(DiskFixture, PathsNeverLeaveTheRoot)
{
    tvx::DiskFileSystem disk(root_);
    tvx::DiskFileSystemWithFileTree tree(root_);
    const char* escapes[] = {
        "..\\secret.txt",
        "../secret.txt",
        "units\\..\\..\\secret.txt",
        "..",
        "units/../units/tank.xml",
        "c:\\secret.txt",
        "C:secret.txt",
        "units\\x:y",
    };
    for (tvx::DiskFileSystem* fs :
         {static_cast<tvx::DiskFileSystem*>(&disk), static_cast<tvx::DiskFileSystem*>(&tree)}) {
        for (const char* path : escapes) {
            SCOPED_TRACE(path);
            EXPECT_FALSE(fs->exists(path));
            EXPECT_FALSE(fs->is_dir(path));
            EXPECT_EQ(fs->file_time(path), 0u);
            EXPECT_FALSE(fs->open(path, "r").has_store());
            EXPECT_FALSE(fs->open(path, "w").has_store());
            EXPECT_FALSE(fs->open(path, "a").has_store());
            EXPECT_FALSE(fs->make_dir(path));
            EXPECT_FALSE(fs->delete_file(path));
            EXPECT_EQ(fs->system_path(path), "");
            std::vector<std::string> names;
            fs->list(names, path, "*.*", false);
            fs->list(names, "units", "..\\*.txt", false);
            EXPECT_TRUE(names.empty());
        }
    }
    EXPECT_EQ(tree_.read("secret.txt"), "outside the root");
    // A leading separator stays below a root ...
    EXPECT_TRUE(disk.exists("/units/tank.xml"));
    // ... while under the empty root (the current directory) it would be an
    // absolute host path.
    tvx::DiskFileSystem current("");
    std::string absolute = tree_.host("secret.txt");
    EXPECT_FALSE(current.exists(absolute));
    EXPECT_FALSE(current.open(absolute, "r").has_store());
    EXPECT_FALSE(current.open(absolute, "w").has_store());
    EXPECT_FALSE(current.delete_file(absolute));
    EXPECT_EQ(tree_.read("secret.txt"), "outside the root");
}

struct ModeCase
{
    const char* mode;
    bool growable;
    int64_t start; // of the window over the 10-byte file
    int64_t size;
    const char* after; // file content after writing "XY"
};

TEST_F(DiskFixture, OpenModes)
{
    const ModeCase cases[] = {
        {"r", false, 0, 10, nullptr}, {"rc", false, 0, 10, nullptr},       {"c", false, 0, 10, nullptr},
        {"w", true, 0, 0, "XY"},      {"a", true, 10, 0, "0123456789XY"},  {"r+", true, 0, 10, "XY23456789"},
        {"w+", true, 0, 0, "XY"},     {"a+", true, 10, 0, "0123456789XY"},
    };
    tvx::DiskFileSystem disk(root_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        tree_.write("Data/Ten.bin", "0123456789");
        tvx::Archive a = disk.open("ten.bin", c.mode);
        ASSERT_TRUE(a.has_store());
        EXPECT_EQ(a.name(), "ten.bin");
        EXPECT_EQ(a.is_growable(), c.growable);
        EXPECT_EQ(a.start(), c.start);
        EXPECT_EQ(a.size(), c.size);
        EXPECT_EQ(a.position(), 0);
        if (c.after) {
            a.checked_write("XY", 2);
            a = tvx::Archive();
            EXPECT_EQ(tree_.read("Data/Ten.bin"), c.after);
        }
    }
    try {
        disk.open("units\\missing.xml", "r");
        FAIL();
    } catch (const tvx::DiskError& e) {
        std::string text = e.what();
        std::string suffix = "Cannot open " + root_ + "/Units/missing.xml";
        EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
    }
    EXPECT_THROW(disk.open("units\\tank.xml", "+"), tvx::DiskError);
    EXPECT_THROW(disk.open("units\\tank.xml", "x"), tvx::DiskError);
}

TEST_F(DiskFixture, NewFilesGoIntoTheExistingFoldersWithTheEngineSpelling)
{
    tvx::DiskFileSystemWithFileTree tree(root_);
    tvx::Archive a = tree.open("UNITS\\new.xml", "w");
    a.checked_write("new", 3);
    a = tvx::Archive();
    EXPECT_EQ(tree_.read("Data/Units/new.xml"), "new");
    EXPECT_TRUE(tree.exists("units\\new.xml"));
    EXPECT_TRUE(tree.make_dir("units\\Vehicles"));
    EXPECT_TRUE(tree_.exists("Data/Units/Vehicles"));
    EXPECT_TRUE(tree.is_dir("units\\vehicles"));
    EXPECT_TRUE(tree.exists("units\\vehicles"));
    EXPECT_FALSE(tree.make_dir("units\\vehicles")); // already there
    EXPECT_FALSE(tree.make_dir("missing\\deeper")); // one level only
    // A directory is deleted only when empty; the tree then forgets it.
    tree.open("units\\vehicles\\car.xml", "w");
    EXPECT_FALSE(tree.delete_file("units\\vehicles"));
    EXPECT_TRUE(tree.delete_file("units\\vehicles\\car.xml"));
    EXPECT_TRUE(tree.delete_file("units\\vehicles"));
    EXPECT_FALSE(tree.exists("units\\vehicles"));
    EXPECT_FALSE(tree.is_dir("units\\vehicles"));
    EXPECT_EQ(tree.tree().count("units\\vehicles\\"), 0u);
    EXPECT_FALSE(tree_.exists("Data/Units/Vehicles"));
}

TEST_F(DiskFixture, Listings)
{
    tvx::DiskFileSystem disk(root_);
    tvx::DiskFileSystemWithFileTree tree(root_);
    std::vector<std::string> names;
    // The disk: names as spelled, sorted per pattern part; '*' crosses '.',
    // letter case ignored.
    disk.list(names, "scripts", "*.tsf;*.txe", false);
    EXPECT_EQ(names, (std::vector<std::string>{"Main.TSF", "a.b.tsf", "lib.tsf", "lib.txe"}));
    names.clear();
    disk.list(names, "SCRIPTS", "*", true);
    EXPECT_EQ(names, (std::vector<std::string>{"Sub"}));
    names.clear();
    disk.list(names, "", "*.*", true);
    EXPECT_EQ(names, (std::vector<std::string>{"Scripts", "Units"}));
    names.clear();
    disk.list(names, "nowhere", "*.*", false);
    EXPECT_TRUE(names.empty());
    // The tree: lower case in byte order, '*' stops at the first '.'.
    tree.list(names, "scripts", "*.tsf;*.txe", false);
    EXPECT_EQ(names, (std::vector<std::string>{"lib.tsf", "main.tsf", "lib.txe"}));
    names.clear();
    tree.list(names, "Scripts\\", "*.*", false);
    EXPECT_EQ(names, (std::vector<std::string>{"a.b.tsf", "lib.tsf", "lib.txe", "main.tsf", "readme.txt"}));
    names.clear();
    tree.list(names, "scripts", "l?b.*;lib.tsf", false);
    EXPECT_EQ(names, (std::vector<std::string>{"lib.tsf", "lib.txe", "lib.tsf"}));
    names.clear();
    tree.list(names, "scripts", "*", true);
    EXPECT_EQ(names, (std::vector<std::string>{"sub"}));
}

TEST(FileTreeMatch, StarNeverCrossesADot)
{
    EXPECT_TRUE(tvx::file_tree_match("a.tsf", "*.tsf"));
    EXPECT_FALSE(tvx::file_tree_match("a.b.tsf", "*.tsf"));
    EXPECT_FALSE(tvx::file_tree_match("a.b", "a*"));
    EXPECT_TRUE(tvx::file_tree_match("abc", "a*"));
    EXPECT_TRUE(tvx::file_tree_match("abc", "a?c"));
    EXPECT_FALSE(tvx::file_tree_match("", "*"));
    EXPECT_TRUE(tvx::file_tree_match("", ""));
    EXPECT_FALSE(tvx::file_tree_match("ab", "abc"));
    EXPECT_TRUE(tvx::host_wildcard_match("A.B.TSF", "*.tsf"));
    EXPECT_TRUE(tvx::host_wildcard_match("readme", "readme.*"));
    EXPECT_TRUE(tvx::host_wildcard_match("x", "*.*"));
}

TEST(DiskFileSystem, SetRootKeepsTheDirectoryForm)
{
    tvx::DiskFileSystem disk("C:\\Games\\Data");
    EXPECT_EQ(disk.root(), "c:\\games\\data\\");
    EXPECT_EQ(disk.host_root(), "C:/Games/Data/");
    disk.set_root("\\\\server\\share");
    EXPECT_EQ(disk.root(), "server\\share\\");
    disk.set_root("");
    EXPECT_EQ(disk.root(), "");
}

TEST_F(DiskFixture, FileTimesAreWindowsTicks)
{
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = 1577836800; // 2020-01-01 00:00:00 UTC
    times[0].tv_nsec = times[1].tv_nsec = 1234500;
    ASSERT_EQ(::utimensat(AT_FDCWD, tree_.host("Data/Units/Tank.XML").c_str(), times, 0), 0);
    tvx::DiskFileSystemWithFileTree tree(root_);
    EXPECT_EQ(tree.file_time("units\\tank.xml"), 132223104000000000ull + 12345ull);
    EXPECT_EQ(tree.file_time("units\\none.xml"), 0u);
}

TEST_F(DiskFixture, ScanSurvivesSymbolicLinkLoops)
{
    ASSERT_EQ(::symlink("..", tree_.host("Data/Units/Up").c_str()), 0);
    ASSERT_EQ(::symlink(".", tree_.host("Data/Scripts/Self").c_str()), 0);
    tvx::DiskFileSystemWithFileTree tree(root_);
    EXPECT_TRUE(tree.exists("units\\tank.xml"));
    EXPECT_LT(tree.tree().size(), 20u);
}

// The tree holds the whole data folder, however deep its folders nest.
TEST_F(DiskFixture, TheTreeReachesFoldersOfAnyDepth)
{
    std::string chain = "Data/Deep";
    std::string key = "deep";
    for (int level = 0; level < 150; ++level) {
        chain += "/D";
        key += "\\d";
    }
    tree_.write(chain + "/Leaf.txt", "leaf");
    tvx::DiskFileSystemWithFileTree tree(root_);
    EXPECT_TRUE(tree.is_dir(key));
    EXPECT_TRUE(tree.exists(key + "\\leaf.txt"));
    std::vector<std::string> names;
    tree.list(names, key, "*.txt", false);
    EXPECT_EQ(names, (std::vector<std::string>{"leaf.txt"}));
    EXPECT_EQ(read_all(tree.open(key + "\\leaf.txt", "r")), "leaf");
    // The shallow files are there as before.
    EXPECT_TRUE(tree.exists("units\\tank.xml"));
}

// A file that opens is in the tree from then on, however its path was
// spelled, also when the tree had just found it and then lost it (the
// file deleted through the tree, or gone when the tree was scanned again)
// before it came back on the disk.
TEST_F(DiskFixture, FilesThatOpenAreInTheTree)
{
    tvx::DiskFileSystemWithFileTree tree(root_);
    for (const char* path : {"units\\later.xml", "Units/Later.XML", "/units\\\\LATER.xml"}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(!tree_.exists("Data/Units/Later.XML") || tree.delete_file("units\\later.xml"));
        EXPECT_FALSE(tree.exists("units\\later.xml"));
        tree_.write("Data/Units/Later.XML", "x");
        EXPECT_FALSE(tree.exists(path));
        EXPECT_EQ(read_all(tree.open(path, "r")), "x");
        EXPECT_TRUE(tree.exists("units\\later.xml"));
        EXPECT_TRUE(tree.exists(path));
    }
    struct Loss
    {
        const char* name;
        std::function<void()> lose;
    };
    const Loss losses[] = {
        {"deleted through the tree", [&] { EXPECT_TRUE(tree.delete_file("units\\tank.xml")); }},
        {"gone at a new scan",
         [&] {
             std::filesystem::remove(tree_.host("Data/Units/Tank.XML"));
             tree.rescan();
         }},
    };
    for (const Loss& loss : losses) {
        SCOPED_TRACE(loss.name);
        EXPECT_TRUE(tree.exists("units\\tank.xml"));
        loss.lose();
        EXPECT_FALSE(tree.exists("units\\tank.xml"));
        tree_.write("Data/Units/Tank.XML", "<back/>");
        EXPECT_EQ(read_all(tree.open("units\\tank.xml", "r")), "<back/>");
        EXPECT_TRUE(tree.exists("units\\tank.xml"));
    }
}

// A folder emptied behind the tree's back and then deleted through it takes
// the files the tree still listed in it along.
TEST_F(DiskFixture, ADeletedFolderTakesItsFilesOutOfTheTree)
{
    tree_.write("Data/Scripts/Sub/Old.tsf", "old");
    tvx::DiskFileSystemWithFileTree tree(root_);
    EXPECT_TRUE(tree.exists("scripts\\sub\\old.tsf"));
    std::filesystem::remove(tree_.host("Data/Scripts/Sub/Old.tsf"));
    EXPECT_TRUE(tree.exists("scripts\\sub\\old.tsf"));
    ASSERT_TRUE(tree.delete_file("scripts\\sub"));
    EXPECT_FALSE(tree.exists("scripts\\sub\\old.tsf"));
    EXPECT_FALSE(tree.exists("scripts\\sub"));
    EXPECT_TRUE(tree.exists("scripts\\lib.tsf"));
}

TEST_F(DiskFixture, ExternalChangesAreSeenByThePlainDisk)
{
    tvx::DiskFileSystem disk(root_);
    EXPECT_FALSE(disk.exists("units\\later.xml"));
    tree_.write("Data/Units/Later.XML", "x");
    EXPECT_TRUE(disk.exists("units\\later.xml"));
    EXPECT_TRUE(disk.delete_file("units\\LATER.xml"));
    EXPECT_FALSE(tree_.exists("Data/Units/Later.XML"));
    EXPECT_FALSE(disk.exists("units\\later.xml"));
}

// Files opened for reading after the folders were listed: each open reads
// what the disk holds now, and a file that went reports the host path the
// disk resolves, as a file that never was. The tree keeps the host paths
// of files it opened, and must follow the same.
void check_opens_follow_the_disk(tvx::DiskFileSystem& disk, const TempTree& tree, const std::string& root)
{
    namespace fs = std::filesystem;
    EXPECT_EQ(read_all(disk.open("units\\tank.xml", "r")), "<tank/>");
    EXPECT_EQ(read_all(disk.open("UNITS\\Tank.xml", "r")), "<tank/>");
    EXPECT_EQ(read_all(disk.open("units\\tank.xml", "r")), "<tank/>");
    // Renamed in letter case only, with other contents.
    fs::rename(tree.host("Data/Units/Tank.XML"), tree.host("Data/Units/TANK.xml"));
    tree.write("Data/Units/TANK.xml", "<renamed/>");
    EXPECT_EQ(read_all(disk.open("units\\tank.xml", "r")), "<renamed/>");
    // The folder renamed too.
    fs::rename(tree.host("Data/Units"), tree.host("Data/units2"));
    fs::create_directories(tree.host("Data/UNITS"));
    fs::rename(tree.host("Data/units2/TANK.xml"), tree.host("Data/UNITS/Tank.xml"));
    EXPECT_EQ(read_all(disk.open("units\\tank.xml", "r")), "<renamed/>");
    EXPECT_EQ(read_all(disk.open("units\\tank.xml", "r")), "<renamed/>");
    // Gone: the same error as a file that never was.
    fs::remove(tree.host("Data/UNITS/Tank.xml"));
    try {
        disk.open("units\\tank.xml", "r");
        FAIL();
    } catch (const tvx::DiskError& e) {
        const std::string text = e.what();
        const std::string suffix = "Cannot open " + root + "/UNITS/tank.xml";
        ASSERT_GE(text.size(), suffix.size());
        EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
    }
}

TEST_F(DiskFixture, OpensFollowFilesRenamedOrRemovedOnTheDisk)
{
    tvx::DiskFileSystem disk(root_);
    check_opens_follow_the_disk(disk, tree_, root_);
}

TEST_F(DiskFixture, TreeOpensFollowFilesRenamedOrRemovedOnTheDisk)
{
    tvx::DiskFileSystemWithFileTree tree(root_);
    check_opens_follow_the_disk(tree, tree_, root_);
}

// Once a folder is listed again (here by a plain disk's question), the tree
// opens what the new listing names: a file spelled exactly as asked, added
// beside one that differs in letter case, wins over the one it opened
// before.
TEST_F(DiskFixture, TreeOpensFollowTheFolderListings)
{
    tvx::DiskFileSystemWithFileTree tree(root_);
    tvx::DiskFileSystem disk(root_);
    EXPECT_EQ(read_all(tree.open("units\\tank.xml", "r")), "<tank/>");
    EXPECT_EQ(read_all(tree.open("units\\tank.xml", "r")), "<tank/>");
    tree_.write("Data/Units/tank.xml", "<exact/>");
    ASSERT_EQ(disk.system_path("units\\tank.xml"), root_ + "/Units/tank.xml");
    EXPECT_EQ(read_all(tree.open("units\\tank.xml", "r")), "<exact/>");
}

} // namespace
