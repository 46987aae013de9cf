// The small services the application publishes to scripts: the level list,
// the Localizer, the system information and the script utility library,
// exercised through a main script on a data directory written by the test.
#include "application/application.h"
#include "application/context.h"
#include "application/loaded_main_script.h"
#include "application/localizer.h"
#include "application/script_utility.h"
#include "application/system_info.h"
#include "script/member_factory.h"
#include "script/script_errors.h"
#include "script/script_rte.h"
#include "script/script_value.h"
#include "script/script_vector.h"
#include "utility/disk_file_system.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

// The engine's game classes (application, input) live in tvx.
using namespace tvx;

namespace {

// Each function here builds one line of text from several service calls, so a test compares a
// whole chain of results with a single string. The .string conversions turn booleans and numbers
// into text for the concatenation. The expected texts in the tests depend on the separators used
// here, so a change to a blank or a bar in the script changes them too.
const char* const services_script =
    "import Application, Localizer, SystemInfo, Utility;\n"
    "init() { }\n"
    "levels() {\n"
    "  object node, out, i;\n"
    "  node := Application.levels_xml();\n"
    "  out := node.name() + ':' + node.num_children().string;\n"
    "  i := 0;\n"
    "  while (i < node.num_children()) {\n"
    "    out := out + ' ' + node.child(i).parameter('name');\n"
    "    i := i + 1;\n"
    "  }\n"
    "  return out;\n"
    "}\n"
    "reload() { Application.reload_levels_xml(); return levels(); }\n"
    "localize() {\n"
    "  return Localizer.load('data/strings/a.xml').string + ' ' +\n"
    "    Localizer.load('data/strings/missing.xml').string + ' ' +\n"
    "    Localizer.lookup('greeting') + '|' + Localizer.lookup('nothing') + '|' +\n"
    "    Localizer.load('data/strings/b.xml').string + ' ' + Localizer.lookup('greeting') + '|' +\n"
    "    Localizer.lookup('kept');\n"
    "}\n"
    "flushed() { Localizer.flush(); return Localizer.lookup('kept'); }\n"
    "lookup_without_argument() { return Localizer.lookup(); }\n"
    "system() {\n"
    "  return SystemInfo.dx_version() + ' ' + SystemInfo.valid_dx_version().string + ' ' +\n"
    "    SystemInfo.video_memory().string + ' ' + SystemInfo.gpu_power().string + ' ' +\n"
    "    SystemInfo.sli_enabled().string + ' ' + SystemInfo.system_memory().string + ' [' +\n"
    "    SystemInfo.sound_device_description() + SystemInfo.sound_device_hardware_id() +\n"
    "    SystemInfo.sound_device_provider() + SystemInfo.sound_device_driver_name() +\n"
    "    SystemInfo.sound_device_driver_version() + ']';\n"
    "}\n"
    "dir() { SystemInfo.dir_dxdiag('DxDiag_SystemInfo'); return 'ok'; }\n"
    "split(text, separator) {\n"
    "  object pieces, out, i;\n"
    "  pieces := Utility.split_string(text, separator);\n"
    "  out := pieces.size().string;\n"
    "  i := 0;\n"
    "  while (i < pieces.size()) { out := out + ' ' + pieces.get(i); i := i + 1; }\n"
    "  return out;\n"
    "}\n";

// Gives each test a data directory of its own making and an application that has already started
// its main script. The order in SetUp matters: the files must be on disk before init() and
// start_main_script() look for them. A test that writes another file later has to make it known
// itself, as the GPU database test does with rescan().
class ApplicationServices : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The process id keeps test processes that run side by side out of each other's files.
        // Within one process the tests share the name, which is why the directory is emptied
        // before use.
        root = std::filesystem::path(PELM_BINARY_DIR) / "test_scratch" / "application" /
               ("services_" + std::to_string(getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        // data_root is not a member of the fixture: it keeps its value from one test to the next,
        // so it has to be set again before the application is made.
        data_root = root.string() + "/";
        // The forced video memory of 128 is the number SystemInformationMembers expects to read
        // back, so the two must change together.
        write("context.xml", "<context><script exec=\"main\"/><compile scripts=\"false\" xml=\"false\"/>"
                             "<force_video_mem value=\"128\"/></context>");
        write("data/settings/renderer_settings.xml",
              "<renderer_config><d3d_device adapter=\"\\\\.\\DISPLAY1\" resolution=\"640 480\" "
              "windowed=\"true\" refresh_rate=\"60\"/></renderer_config>");
        write("data/settings/scenes.xml", "<scenes/>");
        write("data/main.tsf", services_script);
        // The folder's own file, two subfolders with one, one without.
        write("data/levels/level.xml", "<level name=\"top\"/>");
        write("data/levels/alpha/level.xml", "<level name=\"alpha\"><spawn/></level>");
        write("data/levels/beta/level.xml", "<level name=\"beta\"/>");
        // A folder counts as a level by the file name level.xml and not by its content: this one
        // holds a well-formed level element, yet "not_a_level" must not appear in the list.
        write("data/levels/gamma/readme.xml", "<level name=\"not_a_level\"/>");
        // Covers the odd entries of a string table: an id given twice, an element without an id,
        // and a string one level too deep inside a group.
        write("data/strings/a.xml", "<strings>\n"
                                    "  <string id=\"greeting\" value=\"Hello\"/>\n"
                                    "  <string id=\"kept\" value=\"first\"/>\n"
                                    "  <string id=\"kept\" value=\"second\"/>\n"
                                    "  <string value=\"no id\"/>\n"
                                    "  <group><string id=\"nested\" value=\"ignored\"/></group>\n"
                                    "</strings>");
        // The root has another name than in a.xml and the file still loads. "greeting" has a new
        // text, while "kept" comes once with an empty value and once with no value at all, and
        // neither may erase the text from a.xml.
        write("data/strings/b.xml", "<other>\n"
                                    "  <string id=\"greeting\" value=\"Hallo\"/>\n"
                                    "  <string id=\"kept\" value=\"\"/>\n"
                                    "  <string id=\"kept\"/>\n"
                                    "</other>");
        tvx::script::ScriptRTE::forget_directory_trees();
        app = std::make_unique<Application>();
        // A failed ASSERT leaves SetUp at once, so the main script is not started on a half-made
        // application. GoogleTest then skips the test body but still runs TearDown, which clears
        // the directory.
        ASSERT_TRUE(app->init());
        app->start_main_script("main", "main");
    }
    void TearDown() override
    {
        // The application goes first, while the files it was started on still exist; the directory
        // is removed after it.
        app.reset();
        std::filesystem::remove_all(root);
    }
    void write(const std::string& relative, const std::string& content)
    {
        // The path must not begin with a slash: joining an absolute path to root would replace
        // root, and the file would land outside the scratch directory.
        auto file = root / relative;
        std::filesystem::create_directories(file.parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the content can be read as soon as write() returns. Binary mode keeps the bytes as
        // given.
        std::ofstream(file, std::ios::binary) << content;
    }
    // Runs a function of the main script and returns its result as text. Exceptions raised by the
    // script are not caught here, which MemberSignatures relies on when it expects a throw.
    std::string call(const char* function, std::vector<tvx::script::ScriptValue> args = {})
    {
        // EXPECT_NE does not stop the function, hence the second check of the pointer before it is
        // used. If the cast fails, the test is marked as failed and the text of an untouched value
        // is returned.
        auto* script = dynamic_cast<LoadedMainScript*>(app->main_script());
        EXPECT_NE(script, nullptr);
        tvx::script::ScriptValue out;
        if (script)
            script->loaded_script()->call(out, tvx::script::idstring(function), args);
        return out.to_string();
    }

    std::filesystem::path root;
    std::unique_ptr<Application> app;
};

TEST_F(ApplicationServices, LevelListHoldsTheFoldersFileFirstThenEachSubfoldersOnce)
{
    // The text is the name of the root node, its number of children and then their names: top from
    // the folder's own file, followed by alpha and beta. gamma has no level.xml and is left out.
    EXPECT_EQ(call("levels"), "levels:3 top alpha beta");
    // A rebuild clears the root first.
    EXPECT_EQ(call("reload"), "levels:3 top alpha beta");
    // The copies are deep: the children of a level description are kept.
    tvx::XMLNode* alpha = app->levels_document().child(1);
    // Child 0 is the folder's own "top", so index 1 is alpha, whose single child is the spawn
    // element. The pointer is fetched after the reload, because a rebuild clears the nodes of the
    // old list. ASSERT stops the test before a null pointer is used.
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->num_children(), 1);
}

TEST_F(ApplicationServices, LevelListIsEmptyWithoutLevelFiles)
{
    // The folder is read from the context at each reload, so changing level_base is enough to
    // point the list elsewhere. This folder does not exist.
    app->context()->level_base = "\\data\\nowhere\\";
    app->reload_levels_xml();
    // The missing folder raises no error: the root node is still there under its name, with no
    // children.
    EXPECT_EQ(call("levels"), "levels:0");
    // Twice gives the same list, not a doubled one.
    app->context()->level_base = "\\data\\levels\\";
    app->reload_levels_xml();
    app->reload_levels_xml();
    EXPECT_EQ(call("levels"), "levels:3 top alpha beta");
}

// The first expected text follows localize() step by step: a.xml loads (true), missing.xml does
// not (false), "greeting" is Hello, "nothing" is unknown and gives an empty text between the two
// bars, b.xml loads (true), "greeting" is now Hallo and "kept" is still second.
TEST_F(ApplicationServices, LocalizerLoadsOnceLastTextWinsEmptyEntriesNeverErase)
{
    // a.xml: later element wins; b.xml replaces "greeting" and leaves "kept".
    EXPECT_EQ(call("localize"), "true false Hello||true Hallo|second");
    Localizer* localizer = &app->localizer();
    // Strings are taken from the direct children of the root; the one inside the group is not
    // found, and an unknown id gives an empty text instead of an error.
    EXPECT_EQ(localizer->lookup(tvx::script::idstring("nested")), "");
    // The element without an id has not been stored under the default id, where its text "no id"
    // would turn up here.
    EXPECT_EQ(localizer->lookup(tvx::script::idstring()), "");
    // a.xml and b.xml are recorded. The failed load of missing.xml is not, so the set holds the
    // paths that were really taken in.
    EXPECT_EQ(localizer->loaded_files().size(), 2u);

    // A known path is not read again, even when the file changed.
    write("data/strings/a.xml", "<strings><string id=\"greeting\" value=\"Changed\"/></strings>");
    // A path already in the set reports success without touching the table, so "greeting" keeps
    // the text that b.xml gave it.
    EXPECT_TRUE(localizer->load("data/strings/a.xml"));
    EXPECT_EQ(localizer->lookup(tvx::script::idstring("greeting")), "Hallo");
    // Another spelling of the path is another entry: the file is read.
    EXPECT_TRUE(localizer->load("DATA/strings/a.xml"));
    // The file system finds the same file whatever the case of the path, but the set of loaded
    // files compares the spelling as given. The changed file is therefore read, and its text
    // replaces Hallo.
    EXPECT_EQ(localizer->lookup(tvx::script::idstring("greeting")), "Changed");

    // A flush must empty both the texts and the set of loaded paths. If the paths stayed, the next
    // load of a.xml would return true without reading anything and "greeting" would be empty.
    EXPECT_EQ(call("flushed"), "");
    EXPECT_TRUE(localizer->loaded_files().empty());
    EXPECT_TRUE(localizer->load("data/strings/a.xml"));
    EXPECT_EQ(localizer->lookup(tvx::script::idstring("greeting")), "Changed");
}

TEST_F(ApplicationServices, LocalizerReaderErrorLeavesTheTableUnchanged)
{
    Localizer* localizer = &app->localizer();
    // Fills the table first, so that there is a known text, Hello, which a partly applied file
    // would overwrite.
    ASSERT_TRUE(localizer->load("data/strings/a.xml"));
    // A file the reader refuses (an unknown entity) or fails on is not
    // taken in part.
    write("data/strings/broken.xml", "<strings><string id=\"greeting\" value=\"Bad\"/>"
                                     "<string id=\"kept\" value=\"&bogus;\"/></strings>");
    // Starts as true so that the check below passes only if load() returned false or threw; the
    // test accepts either way of reporting the error.
    bool loaded = true;
    try {
        loaded = localizer->load("data/strings/broken.xml");
    } catch (const std::exception&) {
        loaded = false;
    }
    EXPECT_FALSE(loaded);
    // In the broken file the new "greeting" stands before the bad entity. Finding Hello here shows
    // that entries read ahead of the error were not stored either.
    EXPECT_EQ(localizer->lookup(tvx::script::idstring("greeting")), "Hello");
    // The failed path stays out of the set. Were it recorded, a later load of a corrected file
    // would be taken for a repeat and skipped.
    EXPECT_EQ(localizer->loaded_files().count("data/strings/broken.xml"), 0u);
}

TEST_F(ApplicationServices, MemberSignatures)
{
    // The missing argument is noticed when the script makes the call, and the exception passes
    // through the script function to the C++ caller.
    EXPECT_THROW(call("lookup_without_argument"), std::exception);
    EXPECT_EQ(app->localizer().type_name(), "<Localizer>");
    // find() gives a position in the member table and value_at() the factory stored there. The
    // position is used unchecked, so the name must be one that the table holds.
    auto signature = [](tvx::script::MemberTable* table, const char* name) {
        return table->value_at(table->find(tvx::script::idstring(name)))->signature();
    };
    tvx::script::MemberTable* table = app->localizer().member_set();
    EXPECT_EQ(signature(table, "load"), "<member(string):object>");
    // The argument types stand in the brackets and the result type after the colon. lookup takes
    // any object as its id and promises a string; flush, which gives nothing back, has no colon
    // part.
    EXPECT_EQ(signature(table, "lookup"), "<member(object):string>");
    EXPECT_EQ(signature(table, "flush"), "<member()>");
    EXPECT_EQ(signature(app->member_set(), "levels_xml"), "<member():XMLNode>");
    EXPECT_EQ(signature(app->member_set(), "reload_levels_xml"), "<member()>");
    EXPECT_EQ(signature(app->system_info()->member_set(), "dir_dxdiag"), "<member(string)>");
}

// Members that give scripts no result are bound without one, so their
// signature (and the "To few arguments" text that names it) shows none.
TEST_F(ApplicationServices, MembersWithoutResultHaveNoResultInTheirSignature)
{
    struct Case
    {
        const char* member;
        const char* signature;
    };
    // The brackets cover the different argument forms: none, one untyped object, two strings, and
    // the dots of a member that takes a variable list.
    const Case cases[] = {
        {"quit", "<member()>"},
        {"set_pause", "<member(object)>"},
        {"exec", "<member(string, string)>"},
        {"reset_timers", "<member()>"},
        {"stack_dump", "<member()>"},
        {"error", "<member(...)>"},
    };
    tvx::script::MemberTable* table = app->member_set();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        tvx::script::MemberFactory* factory = table->value_at(table->find(tvx::script::idstring(c.member)));
        EXPECT_EQ(factory->signature(), c.signature);
    }
    // Without its argument, set_pause names its signature in the error.
    const tvx::script::ScriptValue set_pause =
        table->value_at(table->find(tvx::script::idstring("set_pause")))->create_member_value(app.get());
    // The member is invoked directly from C++ with an empty argument list, without a script in
    // between. If it returns instead of throwing, ADD_FAILURE fails the test, which would
    // otherwise pass without having checked the message.
    try {
        set_pause.invoke({});
        ADD_FAILURE() << "set_pause without its argument was accepted";
    } catch (const tvx::script::TSError& error) {
        EXPECT_EQ(std::string(error.what()), "To few arguments to: <Application>.<member(object)>");
    }
}

