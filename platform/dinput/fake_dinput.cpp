/*
 * Scripted input back end: a test fills shared state objects, and the devices made here answer
 * from them. FakeInterface owns one state each for keyboard and mouse and a list for controllers;
 * every FakeDevice holds a shared pointer to its state, so the test sees calls and flags even
 * after the device is gone. install_fake_interface stores a prepared interface and installs a
 * factory, which create_interface then calls to collect it.
 */
#include "platform/dinput/fake_dinput.h"

#include <algorithm>
#include <cstring>

namespace plat::dinput {

// Writes the value low byte first: 32768 (0x00008000) becomes 00 80 00 00. An offset that runs
// outside the image makes at() throw std::out_of_range.
void FakeDeviceState::set_i32(int offset, std::int32_t value)
{
    std::uint32_t u = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        state.at(static_cast<std::size_t>(offset + i)) = static_cast<unsigned char>(u >> (8 * i));
}

namespace {

class FakeDevice : public Device
{
  public:
    // Resets only the life-cycle flags. The image, call counters and queued results carry over
    // when a device is made again on the same state.
    FakeDevice(std::shared_ptr<FakeDeviceState> state, bool joystick)
        : state_(std::move(state)), joystick_(joystick)
    {
        state_->created = true;
        state_->released = false;
        state_->acquired = false;
    }
    ~FakeDevice() override
    {
        state_->acquired = false;
        state_->released = true;
    }
    void set_cooperative_level(unsigned flags) override { state_->cooperative_flags = flags; }
    std::int32_t acquire() override
    {
        ++state_->acquire_calls;
        state_->acquired = true;
        return ok;
    }
    std::int32_t unacquire() override
    {
        ++state_->unacquire_calls;
        state_->acquired = false;
        return ok;
    }
    // Only controllers need to be acquired before polling; keyboard and mouse answer ok either
    // way.
    std::int32_t poll() override { return joystick_ && !state_->acquired ? not_acquired : ok; }
    std::int32_t get_state(void* buffer, std::size_t size) override
    {
        // Counts every attempt, including those that fail below.
        ++state_->reads;
        // Each read uses up one queued result. With {ok, input_lost} queued on an acquired device,
        // the first read goes through the normal checks, the second returns input_lost and drops
        // the acquisition, and the third returns not_acquired unless acquire() was called again.
        if (!state_->forced_results.empty()) {
            std::int32_t forced = state_->forced_results.front();
            state_->forced_results.erase(state_->forced_results.begin());
            if (forced != ok) {
                if (forced == input_lost)
                    state_->acquired = false;
                return forced;
            }
        }
        if (!state_->acquired)
            return not_acquired;
        // On this and every earlier error return the caller's buffer is left untouched.
        if (size != state_->state.size())
            return failed;
        std::memcpy(buffer, state_->state.data(), size);
        return ok;
    }
    bool object_at(int offset, std::string* name) override
    {
        auto found = state_->objects.find(offset);
        if (found == state_->objects.end())
            return false;
        if (name != nullptr)
            *name = found->second;
        return true;
    }
    std::string instance_name() override { return state_->instance_name; }

  private:
    std::shared_ptr<FakeDeviceState> state_;
    bool joystick_;
};

// Holds at most one prepared interface, waiting for the next create_interface call.
std::unique_ptr<FakeInterface> g_next;

// The move empties g_next, so a prepared fake is handed out once; later calls get a fresh default
// one with no controllers.
std::unique_ptr<Interface> take_fake(void*)
{
    if (g_next == nullptr)
        return std::make_unique<FakeInterface>();
    return std::move(g_next);
}

} // namespace

FakeInterface::FakeInterface()
    : keyboard(std::make_shared<FakeDeviceState>()), mouse(std::make_shared<FakeDeviceState>())
{
    keyboard->instance_name = "Keyboard";
    keyboard->state.assign(keyboard_state_size, 0);
    // Names use the decimal code: 0x1E becomes "Key 30".
    for (const KeyCode& code : key_codes())
        keyboard->objects[code.scan_code] = "Key " + std::to_string(code.scan_code);
    mouse->instance_name = "Mouse";
    mouse->state.assign(mouse_state_size, 0);
    mouse->objects = {{0, "X Axis"},        {4, "Y Axis"},  {8, "Wheel"},     {12, "Left Button"},
                      {13, "Right Button"}, {14, "Middle"}, {15, "Button 4"}, {16, "Button 5"}};
}

// Registers no objects and leaves the axes at 0, the low end of their range; the caller fills in
// the rest through the returned state.
std::shared_ptr<FakeDeviceState> FakeInterface::add_game_controller(const std::string& name)
{
    auto pad = std::make_shared<FakeDeviceState>();
    pad->instance_name = name;
    pad->state.assign(joystick_state_size, 0);
    // Hats start centred, as -1 is stored as 0xFFFFFFFF; a zero would read as north.
    for (int k = 0; k < 4; ++k)
        pad->set_i32(32 + 4 * k, -1);
    pads.push_back(pad);
    return pad;
}

// Counts are capped to what the image holds, and negative ones add nothing. Two axes, one hat and
// ten buttons give objects at 0 and 4, at 32, and at 48 to 57.
std::shared_ptr<FakeDeviceState> FakeInterface::add_game_controller(const std::string& name, int axes,
                                                                    int hats, int buttons)
{
    auto pad = add_game_controller(name);
    for (int i = 0; i < std::min(axes, 8); ++i) {
        pad->objects[4 * i] = "Axis " + std::to_string(i);
        pad->set_i32(4 * i, 32768);
    }
    for (int k = 0; k < std::min(hats, 4); ++k)
        pad->objects[32 + 4 * k] = "POV " + std::to_string(k);
    for (int i = 0; i < std::min(buttons, 128); ++i)
        pad->objects[48 + i] = "Button " + std::to_string(i);
    return pad;
}

std::vector<DeviceInstance> FakeInterface::game_controllers()
{
    std::vector<DeviceInstance> found;
    // The index is the position in pads, which create_game_controller uses to find the state
    // again.
    for (std::size_t i = 0; i < pads.size(); ++i)
        found.push_back({static_cast<int>(i), pads[i]->instance_name});
    return found;
}

std::unique_ptr<Device> FakeInterface::create_keyboard()
{
    if (!can_create_devices)
        return nullptr;
    return std::make_unique<FakeDevice>(keyboard, false);
}

std::unique_ptr<Device> FakeInterface::create_mouse()
{
    if (!can_create_devices)
        return nullptr;
    return std::make_unique<FakeDevice>(mouse, false);
}

// Looks only at the index, not the name, and does not consult can_create_devices.
std::unique_ptr<Device> FakeInterface::create_game_controller(const DeviceInstance& instance)
{
    if (instance.index < 0 || static_cast<std::size_t>(instance.index) >= pads.size())
        return nullptr;
    return std::make_unique<FakeDevice>(pads[static_cast<std::size_t>(instance.index)], true);
}

// Replaces a fake not yet collected. The factory stays installed until set_interface_factory is
// called again.
void install_fake_interface(std::unique_ptr<FakeInterface> next)
{
    g_next = std::move(next);
    set_interface_factory(take_fake);
}

} // namespace plat::dinput
