/*
 * Starts SDL's video subsystem, falling back to the offscreen driver, and answers questions about
 * displays and dialogs. The outcome of the single start attempt is kept in three globals that the
 * other functions consult. Environment variables steer the driver choice, and init_video may set
 * them itself before it calls SDL. Listing the adapters starts video when needed, while the
 * remaining queries give a default answer until it runs.
 */
#include "platform/window/video.h"

#include <SDL.h>

#include <cstdlib>
#include <stdexcept>

namespace plat {
namespace {

// g_error holds the message of a failed start, which later init_video calls throw again.
bool g_tried = false;
bool g_ready = false;
std::string g_error;

bool env_set(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

} // namespace

void init_video()
{
    if (g_tried) {
        if (!g_ready)
            throw std::runtime_error(g_error);
        return;
    }
    // Set before the attempt, so that a failure is remembered too and not tried again.
    g_tried = true;
    // X11 keeps the window class name in WM_CLASS; the main window's class is
    // the one a second instance would look for.
    if (!env_set("SDL_VIDEO_X11_WMCLASS"))
        setenv("SDL_VIDEO_X11_WMCLASS", "tarvex win32", 1);
    // This has to precede SDL_InitSubSystem, which reads the variable to pick its driver.
    if (!env_set("SDL_VIDEODRIVER") && !env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY"))
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        // With DISPLAY naming a dead server and no driver set, the first start fails and the
        // second runs offscreen. A driver chosen by the user is overwritten as well; only if it
        // was already offscreen is there nothing else to try.
        g_error = SDL_GetError();
        // A display variable that names no reachable server: fall back to
        // the offscreen driver rather than give up.
        if (!env_set("SDL_VIDEODRIVER") || std::string(std::getenv("SDL_VIDEODRIVER")) != "offscreen") {
            setenv("SDL_VIDEODRIVER", "offscreen", 1);
            if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) {
                g_ready = true;
                return;
            }
            g_error = SDL_GetError();
        }
        throw std::runtime_error(g_error);
    }
    g_ready = true;
}

bool video_ready()
{
    return g_ready;
}

std::string video_driver()
{
    if (!g_ready)
        return {};
    const char* name = SDL_GetCurrentVideoDriver();
    return name ? name : "";
}

bool has_real_display()
{
    if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY"))
        return false;
    // Before the start only the environment can tell the driver. Afterwards SDL's answer counts,
    // so a fallback to offscreen gives false even though DISPLAY is set.
    std::string driver = g_ready
                             ? video_driver()
                             : std::string(env_set("SDL_VIDEODRIVER") ? std::getenv("SDL_VIDEODRIVER") : "");
    return driver != "offscreen" && driver != "dummy";
}

bool dialogs_enabled()
{
    return has_real_display() && !env_set("PELM_NO_DIALOGS");
}

std::vector<DisplayAdapter> list_display_adapters()
{
    init_video();
    std::vector<DisplayAdapter> adapters;
    std::string driver = video_driver();
    bool virtual_display = driver == "offscreen" || driver == "dummy";
    int displays = SDL_GetNumVideoDisplays();
    for (int d = 0; d < displays; ++d) {
        DisplayAdapter adapter;
        const char* name = SDL_GetDisplayName(d);
        adapter.name = name ? name : "";
        if (virtual_display || adapter.name.empty())
            adapter.name =
                virtual_display ? "Offscreen display " + std::to_string(d) : "Display " + std::to_string(d);
        adapter.driver = driver;
        int count = SDL_GetNumDisplayModes(d);
        for (int m = 0; m < count; ++m) {
            SDL_DisplayMode mode;
            // Modes that cannot be read or have no size are skipped; an unknown refresh rate is
            // entered as 60.
            if (SDL_GetDisplayMode(d, m, &mode) != 0 || mode.w <= 0 || mode.h <= 0)
                continue;
            adapter.modes.push_back(
                {float(mode.w), float(mode.h), mode.refresh_rate > 0 ? mode.refresh_rate : 60});
        }
        // When the list gave nothing usable, the current mode stands in as the only entry.
        if (adapter.modes.empty()) {
            SDL_DisplayMode mode;
            if (SDL_GetCurrentDisplayMode(d, &mode) == 0 && mode.w > 0 && mode.h > 0)
                adapter.modes.push_back(
                    {float(mode.w), float(mode.h), mode.refresh_rate > 0 ? mode.refresh_rate : 60});
        }
        if (adapter.modes.empty() && virtual_display) {
            // A display without a screen renders at any size: offer the
            // usual window sizes.
            static const int sizes[][2] = {{640, 480}, {800, 600}, {1024, 768}, {1280, 720}, {1920, 1080}};
            for (const auto& size : sizes)
                adapter.modes.push_back({float(size[0]), float(size[1]), 60});
        }
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

// A window whose display SDL cannot tell is treated as being on display 0.
int display_refresh_rate(void* sdl_window)
{
    if (!g_ready)
        return 60;
    int display = 0;
    if (sdl_window) {
        display = SDL_GetWindowDisplayIndex(static_cast<SDL_Window*>(sdl_window));
        if (display < 0)
            display = 0;
    }
    SDL_DisplayMode mode;
    if (SDL_GetCurrentDisplayMode(display, &mode) != 0 || mode.refresh_rate <= 0)
        return 60;
    return mode.refresh_rate;
}

} // namespace plat
