#pragma once
// The sound card's speaker (master playback) volume, through ALSA's simple
// mixer on the default card. Levels are 16-bit, 0 to 65535, mapped linearly
// onto the control's own range.

#include <cstdint>
#include <optional>

namespace plat {

// The level of the first channel; nothing when there is no card, mixer or
// master volume control.
std::optional<std::uint32_t> read_speaker_volume();

// Sets every channel to `level` (values above 65535 count as 65535); false
// when there is no card, mixer or master volume control.
bool write_speaker_volume(std::uint32_t level);

} // namespace plat
