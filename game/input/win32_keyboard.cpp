/*
 * Polls the keyboard once a frame into a state buffer and copies it into the base controller's
 * button records, using the scan code as button index throughout. The constructor acquires the
 * device, binds the key names and makes the records that update() later walks. It also saves the
 * system's accessibility settings before changing them, and the destructor writes that copy back.
 * Without a device the object still works, with no buttons, an empty name and an update() that
 * does nothing.
 */
#include "input/win32_keyboard.h"

#include <array>

namespace tvx {

namespace {

// One state buffer shared by every keyboard.
std::array<unsigned char, plat::dinput::keyboard_state_size> g_key_state;

// The device's object names are bytes of a single-byte code page: each byte
// becomes the character of that code (Latin-1) in UTF-8.
std::string latin1_to_utf8(const std::string& bytes)
{
    std::string out;
    // The loop variable must be unsigned: with a signed char, codes from 0x80 up would be negative
    // and pass the test for plain ASCII.
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Codes 0x80 to 0xFF need two UTF-8 bytes, the top two bits going into the first and
            // the low six into the second. 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace

const std::vector<Win32Keyboard::KeyName>& Win32Keyboard::key_names()
{
    // Built on the first call and shared from then on. Codes index the 256 possible device
    // offsets, so keys with a twin differ by 0x80: "enter" is 0x1C and "num enter" 0x9C.
    static const std::vector<KeyName> names = {
        {"0", 0x0B},
        {"1", 0x02},
        {"2", 0x03},
        {"3", 0x04},
        {"4", 0x05},
        {"5", 0x06},
        {"6", 0x07},
        {"7", 0x08},
        {"8", 0x09},
        {"9", 0x0A},
        {"a", 0x1E},
        {"b", 0x30},
        {"c", 0x2E},
        {"d", 0x20},
        {"e", 0x12},
        {"f", 0x21},
        {"g", 0x22},
        {"h", 0x23},
        {"i", 0x17},
        {"j", 0x24},
        {"k", 0x25},
        {"l", 0x26},
        {"m", 0x32},
        {"n", 0x31},
        {"o", 0x18},
        {"p", 0x19},
        {"q", 0x10},
        {"r", 0x13},
        {"s", 0x1F},
        {"t", 0x14},
        {"u", 0x16},
        {"v", 0x2F},
        {"w", 0x11},
        {"x", 0x2D},
        {"y", 0x15},
        {"z", 0x2C},
        {"f1", 0x3B},
        {"f2", 0x3C},
        {"f3", 0x3D},
        {"f4", 0x3E},
        {"f5", 0x3F},
        {"f6", 0x40},
        {"f7", 0x41},
        {"f8", 0x42},
        {"f9", 0x43},
        {"f10", 0x44},
        {"f11", 0x57},
        {"f12", 0x58},
        {"f13", 0x64},
        {"f14", 0x65},
        {"f15", 0x66},
        {"'", 0x28},
        {"\\", 0x2B},
        {",", 0x33},
        {"=", 0x0D},
        {"`", 0x29},
        {"[", 0x1A},
        {"-", 0x0C},
        {".", 0x34},
        {"]", 0x1B},
        {";", 0x27},
        {"/", 0x35},
        {"space", 0x39},
        {"backspace", 0x0E},
        {"caps lock", 0x3A},
        {"delete", 0xD3},
        {"end", 0xCF},
        {"esc", 0x01},
        {"home", 0xC7},
        {"insert", 0xD2},
        {"left ctrl", 0x1D},
        {"left alt", 0x38},
        {"left shift", 0x2A},
        {"left windows", 0xDB},
        {"page down", 0xD1},
        {"power", 0xDE},
        {"page up", 0xC9},
        {"right ctrl", 0x9D},
        {"enter", 0x1C},
        {"right alt", 0xB8},
        {"right shift", 0x36},
        {"right windows", 0xDC},
        {"scroll lock", 0x46},
        {"sleep", 0xDF},
        {"sys rq", 0xB7},
        {"tab", 0x0F},
        {"wake", 0xE3},
        {"down", 0xD0},
        {"left", 0xCB},
        {"right", 0xCD},
        {"up", 0xC8},
        {"num 0", 0x52},
        {"num 1", 0x4F},
        {"num 2", 0x50},
        {"num 3", 0x51},
        {"num 4", 0x4B},
        {"num 5", 0x4C},
        {"num 6", 0x4D},
        {"num 7", 0x47},
        {"num 8", 0x48},
        {"num 9", 0x49},
        {"num lock", 0x45},
        {"num ,", 0xB3},
        {"num enter", 0x9C},
        {"num =", 0x8D},
        {"num +", 0x4E},
        {"num .", 0x53},
        {"num /", 0xB5},
        {"num -", 0x4A},
        {"num *", 0x37},
        {"applications", 0xDD},
        {"calculator", 0xA1},
        {"mail", 0xEC},
        {"media select", 0xED},
        {"media stop", 0xA4},
        {"mute", 0xA0},
        {"my computer", 0xEB},
        {"next track", 0x99},
        {"pause", 0xC5},
        {"play pause", 0xA2},
        {"prev track", 0x90},
        {"volume down", 0xAE},
        {"volume up", 0xB0},
        {"web back", 0xEA},
        {"web favorites", 0xE6},
        {"web forward", 0xE9},
        {"web home", 0xB2},
        {"web refresh", 0xE7},
        {"web search", 0xE5},
        {"web stop", 0xE8},
        {"num abnt c1", 0x73},
        {"num abnt c2", 0x7E},
        {"@", 0x91},
        {"ax", 0x96},
        {":", 0x92},
        {"convert", 0x79},
        {"kana", 0x70},
        {"kanji", 0x94},
        {"no convert", 0x7B},
        {"oem 102", 0x56},
        {"stop", 0x95},
        {"_", 0x93},
        {"unlabeled", 0x97},
        {"yen", 0x7D},
    };
    return names;
}

Win32Keyboard::Win32Keyboard(plat::dinput::Interface& devices, bool disable_windows_key)
    : device_(devices.create_keyboard())
{
    using namespace plat::dinput;
    if (device_ != nullptr) {
        // Input is taken only while the window is in front, and other programs keep their access
        // to the keyboard. The level has to be set before acquire(), as DirectInput refuses to
        // change it on an acquired device.
        unsigned flags = nonexclusive | foreground | (disable_windows_key ? no_windows_key : 0u);
        device_->set_cooperative_level(flags);
        device_->acquire();
    }
    // This is a reference to the shared settings, so the copy must be taken before the masks below
    // write through it.
    AccessibilitySettings& system = accessibility_settings();
    saved_ = system;
    constexpr std::uint32_t hot_keys = hot_key_active | confirm_hot_key;
    // A feature the user has switched on keeps its flags, hot key included. For one that is off,
    // both the hot key and its confirmation are cleared, so repeated presses of a modifier during
    // play cannot bring it up.
    if ((saved_.sticky.flags & feature_on) == 0)
        system.sticky.flags = saved_.sticky.flags & ~hot_keys;
    if ((saved_.toggle.flags & feature_on) == 0)
        system.toggle.flags = saved_.toggle.flags & ~hot_keys;
    if ((saved_.filter.flags & feature_on) == 0)
        system.filter.flags = saved_.filter.flags & ~hot_keys;

    // Names are bound by scan code before any record exists, so they do not depend on the count
    // found below.
    for (const KeyName& key : key_names())
        set_button_name(key.scan_code, tvx::script::idstring(key.name));
    // The count is the highest offset found plus one, not the number of keys, so gaps get records
    // too. If the last object sits at 0xDF, 224 records are made, and index and scan code stay
    // equal.
    int count = 0;
    if (device_ != nullptr) {
        for (int offset = 0; offset < 256; ++offset) {
            if (device_->object_at(offset, nullptr))
                count = offset + 1;
        }
    }
    for (int i = 0; i < count; ++i)
        add_button_record();
}

Win32Keyboard::~Win32Keyboard()
{
    // The device is given up and released first, then the settings go back to what they were at
    // construction.
    if (device_ != nullptr)
        device_->unacquire();
    device_.reset();
    plat::dinput::accessibility_settings() = saved_;
}

std::string Win32Keyboard::name()
{
    return device_ != nullptr ? device_->instance_name() : std::string();
}

void Win32Keyboard::update()
{
    if (!enabled() || device_ == nullptr)
        return;
    std::int32_t result = device_->get_state(g_key_state.data(), g_key_state.size());
    if (result != plat::dinput::ok) {
        // After a lost device is acquired again there is no second read in this frame. Buttons
        // keep their last values until the next update() succeeds.
        if (result == plat::dinput::input_lost || result == plat::dinput::not_acquired)
            device_->acquire();
        return;
    }
    {
        // Opened only after a good read, and closed by the end of the scope, before the base
        // update runs.
        InputFrameBracket bracket(*this);
        // The high bit of a key's byte means it is down. The button index goes straight into the
        // buffer, so there must not be more records than state bytes.
        for (int k = 0; k < num_buttons(); ++k)
            button(k).set_value((g_key_state[static_cast<std::size_t>(k)] & 0x80) != 0 ? 1.0f : 0.0f);
    }
    InputController::update();
}

std::string Win32Keyboard::system_button_name(int index)
{
    std::string name;
    // The index doubles as the device offset. An offset without an object gives an empty name.
    if (device_ == nullptr || index < 0 || index > 255 || !device_->object_at(index, &name))
        return std::string();
    return latin1_to_utf8(name);
}

} // namespace tvx
