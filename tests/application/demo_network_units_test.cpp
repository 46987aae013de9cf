// Networked units of the demo through the real pelm: a unit the script
// detaches is left out of a save game and gone after its load, and on a
// host every unit has an owner, the host itself for units no client owns.
#include "application/support/pelm_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// Three insertions into the same script work together: variables that outlive a frame, steps in
// update that fill them, and lines in net_report that print them, so the test can judge the run
// from report.txt once the process has ended.
TEST(DemoNetworkUnits, DetachedUnitsStayOutOfSavesAndTheHostOwnsLocalUnits)
{
    ScratchDir dir("demo_network_units");
    copy_demo_to(dir);
    // Any report that came along with the copy goes first, so the one read below can only be from
    // this run.
    std::filesystem::remove(dir.path() + "/demo/report.txt");
    ASSERT_TRUE(insert_into_script(dir, "demo/data/main.tsf", "object frames;\n",
                                   "object probe;\nobject probe_count;\nobject probe_owner;\n"));
    // The order matters: the unit is detached before the save, the load follows at frame 12, and
    // the count waits until frame 15. The host role is set before the owner is asked for.
    ASSERT_TRUE(insert_into_script(
        dir, "demo/data/main.tsf", "update(time, step)\n{\n",
        "\tif (frames = 10) {\n"
        "\t\tprobe := World.spawn_unit('net_crate', World.get_object('crate_1').world_pos(),\n"
        "\t\t\tMath.RotationYPR(0, 0, 0));\n"
        "\t\tNetwork.detach_unit(probe);\n"
        "\t\tSave.save('probe.sav', 'probe');\n"
        "\t}\n"
        "\tif (frames = 12) {\n"
        "\t\tSave.load('probe.sav');\n"
        "\t}\n"
        "\tif (frames = 15) {\n"
        "\t\tprobe_count := World.unit_manager().get_units(7).size();\n"
        "\t\tNetwork.set_server(true);\n"
        "\t\tprobe_owner := Network.owner(player);\n"
        "\t}\n"));
    // probe_count stays void until frame 15, so a report written earlier lacks both lines and the
    // searches below fail.
    ASSERT_TRUE(insert_into_script(dir, "demo/data/main.tsf", "net_report(f)\n{\n",
                                   "\tif (probe_count = void) { } else {\n"
                                   "\t\tf.puts('detached crates after load ' + probe_count.string);\n"
                                   "\t\tif (probe_owner = void) {\n"
                                   "\t\t\tf.puts('owner of player nil');\n"
                                   "\t\t} else {\n"
                                   "\t\t\tf.puts('owner of player ' + probe_owner.to_string());\n"
                                   "\t\t}\n"
                                   "\t}\n"));
    PelmResult result =
        run_pelm({"-s", "-q", "-d", dir.path() + "/demo"}, dir.path(), {{"PELM_FRAME_STEP", "0.01"}});
    EXPECT_EQ(result.exit_code, 255) << result.err;
    // The crash log is looked for in the working folder, the report in the demo folder beneath it.
    EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
    ASSERT_TRUE(dir.exists("demo/report.txt"));
    const std::string report = dir.read("demo/report.txt");
    EXPECT_NE(report.find("detached crates after load 0\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("owner of player 127.0.0.1:0\r\n"), std::string::npos) << report;
}

} // namespace