TEST_F(ApplicationServices, SystemInformationMembers)
{
    // force_video_mem 128 is used as is; the version is the render layer's.
    std::string expected = "9.0c true 128 ";
    std::string text = call("system");
    // rfind() with position 0 can match at the very start and nowhere else, so this is a test for
    // a prefix. The GPU rating that comes next depends on the machine and is left unchecked.
    EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
    // Checks the part after the rating: no SLI, then the physical memory as the context holds it,
    // then the bracket that opens the sound device texts, whose content also depends on the
    // machine.
    EXPECT_NE(text.find(" false " + std::to_string(app->context()->physical_memory_mb) + " ["),
              std::string::npos)
        << text;
    EXPECT_EQ(call("dir"), "ok");
    EXPECT_EQ(app->system_info()->dx_version_number, 0x00090003u);
}

// A vendor file read from the data folder: every entry of a rating section is
// listed, also one that names no device id (it is listed under id 0, the
// id of an adapter whose id the machine does not report); other sections
// and the root's name count for nothing.
TEST_F(ApplicationServices, GpuDatabaseListsEveryEntryOfItsSections)
{
    write("data/shaders/test_db.xml",
          "<anything>\n"
          "  <highend><gpu device_id=\"191\" gpu_id=\"0\" chip_name=\"fast\"/></highend>\n"
          "  <minimal><gpu chip_name=\"unnamed\"/>\n"
          "           <entry device_id=\"300\" chip_name=\"slow\"/></minimal>\n"
          "  <other><gpu device_id=\"400\" chip_name=\"elsewhere\"/></other>\n"
          "</anything>");
    app->context()->disk_file_system->rescan(); // written after the start
    GpuDatabase database;
    database.load("data/shaders/test_db.xml");
    std::string chip;
    // The ids in the file are hexadecimal without a prefix: "191" is found as 0x191. The result is
    // the index of the section's table, 0 for highend and 2 for minimal, and the chip name comes
    // back through the last argument.
    EXPECT_EQ(database.find(0x191, 0, chip), 0);
    EXPECT_EQ(chip, "fast");
    // This entry is an element called "entry" and not "gpu": what counts is the section it stands
    // in, not its own name.
    EXPECT_EQ(database.find(0x300, 0, chip), 2);
    EXPECT_EQ(chip, "slow");
    EXPECT_EQ(database.find(0, 0, chip), 2);
    EXPECT_EQ(chip, "unnamed");
    // A marker text, to show that a search without a result leaves the caller's string alone
    // instead of clearing it.
    chip = "unchanged";
    EXPECT_EQ(database.find(0x400, 0, chip), -1);
    EXPECT_EQ(chip, "unchanged");
    // A file that is not there leaves every table empty.
    GpuDatabase missing;
    missing.load("data/shaders/missing_db.xml");
    for (const auto& table : missing.tables)
        EXPECT_TRUE(table.empty());
}

