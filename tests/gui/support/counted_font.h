// A font that counts the live fonts of its kind, for tests that hold fonts
// where the font's type is only declared.
#pragma once

namespace tvx {
class Font;
} // namespace tvx

namespace gui_test {

// A new font that adds one to `alive` while it lives.
tvx::Font* make_counted_font(int& alive);

} // namespace gui_test
