/*
 * Checks how command-line arguments become start options and how the data folder is picked from an
 * option, a file beside the executable, an environment variable or, last, the executable's own
 * folder. The first two tests are plain calls. The DataRoot fixture supplies a scratch folder in
 * place of the executable's and a map in place of the environment, so the real environment is not
 * read through the lookup. Its test changes that file and map step by step, so each expectation
 * depends on the steps before it.
 */
#include "application/start_options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace {

using Action = tvx::StartOptions::Action;

TEST(StartOptions, ValuesAndSwitches)
{
    auto o =
        tvx::parse_start_options({"game.sav", "-d", "/data", "-o", "a.xml", "-o", "b.xml", "-u", "-q", "-s"});
    EXPECT_EQ(o.action, Action::run);
    EXPECT_EQ(o.data_directory, "/data");
    EXPECT_EQ(o.context_file, "b.xml"); // the second value wins
    EXPECT_TRUE(o.unit_testing);
    EXPECT_FALSE(o.error_box);
    EXPECT_FALSE(o.splash);

    auto defaults = tvx::parse_start_options({});
    EXPECT_EQ(defaults.context_file, "\\context.xml");
    EXPECT_TRUE(defaults.error_box);
    EXPECT_TRUE(defaults.splash);
    EXPECT_FALSE(defaults.data_directory);

    // -o standing last does nothing.
    EXPECT_EQ(tvx::parse_start_options({"-o"}).context_file, "\\context.xml");
    EXPECT_EQ(tvx::parse_start_options({"-o"}).action, Action::run);
    // -c takes the file to write and selects write_config; the -x that follows does not change the
    // action.
    EXPECT_EQ(tvx::parse_start_options({"-c", "out.xml", "-x"}).config_file, "out.xml");
    EXPECT_EQ(tvx::parse_start_options({"-c", "out.xml", "-x"}).action, Action::write_config);
    // Unlike -o, a -d without its value is refused as unknown, and so is a bare dash.
    EXPECT_EQ(tvx::parse_start_options({"-d"}).action, Action::unknown);
    EXPECT_EQ(tvx::parse_start_options({"-"}).action, Action::unknown);
}

TEST(StartOptions, ExecutableDirectoryKeepsItsSeparator)
{
    // The separator stays so that a file name can be appended directly; a name without one gives
    // an empty string.
    EXPECT_EQ(tvx::executable_directory("/opt/pelm/bin/pelm"), "/opt/pelm/bin/");
    EXPECT_EQ(tvx::executable_directory("C:\\games\\pelm.exe"), "C:\\games\\");
    EXPECT_EQ(tvx::executable_directory("pelm"), "");
}

class DataRoot : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The pid keeps test processes that run at the same time out of each other's folder.
        dir = std::filesystem::path(PELM_BINARY_DIR) / "test_scratch" / "application" /
              ("data_root_" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        exe_dir = dir.string() + "/";
    }
    void write_file(const std::string& content)
    {
        // The temporary stream ends with this statement, which flushes and closes the file before
        // choose reads it.
        std::ofstream(dir / "data_directory", std::ios::binary) << content;
    }
    std::string choose(std::optional<std::string> option)
    {
        // Like getenv, the lookup gives null for an unset variable.
        return tvx::choose_data_root(option, exe_dir, [this](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        });
    }
    std::filesystem::path dir;
    std::string exe_dir;
    std::map<std::string, std::string> env;
};

TEST_F(DataRoot, RulesInOrder)
{
    env["EngineDataDirectory"] = "/from/env";
    write_file("/from/file\n");
    EXPECT_EQ(choose(std::string("/from/option")), "/from/option");
    EXPECT_EQ(choose(std::nullopt), "/from/file");
    write_file("/from/file\r\nsecond line\n");
    EXPECT_EQ(choose(std::nullopt), "/from/file");
    // Without a final line feed the line is not used.
    write_file("/from/file");
    EXPECT_EQ(choose(std::nullopt), "/from/env");
    // An empty first line yields nothing.
    write_file("\n/from/file\n");
    EXPECT_EQ(choose(std::nullopt), "/from/env");
    // 259 characters fit, 260 do not.
    write_file(std::string(259, 'a') + "\n");
    EXPECT_EQ(choose(std::nullopt), std::string(259, 'a'));
    write_file(std::string(260, 'a') + "\n");
    EXPECT_EQ(choose(std::nullopt), "/from/env");
    std::filesystem::remove(dir / "data_directory");
    EXPECT_EQ(choose(std::nullopt), "/from/env");
    // A long variable is used whole.
    env["EngineDataDirectory"] = "/" + std::string(400, 'x');
    EXPECT_EQ(choose(std::nullopt), "/" + std::string(400, 'x'));
    env.clear();
    EXPECT_EQ(choose(std::nullopt), exe_dir);
    // An empty option falls through just as a missing one does; file and variable are both gone by
    // now.
    EXPECT_EQ(choose(std::string("")), exe_dir);
}

} // namespace
