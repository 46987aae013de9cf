#pragma once
// What the GUI's texts take from the application: the typed text and
// editing key of the frame (from the application's input) and the localised
// texts of text ids (from its localizer). Installed at start-up and taken
// back when the application goes.
#include <functional>

namespace tvx {

class Input;
class Localizer;

// Makes editable GUI texts read the typed text and edit key of the input
// that `input` answers (nothing while it answers null) and text ids go
// through the localizer, which must outlive the installation.
void install_gui_text_services(std::function<Input*()> input, Localizer& localizer);
// Leaves GUI texts without typed text and without localised texts.
void uninstall_gui_text_services();

} // namespace tvx
