#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "script/class_number.h"
#include "script/math_library.h"
#include "script/script_rte.h"
#include "script/script_rte_directory_library.h"
#include "script/script_vm.h"
#include "utility/bundle_file_system.h"
#include "utility/bundle_format.h"
#include "utility/disk_file_system.h"
#include "utility/static_run_container.h"
#include "utility/virtual_file_system.h"
#include "support/temp_folder_vfs_test.h"

namespace {

namespace fs = std::filesystem;
using namespace tvx::script;

// A temporary data tree mounted at the root of a fresh virtual file system,
// and one run-time environment over it.
class ScriptRteTest : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        if (IsSkipped())
            return;
        ScriptRTE::forget_directory_trees();
    }

    void TearDown() override
    {
        rte.reset();
        TempFolderVfsTest::TearDown();
        ScriptRTE::forget_directory_trees();
    }

    void make_rte(int mode)
    {
        rte = std::make_unique<ScriptRTE>(*vfs, "\\data\\lib", mode);
        rte->set_global_library(&globals);
    }

    void write(const std::string& relative, const std::string& text)
    {
        fs::path p = root / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }

    std::string read(const std::string& relative)
    {
        std::ifstream in(root / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Sets a file's time relative to now.
    void age(const std::string& relative, int seconds)
    {
        fs::last_write_time(root / relative,
                            fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
    }

    float call(ScriptRTE::LoadedScript* script, const char* function, std::vector<ScriptValue> args = {})
    {
        ScriptValue out;
        script->call(out, idstring(function), args);
        return out.to_number();
    }

    std::uint32_t u32_at(const std::string& bytes, std::size_t at)
    {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    }

    CombinedLibrary globals;
    std::unique_ptr<ScriptRTE> rte;
};

TEST_F(ScriptRteTest, CompilesSourceAndWritesCompiledFileByMode)
{
    struct Case
    {
        int mode;
        bool written;
        bool positions;
    };
    const Case cases[] = {{0, false, false}, {1, true, false}, {2, true, true},
                          {3, true, false},  {4, true, true},  {9, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove(root / "data/scripts/main.txe");
        write("data/scripts/main.tsf", "f(a) { return a + 1; }\n");
        make_rte(c.mode);
        auto* script = rte->get_library("data\\scripts\\main", nullptr);
        EXPECT_EQ(call(script, "f", {ScriptValue(2.0f)}), 3.0f);
        rte->release_library(script);
        rte.reset();
        ASSERT_EQ(fs::exists(root / "data/scripts/main.txe"), c.written);
        EXPECT_FALSE(fs::exists(root / "data/scripts/main.txe.tmp"));
        if (!c.written)
            continue;
        const std::string txe = read("data/scripts/main.txe");
        ASSERT_GE(txe.size(), 16u);
        EXPECT_EQ(txe.substr(0, 4), std::string("TXE\0", 4));
        const std::uint32_t size = u32_at(txe, 4);
        if (c.positions) {
            const std::uint32_t p = u32_at(txe, 8);
            EXPECT_EQ(p, (size + 19) & ~3u);
            EXPECT_EQ(u32_at(txe, p), 0u);
            EXPECT_STREQ(txe.c_str() + p + 4, "data\\scripts\\main.tsf");
        } else {
            EXPECT_EQ(u32_at(txe, 8), 0u);
            EXPECT_EQ(txe.size(), 16u + size);
        }
    }
}

TEST_F(ScriptRteTest, CompiledFileIsReusedWhenAtLeastAsNew)
{
    write("data/scripts/main.tsf", "f(a) { return a + 1; }\n");
    make_rte(2);
    rte->release_library(rte->get_library("data\\scripts\\main", nullptr));
    rte.reset();

    // A changed source with the same time as the compiled file: the compiled
    // file wins the tie.
    write("data/scripts/main.tsf", "f(a) { return a + 100; }\n");
    const auto when = fs::last_write_time(root / "data/scripts/main.txe");
    fs::last_write_time(root / "data/scripts/main.tsf", when);
    make_rte(0);
    auto* script = rte->get_library("data\\scripts\\main", nullptr);
    EXPECT_EQ(call(script, "f", {ScriptValue(1.0f)}), 2.0f);
    rte->release_library(script);

    // A newer source is compiled.
    age("data/scripts/main.tsf", 10);
    script = rte->get_library("data\\scripts\\main", nullptr);
    EXPECT_EQ(call(script, "f", {ScriptValue(1.0f)}), 101.0f);
    rte->release_library(script);

    // Only the compiled file: read in mode 0, and in mode 3 too, where the
    // missing source must not be compiled over it.
    write("data/scripts/only.tsf", "g() { return 7; }\n");
    rte.reset();
    make_rte(1);
    rte->release_library(rte->get_library("data\\scripts\\only", nullptr));
    fs::remove(root / "data/scripts/only.tsf");
    const std::string before = read("data/scripts/only.txe");
    for (int mode : {0, 3, 4}) {
        rte.reset();
        make_rte(mode);
        script = rte->get_library("data\\scripts\\only", nullptr);
        EXPECT_EQ(call(script, "g"), 7.0f) << mode;
        rte->release_library(script);
        EXPECT_EQ(read("data/scripts/only.txe"), before) << mode;
    }
}

TEST_F(ScriptRteTest, DamagedCompiledFiles)
{
    write("data/scripts/main.tsf", "f(a) { return a + 1; }\n");
    make_rte(1);
    rte->release_library(rte->get_library("data\\scripts\\main", nullptr));
    const std::string good = read("data/scripts/main.txe");

    // A wrong magic: the source is compiled and the compiled file rewritten.
    std::string bad = good;
    bad[0] = 'X';
    write("data/scripts/main.txe", bad);
    age("data/scripts/main.txe", 10);
    auto* script = rte->get_library("data\\scripts\\main", nullptr);
    EXPECT_EQ(call(script, "f", {ScriptValue(1.0f)}), 2.0f);
    rte->release_library(script);
    EXPECT_EQ(read("data/scripts/main.txe"), good);

    // A code block that does not hold together gives a clear error naming
    // the file.
    fs::remove(root / "data/scripts/main.tsf");
    std::string bad_record = good;
    bad_record[16] = 9; // no declaration record
    write("data/scripts/main.txe", bad_record);
    try {
        rte->get_library("data\\scripts\\main", nullptr);
        FAIL();
    } catch (const ScriptRTE::Error& e) {
        EXPECT_NE(
            std::string(e.what()).find("data\\scripts\\main.txe is damaged: code block damaged at offset"),
            std::string::npos)
            << e.what();
    }
    try {
        rte->get_library("data\\scripts\\none", nullptr);
        FAIL();
    } catch (const ScriptRTE::Error& e) {
        EXPECT_STREQ(e.what(), "Script: data\\scripts\\none not found!");
    }
}

// A compiled file shorter than its header and sizes say fails with the
// archive's own read error, which names the file; what the header does not
// cover is never read, so a file longer than its block loads whatever its size.
TEST_F(ScriptRteTest, ACutCompiledFileFailsWithTheArchivesReadError)
{
    write("data/scripts/main.tsf", "f(a) { return a + 1; }\n");
    make_rte(2);
    rte->release_library(rte->get_library("data\\scripts\\main", nullptr));
    const std::string with_positions = read("data/scripts/main.txe");
    rte.reset();
    make_rte(1);
    age("data/scripts/main.tsf", -10);
    fs::remove(root / "data/scripts/main.txe");
    rte->release_library(rte->get_library("data\\scripts\\main", nullptr));
    const std::string without = read("data/scripts/main.txe");
    ASSERT_EQ(u32_at(without, 8), 0u);
    const std::uint32_t p = u32_at(with_positions, 8);
    fs::remove(root / "data/scripts/main.tsf");

    const std::string read_past_end =
        "Archive::checked_read() Attempt to read past end of archive 'data\\scripts\\main.txe'";
    const std::string seek_past_end =
        "Archive::set_position() Attempt to seek past end of archive 'data\\scripts\\main.txe'";
    std::string huge_code = without;
    huge_code[7] = '\x7f';
    std::string far_positions = with_positions;
    far_positions[10] = '\x01';
    struct Case
    {
        const char* what;
        std::string bytes;
        std::string error; // empty: the script loads
    };
    const Case cases[] = {
        {"empty file", "", read_past_end},
        {"magic alone", std::string("TXE\0", 4), read_past_end},
        {"header cut short", without.substr(0, 10), read_past_end},
        {"code cut short", without.substr(0, without.size() - 3), read_past_end},
        {"code size past the end", huge_code, read_past_end},
        {"position block past the end", far_positions, seek_past_end},
        {"position word cut short", with_positions.substr(0, p + 2), read_past_end},
        {"unterminated source name", with_positions.substr(0, p + 6), read_past_end},
        {"position entries cut short", with_positions.substr(0, with_positions.size() - 2), read_past_end},
        {"bytes after the code", without + std::string(40, '\x01'), ""},
        {"bytes after the positions", with_positions + "more", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("data/scripts/main.txe", c.bytes);
        try {
            ScriptRTE::LoadedScript* script = rte->get_library("data\\scripts\\main", nullptr);
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(call(script, "f", {ScriptValue(1.0f)}), 2.0f);
            rte->release_library(script);
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        EXPECT_EQ(rte->name_map().count("data\\scripts\\main"), 0u);
        // The damaged file stays as it was.
        EXPECT_EQ(read("data/scripts/main.txe"), c.bytes);
    }
}

// Compiled files are read as their header says, whatever their size: only
// the header of a large file of another format is read before the source is
// compiled, and a large file's bytes past its block are never read.
TEST_F(ScriptRteTest, LargeCompiledFilesAreReadAsTheirHeaderSays)
{
    write("data/scripts/main.tsf", "f(a) { return a + 1; }\n");
    make_rte(1);
    rte->release_library(rte->get_library("data\\scripts\\main", nullptr));
    const std::string good = read("data/scripts/main.txe");
    constexpr std::uintmax_t large = (std::uintmax_t(1) << 28) + 4096; // past 256 MiB, kept sparse

    // Another format: the source is compiled and the compiled file rewritten.
    write("data/scripts/main.txe", std::string("TXF\0", 4) + good.substr(4));
    fs::resize_file(root / "data/scripts/main.txe", large);
    age("data/scripts/main.txe", 10);
    rte.reset();
    make_rte(1);
    ScriptRTE::LoadedScript* script = rte->get_library("data\\scripts\\main", nullptr);
    EXPECT_EQ(call(script, "f", {ScriptValue(1.0f)}), 2.0f);
    rte->release_library(script);
    EXPECT_EQ(read("data/scripts/main.txe"), good);

    // A compiled file with zero bytes past its block: the block is read.
    fs::resize_file(root / "data/scripts/main.txe", large);
    fs::remove(root / "data/scripts/main.tsf");
    rte.reset();
    make_rte(0);
    script = rte->get_library("data\\scripts\\main", nullptr);
    EXPECT_EQ(call(script, "f", {ScriptValue(1.0f)}), 2.0f);
    rte->release_library(script);
    EXPECT_EQ(fs::file_size(root / "data/scripts/main.txe"), large);
}

// A compiled file that is found but opens as the empty archive (here a
// packed file of no bytes in a bundle without a disk behind it) is read like
// any other: its header read fails with the archive's error, named after the
// compiled file, whether or not a source lies beside it. Nothing is compiled
// in its place and nothing is written.
TEST_F(ScriptRteTest, ACompiledFileThatOpensEmptyFailsWithTheArchivesReadError)
{
    tvx::BundleWriter writer;
    writer.add_file("data\\scripts\\main.txe", "");
    write("bundles/patch.bundle", writer.build(2));
    auto* bundle = new tvx::BundleFileSystem(nullptr, vfs.get());
    ASSERT_TRUE(bundle->open_patch());
    vfs->mount("/", bundle, true);
    ASSERT_TRUE(vfs->exists("data\\scripts\\main.txe"));
    ASSERT_FALSE(vfs->open("data\\scripts\\main.txe", "r").has_store());
    for (const bool with_source : {true, false}) {
        SCOPED_TRACE(with_source ? "with a source" : "without a source");
        fs::remove_all(root / "data");
        if (with_source) {
            write("data/scripts/main.tsf", "f(a) { return a + 1; }\n");
            age("data/scripts/main.tsf", -100);
        }
        for (int mode : {0, 1, 2}) {
            rte.reset();
            make_rte(mode);
            try {
                rte->get_library("data\\scripts\\main", nullptr);
                ADD_FAILURE() << "mode " << mode << ": loaded";
            } catch (const std::range_error& e) {
                EXPECT_STREQ(e.what(), "Archive::checked_read() Attempt to read past end of archive "
                                       "'data\\scripts\\main.txe'")
                    << mode;
            } catch (const std::exception& e) {
                ADD_FAILURE() << "mode " << mode << ": " << e.what();
            }
            EXPECT_EQ(rte->name_map().count("data\\scripts\\main"), 0u) << mode;
            EXPECT_FALSE(fs::exists(root / "data/scripts/main.txe")) << mode;
        }
    }
    // Modes that never read compiled files compile the source that is there.
    write("data/scripts/main.tsf", "f(a) { return a + 1; }\n");
    rte.reset();
    make_rte(3);
    ScriptRTE::LoadedScript* script = rte->get_library("data\\scripts\\main", nullptr);
    EXPECT_EQ(call(script, "f", {ScriptValue(1.0f)}), 2.0f);
    rte->release_library(script);
}

// A compiled file of another format with no source beside it is an error
// naming the file: compiling the missing source would run an empty script
// in its place (and, in the writing modes, put that empty program over it).
TEST_F(ScriptRteTest, AForeignCompiledFileWithoutSourceIsAnError)
{
    const std::string foreign = std::string("TXF\0", 4) + std::string(40, '\x01');
    for (int mode : {0, 1, 2, 3, 4}) {
        write("data/scripts/only.txe", foreign);
        rte.reset();
        make_rte(mode);
        try {
            rte->get_library("data\\scripts\\only", nullptr);
            ADD_FAILURE() << "mode " << mode;
        } catch (const ScriptRTE::Error& e) {
            EXPECT_STREQ(e.what(), "Script: data\\scripts\\only.txe is not a compiled script") << mode;
        }
        EXPECT_EQ(read("data/scripts/only.txe"), foreign) << mode;
        EXPECT_EQ(rte->name_map().count("data\\scripts\\only"), 0u) << mode;
    }
}

TEST_F(ScriptRteTest, ImportsResolveThroughTheLibraryChain)
{
    write("data/lib/util.tsf", "inc(a) { return a + 1; }\n");
    write("data/lib/geo/shapes.tsf", "area(r) { return r * r; }\n");
    write("data/lib/.hidden/x.tsf", "h() { return 1; }\n");
    write("data/lib/util/other.tsf", "h() { return 1; }\n"); // a folder beside the script util
    write("data/scripts/lib/helper.tsf", "import util.inc;\ntwice(a) { return inc(a) * 2; }\n");
    write("data/scripts/main.tsf", "import util.inc, helper.twice, geo.shapes.area, Math;\n"
                                   "g(x) { return twice(inc(x)) + area(x) + Math.sqrt(16); }\n");
    MathLibrary math;
    globals.add_library("Math", &math);
    make_rte(0);
    auto* script = rte->get_library("data\\scripts\\main", nullptr);
    // twice(inc(3)) = (4 + 1) * 2 = 10, area(3) = 9, sqrt(16) = 4.
    EXPECT_EQ(call(script, "g", {ScriptValue(3.0f)}), 23.0f);

    ScriptRTE::DirectoryLibrary root_library(rte.get(), "data\\lib\\", nullptr);
    std::string file, member;
    EXPECT_TRUE(root_library.find("geo.shapes.area", &file, &member));
    EXPECT_EQ(file, "geo\\shapes");
    EXPECT_EQ(member, "area");
    EXPECT_TRUE(root_library.find("util.inc.more", &file, &member));
    EXPECT_EQ(member, "inc.more");
    // The script util hides the folder util.
    EXPECT_TRUE(root_library.find("util.other", &file, &member));
    EXPECT_EQ(file, "util");
    EXPECT_EQ(member, "other");
    EXPECT_FALSE(root_library.find("geo"));
    EXPECT_FALSE(root_library.find(""));
    EXPECT_FALSE(root_library.find(".hidden.x"));
    EXPECT_FALSE(root_library.find("Util.inc")); // names are case-sensitive
    EXPECT_TRUE(root_library.get(idstring("util")).type_name().size() > 0);
    EXPECT_THROW(root_library.get(idstring("util.nothing")), TSError);

    // Both compiled and loaded once per name: one code slot shared.
    EXPECT_EQ(rte->name_map().count("data\\lib\\util"), 1u);
    rte->release_library(script);
    EXPECT_EQ(rte->name_map().count("data\\scripts\\main"), 0u);
    EXPECT_EQ(rte->name_map().count("data\\lib\\util"), 1u); // still used by root_library
}

// Library folders are entered however deep they go: a script 40 folders
// below the root library is imported by its dotted name, and the shallow
// names beside it resolve as before.
TEST_F(ScriptRteTest, ImportsReachLibraryFoldersOfAnyDepth)
{
    std::string folder = "data/lib";
    std::string dotted;
    for (int i = 0; i < 40; ++i) {
        folder += "/d" + std::to_string(i);
        dotted += "d" + std::to_string(i) + ".";
    }
    write(folder + "/deep.tsf", "value() { return 40; }\n");
    write("data/lib/d0/near.tsf", "value() { return 1; }\n");
    write("data/scripts/main.tsf", "import " + dotted + "deep.value, d0.near;\n"
                                   "f() { return value() + near.value(); }\n");
    make_rte(0);
    auto* script = rte->get_library("data\\scripts\\main", nullptr);
    EXPECT_EQ(call(script, "f"), 41.0f);
    rte->release_library(script);

    ScriptRTE::DirectoryLibrary root_library(rte.get(), "data\\lib\\", nullptr);
    std::string file, member;
    ASSERT_TRUE(root_library.find(dotted + "deep.value", &file, &member));
    EXPECT_EQ(member, "value");
    EXPECT_EQ(file.substr(file.size() - 8), "d39\\deep");
    EXPECT_FALSE(root_library.find(dotted + "missing.value"));
    EXPECT_FALSE(root_library.find(dotted.substr(0, dotted.size() - 1))); // a folder, not a script
}

TEST_F(ScriptRteTest, ErrorsNameTheScriptFileAndLine)
{
    write("data/scripts/bad_import.tsf", "import nothing.here;\nf() { return 1; }\n");
    write("data/scripts/bad_syntax.tsf", "f( { return 1; }\n");
    write("data/scripts/fails.tsf", "f(a)\n{\n  return a.nope;\n}\n");
    make_rte(2);
    try {
        rte->get_library("data\\scripts\\bad_import", nullptr);
        FAIL();
    } catch (const ScriptRTE::Error& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("data\\scripts\\bad_import.tsf(", 0), 0u) << text;
        EXPECT_NE(text.find("Script error: Cant find object to import (nothing.here)"), std::string::npos)
            << text;
    }
    // The failed script left nothing behind.
    EXPECT_EQ(rte->name_map().count("data\\scripts\\bad_import"), 0u);
    EXPECT_THROW(rte->get_library("data\\scripts\\bad_syntax", nullptr), ScriptRTE::Error);

    // Line feeds and carriage-return line ends count lines alike.
    write("data/scripts/fails_crlf.tsf", "f(a)\r\n{\r\n  return a.nope;\r\n}\r\n");
    for (const char* name : {"fails", "fails_crlf"}) {
        auto* script = rte->get_library(std::string("data\\scripts\\") + name, nullptr);
        try {
            call(script, "f", {ScriptValue(1.0f)});
            FAIL();
        } catch (const ScriptRTE::Error& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind(std::string("data\\scripts\\") + name + ".tsf(3): ", 0), 0u) << text;
        }
        rte->release_library(script);
    }

    // Positions outside every block, and an empty call stack.
    EXPECT_EQ(rte->error_position(VMError("boom", nullptr)), "???"
                                                             "(-1): boom");
    ScriptVM::call_positions().set_size(0);
    EXPECT_EQ(rte->current_stack_trace(), "");
    EXPECT_EQ(rte->current_position(), "???:0");
}

// An error that a native member raises lies inside the call instruction,
// past its opcode: it reports the line of the call, as operator errors do.
TEST_F(ScriptRteTest, ErrorsRaisedInsideNativeCallsNameTheirLine)
{
    MathLibrary math;
    globals.add_library("Math", &math);
    write("data/scripts/native.tsf", "import Math;\n"
                                     "f(a)\n"
                                     "{\n"
                                     "  object x := a + Math.sqrt();\n"
                                     "  return x;\n"
                                     "}\n"
                                     "g()\n"
                                     "{\n"
                                     "  return 1 +\n"
                                     "    Math.sqrt();\n"
                                     "}\n"
                                     "h()\n"
                                     "{\n"
                                     "  return g();\n"
                                     "}\n");
    for (int mode : {2, 0}) {
        make_rte(mode);
        auto* script = rte->get_library("data\\scripts\\native", nullptr);
        struct Case
        {
            const char* function;
            const char* prefix;
            const char* stack;
        };
        const Case cases[] = {
            {"f", "data\\scripts\\native.tsf(4): ", "\tdata\\scripts\\native.tsf(4)\n"},
            {"g", "data\\scripts\\native.tsf(10): ", "\tdata\\scripts\\native.tsf(10)\n"},
            {"h", "data\\scripts\\native.tsf(10): ",
             "\tdata\\scripts\\native.tsf(10)\n\tdata\\scripts\\native.tsf(14)\n"},
        };
        for (const Case& c : cases) {
            try {
                call(script, c.function, {ScriptValue(1.0f)});
                ADD_FAILURE() << c.function;
            } catch (const ScriptRTE::Error& e) {
                const std::string text = e.what();
                EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
                // The call-position stack keeps the line of every call.
                EXPECT_EQ(rte->current_stack_trace(), c.stack) << c.function;
            }
        }
        rte->release_library(script);
        rte.reset();
    }
}

// Native code that needs a member of a scripted class, or calls a function
// value, names the script's place when that fails: the class's first line
// of code (its first method's) for a missing member, the failing
// statement's line for an error of the call.
TEST_F(ScriptRteTest, ClassesAndFunctionValuesCalledFromNativeCodeNameTheirPlace)
{
    write("data/scripts/classes.tsf", "class Plain\n{\n\tobject n;\n}\n"
                                      "\n"
                                      "class Worker\n{\n\tobject n;\n\twork(a)\n\t{\n"
                                      "\t\tn := 2;\n"
                                      "\t\tif (a = 1) { return a.nope; }\n"
                                      "\t\treturn 0;\n\t}\n}\n"
                                      "plain() { return Plain(); }\n"
                                      "worker() { return Worker(); }\n"
                                      "worker_class() { return Worker; }\n");
    make_rte(2);
    auto* script = rte->get_library("data\\scripts\\classes", nullptr);
    ScriptValue worker, plain, worker_class;
    std::vector<ScriptValue> none;
    script->call(worker, idstring("worker"), none);
    script->call(plain, idstring("plain"), none);
    script->call(worker_class, idstring("worker_class"), none);

    const ScriptValue work = ScriptRTE::required_class_member(worker, idstring("work"));
    EXPECT_TRUE(work.to_boolean());
    struct Case
    {
        const char* name;
        const ScriptValue* value;
        std::string message;
    };
    const Case cases[] = {
        {"instance", &worker, "data\\scripts\\classes.tsf(11): cant find member: missing in type <Worker>"},
        {"class without methods", &plain,
         "data\\scripts\\classes.tsf(-1): cant find member: missing in type <Plain>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ScriptRTE::required_class_member(*c.value, idstring("missing"));
            ADD_FAILURE();
        } catch (const ScriptRTE::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // The class itself has the place of its instances.
    EXPECT_EQ(rte->class_position(worker_class), "data\\scripts\\classes.tsf(11): ");
    // A value that is no scripted class raises the lookup's own error.
    EXPECT_THROW(ScriptRTE::required_class_member(ScriptValue(1.0f), idstring("missing")),
                 MemberNotFoundError);
    EXPECT_EQ(rte->class_position(ScriptValue(1.0f)), "??"
                                                      "?(-1): ");

    // A call that returns leaves the call positions as they were; one that
    // fails names the statement.
    const std::uint8_t* outer = reinterpret_cast<const std::uint8_t*>(script);
    ScriptVM::call_positions().set_size(0);
    ScriptVM::call_positions().push(outer);
    EXPECT_EQ(call_script_value(work, {ScriptValue(0.0f)}).to_number(), 0.0f);
    ASSERT_EQ(ScriptVM::call_positions().size(), 1u);
    EXPECT_EQ(ScriptVM::call_positions().at(0), outer);
    try {
        call_script_value(work, {ScriptValue(1.0f)});
        ADD_FAILURE();
    } catch (const ScriptRTE::Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("data\\scripts\\classes.tsf(12): ", 0), 0u) << e.what();
    }
    ScriptVM::call_positions().set_size(0);
    worker = plain = worker_class = ScriptValue();
    rte->release_library(script);
}

TEST_F(ScriptRteTest, StackTextsAndStringScripts)
{
    make_rte(0);
    auto* script = rte->get_library_from_string("g() { return 4; }\nf() { return g() + 1; }\n");
    EXPECT_EQ(call(script, "f"), 5.0f);
    const auto& record = rte->code_record(script->slot());
    EXPECT_EQ(record.file, "<string>");
    // A stack entry at the call in f on line 2.
    std::int32_t line = 0;
    std::string file;
    const std::uint8_t* call_at = nullptr;
    for (const auto& [at, l] : *record.positions) {
        if (*at == 45)
            call_at = at;
    }
    ASSERT_NE(call_at, nullptr);
    EXPECT_TRUE(rte->find_position(call_at, &line, &file));
    EXPECT_EQ(line, 2);
    ScriptVM::call_positions().set_size(0);
    ScriptVM::call_positions().push(call_at);
    ScriptVM::call_positions().push(record.code.get() + record.code_size + 100);
    EXPECT_EQ(rte->current_stack_trace(), "\t???"
                                          "(0)\n\t<string>(2)\n");
    EXPECT_EQ(rte->current_position(), "???:0");
    ScriptVM::call_positions().pop_if_any();
    EXPECT_EQ(rte->current_position(), "<string>:2");
    // A call starts with an empty call-position stack.
    EXPECT_EQ(call(script, "f"), 5.0f);
    EXPECT_EQ(ScriptVM::call_positions().size(), 0u);
    rte->release_library(script);
    rte->release_library(nullptr);
    EXPECT_EQ(rte->code_table().live_count(), 0);
}

// Counts the runs of the static run container.
int script_rte_test_container_runs = 0;
void count_script_rte_container_run()
{
    ++script_rte_test_container_runs;
}

TEST_F(ScriptRteTest, EveryInstanceStartRunsTheStaticRunContainerFirst)
{
    make_rte(0);
    tvx::StaticRunContainer::add(&count_script_rte_container_run);
    struct Unregister
    {
        ~Unregister() { tvx::StaticRunContainer::remove(&count_script_rte_container_run); }
    } unregister;
    script_rte_test_container_runs = 0;
    auto* script = rte->get_library_from_string("f() { return 7; }\n");
    EXPECT_EQ(script_rte_test_container_runs, 1);
    EXPECT_EQ(call(script, "f"), 7.0f);
    EXPECT_EQ(script_rte_test_container_runs, 1) << "calls do not run it";
    auto* second = rte->get_library_from_string("g() { return 1; }\n");
    EXPECT_EQ(script_rte_test_container_runs, 2);
    rte->release_library(second);
    rte->release_library(script);
}

TEST_F(ScriptRteTest, ExtraLibraryComesFirst)
{
    write("data/lib/util.tsf", "value() { return 1; }\n");
    write("data/scripts/main.tsf", "import util;\nf() { return util.value(); }\n");
    make_rte(0);
    CombinedLibrary extra;
    auto* script = rte->get_library("data\\scripts\\main", &extra);
    EXPECT_EQ(call(script, "f"), 1.0f);
    rte->release_library(script);
}

} // namespace
