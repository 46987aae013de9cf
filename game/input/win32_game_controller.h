#pragma once
// Win32GameController: one attached game controller (joystick, gamepad,
// wheel) as an input controller. One axis per group of values the device
// has (position, rotation, sliders, velocities, ..., each hat), one button
// per button number up to the highest it has. Each raw value is mapped
// through a per-component calibration range and a dead zone into -1..1.
// The device is not acquired at construction: values arrive from the second
// frame on.

#include "input/input_controller.h"
#include "platform/dinput/dinput.h"

#include <memory>

namespace tvx {

// Scripts see "<Win32GameController>"; it answers the shared controller class id.
class Win32GameController : public tvx::script::ScriptBound<Win32GameController, InputController>
{
  public:
    static constexpr const char* script_type_name = "Win32GameController";

    struct AxisMapping
    {
        tvx::script::idstring name;
        int kind = 0; // 0: three values, 1: two sliders, 2: a hat
        int offset = 0;
        bool auto_range = true;
        float min[3] = {0.0f, 0.0f, 0.0f};
        float max[3] = {65535.0f, 65535.0f, 65535.0f};
        float dead_zone = 0.1f;
    };

    Win32GameController(plat::dinput::Interface& devices, const plat::dinput::DeviceInstance& instance);
    ~Win32GameController() override;

    static void register_members(tvx::script::MemberTable& table);

    std::string type() override { return "win32_game_controller"; }
    // The device's instance name; "" when there is no device.
    std::string name() override;
    void update() override;
    std::string system_button_name(int index) override;
    std::string system_axis_name(int axis, int component) override;

    const std::vector<AxisMapping>& axis_mappings() const { return mappings_; }

    // Script members. An axis that does not exist or a component outside
    // 0..2 reads 0 and changes nothing.
    float axis_min(tvx::script::ScriptVariant axis, int component);
    float axis_max(tvx::script::ScriptVariant axis, int component);
    void set_axis_range(tvx::script::ScriptVariant axis, int component, float min, float max, bool auto_range);

  private:
    AxisMapping* mapping(const tvx::script::ScriptValue& axis, int component);

    std::unique_ptr<plat::dinput::Device> device_;
    std::vector<AxisMapping> mappings_;
};

} // namespace tvx
