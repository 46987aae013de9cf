// Texts: editing from a fake source of typed text (filters, erase on input,
// deletion of whole characters, invalid UTF-8, the signals in order), the
// caret, the size modes and layout settings, and the demo font's glyphs
// drawn through the recording render device.
#include "gui/text.h"

#include "gui/bitmap.h"
#include "gui/gui_definitions.h"
#include "gui/support/widget_owner.h"
#include "gui/support/widget_test_tree.h"
#include "render/general_image_parser.h"
#include "render/recording_render_device.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "render/workspace.h"
#include "scene/camera.h"
#include "utility/disk_file_system.h"
#include "utility/virtual_file_system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tvx::script::idstring;
using widget_test::FakeTyping;
using widget_test::SignalLog;
using widget_test::WidgetOwner;

// Every glyph is 2 units wide and advances 2; lines are 3 units high.
class TwoUnitFont : public tvx::Font
{
  public:
    tvx::Texture* texture() override { return &texture_; }
    void glyph(tvx::Glyph& out, std::uint32_t code) override
    {
        // Only the first and third values depend on the code. The last two are the same for every
        // character, so widths in these tests depend on the number of characters alone.
        out = tvx::Glyph{float(code), 0.0f, float(code) + 1.0f, 1.0f, 2.0f, 2.0f};
    }
    float scale() override { return 3.0f; }
    tvx::SimpleTexture texture_;
};

class TextWidgetTest : public ::testing::Test
{
  protected:
    TextWidgetTest()
    {
        // The maker ignores the name it is given, so no font file is needed. It has to be in place
        // before a test defines its first text.
        GuiDefinitionDatabase::instance().font_cache().set_maker([](idstring) { return new TwoUnitFont(); });
    }
    ~TextWidgetTest() override
    {
        // The database is shared by the whole process, so fonts, maker and localizer are reset
        // here to keep them out of the next test. This body runs before the members are destroyed,
        // so the widgets in the owner are still alive when the fonts go.
        GuiDefinitionDatabase::instance().clear();
        GuiDefinitionDatabase::instance().font_cache().set_maker(nullptr);
        gui::set_text_localizer(nullptr);
    }
    // Defines a text with the font "two" and returns the widget made from it, which the owner
    // keeps. The attributes are pasted into the markup as they are, and a test that needs several
    // texts must give each its own name.
    gui::Text& text(const std::string& attributes, const char* name = "t")
    {
        owner.define(std::string("<text name=\"") + name + "\" font=\"two\" " + attributes + "/>");
        return owner.object<gui::Text>(name);
    }

    WidgetOwner owner;
    FakeTyping typing;
    SignalLog log;
    // Listening to the full list makes an unexpected signal fail a comparison too. The order here
    // does not matter, as the logs are compared in the order of sending.
    const std::vector<std::string> all_signals{"text_changed", "focus", "unfocus", "left",   "right", "up",
                                               "down",         "enter", "tab",     "escape", "delete"};
};

