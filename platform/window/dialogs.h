#pragma once
// Message boxes and the error box. Both always write their caption and text to
// standard error; a modal dialog is shown only where dialogs_enabled() holds.

#include <string>

namespace plat {

// A box with one OK button; returns when it is closed (at once when no dialog
// is shown). The owner may be null.
void show_message_box(const std::string& caption, const std::string& text, void* owner_sdl_window = nullptr);

// A modal box showing a (long, many-line) report with an OK button; returns
// when the user closes it (at once when no dialog is shown).
void show_text_box(const std::string& title, const std::string& text, void* owner_sdl_window = nullptr);

} // namespace plat
