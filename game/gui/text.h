#pragma once
// gui::Text: a string drawn with a bitmap font on a workspace plane, which
// can be made editable from the keyboard. The embedded tvx::WorkspaceText
// owns the string, the font and every layout setting and lays the glyphs
// out lazily; the widget decides what the string is (definition text or
// localised text, typing, deletion), which font it uses, how it is sized,
// when editing is on, where the caret goes and which signals go out
// ("text_changed", "focus", "unfocus" and the editing key's name).
//
// Editing appends typed text at the end and "delete" drops the last whole
// character; there is no insertion point or selection. Every editable text
// reads the same typed text and editing key of the frame from the text
// input source (the application installs one over the input singleton).
// Any byte sequence is accepted as text: the filter never reads past the
// end of a cut-off UTF-8 sequence, and deletion removes a whole code point
// (or one stray byte) so that valid UTF-8 stays valid. Main thread only.

#include "gui/handle.h"
#include "gui/object.h"
#include "gui/object_definition.h"
#include "render/workspace_text.h"

#include <functional>
#include <string>

namespace gui {

// What editable texts read once per update.
class TextInputSource
{
  public:
    virtual ~TextInputSource() = default;
    // The UTF-8 text typed this frame; empty when none.
    virtual std::string typed_text() = 0;
    // "left", "up", "right", "down", "delete", "enter", "tab", "escape", or
    // empty when no editing key was pressed this frame.
    virtual tvx::script::idstring edit_key() = 0;
};

// The source every editable text reads (not owned; null: no input).
void set_text_input_source(TextInputSource* source);
TextInputSource* text_input_source();

// The localised text of a key, for text ids; without a localizer every key
// gives the empty text.
using TextLocalizer = std::function<std::string(tvx::script::idstring)>;
void set_text_localizer(TextLocalizer localizer);
std::string localized_text(tvx::script::idstring key);

// Stores a line height in a workspace text: with a pixel font it becomes a
// whole number of pixels ((h x size + 0.5) truncated, over size); marks the
// text for re-layout.
void set_text_line_height(tvx::WorkspaceText& text, float height);

// Removes the last character of a UTF-8 text as the layout counts
// characters: a whole sequence (one cut short by the end of the text
// included), or a single stray byte.
void drop_last_character(std::string& text);
// The characters of typed that occur in filter, in order (an empty filter
// passes everything): a typed character passes when its bytes start with
// the bytes of a filter character, and is copied whole. Characters are
// UTF-8 sequences by their lead byte, cut at the end of the text; a stray
// continuation byte is one character.
std::string filter_typed_text(const std::string& typed, const std::string& filter);

class TextDefinition : public ObjectDefinition
{
  public:
    void parse(const tvx::XMLNode& element) override;
    // Makes the database hold the font ahead of use (nothing for a
    // definition without a font: such a text shows nothing).
    void preload() override;
    Object* create(tvx::script::idstring type, NamespaceElement* parent, tvx::script::idstring name) override;

    std::string text;
    tvx::script::idstring text_id;
    tvx::script::idstring font;
    bool wrap = false;
    bool word_wrap = true;
    float wrap_width = 80.0f;
    float monospace = 0.0f;
    float kern = 0.0f;
    tvx::Vector2 text_size{0.1f, 0.1f};
    std::int32_t size_mode = 0;
    bool justified = false;
    bool multi_line = true;
    bool edit = false;
    bool erase_on_input = false;
    std::string caret;
    std::string filter;
    bool password = false;
    float line_height = -1.0f;
    std::int32_t log_rows = 0;
};

class Text : public tvx::script::ScriptBound<Text, Object>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x1EA301DD;
    static constexpr const char* script_class_name = "gui::Text";
    static constexpr const char* script_type_name = "Text";
    static constexpr const char* script_signature_name = "gui::Text";

    Text(tvx::script::idstring type, NamespaceElement* parent, const TextDefinition& definition,
         tvx::script::idstring name);
    ~Text() override;

    std::uint32_t type_id() const override { return script_class_id; }
    static void register_members(tvx::script::MemberTable& table);