// Each row sets up a text, lets one update pass while editing starts, and feeds the input to a
// second update. Deletion takes a multi-byte character as a whole, even a cut one: "a\xE2\x82"
// becomes "a". A stray trailing byte goes alone, so "a\x80\x80" keeps one \x80.
TEST_F(TextWidgetTest, EditingAppendsTypedTextAndDeletesWholeCharacters)
{
    const struct
    {
        const char* name;
        // An empty filter lets everything through. Otherwise typed characters are matched as whole
        // sequences: with the filter "\xC3\xA9", a lone "\xC3" is dropped.
        std::string start, filter;
        // When set, the next edit replaces the whole text instead of changing its end: typing "z"
        // over "xy" gives "z", and delete gives an empty text.
        bool erase;
        // An empty key means that no key is pressed. Text and key can arrive in the same update,
        // and the text is then handled first.
        std::string typed, key;
        std::string result;
        // The expected order matters: the change of the text is announced before the key, as in
        // "text_changed", "enter".
        std::vector<std::string> signals;
    } cases[] = {
        {"typing appends", "ab", "", false, "cd", "", "abcd", {"text_changed"}},
        {"filter keeps digits", "", "0123456789", false, "a1b2", "", "12", {"text_changed"}},
        {"filter keeps nothing", "x", "0123456789", false, "ab", "", "x", {}},
        {"erase with nothing passing", "xy", "0123456789", true, "ab", "", "", {"text_changed"}},
        {"erase replaces", "xy", "", true, "z", "", "z", {"text_changed"}},
        {"delete on empty", "", "", false, "", "delete", "", {"delete"}},
        {"delete one", "ab", "", false, "", "delete", "a", {"text_changed", "delete"}},
        {"delete two bytes", "a\xC3\xA9", "", false, "", "delete", "a", {"text_changed", "delete"}},
        {"delete outside the plane",
         "a\xF0\x9F\x98\x80",
         "",
         false,
         "",
         "delete",
         "a",
         {"text_changed", "delete"}},
        {"delete a cut sequence", "a\xE2\x82", "", false, "", "delete", "a", {"text_changed", "delete"}},
        {"delete a stray byte", "a\x80\x80", "", false, "", "delete", "a\x80", {"text_changed", "delete"}},
        {"delete armed", "xy", "", true, "", "delete", "", {"text_changed", "delete"}},
        {"typed then key", "ab", "", false, "1", "enter", "ab1", {"text_changed", "enter"}},
        {"arrow keys change nothing", "ab", "", false, "", "left", "ab", {"left"}},
        {"filter by whole sequences",
         "",
         "\xC3\xA9",
         false,
         "e\xC3\xA9\xC3\xA8",
         "",
         "\xC3\xA9",
         {"text_changed"}},
        {"cut typed sequence", "", "\xF0", false, "\xF0", "", "\xF0", {"text_changed"}},
        {"cut filter sequence",
         "",
         "1\xE2",
         false,
         "\xE2\x82\xAC"
         "1",
         "",
         "\xE2\x82\xAC"
         "1",
         {"text_changed"}},
        {"longer filter character", "", "\xC3\xA9", false, "\xC3", "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WidgetOwner fresh;
        fresh.define("<text name=\"t\" font=\"two\" edit=\"true\"/>");
        gui::Text& t = fresh.object<gui::Text>("t");
        // The start state is set before the listener is connected, so the log holds only what the
        // two updates send.
        t.assign_text(c.start, false);
        t.set_filter(c.filter);
        t.set_erase_on_input(c.erase);
        SignalLog heard;
        heard.listen(t, all_signals);
        // Input already waiting when editing starts. If it were taken, the text would change at
        // once and a "tab" signal would show up in the log compared below.
        typing.typed = "ignored";
        typing.key = "tab";
        t.update(); // editing just started: consumes nothing
        EXPECT_EQ(t.text(), c.start);
        typing.typed = c.typed;
        typing.key = c.key;
        t.update();
        EXPECT_EQ(t.text(), c.result);
        EXPECT_EQ(heard.heard, c.signals);
        // Typed text or a deletion uses up the erase flag, even if the filter drops all that was
        // typed: "ab" against digits still empties "xy".
        EXPECT_FALSE(t.erase_on_input() && (!c.typed.empty() || c.key == "delete"));
    }
}

TEST_F(TextWidgetTest, EveryEditableTextReadsTheSameInputAndTheCaretFollows)
{
    owner.define(R"(<rect name="caret"/>)");
    gui::Text& first = text(R"(text="ab" caret="caret")", "first");
    gui::Text& second = text(R"(text="x")", "second");
    // Never put into editing, so it shows that typed text reaches edited texts only.
    gui::Text& idle = text(R"(text="z")", "idle");
    gui::Object* caret = first.caret();
    // Stops the test here, because the lines below use the caret without checking it.
    ASSERT_NE(caret, nullptr);
    log.listen(first, all_signals);

    first.set_edit(true);
    // A repeated request on a text already being edited must not send "focus" again.
    first.set_edit(true);
    second.set_edit(true);
    EXPECT_EQ(log.heard, (std::vector<std::string>{"focus"})) << "once";
    typing.typed = "1";
    for (gui::Text* t : {&first, &second, &idle})
        t->update();
    EXPECT_EQ(first.text(), "ab") << "the update in which editing started";
    EXPECT_TRUE(caret->is_visible());
    // The source still holds the same "1". Reading does not use it up, so both edited texts
    // receive it in this round.
    for (gui::Text* t : {&first, &second, &idle})
        t->update();
    EXPECT_EQ(first.text(), "ab1");
    EXPECT_EQ(second.text(), "x1");
    EXPECT_EQ(idle.text(), "z");
    // The caret sits at the right edge of the laid-out text: 3 glyphs of 2
    // font units at the default size 0.1.
    EXPECT_NEAR(caret->workspace_object()->local.translation().x, 0.6f, 1e-5f);

    log.heard.clear();
    caret->connect(idstring("hidden"), &log, idstring("hidden"));
    first.set_edit(false);
    EXPECT_FALSE(caret->is_visible()) << "hidden before unfocus";
    EXPECT_EQ(log.heard, (std::vector<std::string>{"unfocus"}));
    // Editing has ended, so the next update must leave this input alone.
    typing.typed = "2";
    first.update();
    EXPECT_EQ(first.text(), "ab1");
}

TEST_F(TextWidgetTest, SizeModesFollowTheDefinitionAndTheSetters)
{
    const struct
    {
        const char* attributes;
        // As the rows show, 0 takes the size from the font size, 1 stretches the text to a given
        // width and height, and 2 fits the width and lets the height follow.
        std::int32_t mode;
        // "ab" is 4 by 3 font units. A font size of "1 2" gives 4 by 6 and wins over a text size,
        // while a width of 2 scales by 0.5 and gives a height of 1.5. A plain size attribute
        // changes nothing.
        float width, height; // displayed
    } cases[] = {
        {R"(text="ab")", 0, 0.4f, 0.3f},
        {R"(text="ab" font_size="1 2" text_size="9")", 0, 4.0f, 6.0f},
        {R"(text="ab" text_size="2 1")", 1, 2.0f, 1.0f},
        {R"(text="ab" text_size_x="2")", 2, 2.0f, 1.5f},
        {R"(text="ab" size="2 5")", 0, 0.4f, 0.3f},
        {R"(text="" text_size_x="2")", 2, 2.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        WidgetOwner fresh;
        fresh.define(std::string("<text name=\"t\" font=\"two\" ") + c.attributes + "/>");
        gui::Text& t = fresh.object<gui::Text>("t");
        EXPECT_EQ(t.workspace_text().size_mode, c.mode);
        EXPECT_FLOAT_EQ(t.script_get_text_size(), c.width);
        EXPECT_FLOAT_EQ(t.script_get_text_size_y(), c.height);
    }
    gui::Text& t = text(R"(text="ab")");
    // Unlike the size attribute in the table, the setter does switch the mode and fits the text to
    // the width.
    t.set_size({2, 5});
    EXPECT_EQ(t.workspace_text().size_mode, 2);
    EXPECT_FLOAT_EQ(t.script_get_text_size(), 2.0f);
    EXPECT_FLOAT_EQ(t.script_get_text_size_y(), 1.5f) << "the height follows the aspect, not 5";
    // Giving both sizes scales the axes apart: 2 / 4 across and 1 / 3 down.
    t.script_set_text_size(2, 1);
    EXPECT_FLOAT_EQ(t.script_get_font_size(), 0.5f) << "2 over a width of 4";
    EXPECT_FLOAT_EQ(t.script_get_font_size_y(), 1.0f / 3.0f);
    t.assign_text("", false);
    EXPECT_EQ(t.script_get_font_size(), 0.0f) << "no width: no division";
}

TEST_F(TextWidgetTest, SettersStoreOnlyChangesAndKeepTheTextThemselves)
{
    gui::Text& t = text(R"(text="ab" multi_line="true")");
    log.listen(t, all_signals);
    t.script_set_text("ab");
    EXPECT_TRUE(log.heard.empty());
    // This test has set no localizer yet, so the id yields an empty text. Going from "ab" to empty
    // is a change and sends one signal.
    t.script_set_text_id(idstring("missing"));
    EXPECT_EQ(t.text(), "");
    EXPECT_EQ(log.heard, (std::vector<std::string>{"text_changed"}));
    gui::set_text_localizer(
        [](idstring key) { return key.str() == "hello" ? std::string("Hi") : std::string(); });
    t.script_set_text_id(idstring("hello"));
    EXPECT_EQ(t.text(), "Hi");

    // A value below the range is not stored as given but ends up as 1.
    t.set_monospace(-3);
    EXPECT_EQ(t.workspace_text().monospace, 1.0f);
    // A font the database does not hold leaves the current one in place.
    t.set_font(idstring("unknown"));
    EXPECT_EQ(t.font(), idstring("two"));

    // Password mode must not alter the stored text, which callers still read back in full.
    t.set_password(true);
    t.script_set_text("secret");
    EXPECT_EQ(t.text(), "secret");

    t.set_password(false);
    log.heard.clear();
    t.set_log_rows(3);
    t.script_set_text("1\n2\n3\n4\n5");
    // Setting five lines counts as a change, so the log is emptied once more. From here on only a
    // signal caused by dropping lines could appear.
    log.heard.clear();
    // The result is not used. The call makes the text lay itself out, so the limit of three rows
    // has been applied before the checks.
    t.script_get_text_size();
    // The oldest lines leave the text itself (the workspace text cuts at
    // the start of the first kept line, its newline included).
    EXPECT_EQ(t.text().find('2'), std::string::npos) << t.text();
    // Compares the last five bytes only, as a newline may remain in front of them.
    EXPECT_EQ(t.text().substr(t.text().size() - 5), "3\n4\n5");
    EXPECT_TRUE(log.heard.empty());

    t.script_set_font_size(8);
    // The font size must be set first, because the rounding depends on it: 8 * 1.3 = 10.4 pixels
    // becomes 10, and 10 / 8 = 1.25 is stored.
    t.script_set_line_height(1.3f);
    EXPECT_FLOAT_EQ(t.workspace_text().line_height, 10.0f / 8.0f) << "whole pixels with a pixel font";
    t.script_set_font_size(0.5f);
    // Set again because 1.25 was stored before. At a font size of 0.5 the value is kept without
    // rounding.
    t.script_set_line_height(1.3f);
    EXPECT_FLOAT_EQ(t.script_line_height(), 1.3f);
}

TEST_F(TextWidgetTest, AFontDroppedByTheDatabaseIsFetchedAgainByName)
{
    GuiDefinitionDatabase& database = GuiDefinitionDatabase::instance();
    gui::Text& t = text(R"(text="ab")");
    owner.define(R"(<text name="plain" text="ab"/>)");
    gui::Text& plain = owner.object<gui::Text>("plain");
    ASSERT_NE(t.workspace_text().font, nullptr);
    EXPECT_EQ(t.script_get_text_size(), 0.4f);
    // Every way a text is measured or drawn takes the font again: sizes asked
    // before any update, the line height, and updates.
    const struct
    {
        const char* name;
        // Lambdas that capture nothing convert to this plain function pointer, so each row can
        // bring its own way of measuring.
        float (*measure)(gui::Text&);
        float expected;
    } cases[] = {
        {"text size", [](gui::Text& x) { return x.script_get_text_size(); }, 0.4f},
        {"text height", [](gui::Text& x) { return x.script_get_text_size_y(); }, 0.3f},
        {"line height", [](gui::Text& x) { return x.script_line_height(); }, 3.0f},
        {"after an update",
         [](gui::Text& x) {
             x.update();
             return x.script_get_text_size();
         },
         0.4f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for every row, so that each way of measuring has to fetch the font by itself and
        // cannot profit from the row before.
        database.clear();
        EXPECT_FALSE(database.has_font(idstring("two")));
        EXPECT_FLOAT_EQ(c.measure(t), c.expected);
        EXPECT_TRUE(database.has_font(idstring("two"))) << "held by the database again";
        // Compares pointers: the text must use the very font the database now holds, not one left
        // from before the clear.
        EXPECT_EQ(t.workspace_text().font, database.get_font(idstring("two")));
        EXPECT_EQ(t.font(), idstring("two"));
        plain.update();
        EXPECT_EQ(plain.workspace_text().font, nullptr) << "a text without a font name stays without";
    }
}

TEST(TextCharactersTest, FilterAndDeletionNeverReadPastTheText)
{
    const struct
    {
        // A filter character longer than the typed remainder does not match: "\xF8" fails against
        // "\xF8\x80". Stray bytes such as "\x80" match themselves.
        std::string typed, filter, passed;
    } filters[] = {
        {"a1b2", "0123456789", "12"}, {"\xFF\xFF", "\xFF", "\xFF\xFF"},
        {"\xF8", "\xF8\x80", ""},     {"\x80", "\x80", "\x80"},
        {"abc", "", "abc"},           {"", "abc", ""},
    };
    for (const auto& f : filters)
        EXPECT_EQ(gui::filter_typed_text(f.typed, f.filter), f.passed) << f.typed;
    const struct
    {
        std::string text, left;
    } deletions[] = {
        {"", ""},     {"a", ""},        {"\xC3\xA9", ""}, {"x\xE2\x82\xAC", "x"}, {"\xF0\x9F\x98\x80", ""},
        {"\xFF", ""}, {"ab\xBF", "ab"}, {"\xC3", ""},     {"a\xF0\x9F\x98", "a"},
    };
    for (const auto& d : deletions) {
        // The function edits its argument in place, so it works on a copy of the constant row.
        std::string text = d.text;
        gui::drop_last_character(text);
        EXPECT_EQ(text, d.left) << d.text;
    }
}

// The demo's font, loaded from data/demo as the game does.
class DemoFontTextTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The file system is a singleton, so the test is skipped rather than creating a second
        // one. TearDown still runs after a skip and must cope with an empty vfs.
        if (tvx::Singleton<tvx::VirtualFileSystem>::exists())
            GTEST_SKIP() << "another virtual file system is alive";
        tvx::register_standard_image_parsers();
        vfs = std::make_unique<tvx::VirtualFileSystem>();
        // Mounted from the source directory given at build time, so the test does not depend on
        // the working directory.
        vfs->mount("", new tvx::DiskFileSystem(std::string(PELM_SOURCE_DIR) + "/data/demo"), true);
        GuiDefinitionDatabase::instance().font_cache().set_fonts_folder("data\\fonts\\");
        GuiDefinitionDatabase::instance().font_cache().set_file_system(vfs.get());
    }
    void TearDown() override
    {
        // The fonts go first, then the cache lets go of the file system, all before vfs is
        // destroyed.
        GuiDefinitionDatabase::instance().clear();
        GuiDefinitionDatabase::instance().font_cache().set_fonts_folder("\\data\\fonts\\");
        GuiDefinitionDatabase::instance().font_cache().set_file_system(nullptr);
    }

    // Declared first so that it is destroyed last, after the widgets and the screen.
    std::unique_ptr<tvx::VirtualFileSystem> vfs;
    widget_tree::ScreenRig screen{640, 480};
    WidgetOwner owner;
};

TEST_F(DemoFontTextTest, EveryGlyphOfTheLineIsDrawn)
{
    owner.define(R"(<text name="line" font="demo_font" text="pelm 30 fps" font_size="16"/>)");
    gui::Text& line = owner.object<gui::Text>("line");
    const auto& draws = screen.draw_once(line);
    ASSERT_EQ(draws.size(), 1u);
    // "pelm 30 fps" has 11 characters with its two spaces, so spaces are drawn as glyphs too.
    EXPECT_EQ(draws[0].primitive_count, 2u * 11u) << "two triangles a character";
    // Without this check, two null textures would pass the comparison that follows.
    EXPECT_NE(draws[0].parameters->texture(0), nullptr);
    EXPECT_EQ(draws[0].parameters->texture(0), line.workspace_text().font->texture());
    // 11 glyphs of 6 pixels advance at 16 pixels a font size of 8 pixels:
    // 0.75 font units each, 16 screen pixels a unit.
    EXPECT_FLOAT_EQ(line.script_get_text_size(), 11 * 0.75f * 16);
    EXPECT_FLOAT_EQ(line.script_get_text_size_y(), 16.0f);
}

} // namespace
