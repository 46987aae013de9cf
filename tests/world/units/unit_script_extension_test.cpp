// Script-class extensions: the factory program, the descriptions read from
// unit types, the instances units get, their updates and destruction, and
// Unit::call_script_method, all through a real script environment over a
// temporary data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "scene/callback_queue.h"
#include "script/member_factory.h"
#include "script/script_bound.h"
#include "script/script_rte.h"
#include "support/script_error_text.h"
#include "support/temp_folder_vfs_test.h"
#include "script/libraries/timer.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/units/unit_factory.h"
#include "world/units/unit_script_extension.h"
#include "world/units/unit_script_host.h"

namespace {

using tvx::UE_ScriptExtension;
using tvx::Unit;
using tvx::UnitDatabase;
using tvx::script::idstring;
using tvx::script::ScriptValue;
using tvx::script::ScriptValueVector;

// The script global "Log": scripts note what ran, tests read it.
class ScriptExtensionTestLog : public tvx::script::ScriptBound<ScriptExtensionTestLog>
{
  public:
    // The id differs from that of ScriptCallTestBody further down, the other script-bound class
    // here.
    static constexpr std::uint32_t script_class_id = 0x5E7A0001;
    static constexpr const char* script_class_name = "ScriptExtensionTestLog";
    static void register_members(tvx::script::MemberTable& t)
    {
        // The registered names are what the programs call, as in Log.add('update'), so renaming
        // one means changing the script sources too.
        tvx::script::add_member(t, "add", &ScriptExtensionTestLog::add);
        tvx::script::add_member(t, "keep", &ScriptExtensionTestLog::keep);
    }
    // Lines are appended in call order, so comparing the whole vector checks the order of the
    // script calls as well as which ones ran.
    void add(std::string text) { lines.push_back(text); }
    // Stores the script value itself, so a test can later ask with same() whether a script
    // received a given object, or with to_boolean() whether that object still exists. These values
    // stay until a test or TearDown clears them; load() does not.
    void keep(ScriptValue value) { kept.push_back(value); }
    std::vector<std::string> lines;
    std::vector<ScriptValue> kept;
};

// Stands in for the game around the units. Tests flip the public fields between steps, and the
// code under test sees the new state the next time it asks the installed host.
class ScriptExtensionTestHost : public tvx::UnitScriptHost
{
  public:
    bool paused() const override { return is_paused; }
    bool editor_mode() const override { return editor; }
    bool shutting_down() const override { return shutting; }
    tvx::script::ScriptRTE* script_rte() const override { return rte; }
    tvx::Timer* wall_timer() const override { return &wall; }

