// The script members of texts and bitmaps, called from script text through
// the real script VM: a table of snippets and the numbers they answer.
#include "gui/bitmap.h"
#include "gui/gui_definitions.h"
#include "gui/text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gui/handle.h"
#include "gui/support/widget_owner.h"
#include "gui/support/widget_scripts.h"
#include "script/script_vector3.h"
#include "support/script_error_text.h"

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

// Glyphs 2 units wide and advancing 2; lines 3 high.
class MembersTestFont : public tvx::Font
{
  public:
    tvx::Texture* texture() override { return &texture_; }
    // Each character gets the same glyph, so widths can be worked out by hand: 'ab' is 2 * 2 = 4
    // wide at font size 1.
    void glyph(tvx::Glyph& out, std::uint32_t) override { out = tvx::Glyph{0, 0, 1, 1, 2, 2}; }
    float scale() override { return 3.0f; }
    tvx::SimpleTexture texture_;
};

class WidgetMembersTest : public widget_tree::ScriptSnippetTest
{
  protected:
    void SetUp() override
    {
        // Set before the base SetUp and the definitions, so that fonts named in the markup come
        // from this maker and need no font files.
        GuiDefinitionDatabase::instance().font_cache().set_maker(
            [](idstring) { return new MembersTestFont(); });
        ScriptSnippetTest::SetUp();
        // A skip inside the base SetUp only leaves that function, so it must be asked for here;
        // otherwise the widgets would be defined for a test that will not run.
        if (IsSkipped())
            return;
        owner = std::make_unique<widget_test::WidgetOwner>();
        owner->define(R"(<text name="t" font="two" text="ab"/>)");
        owner->define(R"(<text name="other" font="other"/>)");
        owner->define(R"(<bitmap name="b"/>)");
    }
    void drop_widgets() override
    {
        // Widgets go first, then what waits in the graveyard, then the definitions and the font
        // maker they were built from. After a skipped SetUp the owner is null and the reset does
        // nothing.
        owner.reset();
        gui::Graveyard::instance().empty();
        GuiDefinitionDatabase::instance().clear();
        GuiDefinitionDatabase::instance().font_cache().set_maker(nullptr);
    }

    // Runs f(o) of the script text with the object of the path as o.
    ScriptValue run(const std::string& path, const std::string& body)
    {
        gui::Object* object = owner->names.get_object(path, nullptr);
        // The body becomes a whole function: 'return o.line_height();' is run as 'f(o) { return
        // o.line_height(); }' with the widget as o.
        return call_f("f(o) { " + body + " }\n", ScriptValue(static_cast<tvx::script::LibraryHelper*>(object)));
    }

    std::unique_ptr<widget_test::WidgetOwner> owner;
};

TEST_F(WidgetMembersTest, TextAndBitmapMembersAnswerTheirSettings)
{
    // Answers are compared as numbers, so snippets about strings and flags return 1 or 0. For
    // 'ab', font size 2 gives width 2 * 2 * 2 = 8, and vertical size 2 gives height 3 * 2 = 6. A
    // text width of 2 needs font size 2 / 4 = 0.5. set_size(8, 100) is bound by the width: 8 / 4 =
    // 2, hence height 6 and not 100. In set_color green is the third argument.
    const struct
    {
        const char* path;
        const char* script;
        float expected;
    } cases[] = {
        {"t", "o.set_text('abc'); if (o.text() = 'abc') { return 1; } return 0;", 1},
        {"t", "if (o.font() = 'two') { return 1; } return 0;", 1},
        {"t", "o.set_font('nowhere'); if (o.font() = 'two') { return 1; } return 0;", 1},
        {"t", "o.set_font('other'); if (o.font() = 'other') { return 1; } return 0;", 1},
        {"t", "o.set_kern(0.5); return o.kern();", 0.5f},
        {"t", "o.set_font_size(2); return o.get_text_size();", 8},
        {"t", "o.set_font_size_xy(1, 2); return o.get_text_size_y();", 6},
        {"t", "o.set_text_size(2, 1); return o.get_font_size();", 0.5f},
        {"t", "o.set_text_size_x(8); return o.get_text_size_y();", 6},
        {"t", "o.set_size(8, 100); return o.get_text_size_y();", 6},
        {"t", "o.set_monospace(-3); o.set_font_size(1); return o.get_text_size();", 2},
        {"t", "o.set_password(true); if (o.password()) { return 1; } return 0;", 1},
        {"t", "o.set_erase_on_input(true); if (o.erase_on_input()) { return 1; } return 0;", 1},
        {"t", "o.set_line_height(2); return o.line_height();", 2},
        {"t", "return o.line_height();", 3},
        {"t", "o.set_multi_line(false); o.set_wrap(true); o.set_word_wrap(false); o.set_wrap_width(3); "
              "o.set_justified(false); o.set_log_rows(2); o.set_filter('a'); o.set_caret(''); o.set_edit(true); "
              "o.set_text_id('none'); return o.get_text_size();",
         0},
        {"t", "o.set_color(255, 0, 255, 0); return o.green();", 255},
        {"b", "if (o.texture() = '') { return 1; } return 0;", 1},
        {"b", "o.set_tile(true); if (o.tile()) { return 1; } return 0;", 1},
        {"b", "o.set_texture('gui/panel'); if (o.texture() = 'gui/panel') { return 1; } return 0;", 1},
        {"b", "o.set_texture(5); if (o.texture() = '') { return 1; } return 0;", 1},
        {"b", "o.set_uv_rect(0.25, 0, 0.5, 1); return 1;", 1},
    };
    // Makes the font 'other' known before the loop, so its set_font row has a font to switch to.
    // Nothing asks for 'nowhere', and that row expects the text to stay on 'two'.
    GuiDefinitionDatabase::instance().get_font(idstring("other"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        try {
            EXPECT_NEAR(run(c.path, c.script).to_number(), c.expected, 1e-4f);
        } catch (const std::exception& error) {
            // A script error fails its own row only; the stacks are unwound so that the next
            // snippet does not start on leftovers of the broken call.
            ADD_FAILURE() << error.what();
            test_support::unwind_script_stacks();
        }
        // The next row's get_object makes the widget anew from its definition, so settings of one
        // row cannot leak into another.
        owner->names.destroy(c.path, nullptr);
        gui::Graveyard::instance().empty();
    }
}

TEST_F(WidgetMembersTest, TypeIdsAndNames)
{
    gui::Object* text = owner->names.get_object("t", nullptr);
    gui::Object* bitmap = owner->names.get_object("b", nullptr);
    EXPECT_EQ(text->type_id(), 0x1EA301DDu);
    EXPECT_EQ(bitmap->type_id(), 0xC12E5414u);
    // Both kinds answer to two shared type ids besides their own, and both must deny the third.
    for (gui::Object* o : {text, bitmap}) {
        EXPECT_TRUE(o->is_a(0xC953D8EB));
        EXPECT_TRUE(o->is_a(0xFABD111E));
        EXPECT_FALSE(o->is_a(0x9EE0C5F4));
    }
    EXPECT_EQ(text->type_name(), "<Text>");
    EXPECT_EQ(bitmap->type_name(), "<Bitmap>");
    const ScriptValue value(static_cast<tvx::script::LibraryHelper*>(text));
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with this text. The prefix is compared letter by letter.
    EXPECT_EQ(test_support::error_text([&] { value.member(idstring("set_text")).invoke({}); }).rfind(
                  "To few arguments to: <Text>.", 0),
              0u);
}

} // namespace
