#pragma once
// Shows the memory device's back buffer in an SDL window: each presented
// frame is copied (scaled when the sizes differ) into the window's surface.

#include "platform/d3d9/d3d9.h"

namespace plat {

// A presenter for the SDL window (an SDL_Window*). With no window the
// presenter shows nothing and answers true, so headless runs present as
// usual. It answers false when the window's surface cannot be had or the
// copy fails; only 32-bit back buffers are shown (others answer true
// without drawing). The device calls it under its lock, from whichever
// thread presents.
d3d9::Presenter window_presenter(void* sdl_window);

} // namespace plat
