// The input manager over the fake device layer: the controller list, the
// emulated gamepad from the keyboard or a gamepad, numbered triggers,
// virtual controllers made and destroyed, and shutdown.
#include "input/input.h"
#include "input/support/input_fixture.h"
#include "input/virtual_controller.h"
#include "input/win32_keyboard.h"
#include "input/win32_mouse.h"

#include <gtest/gtest.h>

// The engine's game classes (application, input) live in tvx.
using namespace tvx;

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

// The expected list is the emulated pad at 0, empty placeholders at 1 to 3, the keyboard at 4 and
// the mouse at 5. Game controllers and script-made ones come after these from index 6, so the
// fixed positions hold in the tests below. An index past either end gives null rather than
// failing.
TEST_F(InputFixture, ListWithoutGameControllers)
{
    make_input();
    ASSERT_EQ(input->num_controllers(), 6);
    EXPECT_EQ(input->real_count(), 6);
    EXPECT_EQ(input->controller(0)->name(), "Emulated Xbox Controller");
    EXPECT_EQ(input->controller(0)->type(), "virtual");
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(input->controller(i)->type(), "empty");
    EXPECT_EQ(input->controller(4), input->keyboard());
    EXPECT_EQ(input->controller(5), input->mouse());
    EXPECT_EQ(input->controller(6), nullptr);
    EXPECT_EQ(input->controller(-1), nullptr);
    EXPECT_EQ(input->controller(0)->num_buttons(), 12);
    EXPECT_EQ(input->controller(0)->num_axes(), 3);
}

// The manager updates controllers in list order, and the pad at 0 runs before the keyboard at 4. A
// key therefore reaches the keyboard's record in one update and the pad in the next, which is why
// each case updates twice.
TEST_F(InputFixture, KeyboardFeedsThePadOneFrameLate)
{
    make_input();
    InputController& pad = *input->controller(0);
    // Each case holds a set of scan codes and the stick position they should give. Where two
    // opposite keys are down, as with 0x11 and 0x1F, the results do not cancel to 0: both have
    // magnitude 1 and the earlier connection wins, giving y = 1.
    struct Case
    {
        std::vector<int> keys;
        const char* axis;
        float x, y;
    } cases[] = {
        {{0x11}, "left", 0, 1},          {{0x1F}, "left", 0, -1},          {{0x11, 0x1F}, "left", 0, 1},
        {{0x1E, 0x20}, "left", -1, 0},   {{0x48, 0x4C}, "right", 0, 1},    {{0x4B, 0x4D}, "right", -1, 0},
        {{0xC8, 0xD0}, "digital", 0, 1}, {{0xCB, 0xCD}, "digital", -1, 0}, {{}, "digital", 0, 0},
    };
    for (const Case& c : cases) {
        keys_down(c.keys);
        input->update();
        input->update(); // the pad (index 0) reads the keyboard's last frame
        tvx::Vector3 v = pad.script_axis({ScriptValue(c.axis)});
        EXPECT_FLOAT_EQ(v.x, c.x) << c.axis;
        EXPECT_FLOAT_EQ(v.y, c.y) << c.axis;
    }
    // 0xD2 drives the pad's "a" and 0x10 its "left_trigger". The check between the two updates
    // pins the delay itself: the keyboard already has the keys, the pad does not.
    keys_down({0xD2, 0x10});
    input->update();
    EXPECT_FALSE(pad.script_down({ScriptValue("a")}));
    input->update();
    EXPECT_TRUE(pad.script_down({ScriptValue("a")}));
    EXPECT_TRUE(pad.script_down({ScriptValue("left_trigger")}));
    EXPECT_TRUE(input->any_input());
    // Two updates are needed for release as well: after the first one the pad still holds the
    // values it took from the keyboard's previous frame.
    keys_down({});
    input->update();
    input->update();
    EXPECT_FALSE(input->any_input());
}

