// The controller extension: its description read from unit type files, the
// script members, and the callbacks it calls from a controller's pressed
// and released buttons.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "input/input_controller.h"
#include "input/virtual_controller.h"
#include "script/compiler/compile_helpers.h"
#include "script/library.h"
#include "script/script_vector.h"
#include "script/script_vm.h"
#include "support/script_error_text.h"
#include "support/temp_folder_vfs_test.h"
#include "world/units/unit.h"
#include "world/units/unit_controller.h"
#include "world/units/unit_database.h"

namespace {

using tvx::UE_UnitController;
using tvx::Unit;
using tvx::UnitDatabase;
using tvx::script::idstring;
using tvx::script::ScriptValue;
using tvx::script::ScriptValueVector;

// Buttons "fire", "jump" and an unnamed one; each frame presses and
// releases what the test says.
class UnitControllerTestPad : public tvx::InputController
{
  public:
    // Index 2 gets no name, so its callbacks receive an empty one and its log entries end in a
    // bare colon, as in "2:true:;".
    UnitControllerTestPad()
    {
        for (int i = 0; i < 3; ++i)
            add_button_record();
        set_button_name(0, idstring("fire"));
        set_button_name(1, idstring("jump"));
    }
    std::string type() override { return "test"; }
    std::string name() override { return "test pad"; }
    void update() override {}
    // Counts the calls, ignoring their arguments, so a test can tell that a rumble asked of the
    // unit arrived at this pad.
    int rumbles = 0;
    void rumble(int, float, float) override { ++rumbles; }

    // An index may stand in both lists: frame({0, 2}, {0}) makes button 0 pressed and released
    // within one frame.
    void frame(const std::vector<int>& pressed, const std::vector<int>& released)
    {
        // The bracket must be a named local: it spans both loops and closes on return, so the
        // frame is complete before the test calls the extension's update().
        tvx::InputFrameBracket bracket(*this);
        for (int i : pressed)
            button(i).pressed = true;
        for (int i : released)
            button(i).released = true;
    }
};

class UnitControllerTest : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        // A skip in the base set-up merely returns from that function, so it has to be checked
        // here. TearDown still runs after a skip, and resetting the null pointers is harmless.
        if (IsSkipped())
            return;
        database = std::make_unique<UnitDatabase>();
    }
    void TearDown() override
    {
        // Order matters: script stacks are unwound first, then the extension goes before the unit
        // it was created for, and both before the VM whose functions its lists hold. The database,
        // which supplied the description, goes last. If a test moved the extension into the unit,
        // its reset does nothing and the unit frees it.
        test_support::unwind_script_stacks();
        extension.reset();
        unit.reset();
        vm.reset();
        database.reset();
        TempFolderVfsTest::TearDown();
    }

    // Takes bare unit elements and adds the root element around them.
    void load_types(const std::string& units)
    {
        std::filesystem::create_directories(root / "units");
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and the file closed before create() reads the folder.
        std::ofstream(root / "units" / "u_test.xml", std::ios::binary) << "<units>\n" << units << "</units>\n";
        database->create("units");
    }

    // Matches a substring, so a caller need not know what else the database puts into the message.
    bool has_problem(const std::string& part) const
    {
        for (const std::string& p : database->problems())
            if (p.find(part) != std::string::npos)
                return true;
        return false;
    }

    // A unit of a type with one controller "pad", its extension and a
    // script program.
    void make_extension(const std::string& source)
    {
        load_types("<unit name='walker'><controller name='pad'/></unit>\n");
        // The unit type is found by the hash of its name, and must carry exactly one description
        // before element 0 is used.
        const auto* data = database->get_unit_data(idstring("walker"));
        ASSERT_NE(data, nullptr);
        ASSERT_EQ(data->extension_descriptions.size(), 1u);
        unit = std::make_unique<Unit>(1);
        auto made = data->extension_descriptions[0]->create_extension(unit.get());
        ASSERT_NE(made, nullptr);
        // Ownership passes from the returned base pointer to the typed one. The static_cast is
        // unchecked and relies on the type text above declaring a controller and nothing else.
        extension.reset(static_cast<UE_UnitController*>(made.release()));
        // The result is kept in a fixture member, so the code bytes last beyond this call. Running
        // the program comes before any run(), which looks its functions up by name.
        compiled = tvx::script::test::compile(source, "controller.tsf");
        ASSERT_TRUE(compiled.ok) << compiled.errors;
        vm = std::make_unique<tvx::script::ScriptVM>(&globals);
        vm->run(compiled.code.data(), compiled.code.size());
    }

    ScriptValue run(const char* function, ScriptValueVector args = {})
    {
        return vm->call_function(idstring(function), args);
    }
    ScriptValue ext() { return extension->script_value(ScriptValueVector{}); }
    // Reading does not empty the log; tests call the script's init between steps to start from an
    // empty one.
    std::string log() { return run("get_log").to_string(); }

    std::unique_ptr<UnitDatabase> database;
    std::unique_ptr<Unit> unit;
    std::unique_ptr<UE_UnitController> extension;
    tvx::script::test::Compiled compiled;
    tvx::script::CombinedLibrary globals;
    std::unique_ptr<tvx::script::ScriptVM> vm;
    UnitControllerTestPad pad;
};

