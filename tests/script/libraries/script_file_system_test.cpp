// The script global "File" on a temporary tree mounted at "/" in the virtual
// file system: scripts compiled from source call every member.
#include "script/libraries/script_file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "script/compiler/compile_helpers.h"
#include "script/script_errors.h"
#include "script/script_vm.h"
#include "script/support/script_file_fixture.h"
#include "utility/bundle_file_system.h"
#include "utility/bundle_format.h"
#include "utility/disk_file_system.h"
#include "script/libraries/script_file.h"
#include "utility/virtual_file_system.h"

namespace {

using test_support::describe;
using tvx::script::ScriptValue;

// root/ is mounted at "/"; outside.txt lies beside it, outside the mount.
class FileLibrary : public test_support::ScriptFileTest
{
  protected:
    void SetUp() override
    {
        tree.write("root/Data/Notes.txt", "first\r\nsecond\nthird");
        tree.write("root/Data/B.xml", "<b/>");
        tree.write("root/Data/c.XML", "<units kind=\"x\"><unit name=\"u1\"/>text<unit name=\"u2\"/></units>");
        tree.write("root/Data/Sub/Deep/d.txt", "d");
        tree.write("root/Data/Sub/e.txt", "e");
        tree.write("root/Keep/__pelm_test_file.txt", "mine");
        tree.write("outside.txt", "secret");
        mount_root();
    }

