/*
 * Checks how engine paths, with either separator and any letter case, turn into the real spelling
 * of files below a root folder. The full resolution reads folders and also answers for missing
 * files; the known-path look-up answers only from listings that an earlier full resolution left
 * behind, so tests of it resolve first. Both refuse parent components and colons. The spelling
 * tests need a file system that tells letter case apart. A last test covers the conversion between
 * Unix and 1601-based file times.
 */
#include "platform/system/host_file.h"
#include "platform/system/host_path.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class HostPathTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so it needs a writable buffer, and the same string
        // then holds the folder's name.
        std::string pattern = (fs::temp_directory_path() / "pelm_host_path_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        root_ = plat::host_root(dir_);
    }
    void TearDown() override
    {
        // With an error code remove_all reports a failure instead of throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void touch(const std::string& relative)
    {
        // An ofstream does not create folders, so the parents come first. The temporary stream
        // closes at the end of its statement, so the file is complete on disk before the test goes
        // on.
        fs::create_directories(fs::path(dir_ + "/" + relative).parent_path());
        std::ofstream(dir_ + "/" + relative) << "x";
    }
    std::string resolve(const std::string& rel)
    {
        std::string out;
        EXPECT_TRUE(plat::resolve_host_path(root_, rel, out)) << rel;
        return out;
    }

    // dir_ has no trailing separator and root_ has one, so expected paths are built as dir_ plus
    // "/...".
    std::string dir_;
    std::string root_;
};

TEST_F(HostPathTest, ComponentsAreFoundIgnoringLetterCase)
{
    touch("Data/Units/Tank.XML");
    EXPECT_EQ(root_, dir_ + "/");
    EXPECT_EQ(resolve("data\\units\\tank.xml"), dir_ + "/Data/Units/Tank.XML");
    EXPECT_EQ(resolve("/DATA//units/./TANK.xml"), dir_ + "/Data/Units/Tank.XML");
    // Missing components keep the engine's spelling below the real folders.
    EXPECT_EQ(resolve("data\\UNITS\\new\\file.txt"), dir_ + "/Data/Units/new/file.txt");
    // An empty path is valid and names the root itself.
    EXPECT_EQ(resolve(""), dir_ + "/");
}

TEST_F(HostPathTest, ExactSpellingWinsThenTheSmallestName)
{
    touch("a/File.txt");
    touch("a/FILE.txt");
    touch("a/file.txt");
    EXPECT_EQ(resolve("a\\File.txt"), dir_ + "/a/File.txt");
    // No entry is spelled fILE.txt, so the three files tie; FILE.txt sorts first because capitals
    // come before small letters in byte order.
    EXPECT_EQ(resolve("a\\fILE.txt"), dir_ + "/a/FILE.txt");
    // Entries made after a listing was cached are still found.
    touch("a/Later.txt");
    EXPECT_EQ(resolve("a\\later.TXT"), dir_ + "/a/Later.txt");
}

// Paths resolved again after the folders were listed follow what changed on
// the disk since: in the file's own folder and in the folders above it.
TEST_F(HostPathTest, ResolvedPathsFollowChangesOnTheDisk)
{
    struct DiskChange
    {
        const char* name;
        std::function<void(const std::string& dir)> change;
        const char* path;
        const char* expected;
    };
    // The rows build on each other and must stay in this order: Jeep.XML made by the first is
    // still there when its folders are renamed to UNITS and DATA. Once a file or folder is gone,
    // the missing part of the answer falls back to the spelling asked for, as tank.xml does.
    const DiskChange changes[] = {
        {"file added", [](const std::string& d) { std::ofstream(d + "/Data/Units/Jeep.XML") << "x"; },
         "data\\units\\jeep.xml", "/Data/Units/Jeep.XML"},
        {"file removed", [](const std::string& d) { fs::remove(d + "/Data/Units/Tank.XML"); },
         "data\\units\\tank.xml", "/Data/Units/tank.xml"},
        {"exact spelling added beside", [](const std::string& d) { std::ofstream(d + "/Data/Units/truck.xml") << "x"; },
         "data\\units\\truck.xml", "/Data/Units/truck.xml"},
        {"folder renamed", [](const std::string& d) { fs::rename(d + "/Data/Units", d + "/Data/UNITS"); },
         "data\\units\\truck.xml", "/Data/UNITS/truck.xml"},
        {"folder above renamed", [](const std::string& d) { fs::rename(d + "/Data", d + "/DATA"); },
         "data\\units\\jeep.xml", "/DATA/UNITS/Jeep.XML"},
        {"folder above removed", [](const std::string& d) { fs::remove_all(d + "/DATA"); },
         "data\\units\\jeep.xml", "/data/units/jeep.xml"},
        {"folder made again", [](const std::string& d) {
             fs::create_directories(d + "/Data/Units");
             std::ofstream(d + "/Data/Units/Jeep.xml") << "x";
         },
         "data\\units\\jeep.xml", "/Data/Units/Jeep.xml"},
    };
    touch("Data/Units/Tank.XML");
    touch("Data/Units/Truck.XML");
    // Resolving before the first change gets the folders listed, so each change has to show
    // through listings already held. The jeep does not exist yet, which covers a miss turning into
    // a hit.
    for (const char* path : {"data\\units\\tank.xml", "data\\units\\truck.xml", "data\\units\\jeep.xml"})
        resolve(path);
    for (const DiskChange& c : changes) {
        SCOPED_TRACE(c.name);
        c.change(dir_);
        EXPECT_EQ(resolve(c.path), dir_ + c.expected);
        // Asked again: the same answer from the listings held.
        EXPECT_EQ(resolve(c.path), dir_ + c.expected);
    }
}

