// The real pelm executable: options and their exit codes, the usage text, the
// configuration writer, a second instance and failure reports.
#include "application/support/pelm_process.h"
#include "platform/window/instance_lock.h"
#include "support/case_names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The usage text as the user sees it: 25 lines of exactly 70 characters.
std::string expected_usage()
{
    // Trailing blanks are left off here and added by the loop below. No entry may be longer than
    // 70 characters.
    const char* lines[] = {
        "Usage: default [OPTIONS]",
        "",
        "    -h  --help",
        "        Display this help and exit.",
        "",
        "    -c <file>",
        "        Enumerate available adapters and display modes and save the",
        "        result to configuration file <file>.",
        "",
        "    -d <dir>",
        "        Use <dir> as start directory",
        "",
        "        (You can also specify the start directory with a file named",
        "        'data_directory' in the directory of the application or with",
        "        the EngineDataDirectory environment variable.)",
        "",
        "    -o <file>",
        "        Load context definition from <file> (default context.xml)",
        "",
        "    -u",
        "        Run application in unit testing mode",
        "",
        "    -q  In case of error, just quit, do not display dialog box",
        "",
        "    -s  Don't show splash screen",
    };
    std::string text;
    for (const char* line : lines) {
        std::string padded(line);
        // "Usage: default [OPTIONS]" has 24 characters and gets 46 blanks; an empty line becomes
        // 70 blanks. The subtraction is unsigned, so a longer line would wrap to a huge count and
        // make append() throw.
        padded.append(70 - padded.size(), ' ');
        text += padded + "\n";
    }
    return text;
}

struct OptionCase
{
    std::vector<std::string> args;
    // As the parent process sees it: only the low eight bits survive, so -1 arrives as 255.
    int exit_code;
    bool unknown; // "Unknown option." before the usage text
};

class PelmOptions : public ::testing::TestWithParam<OptionCase>
{
};

// Compares the whole of standard output, so a change to the usage text, even in its padding, must
// be made in expected_usage() too.
TEST_P(PelmOptions, PrintUsageWithTheirExitCode)
{
    ScratchDir dir("options");
    const OptionCase& c = GetParam();
    PelmResult result = run_pelm(c.args, dir.path());
    EXPECT_EQ(result.exit_code, c.exit_code);
    // The message line stands before the usage text on standard output and, unlike the usage
    // lines, is not padded.
    std::string expected = (c.unknown ? "Unknown option.\n" : "") + expected_usage();
    EXPECT_EQ(result.out, expected);
    // 25 lines of 70 characters and a line feed each: 25 * 71 = 1775. Adding or removing a line
    // changes this number.
    EXPECT_EQ(expected_usage().size(), 1775u);
    // Nothing of the run was started.
    EXPECT_FALSE(dir.exists("crashlog.txt"));
}

INSTANTIATE_TEST_SUITE_P(Table, PelmOptions,
                         ::testing::Values(OptionCase{{"-h"}, 0, false}, OptionCase{{"--help"}, 0, false},
                                           OptionCase{{"file.txt", "-s", "-h"}, 0, false},
                                           // Exact matching: one more character is an unknown option.
                                           OptionCase{{"--helpx"}, 255, true}, OptionCase{{"-x"}, 255, true},
                                           // Options act in order.
                                           OptionCase{{"-x", "-h"}, 255, true},
                                           OptionCase{{"-h", "-x"}, 0, false},
                                           // -d and -c need a value; standing last they are malformed.
                                           OptionCase{{"-d"}, 255, true},
                                           OptionCase{{"-s", "-c"}, 255, true}),
                         test_support::NumberAndText<&OptionCase::args>());

// The file name is relative, so the result lands in the scratch folder that pelm runs in; no data
// directory is given.
TEST(PelmConfigWriter, WritesTheDefaultConfigurationAndExitsZero)
{
    ScratchDir dir("config_writer");
    PelmResult result = run_pelm({"-c", "renderer.xml"}, dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::string text = dir.read("renderer.xml");
    // rfind() with position 0 can match only at the very start, so this checks how the file
    // begins.
    EXPECT_EQ(text.rfind("<!--\n\n\tHardware supported configurations:\n\n\tAdapter: ", 0), 0u) << text;
    EXPECT_NE(text.find("\t\tModes (width x height x refresh):\n\t\t\t"), std::string::npos) << text;
    EXPECT_NE(text.find("-->\n<renderer_config>\n\t<d3d_device\n\t\tadapter = \""), std::string::npos)
        << text;
    // No context exists: full screen is the default.
    EXPECT_NE(text.find("\t\twindowed = \"false\"\n\t\trefresh_rate = \""), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\t/>\n</renderer_config>\n")) << text;
    EXPECT_FALSE(dir.exists("crashlog.txt"));
}

// The folders in the path do not exist, so the file cannot be created, whatever rights the tests
// run with.
TEST(PelmConfigWriter, UnwritableFileFailsWithMinusOne)
{
    ScratchDir dir("config_writer_fail");
    PelmResult result = run_pelm({"-c", "no/such/folder/renderer.xml"}, dir.path());
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_NE(result.err.find("renderer.xml"), std::string::npos) << result.err;
}

// The test process itself plays the first instance by holding the lock; the pelm it starts is the
// second.
TEST(PelmSingleInstance, SecondInstanceExitsWithMessage)
{
    // With its splash screen and without: the message is all it says, and
    // it leaves nothing behind.
    const std::vector<std::string> splash_options[] = {{}, {"-s"}};
    for (const std::vector<std::string>& splash : splash_options) {
        SCOPED_TRACE(splash.empty() ? "splash" : "no splash");
        ScratchDir dir("second_instance");
        std::string lock_dir = dir.path() + "/.runtime";
        std::filesystem::create_directories(lock_dir);
        // A runtime folder of its own keeps this lock apart from that of a pelm running in the
        // user's session. It is set before the lock is taken and stays set until pelm has ended,
        // so both work under the same folder.
        setenv("XDG_RUNTIME_DIR", lock_dir.c_str(), 1);
        plat::InstanceLock running;
        ASSERT_TRUE(running.acquire("tarvex win32", "PELM"));
        std::vector<std::string> args = splash;
        args.insert(args.end(), {"-d", dir.path() + "/game"});
        // If pelm got past the lock, this script would leave started.txt in the data folder and
        // quit, so the run would still end by itself.
        write_data(dir, "game",
                   "import Application, File;\ninit()\n{\n\tobject f := File.open('started.txt', 'w');\n"
                   "\tf.close();\n\tApplication.quit();\n}\n");
        PelmResult result = run_pelm(args, dir.path());
        // A normal quit gives 255 as well, so the exit code alone proves little; the exact message
        // and the absent started.txt show that pelm was turned away.
        EXPECT_EQ(result.exit_code, 255);
        EXPECT_EQ(result.err,
                  "Already started\nAnother instance of the application is already running, exiting...\n");
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(dir.exists("crashlog.txt"));
        EXPECT_FALSE(dir.exists("game/started.txt"));
        // Each pass gives the lock up and clears the variable, so neither carries over into the
        // next pass or later tests of this process.
        running.release();
        unsetenv("XDG_RUNTIME_DIR");
    }
}

} // namespace
