// Downloads started by the main script of a started application, from a
// small HTTP server of the test's own on loopback: the file arrives in the
// virtual file system, where the script's File library finds it.
#include "application/application.h"
#include "application/support/test_application.h"
#include "network/download_manager.h"
#include "network/network.h"
#include "support/loopback_http_server.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tvx::script::ScriptValue;

const char* const download_script =
    "import Network, File;\n"
    "init() { }\n"
    "update(t, s) { }\n"
    "render() { }\n"
    "fetch(url, path) { return Network.download(url, path); }\n"
    "status(id) { return Network.download_status(id); }\n"
    "exists(path) { return File.exists(path); }\n"
    "first_line(path) { return File.open(path, 'r').gets(); }\n";

class DownloadScript : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("download_script");
        write_standard_files(download_script);
        ASSERT_TRUE(init_application());
        start_main_script();
        ASSERT_NE(app->network(), nullptr);
    }

    // Frames until the download has ended (each frame waits for the socket,
    // not for a time; bounded in count).
    std::string finish(const ScriptValue& id)
    {
        std::string status = call("status", {id}).to_string();
        for (int frame = 0; frame < 2000 && status == "in_progress"; ++frame) {
            app->network()->downloads().wait(50);
            app->run_frame();
            status = call("status", {id}).to_string();
        }
        return status;
    }

    test_support::LoopbackHttpServer server{"first line\nsecond line\n"};
};

TEST_F(DownloadScript, ADownloadedFileIsInTheVirtualFileSystem)
{
    const ScriptValue id = call("fetch", {ScriptValue(server.url("/file")), ScriptValue("new.txt")});
    EXPECT_EQ(finish(id), "done");
    EXPECT_TRUE(call("exists", {ScriptValue("new.txt")}).to_boolean());
    EXPECT_FALSE(call("exists", {ScriptValue("new.txt.part")}).to_boolean());
    EXPECT_EQ(call("first_line", {ScriptValue("new.txt")}).to_string(), "first line");
}

// A target outside the game's folder is refused as a file that cannot be
// opened. The error names its place in the engine's sources by the path from
// the source root, whatever folder the engine was built in.
TEST_F(DownloadScript, ATargetOutsideTheGamesFolderIsRefused)
{
    const std::string got = outcome("fetch", {ScriptValue(server.url("/file")), ScriptValue("../outside.txt")});
    const std::string place = "game/network/download_manager.cpp(";
    const std::size_t at = got.find(place);
    ASSERT_NE(at, std::string::npos) << got;
    EXPECT_TRUE(at == 0 || got[at - 1] == ' ' || got[at - 1] == '\n') << got;
    const std::size_t line_end = got.find(')', at + place.size());
    ASSERT_NE(line_end, std::string::npos) << got;
    const std::string line = got.substr(at + place.size(), line_end - at - place.size());
    EXPECT_FALSE(line.empty()) << got;
    EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << got;
    EXPECT_EQ(got.compare(line_end + 1, std::string::npos, "Cannot open ../outside.txt", 0, 26), 0) << got;
    EXPECT_EQ(got.find(PELM_SOURCE_DIR), std::string::npos) << got;
    EXPECT_FALSE(std::filesystem::exists(root.parent_path() / "outside.txt"));
}

} // namespace