    bool is_paused = false;
    bool editor = false;
    bool shutting = false;
    tvx::script::ScriptRTE* rte = nullptr;
    // Mutable because wall_timer() is const yet hands out a pointer through which the timer can be
    // changed.
    mutable tvx::Timer wall;
};

// A factory program whose classes note every call. "Door" has all
// functions; "Bare" lacks init, update and destroy; "NoCreate" lacks
// create_extension; "Refuser" sets its description invalid; "BadInit"'s
// init calls a member the description lacks.
const char* const script_extension_factory_source =
    "import Log;\n"
    "class DoorExt { object n; update(u, e, t, dt) { Log.add('update'); Log.keep(u); Log.keep(e); "
    "Log.keep(t); Log.keep(dt); return 0; }\n"
    "  paused_update(u, e, t, dt) { Log.add('paused'); Log.keep(t); return 0; }\n"
    "  destroy() { Log.add('ext destroy'); return 0; } }\n"
    "class Door { object n;\n"
    "  init(xml, d) { Log.add('class init ' + xml.parameter('class')); Log.keep(xml); Log.keep(d); return 0; "
    "}\n"
    "  create_extension(e, u) { Log.add('create'); Log.keep(e); Log.keep(u); return DoorExt(); }\n"
    "  destroy() { Log.add('class destroy'); return 0; } }\n"
    "class Bare { object n; create_extension(e, u) { return Bare(); } }\n"
    "class NoCreate { object n; init(xml, d) { return 0; } }\n"
    "class BadInit { object n;\n"
    "  init(xml, d) { return d.no_such_member(); }\n"
    "  create_extension(e, u) { return 0; } }\n"
    "class Refuser { object n; init(xml, d) { d.valid := 0; return 0; } create_extension(e, u) { return 0; } "
    "}\n"
    "init() { Log.add('factory init'); return 0; }\n"
    "destroy() { Log.add('factory destroy'); return 0; }\n"
    "create_descriptor(name) {\n"
    "  Log.add('descriptor ' + name);\n"
    "  if (name = 'Door') { return Door(); }\n"
    "  if (name = 'Bare') { return Bare(); }\n"
    "  if (name = 'NoCreate') { return NoCreate(); }\n"
    "  if (name = 'Refuser') { return Refuser(); }\n"
    "  if (name = 'BadInit') { return BadInit(); }\n"
    "  return 0; }\n";

// Tests call load() to write and read the program and the unit types, then spawn() to make units
// from them. A test that needs host switches during the reading has to set them before load().
class ScriptExtensions : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        // A skip raised in the base SetUp only leaves that function, so this check is needed to
        // keep the rest from running on a folder that was not set up. TearDown still works then,
        // since resetting null pointers does nothing.
        if (IsSkipped())
            return;
        tvx::script::ScriptRTE::forget_directory_trees();
        // The library holds the address of a fixture member, and the programs find it through
        // their "import Log;" line. It therefore has to be in place before load() starts a
        // program.
        globals.add_library("Log", &log);
        rte = std::make_unique<tvx::script::ScriptRTE>(*vfs, "\\data\\lib",
                                                       tvx::script::ScriptRTE::mode_no_write);
        rte->set_global_library(&globals);
        // The host hands out this raw pointer, so it must be set to null whenever the environment
        // is destroyed before the units are done with it.
        host.rte = rte.get();
        tvx::UnitScriptHost::install(&host);
        // The unit types in these tests name this file as their model.
        write("models/box.xml", "<model/>");
    }
    void TearDown() override
    {
        // The order matters. Stacks left by a failed script call are unwound first, because
        // destroying units and the database can call scripts again. Those destroy functions need
        // the environment, the host and the log, so all three outlast the units, the factory and
        // the database. The kept script values are dropped before the environment goes.
        test_support::unwind_script_stacks();
        units.clear();
        factory.reset();
        database.reset();
        log.kept.clear();
        tvx::UnitScriptHost::install(nullptr);
        rte.reset();
        tvx::script::ScriptRTE::forget_directory_trees();
        TempFolderVfsTest::TearDown();
    }

    void write(const std::string& path, const std::string& text)
    {
        // The parent folders are made on demand. Binary mode keeps "\n" as one byte on Windows
        // too, and the temporary stream closes at the end of the statement, so the file is
        // complete before it is read.
        std::filesystem::create_directories((root / path).parent_path());
        std::ofstream(root / path, std::ios::binary) << text;
    }

    void load(const std::string& units, const char* source = script_extension_factory_source)
    {
        // With a null source nothing is written, but a program file from an earlier load() stays
        // on disk. A test that wants no program must remove the file itself.
        if (source != nullptr)
            write("data/unit_ext/factory.tsf", source);
        write("units/u_test.xml", "<units>\n" + units + "</units>\n");
        // The parameter hides the member of the same name, hence the this->. The previous units,
        // factory and database are torn down before log.lines is cleared, so the destroy calls
        // they cause do not show up among the lines of the new load.
        this->units.clear();
        factory.reset();
        database.reset();
        log.lines.clear();
        // The member is assigned before create() runs. If create() throws, the database stays
        // available with the types read so far, while factory remains null.
        database = std::make_unique<UnitDatabase>();
        database->create("units");
        factory = std::make_unique<tvx::UnitFactory>(database.get());
    }

    // The text of the error that reading the types raises; "(no error)"
    // when they read without one.
    std::string load_error(const std::string& units, const char* source = script_extension_factory_source)
    {
        // A thrown script error leaves the script stacks as they were at the throw, so they are
        // unwound before the test goes on to use scripts again.
        try {
            load(units, source);
        } catch (const std::exception& error) {
            test_support::unwind_script_stacks();
            return error.what();
        }
        return "(no error)";
    }

    // Returns null when the factory makes no unit. Otherwise the fixture owns the unit, and the
    // pointer stays valid until units is cleared, even when further spawns make the vector grow,
    // since the vector moves only the owning pointers. Ids count up from 1: the first unit gets 0
    // + 1.
    Unit* spawn(const char* type, int slot = 3)
    {
        auto unit = factory->create(idstring(type), {}, {}, {}, static_cast<std::uint32_t>(units.size() + 1));
        if (unit == nullptr)
            return nullptr;
        // The unit keeps a pointer to the fixture's timer, which is separate from the host's wall
        // timer so that tests can tell the two clocks apart.
        unit->set_timer(&unit_timer);
        unit->set_slot(slot);
        units.push_back(std::move(unit));
        return units.back().get();
    }

    // Matches part of a message, so tests need not repeat the file and element text around it.
    bool has_problem(const std::string& part) const
    {
        for (const std::string& p : database->problems())
            if (p.find(part) != std::string::npos)
                return true;
        return false;
    }
    // Joins the reports, one to a line, to be printed when an expectation fails.
    std::string problems() const
    {
        std::string all;
        for (const std::string& p : database->problems())
            all += p + "\n";
        return all;
    }

    // Gives null both when there is no extension at the index and when it is of another kind, so
    // callers assert on the result before using it.
    UE_ScriptExtension* extension_of(Unit& unit, std::size_t index = 0)
    {
        return dynamic_cast<UE_ScriptExtension*>(unit.extension(index));
    }

    // Members are destroyed in reverse order of declaration, so units go before the factory, the
    // database, the host, the environment and the log. Keep that order when adding one.
    ScriptExtensionTestLog log;
    tvx::script::CombinedLibrary globals;
    std::unique_ptr<tvx::script::ScriptRTE> rte;
    ScriptExtensionTestHost host;
    tvx::Timer unit_timer;
    std::unique_ptr<UnitDatabase> database;
    std::unique_ptr<tvx::UnitFactory> factory;
    std::vector<std::unique_ptr<Unit>> units;
};

