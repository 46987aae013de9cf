// Text layout (lines, wrapping, escapes, passwords, row limits, any byte
// sequence) and the glyph quads a text writes.

#include "render/workspace_text.h"
#include "support/workspace_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using tvx::WorkspaceText;
using tvx::WorkspaceTexturedVertex;

const char esc = '\x1b';

// Puts a colour escape between two strings: the escape character, 'c', then the colour, normally
// eight hexadecimal digits with alpha first.
std::string text_with_escape(const std::string& before, const std::string& colour, const std::string& after)
{
    return before + esc + "c" + colour + after;
}

// One text with its layout settings and the glyph count expected on each line. The cases fill the
// fields by position, so adding or moving a field shifts the values in the whole table.
struct LayoutCase
{
    const char* name;
    std::string text;
    bool multi_line = true;
    bool wrap = false;
    bool word_wrap = true;
    // In font units. The fixed font advances 2 per glyph, so 80 has room for 40 glyphs and 10 for
    // five.
    float wrap_width = 80.0f;
    bool password = false;
    // 0 keeps all rows; another value keeps that many from the end.
    std::uint32_t log_rows = 0;
    std::vector<std::size_t> glyphs_per_line;
};

class WorkspaceTextLayout : public ::testing::TestWithParam<LayoutCase>
{
  protected:
    workspace_test::FixedFont font;
};

} // namespace

TEST_P(WorkspaceTextLayout, GlyphsPerLine)
{
    const LayoutCase& c = GetParam();
    WorkspaceText text;
    text.font = &font;
    text.multi_line = c.multi_line;
    text.wrap = c.wrap;
    text.word_wrap = c.word_wrap;
    text.wrap_width = c.wrap_width;
    text.password = c.password;
    text.log_rows = c.log_rows;
    text.set_text(c.text);
    // The layout is worked out here, from the text and the fields set above, so lines must not be
    // read before this call.
    text.invalidate();
    std::vector<std::size_t> counts;
    std::uint32_t total = 0;
    for (const auto& line : text.lines) {
        counts.push_back(line.glyphs.size());
        total += std::uint32_t(line.glyphs.size());
        // Each glyph is 2 wide, so "ab" measures 4. Spaces dropped at a line end must not count
        // towards the width either.
        EXPECT_FLOAT_EQ(line.width, 2.0f * float(line.glyphs.size()));
    }
    EXPECT_EQ(counts, c.glyphs_per_line);
    EXPECT_EQ(text.glyph_count, total);
    // Rows are 3 high, and empty text still takes up one row: it has no lines but a height of 3.
    EXPECT_FLOAT_EQ(text.text_height, 3.0f * float(std::max<std::size_t>(1, text.lines.size())));
}

