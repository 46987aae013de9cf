#pragma once
// The program's main window over SDL2: created hidden with an OpenGL-capable
// surface, moved, sized, shown; its events are handed out as plain records.

#include <functional>
#include <string>

namespace plat {

struct WindowEvent
{
    enum class Kind
    {
        text,       // typed text, UTF-8 in `text`
        key,        // a named special key in `key`
        close,      // the user asks to close the window
        activation, // the window gained or lost the focus
        moved,      // new position in x, y
        resized     // new client size in x (width), y (height)
    };
    enum class Key
    {
        none,
        left,
        up,
        right,
        down,
        backspace,
        enter,
        tab,
        escape
    };
    Kind kind = Kind::text;
    Key key = Key::none;
    std::string text;
    int x = 0;
    int y = 0;
};

// The size of the usable desktop area (the first display's bounds).
void desktop_size(int& width, int& height);

class Window
{
  public:
    // Creates the window, hidden, at (x, y) with the given client size.
    // Throws std::runtime_error when the window cannot be made.
    Window(const std::string& title, int x, int y, int width, int height);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    void move(int x, int y);
    void set_client_size(int width, int height);
    void position(int& x, int& y) const;
    void outer_size(int& width, int& height) const;
    void show(bool visible);
    void focus();
    void minimize();
    void set_icon(const unsigned char* bgra, int width, int height);
    // Fills the client area with black and shows it.
    void paint_black();

    // The SDL window (SDL_Window*), for dialogs and the render device.
    void* native() const { return window_; }

    // Hands every waiting event of the process to the sink, in arrival order.
    static void pump(const std::function<void(const WindowEvent&)>& sink);

  private:
    void* window_ = nullptr;
};

// A borderless, always-on-top window showing one picture, centred on the
// screen. Drawn once when it is made.
class SplashWindow
{
  public:
    // bgra: width x height pixels, 4 bytes each (blue, green, red, alpha).
    // A window that cannot be made leaves the splash absent, silently.
    SplashWindow(const std::string& title, const unsigned char* bgra, int width, int height);
    ~SplashWindow();
    SplashWindow(const SplashWindow&) = delete;
    SplashWindow& operator=(const SplashWindow&) = delete;

    bool shown() const { return window_ != nullptr; }

  private:
    void* window_ = nullptr;
};

} // namespace plat
