// The widgets inside a movie on a screen workspace: a sprite's reel steps
// by the frames the workspace counts from its timer, like the movie's own,
// and a movie file makes tables, layouts, lines and sprites whose frames
// place, scroll and step them.

#include "gui/sprite.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gui/gui.h"
#include "gui/gui_definitions.h"
#include "gui/layout.h"
#include "gui/line.h"
#include "gui/movie.h"
#include "gui/movie_definition.h"
#include "gui/table.h"
#include "gui/timeline.h"
#include "gui/workspace.h"
#include "render/device/render_device.h"
#include "render/font_maker_font.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "utility/xml_document.h"

namespace {

using tvx::script::idstring;

class SpriteMovieTest : public ::testing::Test
{
  protected:
    SpriteMovieTest()
    {
        tvx::XMLDocument document;
        EXPECT_TRUE(document.parse_memory("<movie name='gw_sprite_movie'/>"));
        GuiDefinitionDatabase::instance().add_movie(document);
        gui::MovieDefinition* definition = GuiDefinitionDatabase::instance().find_movie(idstring("gw_sprite_movie"));
        EXPECT_NE(definition, nullptr);
        if (definition == nullptr) {
            return;
        }
        auto sprite = std::make_unique<gui::SpriteDefinition>();
        for (int i = 0; i < 40; ++i) {
            sprite->reel.frames.push_back(std::make_unique<gui::Frame>());
        }
        definition->add_definition(idstring("gw_sprite"), std::move(sprite));
        workspace = root->create_screen_workspace(0.0f, 0.0f, 1.0f, 1.0f);
        workspace->set_timer(&timer);
        movie = workspace->play(idstring("gw_sprite_movie"));
    }

    void frame(float step)
    {
        timer.update(step);
        root->update();
        root->render(device);
    }

    tvx::Timer timer;
    tvx::EmptyRenderDevice device;
    std::unique_ptr<gui::Gui> root =
        std::make_unique<gui::Gui>(nullptr, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
    gui::Workspace* workspace = nullptr;
    gui::Movie* movie = nullptr;
};

TEST_F(SpriteMovieTest, StepsByTheWorkspaceTicksWhileShown)
{
    ASSERT_NE(movie, nullptr);
    frame(0.1f);
    auto* sprite = dynamic_cast<gui::Sprite*>(movie->object_namespace().get_object("gw_sprite", nullptr));
    ASSERT_NE(sprite, nullptr);
    ASSERT_EQ(sprite->movie(), movie);
    sprite->show();
    const std::int32_t movie_start = movie->script_frame();
    std::vector<std::int32_t> ticks;
    for (int i = 0; i < 4; ++i) {
        frame(0.1f);
        ticks.push_back(workspace->ticks());
        EXPECT_GT(workspace->ticks(), 0);
        EXPECT_EQ(sprite->script_frame(), movie->script_frame() - movie_start) << i;
    }
    // 0.1 s is three frames of 1/30 s, give or take the accumulator.
    std::int32_t total = 0;
    for (std::int32_t t : ticks) {
        total += t;
    }
    EXPECT_GE(total, 11);
    EXPECT_LE(total, 12);

    // Hidden, it stands still while the movie goes on.
    sprite->hide();
    const std::int32_t stood = sprite->script_frame();
    frame(0.1f);
    frame(0.1f);
    EXPECT_EQ(sprite->script_frame(), stood);
    sprite->show();
    frame(1.0f / 30.0f);
    EXPECT_EQ(sprite->script_frame(), stood + workspace->ticks());
}

// A whole movie file: the frames place and scroll a table, place a line
// and a polyline under a layout, and play a sprite whose own frames place
// its child.
const char* const widget_movie_file =
    "<movie name='gw_widget_movie'>"
    "<polyline name='cell' points='0 0 0.1 0'/>"
    "<table name='list' rows='10' visible_rows='4' at='0.1 0.1'><column object='cell' width='0.5'/></table>"
    "<line name='rule' to='0 1 0' line_width='0.02'/>"
    "<layout name='lay'><r object='rule' at='0.5 0' x='right'/></layout>"
    "<rect name='dot' size='0.1'/>"
    "<sprite name='spin'><frame><place object='dot' at='0.25 0'/></frame>"
    "<frame name='two'><place object='dot' at='0.5 0'/></frame><frame><pause/></frame></sprite>"
    "<frame><place object='list'/><scroll_table object='list' rows='3'/>"
    "<place object='lay'/><place object='rule'/><place object='spin'/></frame>"
    "<frame><scroll_table object='list' rows='100'/></frame>"
    "<frame><pause/></frame>"
    "</movie>";

TEST(WidgetMovie, FramesMakePlaceAndStepTheWidgets)
{
    tvx::XMLDocument document;
    ASSERT_TRUE(document.parse_memory(widget_movie_file));
    GuiDefinitionDatabase::instance().add_movie(document);
    tvx::Timer timer;
    tvx::EmptyRenderDevice device;
    auto root = std::make_unique<gui::Gui>(nullptr, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
    gui::Workspace* workspace = root->create_screen_workspace(0.0f, 0.0f, 1.0f, 1.0f);
    workspace->set_timer(&timer);
    gui::Movie* movie = workspace->play(idstring("gw_widget_movie"));
    ASSERT_NE(movie, nullptr);
    auto frame = [&] {
        timer.update(1.0f / 30.0f);
        root->update();
        root->render(device);
    };
    frame();

    // Frame 0: the table is shown and scrolled by 3 rows.
    auto* list = dynamic_cast<gui::Table*>(movie->object_namespace().get_object("list", nullptr));
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->is_visible());
    EXPECT_EQ(list->rows(), 10);
    EXPECT_EQ(list->offset_row(), 3);
    ASSERT_NE(list->get(9, 0), nullptr);
    EXPECT_EQ(list->get(9, 0)->name().str(), "9,0");
    EXPECT_EQ(movie->object_namespace().get_object("list/9,0", nullptr), list->get(9, 0));

    // The layout under the movie lays out for the unit size, once.
    auto* rule = dynamic_cast<gui::Line*>(movie->object_namespace().get_object("rule", nullptr));
    ASSERT_NE(rule, nullptr);
    EXPECT_FLOAT_EQ(rule->position().x, 0.5f);
    EXPECT_FLOAT_EQ(rule->size().y, 0.02f);
    ASSERT_FALSE(movie->children().empty());
    EXPECT_TRUE(movie->children().front()->is_a(gui::Layout::script_class_id)) << "layouts first";

    // The sprite ran its frame 0 at creation; its child is placed under it.
    auto* spin = dynamic_cast<gui::Sprite*>(movie->object_namespace().get_object("spin", nullptr));
    ASSERT_NE(spin, nullptr);
    gui::Object* dot = movie->object_namespace().get_object("spin/dot", nullptr);
    ASSERT_NE(dot, nullptr);
    EXPECT_FLOAT_EQ(dot->position().x, 0.25f);

    for (int i = 0; i < 4; ++i) {
        frame();
    }
    // Frame 1 scrolled the table to its last window; the sprite went on to
    // its frame 2, which paused it.
    EXPECT_EQ(list->offset_row(), 6);
    EXPECT_FALSE(list->get(0, 0)->is_visible());
    EXPECT_TRUE(list->get(9, 0)->is_visible());
    EXPECT_EQ(spin->script_frame(), 2);
    EXPECT_FALSE(spin->player().playing());
    EXPECT_FLOAT_EQ(dot->position().x, 0.5f);
    root.reset();
}

} // namespace
