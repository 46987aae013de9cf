/*
 * Implements an editable text widget over a workspace text object, with the UTF-8 helpers it edits
 * with and two process-wide hooks, one supplying typed input and one turning a text id into a
 * string. A definition reads its parameters from XML and creates widgets, whose constructor copies
 * them in mostly through the setters. Each update first brings the font in line with the
 * definition database, then, in edit mode, applies typed characters, handles one edit key and
 * places the caret. Signals and caret calls may destroy the widget, so the editing code holds a
 * weak reference to itself and stops once that is empty.
 */
#include "gui/text.h"

#include "gui/gui_definitions.h"
#include "gui/namespace.h"
#include "script/member_factory.h"
#include "utility/xml_node.h"

#include <cmath>

namespace gui {

using tvx::script::idstring;

namespace {

// Not owned: the source must outlive its use here or be replaced first. While it is null, an
// edited text sees no typed text and no key.
TextInputSource* text_widget_input_source = nullptr;

// A function-local static is built on first use, so a localizer can be set during static
// initialisation elsewhere, whatever the order.
TextLocalizer& text_widget_localizer()
{
    static TextLocalizer localizer;
    return localizer;
}

// Bytes of the UTF-8 character at `at` by its lead byte, cut at the end of
// the text; a stray continuation byte counts alone.
std::size_t text_widget_character_length(const std::string& text, std::size_t at)
{
    // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and
    // would all pass as one-byte characters.
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    // Four stands for every lead from 0xF0 up, even 0xF8 to 0xFF, which start no valid character;
    // drop_last_character excludes those itself.
    std::size_t length = 4;
    if (lead < 0x80 || (lead >= 0x80 && lead < 0xC0))
        length = 1;
    else if (lead < 0xE0)
        length = 2;
    else if (lead < 0xF0)
        length = 3;
    // Needs `at` inside the text. The result is then at least 1, which keeps the loops that step
    // by it moving; a three-byte lead in the last position gives 1.
    return std::min(length, text.size() - at);
}

} // namespace

void set_text_input_source(TextInputSource* source)
{
    text_widget_input_source = source;
}

TextInputSource* text_input_source()
{
    return text_widget_input_source;
}

// An empty localizer is accepted: localized_text then answers an empty string for every key.
void set_text_localizer(TextLocalizer localizer)
{
    text_widget_localizer() = std::move(localizer);
}

std::string localized_text(idstring key)
{
    const TextLocalizer& localizer = text_widget_localizer();
    return localizer ? localizer(key) : std::string();
}

void set_text_line_height(tvx::WorkspaceText& text, float height)
{
    // Rounds a pixel font's line height to a whole number of 1/size.x steps. With size.x 16, a
    // height of 1.3 gives 20.8, becomes 21 and is stored as 1.3125.
    if (text.uses_pixel_font())
        height = std::trunc(height * text.size.x + 0.5f) / text.size.x;
    text.line_height = height;
    text.layout_dirty = true;
}

void drop_last_character(std::string& text)
{
    if (text.empty())
        return;
    // Walk back over at most three continuation bytes to a lead byte whose
    // sequence ends exactly at the end of the text.
    const std::size_t last = text.size() - 1;
    // `back` counts the continuation bytes passed so far. For a text ending in C3 A9, back 0 skips
    // A9 and back 1 finds the lead C3, whose length 2 equals back + 1, so both bytes go.
    for (std::size_t back = 0; back < 4 && back <= last; ++back) {
        const std::size_t at = last - back;
        const unsigned char byte = static_cast<unsigned char>(text[at]);
        if ((byte & 0xC0) == 0x80)
            continue;
        // The length is cut at the end of the text, so an unfinished sequence such as E2 82 also
        // matches here and is removed as a whole.
        if (text_widget_character_length(text, at) == back + 1 && byte >= 0xC0 && byte < 0xF8) {
            text.erase(at);
            return;
        }
        break;
    }
    // Reached for ASCII, stray continuation bytes and leads that do not fit: one byte goes, so a
    // text that is not empty always gets shorter.
    text.erase(last);
}

// The filter is a list of permitted characters, and an empty one permits everything. Typed
// characters keep their order, and those not listed are dropped.
std::string filter_typed_text(const std::string& typed, const std::string& filter)
{
    if (filter.empty())
        return typed;
    std::string passed;
    for (std::size_t at = 0; at < typed.size();) {
        const std::size_t length = text_widget_character_length(typed, at);
        for (std::size_t f = 0; f < filter.size();) {
            const std::size_t filter_length = text_widget_character_length(filter, f);
            // The filter character's bytes, all present in the typed one.
            if (filter_length <= length && typed.compare(at, filter_length, filter, f, filter_length) == 0) {
                // Leaving the inner loop at the first match keeps a character listed twice in the
                // filter from being added twice.
                passed.append(typed, at, length);
                break;
            }
            f += filter_length;
        }
        at += length;
    }
    return passed;
}

// ---------------------------------------------------------------- definition

void TextDefinition::parse(const tvx::XMLNode& element)
{
    ObjectDefinition::parse(element);
    element.read_string_parameter(text, "text");
    element.read_idstring_parameter(text_id, "text_id");
    element.read_idstring_parameter(font, "font");
    element.read_bool_parameter(wrap, "wrap");
    element.read_bool_parameter(word_wrap, "word_wrap");
    element.read_float_parameter(wrap_width, "wrap_width");
    element.read_float_parameter(monospace, "monospace");
    element.read_float_parameter(kern, "kern");
    element.read_bool_parameter(justified, "justified");
    element.read_bool_parameter(edit, "edit");
    element.read_bool_parameter(erase_on_input, "erase_on_input");
    element.read_bool_parameter(multi_line, "multi_line");
    // The first size parameter present wins, in the order font_size, text_size, text_size_x, and
    // sets the mode. With none of them, the mode keeps its earlier value.
    if (element.read_parsed_parameter(text_size, "font_size")) {
        size_mode = 0;
    } else if (element.read_parsed_parameter(text_size, "text_size")) {
        size_mode = 1;
    } else if (element.read_float_parameter(text_size.x, "text_size_x")) {
        size_mode = 2;
    }
    element.read_string_parameter(caret, "caret");
    element.read_string_parameter(filter, "filter");
    element.read_bool_parameter(password, "password");
    element.read_float_parameter(line_height, "line_height");
    element.read_int_parameter(log_rows, "log_rows");
}

void TextDefinition::preload()
{
    if (!font.empty())
        resources().get_font(font);
}

Object* TextDefinition::create(idstring type, NamespaceElement* parent, idstring name)
{
    return new Text(type, parent, *this, name);
}

// ---------------------------------------------------------------- widget

Text::Text(idstring type, NamespaceElement* parent, const TextDefinition& d, idstring name)
    : ScriptBound(type, parent, &text_, name), database_(d.resources())
{
    // A text id takes precedence over literal text, even if it resolves to an empty string. No
    // signal is emitted during construction.
    if (!d.text_id.empty())
        assign_text(localized_text(d.text_id), false);
    else if (d.text != text_.text)
        text_.set_text(d.text);
    set_font(d.font);
    set_wrap(d.wrap);
    set_word_wrap(d.word_wrap);
    set_wrap_width(d.wrap_width);
    set_monospace(d.monospace);
    text_.kern = d.kern;
    set_justified(d.justified);
    set_caret(d.caret);
    set_multi_line(d.multi_line);
    set_password(d.password);
    set_text_line_height(text_, d.line_height);
    set_log_rows(d.log_rows);
    // Stored directly instead of through set_edit, so construction emits no "focus" signal.
    edit_ = d.edit;
    focus_changed_ = true;
    erase_on_input_ = d.erase_on_input;
    filter_ = d.filter;
    apply_definition(d);
    // Any other mode leaves the text object's own size alone. Mode 2 defines only a width, so the
    // height is taken from the text object.
    if (d.size_mode >= 0 && d.size_mode <= 2)
        set_text_size(d.size_mode,
                      d.size_mode == 2 ? tvx::Vector2{d.text_size.x, text_.size.y} : d.text_size);
}

Text::~Text() = default;

// The strings are the names scripts look members up by, so renaming one breaks the scripts that
// use it.
void Text::register_members(tvx::script::MemberTable& table)
{
    using tvx::script::add_member;
    Object::bind_members(table);
    add_member(table, "text", &Text::script_text);
    add_member(table, "set_text", &Text::script_set_text);
    add_member(table, "set_text_id", &Text::script_set_text_id);
    add_member(table, "font", &Text::script_font);
    add_member(table, "set_font", &Text::script_set_font);
    add_member(table, "set_wrap", &Text::script_set_wrap);
    add_member(table, "set_word_wrap", &Text::script_set_word_wrap);
    add_member(table, "set_wrap_width", &Text::script_set_wrap_width);
    add_member(table, "set_monospace", &Text::script_set_monospace);
    add_member(table, "set_kern", &Text::script_set_kern);
    add_member(table, "kern", &Text::script_kern);
    add_member(table, "set_justified", &Text::script_set_justified);
    add_member(table, "set_font_size", &Text::script_set_font_size);
    add_member(table, "set_font_size_xy", &Text::script_set_font_size_xy);
    add_member(table, "set_text_size", &Text::script_set_text_size);
    add_member(table, "set_text_size_x", &Text::script_set_text_size_x);
    add_member(table, "get_font_size", &Text::script_get_font_size);
    add_member(table, "get_font_size_y", &Text::script_get_font_size_y);
    add_member(table, "get_text_size", &Text::script_get_text_size);
    add_member(table, "get_text_size_y", &Text::script_get_text_size_y);
    add_member(table, "set_edit", &Text::script_set_edit);
    add_member(table, "set_erase_on_input", &Text::script_set_erase_on_input);
    add_member(table, "erase_on_input", &Text::script_erase_on_input);
    add_member(table, "set_caret", &Text::script_set_caret);
    add_member(table, "set_filter", &Text::script_set_filter);
    add_member(table, "set_multi_line", &Text::script_set_multi_line);
    add_member(table, "set_password", &Text::script_set_password);
    add_member(table, "password", &Text::script_password);
    add_member(table, "set_line_height", &Text::script_set_line_height);
    add_member(table, "line_height", &Text::script_line_height);
    add_member(table, "set_log_rows", &Text::script_set_log_rows);
}

// Assigning the same text does nothing and emits nothing. The signal comes last because a handler
// may destroy this widget; callers must check for that before touching members again.
void Text::assign_text(const std::string& text, bool emit_signal)
{
    if (text == text_.text)
        return;
    text_.set_text(text);
    if (emit_signal)
        emit(idstring("text_changed"));
}

void Text::assign_text_id(idstring key, bool emit_signal)
{
    assign_text(localized_text(key), emit_signal);
}

void Text::set_font(idstring name)
{
    // The same name again does nothing, unless its font was dropped.
    if ((name == font_name_ && text_.font != nullptr) || name.empty())
        return;
    GuiDefinitionDatabase& database = database_;
    // An unknown name leaves the current font and its name in place.
    if (!database.has_font(name))
        return;
    font_name_ = name;
    // Recording the generation here spares refresh_font from fetching the same font again.
    font_generation_ = database.generation();
    tvx::Font* font = database.get_font(name);
    if (font != text_.font) {
        text_.font = font;
        text_.layout_dirty = true;
    }
}

namespace {

template <class T> void text_widget_store(tvx::WorkspaceText& text, T& field, T value)
{
    // An unchanged value returns early, so setting it repeatedly costs no new layout.
    if (field == value)
        return;
    field = value;
    text.layout_dirty = true;
}

} // namespace

void Text::set_wrap(bool value)
{
    text_widget_store(text_, text_.wrap, value);
}

void Text::set_word_wrap(bool value)
{
    text_widget_store(text_, text_.word_wrap, value);
}

void Text::set_wrap_width(float value)
{
    // NaN compares unequal, so it is stored.
    text_widget_store(text_, text_.wrap_width, value);
}

void Text::set_monospace(float value)
{
    // Any negative value is stored as 1; zero and above are kept as given.
    text_.monospace = value < 0.0f ? 1.0f : value;
}

void Text::set_justified(bool value)
{
    text_widget_store(text_, text_.justified, value);
}

void Text::set_multi_line(bool value)
{
    text_widget_store(text_, text_.multi_line, value);
}

void Text::set_password(bool value)
{
    text_widget_store(text_, text_.password, value);
}

// In mode 0 the size is the font size itself; in the other modes the font size is derived from the
// measured text. Mode 2 takes only the width and ignores size.y.
void Text::set_text_size(std::int32_t mode, const tvx::Vector2& size)
{
    text_.size_mode = mode;
    if (mode == 2)
        text_.size.x = size.x;
    else
        text_.size = size;
    text_.update_alignment_matrix();
}

void Text::set_size(const tvx::Vector2& size)
{
    // Only the width is used, and the widget switches to mode 2 whatever its mode was. Setting
    // {0.4, 0.9} on a text of height 0.1 gives {0.4, 0.1}.
    set_text_size(2, {size.x, text_.size.y});
}

void Text::set_edit(bool edit)
{
    if (edit == edit_)
        return;
    edit_ = edit;
    // Makes the next update in edit mode skip input once, so the keystroke that moved the focus is
    // not typed into the text.
    focus_changed_ = true;
    if (edit) {
        emit(idstring("focus"));
        return;
    }
    // Hiding the caret may destroy this widget, so "unfocus" is emitted only if it still exists.
    WeakRef<Object> self(this);
    if (Object* caret = caret_.get())
        caret->hide();
    if (self)
        emit(idstring("unfocus"));
}

void Text::set_caret(const std::string& path)
{
    // Dropped first, so an empty path or a failed lookup leaves the widget without a caret instead
    // of with the old one.
    caret_.reset();
    if (path.empty() || object_namespace() == nullptr)
        return;
    NamespaceElement* const found = object_namespace()->find(path, parent());
    caret_ = WeakRef<Object>(found != nullptr ? found->object() : nullptr);
}

float Text::script_get_font_size()
{
    refresh_font();
    text_.invalidate();
    if (text_.size_mode == 0)
        return text_.size.x;
    // Displayed width divided by the measured width: 0.5 over 10 gives 0.05. A text that measures
    // zero answers 0 instead of dividing by it.
    return text_.text_width != 0.0f ? text_.size.x / text_.text_width : 0.0f;
}

float Text::script_get_font_size_y()
{
    refresh_font();
    text_.invalidate();
    if (text_.size_mode == 0)
        return text_.size.y;
    return text_.text_height != 0.0f ? text_.size.y / text_.text_height : 0.0f;
}

float Text::script_get_text_size()
{
    refresh_font();
    text_.invalidate();
    // The displayed size is read after the font refresh and invalidation, so changes made since
    // the last frame are counted.
    return text_.display_size().x;
}

float Text::script_get_text_size_y()
{
    refresh_font();
    text_.invalidate();
    return text_.display_size().y;
}

void Text::update()
{
    refresh_font();
    if (edit_) {
        WeakRef<Object> self(this);
        if (Object* caret = caret_.get())
            caret->show();
        if (!self)
            return;
        if (focus_changed_) {
            focus_changed_ = false;
        } else {
            TextInputSource* const input = text_input_source();
            const std::string typed = input != nullptr ? input->typed_text() : std::string();
            const idstring key = input != nullptr ? input->edit_key() : idstring();
            if (!typed.empty()) {
                const std::string passed = filter_typed_text(typed, filter_);
                if (erase_on_input_) {
                    // Cleared before the signal, since the widget may be gone afterwards. The
                    // first input replaces the whole text, even when the filter lets nothing
                    // through and leaves it empty.
                    erase_on_input_ = false;
                    assign_text(passed, true);
                } else {
                    assign_text(text_.text + passed, true);
                }
                if (!self)
                    return;
            }
            if (!key.empty()) {
                if (key == idstring("delete")) {
                    if (erase_on_input_) {
                        erase_on_input_ = false;
                        assign_text(std::string(), true);
                    } else if (!text_.text.empty()) {
                        // Edited as a copy because assign_text compares with the current text:
                        // shortening that in place would look like no change and emit no signal.
                        std::string shorter = text_.text;
                        drop_last_character(shorter);
                        assign_text(shorter, true);
                    }
                    if (!self)
                        return;
                }
                // Every edit key is emitted as a signal of its own name, "delete" included, after
                // the text has changed, so handlers see the shortened text.
                emit(key);
                if (!self)
                    return;
            }
            // Comes after all edits, because the caret's position depends on the final text width.
            place_caret();
        }
    }
    Object::update();
}

void Text::refresh_font()
{
    GuiDefinitionDatabase& database = database_;
    // The generation is compared instead of the pointer, because a pointer alone cannot show that
    // its font was dropped.
    if (font_generation_ == database.generation())
        return;
    font_generation_ = database.generation();
    if (font_name_.empty())
        return;
    // The database dropped the font the text held: the same name brings it
    // (or its reloaded copy) back, and the glyphs are laid out again.
    text_.font = database.get_font(font_name_);
    text_.layout_dirty = true;
}

void Text::render(tvx::RenderDevice& device)
{
    // The database may have changed since the last update, so the font is refreshed again before
    // drawing.
    refresh_font();
    Object::render(device);
}

// Puts the caret at the end of the text's displayed width, following the text's alignment and
// rotation but not the scale in its alignment matrix.
void Text::place_caret()
{
    Object* const caret = caret_.get();
    if (caret == nullptr || caret->workspace_object() == nullptr)
        return;
    text_.invalidate();
    const float width = text_.display_size().x;
    tvx::Matrix4 n = text_.alignment_node.local;
    // Scales each axis to length 1, so a row (0, 2, 0) becomes (0, 1, 0). The displayed width
    // already includes the size, so keeping the scale would apply it twice. Rows of almost no
    // length become zero, which avoids dividing by nearly nothing.
    for (int r = 0; r < 3; ++r) {
        const tvx::Vector3 axis = n.row(r);
        const float length = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
        n.set_row(r, length < 0.0001f ? tvx::Vector3{0.0f, 0.0f, 0.0f}
                                      : tvx::Vector3{axis.x / length, axis.y / length, axis.z / length});
    }
    tvx::Matrix4 t = tvx::Matrix4::identity();
    t.set_translation({width, 0.0f, 0.0f});
    // The shift along x is applied first and the alignment after it, so the caret moves along the
    // text's own direction.
    const tvx::Matrix4 m = t * n;
    tvx::WorkspaceObject& target = *caret->workspace_object();
    // With a shared parent both local matrices are in the same space, so no inverse is needed.
    if (caret->parent() == parent()) {
        target.local = m * text_.local;
    } else {
        // The caret keeps its own parent node: its local matrix is the
        // wanted world matrix seen from that parent.
        tvx::Matrix4 wanted = m * text_.world;
        // Without a parent node the wanted world matrix serves as the local one unchanged.
        if (target.parent != nullptr) {
            tvx::Matrix4 inverse = target.parent->world;
            inverse.invert();
            wanted = wanted * inverse;
        }
        target.local = wanted;
    }
    target.dirty = true;
}

} // namespace gui
