// The real pelm executable with the statistics-block template folder named in
// the context file in the forms a data folder may use: with the final
// separator the other folder entries have, without it, with backslashes or a
// doubled separator, missing or empty. Every start reaches the script's init
// and finds the templates of the folder and of its sub-folders.
#include "application/support/pelm_process.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The script reports through init.txt, one line for each block, with "none" where make_statsblock
// gave nothing. It quits at its third update, so the run ends by itself.
const char* const template_probe_script =
    "import Application, File;\n"
    "object frames;\n"
    "init()\n{\n"
    "\tframes := 0;\n"
    "\tobject f := File.open('init.txt', 'w');\n"
    "\tobject top := Application.make_statsblock('top', 'probe');\n"
    "\tobject inner := Application.make_statsblock('inner', 'probe_inner');\n"
    "\tif (top) {\n\t\tf.puts('probe ' + top.get_value(top.find_value('speed')).string);\n\t} else {\n\t\tf.puts('probe none');\n\t}\n"
    "\tif (inner) {\n\t\tf.puts('inner ' + inner.get_value(inner.find_value('label')));\n\t} else {\n\t\tf.puts('inner none');\n\t}\n"
    "}\n"
    "update(time, step)\n{\n\tframes := frames + 1;\n"
    "\tif (frames = 3) {\n\t\tApplication.quit();\n\t}\n}\n"
    "render()\n{\n}\n";

TEST(PelmStatsBlockTemplates, TheContextFolderInEveryFormReachesInitWithItsTemplates)
{
    // An empty folder exists but holds only a file that is no template; a missing one is never
    // created.
    enum class Folder
    {
        filled,
        empty,
        missing
    };
    struct Case
    {
        const char* name;
        const char* file;
        Folder folder;
        const char* expected;
    };
    // A leading separator still means a path below the data folder, not the root of the file
    // system: "/data/statsblocks/" is game/data/statsblocks on disk. The upper-case form must find
    // that same lower-case folder. The expected text carries the CR LF that ends each line of the
    // script's output.
    const Case cases[] = {
        {"trailing_slash", "/data/statsblocks/", Folder::filled, "probe 2.5\r\ninner deep\r\n"},
        {"no_trailing_slash", "/data/statsblocks", Folder::filled, "probe 2.5\r\ninner deep\r\n"},
        {"backslashes", "\\data\\statsblocks\\", Folder::filled, "probe 2.5\r\ninner deep\r\n"},
        {"doubled_separators", "data//statsblocks//", Folder::filled, "probe 2.5\r\ninner deep\r\n"},
        {"upper_case", "/Data/StatsBlocks/", Folder::filled, "probe 2.5\r\ninner deep\r\n"},
        {"trailing_slash_empty", "/data/statsblocks/", Folder::empty, "probe none\r\ninner none\r\n"},
        {"trailing_slash_missing", "/data/statsblocks/", Folder::missing, "probe none\r\ninner none\r\n"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ScratchDir dir(std::string("statsblock_folder_") + test.name);
        write_data(dir, "game", template_probe_script);
        // This replaces the context.xml that write_data has just written, so it must come after
        // that call.
        dir.write("game/context.xml", std::string("<context>\n\t<script exec=\"main\"/>\n"
                                                  "\t<statsblock_templates file=\"") +
                                          test.file + "\"/>\n</context>\n");
        if (test.folder == Folder::filled) {
            dir.write("game/data/statsblocks/sb_probe.xml",
                      "<templates>\n\t<block name=\"probe\">\n"
                      "\t\t<var name=\"speed\" type=\"number\" default=\"2.5\"/>\n\t</block>\n</templates>\n");
            // This block lies one folder deeper, so "inner deep" appears only if sub-folders are
            // searched as well.
            dir.write("game/data/statsblocks/more/sb_inner.xml",
                      "<templates>\n\t<block name=\"probe_inner\">\n"
                      "\t\t<var name=\"label\" type=\"string\" default=\"deep\"/>\n\t</block>\n</templates>\n");
        } else if (test.folder == Folder::empty) {
            // Writing this file is also what creates the folder, since ScratchDir::write makes the
            // parent folders.
            dir.write("game/data/statsblocks/readme.txt", "no templates here\n");
        }
        // The working folder is the scratch folder, one level above the data folder, so the
        // captured output and a crashlog.txt are looked for there and init.txt under game.
        const PelmResult result = run_pelm({"-s", "-d", dir.path() + "/game"}, dir.path(), fixed_frame_step);
        // 255 is the status expected after the script's quit. A run that was killed or died by a
        // signal has -1000 here instead.
        EXPECT_EQ(result.exit_code, 255) << result.err;
        // A fatal check: without the file, read would only return an empty string and hide the
        // real cause.
        ASSERT_TRUE(dir.exists("game/init.txt")) << "init was not reached\n" << result.err;
        EXPECT_EQ(dir.read("game/init.txt"), test.expected);
        EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
    }
}

} // namespace