// Each callback gets the button index, whether it was pressed or released, and the button's name.
// on_button writes all three, so a press of button 0 gives "0:true:fire;", while other writes its
// index alone and looks the same for both events. The script's controller and ctrlr members are
// both set, to show that either one changes the controller.
const char* const unit_controller_script =
    "object log;\n"
    "object keep;\n"
    "init() { log := ''; }\n"
    "get_log() { return log; }\n"
    "on_button(index, pressed, name) { log := log + index.string + ':' + pressed.string + ':' + name + ';'; }\n"
    "other(index, pressed, name) { log := log + 'other' + index.string + ';'; }\n"
    "listen(ext, index) { ext.callbacks(index).push_back(on_button); }\n"
    "listen_other(ext, index) { ext.callbacks(index).push_back(other); }\n"
    "table(ext, index) { return ext.callbacks(index); }\n"
    "set_pad(ext, p) { ext.controller := p; }\n"
    "set_ctrlr(ext, p) { ext.ctrlr := p; }\n"
    "get_pad(ext) { return ext.controller; }\n"
    "set_pause(ext, on) { ext.pause := on; }\n"
    "get_pause(ext) { return ext.pause; }\n"
    "clear(ext) { ext.clear_callbacks(); }\n"
    // A callback that rewires the extension while its update runs.
    "rewire(index, pressed, name) { log := log + 'rewire;'; clear(keep); }\n"
    "listen_rewire(ext) { keep := ext; ext.callbacks(0).push_back(rewire); }\n";

TEST_F(UnitControllerTest, DescriptionsNeedAValidName)
{
    struct Case
    {
        const char* element;
        bool kept;
        const char* problem;
    };
    // A missing name and an empty one give different messages; the empty one leaves two spaces in
    // its text. A leading digit and a hyphen are refused, while an underscore and a later digit
    // pass.
    const Case cases[] = {
        {"<controller/>", false, "controller extension must have name parameter.\n"},
        {"<controller name=''/>", false, "parameter name  is not valid.\n"},
        {"<controller name='1pad'/>", false, "parameter name 1pad is not valid.\n"},
        {"<controller name='left-pad'/>", false, "parameter name left-pad is not valid.\n"},
        {"<controller name='pad_1'/>", true, nullptr},
    };
    // All cases go into one file as types t0 to t4, so the good description must also survive
    // being loaded beside the bad ones.
    std::string units;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        units += "<unit name='t" + std::to_string(i) + "'>" + cases[i].element + "</unit>\n";
    load_types(units);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].element);
        const auto* data = database->get_unit_data(idstring("t" + std::to_string(i)));
        // A refused description drops the extension, not the unit type, which still loads with an
        // empty list.
        ASSERT_NE(data, nullptr);
        ASSERT_EQ(data->extension_descriptions.size(), cases[i].kept ? 1u : 0u);
        if (cases[i].problem != nullptr) {
            EXPECT_TRUE(has_problem(cases[i].problem));
        }
        if (cases[i].kept) {
            const auto& description = *data->extension_descriptions[0];
            EXPECT_EQ(description.name(), idstring("pad_1"));
            EXPECT_EQ(description.creation_pass(), 0);
            EXPECT_EQ(description.destruction_pass(), 0);
            EXPECT_TRUE(description.exposes_method());
            EXPECT_FALSE(description.exposes_property());
        }
    }
}

