/*
 * Lays out a UTF-8 string as lines of glyphs and draws them as textured quads. Changing the text
 * or alignment only marks the layout dirty; render calls invalidate, which rebuilds the lines,
 * measures them, sets the alignment matrix and marks the geometry dirty. The producer then refills
 * its cached vertices through fill_glyphs when they are stale. Glyph positions stay in layout
 * units, and the local matrix of alignment_node scales them to the displayed size and shifts them
 * by the alignment. Line widths and space counts must stay in step with the glyph lists, since
 * wrapping and justification rely on them.
 */
#include "render/workspace_text.h"

#include "render/device/render_device.h"

#include <cmath>

namespace tvx {

namespace {

constexpr std::uint32_t text_newline_code = 10;
constexpr std::uint32_t text_escape_code = 27;
constexpr std::uint32_t text_space_code = 32;
constexpr std::uint32_t text_star_code = 42;
constexpr std::uint32_t text_replacement_code = 0xFFFD;

// Decodes the character at `at` and returns the offset after it; never
// reads at or past `end` and always moves on. A byte that starts no
// sequence (a continuation byte, 0xF8 up) and a sequence cut short by the
// end or by a byte that does not continue it give U+FFFD.
std::size_t decode_text_character(const std::string& text, std::size_t at, std::uint32_t& code)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    int more = 0;
    std::uint32_t bits = 0;
    if (lead < 0x80) {
        code = lead;
        return at + 1;
    } else if (lead >= 0xC0 && lead < 0xE0) {
        more = 1;
        bits = lead & 0x1F;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        more = 2;
        bits = lead & 0x0F;
    } else if (lead >= 0xF0 && lead < 0xF8) {
        more = 3;
        bits = lead & 0x07;
    } else {
        code = text_replacement_code;
        return at + 1;
    }
    std::size_t i = at + 1;
    for (int k = 0; k < more; ++k, ++i) {
        // The offending byte is not consumed, so it is decoded afresh as the next character: C3 41
        // gives U+FFFD and then "A".
        if (i >= text.size() || (byte(i) & 0xC0) != 0x80) {
            code = text_replacement_code;
            return i;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
        bits = (bits << 6) | (byte(i) & 0x3F);
    }
    code = bits;
    return i;
}

bool text_hex_digit(char c, std::uint32_t& value)
{
    if (c >= '0' && c <= '9')
        value = std::uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f')
        value = std::uint32_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        value = std::uint32_t(c - 'A' + 10);
    else
        return false;
    return true;
}

// Reads the escape's colour from at most eight bytes as "%x" does in the C
// locale: leading white space, a sign, an optional "0x", then hexadecimal
// digits as far as they go. False when there is no digit.
bool read_text_escape_colour(const std::string& field, std::uint32_t& colour)
{
    std::size_t i = 0;
    while (i < field.size() && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-'))
        negative = field[i++] == '-';
    std::uint32_t digit = 0;
    // The prefix is skipped only when a hexadecimal digit follows it; otherwise the "0" is read as
    // the number and the "x" ends it.
    if (i + 2 < field.size() && field[i] == '0' && (field[i + 1] == 'x' || field[i + 1] == 'X') &&
        text_hex_digit(field[i + 2], digit))
        i += 2;
    std::uint32_t value = 0;
    bool any = false;
    while (i < field.size() && text_hex_digit(field[i], digit)) {
        value = value << 4 | digit;
        any = true;
        ++i;
    }
    // The caller's colour is left as it was, so a field without digits keeps the colour in force.
    if (!any)
        return false;
    // Negation wraps round in 32 bits, so "-1" gives 0xFFFFFFFF.
    colour = negative ? 0u - value : value;
    return true;
}

void remove_trailing_spaces(WorkspaceText::TextLine& line)
{
    while (!line.glyphs.empty() && line.glyphs.back().code == text_space_code) {
        line.width -= line.glyphs.back().advance;
        --line.space_count;
        line.glyphs.pop_back();
    }
}

} // namespace

// ---------------------------------------------------------------- producer

void WorkspaceText::Producer::description(ChannelList& channels, std::uint32_t& vertex_count) const
{
    channels = workspace_textured_channels();
    // Relies on render having set the primitive count to two for each glyph, which makes six
    // vertices a glyph, the size fill_glyphs produces.
    vertex_count = 3 * owner->atom.primitive_count;
}

void WorkspaceText::Producer::produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count)
{
    // A request for another range of unchanged text reuses the cached vertices; fill_glyphs clears
    // the dirty flag.
    if (owner->geometry_dirty || owner->vertices_.size() != std::size_t(6) * owner->glyph_count)
        owner->fill_glyphs(owner->vertices_);
    copy_workspace_vertices(destination, owner->vertices_.data(), std::uint32_t(owner->vertices_.size()),
                            sizeof(WorkspaceTexturedVertex), first, count);
}

// ---------------------------------------------------------------- WorkspaceText

WorkspaceText::WorkspaceText()
{
    size = {0.1f, 0.1f};
    alignment_node.link(this);
    // The shaders take the node's world matrix, so the text's scale and shift never touch this
    // object's own local matrix.
    parameters().transform_owner = &alignment_node;
    prepare_atom(atom, producer, "WorkspaceText");
    set_render_template(script::idstring("Text"));
}

void WorkspaceText::update()
{
    WorkspaceObject::update();
    // The node's world matrix builds on this object's, so this object has to be updated first.
    alignment_node.update();
}

void WorkspaceText::set_align(const Vector2& value)
{
    WorkspaceObject::set_align(value);
    // Alignment affects both the matrix and the starting position of each line, and a new layout
    // refreshes both.
    layout_dirty = true;
}

const Vector2& WorkspaceText::get_size() const
{
    // Computed from the last layout's measurements, so after set_text the new size shows only once
    // invalidate has run. The returned reference is to a field that later calls overwrite.
    displayed_ = display_size();
    return displayed_;
}

void WorkspaceText::set_render_template(script::idstring name)
{
    store_render_template(atom, name);
}

void WorkspaceText::geometry_changed()
{
    ++producer.version;
    geometry_dirty = true;
}

Texture* WorkspaceText::texture(std::uint32_t slot)
{
    return slot == 0 && font != nullptr ? font->texture() : nullptr;
}

void WorkspaceText::set_text(std::string value)
{
    text = std::move(value);
    layout_dirty = true;
}

void WorkspaceText::invalidate()
{
    if (!layout_dirty)
        return;
    layout();
    layout_dirty = false;
    // The layout has just replaced the node's local matrix; without this update the current frame
    // would draw with the old world matrix.
    alignment_node.update();
}

float WorkspaceText::effective_line_height() const
{
    if (line_height > 0.0f)
        return line_height;
    return font != nullptr ? font->scale() : 0.0f;
}

float WorkspaceText::glyph_advance(std::uint32_t code) const
{
    // A non-zero monospace replaces the font's spacing for every character; kern is added in
    // either case.
    float advance = monospace;
    if (advance == 0.0f && font != nullptr) {
        tvx::Glyph record;
        font->glyph(record, code);
        advance = record.second_spacing;
    }
    return advance + kern;
}

void WorkspaceText::append_glyph(TextLine& line, std::uint32_t code, std::size_t source, std::uint32_t colour,
                                 bool flag)
{
    Glyph g;
    g.code = code;
    g.advance = glyph_advance(code);
    // The byte offset in text, which keep_last_rows adjusts when it cuts the string.
    g.source = source;
    g.colour = colour;
    g.colour_flag = flag;
    line.glyphs.push_back(g);
    line.width += g.advance;
    if (code == text_space_code)
        ++line.space_count;
}

void WorkspaceText::layout()
{
    lines.clear();
    // Empty text has no lines but still reports the height of one.
    if (text.empty()) {
        glyph_count = 0;
        text_width = 0.0f;
        text_height = effective_line_height();
    } else {
        TextLine first;
        lines.push_back(std::move(first));
        if (!multi_line)
            layout_single_line();
        else
            layout_multi_line();
        glyph_count = 0;
        text_width = 0.0f;
        for (const TextLine& line : lines) {
            glyph_count += std::uint32_t(line.glyphs.size());
            text_width = std::max(text_width, line.width);
        }
        text_height = float(lines.size()) * effective_line_height();
    }
    // Has to follow the measuring above, because the scale is derived from text_width and
    // text_height.
    update_alignment_matrix();
    geometry_changed();
}

void WorkspaceText::layout_single_line()
{
    TextLine& line = lines.back();
    std::size_t at = 0;
    while (at < text.size()) {
        std::uint32_t code = 0;
        const std::size_t source = at;
        at = decode_text_character(text, at, code);
        // Checked before the newline, so in a password a newline becomes a star instead of ending
        // the line. Escapes are not interpreted in single-line text.
        if (password)
            code = text_star_code;
        else if (code == text_newline_code)
            break;
        append_glyph(line, code, source, 0xFFFFFFFF, false);
    }
    // Drops glyphs from the front, so the end of the text stays visible. With five glyphs of
    // advance 10 and a wrap_width of 30, two go and three remain.
    while (wrap && line.width > wrap_width && !line.glyphs.empty()) {
        line.width -= line.glyphs.front().advance;
        if (line.glyphs.front().code == text_space_code)
            --line.space_count;
        line.glyphs.pop_front();
    }
}

void WorkspaceText::wrap_line(std::size_t source, std::uint32_t colour, bool flag)
{
    // Only lines ended by wrapping are justified; those ended by a newline or by the end of the
    // text keep their natural spacing.
    lines.back().wrapped = true;
    TextLine next;
    next.source = source;
    next.colour = colour;
    next.colour_flag = flag;
    lines.push_back(std::move(next));
    TextLine& full = lines[lines.size() - 2];
    TextLine& fresh = lines.back();
    const auto move_last = [&] {
        Glyph g = full.glyphs.back();
        full.glyphs.pop_back();
        full.width -= g.advance;
        fresh.width += g.advance;
        if (g.code == text_space_code) {
            --full.space_count;
            ++fresh.space_count;
        }
        // Glyphs are taken from the back and put at the front, which preserves their order.
        fresh.glyphs.push_front(g);
    };
    // Moves the word that overflowed. With advances of 1 and a wrap_width of 4, "ab cd" overflows
    // at "d"; "d" and "c" move down, and the space left behind is trimmed, leaving "ab" and "cd".
    // A line without spaces gives up only its last glyph.
    if (word_wrap && full.space_count > 0) {
        while (!full.glyphs.empty() && full.glyphs.back().code != text_space_code)
            move_last();
    } else if (!full.glyphs.empty()) {
        move_last();
    }
    remove_trailing_spaces(full);
}

void WorkspaceText::layout_multi_line()
{
    std::uint32_t colour = 0xFFFFFFFF;
    bool flag = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::uint32_t code = 0;
        const std::size_t source = at;
        at = decode_text_character(text, at, code);
        if (code == text_escape_code) {
            // An escape that is the last character of the text is kept as an ordinary glyph.
            if (at >= text.size()) {
                append_glyph(lines.back(), code, source, colour, flag);
                continue;
            }
            if (text[at] == 'c') {
                // The colour field: the eight bytes after the "c", or those
                // that are left.
                const std::size_t field_start = at + 1;
                const std::size_t field_size = std::min<std::size_t>(8, text.size() - field_start);
                const std::string field = text.substr(field_start, field_size);
                read_text_escape_colour(field, colour);
                // Stays set for the rest of the layout, so new lines inherit the colour as well.
                flag = true;
                at = field_start + field_size;
            } else {
                // Any other escape drops itself and the character after it.
                std::uint32_t dropped = 0;
                at = decode_text_character(text, at, dropped);
            }
            continue;
        }
        if (password)
            code = text_star_code;
        else if (code == text_newline_code) {
            remove_trailing_spaces(lines.back());
            TextLine next;
            next.source = source;
            next.colour = colour;
            next.colour_flag = flag;
            lines.push_back(std::move(next));
            continue;
        }
        append_glyph(lines.back(), code, source, colour, flag);
        if (wrap && lines.back().width > wrap_width)
            wrap_line(source, colour, flag);
    }
    // Newlines at the end of the text add no rows; text made only of newlines ends up with no
    // lines at all.
    while (!lines.empty() && lines.back().glyphs.empty())
        lines.pop_back();
    keep_last_rows();
}

