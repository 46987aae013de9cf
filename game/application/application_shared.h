#pragma once
// Values and helpers that the application's start-up, frame step and
// script members share.
#include "script/script_errors.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace tvx::application_shared {

// Clear flags: the colour surface, the depth buffer, the stencil buffer.
inline constexpr std::uint32_t clear_surface = 1;
inline constexpr std::uint32_t clear_depth = 2;
inline constexpr std::uint32_t clear_stencil = 4;
inline constexpr std::uint32_t clear_all = clear_surface | clear_depth | clear_stencil;

// View modes: full screen, or letterboxed into the middle three quarters of
// the height; any mode but full screen scales the view for a wide screen.
inline constexpr std::int32_t view_mode_full_screen = 0;
inline constexpr std::int32_t view_mode_letterbox = 1;
inline constexpr std::int32_t view_mode_widescreen = 2;

// Colour bytes and the 16-bit levels of gamma ramps and mixer volumes.
inline constexpr float byte_scale = 255.0f;
inline constexpr float level_scale = 65535.0f;
inline constexpr float one_over_byte_scale = 0.003921569f;
inline constexpr float one_over_level_scale = 1.5259022e-05f;
inline constexpr std::uint32_t opaque_alpha = 0xFF000000u;
inline constexpr int gamma_ramp_size = 256;
// Floats at or beyond this magnitude do not fit a 32-bit integer.
inline constexpr float int32_limit = 2147483648.0f;

// A component times 255, truncated, low eight bits.
inline std::uint32_t wrapped_byte(float component)
{
    float scaled = component * byte_scale;
    if (!(std::fabs(scaled) < int32_limit))
        return 0;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(scaled)) & 0xFFu;
}

// A component clamped to [0, 1] (NaN gives 0) times 255, truncated.
inline std::uint32_t clamped_byte(float component)
{
    if (!(component > 0.0f))
        return 0;
    if (component > 1.0f)
        component = 1.0f;
    return static_cast<std::uint32_t>(component * byte_scale);
}

inline std::uint32_t wrapped_colour(float r, float g, float b)
{
    return opaque_alpha | (wrapped_byte(r) << 16) | (wrapped_byte(g) << 8) | wrapped_byte(b);
}

inline std::uint32_t clamped_colour(float r, float g, float b)
{
    return opaque_alpha | (clamped_byte(r) << 16) | (clamped_byte(g) << 8) | clamped_byte(b);
}

// The value truncated toward zero; 0 when it does not fit.
inline std::int32_t truncate_to_int(float value)
{
    if (!(std::fabs(value) < int32_limit))
        return 0;
    return static_cast<std::int32_t>(value);
}

// A script member's error for an argument list that is too short.
[[noreturn]] inline void too_few_arguments(const char* signature)
{
    throw tvx::script::TSError(std::string("To few arguments to: ") + signature);
}

} // namespace tvx::application_shared
