// The demo's walker keeps its state machine in the real pelm when the state
// machine file holds names that lead nowhere: an exit naming no state on a
// state the walker never plays, a segment that is not defined, a default and
// a transition time that make no sense. The walker still stands in "idle",
// walks on "walk", and a state whose exit names no state simply stays. A
// formula that does not compile stops the start, naming the file and line.
#include "application/support/pelm_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Puts `text` into the demo's state machine file right before `marker`.
bool insert_into_machines(const ScratchDir& dir, const std::string& marker, const std::string& text)
{
    const std::string path = dir.path() + "/demo/data/anims/walker_machines.xml";
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string content = buffer.str();
    const std::size_t at = content.find(marker);
    if (at == std::string::npos)
        return false;
    content.insert(at, text);
    std::ofstream(path, std::ios::trunc) << content;
    return true;
}

// At the first frame the script writes what the walker's state machine
// answers to machine.txt (lines end in CR LF) (and keeps the demo from playing "walk" itself);
// at the sixtieth it writes the state then and quits.
void probe_walker_machine(const ScratchDir& dir)
{
    ASSERT_TRUE(insert_into_script(dir, "demo/data/main.tsf", "object frames;\n", "object probe_n;\n"));
    ASSERT_TRUE(
        insert_into_script(dir, "demo/data/main.tsf", "update(time, step)\n{\n",
                           "\tif (probe_n = void) { probe_n := 0; }\n"
                           "\tprobe_n := probe_n + 1;\n"
                           "\tif (probe_n = 1) {\n"
                           "\t\tobject sm := walker.anim_state_machine();\n"
                           "\t\tobject f := File.open('machine.txt', 'w');\n"
                           "\t\tif (sm = void) { f.puts('machine: none'); } else {\n"
                           "\t\t\tf.puts('first: ' + sm.segment_state('default'));\n"
                           "\t\t\tf.puts('play walk: ' + sm.play('walk'));\n"
                           "\t\t\tf.puts('play stumble: ' + sm.play('stumble'));\n"
                           "\t\t}\n"
                           "\t\tf.close();\n"
                           "\t\twalking := true;\n"
                           "\t}\n"
                           "\tif (probe_n = 60) {\n"
                           "\t\tobject g := File.open('machine_later.txt', 'w');\n"
                           "\t\tg.puts('later: ' + walker.anim_state_machine().segment_state('default'));\n"
                           "\t\tg.close();\n"
                           "\t\tApplication.quit();\n"
                           "\t}\n"));
}

TEST(DemoWalkerMachine, StrayNamesLeaveTheWalkerItsStateMachine)
{
    ScratchDir dir("demo_walker_machine");
    copy_demo_to(dir);
    ASSERT_TRUE(insert_into_machines(
        dir, "\t\t<default state=\"idle\"/>",
        "\t\t<state name=\"stumble\" type=\"once\" segment=\"legs\"><anim name=\"walk\"/>"
        "<exit name=\"nowhere\"/></state>\n"
        "\t\t<state name=\"unused\" type=\"empty\"><exit name=\"ghost\"/><to name=\"idle\" "
        "time=\"-1\"/></state>\n"
        "\t\t<default state=\"phantom\"/>\n"));
    probe_walker_machine(dir);
    PelmResult result =
        run_pelm({"-s", "-q", "-d", dir.path() + "/demo"}, dir.path(), {{"PELM_FRAME_STEP", "0.01"}});
    ASSERT_TRUE(dir.exists("demo/machine.txt")) << result.err;
    EXPECT_EQ(dir.read("demo/machine.txt"), "first: idle\r\nplay walk: walk\r\nplay stumble: stumble\r\n");
    // "stumble" plays "walk" once (half a second); its exit names no state,
    // so it has none and the state stays.
    ASSERT_TRUE(dir.exists("demo/machine_later.txt")) << result.err;
    EXPECT_EQ(dir.read("demo/machine_later.txt"), "later: stumble\r\n");
    // What cannot be meant is named on standard error.
    for (const char* named : {"exit 'ghost' is no state", "segment 'legs' is no segment",
                              "exit 'nowhere' is no state", "bad time toward 'idle'"})
        EXPECT_NE(result.err.find(named), std::string::npos) << named << "\n" << result.err;
}

TEST(DemoWalkerMachine, FormulaThatDoesNotCompileStopsTheStartNamingFileAndLine)
{
    ScratchDir dir("demo_walker_formula");
    copy_demo_to(dir);
    ASSERT_TRUE(insert_into_machines(dir, "\t\t<default state=\"idle\"/>",
                                     "\t\t<state name=\"odd\" type=\"empty\" speed=\"nosuch * 2\"/>\n"));
    PelmResult result =
        run_pelm({"-s", "-q", "-d", dir.path() + "/demo"}, dir.path(), {{"PELM_FRAME_STEP", "0.01"}});
    EXPECT_FALSE(dir.exists("demo/report.txt"));
    const std::string said = result.err + result.out + dir.read("crashlog.txt");
    EXPECT_NE(said.find("walker_machines.xml (20): Unknown identifier nosuch"), std::string::npos) << said;
}

} // namespace