void WorkspaceText::keep_last_rows()
{
    // Zero means no limit. Past this test at least one row is kept, so lines.front() below is
    // valid.
    if (log_rows == 0 || lines.size() <= log_rows)
        return;
    lines.erase(lines.begin(), lines.end() - std::ptrdiff_t(log_rows));
    // A row begun by a newline has that newline's offset as its source: keeping two rows of
    // "a\nb\nc" leaves "\nb\nc".
    const std::size_t cut = std::min(lines.front().source, text.size());
    text.erase(0, cut);
    for (TextLine& line : lines) {
        // The min stops the unsigned subtraction from wrapping round for an offset that lies
        // before the cut.
        line.source -= std::min(line.source, cut);
        for (Glyph& g : line.glyphs)
            g.source -= std::min(g.source, cut);
    }
    // The escape that set this colour may have been cut away with the text, so the colour becomes
    // the object's own and survives the next layout.
    if (lines.front().colour_flag)
        set_color(Color::from_argb(lines.front().colour));
}

Vector2 WorkspaceText::display_size() const
{
    switch (size_mode) {
    // Here size is a scale for each layout unit: text 3 wide and 1 high at size (16, 16) displays
    // as 48 by 16.
    case size_mode_font:
        return {text_width * size.x, text_height * size.y};
    case size_mode_text:
        return size;
    // The height follows the text's proportions: text 4 by 1 with a width of 2 is 0.5 high.
    // Zero-width text gets height 0 instead of a division by zero.
    case size_mode_width:
        return {size.x, text_width != 0.0f ? text_height / text_width * size.x : 0.0f};
    default:
        return displayed_;
    }
}

