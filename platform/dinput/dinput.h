#pragma once
// The game's device input layer: keyboard, mouse and game controllers read as
// fixed byte images once a frame, in the shape of a classic PC input API.
//
// Every device answers with a state image of a fixed size:
// - keyboard, 256 bytes: byte k is the key with scan code k, 0x80 when down;
// - mouse, 20 bytes: i32 x, y motion and wheel (120 per notch) since the last
//   read, then 8 button bytes (left, right, middle, X1, X2, three unused);
// - game controller, 272 bytes: i32 x, y, z, rx, ry, rz, slider 0 and 1 at
//   offsets 0 to 28 (0..65535, centre 32768), four u32 hats at 32 to 44
//   (hundredths of degrees clockwise from north, 0xFFFFFFFF centred), 128
//   button bytes at 48 (0x80 when down), the rest zero.
// A device reports which objects it has by their byte offset in its image.
// Results are the classic codes: ok (0), not_acquired, input_lost, failed.
//
// Two back ends share this interface: one over SDL2 for the game, and a
// scripted fake (fake_dinput.h) that tests fill frame by frame.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plat::dinput {

constexpr std::int32_t ok = 0;
constexpr std::int32_t not_acquired = static_cast<std::int32_t>(0x8007000C);
constexpr std::int32_t input_lost = static_cast<std::int32_t>(0x8007001E);
constexpr std::int32_t failed = static_cast<std::int32_t>(0x80004005);

constexpr std::size_t keyboard_state_size = 256;
constexpr std::size_t mouse_state_size = 20;
constexpr std::size_t joystick_state_size = 272;

// Cooperative-level flags.
constexpr unsigned exclusive = 0x1;
constexpr unsigned nonexclusive = 0x2;
constexpr unsigned foreground = 0x4;
constexpr unsigned background = 0x8;
constexpr unsigned no_windows_key = 0x10;

// One attached game controller as enumeration found it.
struct DeviceInstance
{
    int index = -1;   // the back end's device number
    std::string name; // the instance name
};

class Device
{
  public:
    virtual ~Device() = default;
    virtual void set_cooperative_level(unsigned flags) = 0;
    virtual std::int32_t acquire() = 0;
    virtual std::int32_t unacquire() = 0;
    virtual std::int32_t poll() = 0;
    // Fills `size` bytes with the state image; `size` must be the device's
    // image size, else `failed`.
    virtual std::int32_t get_state(void* buffer, std::size_t size) = 0;
    // Whether the device has an object at the byte offset of its image; its
    // name goes to `name` when given.
    virtual bool object_at(int offset, std::string* name) = 0;
    // The instance name ("Keyboard", "Mouse" or the controller's name).
    virtual std::string instance_name() = 0;
};

class Interface
{
  public:
    virtual ~Interface() = default;
    // The game controllers attached now, in device order.
    virtual std::vector<DeviceInstance> game_controllers() = 0;
    // Null when the device cannot be made.
    virtual std::unique_ptr<Device> create_keyboard() = 0;
    virtual std::unique_ptr<Device> create_mouse() = 0;
    virtual std::unique_ptr<Device> create_game_controller(const DeviceInstance& instance) = 0;
};

// The SDL2 back end over the given SDL window (SDL_Window*; null: any window
// of the process counts as ours). With the "offscreen" or "dummy" video
// driver, which have no keyboard focus, the window counts as focused.
std::unique_ptr<Interface> create_sdl_interface(void* sdl_window);

// Makes the interface the input manager uses: the factory set by
// set_interface_factory when there is one (tests), else the SDL back end.
std::unique_ptr<Interface> create_interface(void* sdl_window);
using InterfaceFactory = std::unique_ptr<Interface> (*)(void* sdl_window);
// Null restores the SDL back end.
void set_interface_factory(InterfaceFactory factory);

// The keyboard's scan codes and the SDL scancodes that feed them: the
// layer's table, one entry per key the keyboard device reports.
struct KeyCode
{
    std::uint8_t scan_code;
    int sdl_scancode;
};
const std::vector<KeyCode>& key_codes();

// The system's accessibility hot-key settings, kept in the process: sticky
// keys and toggle keys (size, flags), filter keys (size, flags, wait, delay,
// repeat, bounce).
struct StickyKeys
{
    std::uint32_t size = 8;
    std::uint32_t flags = 0;
};
struct ToggleKeys
{
    std::uint32_t size = 8;
    std::uint32_t flags = 0;
};
struct FilterKeys
{
    std::uint32_t size = 24;
    std::uint32_t flags = 0;
    std::uint32_t wait = 0, delay = 0, repeat = 0, bounce = 0;
};
struct AccessibilitySettings
{
    StickyKeys sticky;
    ToggleKeys toggle;
    FilterKeys filter;
};
// The process's settings (as the desktop had them at start: all features off,
// hot keys active).
AccessibilitySettings& accessibility_settings();

constexpr std::uint32_t feature_on = 0x1;
constexpr std::uint32_t hot_key_active = 0x4;
constexpr std::uint32_t confirm_hot_key = 0x8;

} // namespace plat::dinput