// The look-up from the listings held answers only what they hold, with the
// spelling the full resolution gives, and never for a refused path.
TEST_F(HostPathTest, KnownPathsComeOnlyFromTheListingsHeld)
{
    touch("Maps/North/Hills.MAP");
    touch("Maps/North/hills.map");
    touch("Maps/North/Lake.map");
    std::string out;
    // Nothing has been resolved under this new root, so the look-up has no answer although the
    // file exists.
    EXPECT_FALSE(plat::resolve_known_host_path(root_, "maps\\north\\lake.map", out));
    const std::string lake = resolve("maps\\north\\lake.map");
    ASSERT_EQ(lake, dir_ + "/Maps/North/Lake.map");
    for (const char* rel : {"maps\\north\\lake.map", "MAPS/North/LAKE.MAP", "maps\\north\\Hills.MAP",
                            "maps\\north\\HILLS.map"}) {
        SCOPED_TRACE(rel);
        ASSERT_TRUE(plat::resolve_known_host_path(root_, rel, out));
        EXPECT_EQ(out, resolve(rel));
    }
    // The full resolution would accept this missing file and keep its spelling; the look-up says
    // no.
    EXPECT_FALSE(plat::resolve_known_host_path(root_, "maps\\north\\sea.map", out));
    // Refused for its parent component, although the path would lead back to a file that is
    // listed.
    EXPECT_FALSE(plat::resolve_known_host_path(root_, "maps\\..\\maps\\north\\lake.map", out));
    EXPECT_FALSE(plat::resolve_known_host_path(root_, "", out));
}

// Every spelling of a path that the listings held can answer gets the
// full resolution's answer; refused spellings get none.
TEST_F(HostPathTest, KnownPathsAgreeWithTheFullResolution)
{
    // 42 components in all: Deep, D0 to D39 and the file, each asked for in another letter case
    // than on disk.
    std::string deep = "Deep";
    for (int i = 0; i < 40; ++i)
        deep += "/D" + std::to_string(i);
    touch("Maps/North/Lake.map");
    touch(deep + "/End.TXT");
    std::string deep_rel = "deep";
    for (int i = 0; i < 40; ++i)
        deep_rel += "\\d" + std::to_string(i);
    deep_rel += "\\end.txt";
    resolve("maps\\north\\lake.map");
    resolve(deep_rel);
    std::string out;
    for (const std::string& rel : std::vector<std::string>{
             "maps\\north\\lake.map", "/maps/north/lake.map", "\\\\MAPS\\\\north\\LAKE.map",
             "maps\\.\\north\\.\\lake.map", "./maps/north//lake.map\\", "maps/north/lake.map/.", deep_rel}) {
        SCOPED_TRACE(rel);
        ASSERT_TRUE(plat::resolve_known_host_path(root_, rel, out));
        EXPECT_EQ(out, resolve(rel));
    }
    // This relies on deep_rel being the last spelling in the loop, so that out still holds its
    // answer.
    EXPECT_EQ(out, dir_ + "/" + deep + "/End.TXT");
    // Three kinds are refused: parent components, colons (a drive or a stream name), and paths
    // with no component left once dots and separators are dropped.
    for (const char* rel : {"maps\\..\\maps\\north\\lake.map", "maps\\north\\..", "c:\\maps\\north\\lake.map",
                            "maps\\north\\lake.map:stream", ".", "\\", "./."}) {
        SCOPED_TRACE(rel);
        EXPECT_FALSE(plat::resolve_known_host_path(root_, rel, out));
    }
}

TEST_F(HostPathTest, EscapesAreRefused)
{
    std::string out;
    // A parent component is refused wherever it stands, even in a/../b, which would stay below the
    // root.
    for (const char* rel : {"..", "../x", "a\\..\\..\\x", "a/../b", "c:\\x", "a\\b:c"}) {
        EXPECT_FALSE(plat::is_confined_path(rel)) << rel;
        EXPECT_FALSE(plat::resolve_host_path(root_, rel, out)) << rel;
    }
    // Only a component of exactly two dots counts as a parent; longer runs of dots and names that
    // start or end with dots are ordinary names.
    for (const char* rel : {"a\\..b\\c..\\.x", "...", "a/.../b", "..a", "a..", ".\\.", "", "a\\b.."})
        EXPECT_TRUE(plat::is_confined_path(rel)) << rel;
    for (const char* rel : {"a\\..", "../", "\\..\\", "a/..\\b", ":", "a:", "....\\..", "x\\y\\..\\"})
        EXPECT_FALSE(plat::is_confined_path(rel)) << rel;
    // Under the empty root a leading separator would be an absolute path.
    EXPECT_FALSE(plat::resolve_host_path("", "/etc/passwd", out));
    EXPECT_FALSE(plat::resolve_host_path("", "\\etc\\passwd", out));
    EXPECT_TRUE(plat::resolve_host_path("", "relative\\x", out));
    EXPECT_EQ(out, "relative/x");
}

TEST(HostFile, FileTimesCountFrom1601)
{
    struct timespec unix_epoch = {0, 0};
    EXPECT_EQ(plat::to_file_time(unix_epoch), 116444736000000000ull);
    // Ticks are 100 ns long: 1577836800 s * 10^7 + 116444736000000000 + 1234567 =
    // 132223104001234567. The last 89 ns are less than a tick, so the way back gives 123456700.
    struct timespec t = {1577836800, 123456789};
    uint64_t ticks = plat::to_file_time(t);
    EXPECT_EQ(ticks, 132223104001234567ull);
    struct timespec back = plat::from_file_time(ticks);
    EXPECT_EQ(back.tv_sec, 1577836800);
    EXPECT_EQ(back.tv_nsec, 123456700);
}

} // namespace