// The unit and its extension share the name "door", while the class attribute "Door" is what
// create_descriptor receives. The extension's name is also the name of the unit's script member.
const char* const door_type = "<unit name='door'><model file='models\\box.xml'/>"
                              "<script_class name='door' class='Door'/></unit>\n";

TEST_F(ScriptExtensions, FactoryProgramAndClassCallsInOrder)
{
    // Loading, spawning, updating, pausing and destroying are checked in turn. The log is cleared
    // between them, so each list of lines shows only the calls of its own step.
    load(door_type);
    ASSERT_TRUE(database->extension_factory().has_script()) << problems();
    // The program's init runs first, then create_descriptor is asked for the class, and then that
    // class's init gets the element. The last line is built from xml.parameter('class'), so it
    // also shows that the attributes could be read during init.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"factory init", "descriptor Door", "class init Door"}))
        << problems();
    const auto* data = database->get_unit_data(idstring("door"));
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->extension_descriptions.size(), 1u);
    auto* description = dynamic_cast<tvx::UED_ScriptExtension*>(data->extension_descriptions[0].get());
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description->name(), idstring("door"));
    // The element copy is gone after init; the description is itself.
    ASSERT_EQ(log.kept.size(), 2u);
    // The kept value does not keep the element alive: once its object is gone, the value turns
    // false. A script must therefore read what it needs while init runs.
    EXPECT_FALSE(log.kept[0].to_boolean());
    EXPECT_TRUE(log.kept[1].same(description->script_value()));
    log.lines.clear();
    log.kept.clear();

    Unit* unit = spawn("door");
    ASSERT_NE(unit, nullptr);
    UE_ScriptExtension* extension = extension_of(*unit);
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"create"}));
    // create_extension gets the extension first, the unit second.
    ASSERT_EQ(log.kept.size(), 2u);
    EXPECT_TRUE(log.kept[0].same(extension->script_value()));
    EXPECT_TRUE(log.kept[1].same(unit->script_value()));
    // The unit's extension value is the instance.
    EXPECT_EQ(unit->find_extension(idstring("door"), {}).type_name(), "<DoorExt>");
    // Scripts reach it as the unit's member named after the extension.
    EXPECT_TRUE(unit->script_value()
                    .member(idstring("door"))
                    .invoke({})
                    .same(unit->find_extension(idstring("door"), {})));
    // The unit sits in slot 3, the default of spawn(), and a new extension has its slot bits set,
    // so an instance with an update function makes the unit ask for updates.
    EXPECT_TRUE(unit->extensions_need_update());
    log.lines.clear();
    log.kept.clear();

    // update gets the unit first, the extension second, then the unit
    // timer's time and step.
    unit_timer.update(0.5f);
    // The timer was advanced once, by 0.5 from zero, so its total time and its last step are both
    // 0.5. That is why the third and fourth arguments are expected to be equal.
    unit->update();
    ASSERT_EQ(log.lines, (std::vector<std::string>{"update"}));
    ASSERT_EQ(log.kept.size(), 4u);
    EXPECT_TRUE(log.kept[0].same(unit->script_value()));
    EXPECT_TRUE(log.kept[1].same(extension->script_value()));
    EXPECT_FLOAT_EQ(log.kept[2].to_number(), 0.5f);
    EXPECT_FLOAT_EQ(log.kept[3].to_number(), 0.5f);
    log.lines.clear();
    log.kept.clear();

    // Paused: the paused update with the wall timer.
    host.is_paused = true;
    // The wall timer gets 2.0 while the unit timer stands at 0.5, so the number the script keeps
    // tells which clock was passed. paused_update keeps only its time argument, hence a single
    // value.
    host.wall.update(2.0f);
    unit->update();
    EXPECT_EQ(log.lines, (std::vector<std::string>{"paused"}));
    ASSERT_EQ(log.kept.size(), 1u);
    EXPECT_FLOAT_EQ(log.kept[0].to_number(), 2.0f);
    host.is_paused = false;
    log.lines.clear();

    // The instance's destroy with the unit, then the class's and the
    // program's with the database.
    const ScriptValue held = extension->script_value();
    // Clearing the vector destroys the unit and its extension, so both raw pointers dangle from
    // here on. Only the script value copied beforehand may still be asked, and it answers false
    // because its object is gone.
    units.clear();
    EXPECT_FALSE(held.to_boolean());
    // The factory was built on a raw pointer to the database, so it is released first.
    factory.reset();
    database.reset();
    EXPECT_EQ(log.lines, (std::vector<std::string>{"ext destroy", "class destroy", "factory destroy"}));
}

