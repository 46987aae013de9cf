// Scripts read input through the global `Input`: controllers, buttons, axes,
// edges, names, triggers and virtual controllers, fed frame by frame from
// the fake device layer of an in-process application.
#include "application/support/test_application.h"
#include "input/input.h"
#include "input/input_recorder.h"
#include "platform/dinput/fake_dinput.h"
#include "script/script_value.h"

#include <gtest/gtest.h>

// The engine's game classes (application, input) live in tvx.
using namespace tvx;

namespace {

using tvx::script::ScriptValue;

// Each function joins its results into one string, so a test checks several calls with one
// comparison. The globals keep their values between calls: make_virtual has to run before
// read_virtual and drop_virtual, and log grows with every trigger that fires. A log entry reads
// name/index/slot/type, as in "space/57/4/win32_keyboard;".
const char* const input_script =
    "import Input, InputRecorder, Math;\n"
    "object log;\nobject mine;\n"
    "init() { log := ''; }\n"
    "on_key(index, name, slot, controller, id) {\n"
    "  log := log + name + '/' + index.string + '/' + slot.string + '/' + controller.type() + ';';\n"
    "}\n"
    "counts() { return Input.num_controllers().string + ' ' + Input.num_real_controllers().string; }\n"
    "kinds() {\n"
    "  return Input.controller(0).type() + ',' + Input.controller(1).type() + ',' + "
    "Input.get_controller(3).type() +\n"
    "    ',' + Input.controller(4).type() + ',' + Input.controller(5).type() + ',' +\n"
    "    (Input.controller(99) = void).string + ',' + Input.mouse().name();\n"
    "}\n"
    "triggers() { return Input.add_trigger('space', 5, on_key).string + ' ' +\n"
    "  Input.keyboard().add_release_trigger('esc', on_key).string + ' ' +\n"
    "  Input.add_trigger('a', 0, on_key).string; }\n"
    "keys() {\n"
    "  object k := Input.keyboard();\n"
    "  return k.down('space').string + ' ' + k.pressed('space').string + ' ' + k.released('esc').string + ' "
    "' +\n"
    "    k.button(57).string + ' ' + k.down_list().size().string + ' ' + Input.any_input().string;\n"
    "}\n"
    "names() {\n"
    "  object k := Input.keyboard();\n"
    "  return k.button_index('q').string + ' ' + k.button_index('no such key').string + ' ' +\n"
    "    k.button('no such key').string + ' ' + k.has_button('yen').string + ' ' +\n"
    "    k.has_button(k.num_buttons()).string + ' ' + k.button_name(16) + ' ' + k.down(-0.5).string;\n"
    "}\n"
    "pad() { object p := Input.controller(0);\n"
    "  return p.name() + ' ' + p.xaxis(0).string + ' ' + p.yaxis(0).string + ' ' + p.down('start').string; "
    "}\n"
    "mouse() { object m := Input.mouse();\n"
    "  m.set_scale(Math.vector3(1, 1, 1));\n"
    "  return m.xaxis(0).string + ' ' + m.down('1').string + ' ' + m.pressed('mouse wheel up').string; }\n"
    "make_virtual() {\n"
    "  mine := Input.create_virtual_controller('mine');\n"
    "  mine.connect(Input.keyboard(), 'space', 'jump');\n"
    "  mine.connect(Input.keyboard(), 'button', 'd', 'range', 0, 1, 'axis', 'move', 0, 'range', 0, 1);\n"
    "  return Input.num_controllers().string + ' ' + Input.controller_index(mine).string;\n"
    "}\n"
    "read_virtual() { return mine.down('jump').string + ' ' + mine.xaxis(0).string; }\n"
    "drop_virtual() { Input.destroy_virtual_controller(mine); "
    "Input.destroy_virtual_controller(Input.keyboard());\n"
    "  return Input.num_controllers().string + ' ' + Input.controller_index(mine).string; }\n"
    "bad_variant() { return Input.keyboard().down(true); }\n"
    "bad_controller() { Input.destroy_virtual_controller(3); }\n"
    "typed() { return Input.text() + '|' + Input.edit_key(); }\n"
    "get_log() { return log; }\n";

class InputScriptTest : public ::testing::Test, public TestApplication
{
  protected:
    void SetUp() override
    {
        // Skips before anything is installed, since the application would create a second input
        // manager beside the living one.
        if (Input::exists())
            GTEST_SKIP() << "another input manager is alive";
        auto owned = std::make_unique<plat::dinput::FakeInterface>();
        // Ownership moves to the installed interface below, so this plain pointer is kept for the
        // tests to set key states. The fake has to be in place before init_application, so that
        // the application finds its devices there.
        fake = owned.get();
        plat::dinput::install_fake_interface(std::move(owned));
        make_data_directory("input_script");
        write_standard_files(input_script);
        ASSERT_TRUE(init_application());
        start_main_script();
    }
    void TearDown() override
    {
        // The application goes first because its input still uses the fake devices; the factory is
        // cleared after it.
        app.reset();
        plat::dinput::set_interface_factory(nullptr);
    }
    std::string text(const char* function) { return call(function).to_string(); }
    // One frame of input as the frame step runs it.
    void frame(std::vector<int> keys)
    {
        // Clears the keys of the last frame, so a key missing from the list counts as let go and
        // an empty list lets go of all.
        std::fill(fake->keyboard->state.begin(), fake->keyboard->state.end(), 0);
        // The keys are DirectInput scan codes, and the high bit of a key's state byte means down.
        for (int k : keys)
            fake->keyboard->state[static_cast<std::size_t>(k)] = 0x80;
        // The update works out this frame's edges, and the triggers then fire on them; in the
        // other order they would run a frame late.
        app->input()->update();
        app->input()->run_triggers();
    }