// With no other game controllers this one sits at index 6 and feeds the pad in place of the
// keyboard. The raw state is written by byte offset: axes from 0 in steps of 4, the hat at 32, one
// byte per button from 48.
TEST_F(InputFixture, GamepadFeedsThePadWhenItIsListedLast)
{
    auto gamepad = fake->add_game_controller("XBCD XBox Gamepad", 6, 1, 12);
    make_input();
    ASSERT_EQ(input->num_controllers(), 7);
    InputController& pad = *input->controller(0);
    // The first update only acquires the device and reads nothing, so state written before it
    // would not be seen any sooner.
    input->update();            // the gamepad acquires
    gamepad->set_i32(4, 65535); // direction y full
    gamepad->set_i32(32, 9000); // hat east
    gamepad->set_byte(48 + 10, 0x80);
    // This update reads the gamepad at index 6; the next lets the pad at index 0 pick the values
    // up.
    input->update();
    input->update();
    // Full deflection, 65535, is +1 on the gamepad's own axis, so the pad's connection flips the
    // sign of y.
    EXPECT_FLOAT_EQ(pad.script_axis({ScriptValue("left")}).y, -1.0f);
    EXPECT_NEAR(pad.script_axis({ScriptValue("digital")}).x, 1.0f, 1e-5f);
    EXPECT_TRUE(pad.script_down({ScriptValue("left_trigger")}));
}

// The pad's 12 buttons and 3 axes do not depend on what the gamepad offers. Here the device has
// three buttons and no axes or hat, so pad ends that want more simply stay at rest.
TEST_F(InputFixture, GamepadWithoutSticksOrButtonsLeavesPadEndsUnconnected)
{
    fake->add_game_controller("XBCD XBox Gamepad", 0, 0, 3);
    make_input();
    InputController& pad = *input->controller(0);
    EXPECT_EQ(pad.num_buttons(), 12);
    EXPECT_EQ(pad.num_axes(), 3);
    input->update();
    input->update();
    EXPECT_FALSE(pad.script_down({ScriptValue("right_stick")}));
}

// The recognised gamepad is listed first and another device last. The last one is not recognised,
// so the pad falls back to the keyboard, and scan code 0x11 gives y = 1.
TEST_F(InputFixture, OnlyTheLastGameControllerIsTried)
{
    fake->add_game_controller("XBCD XBox Gamepad", 2, 0, 4);
    fake->add_game_controller("Other pad", 2, 0, 4);
    make_input();
    ASSERT_EQ(input->num_controllers(), 8);
    keys_down({0x11});
    input->update();
    input->update();
    EXPECT_FLOAT_EQ(input->controller(0)->script_axis({ScriptValue("left")}).y, 1.0f);
}

TEST_F(InputFixture, NoDeviceLayerStillGivesAConsistentList)
{
    // Frees the fake that the fixture's raw pointer refers to, so keys_down() must not be called
    // in this test.
    owned_fake.reset();
    input = std::make_unique<Input>(nullptr);
    ASSERT_EQ(input->num_controllers(), 6);
    EXPECT_EQ(input->keyboard()->num_buttons(), 0);
    input->update();
    EXPECT_FALSE(input->any_input());
}

// Trigger number 0 puts one record on each of the first four controllers under a single id; a
// number n from 1 up means list index n - 1, so 5 is the keyboard at index 4.
TEST_F(InputFixture, NumberedTriggersTargetOneOrTheFirstFour)
{
    std::vector<TriggerCall> calls;
    CallLog log(calls);
    make_input();
    int both = input->add_trigger(idstring("a"), 0, ScriptValue(&log));
    int keyboard = input->add_trigger(idstring("q"), 5, ScriptValue(&log));
    // An unknown button name still takes an id and leaves a record on the keyboard, hence the
    // count of 2 below. Number 40 matches no controller, yet it uses up id 4.
    int missing = input->add_trigger(idstring("no such key"), 5, ScriptValue(&log));
    int outside = input->add_trigger(idstring("q"), 40, ScriptValue(&log));
    EXPECT_EQ(both, 1);
    EXPECT_EQ(keyboard, 2);
    EXPECT_EQ(missing, 3);
    EXPECT_EQ(outside, 4);
    EXPECT_EQ(input->controller(0)->num_triggers(), 1);
    EXPECT_EQ(input->controller(3)->num_triggers(), 1);
    EXPECT_EQ(input->keyboard()->num_triggers(), 2);

    keys_down({0x10, 0xD2}); // q and insert (the pad's "a")
    input->update();
    input->update();
    input->run_triggers();
    // The pad's call comes first although q reached the keyboard one update before "a" reached the
    // pad: calls are grouped by list order, not by time. The unknown-name trigger adds none.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].controller_index, 0);
    EXPECT_EQ(calls[0].name, "a");
    EXPECT_EQ(calls[1].controller_index, 4);
    EXPECT_EQ(calls[1].button, 0x10);

    input->disable_trigger(both);
    // An id that was never given out is ignored.
    input->disable_trigger(12345);
    EXPECT_EQ(input->controller(0)->num_triggers(), 0);
    input->shutdown();
    EXPECT_EQ(input->keyboard()->num_triggers(), 0);
    EXPECT_EQ(input->add_trigger(idstring("q"), 5, ScriptValue(&log)), 5); // ids keep counting
    // The last trigger refers to log, a local that dies before TearDown() runs, so the manager has
    // to go first.
    input.reset();
}

