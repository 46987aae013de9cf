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
// opened.
TEST_F(DownloadScript, ATargetOutsideTheGamesFolderIsRefused)
{
    const std::string got = outcome("fetch", {ScriptValue(server.url("/file")), ScriptValue("../outside.txt")});
    EXPECT_NE(got.find("Cannot open ../outside.txt"), std::string::npos) << got;
    EXPECT_FALSE(std::filesystem::exists(root.parent_path() / "outside.txt"));
}

} // namespace
