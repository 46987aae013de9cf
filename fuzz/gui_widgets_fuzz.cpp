// GUI widget definitions of every kind: buttons, layouts, bitmaps,
// rectangles, sprites, texts, videos, unit and model views, lines,
// polylines, tables and triggers, each read from a movie file with the
// elements it takes inside it (button states, layout records, table
// columns, sprite frames, video track lengths, material connections,
// slots and connections), then made by the movie's frames, shown, pressed
// and stepped (fuzz/support/gui_world.h).
//
// Input: the first byte chooses the widget kind most definitions of the
// movie are of (its low bits, modulo the number of kinds); the rest drives a
// writer of one movie: definitions of that kind (now and then of another)
// under a few shared names, then frames of actions on those names. With the
// first byte's high bit set the rest is a GUI file as it stands (the seeds
// of gui_movie serve here too). Any definition must be read or refused with
// an exception, never crash, hang or allocate without bound.
#include "fuzz/support/gui_world.h"
#include "fuzz/support/xml_grammar.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// One row of the grammar that widget() reads: the tag it opens and closes, the attributes that
// even bytes choose from, and the child elements.
struct WidgetKind
{
    const char* element;
    std::vector<const char*> attributes;
    // Child elements of the kind (besides slots and connections).
    std::vector<const char*> children;
};

// The row order is part of the input format: the entry point takes the first byte's low seven bits
// modulo the 13 rows, so 5 makes a text and 20 makes a unit (20 % 13 = 7). Inserting or moving a
// row changes what saved inputs mean. The table is built on the first call and the reference stays
// valid afterwards.
const std::vector<WidgetKind>& widget_kinds()
{
    static const std::vector<WidgetKind> kinds = {
        {"button",
         {"grid", "enabled", "repeat", "mode", "button", "uses"},
         {"start", "up", "down", "over", "disabled", "action"}},
        {"layout", {"size"}, {"object"}},
        {"bitmap", {"texture", "tile", "uv_rect", "uv_coordinates"}, {}},
        {"rect", {}, {}},
        {"sprite", {}, {"frame"}},
        {"text",
         {"text",        "text_id",   "font",   "wrap",           "word_wrap",   "wrap_width", "monospace",
          "kern",        "justified", "edit",   "erase_on_input", "multi_line",  "font_size",  "text_size",
          "text_size_x", "caret",     "filter", "password",       "line_height", "log_rows"},
         {}},
        {"video", {"video", "track_id", "size", "video_size", "volume", "loop"}, {"track_length", "place"}},
        {"unit", {"unit", "detach"}, {"connect_material"}},
        {"model", {"object"}, {}},
        {"line", {"line_width", "to"}, {}},
        {"polyline", {"line_width", "points", "closed"}, {}},
        {"table", {"rows", "columns", "visible_rows", "visible_columns", "row_height"}, {"column"}},
        {"trigger", {"type", "button", "always", "repeat"}, {"place", "emit", "goto_frame", "set_text"}},
    };
    return kinds;
}

// Odd bytes in widget() choose from these whatever the kind, and even bytes do too when the kind
// has no attributes of its own, as with rect.
const char* const common_attributes[] = {
    "name", "render_template", "alpha", "color", "gradient_alpha", "gradient_color",   "gradient",  "align",
    "at",   "rotation",        "scale", "size",  "track_mouse",    "mouse_visibility", "blend_mode"};

const char* const actions[] = {"place",         "set_text",      "set_bitmap",  "set_video",    "set_button",
                               "set_action",    "set_line",      "set_unit",    "remove",       "set_size",
                               "select_button", "scroll_table",  "connect",     "disconnect",   "set_slot",
                               "trigger_slot",  "emit",          "play",        "pause",        "rewind",
                               "goto_frame",    "play_to_frame", "sound",       "stop_sound",   "clone",
                               "callback",      "play_movie",    "tween_start", "tween_middle", "tween_end"};

// Drawn without regard to the action they land on, so an action also meets attributes meant for
// another.
const char* const action_attributes[] = {
    "object", "children_of", "at",       "size",       "scale",      "rotation", "color",     "alpha",
    "text",   "texture",     "to",       "frame",      "delta",      "number",   "name",      "signal",
    "slot",   "trigger",     "rows",     "cols",       "state",      "enabled",  "button",    "repeat",
    "video",  "volume",      "loop",     "unit",       "line_width", "axes",     "backwards", "cue",
    "bank",   "id",          "function", "parameter1", "object1",    "movie",    "mode",      "font_size",
    "wrap",   "edit",        "caret",    "material",   "track_mouse"};

// Names the definitions and actions share, so that actions find objects.
const char* const object_names[] = {"a", "b", "c", "d", "a.b", "b.a", "c.d", "__anon_1", "w"};