TEST_F(ApplicationServices, SplitStringDropsEmptyPiecesAndMatchesTheWholeSeparator)
{
    struct Case
    {
        const char* text;
        const char* separator;
        const char* expected;
    };
    // Four separators' worth of dashes in "a--b----c" are three matches of "--", two of them
    // adjacent; the empty piece between those is dropped and three pieces remain. A single dash
    // does not match "--", so "a-b" stays whole. An empty separator splits nothing, and an empty
    // text gives no pieces at all.
    const Case cases[] = {
        {"a--b----c", "--", "3 a b c"},
        {"--a--", "--", "1 a"},
        {"abc", ",", "1 abc"},
        {"", ",", "0"},
        {"a-b", "--", "1 a-b"},
        {"a,b", "", "1 a,b"},
        {"", "", "0"},
        {"x, y", ", ", "2 x y"},
    };
    for (const Case& c : cases) {
        // The script function returns the number of pieces and then each piece after a blank, so
        // an empty piece that slipped through would show both in the count and as a doubled blank.
        EXPECT_EQ(call("split", {tvx::script::ScriptValue(c.text), tvx::script::ScriptValue(c.separator)}),
                  c.expected)
            << c.text << " / " << c.separator;
    }
    ScriptUtility utility;
    // Called from C++, split_string() hands over a bare pointer and no script takes charge of the
    // vector, so the test holds it in a unique_ptr to have it deleted.
    std::unique_ptr<tvx::script::ScriptVector> pieces(utility.split_string("a;b", ";"));
    EXPECT_TRUE(pieces->script_owned);
    EXPECT_TRUE(utility.is_a(0x70197F45));
    EXPECT_EQ(utility.type_name(), "<ScriptUtility>");
}