    plat::dinput::FakeInterface* fake = nullptr;
};

TEST_F(InputScriptTest, ControllersAndTheirKinds)
{
    EXPECT_EQ(text("counts"), "6 6");
    // The sixth part, "true", comes from controller(99): an index past the end gives void, not an
    // error. Controller 0 is of type virtual yet counts among the six real ones above.
    EXPECT_EQ(text("kinds"), "virtual,empty,empty,win32_keyboard,win32_mouse,true,Mouse");
}

TEST_F(InputScriptTest, ButtonsEdgesAndTriggersFrameByFrame)
{
    EXPECT_EQ(text("triggers"), "1 1 2"); // Input's ids; the keyboard's own
    // The state lists space down, space pressed, esc released, the value of button 57, the number
    // of keys down and any input. In the second frame space is held, so its press is over and its
    // trigger stays silent; esc goes down there but logs in the third frame, when it is let go.
    const struct
    {
        std::vector<int> keys;
        const char* state;
        const char* log;
    } frames[] = {
        {{0x39}, "true true false 1 1 true", "space/57/4/win32_keyboard;"},
        {{0x39, 0x01}, "true false false 1 2 true", ""},
        {{0x1E}, "false false true 0 1 true", "esc/1/4/win32_keyboard;"},
        {{}, "false false false 0 0 false", ""},
    };
    std::string expected_log;
    for (const auto& f : frames) {
        frame(f.keys);
        // The script does not clear its log between frames, so the expected text is gathered the
        // same way. An empty entry means that no trigger fired.
        expected_log += f.log;
        EXPECT_EQ(text("keys"), f.state);
        EXPECT_EQ(text("get_log"), expected_log);
    }
}

TEST_F(InputScriptTest, NamesAndUnknownNames)
{
    // An unknown name gives index -1 and value 0 without an error. The index equal to num_buttons
    // is already out of range, and the negative fraction -0.5 reads as not down.
    EXPECT_EQ(text("names"), "16 -1 0 true false q false");
}

TEST_F(InputScriptTest, EmulatedPadFromTheKeyboard)
{
    // The three keys are held for two frames before the pad is read, and show as full deflection
    // on both axes and a pressed start button.
    frame({0x20, 0x11, 0x1C}); // d, w, enter
    frame({0x20, 0x11, 0x1C});
    EXPECT_EQ(text("pad"), "Emulated Xbox Controller 1 1 true");
}

TEST_F(InputScriptTest, VirtualControllersFromScripts)
{
    // The new controller is added after the six existing ones, so the count becomes 7 and its
    // index 6.
    EXPECT_EQ(text("make_virtual"), "7 6");
    frame({0x39, 0x20});
    // Space drives jump, and the d key's range 0 to 1 maps onto the same range of the move axis,
    // so a held key reads 1.
    EXPECT_EQ(text("read_virtual"), "true 1");
    // The script also asks to destroy the keyboard. The count falls by just one, from 7 to 6, so
    // that request has no effect, and the destroyed controller's index is -1.
    EXPECT_EQ(text("drop_virtual"), "6 -1");
}

TEST_F(InputScriptTest, ScriptErrors)
{
    try {
        // A button is given by name or number, so a bool matches neither form and raises an error.
        call("bad_variant");
        ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Unexpected type in variant call."), std::string::npos)
            << e.what();
    }
    try {
        // A plain number is no controller and raises an error, unlike the keyboard in
        // drop_virtual, which is ignored quietly.
        call("bad_controller");
        ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Value is not of type <VirtualController> it is of type "),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(InputScriptTest, TypedTextAndEditKey)
{
    // Set directly on the input manager with no frame run in between, so the script reads these
    // very values.
    app->input()->text = "hi";
    app->input()->edit_key = tvx::script::idstring("left");
    EXPECT_EQ(text("typed"), "hi|left");
}

} // namespace
