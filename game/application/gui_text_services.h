#pragma once
// What the GUI's texts take from the application: the typed text and
// editing key of the frame (from the input singleton) and the localised
// texts of text ids (from the localizer). Installed once at start-up.

namespace tvx {

// Makes editable GUI texts read the input singleton's typed text and edit
// key (nothing while there is no input) and text ids go through the
// localizer.
void install_gui_text_services();

} // namespace tvx