// The probes without a machine behind them.
TEST(SystemInfo, VersionMemoryAndRatingFromTheProbe)
{
    struct Case
    {
        const char* letter;
        std::int32_t forced;
        const char* memory_text;
        std::uint32_t number;
        const char* text;
        bool valid;
        std::int32_t memory;
    };
    // Without a forced value the memory text decides: 224.0 gives 256, while 64.0 and 1.0 stay as
    // they are. A text that is no number gives 256. A forced 128 wins over the text, and a
    // negative forced value gives 256 even though the text says 64. The letter sets the last digit
    // of the version, in either case, and of these versions just 9.0c is valid.
    const Case cases[] = {
        {"c", 0, "224.0 MB", 0x00090003, "9.0c", true, 256},
        {"b", 0, "64.0 MB", 0x00090002, "9.0b", false, 64},
        {"C", 128, "64.0 MB", 0x00090003, "9.0c", true, 128},
        {"c", -5, "64.0 MB", 0x00090003, "9.0c", true, 256},
        {"", 0, nullptr, 0x00090000, "9.0", false, 256},
        {"c", 0, "n/a", 0x00090003, "9.0c", true, 256},
        {"c", 0, "1.0 MB", 0x00090003, "9.0c", true, 1},
    };
    for (const Case& c : cases) {
        SystemProbe probe;
        probe.dx_letter = c.letter;
        // A null text in the table means that the probe keeps its own default, which is a
        // different case from a text that cannot be read, such as "n/a".
        if (c.memory_text)
            probe.display_memory_text = c.memory_text;
        SystemInfo info(c.forced, 4096, probe);
        EXPECT_EQ(info.dx_version_number, c.number) << c.letter;
        EXPECT_EQ(info.dx_version_text, c.text);
        EXPECT_EQ(info.valid_dx_version(), c.valid);
        EXPECT_EQ(info.video_memory, c.memory) << c.forced << " " << (c.memory_text ? c.memory_text : "");
        EXPECT_EQ(info.system_memory(), 4096);
        EXPECT_FALSE(info.sli_enabled);
    }
}

