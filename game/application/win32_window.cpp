/*
 * Turns platform events into plain fields and queues that the frame step can poll. pump_messages
 * passes events to handle_event and then looks for a stop request, which takes the same close path
 * as a user's close event. Text and key names pile up between frames until a take call removes
 * them. The position and size fields are written both by the methods here and by moved and resized
 * events, so they hold whichever came last.
 */
#include "application/win32_window.h"

#include "application/resources.h"
#include "platform/system/stop_signals.h"
#include "platform/window/video.h"
#include "platform/window/window.h"

namespace tvx {

Win32Window::Win32Window(const std::string& title, int client_width, int client_height)
    : width(client_width), height(client_height)
{
    // The video system is started before the desktop is measured and the window is made.
    plat::init_video();
    int desktop_w = 0, desktop_h = 0;
    plat::desktop_size(desktop_w, desktop_h);
    // A 1920 wide desktop and a 1280 wide client area give x = 320. A client area as large as the
    // desktop or larger gives 0, so the top left corner stays on the desktop. The frame is not
    // counted here; center() measures it.
    x = desktop_w > client_width ? (desktop_w - client_width) / 2 : 0;
    y = desktop_h > client_height ? (desktop_h - client_height) / 2 : 0;
    window_ = std::make_unique<plat::Window>(title, x, y, client_width, client_height);
    focus();
}

Win32Window::~Win32Window() = default;

void Win32Window::set_icon(int resource_id)
{
    // When no bitmap is found for the id, the icon stays as it was.
    if (const ResourceBitmap* icon = load_bitmap_resource(resource_id))
        window_->set_icon(icon->bgra.data(), icon->width, icon->height);
}

void Win32Window::center()
{
    int desktop_w = 0, desktop_h = 0, outer_w = 0, outer_h = 0;
    plat::desktop_size(desktop_w, desktop_h);
    window_->outer_size(outer_w, outer_h);
    // Uses the outer size, frame included: 1920 against 1296 gives 312. A window larger than the
    // desktop goes to 0, not to a negative position.
    x = desktop_w - outer_w > 0 ? (desktop_w - outer_w) / 2 : 0;
    y = desktop_h - outer_h > 0 ? (desktop_h - outer_h) / 2 : 0;
    window_->move(x, y);
}

void Win32Window::set_client_size(int new_width, int new_height)
{
    // The fields change at once, so callers need not wait for a resized event.
    width = new_width;
    height = new_height;
    window_->set_client_size(new_width, new_height);
}

void Win32Window::focus()
{
    window_->focus();
}

void Win32Window::show(bool visible)
{
    window_->show(visible);
    if (visible)
        paint();
}

int Win32Window::refresh_rate() const
{
    return plat::display_refresh_rate(window_->native());
}

void Win32Window::pump_messages()
{
    plat::Window::pump([this](const plat::WindowEvent& event) { handle_event(event); });
    // Comes after the events, so a stop request shows in the closed flag when this call returns.
    follow_stop_request();
}

bool Win32Window::follow_stop_request()
{
    if (!plat::stop_requested())
        return false;
    // Once the window is closed, a request that still stands does not send another close, but the
    // answer remains true.
    if (!closed) {
        plat::WindowEvent close;
        close.kind = plat::WindowEvent::Kind::close;
        handle_event(close);
    }
    return true;
}

void Win32Window::paint()
{
    window_->paint_black();
}

std::string Win32Window::take_typed_text()
{
    // The swap leaves the member empty, so no text is handed out twice.
    std::string text;
    text.swap(typed_text_);
    return text;
}

script::idstring Win32Window::take_key()
{
    if (keys_.empty())
        return {};
    script::idstring key = keys_.front();
    keys_.pop_front();
    return key;
}

void Win32Window::handle_event(const plat::WindowEvent& event)
{
    using Kind = plat::WindowEvent::Kind;
    using Key = plat::WindowEvent::Key;
    switch (event.kind) {
    case Kind::text:
        typed_text_ += event.text;
        break;
    case Kind::key: {
        const char* name = nullptr;
        switch (event.key) {
        case Key::left:
            name = "left";
            break;
        case Key::up:
            name = "up";
            break;
        case Key::right:
            name = "right";
            break;
        case Key::down:
            name = "down";
            break;
        // Backspace is queued under the name "delete".
        case Key::backspace:
            name = "delete";
            break;
        case Key::enter:
            name = "enter";
            break;
        case Key::tab:
            name = "tab";
            break;
        case Key::escape:
            name = "escape";
            break;
        case Key::none:
            break;
        }
        // Keys without a name in the switch are dropped and never reach the queue.
        if (name)
            keys_.push_back(script::idstring(name));
        break;
    }
    case Kind::close:
        // Closing only hides the window; the frame step sees the flag next.
        if (window_)
            window_->show(false);
        closed = true;
        break;
    case Kind::activation:
        // Tells only that activation changed, not in which direction. It stays set until its
        // reader clears it.
        activation_changed = true;
        break;
    case Kind::moved:
        x = event.x;
        y = event.y;
        break;
    case Kind::resized:
        width = event.x;
        height = event.y;
        break;
    }
}

void* Win32Window::handle() const
{
    return window_ ? window_->native() : nullptr;
}

} // namespace tvx
