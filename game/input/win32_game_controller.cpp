/*
 * Turns a DirectInput game controller into named axes and buttons. The constructor asks the device
 * which objects it has and builds the axis mappings; update then reads the device state into a
 * buffer shared by all these controllers and scales the raw numbers through the mappings. The
 * buffer holds one device's state at a time, so it has to be decoded in the same update that
 * filled it. Mapping index and axis index are used interchangeably, so both lists must grow
 * together.
 */
#include "input/win32_game_controller.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace tvx {

namespace {

// One state buffer shared by every game controller.
std::array<unsigned char, plat::dinput::joystick_state_size> g_pad_state;

// Assembles the bytes in little-endian order, whatever their alignment. Bytes 18 FC FF FF give
// 0xFFFFFC18, which is -1000.
std::int32_t read_i32(int offset)
{
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i)
        u |= static_cast<std::uint32_t>(g_pad_state[static_cast<std::size_t>(offset + i)]) << (8 * i);
    return static_cast<std::int32_t>(u);
}

// The kind selects how update decodes the state: 0 reads three consecutive integers, 1 reads two,
// and 2 reads a single hat angle and turns it into x and y. The offset serves both to ask the
// device for the object and to find its bytes in the state.
struct Candidate
{
    const char* name;
    int kind;
    int offset;
};

// Axis indices follow the order of this table, skipping entries the device lacks, so reordering it
// changes the indices scripts see.
constexpr Candidate candidates[] = {
    {"direction", 0, 0},
    {"rotation", 0, 12},
    {"slider", 1, 24},
    {"velocity", 0, 176},
    {"angular velocity", 0, 188},
    {"velocity slider", 1, 200},
    {"acceleration", 0, 208},
    {"angular acceleration", 0, 220},
    {"acceleration slider", 1, 232},
    {"force", 0, 240},
    {"torque", 0, 252},
    {"force slider", 1, 264},
    {"pov 0", 2, 32},
    {"pov 1", 2, 36},
    {"pov 2", 2, 40},
    {"pov 3", 2, 44},
};

} // namespace

Win32GameController::Win32GameController(plat::dinput::Interface& devices,
                                         const plat::dinput::DeviceInstance& instance)
    : device_(devices.create_game_controller(instance))
{
    // Without a device the controller stays without axes and buttons, and the other methods that
    // use device_ check for null.
    if (device_ == nullptr)
        return;
    for (const Candidate& c : candidates) {
        // Only the object at the group's first offset is asked for; if it is there, the whole
        // group becomes one axis.
        if (!device_->object_at(c.offset, nullptr))
            continue;
        AxisMapping m;
        m.name = tvx::script::idstring(c.name);
        m.kind = c.kind;
        m.offset = c.offset;
        if (c.kind == 2) {
            // A hat direction already lies within -1 to 1, so its range is fixed and the scaling
            // in update leaves it unchanged apart from the dead zone.
            m.auto_range = false;
            std::fill(std::begin(m.min), std::end(m.min), -1.0f);
            std::fill(std::begin(m.max), std::end(m.max), 1.0f);
        }
        mappings_.push_back(m);
        int index = add_axis_record();
        set_axis_name(index, m.name);
    }
    int count = 0;
    for (int i = 0; i < 128; ++i) {
        if (device_->object_at(48 + i, nullptr)) {
            set_button_name(i, tvx::script::idstring(std::to_string(i)));
            // The count is the highest present button plus one, so gaps keep their records and the
            // index matches the device's own numbering. Buttons 0, 1 and 5 give six records.
            count = i + 1;
        }
    }
    for (int i = 0; i < count; ++i)
        add_button_record();
}

Win32GameController::~Win32GameController()
{
    if (device_ != nullptr)
        device_->unacquire();
}

std::string Win32GameController::name()
{
    return device_ != nullptr ? device_->instance_name() : std::string();
}