// value() hands these to any attribute, so a colour can land in a size and a word in a number. The
// list mixes plausible values with out-of-range, non-finite and unknown ones.
const char* const special_values[] = {"0 0 0",
                                      "0.5 0.5",
                                      "1 1",
                                      "-1 2",
                                      "0.1 0.1 0",
                                      "FFD040",
                                      "ff00ff80",
                                      "128 64 32",
                                      "top",
                                      "bottom",
                                      "left",
                                      "right",
                                      "center",
                                      "grow",
                                      "over",
                                      "up",
                                      "down",
                                      "toggle",
                                      "radio",
                                      "pressed",
                                      "released",
                                      "true",
                                      "false",
                                      "0",
                                      "1",
                                      "2",
                                      "-1",
                                      "100000",
                                      "demo_font",
                                      "missing_font",
                                      "data/gui/panel.tga",
                                      "data\\textures\\arrow",
                                      "a.bik",
                                      "script",
                                      "always",
                                      "enter",
                                      "a b up",
                                      "0,0 1,0 1,1",
                                      "0 0 1 1",
                                      "x y",
                                      "crate",
                                      "tank",
                                      "english",
                                      "all",
                                      "hello %s",
                                      "0123456789",
                                      "*",
                                      "additive",
                                      "1e30",
                                      "nan",
                                      "-0.5 -0.5",
                                      "0,0 0.5,1 1,0 0,0",
                                      "w",
                                      "mat",
                                      "diffuse"};

// Turns the bytes into one movie by letting each byte settle a choice or a count. Nesting has a
// fixed depth, because action() writes no children and nothing calls back into widget().
class WidgetMovieWriter
{
  public:
    // The bytes are borrowed, not copied, so they must outlive the writer. The kind must be below
    // widget_kinds().size(), because write() indexes the table with it unchecked.
    WidgetMovieWriter(const std::uint8_t* data, std::size_t size, std::size_t kind)
        : data_(data), size_(size), kind_(kind)
    {}

    // Writes the definitions first, then frames for as long as bytes remain. With no bytes at all
    // and kind 0 it still gives a closed movie holding one empty button named "a". The position is
    // not rewound, so a writer is good for one call.
    std::string write()
    {
        out_ = "<gui><movie name=\"w\"";
        if (next() % 4 == 0)
            out_ += " activate_button=\"" + value() + "\"";
        out_ += ">\n";
        const int definitions = 1 + next() % 5;
        // The size bound is tested between elements, not inside them, so the text can pass it by
        // what the element in progress still adds.
        for (int i = 0; i < definitions && out_.size() < fuzz::XmlGrammar::max_text; ++i) {
            // The first definition is of the chosen kind and reads no byte for that. Later ones
            // read a byte, and only a multiple of three draws a second byte for a kind from the
            // whole table.
            const std::size_t kind = i == 0 || next() % 3 != 0 ? kind_ : next() % widget_kinds().size();
            // Only the four undotted names are used here. A fifth definition wraps round to "a"
            // again, so two definitions can share a name.
            widget(widget_kinds()[kind], object_names[i % 4]);
        }
        // The loop ends because every frame reads at least the byte that decides on its name.
        while (at_ < size_ && out_.size() < fuzz::XmlGrammar::max_text) {
            out_ += "<frame";
            if (next() % 4 == 0)
                out_ += std::string(" name=\"") + object_names[next() % 4] + "\"";
            if (next() % 8 == 0)
                out_ += " skip=\"" + std::to_string(next() % 5) + "\"";
            out_ += ">";
            action_list(1 + next() % 4);
            out_ += "</frame>\n";
        }
        // Written even when the size bound stopped the loops, so the elements are closed either
        // way.
        out_ += "</movie></gui>\n";
        return out_;
    }

  private:
    // Past the end this gives 0 without moving, which lets an element cut short finish: counts
    // fall to their minimum and value() settles on the first object name.
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

    // N comes from the array itself, so a list can grow without a count to update. One byte makes
    // the choice, so entries past the 256th would not be reached.
    template <std::size_t N> const char* pick(const char* const (&list)[N]) { return list[next() % N]; }

    std::string value()
    {
        // One byte picks the source: shared names, special values, the grammar's edge values, or a
        // made-up list of numbers.
        switch (next() % 4) {
        case 0:
            return pick(object_names);
        case 1:
            return pick(special_values);
        case 2:
            return fuzz::xml_edge_values[next() %
                                         (sizeof fuzz::xml_edge_values / sizeof fuzz::xml_edge_values[0])];
        default: {
            std::string text;
            // One to six numbers from -8 to 23.875 in steps of an eighth, each cut to five
            // characters: byte 72 gives "1.000", byte 0 gives "-8.00" and byte 255 gives "23.87".
            const int count = 1 + next() % 6;
            for (int i = 0; i < count; ++i)
                text += (i ? " " : "") + std::to_string((int(next()) - 64) / 8.0f).substr(0, 5);
            return text;
        }
        }
    }

    // Escapes the three characters that would end or break a double-quoted value. The key is
    // written as it stands, so it must already be a valid attribute name.
    void attribute(const char* key)
    {
        std::string text;
        for (char c : value())
            text += c == '"'   ? std::string("&quot;")
                    : c == '&' ? std::string("&amp;")
                    : c == '<' ? std::string("&lt;")
                               : std::string(1, c);
        out_ += std::string(" ") + key + "=\"" + text + "\"";
    }

