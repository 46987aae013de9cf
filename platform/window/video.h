#pragma once
// Start-up of the windowing system and the questions that decide whether
// dialogs may be shown. The offscreen driver is chosen when no display is
// available (or when SDL_VIDEODRIVER=offscreen is set), so that the program
// runs headless.

#include <string>
#include <vector>

namespace plat {

// Starts SDL's video subsystem once; later calls answer the first result.
// Throws std::runtime_error with SDL's message when no driver can start.
void init_video();

// True once init_video has succeeded.
bool video_ready();

// The name of the running video driver ("x11", "offscreen", ...); empty before
// init_video.
std::string video_driver();

// True when a real display is at hand: a display variable is set and the video
// driver is not the offscreen or dummy one.
bool has_real_display();

// True when modal dialogs may be shown: a real display and PELM_NO_DIALOGS unset
// (or empty). Under Xvfb a dialog waits for a click for ever, so tests set it.
bool dialogs_enabled();

// One display mode: size in pixels and refresh rate in Hz.
struct DisplayMode
{
    float width = 0;
    float height = 0;
    int refresh_rate = 0;
};

// One display with its modes, in the order the driver lists them.
struct DisplayAdapter
{
    std::string name;
    std::string driver;
    std::vector<DisplayMode> modes;
};

// Every display and its modes. Starts the video subsystem when needed; throws
// std::runtime_error when it cannot start.
std::vector<DisplayAdapter> list_display_adapters();

// The refresh rate of the display showing the given SDL window (0 for none
// gives the first display); 60 when the driver does not know it.
int display_refresh_rate(void* sdl_window);

} // namespace plat
