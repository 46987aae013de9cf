// The root draws every workspace's movie through its one atom batcher onto
// the device of the pass.

#include "gui/gui.h"
#include "gui/gui_definitions.h"
#include "gui/movie.h"
#include "gui/workspace.h"
#include "render/recording_render_device.h"
#include "render/render_system.h"
#include "support/workspace_fixture.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

namespace {

using tvx::script::idstring;

class GuiRootDrawingTest : public gui_test::GuiFixture
{
  protected:
    GuiRootDrawingTest()
    {
        tvx::XMLDocument document;
        document.parse_memory("<movie name='ws_drawn'><rect name='r' size='0.5 0.5'/>"
                              "<frame><place object='r' at='0.25 0.25 0'/></frame></movie>");
        GuiDefinitionDatabase::instance().add_movie(document);
    }
    ~GuiRootDrawingTest() override
    {
        root.reset();
        GuiDefinitionDatabase::instance().clear();
    }

    // Draws one frame on the recording device; the triangles of the pass.
    std::uint32_t drawn_frame()
    {
        timer.update(1.0f / 30.0f);
        root->update();
        recording.begin_scene();
        root->render(recording);
        recording.end_scene();
        std::uint32_t triangles = 0;
        for (const auto& draw : recording.last_frame_draws(tvx::render_layer::transparent))
            triangles += draw.primitive_count;
        return triangles;
    }

    tvx::RenderSystem system;
    tvx::RecordingRenderDevice recording;
};

TEST_F(GuiRootDrawingTest, EveryShownWorkspaceDrawsItsMovieInOnePass)
{
    gui::Workspace* left = timed(root->create_screen_workspace(0, 0, 0.5f, 1));
    gui::Workspace* right = timed(root->create_pixel_workspace(0, 0));
    ASSERT_NE(left->play(idstring("ws_drawn")), nullptr);
    ASSERT_NE(right->play(idstring("ws_drawn")), nullptr);
    // Two rectangles of two triangles, batched into one draw.
    EXPECT_EQ(drawn_frame(), 4u);
    EXPECT_EQ(recording.last_frame_draws(tvx::render_layer::transparent).size(), 1u);
    // A hidden workspace draws nothing; a destroyed one is gone the frame
    // after.
    left->hide();
    EXPECT_EQ(drawn_frame(), 2u);
    left->show();
    EXPECT_EQ(drawn_frame(), 4u);
    root->destroy_workspace(right);
    EXPECT_EQ(drawn_frame(), 2u);
    root->clear();
    EXPECT_EQ(drawn_frame(), 0u);
}

} // namespace