TEST_F(InputFixture, VirtualControllersMadeAndDestroyed)
{
    make_input();
    // The three take indices 6, 7 and 8 in order of creation. An empty name is accepted and kept
    // as it is.
    VirtualController* first = input->create_virtual_controller("first");
    VirtualController* second = input->create_virtual_controller("");
    VirtualController* third = input->create_virtual_controller("third");
    EXPECT_EQ(input->num_controllers(), 9);
    EXPECT_EQ(second->name(), "");
    // A script-made controller feeding the pad, and a trigger on it.
    std::vector<TriggerCall> calls;
    CallLog log(calls);
    auto* pad = static_cast<VirtualController*>(input->controller(0));
    first->add_button(idstring("go"));
    pad->connect_by_name(first, idstring("go"), idstring("a"));
    // Number 7 is list index 6, the controller named "first".
    int id = input->add_trigger(idstring("go"), 7, ScriptValue(&log));

    // Removing index 7 closes the gap, so "third" moves down from 8 to 7. Code that keeps an index
    // across a destroy must look it up again.
    input->destroy_virtual_controller(second);
    EXPECT_EQ(input->controller_index(third), 7);
    EXPECT_EQ(input->controller_index(second), -1);
    // Real controllers are refused.
    input->destroy_virtual_controller(input->keyboard());
    input->destroy_virtual_controller(pad);
    input->destroy_virtual_controller(nullptr);
    EXPECT_EQ(input->num_controllers(), 8);
    EXPECT_NE(input->keyboard(), nullptr);

    std::size_t before = pad->connections().size();
    input->shutdown(); // destroys the rest, which the pad forgets
    EXPECT_EQ(input->num_controllers(), 6);
    // The one connection lost is "go" to "a"; the pad's built-in connections survive a shutdown.
    EXPECT_EQ(pad->connections().size(), before - 1);
    input->disable_trigger(id); // its controller is gone: nothing is touched
    // Updating after shutdown checks that the pad no longer reads from the controllers just
    // destroyed.
    input->update();
    input->update();
}

TEST_F(InputFixture, DevicesLostAreAcquiredAgainAndSkipTheFrame)
{
    make_input();
    keys_down({0x10});
    input->update();
    EXPECT_TRUE(input->keyboard()->button(0x10).down);
    // One forced result spoils one read. The update that meets it acquires the device again but
    // does not retry the read, so the release shows one update later.
    fake->keyboard->forced_results = {plat::dinput::input_lost};
    keys_down({});
    input->update();
    EXPECT_TRUE(input->keyboard()->button(0x10).down); // frame skipped
    EXPECT_TRUE(fake->keyboard->acquired);
    input->update();
    EXPECT_FALSE(input->keyboard()->button(0x10).down);
    int acquires = fake->mouse->acquire_calls;
    input->unacquire_all();
    EXPECT_FALSE(fake->mouse->acquired);
    EXPECT_TRUE(fake->keyboard->acquired); // only the mouse lets go
    input->update();
    // The mouse gets exactly one new acquire from the update after it was let go.
    EXPECT_EQ(fake->mouse->acquire_calls, acquires + 1);
}

} // namespace
