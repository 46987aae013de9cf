/*
 * Wraps SDL windows: the main window, a splash window and the event loop that turns SDL events
 * into WindowEvent records. Both constructors start video through init_video, but the main window
 * reports failure by throwing, while the splash just stays without a window. Each object owns its
 * SDL window and destroys it. The event pump is static and reads the queue of the whole process,
 * so it does not tell from which window an event came.
 */
#include "platform/window/window.h"

#include "platform/window/video.h"

#include <SDL.h>

#include <stdexcept>

namespace plat {
namespace {

SDL_Window* sdl(void* window)
{
    return static_cast<SDL_Window*>(window);
}

// The surface borrows the pixels without copying them, so `bgra` must outlive it. Rows are tightly
// packed: a 32 pixel wide icon has 128 bytes per row.
SDL_Surface* surface_from_bgra(const unsigned char* bgra, int width, int height)
{
    // SDL's ARGB8888 is B, G, R, A in memory on a little-endian machine.
    return SDL_CreateRGBSurfaceWithFormatFrom(const_cast<unsigned char*>(bgra), width, height, 32, width * 4,
                                              SDL_PIXELFORMAT_ARGB8888);
}

} // namespace

void desktop_size(int& width, int& height)
{
    // These values remain when video is not running or SDL knows no bounds.
    width = 640;
    height = 480;
    if (!video_ready())
        return;
    SDL_Rect bounds;
    // The usable area leaves out panels and docks; the full bounds are the second choice.
    if (SDL_GetDisplayUsableBounds(0, &bounds) == 0 || SDL_GetDisplayBounds(0, &bounds) == 0) {
        width = bounds.w;
        height = bounds.h;
    }
}

// Sizes below 1 are raised to 1 in both attempts. When the second fails too, the constructor
// throws with no window left to free.
Window::Window(const std::string& title, int x, int y, int width, int height)
{
    init_video();
    SDL_Window* window = SDL_CreateWindow(title.c_str(), x, y, width > 0 ? width : 1, height > 0 ? height : 1,
                                          SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!window) {
        // Some drivers have no OpenGL; a plain window still serves the shell.
        window = SDL_CreateWindow(title.c_str(), x, y, width > 0 ? width : 1, height > 0 ? height : 1,
                                  SDL_WINDOW_HIDDEN);
    }
    if (!window)
        throw std::runtime_error(std::string("Cannot create the main window: ") + SDL_GetError());
    window_ = window;
}

Window::~Window()
{
    if (window_)
        SDL_DestroyWindow(sdl(window_));
}

void Window::move(int x, int y)
{
    SDL_SetWindowPosition(sdl(window_), x, y);
}

void Window::set_client_size(int width, int height)
{
    SDL_SetWindowSize(sdl(window_), width > 0 ? width : 1, height > 0 ? height : 1);
}

void Window::position(int& x, int& y) const
{
    SDL_GetWindowPosition(sdl(window_), &x, &y);
}

// Adds the frame to the client size: 800x600 with borders of 2 left, 2 right, 30 top and 2 bottom
// gives 804x632. Where the driver cannot tell the borders, the client size is the answer.
void Window::outer_size(int& width, int& height) const
{
    int top = 0, left = 0, bottom = 0, right = 0;
    SDL_GetWindowSize(sdl(window_), &width, &height);
    if (SDL_GetWindowBordersSize(sdl(window_), &top, &left, &bottom, &right) == 0) {
        width += left + right;
        height += top + bottom;
    }
}

void Window::show(bool visible)
{
    if (visible)
        SDL_ShowWindow(sdl(window_));
    else
        SDL_HideWindow(sdl(window_));
}

void Window::focus()
{
    SDL_RaiseWindow(sdl(window_));
}

void Window::minimize()
{
    SDL_MinimizeWindow(sdl(window_));
}

void Window::set_icon(const unsigned char* bgra, int width, int height)
{
    SDL_Surface* icon = surface_from_bgra(bgra, width, height);
    if (icon) {
        // SDL keeps its own copy of the icon, so the surface can be freed here and the caller's
        // pixels need not stay.
        SDL_SetWindowIcon(sdl(window_), icon);
        SDL_FreeSurface(icon);
    }
}

void Window::paint_black()
{
    // A window made for OpenGL has no software surface on every driver; the
    // render device paints it then.
    SDL_Surface* surface = SDL_GetWindowSurface(sdl(window_));
    if (!surface) {
        // Drops the message of this expected failure, so that a later SDL_GetError does not report
        // it.
        SDL_ClearError();
        return;
    }
    SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 0, 0, 0));
    SDL_UpdateWindowSurface(sdl(window_));
}