    std::string run(const std::string& body)
    {
        const std::string source = "import File;\nmain() { " + body + " }";
        return run_source(source, "file.tsf");
    }
};

struct FileScriptCase
{
    const char* body;
    const char* expected;
};

TEST_F(FileLibrary, MembersGiveTheirResults)
{
    const FileScriptCase cases[] = {
        {"object f := File.open('data/missing.txt', 'r'); return f.at_end().string + '[' + f.gets() + "
         "f.read() + "
         "']' + f.type_string;",
         "'true[]<ScriptFile>'"},
        {"object f := File.open('Data\\\\Notes.txt', 'r'); object a := f.gets(), b := f.gets(); "
         "return a + '|' + b + '|' + f.read() + '|' + f.at_end().string;",
         "'first|second|third|true'"},
        // Opening throws (no such folder to create the file in): a null file.
        {"object f := File.open('nofolder/x.txt', 'w'); f.puts('x'); f.write('y'); f.print(1); "
         "f.printf('%d', 1); "
         "f.close(); return f.type_string + f.at_end().string + '[' + f.gets() + f.read() + ']';",
         "'<NullScriptFile>true[]'"},
        {"return File.exists('DATA/notes.txt').string + File.exists('data/none').string + "
         "File.is_dir('data/sub').string + File.is_dir('data/notes.txt').string;",
         "'truefalsetruefalse'"},
        {"return File.full_path('Data/Notes.txt');", "'data\\notes.txt'"},
        {"object v := File.list('data', '*.xml', false); return v.get(0) + ',' + v.get(1) + ',' + "
         "v.size().string + v.type_string;",
         "'b.xml,c.xml,2<ScriptVector>'"},
        {"return File.list('data', '*.*', true).get(0);", "'sub'"},
        {"return File.make_dir('data/new').string + File.is_dir('data/new').string;", "'truetrue'"},
        {"object root := File.parse_xml('data/c.xml'); object c := root.children(); "
         "return root.name() + root.parameter('kind') + c.size().string + c.get(1).parameter('name');",
         "'unitsx2u2'"},
        {"File.close(3); File.close(void); return true;", "true"},
        {"return File.copy_file('data/missing.txt', 'data/x.txt');", "false"},
    };
    for (const FileScriptCase& c : cases)
        EXPECT_EQ(run(c.body), c.expected) << c.body;
    EXPECT_NE(run("return File.system_path('data/notes.txt');").find("/root/Data/Notes.txt"),
              std::string::npos);
}

TEST_F(FileLibrary, WritingMembersLeaveTheBytes)
{
    EXPECT_EQ(
        run("object f := File.open('data/out.txt', 'w'); f.puts('abc'); f.write('d'); f.close(); return 1;"),
        "1");
    EXPECT_EQ(tree.read("root/Data/out.txt"), "abc\r\nd");
    EXPECT_EQ(
        run("object f := File.open('data/p.txt', 'w'); f.print(2, 'a', true); f.printf('<%d|%s>', 7, 'x'); "
            "return 1;"),
        "1");
    EXPECT_EQ(tree.read("root/Data/p.txt"), "2atrue<7|x>");
    // A printf without even a format writes nothing, and the file goes on.
    EXPECT_EQ(run("object f := File.open('data/n.txt', 'w'); f.printf(); f.write('n'); f.printf(); return 1;"),
              "1");
    EXPECT_EQ(tree.read("root/Data/n.txt"), "n");
    // Appending keeps what was there.
    EXPECT_EQ(run("object f := File.open('data/p.txt', 'a'); f.write('!'); return 1;"), "1");
    EXPECT_EQ(tree.read("root/Data/p.txt"), "2atrue<7|x>!");
}

TEST_F(FileLibrary, ClosedFilesAndReadOnlyFilesFailAsScriptErrors)
{
    const std::string closed = run("object f := File.open('data/q.txt', 'w'); File.close(f); f.puts('x');");
    EXPECT_NE(closed.find("destroyed"), std::string::npos) << closed;
    const std::string closed_itself =
        run("object f := File.open('data/q.txt', 'w'); f.close(); f.puts('x');");
    EXPECT_NE(closed_itself.find("destroyed"), std::string::npos) << closed_itself;
    const std::string past_end = run("object f := File.open('data/notes.txt', 'r'); f.write('x');");
    EXPECT_EQ(past_end.rfind("error: ", 0), 0u) << past_end;
    EXPECT_EQ(tree.read("root/Data/Notes.txt"), "first\r\nsecond\nthird");
}

// read() takes the whole rest of a file, counted in 64 bits: a rest past
// 1 GiB, of 4 GiB and beyond is asked for whole (here of a file cut short
// after it was opened, so that the read ends at once with the archive's
// error, and memory is taken only for the bytes that arrive).
TEST_F(FileLibrary, ReadTakesRestsOfAnySize)
{
    struct Case
    {
        std::uintmax_t size;
        const char* error;
    };
    const std::string host = tree.host("root/Data/big.bin");
    const Case cases[] = {
        {(std::uintmax_t(1) << 30) + 1, "Archive::checked_read() Attempt to read past end of archive"},
        {(std::uintmax_t(3) << 30), "Archive::checked_read() Attempt to read past end of archive"},
        {(std::uintmax_t(1) << 32), "Archive::checked_read() Attempt to read past end of archive"},
        {(std::uintmax_t(5) << 30) + 7, "Archive::checked_read() Attempt to read past end of archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        tree.write("root/Data/big.bin", "abc");
        std::filesystem::resize_file(host, c.size); // sparse
        tvx::ScriptFile file(&vfs, "data/big.bin", "r");
        ASSERT_EQ(file.archive.size(), static_cast<std::int64_t>(c.size));
        std::filesystem::resize_file(host, 3);
        try {
            const std::string text = file.read();
            ADD_FAILURE() << text.size();
        } catch (const tvx::script::TSError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
    }
    // What fits is read whole, from the position on.
    tree.write("root/Data/big.bin", "abcdef");
    tvx::ScriptFile file(&vfs, "data/big.bin", "r");
    file.archive.set_position(2, 0);
    EXPECT_EQ(file.read(), "cdef");
    EXPECT_TRUE(file.at_end());
    EXPECT_EQ(file.read(), "");
}

TEST_F(FileLibrary, DeleteFileRemovesADirectoryTree)
{
    EXPECT_EQ(run("return File.delete_file('data/sub');"), "true");
    EXPECT_FALSE(tree.exists("root/Data/Sub"));
    EXPECT_EQ(run("return File.delete_file('data/b.xml').string + File.delete_file('data/b.xml').string;"),
              "'truefalse'");
}

// However deep the tree, every level goes before the directory itself.
TEST_F(FileLibrary, DeleteFileRemovesTreesOfAnyDepth)
{
    std::string chain = "root/Data/Chain";
    for (int level = 0; level < 100; ++level)
        chain += "/d";
    tree.write(chain + "/leaf.txt", "leaf");
    tree.write("root/Data/Chain/top.txt", "top");
    EXPECT_EQ(run("return File.delete_file('data/chain');"), "true");
    EXPECT_FALSE(tree.exists("root/Data/Chain"));
    // Its neighbours stay.
    EXPECT_EQ(tree.read("root/Data/Sub/Deep/d.txt"), "d");
    EXPECT_EQ(tree.read("root/Data/B.xml"), "<b/>");
}

TEST_F(FileLibrary, CopyFileCopiesIntoDirectoriesAndNeverOntoItself)
{
    EXPECT_EQ(run("return File.copy_file('data/notes.txt', 'data/sub');"), "true");
    EXPECT_EQ(tree.read("root/Data/Sub/notes.txt"), "first\r\nsecond\nthird");
    EXPECT_EQ(run("return File.copy_file('data/notes.txt', 'data/copy.txt');"), "true");
    EXPECT_EQ(tree.read("root/Data/copy.txt"), "first\r\nsecond\nthird");
    // Onto itself, also spelt differently or through the directory.
    EXPECT_EQ(run("return File.copy_file('data/notes.txt', 'DATA\\\\NOTES.TXT').string + "
                  "File.copy_file('data/notes.txt', 'data').string + "
                  "File.copy_file('data/notes.txt', 'data/./notes.txt').string;"),
              "'falsefalsefalse'");
    EXPECT_EQ(tree.read("root/Data/Notes.txt"), "first\r\nsecond\nthird");
}

// A source that is found but cannot be opened (a packed file of no bytes in
// a bundle without a disk behind it) is not copied: the destination keeps
// what it held, and the copy answers false, not an empty copy and true.
TEST_F(FileLibrary, CopyFileOfASourceThatCannotBeOpenedLeavesTheDestination)
{
    tvx::BundleWriter writer;
    writer.add_file("data\\packed.txt", "");
    tree.write("root/Bundles/Patch.bundle", writer.build(2));
    tree.write("root/Data/copy.txt", "kept");
    auto* bundle = new tvx::BundleFileSystem(nullptr, &vfs);
    ASSERT_TRUE(bundle->open_patch());
    vfs.mount("/", bundle, true);
    ASSERT_TRUE(vfs.exists("data\\packed.txt"));
    ASSERT_FALSE(vfs.open("data\\packed.txt", "r").has_store());
    EXPECT_EQ(run("return File.copy_file('data/packed.txt', 'data/copy.txt').string + "
                  "File.copy_file('data/packed.txt', 'data/fresh.txt').string;"),
              "'falsefalse'");
    EXPECT_EQ(tree.read("root/Data/copy.txt"), "kept");
    EXPECT_FALSE(tree.exists("root/Data/fresh.txt"));
    // A file the bundle does not hold still copies from the disk.
    EXPECT_EQ(run("return File.copy_file('data/notes.txt', 'data/copy.txt');"), "true");
    EXPECT_EQ(tree.read("root/Data/copy.txt"), "first\r\nsecond\nthird");
}

// A listing can hold names that are no single component: a packed folder
// named "." would send the deletion through the same folder again under
// another name, and the folder would stay. Such names are passed over; the
// rest goes.
TEST_F(FileLibrary, DeleteFilePassesOverListedNamesThatAreNoComponent)
{
    tvx::BundleWriter writer;
    writer.add_file("data\\sub\\.\\packed.txt", "p");
    tree.write("root/Bundles/Patch.bundle", writer.build(2));
    auto* bundle = new tvx::BundleFileSystem(nullptr, &vfs);
    ASSERT_TRUE(bundle->open_patch());
    vfs.mount("/", bundle, true);
    std::vector<std::string> names;
    vfs.list(names, "data\\sub", "*.*", true);
    ASSERT_NE(std::find(names.begin(), names.end(), "."), names.end());
    EXPECT_EQ(run("return File.delete_file('data/sub');"), "true");
    EXPECT_FALSE(tree.exists("root/Data/Sub"));
    EXPECT_EQ(tree.read("root/Data/Notes.txt"), "first\r\nsecond\nthird");
}

TEST_F(FileLibrary, CanWriteToLeavesExistingFilesAlone)
{
    EXPECT_EQ(run("return File.can_write_to('data/notes.txt');"), "true");
    EXPECT_EQ(tree.read("root/Data/Notes.txt"), "first\r\nsecond\nthird");
    EXPECT_EQ(run("return File.can_write_to('data/fresh.txt');"), "true");
    EXPECT_FALSE(tree.exists("root/Data/fresh.txt"));
    EXPECT_EQ(run("return File.can_write_to('data');"), "true");
    EXPECT_FALSE(tree.exists("root/Data/__pelm_test_file.txt"));
    // A test file of that name that was there before is the user's.
    EXPECT_EQ(run("return File.can_write_to('keep');"), "true");
    EXPECT_EQ(tree.read("root/Keep/__pelm_test_file.txt"), "mine");
    EXPECT_EQ(run("return File.can_write_to('nofolder/x.txt');"), "false");
}

TEST_F(FileLibrary, PathsThatLeaveTheMountAreRefused)
{
    const std::string host = tree.host("outside.txt");
    const FileScriptCase cases[] = {
        {"return File.exists('../outside.txt').string + File.exists('data/../../outside.txt').string + "
         "File.exists('c:/outside.txt').string;",
         "'falsefalsefalse'"},
        {"object f := File.open('..\\\\outside.txt', 'r'); return f.read() + f.at_end().string;", "'true'"},
        {"return File.system_path('../outside.txt');", "''"},
        {"return File.list('..', '*.*', false).size();", "0"},
        {"return File.copy_file('../outside.txt', 'data/stolen.txt');", "false"},
        {"return File.copy_file('data/notes.txt', '../copied.txt');", "false"},
        {"return File.delete_file('../outside.txt');", "false"},
        {"return File.delete_file('data/../..');", "false"},
        {"object f := File.open('../written.txt', 'w'); f.puts('x'); return 1;", "1"},
        {"return File.make_dir('../made');", "false"},
        {"return File.can_write_to('../probe.txt');", "true"},
    };
    for (const FileScriptCase& c : cases)
        EXPECT_EQ(run(c.body), c.expected) << c.body;
    // An absolute host path is read as a path below the mount.
    EXPECT_EQ(run("return File.exists('" + host + "');"), "false");
    EXPECT_EQ(run("return File.delete_file('" + host + "');"), "false");
    EXPECT_EQ(tree.read("outside.txt"), "secret");
    EXPECT_FALSE(tree.exists("stolen.txt"));
    EXPECT_FALSE(tree.exists("root/Data/stolen.txt"));
    EXPECT_FALSE(tree.exists("copied.txt"));
    EXPECT_FALSE(tree.exists("written.txt"));
    EXPECT_FALSE(tree.exists("made"));
    EXPECT_FALSE(tree.exists("probe.txt"));
}

TEST(FileLibraryClasses, TypeIdsAndNames)
{
    tvx::ScriptFileSystem files(nullptr);
    tvx::NullScriptFile null_file;
    EXPECT_TRUE(files.is_a(0xCBB1A6DC));
    EXPECT_TRUE(null_file.is_a(0x173E0D80));
    EXPECT_FALSE(null_file.is_a(0x5D660A0A));
    EXPECT_EQ(ScriptValue(&files).type_name(), "<ScriptFileSystem>");
    EXPECT_EQ(ScriptValue(&files).member(tvx::script::idstring("copy_file")).type_name(),
              "<ScriptFileSystem>.<member(string, string):object>");
    EXPECT_EQ(ScriptValue(&files).member(tvx::script::idstring("list")).type_name(),
              "<ScriptFileSystem>.<member(string, string, object):ScriptVector>");
}

} // namespace
