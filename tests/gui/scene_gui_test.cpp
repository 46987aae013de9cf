/*
 * Checks that a scene creates, updates, renders and unloads its own gui root through an installed
 * factory, and that it still updates with a plain root when there is none. The factory is a global
 * setting that a scene uses while it is constructed, so it must be set or cleared before that.
 */
#include "gui/gui.h"
#include "gui/workspace.h"
#include "render/recording_render_device.h"
#include "render/render_settings.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "world/scene/scene_manager.h"

#include <gtest/gtest.h>

namespace {

// A scene built while the gui factory is installed owns a real root, which
// it updates, draws and empties with itself.
class SceneGuiTest : public ::testing::Test
{
  protected:
    SceneGuiTest()
    {
        tvx::set_scene_gui_factory([](tvx::SceneManager* scene) -> std::unique_ptr<tvx::SceneGui> {
            return std::make_unique<gui::Gui>(scene,
                                              gui::GuiServices{nullptr, tvx::TimerManager::instance()});
        });
    }
    // Cleared again so that scenes in later tests don't get the gui root from here.
    ~SceneGuiTest() override { tvx::set_scene_gui_factory(nullptr); }
};

TEST_F(SceneGuiTest, TheSceneDrivesItsRoot)
{
    tvx::SceneManager scene("");
    auto* root = dynamic_cast<gui::Gui*>(scene.gui.get());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->scene(), &scene);
    EXPECT_EQ(scene.script_value().member(tvx::script::idstring("gui")).invoke({}).type_name(), "<Gui>");

    tvx::Timer timer;
    gui::Workspace* screen = root->create_screen_workspace(0, 0, 1, 1);
    screen->set_timer(&timer);
    // Advanced first, so the workspace's timer already holds the 0.1 when the scene updates.
    timer.update(0.1f);
    scene.update();
    EXPECT_EQ(screen->idle_updates(), 1);
    EXPECT_EQ(screen->ticks(), 2);

    tvx::RenderSettings settings;
    tvx::RecordingRenderDevice device;
    device.set_render_settings(&settings);
    scene.render(device);
    EXPECT_TRUE(screen->stepped());

    // Taken before unloading: the script value must turn false once its workspace is gone.
    const tvx::script::ScriptValue value(static_cast<tvx::script::LibraryHelper*>(screen));
    scene.unload();
    EXPECT_TRUE(root->workspaces().empty());
    EXPECT_FALSE(value.to_boolean());
}

TEST_F(SceneGuiTest, WithoutTheFactoryASceneHasAnEmptyRoot)
{
    // Takes back what the fixture's constructor installed.
    tvx::set_scene_gui_factory(nullptr);
    tvx::SceneManager scene("");
    EXPECT_EQ(dynamic_cast<gui::Gui*>(scene.gui.get()), nullptr);
    EXPECT_EQ(scene.gui->type_name(), "<Gui>");
    scene.update();
}

} // namespace
