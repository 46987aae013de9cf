#pragma once
// The scripted back end of the device input layer, for tests. A test builds
// a FakeInterface, declares its devices (objects by offset, names, attached
// game controllers) and then writes each device's state image and the result
// of its next reads frame by frame; the devices the input code made read
// exactly that. Devices follow the usual rules: a read before acquiring
// answers not_acquired; game controllers start unacquired.

#include "platform/dinput/dinput.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plat::dinput {

// What one fake device has and shows; shared by the test and the device.
struct FakeDeviceState
{
    std::string instance_name;
    std::map<int, std::string> objects; // offset -> object name
    std::vector<unsigned char> state;   // the image the next reads give
    // Results forced on the next reads, in order (ok lets a read through).
    std::vector<std::int32_t> forced_results;
    bool acquired = false;
    unsigned cooperative_flags = 0;
    int acquire_calls = 0;
    int unacquire_calls = 0;
    int reads = 0;
    bool created = false;
    bool released = false;

    // Little-endian helpers on the state image.
    void set_i32(int offset, std::int32_t value);
    void set_byte(int offset, unsigned char value) { state.at(static_cast<std::size_t>(offset)) = value; }
};

class FakeInterface : public Interface
{
  public:
    // A keyboard that has every key of the layer's table, a mouse with its
    // usual objects, and no game controller.
    FakeInterface();

    // Declares an attached game controller; returns its state to script.
    std::shared_ptr<FakeDeviceState> add_game_controller(const std::string& name);
    // Declares a game controller with `axes` axes (x, y, ... in the image's
    // order), `hats` hats and `buttons` buttons.
    std::shared_ptr<FakeDeviceState> add_game_controller(const std::string& name, int axes, int hats,
                                                         int buttons);

    std::vector<DeviceInstance> game_controllers() override;
    std::unique_ptr<Device> create_keyboard() override;
    std::unique_ptr<Device> create_mouse() override;
    std::unique_ptr<Device> create_game_controller(const DeviceInstance& instance) override;

    std::shared_ptr<FakeDeviceState> keyboard;
    std::shared_ptr<FakeDeviceState> mouse;
    std::vector<std::shared_ptr<FakeDeviceState>> pads;
    // False makes create_keyboard and create_mouse answer null.
    bool can_create_devices = true;
};

// Installs a factory that hands out `next` (once) to the input manager's
// create_interface; the caller keeps a pointer to script it.
void install_fake_interface(std::unique_ptr<FakeInterface> next);

} // namespace plat::dinput
