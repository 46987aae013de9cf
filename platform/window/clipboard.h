#pragma once
// The system clipboard's text (UTF-8). Without a video subsystem the text is
// kept in the process, so that a set followed by a get still round-trips.

#include <string>

namespace plat {

std::string get_clipboard_text();
void set_clipboard_text(const std::string& text);

} // namespace plat
