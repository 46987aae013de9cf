// The device input layer: its key table, the SDL back end under the
// offscreen video driver (which has no keyboard focus and counts as
// focused), and the scripted fake's read rules.
#include "platform/dinput/dinput.h"
#include "platform/dinput/fake_dinput.h"
#include "platform/window/window.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>

namespace {

using namespace plat::dinput;

// Copies instead of casting, since the byte array need not be aligned for an int. The caller keeps
// offset + 4 within the state.
std::int32_t i32_at(const unsigned char* state, int offset)
{
    std::int32_t v;
    std::memcpy(&v, state + offset, 4);
    return v;
}

TEST(DinputKeyTableTest, CodesAreUniqueAndMapped)
{
    // Two sets, because a repeat on either side would make the mapping ambiguous; insert reports a
    // repeat through second.
    std::set<int> scan_codes, sdl_codes;
    int highest = 0;
    for (const KeyCode& code : key_codes()) {
        EXPECT_TRUE(scan_codes.insert(code.scan_code).second) << int(code.scan_code);
        EXPECT_TRUE(sdl_codes.insert(code.sdl_scancode).second) << code.sdl_scancode;
        EXPECT_GT(code.sdl_scancode, 0);
        highest = std::max(highest, int(code.scan_code));
    }
    EXPECT_EQ(highest, 0xED);
    EXPECT_EQ(key_codes().size(), 136u); // eight keys of other layouts have no SDL counterpart
}

TEST(DinputSdlTest, HeadlessDevicesReadRestStates)
{
    // Declared before the devices so that it is destroyed after them, as they are made from its
    // native handle.
    plat::Window window("input", 0, 0, 16, 16);
    std::unique_ptr<Interface> devices = create_sdl_interface(window.native());
    auto keyboard = devices->create_keyboard();
    auto mouse = devices->create_mouse();
    ASSERT_TRUE(keyboard && mouse);
    keyboard->set_cooperative_level(nonexclusive | foreground);
    mouse->set_cooperative_level(exclusive | foreground);

    std::array<unsigned char, keyboard_state_size> keys{};
    EXPECT_EQ(keyboard->get_state(keys.data(), keys.size()), not_acquired);
    EXPECT_EQ(keyboard->acquire(), ok);
    // Filled with ones so that the zeros checked next must have been written by the read.
    keys.fill(0xFF);
    ASSERT_EQ(keyboard->get_state(keys.data(), keys.size()), ok);
    for (unsigned char k : keys)
        EXPECT_EQ(k, 0);
    // A length other than the state's is refused even while the keyboard is acquired.
    EXPECT_EQ(keyboard->get_state(keys.data(), 10), failed);
    std::string name;
    EXPECT_TRUE(keyboard->object_at(0x10, &name));
    EXPECT_EQ(name, "Q");
    EXPECT_FALSE(keyboard->object_at(0x54, nullptr));
    EXPECT_EQ(keyboard->instance_name(), "Keyboard");

    ASSERT_EQ(mouse->acquire(), ok);
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    // Two steps forward, then one with the direction flipped, which counts backwards: at 120 a
    // step, 2 * 120 - 120 = 120. SDL copies a pushed event, so one struct serves for both.
    wheel.wheel.y = 2;
    wheel.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    SDL_PushEvent(&wheel);
    wheel.wheel.y = 1;
    wheel.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
    SDL_PushEvent(&wheel);
    std::array<unsigned char, mouse_state_size> state{};
    ASSERT_EQ(mouse->get_state(state.data(), state.size()), ok);
    EXPECT_EQ(i32_at(state.data(), 8), 120);
    // The wheel is reported as movement since the last read, so a second read without new events
    // gives 0.
    ASSERT_EQ(mouse->get_state(state.data(), state.size()), ok);
    EXPECT_EQ(i32_at(state.data(), 8), 0);
    EXPECT_TRUE(mouse->object_at(12, nullptr));
    EXPECT_FALSE(mouse->object_at(17, nullptr));
    mouse->unacquire();
    EXPECT_EQ(mouse->get_state(state.data(), state.size()), not_acquired);
    // The event queue belongs to the whole process; emptying it keeps leftovers from later tests.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

TEST(DinputFakeTest, ReadsFollowAcquiringAndForcedResults)
{
    FakeInterface fake;
    auto pad_state = fake.add_game_controller("Pad", 3, 1, 4);
    auto pad = fake.create_game_controller(fake.game_controllers().at(0));
    std::array<unsigned char, joystick_state_size> state{};
    EXPECT_EQ(pad->get_state(state.data(), state.size()), not_acquired);
    pad->acquire();
    pad_state->set_i32(4, 100);
    ASSERT_EQ(pad->get_state(state.data(), state.size()), ok);
    EXPECT_EQ(i32_at(state.data(), 4), 100);
    // Nothing has set this field, so it shows the pad's rest value, which is -1 and not 0.
    EXPECT_EQ(i32_at(state.data(), 32), -1);
    // Results are handed out one a read. The first also drops the acquisition, so the next read
    // reports not_acquired although an ok is still listed.
    pad_state->forced_results = {input_lost, ok};
    EXPECT_EQ(pad->get_state(state.data(), state.size()), input_lost);
    EXPECT_FALSE(pad_state->acquired);
    EXPECT_EQ(pad->get_state(state.data(), state.size()), not_acquired);
    EXPECT_TRUE(pad->object_at(8, nullptr));
    EXPECT_FALSE(pad->object_at(12, nullptr));
    // No controller was added with this id, so nothing is created.
    EXPECT_EQ(fake.create_game_controller({5, "x"}), nullptr);
    // The test holds the state separately, so it can still be read once the device is gone.
    pad.reset();
    EXPECT_TRUE(pad_state->released);
}

} // namespace
