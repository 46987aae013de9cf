// A unit registered as an obstacle of a navigation graph in the real pelm:
// its footprint blocks the link across it and its four corner nodes join
// the graph; removing the obstacle takes the corners away and reopens the
// link, whether the unit still lives or was deleted first.
#include "application/support/pelm_process.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A graph far from the demo's level: a chain of four nodes along x with a
// detour over (50100, 300); a unit's footprint sits on the middle link.
// At the first frame the obstacle is added; at the twelfth (the add job
// takes seven frames) the unit is deleted or kept as `delete_first` says
// and the obstacle removed; three frames later the script writes what the
// graph answers then to removed.txt and quits.
void probe_obstacle(const ScratchDir& dir, bool delete_first)
{
    ASSERT_TRUE(insert_into_script(dir, "demo/data/main.tsf", "object frames;\n",
                                   "object probe_n;\nobject probe_unit;\n"));
    const std::string removal =
        delete_first ? "\t\tWorld.delete_unit(probe_unit);\n"
                       "\t\tif (probe_unit) { f.puts('unit alive'); } else { f.puts('unit gone'); }\n"
                     : "";
    ASSERT_TRUE(insert_into_script(
        dir, "demo/data/main.tsf", "update(time, step)\n{\n",
        "\tif (probe_n = void) { probe_n := 0; }\n"
        "\tprobe_n := probe_n + 1;\n"
        "\tobject g := Search.nav('probe');\n"
        "\tobject a := Math.Vector3(50000, 0, 0);\n"
        "\tobject b := Math.Vector3(50200, 0, 0);\n"
        "\tif (probe_n = 1) {\n"
        "\t\tg.add_link(Math.Vector3(49800, 0, 0), a);\n"
        "\t\tg.add_link(a, b);\n"
        "\t\tg.add_link(b, Math.Vector3(50400, 0, 0));\n"
        "\t\tg.add_link(a, Math.Vector3(50100, 300, 0));\n"
        "\t\tg.add_link(Math.Vector3(50100, 300, 0), b);\n"
        "\t\tprobe_unit := World.spawn_unit('flag', Math.Vector3(50100, 3000, 0), Math.RotationYPR(0, 0, "
        "0));\n"
        "\t\tg.add_dynamic(probe_unit, Math.Vector3(50050, 50, 0), Math.Vector3(50150, 50, 0),\n"
        "\t\t\tMath.Vector3(50150, -50, 0), Math.Vector3(50050, -50, 0));\n"
        "\t}\n"
        "\tif (probe_n = 12) {\n"
        "\t\tobject f := File.open('obstacle.txt', 'w');\n"
        "\t\tf.puts('added: ' + g.neighbors(a).size().string + ' ' + g.search(a, b).size().string);\n" +
            removal +
            "\t\tg.remove_dynamic(probe_unit);\n"
            "\t\tf.close();\n"
            "\t}\n"
            "\tif (probe_n = 15) {\n"
            "\t\tobject f := File.open('removed.txt', 'w');\n"
            "\t\tf.puts('removed: ' + g.neighbors(a).size().string + ' ' + g.search(a, b).size().string);\n"
            "\t\tf.close();\n"
            "\t\tApplication.quit();\n"
            "\t}\n"));
}

TEST(DemoNavObstacle, RemovingTheObstacleOfALiveOrDeletedUnitReopensTheGraph)
{
    // Added: the neighbours of a are its three nodes and the corners it
    // joined, and the path goes round the blocked link; removed: a's three
    // nodes again, and the path a, a, b, b runs straight across.
    for (const bool delete_first : {false, true}) {
        ScratchDir dir(delete_first ? "demo_nav_obstacle_deleted" : "demo_nav_obstacle_live");
        copy_demo_to(dir);
        probe_obstacle(dir, delete_first);
        PelmResult result =
            run_pelm({"-s", "-q", "-d", dir.path() + "/demo"}, dir.path(), {{"PELM_FRAME_STEP", "0.01"}});
        ASSERT_TRUE(dir.exists("demo/obstacle.txt")) << result.err << dir.read("crashlog.txt");
        const std::string added = dir.read("demo/obstacle.txt");
        EXPECT_EQ(added.rfind("added: ", 0), 0u) << added;
        EXPECT_EQ(added.find("added: 3 4\r\n"), std::string::npos) << added;
        EXPECT_EQ(added.find("unit gone") != std::string::npos, delete_first) << added;
        ASSERT_TRUE(dir.exists("demo/removed.txt")) << result.err << dir.read("crashlog.txt");
        EXPECT_EQ(dir.read("demo/removed.txt"), "removed: 3 4\r\n") << "deleted first: " << delete_first;
    }
}

} // namespace
