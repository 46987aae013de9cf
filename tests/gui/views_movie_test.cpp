// Videos, model views and unit views made by a movie file and played on the
// workspaces of a scene's GUI root: the views reach their scene through the
// root, a world-placed video lists the workspace's sound anchor on its
// texture, and clearing the root (as a scene unload does) lets go of what
// the views held.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gui/gui_definitions.h"
#include "gui/model_view.h"
#include "gui/movie.h"
#include "gui/support/workspace_fixture.h"
#include "gui/unit_view.h"
#include "gui/video.h"
#include "scene/object3d.h"
#include "scene/video_texture.h"
#include "script/libraries/timer_manager.h"
#include "utility/xml_document.h"
#include "world/scene/scene_manager.h"

namespace {

using tvx::script::idstring;

// A stream that always opens, 64 x 64.
class OpenVideoStream : public gui::VideoStream
{
  public:
    // Ignores the file name and the other arguments and reports success, so 'a.bik' and 'b.bik'
    // play without files on disk.
    bool open(const std::string&, std::int32_t, std::int32_t, float, float) override { return open_ = true; }
    void close() override { open_ = false; }
    void rewind() override {}
    void set_volume(float) override {}
    void set_looping(bool) override {}
    std::uint32_t end_count() const override { return 0; }
    std::uint32_t width() const override { return 64; }
    std::uint32_t height() const override { return 64; }
    bool is_open() const override { return open_; }
    void pause() override {}
    void resume() override {}
    // Like copy_frame, this answers false, so the stream delivers no picture; the tests judge
    // which texture a video holds and who is listed on it, not its pixels.
    bool advance() override { return false; }
    bool copy_frame(std::uint8_t*, std::int32_t, std::uint32_t) override { return false; }

  private:
    bool open_ = false;
};

class ViewsMovieTest : public gui_test::GuiFixture
{
  protected:
    ViewsMovieTest()
    {
        gui::video_services().make_stream = [] { return std::make_unique<OpenVideoStream>(); };
        // Videos take their sound device from the video services alone.
        gui::workspace_services().sound_device = nullptr;
        // The lambda captures the fixture, so the services must be emptied before the fixture is
        // gone; the destructor does that.
        gui::video_services().sound_device = [this] { return &sounds; };
        tvx::XMLDocument document;
        EXPECT_TRUE(document.parse_memory("<movie name='gv_views'>"
                                          "<model name='crate_view' object='gv_crate'/>"
                                          "<video name='clip' video='a.bik'/>"
                                          "<unit name='tank_view' unit='tank'/>"
                                          "</movie>"));
        GuiDefinitionDatabase::instance().add_movie(document.root());
        // The key matches the object attribute of crate_view, the name by which the model view
        // finds the crate.
        scene.objects[idstring("gv_crate")] = &crate;
        // Gives the crate a parent first, so the model view test can see it move from the room to
        // the view's holder.
        crate.link(&room);
        // Replaces the root of the base fixture by one that knows the scene.
        root = std::make_unique<gui::Gui>(&scene, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
    }
    ~ViewsMovieTest() override
    {
        // The root is a base class member and would outlive crate, room, scene and registry, which
        // are destroyed before the base. Resetting it here lets the views release them while they
        // still exist.
        root.reset();
        gui::video_services() = {};
    }

    // Plays the movie on the workspace and shows the object of the path.
    template <class W> W* shown(gui::Workspace* workspace, const char* path)
    {
        workspace->set_timer(&timer);
        gui::Movie* movie = workspace->play(idstring("gv_views"));
        // A fatal ASSERT returns without a value, which a function returning a pointer cannot do;
        // hence EXPECT and an explicit return of null.
        EXPECT_NE(movie, nullptr);
        if (movie == nullptr)
            return nullptr;
        // A played movie is only pending until the next update, so one frame passes before its
        // objects are looked up.
        frame();
        // Null when the path names nothing or an object of another type, so callers must assert
        // the result before using it.
        auto* widget = dynamic_cast<W*>(movie->object_namespace().get_object(path, nullptr));
        if (widget != nullptr)
            widget->show();
        return widget;
    }

    tvx::VideoTextureRegistry registry;
    tvx::Object3D room;
    tvx::RenderableObject3D crate;
    tvx::SceneManager scene{"data\\textures\\menu\\"};
};

TEST_F(ViewsMovieTest, ModelViewFindsItsObjectInTheRootsSceneAndLetsGoOnClear)
{
    gui::Model* view = shown<gui::Model>(root->create_screen_workspace(0, 0, 1, 1), "crate_view");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->scene(), &scene);
    // shown() calls show() after its own frame, so this is the first update since the view was
    // shown.
    frame();
    EXPECT_EQ(view->scene_object(), &crate);
    EXPECT_EQ(crate.parent, &view->holder());
    EXPECT_TRUE(crate.visible);