TEST_F(ScriptExtensions, SlotMaskGatesUpdates)
{
    load(door_type);
    Unit* unit = spawn("door", 3);
    ASSERT_NE(unit, nullptr);
    UE_ScriptExtension* extension = extension_of(*unit);
    ASSERT_NE(extension, nullptr);
    log.lines.clear();
    EXPECT_TRUE(extension->get_slot(3));
    // Clearing bit 3 excludes the slot this unit is in, so the unit no longer needs extension
    // updates and update() calls no script, although the instance still exists.
    extension->set_slot(3, false);
    EXPECT_FALSE(extension->get_slot(3));
    EXPECT_FALSE(unit->extensions_need_update());
    unit->update();
    EXPECT_TRUE(log.lines.empty());
    // Out-of-range slots change nothing and answer false.
    for (int slot : {-1, 64, 1000}) {
        // 64 is the first number past a 64-bit mask. Shifting by it, or by a negative number, is
        // undefined in C++, so slot numbers have to be checked before they become a bit.
        extension->set_slot(slot, true);
        EXPECT_FALSE(extension->get_slot(slot)) << slot;
    }
    // Still only bit 3 is clear, which also shows that a new extension starts with the other 63
    // bits set and that the out-of-range calls left the mask alone.
    EXPECT_EQ(extension->slot_mask(), ~(std::uint64_t{1} << 3));
    extension->set_all_slot_mask();
    EXPECT_EQ(extension->slot_mask(), ~std::uint64_t{0});
    EXPECT_TRUE(unit->extensions_need_update());
    unit->update();
    EXPECT_EQ(log.lines, (std::vector<std::string>{"update"}));
    extension->clear_slot_mask();
    EXPECT_EQ(extension->slot_mask(), 0u);
    EXPECT_FALSE(unit->extensions_need_update());
    // A unit moved to slot 63 with only that bit set updates again.
    extension->set_slot(63, true);
    // The two set_slot functions differ: the extension's changes one bit of its mask, while the
    // unit's moves the unit. Updates come back only when the unit's slot and a set bit meet, here
    // at 63, the highest slot.
    unit->set_slot(63);
    EXPECT_TRUE(unit->extensions_need_update());
}