// At width 10, "abc def" breaks at its space and the space makes no glyph, while "abcdefg" has
// none and breaks after five. Each invalid lead byte gives one glyph, as does a sequence that is
// cut short, and a newline that cuts one still ends the line. Texts that add esc start from
// std::string, because adding a char to a literal would only move a pointer.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkspaceTextLayout,
    ::testing::Values(
        LayoutCase{"trailing_empty_lines_dropped", "ab\n\n", true, false, true, 80, false, 0, {2}},
        LayoutCase{"inner_empty_line_kept", "a\n\nb", true, false, true, 80, false, 0, {1, 0, 1}},
        LayoutCase{"trailing_spaces_removed_at_newline", "ab  \nc", true, false, true, 80, false, 0, {2, 1}},
        LayoutCase{"word_wrap", "abc def", true, true, true, 10, false, 0, {3, 3}},
        LayoutCase{"character_wrap", "abcdefg", true, true, false, 10, false, 0, {5, 2}},
        LayoutCase{"word_wrap_without_spaces", "abcdefg", true, true, true, 10, false, 0, {5, 2}},
        LayoutCase{"single_line_keeps_the_tail", "abcdefghijklmno", false, true, true, 10, false, 0, {5}},
        LayoutCase{"single_line_stops_at_newline", "ab\ncd", false, false, true, 80, false, 0, {2}},
        LayoutCase{"password_masks_newlines", "ab\ncd", true, false, true, 80, true, 0, {5}},
        LayoutCase{"escape_makes_no_glyphs",
                   text_with_escape("a", "FF00FF00", "b"),
                   true,
                   false,
                   true,
                   80,
                   false,
                   0,
                   {2}},
        LayoutCase{"other_escape_drops_the_next_character",
                   std::string("a") + esc + "xb",
                   true,
                   false,
                   true,
                   80,
                   false,
                   0,
                   {2}},
        LayoutCase{
            "escape_at_the_end_is_a_glyph", std::string("a") + esc, true, false, true, 80, false, 0, {2}},
        LayoutCase{"escape_cut_short", std::string("a") + esc + "c12", true, false, true, 80, false, 0, {1}},
        LayoutCase{"escape_c_at_the_end", std::string("a") + esc + "c", true, false, true, 80, false, 0, {1}},
        LayoutCase{"log_rows_keep_the_last", "a\nb\nc", true, false, true, 80, false, 2, {1, 1}},
        LayoutCase{"invalid_lead_bytes", "\x80\xbf\xff\xf8z", true, false, true, 80, false, 0, {5}},
        LayoutCase{"sequence_cut_by_the_end", "ab\xe2\x82", true, false, true, 80, false, 0, {3}},
        LayoutCase{"sequence_cut_by_a_newline", "\xc3\nb", true, false, true, 80, false, 0, {1, 1}},
        LayoutCase{"two_byte_character", "\xc3\xa9", true, false, true, 80, false, 0, {1}},
        LayoutCase{"empty", "", true, false, true, 80, false, 0, {}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(WorkspaceTextTest, ColourEscapesAndRowLimit)
{
    workspace_test::FixedFont font;
    WorkspaceText text;
    text.font = &font;
    text.set_text(text_with_escape("a", "FF00FF00", "b"));
    text.invalidate();
    ASSERT_EQ(text.lines.size(), 1u);
    const auto& glyphs = text.lines[0].glyphs;
    ASSERT_EQ(glyphs.size(), 2u);
    // A glyph before the first escape carries no colour of its own; the flag marks those that do.
    EXPECT_FALSE(glyphs[0].colour_flag);
    EXPECT_TRUE(glyphs[1].colour_flag);
    EXPECT_EQ(glyphs[1].colour, 0xFF00FF00u);
    EXPECT_EQ(glyphs[1].code, std::uint32_t('b'));

    // An escape with no hexadecimal digit keeps the colour.
    text.set_text(text_with_escape("a", "zzzzzzzz", "b"));
    text.invalidate();
    // The eight characters are still consumed as part of the escape, so only 'a' and 'b' become
    // glyphs.
    ASSERT_EQ(text.lines[0].glyphs.size(), 2u);
    EXPECT_EQ(text.lines[0].glyphs[1].colour, 0xFFFFFFFFu);

    // The row limit cuts the text at the newline that began the first kept
    // line; its colour becomes the object's colour.
    text.log_rows = 2;
    text.set_text(text_with_escape("", "FF0000FF", "a\nb\nc"));
    text.invalidate();
    ASSERT_EQ(text.lines.size(), 2u);
    // The limit shortens the stored text itself. The newline that is kept at the front does not
    // start an extra empty line, so two lines remain.
    EXPECT_EQ(text.text, "\nb\nc");
    // The escape that set the colour was cut off with the first row, so without this handover the
    // kept rows would lose their colour.
    EXPECT_EQ(text.color.to_argb(), 0xFF0000FFu);
    // Source positions count from the start of the shortened text.
    EXPECT_EQ(text.lines[0].source, 0u);
}

TEST(WorkspaceTextTest, GlyphQuadsAndJustification)
{
    workspace_test::FixedFont font;
    WorkspaceText text;
    text.font = &font;
    // Two lines of unequal length, 4 and 2 units wide, so that alignment has something to shift.
    text.set_text("ab\nc");
    text.align = {1, 0};
    text.invalidate();
    std::vector<WorkspaceTexturedVertex> v;
    text.fill_glyphs(v);
    ASSERT_EQ(v.size(), 18u);
    // Glyph 'a': corner 0 at (0, 0), corner 3 at (2, 3), u from 'a' to 'a' + 1.
    EXPECT_EQ(v[0].x, 0.0f);
    // The fixed font uses the character code as u, which shows which glyph a quad was made from.
    EXPECT_EQ(v[0].u, float('a'));
    EXPECT_EQ(v[5].x, 2.0f);
    EXPECT_EQ(v[5].y, 3.0f);
    EXPECT_EQ(v[5].u, float('a') + 1);
    // Glyph 'b' follows one advance later.
    EXPECT_EQ(v[6].x, 2.0f);
    EXPECT_EQ(v[6].u, float('b'));
    // Right-aligned second line: 'c' starts at text width - line width.
    EXPECT_EQ(v[12].x, 2.0f);
    EXPECT_EQ(v[12].y, 3.0f);
    // Displayed size 4 x 6 font units times the size 0.1; aligned right.
    const tvx::Vector2 d = text.display_size();
    EXPECT_FLOAT_EQ(d.x, 0.4f);
    EXPECT_FLOAT_EQ(d.y, 0.6f);
    // The alignment node moves the text by -align.x * display width, -1 * 0.4, and scales font
    // units by 0.1.
    EXPECT_FLOAT_EQ(text.alignment_node.local.translation().x, -0.4f);
    EXPECT_FLOAT_EQ(text.alignment_node.local(0, 0), 0.1f);

    // Justified wrapped lines stay finite, even a one-glyph line wider
    // than the wrap width and a line without spaces.
    text.justified = true;
    text.wrap = true;
    // Narrower than a single glyph, which is 2 wide, so a line can overflow with no gap to spread
    // space over. Dividing by that number of gaps would give infinity or NaN.
    text.wrap_width = 1.0f;
    text.set_text("abc d");
    text.invalidate();
    text.fill_glyphs(v);
    // The vector still held 18 vertices from the first fill, so this also checks that fill_glyphs
    // replaces its contents.
    ASSERT_EQ(v.size(), 6u * text.glyph_count);
    for (const auto& vertex : v) {
        EXPECT_TRUE(std::isfinite(vertex.x));
        EXPECT_TRUE(std::isfinite(vertex.y));
    }
}

TEST(WorkspaceTextTest, EveryByteSequenceLaysOut)
{
    workspace_test::FixedFont font;
    WorkspaceText text;
    text.font = &font;
    text.wrap = true;
    // Room for three glyphs of width 2, since a fourth would reach 8. Even these short texts can
    // therefore wrap.
    text.wrap_width = 7.0f;
    // Every byte value, alone and after an escape and a partial sequence.
    for (int b = 0; b < 256; ++b) {
        for (const std::string& prefix :
             {std::string(), std::string(1, esc), std::string("\xe2"), std::string(1, esc) + "c"}) {
            // The byte appears once followed by another character and once at the very end, where
            // a sequence or an escape has nothing left to read. Byte 0 is included, so the layout
            // must go by the string's length and not by a terminator.
            text.set_text(prefix + char(b) + "x" + char(b));
            text.invalidate();
            std::vector<WorkspaceTexturedVertex> v;
            text.fill_glyphs(v);
            EXPECT_EQ(v.size(), 6u * text.glyph_count);
            // Bytes may join into one glyph or make none, but a byte never makes more than one.
            EXPECT_LE(text.glyph_count, text.text.size());
        }
    }
}
