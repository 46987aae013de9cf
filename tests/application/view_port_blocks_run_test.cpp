// The real pelm reading the rectangle blocks of a view port member by
// member, one new block a call, as a game's start script lays out its
// screen: every block answers the same rectangle, and the run ends as
// normal.
#include "application/support/pelm_process.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(PelmViewPortBlocks, EveryBlockReadMemberByMemberAnswersItsOwnRectangle)
{
    ScratchDir dir("view_port_blocks");
    std::string script = "import Application, File;\n"
                         "object view;\n"
                         "object out;\n"
                         "object frames;\n"
                         "blk(b)\n{\n"
                         "\tobject x := b.x; object y := b.y; object w := b.w; object h := b.h;\n"
                         "\tobject px := b.px; object py := b.py; object pw := b.pw; object ph := b.ph;\n"
                         "\tout.puts(x.string + ' ' + y.string + ' ' + w.string + ' ' + h.string + ' ' +\n"
                         "\t\tpx.string + ' ' + py.string + ' ' + pw.string + ' ' + ph.string);\n"
                         "}\n"
                         "init()\n{\n"
                         "\tframes := 0;\n"
                         "\tview := Application.create_scene_viewport(0, 0, 1, 1);\n"
                         "\tout := File.open('rects.txt', 'w');\n";
    for (int i = 0; i < 8; ++i)
        script += "\tblk(view.get_saferect());\n";
    script += "\tblk(view.get_rect());\n"
              "\tblk(view.get_saferect());\n"
              "}\n"
              "update(time, step)\n{\n"
              "\tframes := frames + 1;\n"
              "\tif (frames = 2) {\n\t\tApplication.quit();\n\t}\n"
              "}\n"
              "render()\n{\n}\n";
    write_data(dir, "game", script);
    PelmResult result = run_pelm({"-s", "-q", "-d", dir.path() + "/game"}, dir.path(), fixed_frame_step);
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
    ASSERT_TRUE(dir.exists("game/rects.txt")) << result.err;
    std::vector<std::string> lines;
    std::istringstream in(dir.read("game/rects.txt"));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    // The safe part of the whole 640 x 480 screen, then the whole screen.
    const std::string safe = "-1.1333334 -0.85000002 2.2666669 1.7 48 36 544 408";
    const std::string whole = "-1.3333334 -1 2.6666667 2 0 0 640 480";
    std::vector<std::string> expected(8, safe);
    expected.push_back(whole);
    expected.push_back(safe);
    EXPECT_EQ(lines, expected);
}

} // namespace
