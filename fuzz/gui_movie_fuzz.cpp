// GUI movie files, read as the application reads the context's `gui` path
// into the definition database, then every movie of the file played on a
// workspace for a few frames with its objects shown, buttons pressed and the
// pointer moved (fuzz/support/gui_world.h).
//
// Input: the first byte's high bit says whether the rest is the file itself
// (seeds from the demo and the tests) or drives the grammar
// (fuzz/support/xml_grammar.h) over the file's element and attribute names.
// Any file must be read or refused, and any movie play, never crash, hang,
// recurse without bound or allocate without bound; an error leaves the
// reader or a frame as an exception, as the application would report it.
// The widget definitions are fuzzed one kind at a time by gui_widgets.
#include "fuzz/support/gui_world.h"
#include "fuzz/support/xml_grammar.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

const fuzz::XmlVocabulary gui_words{
    "gui",
    {"movie",      "frame",         "texture",
     "bitmap",     "rect",          "text",
     "button",     "trigger",       "line",
     "sprite",     "layout",        "table",
     "polyline",   "video",         "model",
     "unit",       "place",         "remove",
     "goto_frame", "play_to_frame", "set_text",
     "set_bitmap", "set_button",    "set_action",
     "emit",       "connect",       "play_movie",
     "callback",   "sound",         "column",
     "object",     "track_length",  "connect_material",
     "up",         "down",          "over",
     "action",     "start",         "label",
     "signal",     "scroll_table",  "tween_start",
     "tween_end",  "xi:include"},
    {"name",         "object",     "at",        "size",       "scale",
     "rotation",     "color",      "alpha",     "align",      "texture",
     "text",         "font",       "font_size", "to",         "frame",
     "number",       "label",      "trigger",   "button",     "mode",
     "repeat",       "always",     "type",      "rows",       "columns",
     "width",        "points",     "closed",    "video",      "loop",
     "unit",         "signal",     "slot",      "connect",    "delta",
     "movie",        "uv_rect",    "tile",      "line_width", "activate_button",
     "visible_rows", "row_height", "grid",      "path"},
    {"hud",
     "m",
     "line",
     "b",
     "t",
     "demo_font",
     "data/gui/panel.tga",
     "data\\textures\\arrow",
     "0 0 0",
     "0.5 0.5",
     "1 1",
     "FFD040",
     "0",
     "1",
     "2",
     "a",
     "up",
     "down",
     "enter",
     "toggle",
     "true",
     "false",
     "left",
     "right",
     "center",
     "pressed",
     "released",
     "crate",
     "0 0 1 1",
     "0,0 1,1 0,1"}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > fuzz::max_xml_input)
        return 0;
    static fuzz::GuiFuzzWorld* const world = new fuzz::GuiFuzzWorld();
    const std::string text = fuzz::xml_text(data + 1, size - 1, (data[0] & 0x80) != 0, gui_words);
    if (world->load(text))
        world->play(data[0]);
    return 0;
}