TEST_F(UnitControllerTest, PressesThenReleasesReachTheCallbacksInOrder)
{
    make_extension(unit_controller_script);
    run("init");
    run("listen", {ext(), ScriptValue(0.0f)});
    run("listen", {ext(), ScriptValue(2.0f)});
    run("listen_other", {ext(), ScriptValue(0.0f)});
    // The highest index listened to is 2, so the table has 2 + 1 slots, with slot 1 left empty.
    EXPECT_EQ(extension->callback_table_size(), 3u);
    // No controller yet: the shared empty one, which has no buttons.
    EXPECT_EQ(extension->controller(), &tvx::EmptyController::shared());
    extension->update();
    EXPECT_EQ(log(), "");

    run("set_pad", {ext(), ScriptValue(static_cast<tvx::script::LibraryHelper*>(&pad))});
    EXPECT_EQ(extension->controller(), &pad);
    pad.frame({0, 2}, {0});
    extension->update();
    // Presses come first, by ascending button, then releases. Button 0 has two callbacks, run in
    // the order they were added, so its press gives "0:true:fire;other0;" and its release the same
    // pair with false.
    EXPECT_EQ(log(), "0:true:fire;other0;2:true:;0:false:fire;other0;");

    // Button 1 has no list: nothing, and the table keeps its size.
    run("init");
    pad.frame({1}, {});
    extension->update();
    EXPECT_EQ(log(), "");
    EXPECT_EQ(extension->callback_table_size(), 3u);

    // A null controller is the empty one again; the lists stay.
    run("set_ctrlr", {ext(), ScriptValue()});
    EXPECT_EQ(extension->controller(), &tvx::EmptyController::shared());
    EXPECT_EQ(extension->callback_table_size(), 3u);
}

TEST_F(UnitControllerTest, PauseStopsCallbacksUntilCleared)
{
    make_extension(unit_controller_script);
    run("init");
    run("listen", {ext(), ScriptValue(1.0f)});
    extension->set_controller(&pad);
    const struct
    {
        bool paused;
        const char* log;
    } steps[] = {{true, ""}, {false, "1:true:jump;"}};
    // Both steps use the same extension, so the second also proves that pause can be lifted. Its
    // log has a single entry: the press made while paused is not delivered later.
    for (const auto& step : steps) {
        run("init");
        run("set_pause", {ext(), ScriptValue(step.paused)});
        EXPECT_EQ(run("get_pause", {ext()}).to_boolean(), step.paused);
        pad.frame({1}, {});
        extension->update();
        EXPECT_EQ(log(), step.log);
    }
}

TEST_F(UnitControllerTest, CallbackTableGrowsAndNeverShrinks)
{
    make_extension(unit_controller_script);
    const struct
    {
        float index;
        bool list;
        std::size_t size;
    } steps[] = {{5, true, 6}, {2, true, 6}, {-1, false, 6}, {0, true, 6}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.index);
        const ScriptValue list = run("table", {ext(), ScriptValue(step.index)});
        EXPECT_EQ(list.is_void(), !step.list);
        EXPECT_EQ(extension->callback_table_size(), step.size);
    }
    // A far index answers its list and lengthens the table to reach it;
    // the slots between are empty and cost nothing.
    const ScriptValue far = run("table", {ext(), ScriptValue(1.0e8f)});
    EXPECT_NE(tvx::script::value_cast<tvx::script::ScriptVector*>(far), nullptr);
    // A float holds 1.0e8 exactly but not 100000001, so the added one must come from integer
    // arithmetic.
    EXPECT_EQ(extension->callback_table_size(), 100000001u);
    EXPECT_FALSE(run("table", {ext(), ScriptValue(7.0f)}).is_void());
    EXPECT_EQ(extension->callback_table_size(), 100000001u);
    // The same list comes back for the same index.
    const ScriptValue a = run("table", {ext(), ScriptValue(5.0f)});
    const ScriptValue b = run("table", {ext(), ScriptValue(5.0f)});
    EXPECT_EQ(tvx::script::value_cast<tvx::script::ScriptVector*>(a),
              tvx::script::value_cast<tvx::script::ScriptVector*>(b));
    run("clear", {ext()});
    EXPECT_EQ(extension->callback_table_size(), 0u);
    // A list a script still holds outlives the clearing.
    auto* held = tvx::script::value_cast<tvx::script::ScriptVector*>(a);
    // Nothing was ever pushed to this list, so zero is its own content, not an effect of the
    // clearing; reading it through the value a shows that it still exists.
    EXPECT_EQ(held->size(), 0u);
}

