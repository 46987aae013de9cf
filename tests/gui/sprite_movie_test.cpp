// A sprite inside a movie on a screen workspace: its reel steps by the
// frames the workspace counts from its timer, like the movie's own.

#include "gui/sprite.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gui/gui.h"
#include "gui/gui_definitions.h"
#include "gui/movie.h"
#include "gui/movie_definition.h"
#include "gui/timeline.h"
#include "gui/workspace.h"
#include "render/device/render_device.h"
#include "render/font_maker_font.h"
#include "utility/script_libraries/timer.h"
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
    std::unique_ptr<gui::Gui> root = std::make_unique<gui::Gui>(nullptr);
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

} // namespace
