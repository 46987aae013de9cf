#pragma once
// Keyboard recordings in the input recorder's format, for data folders whose
// script plays back "input.rec" through the keyboard: the key goes down at
// one game time and comes up at a later one.

#include <cstdint>
#include <string>

// Keyboard buttons by scan code, as the keyboard names them.
inline constexpr std::int32_t scan_code_esc = 0x01;
inline constexpr std::int32_t scan_code_w = 0x11;

// A recording of one key of the keyboard, down at `down_at` and up again at
// `up_at` (game times in seconds, down_at < up_at).
std::string keyboard_recording(std::int32_t scan_code, float down_at, float up_at);
