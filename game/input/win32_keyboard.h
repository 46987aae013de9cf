#pragma once
// Win32Keyboard: the system keyboard as an input controller. Button k is the
// key with scan code k, for every code up to the highest the device reports;
// 144 keys carry fixed lower-case names ("a", "space", "left shift",
// "num 7" ...), bound whether or not the device has the key. While the
// keyboard exists the accessibility hot keys of features that are off
// (sticky, toggle and filter keys) are switched off; they are restored when
// it is destroyed. Scripts see it as a plain InputController.

#include "input/input_controller.h"
#include "platform/dinput/dinput.h"

#include <memory>

namespace tvx {

class Win32Keyboard : public InputController
{
  public:
    // `disable_windows_key`: the context's keys/disable_windows_key.
    Win32Keyboard(plat::dinput::Interface& devices, bool disable_windows_key);
    ~Win32Keyboard() override;

    std::string type() override { return "win32_keyboard"; }
    std::string name() override;
    void update() override;
    std::string system_button_name(int index) override;

    // The fixed key names with their scan codes, in the order they are set.
    struct KeyName
    {
        const char* name;
        int scan_code;
    };
    static const std::vector<KeyName>& key_names();

  private:
    std::unique_ptr<plat::dinput::Device> device_;
    plat::dinput::AccessibilitySettings saved_;
};

} // namespace tvx