    // Editing, then the workspace object's scene-graph update.
    void update() override;
    // Draws with the font the database holds now (a font dropped by the
    // database's clear is fetched again by name).
    void render(tvx::RenderDevice& device) override;
    // Width only, size mode 2 (the height follows the laid-out aspect).
    void set_size(const tvx::Vector2& size) override;

    // Replaces a differing text (emitting "text_changed" when emit is set).
    void assign_text(const std::string& text, bool emit);
    void assign_text_id(tvx::script::idstring key, bool emit);
    const std::string& text() const { return text_.text; }
    // A name the database holds and that differs from the current one.
    void set_font(tvx::script::idstring name);
    tvx::script::idstring font() const { return font_name_; }
    void set_wrap(bool value);
    void set_word_wrap(bool value);
    void set_wrap_width(float value);
    void set_monospace(float value);
    void set_kern(float value) { text_.kern = value; }
    void set_justified(bool value);
    void set_multi_line(bool value);
    void set_password(bool value);
    void set_log_rows(std::int32_t rows) { text_.log_rows = rows > 0 ? std::uint32_t(rows) : 0; }
    // Mode 0 (x, y), mode 1 (x, y) or mode 2 (x only); the alignment matrix
    // is rebuilt.
    void set_text_size(std::int32_t mode, const tvx::Vector2& size);
    void set_edit(bool edit);
    bool edit() const { return edit_; }
    // An empty path: no caret; else the object the path names from the
    // text's parent (null when it names nothing or no object).
    void set_caret(const std::string& path);
    Object* caret() const { return caret_.get(); }
    void set_filter(const std::string& filter) { filter_ = filter; }
    void set_erase_on_input(bool value) { erase_on_input_ = value; }
    bool erase_on_input() const { return erase_on_input_; }
    tvx::WorkspaceText& workspace_text() { return text_; }

    // Script members.
    std::string script_text() { return text_.text; }
    void script_set_text(std::string text) { assign_text(text, true); }
    void script_set_text_id(tvx::script::idstring key) { assign_text_id(key, true); }
    tvx::script::idstring script_font() { return font_name_; }
    void script_set_font(tvx::script::idstring name) { set_font(name); }
    void script_set_wrap(bool value) { set_wrap(value); }
    void script_set_word_wrap(bool value) { set_word_wrap(value); }
    void script_set_wrap_width(float value) { set_wrap_width(value); }
    void script_set_monospace(float value) { set_monospace(value); }
    void script_set_kern(float value) { set_kern(value); }
    float script_kern() { return text_.kern; }
    void script_set_justified(bool value) { set_justified(value); }
    void script_set_font_size(float s) { set_text_size(0, {s, s}); }
    void script_set_font_size_xy(float x, float y) { set_text_size(0, {x, y}); }
    void script_set_text_size(float x, float y) { set_text_size(1, {x, y}); }
    void script_set_text_size_x(float x) { set_text_size(2, {x, text_.size.y}); }
    float script_get_font_size();
    float script_get_font_size_y();
    float script_get_text_size();
    float script_get_text_size_y();
    void script_set_edit(bool value) { set_edit(value); }
    void script_set_erase_on_input(bool value) { set_erase_on_input(value); }
    bool script_erase_on_input() { return erase_on_input_; }
    void script_set_caret(std::string path) { set_caret(path); }
    void script_set_filter(std::string filter) { set_filter(filter); }
    void script_set_multi_line(bool value) { set_multi_line(value); }
    void script_set_password(bool value) { set_password(value); }
    bool script_password() { return text_.password; }
    void script_set_line_height(float height) { set_text_line_height(text_, height); }
    float script_line_height()
    {
        refresh_font();
        return text_.effective_line_height();
    }
    void script_set_log_rows(std::int32_t rows) { set_log_rows(rows); }

  private:
    void place_caret();
    void refresh_font();
    bool still_alive(const WeakRef<Object>& self) const { return self.get() != nullptr; }

    // Where fonts come from: the database of the definition.
    GuiDefinitionDatabase& database_;
    tvx::WorkspaceText text_;
    tvx::script::idstring font_name_;
    // The database generation the font was taken in.
    std::uint32_t font_generation_ = 0;
    bool edit_ = false;
    bool focus_changed_ = true;
    bool erase_on_input_ = false;
    WeakRef<Object> caret_;
    std::string filter_;
};

} // namespace gui