void Win32GameController::update()
{
    if (!enabled() || device_ == nullptr)
        return;
    device_->poll();
    std::int32_t result = device_->get_state(g_pad_state.data(), g_pad_state.size());
    if (result != plat::dinput::ok) {
        // Access to the device was lost or never gained. It is requested again here, and the next
        // update tries to read; the records are left alone for this one.
        if (result == plat::dinput::input_lost || result == plat::dinput::not_acquired)
            device_->acquire();
        return;
    }
    {
        InputFrameBracket bracket(*this);
        for (std::size_t i = 0; i < mappings_.size(); ++i) {
            AxisMapping& m = mappings_[i];
            float r[3] = {0.0f, 0.0f, 0.0f};
            if (m.kind == 0) {
                for (int c = 0; c < 3; ++c)
                    r[c] = static_cast<float>(read_i32(m.offset + 4 * c));
            } else if (m.kind == 1) {
                r[0] = static_cast<float>(read_i32(m.offset));
                r[1] = static_cast<float>(read_i32(m.offset + 4));
            } else {
                std::uint32_t p = static_cast<std::uint32_t>(read_i32(m.offset));
                // Low 16 bits all set mean that the hat is centred, which leaves both components
                // at zero.
                if ((p & 0xFFFFu) != 0xFFFFu) {
                    // Hundredths of a degree to radians, clockwise from up. 9000 is 90 degrees and
                    // gives x 1, y about 0; 0 gives x 0, y -1, so up is negative y.
                    float a = static_cast<float>(p) * 0.01f * 0.017453292f;
                    r[0] = std::sin(a);
                    r[1] = -std::cos(a);
                }
            }
            float v[3] = {0.0f, 0.0f, 0.0f};
            for (int c = 0; c < 3; ++c) {
                if (m.auto_range) {
                    // The automatic range widens to the readings seen and never shrinks here, so
                    // the scaling settles once the stick has reached its extremes.
                    m.min[c] = std::min(m.min[c], r[c]);
                    m.max[c] = std::max(m.max[c], r[c]);
                }
                // An empty range would divide by zero; the component stays at 0 until its range
                // has some width.
                if (!(m.min[c] < m.max[c]))
                    continue;
                // Scales to -1 to 1, then cuts out the dead zone and stretches the rest so that
                // full deflection still reaches 1. Raw 750 in 0 to 1000 gives 0.5, and with a dead
                // zone of 0.2 (0.5 - 0.2) / 0.8 = 0.375. The dead zone must stay below 1.
                float n = 2.0f * (r[c] - m.min[c]) / (m.max[c] - m.min[c]) - 1.0f;
                float d = m.dead_zone;
                if (std::fabs(n) < d)
                    v[c] = 0.0f;
                else if (n > 0.0f)
                    v[c] = (n - d) / (1.0f - d);
                else if (n < 0.0f)
                    v[c] = (n + d) / (1.0f - d);
            }
            axis(static_cast<int>(i)).current = tvx::Vector3{v[0], v[1], v[2]};
        }
        // Button bytes start at offset 48, and the high bit tells whether the button is down.
        for (int i = 0; i < num_buttons(); ++i)
            button(i).set_value((g_pad_state[48 + static_cast<std::size_t>(i)] & 0x80) != 0 ? 1.0f : 0.0f);
    }
    // Runs after the block above has closed the frame bracket, as in the virtual controller.
    InputController::update();
}

std::string Win32GameController::system_button_name(int index)
{
    std::string name;
    if (device_ == nullptr || index < 0 || index >= 128 || !device_->object_at(48 + index, &name))
        return std::string();
    return name;
}

std::string Win32GameController::system_axis_name(int axis_index, int component)
{
    std::string name;
    if (device_ == nullptr || axis_index < 0 || axis_index >= static_cast<int>(mappings_.size()) ||
        !device_->object_at(mappings_[static_cast<std::size_t>(axis_index)].offset + 4 * component, &name))
        return std::string();
    return name;
}

Win32GameController::AxisMapping* Win32GameController::mapping(const tvx::script::ScriptValue& which,
                                                               int component)
{
    int index = resolve_axis(which);
    // Rejects a bad component too, so callers can index min and max directly once the pointer is
    // not null.
    if (index < 0 || index >= static_cast<int>(mappings_.size()) || component < 0 || component > 2)
        return nullptr;
    return &mappings_[static_cast<std::size_t>(index)];
}

float Win32GameController::axis_min(tvx::script::ScriptVariant which, int component)
{
    AxisMapping* m = mapping(which.value, component);
    return m != nullptr ? m->min[component] : 0.0f;
}

float Win32GameController::axis_max(tvx::script::ScriptVariant which, int component)
{
    AxisMapping* m = mapping(which.value, component);
    return m != nullptr ? m->max[component] : 0.0f;
}

void Win32GameController::set_axis_range(tvx::script::ScriptVariant which, int component, float min, float max,
                                         bool auto_range)
{
    AxisMapping* m = mapping(which.value, component);
    if (m == nullptr)
        return;
    m->min[component] = min;
    m->max[component] = max;
    // The flag belongs to the whole axis, not to the component: passing false freezes the ranges
    // of all three. Passing true makes the given bounds a starting range that later readings can
    // widen.
    m->auto_range = auto_range;
}

void Win32GameController::register_members(tvx::script::MemberTable& t)
{
    InputController::register_members(t);
    using tvx::script::add_member;
    add_member(t, "axis_min", &Win32GameController::axis_min);
    add_member(t, "axis_max", &Win32GameController::axis_max);
    add_member(t, "set_axis_range", &Win32GameController::set_axis_range);
}

} // namespace tvx
