// The keyboard, mouse and game controller over the fake device layer.
#include "input/support/input_fixture.h"
#include "input/win32_game_controller.h"
#include "input/win32_keyboard.h"
#include "input/win32_mouse.h"
#include "platform/dinput/fake_dinput.h"

#include <gtest/gtest.h>

#include <set>

// The engine's game classes (application, input) live in tvx.
using namespace tvx;

namespace {

using plat::dinput::FakeInterface;
using tvx::script::idstring;
using tvx::script::ScriptValue;
using tvx::script::ScriptVariant;

// A button's index is its scan code, so the record count is the highest code plus one: 0xED + 1 =
// 238, with unused slots between.
TEST(Win32KeyboardTest, NamesAndButtons)
{
    FakeInterface fake;
    Win32Keyboard keyboard(fake, true);
    EXPECT_EQ(Win32Keyboard::key_names().size(), 144u);
    // Sets drop duplicates, so sizes equal to the table's show that no name and no scan code
    // occurs twice. A duplicate would make a lookup by name ambiguous.
    std::set<std::string> names;
    std::set<int> codes;
    for (const auto& key : Win32Keyboard::key_names()) {
        names.insert(key.name);
        codes.insert(key.scan_code);
    }
    EXPECT_EQ(names.size(), 144u);
    EXPECT_EQ(codes.size(), 144u);
    const std::pair<const char*, int> cases[] = {{"q", 16},          {"0", 11},  {"enter", 28},
                                                 {"num enter", 156}, {"esc", 1}, {"media select", 0xED},
                                                 {"nothing", -1}};
    for (const auto& [name, index] : cases)
        EXPECT_EQ(keyboard.button_index(idstring(name)), index) << name;
    EXPECT_EQ(keyboard.num_buttons(), 0xED + 1);
    EXPECT_EQ(fake.keyboard->cooperative_flags,
              plat::dinput::nonexclusive | plat::dinput::foreground | plat::dinput::no_windows_key);
    EXPECT_EQ(keyboard.type(), "win32_keyboard");
    EXPECT_EQ(keyboard.name(), "Keyboard");
    // This text comes from the device's own object list, not the name table. Scan code 0x54 has no
    // object, which gives an empty string.
    EXPECT_EQ(keyboard.system_button_name(0x10), "Key 16");
    EXPECT_EQ(keyboard.system_button_name(0x54), "");
}

TEST(Win32KeyboardTest, KeysAboveTheHighestReportedCodeAreNeverDown)
{
    FakeInterface fake;
    // Drops every key object from 0x60 up, leaving 0x58 as the highest and so 89 records.
    fake.keyboard->objects.erase(fake.keyboard->objects.lower_bound(0x60), fake.keyboard->objects.end());
    Win32Keyboard keyboard(fake, false);
    EXPECT_EQ(keyboard.num_buttons(), 0x58 + 1);
    // The state byte for 0x7D is set, but that index lies past the last record, so the key reads
    // as up. The name still resolves to 0x7D, because the name table does not shrink with the
    // device; callers must allow for an index beyond num_buttons().
    fake.keyboard->state[0x7D] = 0x80;
    keyboard.update();
    EXPECT_FALSE(keyboard.script_down({ScriptValue("yen")}));
    EXPECT_EQ(keyboard.button_index(idstring("yen")), 0x7D);
}

TEST(Win32KeyboardTest, LatinOneObjectNamesBecomeUtf8)
{
    FakeInterface fake;
    // Byte 0xDC is code point U+00DC. In UTF-8 its top two bits go into 0xC0 | 3 = 0xC3 and the
    // low six into 0x80 | 0x1C = 0x9C.
    fake.keyboard->objects[0x1A] = "\xDC";
    Win32Keyboard keyboard(fake, false);
    EXPECT_EQ(keyboard.system_button_name(0x1A), "\xC3\x9C");
}

TEST(Win32KeyboardTest, AccessibilityHotKeysOffWhileItLives)
{
    auto& settings = plat::dinput::accessibility_settings();
    // The settings are shared by the whole process, so they are saved here and put back at the end
    // to keep other tests unaffected.
    const plat::dinput::AccessibilitySettings before = settings;
    settings.sticky.flags = plat::dinput::feature_on | 0xC; // on: left alone
    settings.toggle.flags = 0xC;
    // Only the 0xC bits are cleared while the keyboard lives: 0x2C becomes 0x20, and the
    // destructor brings back 0x2C.
    settings.filter.flags = 0xC | 0x20;
    {
        FakeInterface fake;
        Win32Keyboard keyboard(fake, false);
        EXPECT_EQ(settings.sticky.flags, plat::dinput::feature_on | 0xCu);
        EXPECT_EQ(settings.toggle.flags, 0u);
        EXPECT_EQ(settings.filter.flags, 0x20u);
    }
    EXPECT_EQ(settings.toggle.flags, 0xCu);
    EXPECT_EQ(settings.filter.flags, 0x2Cu);
    settings = before;
}

TEST(MouseAxisFilterTest, BlendsDecaysAndSnaps)
{
    MouseAxisFilter f;
    // An input of 3 is above the filter's limit and goes straight to the output, with no
    // smoothing.
    f.feed(3.0f);
    EXPECT_FLOAT_EQ(f.output, 3.0f);
    // Clears the 3 left by the last feed, so the blend starts from 0: 0.8 * 0 + 0.2 * 1 = 0.2.
    f.output = 0.0f;
    f.feed(1.0f);
    EXPECT_FLOAT_EQ(f.output, 0.2f);
    // With no input each value is 0.8 times the last, less 0.04: 0.2 gives 0.12, then 0.056, then
    // 0.0048. The next step would fall below 0, so the output snaps to 0 and stays there instead
    // of drifting the other way.
    const float expected[] = {0.12f, 0.056f, 0.0048f, 0.0f, 0.0f};
    for (float e : expected) {
        f.feed(0.0f);
        EXPECT_NEAR(f.output, e, 1e-6f);
    }
    // With a limit of 0 the filter no longer smooths: 0.5 comes out as 0.5, and 0 stops the motion
    // at once.
    f.limit = 0.0f;
    f.feed(0.5f);
    EXPECT_FLOAT_EQ(f.output, 0.5f);
    f.feed(0.0f);
    EXPECT_FLOAT_EQ(f.output, 0.0f);
}

TEST(Win32MouseTest, MotionWheelAndButtons)
{
    FakeInterface fake;
    Win32Mouse mouse(fake);
    mouse.set_scale(tvx::Vector3{2, 3, 0.5f});
    // The mouse state holds x, y and wheel as 32-bit values at offsets 0, 4 and 8, then one byte
    // per button from 12.
    fake.mouse->set_i32(0, 3);
    fake.mouse->set_i32(4, 1);
    fake.mouse->set_i32(8, 120);
    fake.mouse->set_byte(12, 0x80);
    mouse.update();
    // Scale is applied after filtering. The x motion of 3 passes unfiltered and doubles to 6; the
    // y motion of 1 is smoothed to 0.2 and then tripled to 0.6; the wheel is not smoothed, so 120
    // * 0.5 = 60.
    EXPECT_FLOAT_EQ(mouse.axis(0).current.x, 6.0f);
    EXPECT_FLOAT_EQ(mouse.axis(0).current.y, 0.6f);
    EXPECT_FLOAT_EQ(mouse.axis(0).current.z, 60.0f);
    EXPECT_TRUE(mouse.script_pressed({ScriptValue("0")}));
    EXPECT_TRUE(mouse.script_pressed({ScriptValue("mouse wheel up")}));
    mouse.update(); // the wheel turns again: pressed again, no release between
    EXPECT_TRUE(mouse.button(8).pressed);
    fake.mouse->set_i32(8, 0);
    mouse.update();
    EXPECT_FALSE(mouse.button(8).pressed);
    // A wheel button has no release edge: when the wheel stops, pressed just goes away. Code
    // waiting for a release here would wait forever.
    EXPECT_FALSE(mouse.button(8).released);
    EXPECT_EQ(mouse.system_button_name(8), "");
    EXPECT_EQ(mouse.system_button_name(0), "Left Button");
    EXPECT_EQ(mouse.system_axis_name(0, 2), "Wheel");
    EXPECT_EQ(mouse.type_name(), "<Win32Mouse>");
}

TEST(Win32MouseTest, AFailedReadSkipsTheFrame)
{
    FakeInterface fake;
    Win32Mouse mouse(fake);
    fake.mouse->set_byte(13, 0x80);
    // The press at offset 13, button 1, is already in the device when the read fails. The failed
    // frame leaves the record alone, and the next good read delivers the press.
    fake.mouse->forced_results = {plat::dinput::failed};
    mouse.update();
    EXPECT_FALSE(mouse.button(1).down);
    EXPECT_TRUE(fake.mouse->acquired);
    mouse.update();
    EXPECT_TRUE(mouse.button(1).down);
}

TEST(Win32GameControllerTest, AxesAndButtonsFromTheObjectsItHas)
{
    FakeInterface fake;
    auto pad = fake.add_game_controller("Pad", 2, 1, 10);
    Win32GameController controller(fake, fake.game_controllers()[0]);
    // The two raw axes become x and y of the single axis "direction", and the hat becomes an axis
    // of its own, so two axes plus one hat make two records.
    ASSERT_EQ(controller.num_axes(), 2);
    EXPECT_EQ(controller.axis_name(0).str(), "direction");
    EXPECT_EQ(controller.axis_name(1).str(), "pov 0");
    EXPECT_EQ(controller.num_buttons(), 10);
    EXPECT_EQ(controller.button_name(9).str(), "9");

    auto gappy = fake.add_game_controller("Gappy");
    // Buttons 4 to 7 are missing. Records run up to the highest button present, so there are nine,
    // and those in the gap have no name.
    for (int b : {0, 1, 2, 3, 8})
        gappy->objects[48 + b] = "B";
    Win32GameController second(fake, fake.game_controllers()[1]);
    EXPECT_EQ(second.num_buttons(), 9);
    EXPECT_TRUE(second.button_name(5).empty());
    EXPECT_EQ(second.num_axes(), 0);
}

TEST(Win32GameControllerTest, RangeDeadZoneAndHats)
{
    FakeInterface fake;
    auto pad = fake.add_game_controller("Pad", 2, 1, 2);
    Win32GameController c(fake, fake.game_controllers()[0]);
    c.update(); // not yet acquired: acquires and skips
    EXPECT_TRUE(pad->acquired);
    // Raw 0..65535 maps to -1..1 with a dead zone round the middle: 36000 would be about 0.099 but
    // reads 0. Hat angles are hundredths of a degree clockwise from north, so 9000 gives x = 1 and
    // 18000 gives y = 1. A low word of 0xFFFF means centred whatever the high word holds, as
    // 0x1234FFFF shows.
    const struct
    {
        std::int32_t raw;
        std::uint32_t hat;
        float x, hat_x, hat_y;
    } cases[] = {{32768, 0xFFFFFFFFu, 0, 0, 0},
                 {65535, 9000, 1, 1, 0},
                 {0, 0, -1, 0, -1},
                 {36000, 18000, 0, 0, 1},
                 {36000, 0x1234FFFF, 0, 0, 0}};
    for (const auto& k : cases) {
        pad->set_i32(0, k.raw);
        pad->set_i32(32, static_cast<std::int32_t>(k.hat));
        c.update();
        EXPECT_NEAR(c.axis(0).current.x, k.x, 1e-5f) << k.raw;
        EXPECT_NEAR(c.axis(1).current.x, k.hat_x, 1e-5f) << k.hat;
        EXPECT_NEAR(c.axis(1).current.y, k.hat_y, 1e-5f) << k.hat;
    }
    // Minimum and maximum are both 5, a range with no width. The component then reads 0 instead of
    // dividing by zero, even with the raw value at its maximum.
    c.set_axis_range(ScriptVariant{ScriptValue("direction")}, 1, 5.0f, 5.0f, false);
    pad->set_i32(4, 65535);
    c.update();
    EXPECT_EQ(c.axis(0).current.y, 0.0f);
    EXPECT_EQ(c.axis_min(ScriptVariant{ScriptValue(0)}, 1), 5.0f);
    // Missing axes and bad components read 0 and change nothing.
    EXPECT_EQ(c.axis_min(ScriptVariant{ScriptValue("nothing")}, 0), 0.0f);
    EXPECT_EQ(c.axis_max(ScriptVariant{ScriptValue(0)}, 3), 0.0f);
    c.set_axis_range(ScriptVariant{ScriptValue(7)}, 0, 1, 2, true);
    c.set_axis_range(ScriptVariant{ScriptValue(0)}, -1, 1, 2, true);
    // The two calls above named a missing axis and a negative component, so the maximum of axis 0
    // is still the default.
    EXPECT_EQ(c.axis_max(ScriptVariant{ScriptValue(0)}, 0), 65535.0f);
    // The axis is a name or a number: the members' signatures say "Variant".
    for (const char* member : {"axis_min", "axis_max", "set_axis_range"}) {
        try {
            // Invoked with no arguments, the member must throw before it runs. The message carries
            // the signature, which is where the test finds the parameter type.
            ScriptValue(static_cast<InputController*>(&c)).member(idstring(member)).invoke({});
            ADD_FAILURE() << member << " ran without its arguments";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find("<member(Variant, "), std::string::npos) << error.what();
        }
    }
    // A read failure other than a lost device leaves every record as it was.
    pad->forced_results = {plat::dinput::failed};
    // A raw 0 would read as -1 if it were taken. The axis keeps the 0 it had from 36000, which
    // shows that the failed read was not used.
    pad->set_i32(0, 0);
    c.update();
    EXPECT_NEAR(c.axis(0).current.x, 0.0f, 1e-5f);
    EXPECT_EQ(c.system_axis_name(0, 0), "Axis 0");
    EXPECT_EQ(c.system_button_name(1), "Button 1");
    // The device has two buttons, so index 2 has no object and its name is empty.
    EXPECT_EQ(c.system_button_name(2), "");
}

} // namespace