    root->clear();
    // Clearing unlinks and hides the crate but does not hand it back to the room it came from,
    // which is why the room has no children below.
    EXPECT_EQ(crate.parent, nullptr);
    EXPECT_FALSE(crate.visible);
    EXPECT_TRUE(room.children.empty());
}

TEST_F(ViewsMovieTest, WorldPlacedVideoListsTheSoundAnchorWhileVisible)
{
    gui::Workspace* workspace = root->create_workspace({0, 0, 5}, {1, 0, 0}, {0, 1, 0});
    gui::Video* video = shown<gui::Video>(workspace, "clip");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->workspace(), workspace);
    frame();
    ASSERT_NE(video->texture(), nullptr);
    // This reference belongs to the texture of 'a.bik'. set_video changes the texture, so the
    // checks after it ask the video again instead of using this list.
    const auto& users = video->texture()->users;
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0], workspace->sound_anchor());
    EXPECT_EQ(video->texture()->sound_device, &sounds) << "the sound device given to videos";

    // The listing follows visibility at the update: hidden means no user, shown again means
    // exactly one, not a second entry.
    video->hide();
    frame();
    EXPECT_TRUE(video->texture()->users.empty());
    video->show();
    frame();
    EXPECT_EQ(video->texture()->users.size(), 1u);

    // A new file: the anchor moves to the new texture, none stays behind.
    video->set_video("b.bik");
    // No frame runs between set_video and these checks: the new texture, its anchor and its sound
    // device must be in place when the call returns.
    ASSERT_NE(video->texture(), nullptr);
    EXPECT_EQ(video->texture()->users.size(), 1u);
    EXPECT_EQ(video->texture()->sound_device, &sounds);
    EXPECT_EQ(registry.all_textures().size(), 1u);

    root->clear();
    EXPECT_TRUE(registry.all_textures().empty());
}

TEST_F(ViewsMovieTest, ScreenVideoListsNoAnchor)
{
    gui::Video* video = shown<gui::Video>(root->create_screen_workspace(0, 0, 1, 1), "clip");
    ASSERT_NE(video, nullptr);
    frame();
    ASSERT_NE(video->texture(), nullptr);
    EXPECT_TRUE(video->texture()->users.empty());
    EXPECT_FALSE(video->anchor_listed());
    EXPECT_EQ(video->texture()->sound_device, nullptr) << "a screen video has no sound device of its own";
}

TEST_F(ViewsMovieTest, PooledTextureGoesBackWithoutTheSoundDevice)
{
    // Has the 64 x 64 size that OpenVideoStream reports. Once released to the registry it is free,
    // and the video borrows it instead of making its own.
    tvx::VideoTexture pooled(64, 64);
    registry.release_texture(&pooled);
    gui::Workspace* world = root->create_workspace({0, 0, 5}, {1, 0, 0}, {0, 1, 0});
    gui::Video* video = shown<gui::Video>(world, "clip");
    ASSERT_NE(video, nullptr);
    frame();
    ASSERT_EQ(video->texture(), &pooled);
    EXPECT_TRUE(video->shared_texture());
    EXPECT_EQ(pooled.sound_device, &sounds);
    root->clear();
    EXPECT_EQ(registry.free_textures().count(&pooled), 1u);
    EXPECT_EQ(pooled.sound_device, nullptr) << "the next video to borrow it may be on the screen";
}

TEST_F(ViewsMovieTest, UnitViewWithoutAWorldStaysEmpty)
{
    gui::Unit* view = shown<gui::Unit>(root->create_screen_workspace(0, 0, 1, 1), "tank_view");
    ASSERT_NE(view, nullptr);
    // With no host the view has no unit either, and scripts get a void value and an aspect of 0
    // instead of an error.
    EXPECT_EQ(view->host(), nullptr);
    frame();
    EXPECT_EQ(view->unit(), nullptr);
    EXPECT_TRUE(view->script_unit().is_void());
    EXPECT_EQ(view->script_aspect(), 0.0f);
}

} // namespace
