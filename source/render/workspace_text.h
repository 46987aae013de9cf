#pragma once
// Workspace texts: a string drawn with a bitmap font, one textured quad per
// glyph. The layout breaks the string into lines: in single-line mode it
// keeps the end of the text that fits the wrap width; in multi-line mode it
// breaks at newlines, wraps by words or characters, reads colour escapes
// (ESC, "c" and eight hexadecimal digits AARRGGBB), masks passwords and
// keeps at most `log_rows` lines (dropping the oldest from the string
// itself). Any byte sequence lays out: a byte that starts no UTF-8 sequence
// and a sequence cut short both count as one replacement character, and an
// escape cut off by the end of the text reads only the bytes left.
//
// Glyphs are written in font units (y down, one line height per line); an
// alignment node below the text scales them to the displayed size and moves
// the block by its align, and the text draws with that node's world matrix.

#include "render/font_maker_font.h"
#include "render/workspace_object.h"

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace tvx {

class WorkspaceText : public WorkspaceObject
{
  public:
    struct Glyph
    {
        std::uint32_t code = 0;
        float advance = 0.0f;
        // Byte offset of the character in the text.
        std::size_t source = 0;
        std::uint32_t colour = 0xFFFFFFFF;
        bool colour_flag = false;
    };

    struct TextLine
    {
        std::deque<Glyph> glyphs;
        float width = 0.0f;
        std::int32_t space_count = 0;
        // Ended by wrapping rather than by a newline or the end.
        bool wrapped = false;
        // Byte offset in the text where the line was started.
        std::size_t source = 0;
        std::uint32_t colour = 0xFFFFFFFF;
        bool colour_flag = false;
    };

    class Producer : public GeometryProducer
    {
      public:
        explicit Producer(WorkspaceText* owner) : owner(owner) {}
        std::uint32_t usage() const override { return producer_usage::versioned_data; }
        void description(ChannelList& channels, std::uint32_t& vertex_count) const override;
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;
        WorkspaceText* owner;
    };

    static constexpr std::int32_t size_mode_font = 0;
    static constexpr std::int32_t size_mode_text = 1;
    static constexpr std::int32_t size_mode_width = 2;

    WorkspaceText();

    void update() override;
    void render(RenderDevice& device) override;
    void set_align(const Vector2& value) override;
    // The displayed size (see display_size).
    const Vector2& get_size() const override;
    // size.x = value.x, size mode 2, then the alignment matrix.
    void set_size(const Vector2& value) override { set_width(value); }
    void set_render_template(script::idstring name) override;
    void geometry_changed() override;
    Texture* texture(std::uint32_t slot) override;

    // Replaces the string and marks the layout dirty.
    void set_text(std::string value);
    // Lays out again when the layout is dirty.
    void invalidate();
    void layout();
    void update_alignment_matrix();
    // By size mode: 0 (text width x size.x, text height x size.y); 1 size;
    // 2 (size.x, text height / text width x size.x), (0, 0) for a text of
    // no width.
    Vector2 display_size() const;
    void set_width(const Vector2& value);
    // `monospace` when not 0, else the font's advance; plus `kern`.
    float glyph_advance(std::uint32_t code) const;
    // Whether glyph corners snap to whole pixels of the displayed size.
    bool uses_pixel_font() const;
    // Writes the glyph quads (6 vertices a glyph) into `out`.
    void fill_glyphs(std::vector<WorkspaceTexturedVertex>& out);
    // The line height in force.
    float effective_line_height() const;

    bool layout_dirty = false;
    Font* font = nullptr;
    std::string text;
    bool wrap = false;
    bool word_wrap = true;
    float wrap_width = 80.0f;
    float monospace = 0.0f;
    float kern = 0.0f;
    Object3D alignment_node;
    bool justified = false;
    std::int32_t size_mode = size_mode_font;
    std::uint32_t glyph_count = 0;
    float text_width = 0.0f;
    float text_height = 0.0f;
    std::vector<TextLine> lines;
    Producer producer{this};
    RenderAtom atom;
    bool geometry_dirty = false;
    bool multi_line = true;
    bool password = false;
    float line_height = -1.0f;
    std::uint32_t log_rows = 0;

  private:
    void layout_single_line();
    void layout_multi_line();
    void append_glyph(TextLine& line, std::uint32_t code, std::size_t source, std::uint32_t colour,
                      bool flag);
    void wrap_line(std::size_t source, std::uint32_t colour, bool flag);
    void keep_last_rows();

    mutable Vector2 displayed_;
    std::vector<WorkspaceTexturedVertex> vertices_;
};

} // namespace tvx