// A pad with buttons up to index 4,194,304.
class UnitControllerWidePad : public tvx::InputController
{
  public:
    // Below 2^24, so the index passes through the script's float numbers without rounding.
    static constexpr int last = 1 << 22;
    UnitControllerWidePad()
    {
        // Sizes the records directly to last + 1, making last itself a valid index; every other
        // button stays unnamed.
        buttons_.resize(static_cast<std::size_t>(last) + 1);
        set_button_name(last, idstring("far"));
    }
    std::string type() override { return "test"; }
    std::string name() override { return "wide pad"; }
    void update() override {}
    void frame(const std::vector<int>& pressed)
    {
        tvx::InputFrameBracket bracket(*this);
        for (int i : pressed)
            button(i).pressed = true;
    }
};

TEST_F(UnitControllerTest, AFarButtonIndexReachesItsCallbacks)
{
    make_extension(unit_controller_script);
    UnitControllerWidePad wide;
    extension->set_controller(&wide);
    run("init");
    run("listen", {ext(), ScriptValue(static_cast<float>(UnitControllerWidePad::last))});
    run("listen", {ext(), ScriptValue(1.0f)});
    EXPECT_EQ(extension->callback_table_size(), std::size_t(UnitControllerWidePad::last) + 1);
    // Pressed buttons without a list, below the length or not, are skipped.
    wide.frame({0, 1, 2, 1000, UnitControllerWidePad::last});
    extension->update();
    // Of the five pressed buttons, 0, 2 and 1000 have no list and leave no trace. The other two
    // follow in index order although the far one was listened to first.
    EXPECT_EQ(log(), "1:true:;4194304:true:far;");
    run("clear", {ext()});
    EXPECT_EQ(extension->callback_table_size(), 0u);
    run("init");
    wide.frame({1, UnitControllerWidePad::last});
    extension->update();
    EXPECT_EQ(log(), "");
}

TEST_F(UnitControllerTest, CallsOfOneUpdateAreCollectedBeforeTheyRun)
{
    make_extension(unit_controller_script);
    run("init");
    // rewire is added before on_button on the same button, so it empties the table while the
    // second call is still waiting.
    run("listen_rewire", {ext()});
    run("listen", {ext(), ScriptValue(0.0f)});
    extension->set_controller(&pad);
    pad.frame({0}, {});
    extension->update();
    // The first callback cleared the table; the second still ran.
    EXPECT_EQ(log(), "rewire;0:true:fire;");
    EXPECT_EQ(extension->callback_table_size(), 0u);
    run("init");
    pad.frame({0}, {});
    extension->update();
    // The clearing takes effect from the next update: the same press now finds no callbacks.
    EXPECT_EQ(log(), "");
}

TEST_F(UnitControllerTest, WrongControllerTypeIsAScriptErrorAndUnitsPassRumble)
{
    make_extension(unit_controller_script);
    // A script error reaches C++ as an exception. The text is matched up to the point where the
    // name of the offending type follows.
    try {
        run("set_pad", {ext(), ScriptValue(3.0f)});
        FAIL() << "a number is no controller";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Value is not of type <InputController> it is of type "),
                  std::string::npos)
            << e.what();
    }
    // The refused assignment leaves the controller as it was.
    EXPECT_EQ(extension->controller(), &tvx::EmptyController::shared());

    extension->set_controller(&pad);
    // The unit takes ownership and the fixture's pointer becomes null, so from here on the
    // extension is reached through the unit, which passes the rumble on to the pad.
    unit->set_extension(std::move(extension), 0);
    unit->rumble(0, 1.0f, 0.5f);
    EXPECT_EQ(pad.rumbles, 1);
    // A controller extension always asks for updates.
    EXPECT_TRUE(unit->extensions_need_update());
}

} // namespace