TEST_F(ScriptExtensions, ScriptMembersOfTheExtension)
{
    load(door_type);
    Unit* unit = spawn("door", 5);
    ASSERT_NE(unit, nullptr);
    const ScriptValue ext = extension_of(*unit)->script_value();
    // Looks the member up by name and invokes it as a script would. Slot numbers are passed as
    // floats, which is how scripts hold numbers.
    auto call = [&](const char* name, ScriptValueVector args = {}) {
        return ext.member(idstring(name)).invoke(args);
    };
    call("set_slot", {ScriptValue(5.0f), ScriptValue(false)});
    EXPECT_FALSE(call("get_slot", {ScriptValue(5.0f)}).to_boolean());
    call("set_all_slot_mask");
    EXPECT_TRUE(call("get_slot", {ScriptValue(5.0f)}).to_boolean());
    call("clear_slot_mask");
    // Slot 0 is asked rather than 5, so the answer shows that the whole mask was cleared and not
    // just the bit changed before.
    EXPECT_FALSE(call("get_slot", {ScriptValue(0.0f)}).to_boolean());
    // An argument of the wrong type has to raise a script error instead of being read as some
    // slot. Any non-empty error text will do.
    EXPECT_NE(test_support::error_text([&] { call("get_slot", {ScriptValue(std::string("x"))}); }), "");
}

