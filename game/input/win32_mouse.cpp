/*
 * Turns the raw mouse state of a frame into one axis and ten buttons of the base controller.
 * update() reads the state, smooths x and y through two filters, scales the result and derives two
 * extra buttons from the sign of the wheel motion. The records are made even without a device, so
 * scripts can bind to them regardless.
 */
#include "input/win32_mouse.h"

#include "script/script_vector3.h"

#include <array>
#include <cstring>
#include <string>

namespace tvx {

void MouseAxisFilter::feed(float m)
{
    // One fast value, old or new, is enough to skip the blending. With limit 2, an output of 5
    // followed by a motion of 1 becomes 1 at once, so a quick move leaves no tail.
    if (output < -limit || output > limit || m < -limit || m > limit) {
        output = m;
    } else if (m != 0.0f) {
        // With factor 0.2, output 1 and motion 2 give 0.8 + 0.4 = 1.2.
        output = (1.0f - factor) * output + factor * m;
    } else {
        // The step s points against the output, so besides shrinking it is pulled towards zero by
        // factor squared: 1 becomes 0.8 - 0.04 = 0.76. Once it crosses zero it has the sign of s
        // and is set to 0, which also keeps a resting 0 at 0.
        float s = output < 0.0f ? factor : -factor;
        output = (1.0f - factor) * output + s * factor;
        if (output * s >= 0.0f)
            output = 0.0f;
    }
}

Win32Mouse::Win32Mouse(plat::dinput::Interface& devices) : device_(devices.create_mouse())
{
    if (device_ != nullptr) {
        device_->set_cooperative_level(plat::dinput::exclusive | plat::dinput::foreground);
        device_->acquire();
    }
    for (int i = 0; i < 10; ++i)
        add_button_record();
    add_axis_record();
    set_axis_name(0, tvx::script::idstring("mouse"));
    for (int i = 0; i < 8; ++i)
        set_button_name(i, tvx::script::idstring(std::to_string(i)));
    // Wheel turns in successive frames have no release between them, so update() writes `pressed`
    // for these two itself.
    button(8).tracks_edges = false;
    button(9).tracks_edges = false;
    set_button_name(8, tvx::script::idstring("mouse wheel up"));
    set_button_name(9, tvx::script::idstring("mouse wheel down"));
}

Win32Mouse::~Win32Mouse()
{
    if (device_ != nullptr)
        device_->unacquire();
}

std::string Win32Mouse::name()
{
    return device_ != nullptr ? device_->instance_name() : std::string();
}

void Win32Mouse::update()
{
    if (!enabled() || device_ == nullptr)
        return;
    // Layout used below: three 32-bit motions at offsets 0, 4 and 8, then one byte per button from
    // offset 12.
    std::array<unsigned char, plat::dinput::mouse_state_size> state{};
    std::int32_t result = device_->get_state(state.data(), state.size());
    if (result != plat::dinput::ok) {
        if (result == plat::dinput::input_lost || result == plat::dinput::not_acquired)
            device_->acquire();
        return;
    }
    // Puts a little-endian value together byte by byte, so alignment does not matter. The bytes FE
    // FF FF FF give -2.
    auto field = [&state](int offset) {
        std::uint32_t u = 0;
        for (int i = 0; i < 4; ++i)
            u |= static_cast<std::uint32_t>(state[static_cast<std::size_t>(offset + i)]) << (8 * i);
        return static_cast<std::int32_t>(u);
    };
    std::int32_t lx = field(0), ly = field(4), lz = field(8);
    {
        InputFrameBracket bracket(*this);
        // Filters see raw counts, so their limit does not depend on the scale. The wheel is not
        // smoothed.
        smooth_x.feed(static_cast<float>(lx));
        smooth_y.feed(static_cast<float>(ly));
        axis(0).current = tvx::Vector3{smooth_x.output * scale_.x, smooth_y.output * scale_.y,
                                       static_cast<float>(lz) * scale_.z};
        for (int i = 0; i < 8; ++i)
            button(i).set_value((state[12 + static_cast<std::size_t>(i)] & 0x80) != 0 ? 1.0f : 0.0f);
        button(8).set_value(lz > 0 ? 1.0f : 0.0f);
        button(8).pressed = lz > 0;
        button(9).set_value(lz < 0 ? 1.0f : 0.0f);
        button(9).pressed = lz < 0;
    }
    InputController::update();
}

void Win32Mouse::unacquire()
{
    // The next enabled update() acquires the device again when its read reports that it is not
    // acquired.
    if (device_ != nullptr)
        device_->unacquire();
}

std::string Win32Mouse::system_button_name(int index)
{
    std::string name;
    // Only the eight real buttons have a device object; the wheel buttons give an empty name.
    if (device_ == nullptr || index < 0 || index >= 8 || !device_->object_at(12 + index, &name))
        return std::string();
    return name;
}

std::string Win32Mouse::system_axis_name(int, int component)
{
    std::string name;
    if (device_ == nullptr || component < 0 || component > 2 || !device_->object_at(4 * component, &name))
        return std::string();
    return name;
}

void Win32Mouse::set_smoothing(float limit, float factor)
{
    smooth_x.limit = smooth_y.limit = limit;
    smooth_x.factor = smooth_y.factor = factor;
}

void Win32Mouse::register_members(tvx::script::MemberTable& t)
{
    InputController::register_members(t);
    using tvx::script::add_member;
    add_member(t, "scale", &Win32Mouse::scale);
    add_member(t, "set_scale", &Win32Mouse::set_scale);
    add_member(t, "set_smoothing", &Win32Mouse::set_smoothing);
}

} // namespace tvx
