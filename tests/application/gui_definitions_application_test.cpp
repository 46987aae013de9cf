// The application's GUI definitions: read last at start-up from the
// context's `gui` path, a failing movie element stopping the start with its
// message, the GUI textures dropped at every start of a main script, and the
// sound device that videos on workspaces placed in the world keep.
#include "application/support/test_application.h"
#include "gui/gui_definitions.h"
#include "gui/movie_definition.h"
#include "gui/video.h"
#include "sound/sound_device.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace tvx;

namespace {

using tvx::script::idstring;

const char* const gui_app_script = "init() { }\n";

class GuiDefinitionsApplication : public ::testing::Test, protected TestApplication
{
  protected:
    void start_with(const std::string& gui_element)
    {
        make_data_directory("gui_definitions");
        write_standard_files(gui_app_script, 64, 48, gui_element,
                             "<scenes><scene name=\"stage\" type=\"scene\"/></scenes>");
    }
};

TEST_F(GuiDefinitionsApplication, TheStartReadsEveryFileOfTheGuiFolder)
{
    start_with("<gui dir=\"/data/gui/\"/>");
    write("data/gui/menus.xml", "<gui><movie name=\"gda_main_menu\"><frame/><frame/></movie></gui>");
    write("data/gui/hud.xml", "<gui><movie name=\"gda_hud\"/></gui>");
    write("data/gui/notes.txt", "<gui><movie name=\"gda_not_xml\"/></gui>");
    ASSERT_TRUE(init_application());
    GuiDefinitionDatabase& database = GuiDefinitionDatabase::instance();
    ASSERT_NE(database.find_movie(idstring("gda_main_menu")), nullptr);
    EXPECT_EQ(database.find_movie(idstring("gda_main_menu"))->reel().frame_count(), 2);
    EXPECT_NE(database.find_movie(idstring("gda_hud")), nullptr);
    EXPECT_EQ(database.find_movie(idstring("gda_not_xml")), nullptr);

    // A main script's start drops the GUI textures; the movies stay.
    database.get_texture(idstring("data/gui/back.png"));
    EXPECT_EQ(database.texture_count(), 1u);
    const std::uint32_t generation = database.generation();
    start_main_script();
    EXPECT_EQ(database.texture_count(), 0u);
    EXPECT_GT(database.generation(), generation);
    EXPECT_NE(database.find_movie(idstring("gda_hud")), nullptr);
}

TEST_F(GuiDefinitionsApplication, AFailingMovieElementStopsTheStartWithItsMessage)
{
    start_with("<gui file=\"/data/gui/broken.xml\"/>");
    write("data/gui/broken.xml", "<gui><movie name=\"gda_broken\"><frame skip=\"999999999\"/></movie></gui>");
    try {
        init_application();
        FAIL() << "the start went on";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("skip 999999999"), std::string::npos) << error.what();
    }
}

TEST_F(GuiDefinitionsApplication, VideosKeepASoundDeviceThatFollowsEveryChangeOfDevice)
{
    start_with("");
    ASSERT_TRUE(init_application());
    ASSERT_TRUE(gui::video_services().sound_device) << "the application gives videos a sound device";
    SoundDevice* const given = gui::video_services().sound_device();
    EXPECT_EQ(given, app->sound_library());
    // The device a texture keeps stays valid when the application replaces
    // its sound device.
    app->disable_sound();
    EXPECT_EQ(gui::video_services().sound_device(), given);
    EXPECT_EQ(app->sound_library()->target, app->sound_device());
    app->enable_sound();
    EXPECT_EQ(app->sound_library()->target, app->sound_device());
    app.reset();
    EXPECT_FALSE(gui::video_services().sound_device) << "none once the application is gone";
}

} // namespace