void WorkspaceText::set_width(const Vector2& value)
{
    size.x = value.x;
    size_mode = size_mode_width;
    // Glyph positions are in layout units, so a new width needs only a new matrix.
    update_alignment_matrix();
}

void WorkspaceText::update_alignment_matrix()
{
    const Vector2 d = display_size();
    displayed_ = d;
    Matrix4 m = Matrix4::identity();
    // Without a measurable extent the scale stays 1, which avoids dividing by zero.
    if (text_width != 0.0f && text_height != 0.0f) {
        m(0, 0) = d.x / text_width;
        m(1, 1) = d.y / text_height;
    }
    // Puts the pivot at the origin: a 48 by 16 text with align (0.5, 0.5) moves by (-24, -8).
    float x = -(d.x * align.x), y = -(d.y * align.y);
    if (snap) {
        x = std::trunc(x);
        y = std::trunc(y);
    }
    m.set_translation({x, y, 0.0f});
    alignment_node.local = m;
    alignment_node.dirty = true;
}

bool WorkspaceText::uses_pixel_font() const
{
    // Position rounding is used only at a uniform whole-number scale of 6 or more: 16 qualifies,
    // 12.5 and 5 do not.
    if (size_mode != size_mode_font || size.x != size.y || size.x != std::trunc(size.x))
        return false;
    return size.x >= 6.0f;
}

