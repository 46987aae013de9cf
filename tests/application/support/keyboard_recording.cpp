#include "application/support/keyboard_recording.h"

std::string keyboard_recording(std::int32_t scan_code, float down_at, float up_at)
{
    std::string bytes;
    const auto u32 = [&bytes](std::uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    const auto f32 = [&bytes](float v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    const auto u8 = [&bytes](std::uint8_t v) { bytes.push_back(char(v)); };
    u32(1);
    bytes.append("win32_keyboard", 15); // with its terminating zero
    const auto frame = [&](float time, bool down) {
        f32(time);
        u32(std::uint32_t(-1)); // no axes
        u32(std::uint32_t(scan_code));
        f32(down ? 1.0f : 0.0f); // value, previous value
        f32(down ? 0.0f : 1.0f);
        u8(1); // tracks edges, padding
        u8(0);
        u8(0);
        u8(0);
        f32(0.5f); // threshold
        u8(down);  // down, previously down, pressed, released
        u8(!down);
        u8(down);
        u8(!down);
        u32(std::uint32_t(-1));
        // No unit: the origin and the identity rotation.
        for (float f : {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f})
            f32(f);
    };
    frame(down_at, true);
    frame(up_at, false);
    f32(-1.0f);
    return bytes;
}