// Runs until the queue is empty, calling the sink synchronously with a fresh record for each event
// it translates. Other events are taken from the queue and dropped.
void Window::pump(const std::function<void(const WindowEvent&)>& sink)
{
    if (!video_ready())
        return;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        WindowEvent out;
        switch (event.type) {
        // By default SDL also sends a quit event after the last window's close request, so the
        // sink may receive `close` twice for one click.
        case SDL_QUIT:
            out.kind = WindowEvent::Kind::close;
            sink(out);
            break;
        case SDL_TEXTINPUT:
            out.kind = WindowEvent::Kind::text;
            // Copied into the record's own string, as the next poll overwrites `event`.
            out.text = event.text.text;
            sink(out);
            break;
        case SDL_KEYDOWN: {
            out.kind = WindowEvent::Kind::key;
            // Keys not listed leave `key` at none and are dropped below; typed characters arrive
            // through SDL_TEXTINPUT instead. Auto-repeat is not filtered, so a held arrow key
            // reaches the sink repeatedly.
            switch (event.key.keysym.sym) {
            case SDLK_LEFT:
                out.key = WindowEvent::Key::left;
                break;
            case SDLK_UP:
                out.key = WindowEvent::Key::up;
                break;
            case SDLK_RIGHT:
                out.key = WindowEvent::Key::right;
                break;
            case SDLK_DOWN:
                out.key = WindowEvent::Key::down;
                break;
            case SDLK_BACKSPACE:
                out.key = WindowEvent::Key::backspace;
                break;
            case SDLK_RETURN:
            case SDLK_KP_ENTER:
                out.key = WindowEvent::Key::enter;
                break;
            case SDLK_TAB:
                out.key = WindowEvent::Key::tab;
                break;
            case SDLK_ESCAPE:
                out.key = WindowEvent::Key::escape;
                break;
            default:
                break;
            }
            if (out.key != WindowEvent::Key::none)
                sink(out);
            break;
        }
        case SDL_WINDOWEVENT:
            switch (event.window.event) {
            case SDL_WINDOWEVENT_CLOSE:
                out.kind = WindowEvent::Kind::close;
                sink(out);
                break;
            // Gain and loss give the same record, so the sink cannot tell from it which one
            // happened.
            case SDL_WINDOWEVENT_FOCUS_GAINED:
            case SDL_WINDOWEVENT_FOCUS_LOST:
                out.kind = WindowEvent::Kind::activation;
                sink(out);
                break;
            case SDL_WINDOWEVENT_MOVED:
                out.kind = WindowEvent::Kind::moved;
                out.x = event.window.data1;
                out.y = event.window.data2;
                sink(out);
                break;
            // SDL sends this for size changes made by the program as well as by the user, so
            // set_client_size can lead to a `resized` record too.
            case SDL_WINDOWEVENT_SIZE_CHANGED:
                out.kind = WindowEvent::Kind::resized;
                out.x = event.window.data1;
                out.y = event.window.data2;
                sink(out);
                break;
            default:
                break;
            }
            break;
        default:
            break;
        }
    }
}

SplashWindow::SplashWindow(const std::string& title, const unsigned char* bgra, int width, int height)
{
    // A failed start of video is swallowed here: window_ stays null and shown() answers false.
    try {
        init_video();
    } catch (const std::exception&) {
        return;
    }
    int screen_w = 0, screen_h = 0;
    SDL_Rect bounds;
    if (SDL_GetDisplayBounds(0, &bounds) == 0) {
        screen_w = bounds.w;
        screen_h = bounds.h;
    }
    // Centring halves the space left over: a 640x480 picture on a 1920x1080 screen goes to (640,
    // 300).
    SDL_Window* window =
        SDL_CreateWindow(title.c_str(), (screen_w - width) / 2, (screen_h - height) / 2, width, height,
                         SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALWAYS_ON_TOP | SDL_WINDOW_SKIP_TASKBAR);
    if (!window)
        return;
    // Stored before the drawing, so the destructor closes the window even if the picture could not
    // be painted.
    window_ = window;
    // This surface belongs to the window and must not be freed; only `picture` is released below.
    SDL_Surface* target = SDL_GetWindowSurface(window);
    SDL_Surface* picture = surface_from_bgra(bgra, width, height);
    if (target && picture) {
        SDL_BlitSurface(picture, nullptr, target, nullptr);
        SDL_UpdateWindowSurface(window);
    }
    if (picture)
        SDL_FreeSurface(picture);
}

SplashWindow::~SplashWindow()
{
    if (window_)
        SDL_DestroyWindow(sdl(window_));
}

} // namespace plat
