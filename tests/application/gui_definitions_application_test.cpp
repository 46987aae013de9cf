// The application's GUI definitions: read last at start-up from the
// context's `gui` path, a failing movie element stopping the start with its
// message, and the GUI textures dropped at every start of a main script.
#include "application/support/test_application.h"
#include "gui/gui_definitions.h"
#include "gui/movie_definition.h"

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

} // namespace
