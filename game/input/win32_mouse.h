#pragma once
// Win32Mouse: the system mouse as an input controller. One axis, "mouse":
// x and y are the frame's smoothed motion, z the wheel motion, each times
// `scale`. Ten buttons: "0" to "7", then "mouse wheel up" and "mouse wheel
// down", which do not track edges: their `pressed` is set in every frame the
// wheel turns that way and they never report a release.

#include "input/input_controller.h"
#include "platform/dinput/dinput.h"

#include <memory>

namespace tvx {

// Smooths one motion component: fast motion passes through, slow motion
// is blended in, and at rest the output decays and snaps to zero.
struct MouseAxisFilter
{
    float limit = 2.0f;
    float factor = 0.2f;
    float output = 0.0f;

    void feed(float motion);
};

// Scripts see "<Win32Mouse>"; it answers the shared controller class id.
class Win32Mouse : public tvx::script::ScriptBound<Win32Mouse, InputController>
{
  public:
    static constexpr const char* script_type_name = "Win32Mouse";

    explicit Win32Mouse(plat::dinput::Interface& devices);
    ~Win32Mouse() override;

    static void register_members(tvx::script::MemberTable& table);

    std::string type() override { return "win32_mouse"; }
    std::string name() override;
    void update() override;
    void unacquire() override;
    std::string system_button_name(int index) override;
    std::string system_axis_name(int axis, int component) override;

    tvx::Vector3 scale() const { return scale_; }
    void set_scale(tvx::Vector3 scale) { scale_ = scale; }
    void set_smoothing(float limit, float factor);

    MouseAxisFilter smooth_x;
    MouseAxisFilter smooth_y;

  private:
    std::unique_ptr<plat::dinput::Device> device_;
    tvx::Vector3 scale_{1.0f, 1.0f, 1.0f};
};

} // namespace tvx