void WorkspaceText::fill_glyphs(std::vector<WorkspaceTexturedVertex>& out)
{
    out.resize(std::size_t(6) * glyph_count);
    WorkspaceTexturedVertex* cursor = out.data();
    const std::uint32_t c1 = color.to_argb(), c2 = gradient_color.to_argb();
    WorkspaceQuad quad;
    quad.set_colors(c1, c2, gradient);
    const float height = font != nullptr ? font->scale() : 0.0f;
    const bool pixel = uses_pixel_font();
    float pen_y = 0.0f;
    std::size_t written = 0;
    for (const TextLine& line : lines) {
        float pen_x = 0.0f, letter_extra = 0.0f, space_extra = 0.0f;
        if (justified && line.wrapped) {
            const float rest = wrap_width - line.width;
            const float half = 0.5f * float(line.space_count);
            // Each space first gets 0.5 and the remainder is shared between the glyphs. With 2
            // units to fill, 2 spaces and 9 glyphs, each glyph gains (2 - 1) / 8 = 0.125. If there
            // is less room than that, the spaces alone share it.
            if (half <= rest) {
                letter_extra = line.glyphs.size() > 1 ? (rest - half) / float(line.glyphs.size() - 1) : 0.0f;
                space_extra = 0.5f;
            } else {
                space_extra = line.space_count > 0 ? rest / float(line.space_count) : 0.0f;
            }
        } else {
            // Shifts a shorter line within the widest one: 0 is left, 0.5 centred, 1 right.
            pen_x = (text_width - line.width) * align.x;
        }
        for (const Glyph& g : line.glyphs) {
            // The output was sized from glyph_count, so this bounds the writes even if the lines
            // hold more glyphs.
            if (written >= glyph_count)
                break;
            tvx::Glyph record;
            if (font != nullptr)
                font->glyph(record, g.code);
            // No reset is needed for later glyphs: once a layout has met a colour escape, every
            // following glyph carries its own colour.
            if (g.colour_flag)
                quad.set_colors(g.colour, c2, gradient);
            float x = pen_x, y = pen_y;
            if (pixel) {
                // Rounds to the nearest whole unit at the displayed scale: at size 16, 0.53
                // becomes 8.48, then 8, then 0.5.
                x = std::trunc(pen_x * size.x + 0.5f) / size.x;
                y = std::trunc(pen_y * size.y + 0.5f) / size.y;
            }
            // The quad has the glyph's own width, while the pen moves by its advance, so monospace
            // and kern change the spacing but not the shape.
            quad.set_corners({x, y}, {record.first_spacing, height});
            const Vector2 uv[4] = {{record.left, record.top},
                                   {record.right, record.top},
                                   {record.left, record.bottom},
                                   {record.right, record.bottom}};
            quad.set_texture_corners(uv);
            cursor = quad.write_triangles(cursor);
            ++written;
            pen_x += g.advance + letter_extra;
            if (g.code == text_space_code)
                pen_x += space_extra;
        }
        pen_y += effective_line_height();
    }
    geometry_dirty = false;
}

void WorkspaceText::render(RenderDevice& device)
{
    if (workspace == nullptr || !visible || font == nullptr)
        return;
    // Must come before the view test and the primitive count, which use the measured size and
    // glyph_count.
    invalidate();
    const Vector2 d = display_size();
    // The radius is the full displayed diagonal in world scale, 5 for a 3 by 4 text at scale 1. It
    // uses this object's matrix because the displayed size already includes the node's scale.
    const float rx = world.row(0).length() * d.x;
    const float ry = world.row(1).length() * d.y;
    if (outside_view(std::sqrt(rx * rx + ry * ry)))
        return;
    atom.primitive_count = 2 * glyph_count;
    atom.sort_depth = sort_depth();
    refresh_render_template(atom);
    if (atom.primitive_count != 0)
        device.submit_atom(atom);
}

} // namespace tvx
