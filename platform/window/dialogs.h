#pragma once
// Message boxes and the error box. Both always write their caption and text to
// standard error; a modal dialog is shown only where dialogs_enabled() holds.
// A dialog that the system cannot show (SDL's X11 box needs the X server's
// core fonts, else it tries zenity) is tried once more without its owner
// window, and when that fails too standard error says so and why.

#include <functional>
#include <string>

namespace plat {

// A box with one OK button; returns when it is closed (at once when no dialog
// is shown). The owner may be null.
void show_message_box(const std::string& caption, const std::string& text, void* owner_sdl_window = nullptr);

// A modal box showing a (long, many-line) report with an OK button; returns
// when the user closes it (at once when no dialog is shown).
void show_text_box(const std::string& title, const std::string& text, void* owner_sdl_window = nullptr);

// One modal dialog to put on the screen.
struct DialogRequest
{
    std::string caption;
    std::string text;
    void* owner_sdl_window = nullptr;
    bool error = false; // the error box (else an information box)
};

// Puts a dialog on the screen and returns when it is closed: answers an
// empty text when it was shown, else why it could not be shown.
using DialogShower = std::function<std::string(const DialogRequest& request)>;

// Shows SDL's message box.
std::string show_sdl_dialog(const DialogRequest& request);

// Takes an SDL window off the screen.
void hide_sdl_window(void* window);

// What both boxes do, with the decision and the shower given: the caption and
// text go to standard error; where `enabled`, the dialog is shown, again
// without its owner when it could not be shown with it, and a dialog that
// could not be shown at all is reported on standard error. Before an error box
// is tried, its owner window is handed to `hide_owner` (when given).
void show_dialog(const DialogRequest& request, bool enabled, const DialogShower& shower,
                 const std::function<void(void*)>& hide_owner = {});

} // namespace plat