    void widget(const WidgetKind& kind, const char* name)
    {
        out_ += std::string("<") + kind.element + " name=\"" + name + "\"";
        const int count = next() % 8;
        for (int i = 0; i < count; ++i) {
            // One byte makes both choices: its parity picks the table and its half picks the
            // entry. For a button, 6 gives "mode" (entry 3 of its own) and 7 gives "color" (entry
            // 3 of the common ones).
            const std::uint8_t b = next();
            if (b % 2 == 0 && !kind.attributes.empty())
                attribute(kind.attributes[(b / 2) % kind.attributes.size()]);
            else
                attribute(
                    common_attributes[(b / 2) % (sizeof common_attributes / sizeof common_attributes[0])]);
        }
        out_ += ">";
        const int children = next() % 5;
        for (int i = 0; i < children; ++i) {
            const std::uint8_t b = next();
            // A multiple of four gives a slot or connection; otherwise the same byte indexes the
            // kind's children, so 9 on a button gives "over" (9 % 6 = 3). A kind without children
            // writes nothing for such a byte.
            if (b % 4 == 0)
                slot_or_connection();
            else if (!kind.children.empty())
                child(kind, kind.children[b % kind.children.size()]);
        }
        out_ += std::string("</") + kind.element + ">\n";
    }

    // Writes one of three shapes: a record with attributes only, a bare action, or an element
    // wrapping a list of actions.
    void child(const WidgetKind& kind, const char* element)
    {
        const std::string name = element;
        if (name == "object" || name == "column" || name == "track_length" || name == "connect_material") {
            // All four record elements draw from this one list, so a column can get a layout's
            // keys and the other way round.
            static const std::vector<const char*> record_keys = {
                "object", "at",       "size",  "scale", "at2",         "size2",
                "scale2", "x",        "y",     "width", "language",    "track_id",
                "length", "material", "color", "alpha", "start_color", "start_alpha"};
            out_ += "<" + name;
            const int count = 1 + next() % 5;
            for (int i = 0; i < count; ++i)
                attribute(record_keys[next() % record_keys.size()]);
            out_ += "/>";
            return;
        }
        // Here the child's name is dropped and action() draws its own from the full list. A
        // video's "track_length" has already been written as a record above, so only its "place"
        // comes this way.
        if (std::string(kind.element) == "trigger" || std::string(kind.element) == "video") {
            action();
            return;
        }
        // Button states and sprite frames hold actions.
        out_ += "<" + name + ">";
        action_list(1 + next() % 3);
        out_ += "</" + name + ">";
    }

    // An even byte writes a connection with its three attributes. Otherwise it writes a slot,
    // which either names a trigger or holds one or two actions of its own.
    void slot_or_connection()
    {
        if (next() % 2 == 0) {
            out_ += "<connect";
            attribute("signal");
            attribute("to");
            attribute("slot");
            out_ += "/>";
            return;
        }
        out_ += "<slot";
        attribute("name");
        if (next() % 2 == 0) {
            attribute("trigger");
            out_ += "/>";
            return;
        }
        out_ += ">";
        action_list(1 + next() % 2);
        out_ += "</slot>";
    }

    // May write fewer than asked, even none, once the text has reached its bound; the caller still
    // closes its element.
    void action_list(int count)
    {
        for (int i = 0; i < count && out_.size() < fuzz::XmlGrammar::max_text; ++i)
            action();
    }

    // The object comes from the shared names, dotted paths included, so it can hit a definition or
    // miss. Up to four further attributes follow.
    void action()
    {
        out_ += std::string("<") + pick(actions);
        out_ += std::string(" object=\"") + pick(object_names) + "\"";
        const int count = next() % 5;
        for (int i = 0; i < count; ++i)
            attribute(pick(action_attributes));
        out_ += "/>";
    }

    const std::uint8_t* data_;
    std::size_t size_;
    // Index of the next unread byte. Only next() moves it, and never past size_.
    std::size_t at_ = 0;
    std::size_t kind_;
    std::string out_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The first byte is read below, so an empty input has to leave here.
    if (size == 0 || size > fuzz::max_xml_input)
        return 0;
    // Made on the first input that gets this far and kept for the life of the process, so later
    // inputs share it and do not pay for its setup.
    static fuzz::GuiFuzzWorld* const world = new fuzz::GuiFuzzWorld();
    const std::string text =
        (data[0] & 0x80) != 0
            ? std::string(reinterpret_cast<const char*>(data + 1), size - 1)
            : WidgetMovieWriter(data + 1, size - 1, (data[0] & 0x7f) % widget_kinds().size()).write();
    // The whole first byte goes to play(), so the byte that chose the kind or the raw form is also
    // what play() is given.
    if (world->load(text))
        world->play(data[0]);
    return 0;
}
