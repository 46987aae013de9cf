#pragma once
// The program's one main window. Platform events become plain state: position,
// client size, a closed flag (set when the user closes the window, never
// cleared), an activation-changed flag, the text typed since it was last taken
// (UTF-8) and a queue of named special keys ("left", "up", "right", "down",
// "delete", "enter", "tab", "escape"). The frame step takes all the text and at
// most one key per frame.

#include "script/strings/id_string.h"

#include <deque>
#include <memory>
#include <string>

namespace plat {
class Window;
struct WindowEvent;
} // namespace plat

namespace tvx {

class Win32Window
{
  public:
    // Creates the window hidden, centred on the desktop with the given client
    // size. Throws std::runtime_error when the window system cannot start.
    Win32Window(const std::string& title, int client_width, int client_height);
    ~Win32Window();
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    static const char* class_name() { return "tarvex win32"; }

    void set_icon(int resource_id);
    void center();
    void set_client_size(int width, int height);
    void focus();
    void show(bool visible);
    int refresh_rate() const;
    void pump_messages();
    // An interrupt or termination request from outside closes the window as
    // the player would; true once one has come in. pump_messages asks it;
    // work that may go on for long without pumping asks it too.
    bool follow_stop_request();
    void paint();

    // Typed text since the last call (emptied).
    std::string take_typed_text();
    // The oldest queued key name (removed); the empty idstring when none.
    script::idstring take_key();

    // Handles one platform event (pump_messages calls it; tests feed it).
    void handle_event(const plat::WindowEvent& event);

    // The SDL window, for dialogs and the render device; null when none.
    void* handle() const;

    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool closed = false;
    bool activation_changed = false;

  private:
    std::unique_ptr<plat::Window> window_;
    std::string typed_text_;
    std::deque<script::idstring> keys_;
};

} // namespace tvx