TEST_F(ScriptExtensions, FaultyElementsAndClasses)
{
    struct Case
    {
        const char* name;
        const char* element;
        // Separate from report, because the two do not go together: Bare is reported and kept,
        // while Refuser is dropped without a report.
        bool kept;
        const char* report; // a part of the one report, or "" for none
    };
    // The row with a bad name and no class expects only the message about the name, so reading an
    // element ends at its first fault.
    const Case cases[] = {
        {"no name", "<script_class class='Door'/>", false, "must have name parameter."},
        {"bad name", "<script_class name='9x' class='Door'/>", false, "parameter name 9x is not valid."},
        {"no class", "<script_class name='x'/>", false, "must have class parameter."},
        {"bad name and no class", "<script_class name='9x'/>", false, "parameter name 9x is not valid."},
        {"unknown class", "<script_class name='x' class='Nothing'/>", false,
         "Script Extension Factory did not return a valid class."},
        {"class without init", "<script_class name='x' class='Bare'/>", true,
         "Script Extension Class Bare does not have the init function."},
        {"class that refuses", "<script_class name='x' class='Refuser'/>", false, ""},
        {"editor outside the editor", "<script_class name='editor' class='Door'/>", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        load(std::string("<unit name='t'><model file='models\\box.xml'/>") + c.element + "</unit>\n");
        const auto* data = database->get_unit_data(idstring("t"));
        // The unit type itself must survive a faulty element; only the extension description may
        // be lost.
        ASSERT_NE(data, nullptr) << problems();
        EXPECT_EQ(data->extension_descriptions.size(), c.kept ? 1u : 0u) << problems();
        // Only reports about <script_class> elements are counted, so unrelated problems cannot
        // change the result.
        std::size_t reports = 0;
        for (const std::string& p : database->problems())
            if (p.find("error in <script_class>") != std::string::npos) {
                ++reports;
                // An empty report text is found in any string, so for those rows it is the count
                // of 0 below that does the checking.
                EXPECT_NE(p.find(c.report), std::string::npos) << p;
                EXPECT_NE(p.find("u_test.xml"), std::string::npos) << p;
            }
        EXPECT_EQ(reports, std::string(c.report).empty() ? 0u : 1u) << problems();
        if (std::string(c.name) == "editor outside the editor") {
            // There is no "descriptor Door" line, so the element was dropped before the factory
            // program was asked for a class.
            EXPECT_EQ(log.lines, (std::vector<std::string>{"factory init"}));
        }
    }
    // In the editor the editor's extension is built.
    host.editor = true;
    // The host's switch has to be on before this load, because the decision falls while the types
    // are read. The element is the same one that was dropped in the table above.
    load("<unit name='t'><model file='models\\box.xml'/><script_class name='editor' class='Door'/></unit>\n");
    EXPECT_EQ(database->get_unit_data(idstring("t"))->extension_descriptions.size(), 1u);
}

// A script class's errors are the caller's: the reading of the types stops
// with them, and only the types read before stay.
TEST_F(ScriptExtensions, ScriptErrorsOfAClassStopTheReadingOfTheTypes)
{
    struct Case
    {
        const char* name;
        const char* class_name;
        const char* error; // a part of the error's text
    };
    // Both classes are returned by create_descriptor without trouble and fail afterwards: the
    // first has no create_extension, the second raises from inside its own init.
    const Case cases[] = {
        {"a class without create_extension", "NoCreate", "create_extension"},
        {"a class whose init calls a missing member", "BadInit", "no_such_member"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The faulty type stands between two good ones, so the result shows both that earlier
        // types stay and that later ones are not reached.
        const std::string error =
            load_error(std::string("<unit name='before'><model file='models\\box.xml'/></unit>\n"
                                   "<unit name='t'><model file='models\\box.xml'/><script_class name='x' class='") +
                       c.class_name +
                       "'/></unit>\n"
                       "<unit name='after'><model file='models\\box.xml'/></unit>\n");
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(database->get_unit_data(idstring("before")), nullptr);
        EXPECT_EQ(database->get_unit_data(idstring("t")), nullptr);
        EXPECT_EQ(database->get_unit_data(idstring("after")), nullptr);
        // The error reaches the caller as an exception and is not also noted as a problem of the
        // type.
        EXPECT_FALSE(has_problem("unit type 't'")) << problems();
    }
}

TEST_F(ScriptExtensions, FaultyFactoryPrograms)
{
    struct Case
    {
        const char* name;
        const char* source; // null: no program file
        const char* error;  // a part of the error's text; null: the types read
    };
    const Case cases[] = {
        {"missing", nullptr, nullptr},
        {"does not compile", "create_descriptor(name) { return ; ; }} \n", "factory"},
        {"init calls a missing member", "import Log;\ninit() { return Log.no_such_member(); }\n",
         "unit_ext\\factory.tsf(2): cant find member: no_such_member"},
        {"no create_descriptor", "init() { return 0; }\n", nullptr},
        {"wrong type from create_descriptor", "create_descriptor(name) { return 5; }\n", "create_extension"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes the rows independent of each other and of their order, since load() writes no file
        // for a null source. Removing a file that does not exist is not an error.
        std::filesystem::remove(root / "data/unit_ext/factory.tsf");
        const std::string error = load_error(door_type, c.source);
        EXPECT_FALSE(has_problem("unit extension factory")) << problems();
        const auto* data = database->get_unit_data(idstring("door"));
        if (c.error != nullptr) {
            // The start stops with the script's error; no type is read
            // after it.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            // Even a type without faults is missing, since the program starts before the first
            // type is read.
            EXPECT_EQ(data, nullptr);
            continue;
        }
        EXPECT_EQ(error, "(no error)");
        // Without a class the element is dropped and the type kept.
        ASSERT_NE(data, nullptr);
        // A missing program and one without create_descriptor end the same way: the element gets
        // no class and is reported, but reading goes on.
        EXPECT_TRUE(data->extension_descriptions.empty());
        EXPECT_TRUE(has_problem("Script Extension Factory did not return a valid class.")) << problems();
    }
}

TEST_F(ScriptExtensions, ShutdownSkipsInstanceAndClassDestroy)
{
    load(door_type);
    ASSERT_NE(spawn("door"), nullptr);
    log.lines.clear();
    // Set only after the unit exists, so loading and spawning run as usual and just the teardown
    // sees the shutdown. The program's own destroy is still called.
    host.shutting = true;
    units.clear();
    factory.reset();
    database.reset();
    EXPECT_EQ(log.lines, (std::vector<std::string>{"factory destroy"}));
}

TEST_F(ScriptExtensions, FailingDestroysDoNotStopTheTeardown)
{
    // Each destroy notes that it ran and then raises a script error: the
    // instance, the type and the program still go, each destroy once.
    const char* const source = "import Log;\n"
                               "class FailExt { object n; destroy() { Log.add('ext destroy'); "
                               "return Log.no_such_member(); } }\n"
                               "class Fail { object n; init(xml, d) { return 0; }\n"
                               "  create_extension(e, u) { return FailExt(); }\n"
                               "  destroy() { Log.add('class destroy'); return Log.no_such_member(); } }\n"
                               "destroy() { Log.add('factory destroy'); return Log.no_such_member(); }\n"
                               "create_descriptor(name) { return Fail(); }\n";
    // The class attribute has no influence here, because this program's create_descriptor returns
    // a Fail whatever name it is given.
    load("<unit name='door'><model file='models\\box.xml'/><script_class name='door' class='Fail'/></unit>\n",
         source);
    ASSERT_NE(spawn("door"), nullptr) << problems();
    log.lines.clear();
    units.clear();
    // The failed destroy leaves its script stacks behind. They are unwound before the next
    // teardown step runs more script code.
    test_support::unwind_script_stacks();
    EXPECT_EQ(log.lines, (std::vector<std::string>{"ext destroy"}));
    factory.reset();
    database.reset();
    test_support::unwind_script_stacks();
    // The log was not cleared in between, so the list covers the whole teardown. A destroy that
    // was tried again after its error would appear twice.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"ext destroy", "class destroy", "factory destroy"}));
}

TEST_F(ScriptExtensions, InstanceWhoseProgramIsGoneIsNotCalled)
{
    load(door_type);
    Unit* unit = spawn("door");
    ASSERT_NE(unit, nullptr);
    log.lines.clear();
    // The environment takes its programs with it.
    host.rte = nullptr;
    // The host's pointer was set to null first, so nobody can get the destroyed environment from
    // it. The unit and its extension outlive their program here, and both the update and the later
    // teardown must notice that instead of calling into it.
    rte.reset();
    unit->update();
    EXPECT_TRUE(log.lines.empty());
    units.clear();
    factory.reset();
    database.reset();
    EXPECT_TRUE(log.lines.empty());
}

// ---------------------------------------------------------------- script-method calls

TEST_F(ScriptExtensions, CallScriptMethodForEachKindOfCall)
{
    load(door_type);
    Unit* unit = spawn("door");
    ASSERT_NE(unit, nullptr);
    const ScriptValue instance = unit->find_extension(idstring("door"), {});
    ASSERT_TRUE(instance.to_boolean());
    log.lines.clear();
    // Four values to match update(u, e, t, dt). The second may be void because DoorExt's update
    // only logs and keeps its arguments.
    const ScriptValueVector update_args{unit->script_value(), ScriptValue(), ScriptValue(1.0f),
                                        ScriptValue(0.1f)};
    struct Case
    {
        const char* name;
        const char* accessor;
        bool with_target;
        const char* method;
        bool called;
    };
    // With an accessor name, the method is looked for on what that member of the unit answers;
    // without one, on the target. A missing accessor, target or method leads to a void result, not
    // to a script error.
    const Case cases[] = {
        {"no method name", "", true, "", false},
        {"target's method", "", true, "update", true},
        {"target without the method", "", true, "missing", false},
        {"no target", "", false, "update", false},
        {"accessor missing on the unit", "no_such_accessor", true, "update", false},
        // The unit's member "door" answers the instance; the target is then
        // not used.
        {"method of what the accessor answers", "door", false, "update", true},
        {"accessor's answer without the method", "door", true, "missing", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        const ScriptValue result = unit->call_script_method(
            idstring(c.accessor), c.with_target ? instance : ScriptValue(), idstring(c.method), update_args);
        EXPECT_EQ(!log.lines.empty(), c.called);
        if (c.called) {
            // DoorExt's update returns 0, which is a number and not void, so the result alone
            // tells a call that ran from one that was dropped.
            EXPECT_EQ(result.to_number(), 0.0f);
        } else {
            EXPECT_TRUE(result.is_void());
        }
    }
}

// Any script-bound object stands for a body.
struct ScriptCallTestBody : tvx::script::ScriptBound<ScriptCallTestBody>
{
    // Must not repeat the id of ScriptExtensionTestLog.
    static constexpr std::uint32_t script_class_id = 0x5E7A0002;
    static constexpr const char* script_class_name = "Body";
    static void register_members(tvx::script::MemberTable&) {}
};

TEST(ScriptCallBuilders, UnitAndBodyArgumentsAreTheirScriptObjects)
{
    // Made directly, without a database or factory, since the builders need only the unit's script
    // value.
    Unit unit(7);
    auto body = std::make_unique<ScriptCallTestBody>();
    // Braces are needed: with parentheses this line would declare a function instead of a
    // variable.
    tvx::ScriptCall call{ScriptValue()};
    // The builders append in the order they are chained. A null unit or body still adds a void
    // argument, so the ones after it keep their positions: two objects, two voids and the text
    // make five.
    call.unit(&unit).body(body.get()).unit(nullptr).body(nullptr).text("tag");
    ASSERT_EQ(call.arguments.size(), 5u);
    EXPECT_TRUE(call.arguments[0].same(unit.script_value()));
    EXPECT_TRUE(call.arguments[1].same(body->script_value()));
    EXPECT_TRUE(call.arguments[2].is_void());
    EXPECT_TRUE(call.arguments[3].is_void());
    EXPECT_EQ(call.arguments[0].type_name(), "<Unit>");
    // A call holding a body deleted since is dropped unrun.
    body.reset();
    // The argument does not keep the body alive. Its value turns false when the object is deleted,
    // which is how a stored call can tell that it has gone stale.
    EXPECT_FALSE(call.arguments[1].to_boolean());
}

} // namespace
