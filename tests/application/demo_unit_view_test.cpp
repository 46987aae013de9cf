// A unit view shows a unit of the World whichever scene's GUI plays its
// movie: the demo, given a movie with a view of its debris chip, plays it
// on a screen workspace of the scene "menu" and of the World, and writes
// what each view shows.
#include "application/support/pelm_process.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DemoUnitView, AViewOnAMenuSpawnsItsUnitAsOnTheWorld)
{
    ScratchDir dir("demo_unit_view");
    copy_demo_to(dir);
    ASSERT_TRUE(insert_into_script(dir, "demo/data/gui/demo.xml", "<gui>\n",
                                   "\t<movie name=\"chip\">\n"
                                   "\t\t<unit name=\"view\" unit=\"debris\"/>\n"
                                   "\t\t<frame><place object=\"view\"/></frame>\n"
                                   "\t</movie>\n"));
    ASSERT_TRUE(insert_into_script(dir, "demo/data/main.tsf", "object frames;\n", "object view_n;\n"));
    ASSERT_TRUE(
        insert_into_script(dir, "demo/data/main.tsf", "update(time, step)\n{\n",
                           "\tif (view_n = void) { view_n := 0; }\n"
                           "\tview_n := view_n + 1;\n"
                           "\tif (view_n = 2) {\n"
                           "\t\tobject f := File.open('views.txt', 'w');\n"
                           "\t\tobject on_menu := menu.gui().create_screen_workspace(0, 0, 1, "
                           "1).play('chip').get_object('view');\n"
                           "\t\tobject on_world := World.gui().create_screen_workspace(0, 0, 1, "
                           "1).play('chip').get_object('view');\n"
                           "\t\tobject a := on_menu.unit();\n"
                           "\t\tobject b := on_world.unit();\n"
                           "\t\tif (a) { f.puts('menu: ' + a.type() + ' ' + on_menu.aspect().string); }\n"
                           "\t\telse { f.puts('menu: none ' + on_menu.aspect().string); }\n"
                           "\t\tif (b) { f.puts('world: ' + b.type() + ' ' + on_world.aspect().string); }\n"
                           "\t\telse { f.puts('world: none ' + on_world.aspect().string); }\n"
                           "\t\tf.close();\n"
                           "\t\tApplication.quit();\n"
                           "\t}\n"));
    PelmResult result =
        run_pelm({"-s", "-q", "-d", dir.path() + "/demo"}, dir.path(), {{"PELM_FRAME_STEP", "0.01"}});
    ASSERT_TRUE(dir.exists("demo/views.txt")) << result.err;
    // The same unit and the same model bounds on both scenes.
    EXPECT_EQ(dir.read("demo/views.txt"), "menu: demo 1\r\nworld: demo 1\r\n");
}

} // namespace