TEST(SystemInfo, GpuDatabaseFirstSectionListingTheDeviceDecides)
{
    GpuDatabase database;
    // The same device is listed in section 2 and in section 0, and section 2 is filled first: the
    // order of the sections has to decide, not the order of insertion.
    database.tables[2][0x0191].push_back({0, "slow"});
    database.tables[0][0x0191].push_back({5, "other"});
    database.tables[0][0x0191].push_back({0, "fast"});
    database.tables[1][0x0300].push_back({7, "middle"});
    std::string chip;
    // In section 0 the list for this device starts with "other" for gpu id 5. The search passes it
    // by, because a later entry matches gpu id 0 exactly.
    EXPECT_EQ(database.find(0x0191, 0, chip), 0);
    EXPECT_EQ(chip, "fast");
    EXPECT_EQ(database.find(0x0300, 0, chip), 1);
    EXPECT_EQ(chip, "middle"); // no entry of that gpu id: the list's first
    chip = "unchanged";
    EXPECT_EQ(database.find(0x9999, 0, chip), -1);
    EXPECT_EQ(chip, "unchanged");

    // An unknown vendor rates highend without a database.
    SystemProbe probe;
    probe.vendor_id = 0x8086;
    SystemInfo info(0, 0, probe);
    // Rating 0 is the same index that a find in the highend section gives. The chip name stays
    // empty because no entry was looked up.
    EXPECT_EQ(info.gpu_power(), 0);
    EXPECT_EQ(info.chip_name, "");
}

} // namespace

namespace {

TEST_F(ApplicationServices, TheRenderSystemReachesTheApplicationsDevice)
{
    ASSERT_NE(app->render_system(), nullptr);
    // The process-wide instance must be the application's own object, and the free function must
    // lead to the same device, so code using either reaches one renderer.
    EXPECT_EQ(tvx::RenderSystem::instance_or_null(), app->render_system());
    EXPECT_EQ(tvx::current_render_device(), app->render_device());
    // Destroying the application must also clear the process-wide pointer, or the next test would
    // find a dead render system. TearDown resets the pointer once more, which does nothing on an
    // empty one.
    app.reset();
    EXPECT_EQ(tvx::RenderSystem::instance_or_null(), nullptr);
}

} // namespace
